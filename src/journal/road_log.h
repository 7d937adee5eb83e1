// What the dialog tells the journal: the writer interface it fills as a road goes on. The dialog
// knows only this; where the events go (a database, the web server, nowhere) is decided by whoever
// starts the dialog. record() never waits on a database: an implementation hands the event on and
// returns.
#pragma once

#include "journal/event.h"

namespace kelm::journal {

class RoadLog {
  public:
    virtual ~RoadLog() = default;
    // One event of the road in play. A RoadStarted begins a new road (the dialog has ended the one
    // before); the origin in it is the recorder's to fill. Events while no road is open are dropped.
    virtual void record(EventBody body) = 0;
};

// Records nothing.
class NullRoadLog final : public RoadLog {
  public:
    void record(EventBody) override {}
};

// The shared log that records nothing, for callers that keep no journal.
RoadLog& nullRoadLog();

}  // namespace kelm::journal
