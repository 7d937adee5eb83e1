// `kelm serve` on a loopback port of its own, and Debian's headless chromium on its page, driven
// through the DevTools protocol (tests/e2e/web_driver.mjs, puppeteer-core from tools/browser).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "console/graphics_image.h"
#include "console/screen.h"

namespace kelm::e2e {

using namespace std::chrono_literals;

// The server, started from a copy of the built binary in a folder of its own (so that the
// unprivileged user it becomes when the tests run as root can start it), listening on 127.0.0.1
// on a port the system chooses, pauses at 0, the default instructor code.
class WebServer {
  public:
    // `descriptors`: the server's soft and hard limit of descriptors (0: the test's own); `codeFile`: its
    // instructor code file (KELM_CONFIG).
    explicit WebServer(std::vector<std::string> extraArgs = {}, int port = 0, long descriptors = 0,
                       const std::string& codeFile = "/nonexistent/kelm-config");
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // What it said on standard output once it listened.
    const std::string& startLine() const { return startLine_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // What the server wrote on standard error so far (its log).
    std::string log() const;
    // The session processes it has started so far, in order.
    std::vector<pid_t> sessions() const;
    // Waits until the log holds `text`.
    bool logShows(const std::string& text, std::chrono::milliseconds timeout = 20s) const;
    // Stops the server with the signal and waits for it; its exit status (or 128 + signal).
    int stop(int sig);
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string startLine_;
};

// The page in headless chromium.
class Browser {
  public:
    explicit Browser(const std::string& downloadDir = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // One command of web_driver.mjs; its answer (a failure of the test when it has none).
    nlohmann::json command(const nlohmann::json& c, std::chrono::milliseconds timeout = 60s);
    int open(const std::string& url) { return command({{"cmd", "open"}, {"url", url}}).value("status", 0); }
    void type(const std::string& utf8) { command({{"cmd", "type"}, {"text", utf8}}); }
    void compose(const std::string& utf8) { command({{"cmd", "compose"}, {"text", utf8}}); }
    void key(const std::string& name, bool ctrl = false) { command({{"cmd", "key"}, {"key", name}, {"ctrl", ctrl}}); }
    // Types the text, then Enter.
    void answer(const std::string& utf8);
    void answers(const std::vector<std::string>& lines);

    // The page's copy of the screen.
    struct Screen {
        TextGrid text{80};
        ScreenMode mode = ScreenMode::Text;
        int cursorRow = 1, cursorCol = 1;  // 1-based
        bool cursorShown = false, connected = false;
        std::optional<int> endStatus;
        std::string notice;
        long beeps = 0, prints = 0;
    };
    Screen screen();
    // A screenshot of the canvas as the browser shows it.
    RgbImage shot();
    // The status line: shown, its text, the button to start again.
    struct Status {
        bool shown = false;
        std::string text;
        bool button = false;
    };
    Status status();
    // Errors in the browser's console so far.
    std::vector<std::string> consoleErrors() const { return errors_; }
    // Warnings in the browser's console so far.
    std::vector<std::string> consoleWarnings() const { return warnings_; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    std::vector<std::string> errors_, warnings_;
    int shots_ = 0;
};

// Whether the browser and its driver are there (chromium, node, puppeteer-core from tools/deps).
bool browserAvailable(std::string* why);

}  // namespace kelm::e2e
