// Where the journal's events are kept: an SQLite file, or a PostgreSQL server. A store writes
// events idempotently (an event whose road and sequence number are there already is left as it is)
// and reads them back in the order of their roads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "journal/event.h"

namespace kelm::journal {

// Why a store could not do what was asked, in words a user can act on.
class StoreError : public std::runtime_error {
  public:
    enum class Kind {
        CannotOpen,   // no such journal, not a journal, no right to open it
        NewerSchema,  // written by a newer kelm
        NoSchema,     // a PostgreSQL journal that `kelm journal init` has not prepared
        ReadOnly,     // the file or the role may not be written
        Full,         // the disk (or the database's quota) is full
        Unreachable,  // the server does not answer
        Busy,         // other writers held the file longer than the wait allows
        Refused,      // the server refused the statement (no right)
        Rejected,     // the server rejected the data (a constraint of the table, a value it cannot take)
        Other,
    };
    StoreError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// The schema this program writes and reads; a journal of a higher version is refused.
constexpr int kSchemaVersion = 1;

// A road's events are handed over one by one, in sequence order, roads in no particular order but
// each road's events together. Return false to stop.
using EventVisitor = std::function<bool(Event&&)>;

// An event as stored, its body not yet read: the type's name and the body's JSON.
struct StoredEvent {
    std::string road;
    std::int64_t seq = 0;
    std::int64_t timeUs = 0;
    std::string_view type;
    std::string_view data;  // valid during the visit only
    // Who wrote it, as the database says (a PostgreSQL journal; empty in a file): the writer's role and
    // its group, "server", "lab", "other" or "unknown" (written before the database recorded it).
    std::string_view writer, writerGroup;
};
using StoredVisitor = std::function<bool(const StoredEvent&)>;

class Store {
  public:
    virtual ~Store() = default;
    // Writes the events in one transaction; an event that is there already stays unchanged.
    virtual void write(const std::vector<Event>& events) = 0;
    // Every event of every road (or of one road), each road's events in sequence order, as stored.
    virtual void readStored(const StoredVisitor& visit) = 0;
    virtual void readStoredRoad(const std::string& road, const StoredVisitor& visit) = 0;
    // The same with the bodies read; an event whose body cannot be understood is skipped and counted.
    void read(const EventVisitor& visit);
    void readRoad(const std::string& road, const EventVisitor& visit);
    // Erases every event of the given roads; returns how many roads had events.
    virtual std::size_t erase(const std::vector<std::string>& roads) = 0;
    // A description for messages: the file's path, or the server's URI.
    virtual std::string describe() const = 0;
    // Proves that events can be written: one is written in a transaction that is rolled back. Throws
    // StoreError when it cannot be.
    virtual void proveWritable() = 0;
    // A flag that, once set, cuts every wait of the store short (another writer's lock, a server that
    // does not answer): a writer that is stopping hands what it holds to its spool instead.
    void hurryWith(const std::atomic<bool>* flag) { hurry_ = flag; }
    bool hurried() const { return hurry_ && hurry_->load(); }
    // How many stored events the reads so far skipped because they could not be understood (made up,
    // or written by another program).
    std::size_t unreadable() const { return unreadable_; }
    // Counts one more event that could not be understood (for readers of the stored form).
    void skipUnreadable() { ++unreadable_; }

  private:
    StoredVisitor reading(const EventVisitor& visit);
    std::size_t unreadable_ = 0;
    const std::atomic<bool>* hurry_ = nullptr;
};

}  // namespace kelm::journal
