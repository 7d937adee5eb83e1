// A private X server (Xvfb) for the end-to-end tests of what only a pixel terminal shows: it starts
// on a free display of its own (other tests may run their own at the same time), runs programs on
// it, types into them through the XTEST extension (xdotool) and takes screenshots (ImageMagick's
// import), read back as RGB pixels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelm::e2e {

struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Pixel&) const = default;
    // Every channel within `tolerance` of the other's.
    bool near(Pixel o, int tolerance = 3) const;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    Pixel at(int x, int y) const {
        const size_t i = 3 * (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x));
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    bool operator==(const Picture&) const = default;
};

// A PNG file as RGB pixels (empty on a failure).
Picture readPngFile(const std::string& path);

class XSession {
  public:
    // An X server with one screen of width × height pixels, 24-bit colour.
    XSession(int width, int height);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Starts a program on the display (DISPLAY set, the given extra environment); it is ended with
    // the session.
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});
    // Keys through XTEST to the window under the pointer: text typed literally, or a key by its X
    // name ("Return", "F12", "ctrl+p").
    void type(const std::string& text);
    void key(const std::string& name);
    Picture screenshot() const;

    const std::string& display() const { return display_; }
    // A folder of the session's own, removed with it.
    const std::string& folder() const { return dir_; }

  private:
    pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                int keepFd = -1) const;
    void runTool(const std::vector<std::string>& argv) const;
    std::string display_;
    std::string dir_;
    std::vector<pid_t> processes_;
};

}  // namespace kelm::e2e
