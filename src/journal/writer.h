// The journal's writer: a thread of its own with a queue, so that the dialog never waits on a
// database. put() only queues the event; the thread writes what has come, at once, in one
// transaction. Whatever the journal cannot take now (an SQLite file locked by another program, a
// full disk, a read-only or deleted file, a PostgreSQL server that is down or hangs) goes into the
// spool, a local SQLite file, and is delivered from there, once, when the journal takes events again
// (or by the next kelm that starts with the same spool). A PostgreSQL journal's events always go
// into the spool first. Only what neither the journal nor the spool can take is lost, and the log
// says so at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "journal/location.h"
#include "journal/recorder.h"

namespace kelm::journal {

struct WriterStats {
    std::size_t taken = 0;      // events put
    std::size_t stored = 0;     // events in the journal (delivered to it)
    std::size_t waiting = 0;    // events in the spool that the journal does not have yet
    std::size_t lost = 0;       // events given up (neither the journal nor the spool could take them)
    std::string problem;        // the last failure, in words; empty when the last write went well
};

struct WriterSettings {
    // How often a journal that does not take events is tried again.
    std::chrono::milliseconds retry = std::chrono::seconds(2);
    // Events kept in memory while neither the journal nor the spool takes them; the oldest go beyond
    // this.
    std::size_t maxPending = 100000;
    // The spool's file; empty: spoolPathIn(defaultSpoolFolder(false), the journal).
    std::string spool;
    // What the journal keeps beyond the verdicts (see Detail): nothing unless told.
    Detail detail = Detail::Verdicts;
    // Told at once, one line each: an outage of the journal beginning and ending, the spool failing,
    // events lost, a journal file deleted or replaced and opened anew. Called on the writer's thread.
    std::function<void(const std::string&)> log;
};

class JournalWriter final : public EventSink {
  public:
    explicit JournalWriter(Location location, WriterSettings settings = {});
    // Closes with a short wait (see close()).
    ~JournalWriter() override;
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    void put(Event event) override;
    // Waits until every event put so far is stored or spooled (for PostgreSQL, also delivered when the
    // server answers), at most `wait`; true when it is.
    bool flush(std::chrono::milliseconds wait);
    // Stores what is queued and stops the thread. The journal's waits are cut short at once, and what
    // it does not take goes into the spool, within `wait`; a thread still held up after that (a
    // server that does not answer a connection) is left to end on its own, and what it had not taken
    // is spooled here. Returns one line for the user when events were lost or wait in the spool;
    // empty otherwise.
    std::string close(std::chrono::milliseconds wait = std::chrono::seconds(3));
    WriterStats stats() const;

    // Proves at start that the journal and the spool can be written (a write that is rolled back in
    // each), before any event is put. Returns nothing when they can, or why not in one line that
    // names the file (or the server), the user and the reason. A journal that is only busy (locked
    // by another program) or a server that does not answer passes: that is an outage, which the
    // spool is for.
    static std::optional<std::string> prove(const Location& location, const std::string& spool);

  private:
    std::shared_ptr<struct WriterShared> shared_;
    std::thread thread_;
    bool closed_ = false;
};

}  // namespace kelm::journal
