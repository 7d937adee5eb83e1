/*
 * Turns an exit status of 128 plus a signal number into text: four have names, and another, say
 * 138, becomes "signal 10".
 */
#include "frontend/front_end.h"

#include <csignal>

namespace kelm {

std::string signalText(int status) {
    switch (status) {
        case kExitInterrupted:
            return "Ctrl+C";
        case exitStatusOfSignal(SIGQUIT):
            return "Ctrl+\\";
        case exitStatusOfSignal(SIGTERM):
            return "SIGTERM";
        case exitStatusOfSignal(SIGHUP):
            return "SIGHUP";
        default:
            return "signal " + std::to_string(status - 128);
    }
}

}  // namespace kelm
