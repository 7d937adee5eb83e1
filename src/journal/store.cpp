// Reading a store's events with their bodies.
#include "journal/store.h"

namespace kelm::journal {

// The returned visitor refers to `visit` without copying it, so it must not outlive the call that
// made it. An unreadable body returns true, so one bad event does not end the reading.
StoredVisitor Store::reading(const EventVisitor& visit) {
    return [this, &visit](const StoredEvent& e) {
        auto body = bodyFromJson(e.type, e.data);
        if (!body) {
            skipUnreadable();
            return true;
        }
        return visit(Event{e.road, e.seq, e.timeUs, std::move(*body)});
    };
}

void Store::read(const EventVisitor& visit) {
    readStored(reading(visit));
}

void Store::readRoad(const std::string& road, const EventVisitor& visit) {
    readStoredRoad(road, reading(visit));
}

}  // namespace kelm::journal
