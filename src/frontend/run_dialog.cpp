#include "frontend/run_dialog.h"

#include <cstdio>
#include <exception>

#include "base/fault.h"
#include "dialog/dialog.h"
#include "dialog/fault_stop.h"
#include "frontend/terminal/terminal.h"
#include "journal/recorder.h"
#include "journal/session.h"
#include "state/design_state.h"
#include "verify/code_checker.h"

namespace kelm {

DialogEnd playDialogOn(FrontEnd& frontEnd, const DialogSetup& setup) {
    Console con(frontEnd, frontEnd, setup.pauseStep);
    const auto endRoad = [&](journal::EndKind how, std::string detail) {
        if (setup.road) setup.road->endOpenRoad(how, std::move(detail));
    };
    DialogEnd end;
    try {
        DesignState s;
        runDialog(s, con, setup.code, setup.road ? static_cast<journal::RoadLog&>(*setup.road) : journal::nullRoadLog());
    } catch (const NumericFault& fault) {
        clearInterrupt();
        end.faultMessage = showFaultStop(con, fault);
        end.status = kExitNumericFault;
        endRoad(journal::EndKind::Fault, end.faultMessage);
    } catch (const ProgramInterrupted&) {
        Interruption why = frontEnd.interruption();
        end.status = why.status;
        if (!why.text.empty()) endRoad(journal::EndKind::Interrupted, std::move(why.text));
    } catch (const std::exception& e) {
        if (setup.errorsEndTheRoad) endRoad(journal::EndKind::Interrupted, e.what());
        throw;
    }
    frontEnd.close(end.status, end.faultMessage);
    return end;
}

int runReported(const std::function<DialogEnd()>& dialog, const DialogReport& report) {
    DialogEnd end;
    try {
        end = dialog();
    } catch (const ProgramInterrupted&) {
        end.status = terminationSignal() ? exitStatusOfSignal(terminationSignal()) : kExitInterrupted;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s%s\n", report.errorPrefix.c_str(), e.what());
        std::fflush(stderr);
        return kExitInternal;
    } catch (...) {
        std::fprintf(stderr, "%sinternal error\n", report.errorPrefix.c_str());
        std::fflush(stderr);
        return kExitInternal;
    }
    if (report.faultToStandardOutput && !end.faultMessage.empty()) std::printf("%s\n", end.faultMessage.c_str());
    return end.status;
}

std::optional<journal::WriterSettings> journalSettings(const std::string& spoolFolder,
                                                       const journal::Location& where) {
    journal::WriterSettings settings;
    if (where.kind == journal::Location::Kind::Off) return settings;
    const auto folder = !spoolFolder.empty() ? std::optional<std::string>(spoolFolder)
                                             : journal::defaultSpoolFolder(false);
    settings.spool = folder ? journal::spoolPathIn(*folder, where) : std::string();
    if (const auto refused = journal::JournalWriter::prove(where, settings.spool)) {
        std::fprintf(stderr, "kelm: %s\n", refused->c_str());
        return std::nullopt;
    }
    return settings;
}

int runLocalDialog(const LocalDialog& run, const std::function<std::unique_ptr<FrontEnd>()>& open) {
    const auto settings = journalSettings(run.spoolFolder, run.where);
    if (!settings) return kExitJournal;
    journal::JournalSession journal(run.where, journal::localOrigin(std::string(run.frontEndName)), *settings);
    const int status = runReported([&] {
        const std::unique_ptr<FrontEnd> frontEnd = open();
        return playDialogOn(*frontEnd, {run.code, journal.recorder(), run.pauseStep});
    });
    // The journal's last events are stored once the screen is given back.
    if (const std::string problem = journal.close(); !problem.empty())
        std::fprintf(stderr, "kelm: %s\n", problem.c_str());
    return status;
}

}  // namespace kelm
