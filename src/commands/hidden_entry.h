// The hidden entry of the instructor code on the command line (`solve`, `set-code`).
#pragma once

#include <optional>
#include <string>

namespace kelm {

// One line of standard input without its line end (and a carriage return before it). On a terminal
// the prompt goes to standard error and the line is typed with echo off; the terminal's settings come
// back on every way out: Enter, end of input, Ctrl+C, Ctrl+\, SIGTERM, SIGHUP (the signal then ends
// the program as it would have) and Ctrl+Z (hidden again after the continue). Nothing at end of input.
std::optional<std::string> readHiddenLine(const char* prompt);

}  // namespace kelm
