#include "frontend/front_end.h"

#include <csignal>

namespace kelm {

std::string signalText(int status) {
    switch (status) {
        case kExitInterrupted:
            return "Ctrl+C";
        case 128 + SIGQUIT:
            return "Ctrl+\\";
        case 128 + SIGTERM:
            return "SIGTERM";
        case 128 + SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(status - 128);
    }
}

}  // namespace kelm
