// Runs the built kelm as the session leader of a pseudo-terminal of its own, the way a terminal
// window started with the program (or `ssh -t host kelm`) runs it. The test plays the terminal: it
// types bytes, collects what the program writes (and answers nothing unless told to), closes the
// terminal, and reads the terminal's settings before and after.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelm::e2e {

struct PtyOptions {
    std::vector<std::string> args;  // after the binary
    int cols = 80;
    int rows = 25;
    std::string term = "xterm-256color";
    bool ignoreHangUp = false;  // started with SIGHUP ignored, as under nohup
    // Started by a shell that leads the session (and takes the hang-up signal for itself), so that
    // the program is no session leader; the status is the program's.
    bool underShell = false;
    std::string binary;  // the built kelm by default
    std::string journal = "off";  // KELM_JOURNAL of the program
};

class PtySession {
  public:
    explicit PtySession(PtyOptions options);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    void type(std::string_view bytes);
    // Everything the program wrote so far.
    std::string output() const;
    // How long after the start `text` first stood in the output; nothing when it did not come in time.
    std::optional<std::chrono::milliseconds> waitForOutput(std::string_view text,
                                                           std::chrono::milliseconds timeout);
    // The exit status (128 + the signal's number when a signal ended it), or nothing on a timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // `stty -a` of the terminal: as it was before the program started, and as it is now.
    const std::string& sttyBefore() const { return sttyBefore_; }
    std::string stty() const;
    // Changes the terminal's size (the program gets SIGWINCH).
    void resize(int cols, int rows);
    // Closes the terminal's far end, as when its window goes away.
    void hangUp();
    pid_t pid() const { return pid_; }

  private:
    int master_ = -1;
    int slave_ = -1;  // kept open, so that the terminal outlives the program
    std::string slaveName_;
    std::string dir_;  // the program's working folder
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::chrono::steady_clock::time_point start_;
    std::string sttyBefore_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string output_;
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> arrivals_;
};

}  // namespace kelm::e2e
