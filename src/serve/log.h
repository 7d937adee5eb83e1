// The server's log: one line on standard error for each thing an administrator should know.
#pragma once

#include <string>

namespace kelm::serve {

// Writes "kelm serve: LINE" to standard error at once.
void logLine(const std::string& line);

}  // namespace kelm::serve
