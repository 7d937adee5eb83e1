// `kelm set-code`: stores a new instructor override code as a hash in the config file.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "solve/solve.h"
#include "verify/override_code.h"

namespace kelm {
namespace {

termios gSavedTerminal{};

// Echo comes back on before an interrupt ends the program.
extern "C" void restoreEchoAndRaise(int sig) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

// One line of the standard input; with echo off when it is a terminal.
std::optional<std::string> readSecretLine(const char* prompt, bool terminal) {
    std::string line;
    bool got = false;
    if (terminal && tcgetattr(STDIN_FILENO, &gSavedTerminal) == 0) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        struct sigaction restore {
        }, oldInt{}, oldTerm{}, oldHup{};
        restore.sa_handler = restoreEchoAndRaise;
        sigemptyset(&restore.sa_mask);
        sigaction(SIGINT, &restore, &oldInt);
        sigaction(SIGTERM, &restore, &oldTerm);
        sigaction(SIGHUP, &restore, &oldHup);
        termios hidden = gSavedTerminal;
        hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
        got = static_cast<bool>(std::getline(std::cin, line));
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        sigaction(SIGHUP, &oldHup, nullptr);
        std::fputs("\n", stderr);
    } else {
        got = static_cast<bool>(std::getline(std::cin, line));
    }
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

int setCodeCommand(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fputs(
            "usage: kelm set-code\n"
            "Asks for the new instructor code twice (hidden on a terminal, otherwise two lines of\n"
            "standard input) and stores its hash in the config file.\n",
            stderr);
        return args.front() == "--help" || args.front() == "-h" ? 0 : 2;
    }
    const bool terminal = isatty(STDIN_FILENO) != 0;
    const std::optional<std::string> first = readSecretLine("New instructor code: ", terminal);
    if (!first) {
        std::fputs("kelm set-code: no code given\n", stderr);
        return 1;
    }
    if (first->empty()) {
        std::fputs("kelm set-code: the code must not be empty; nothing changed\n", stderr);
        return 1;
    }
    const std::optional<std::string> second = readSecretLine("Repeat the new code: ", terminal);
    if (!second || *second != *first) {
        std::fputs("kelm set-code: the two entries differ; nothing changed\n", stderr);
        return 1;
    }
    if (const std::optional<std::string> err = storeOverrideCode(*first)) {
        std::fprintf(stderr, "kelm set-code: %s; nothing changed\n", err->c_str());
        return 1;
    }
    std::fprintf(stderr, "kelm set-code: the new code is stored (as a hash) in %s\n",
                 overrideCodeConfigPath().c_str());
    return 0;
}

}  // namespace kelm
