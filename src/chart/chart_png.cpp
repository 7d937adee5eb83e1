// The chart as a PNG: the chart is drawn on a console of its own; the keyboard that answers its final
// prompt takes the picture as it stands while the prompt waits.
#include "chart/chart_png.h"

#include <png.h>

#include <optional>
#include <stdexcept>

#include "chart/chart.h"
#include "console/console.h"

namespace kelm {

namespace {

class PromptSnapshot : public Keyboard {
  public:
    // The watched console is set later through watch(), because a Console needs its keyboard
    // before it can be built.
    explicit PromptSnapshot(int scale) : scale_(scale) {}
    void watch(const Console& con) { con_ = &con; }
    Key readKey() override {
        // The first key request alone takes the picture; later requests return Enter and leave it
        // unchanged. It must happen before Enter is returned, since the chart then goes back to
        // the text screen.
        if (con_ && !image_) image_ = renderChartImage(con_->graphics(), con_->chartText(), scale_);
        return Key{Key::Enter, 0};
    }
    std::optional<RgbImage>& image() { return image_; }

  private:
    int scale_;
    const Console* con_ = nullptr;
    std::optional<RgbImage> image_;
};

// The zeroed structure leaves libpng's opaque pointer null, as its simplified API requires before
// a write; the pixel data is passed separately.
png_image pngHeader(const RgbImage& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    return png;
}

}  // namespace

std::string encodePng(const RgbImage& image, bool fast) {
    png_image png = pngHeader(image);
    if (fast) png.flags |= PNG_IMAGE_FLAG_FAST;
    // This upper bound depends on the width, height and format set above. The write takes it as
    // the buffer's capacity and replaces it with the bytes used, to which the string is then cut.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("PNG encoding failed: ") + png.message);
    out.resize(size);
    return out;
}

RgbImage finishedChartImage(const DesignState& s, int scale) {
    NullDisplay display;
    PromptSnapshot keys(scale);
    // A pause step of 0 makes Console::pause return right after presenting.
    Console con(display, keys, std::chrono::microseconds(0));
    keys.watch(con);
    showTemperatureChart(s, con);
    if (!keys.image()) throw std::logic_error("the chart asked for no key");
    return std::move(*keys.image());
}

void writeChartPng(const DesignState& s, const std::string& path, int scale) {
    const RgbImage image = finishedChartImage(s, scale);
    png_image png = pngHeader(image);
    if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr))
        throw std::runtime_error(path + ": " + png.message);
}

}  // namespace kelm
