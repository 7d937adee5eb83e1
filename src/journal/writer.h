// The journal's writer: a thread of its own with a queue, so that the dialog never waits on a
// database. put() only queues the event; the thread writes what has come, at once, in one
// transaction. An SQLite journal is written directly. A PostgreSQL journal's events go first into
// the local spool (an SQLite file beside the default journal) and from there to the server, which
// takes each event once however often it is delivered; when the server cannot be reached they wait
// in the spool and are delivered when it answers again, or by the next kelm that starts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "journal/location.h"
#include "journal/recorder.h"

namespace kelm::journal {

struct WriterStats {
    std::size_t taken = 0;      // events put
    std::size_t stored = 0;     // events in the journal (for PostgreSQL: delivered to the server)
    std::size_t waiting = 0;    // events in the spool that the server does not have yet (this process's)
    std::size_t lost = 0;       // events given up (no store could take them)
    std::string problem;        // the last failure, in words; empty when the last write went well
};

struct WriterSettings {
    // How often an unreachable server, or a journal that could not be opened, is tried again.
    std::chrono::milliseconds retry = std::chrono::seconds(2);
    // Events kept in memory while no store takes them; the oldest go beyond this.
    std::size_t maxPending = 100000;
    // The spool of a PostgreSQL journal; empty: spoolPathFor(the URI).
    std::string spool;
    // What the journal keeps beyond the verdicts (see Detail): nothing unless told.
    Detail detail = Detail::Verdicts;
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
    // Stores what is queued and stops the thread, waiting at most `wait` (a thread still held up by a
    // server then ends on its own: what it has not written is in the spool already, or lost). Returns
    // one line for the user when events were lost or wait in the spool; empty otherwise.
    std::string close(std::chrono::milliseconds wait = std::chrono::seconds(3));
    WriterStats stats() const;

  private:
    std::shared_ptr<struct WriterShared> shared_;
    std::thread thread_;
    bool closed_ = false;
};

}  // namespace kelm::journal
