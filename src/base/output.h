// The end of a command's output on standard output.
#pragma once

namespace kelm {

// Flushes standard output and tells whether everything written to it arrived; when not (a full disk,
// a closed pipe), says so on standard error in one line that begins with `program`.
bool finishStandardOutput(const char* program);

}  // namespace kelm
