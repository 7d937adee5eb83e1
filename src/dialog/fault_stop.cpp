/*
 * Prints a numeric fault on the console and builds its message, which is returned even when an
 * interrupt cuts the printing short.
 */
#include "dialog/fault_stop.h"

namespace kelm {

std::string showFaultStop(Console& con, const NumericFault& fault) {
    try {
        con.setColor(7, 0);
        con.endLine();
        con.printText("Error");
        con.printNumber(fault.code());
        con.printText(" at pgm-ctr:");
        con.printNumber(static_cast<double>(fault.place()));
    } catch (const ProgramInterrupted&) {
    }
    return faultMessage(fault.code(), fault.place());
}

}  // namespace kelm
