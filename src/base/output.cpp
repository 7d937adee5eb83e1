/*
 * Joins the result of the final flush with the stream's error flag, so an earlier failed write is
 * reported even if this flush succeeds.
 */
#include "base/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelm {

bool finishStandardOutput(const char* program) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return true;
    const int err = errno;
    std::fprintf(stderr, "%s: cannot write the output%s%s\n", program, err ? ": " : "",
                 err ? std::strerror(err) : "");
    return false;
}

}  // namespace kelm
