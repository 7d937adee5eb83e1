// The fault stop: what the program shows when a numeric fault ends it, on every front-end.
#pragma once

#include <string>

#include "base/fault.h"
#include "console/console.h"

namespace kelm {

// The fault stop on the console's screen: colour 7 on 0, a line end, then "Error", the fault number,
// " at pgm-ctr:" and the place. Returns the message, for standard output once the terminal is given
// back. An interrupt meanwhile changes nothing.
std::string showFaultStop(Console& con, const NumericFault& fault);

}  // namespace kelm
