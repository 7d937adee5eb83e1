// The chart as a picture: the chart is drawn on a console of its own; the keyboard that answers its final
// prompt takes the picture as it stands while the prompt waits.
#include "chart/chart_picture.h"

#include <optional>
#include <stdexcept>

#include "chart/chart.h"
#include "console/console.h"

namespace kelm {

namespace {

class PromptSnapshot : public Keyboard {
  public:
    explicit PromptSnapshot(int scale) : scale_(scale) {}
    void watch(const Console& con) { con_ = &con; }
    Key readKey() override {
        if (con_ && !image_) image_ = renderGraphicsImage(con_->graphics(), con_->chartText(), scale_);
        return Key{Key::Enter, 0};
    }
    std::optional<RgbImage>& image() { return image_; }

  private:
    int scale_;
    const Console* con_ = nullptr;
    std::optional<RgbImage> image_;
};

}  // namespace

RgbImage finishedChartImage(const DesignState& s, int scale) {
    NullDisplay display;
    PromptSnapshot keys(scale);
    Console con(display, keys, std::chrono::microseconds(0));
    keys.watch(con);
    showTemperatureChart(s, con);
    if (!keys.image()) throw std::logic_error("the chart asked for no key");
    return std::move(*keys.image());
}

}  // namespace kelm
