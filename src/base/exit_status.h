// The exit statuses of the program and of every subcommand, defined once (the manual pages list
// them): kelm, kelm connect, kelm serve and the processes it starts.
#pragma once

namespace kelm {

constexpr int kExitOk = 0;
// The terminal is not one the program can use (kelm, kelm connect).
constexpr int kExitNoTerminal = 1;
// The journal or its spool cannot be written, or events were lost (kelm, kelm serve).
constexpr int kExitJournal = 1;
// kelm serve cannot listen, cannot become its user, or cannot find its own binary.
constexpr int kExitServeFailed = 1;
// A wrong command line (kelm serve: started by root without --user).
constexpr int kExitUsage = 2;
// The calculation stopped on a numeric fault.
constexpr int kExitNumericFault = 3;
// No session can be had from the server, or the connection to it is lost (kelm connect).
constexpr int kExitServerUnavailable = 69;
// An error of the program itself (logged with its reason).
constexpr int kExitInternal = 70;
// 128 + SIGHUP: also when the terminal, the window or the session's socket went away.
constexpr int kExitHangUp = 129;
// 128 + SIGINT (Ctrl+C); SIGTERM and SIGHUP give 128 + their number.
constexpr int kExitInterrupted = 130;
// The status of a program that the signal `sig` asked to end (SIGINT 130, SIGTERM 143, SIGHUP 129).
constexpr int exitStatusOfSignal(int sig) { return 128 + sig; }

}  // namespace kelm
