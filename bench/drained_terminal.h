// An 80×25 pseudo-terminal for the benchmarks of the terminal backend: a thread drains what the
// program writes, as a terminal would, and counts the bytes.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kelm {

// Opens a pseudo-terminal pair, offers its slave end as two stdio streams and reads the master end
// on its own thread. Without that reader a benchmark would block once the terminal's buffer
// filled. The byte count is atomic because the benchmark reads it while the thread adds to it.
class DrainedTerminal {
  public:
    DrainedTerminal() {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) std::abort();
        // Each stream owns a duplicate descriptor, so fclose leaves slave_ open for its own close.
        in_ = fdopen(dup(slave_), "r");
        out_ = fdopen(dup(slave_), "w");
        reader_ = std::thread([this] {
            char buf[65536];
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                // The 20 ms timeout lets an idle reader notice stop_.
                if (poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0) break;
                bytes += n;
            }
        });
    }
    ~DrainedTerminal() {
        stop_ = true;
        // Joined before master_ is closed, since the thread still polls it.
        reader_.join();
        std::fclose(in_);
        std::fclose(out_);
        close(slave_);
        close(master_);
    }
    DrainedTerminal(const DrainedTerminal&) = delete;
    DrainedTerminal& operator=(const DrainedTerminal&) = delete;
    std::FILE* in() const { return in_; }
    std::FILE* out() const { return out_; }
    std::atomic<long> bytes{0};

  private:
    int master_ = -1;
    int slave_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace kelm
