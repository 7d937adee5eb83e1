#include "serve/log.h"

#include <cstdio>

namespace kelm::serve {

void logLine(const std::string& line) {
    std::fprintf(stderr, "kelm serve: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace kelm::serve
