// The journal of one program run: the writer of the chosen location and the recorder that the
// dialog fills. Nothing is written when the location is off.
#pragma once

#include <memory>
#include <string>

#include "journal/location.h"
#include "journal/recorder.h"
#include "journal/writer.h"

namespace kelm::journal {

class JournalSession {
  public:
    // The details beyond the verdicts (see Detail) are kept in a PostgreSQL journal only, whatever
    // `settings` says.
    JournalSession(const Location& location, Origin origin, WriterSettings settings = {});
    ~JournalSession();
    JournalSession(const JournalSession&) = delete;
    JournalSession& operator=(const JournalSession&) = delete;

    // What the dialog tells; records nothing when the journal is off.
    RoadLog& log();
    // The recorder of the roads; nullptr when the journal is off.
    RoadRecorder* recorder() { return recorder_.get(); }
    // Ends the road in play, if any (the program was interrupted or stopped by a fault).
    void endOpenRoad(EndKind how, std::string detail);
    // Ends the open road as interrupted and stores what is queued (see JournalWriter::close); the line
    // to tell the user, empty when all went well.
    std::string close();
    JournalWriter* writer() { return writer_.get(); }

  private:
    std::unique_ptr<JournalWriter> writer_;
    std::unique_ptr<RoadRecorder> recorder_;
    bool closed_ = false;
};

}  // namespace kelm::journal
