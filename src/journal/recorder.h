// The RoadLog that turns the dialog's events into stored ones: a fresh random road id at each
// RoadStarted, the sequence numbers, the time, and the origin of the roads it records. Complete
// events go to an EventSink (the journal's writer thread, or a forwarder to the web server).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "journal/road_log.h"

namespace kelm::journal {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Takes one event; must not wait on a database.
    virtual void put(Event event) = 0;
};

class RoadRecorder final : public RoadLog {
  public:
    // `clock` gives the time in microseconds since the epoch (the system clock when empty).
    RoadRecorder(Origin origin, EventSink& sink, std::function<std::int64_t()> clock = {});

    void record(EventBody body) override;

    // Ends the open road, if there is one, with `how` (the program was interrupted or stopped by a
    // fault while a road was in play).
    void endOpenRoad(EndKind how, std::string detail);
    bool roadOpen() const { return !road_.empty(); }
    const std::string& road() const { return road_; }

  private:
    Origin origin_;
    EventSink& sink_;
    std::function<std::int64_t()> clock_;
    std::string road_;
    std::int64_t seq_ = 0;
};

// A random version 4 UUID from the system's random source ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string randomUuid();
// Microseconds since 1970-01-01 00:00 UTC, from the system clock.
std::int64_t nowUs();
// The origin of this process: host name, user name (from the password database, else the numeric
// user id), the given front-end and the program's version.
Origin localOrigin(std::string frontEnd);

}  // namespace kelm::journal
