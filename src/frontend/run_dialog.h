// The dialog on any front-end, run the one way: the journal's road, the fault stop, the road in play
// ended with what interrupted it, the front-end closed with the dialog's end, the fault's message once
// the screen is given back, and an error told in one line on standard error with status 70.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/exit_status.h"
#include "frontend/front_end.h"
#include "journal/location.h"
#include "journal/writer.h"

namespace kelm {

class CodeChecker;
namespace journal {
class RoadRecorder;
}

// The end of the dialog on one front-end: the exit status, and a numeric fault's one-line message.
struct DialogEnd {
    int status = kExitOk;
    std::string faultMessage;
};

// What one dialog is played with.
struct DialogSetup {
    CodeChecker& code;
    journal::RoadRecorder* road = nullptr;  // where the road is recorded; nullptr: nowhere
    std::chrono::microseconds pauseStep{0};
    // An error (an exception other than the fault and the interrupt) ends the road in play with its
    // text; a session leaves that road to its server, which saw the session end.
    bool errorsEndTheRoad = true;
};

// Plays the dialog on an open front-end and closes it with the end:
// - its normal end: 0;
// - a numeric fault: the fault stop on the screen (an interrupt that came meanwhile is forgotten),
//   3 and the fault's message; the road in play ends with that message;
// - an interrupt: the front-end's interruption; the road in play ends with its text (unless empty).
// Any other exception ends the road in play (see errorsEndTheRoad) and goes on, the front-end left to
// its destructor.
DialogEnd playDialogOn(FrontEnd& frontEnd, const DialogSetup& setup);

// How a process tells what ended its dialog.
struct DialogReport {
    // Before the one line of an error on standard error.
    std::string errorPrefix = "kelm: ";
    // The fault's message goes to standard output once the screen is given back.
    bool faultToStandardOutput = true;
};

// Runs `dialog` (which opens a front-end and plays the dialog on it): its status, the fault's message
// told. An interrupt before the dialog (while the front-end opens) gives the status of the signal that
// asked for it, else 130; an error is told in one line on standard error and gives 70.
int runReported(const std::function<DialogEnd()>& dialog, const DialogReport& report = {});

// The journal's writer settings: the spool in `spoolFolder` (empty: the default one). Tells in one
// line on standard error when the journal or the spool cannot be written, and gives nothing then.
std::optional<journal::WriterSettings> journalSettings(const std::string& spoolFolder,
                                                       const journal::Location& where);

// The program's own dialog on the front-end that `open` makes (named `frontEndName` in the journal:
// "terminal", "window"), recorded in the journal at `where`: the exit status (1 when the journal or its
// spool cannot be written). What the journal could not store is told in one line once the screen is
// given back.
struct LocalDialog {
    std::string_view frontEndName;
    const journal::Location& where;
    const std::string& spoolFolder;
    CodeChecker& code;
    std::chrono::microseconds pauseStep{0};
};
int runLocalDialog(const LocalDialog& run, const std::function<std::unique_ptr<FrontEnd>()>& open);

}  // namespace kelm
