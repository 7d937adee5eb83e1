// The signals that end the program, for every front-end that holds a screen (the terminal, the
// window): while a ProgramSignals lives, SIGINT (Ctrl+C), SIGQUIT (Ctrl+\), SIGTERM and SIGHUP set the
// console's interrupt flag and are remembered as the ending signal; the console ends the program at its
// next output, and a key wait or a pause ends at once. A SIGHUP that the program was started with
// ignored (nohup) stays ignored. Destroying it gives every disposition back as it was before.
#pragma once

#include <csignal>

namespace kelm {

// The number of the signal that asked the program to end (also one noted by noteEndingSignal), or 0.
int endingSignal() noexcept;
// A front-end that takes an ending key of its own (the window's Ctrl+C) notes it as that signal and
// requests the interrupt, as the signal would.
void noteEndingSignal(int sig) noexcept;

// Whether a stop signal can stop the program: some process of its group has its parent in another
// group of the same session, a shell with job control that takes the terminal back. Otherwise the
// group is orphaned (the program is the session leader, as under `ssh -t host kelm` or a terminal
// started with `-e kelm`, or runs under one in its own group) and the kernel would not stop it.
bool processGroupCanStop();

class ProgramSignals {
  public:
    enum class Stop {
        // SIGTSTP and SIGWINCH untouched (the window: Ctrl+Z there is the window's own key).
        Untouched,
        // The terminal: Ctrl+Z is ignored where the program cannot stop (processGroupCanStop), and the
        // dispositions of SIGTSTP and SIGWINCH, which curses sets handlers of its own for, are given
        // back as well.
        Terminal,
    };
    explicit ProgramSignals(Stop stop);
    ~ProgramSignals();
    ProgramSignals(const ProgramSignals&) = delete;
    ProgramSignals& operator=(const ProgramSignals&) = delete;

  private:
    static constexpr int kCount = 6;
    struct sigaction before_[kCount];
    int saved_;  // how many of the signals are given back
};

}  // namespace kelm
