// The journal's writer thread and its spool.
#include "journal/writer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "journal/postgres_store.h"
#include "journal/sqlite_store.h"

namespace kelm::journal {

namespace {

using Clock = std::chrono::steady_clock;

// The spool is delivered in pieces of this many events, each piece one transaction of the journal.
constexpr std::size_t kDeliveryBatch = 1000;
// How long a writer waits for other writers of the same SQLite file (the journal's, the spool's).
constexpr std::chrono::seconds kBusyTimeout{5};
// How long the proof at start waits for them.
constexpr std::chrono::seconds kProofBusyTimeout{1};

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string events(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " event" : " events");
}

}  // namespace

struct WriterShared {
    Location location;
    WriterSettings settings;
    std::string spoolPath;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Event> queue;
    bool stop = false;
    bool done = false;
    bool idle = true;  // the thread holds nothing it has not stored
    std::atomic<bool> hurry{false};
    WriterStats stats;

    void setProblem(std::string p) {
        std::lock_guard lock(m);
        stats.problem = std::move(p);
    }
    void log(const std::string& line) const {
        if (settings.log) settings.log(line);
    }
};

namespace {

// Takes what has been put, waiting until something comes, the thread is stopped, or `until`.
void take(WriterShared& sh, std::vector<Event>& pending, Clock::time_point until, bool& stopping) {
    std::size_t dropped = 0;
    {
        std::unique_lock lock(sh.m);
        sh.cv.wait_until(lock, until, [&] { return sh.stop || !sh.queue.empty(); });
        for (auto& e : sh.queue) pending.push_back(std::move(e));
        sh.queue.clear();
        if (pending.size() > sh.settings.maxPending) {
            dropped = pending.size() - sh.settings.maxPending;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(dropped));
            sh.stats.lost += dropped;
        }
        stopping = sh.stop;
    }
    if (dropped > 0)
        sh.log(events(dropped) + " lost: neither the journal " + sh.location.where + " nor the spool " + sh.spoolPath +
               " takes events, and no more are kept in memory");
}

// The thread's work: the journal, the spool, and the events that neither holds yet.
class Delivery {
  public:
    explicit Delivery(WriterShared& sh)
        : sh_(sh), spoolFirst_(sh.location.kind == Location::Kind::Postgres), spoolHolds_(exists(sh.spoolPath)) {}

    void run() {
        for (;;) {
            bool stopping = false;
            const bool work = !pending_.empty() || spoolHolds_;
            const auto until = !work ? Clock::time_point::max() : !backoff_ ? Clock::now() : nextTry_;
            take(sh_, pending_, until, stopping);
            if (stopping) return stop();
            // A PostgreSQL journal's events go first into the spool, so that a server that hangs
            // holds up nothing that is not safe already.
            if (spoolFirst_ && !pending_.empty() && toSpool()) pending_.clear();
            if ((!pending_.empty() || spoolHolds_) && (!backoff_ || Clock::now() >= nextTry_)) deliver();
            // What the journal did not take waits in the spool.
            if (!pending_.empty() && outage_ && toSpool()) pending_.clear();
            idle();
        }
    }

  private:
    // At a stop: what the journal takes at once (unless it is in an outage) goes there, the rest into
    // the spool; what neither takes is lost, and said.
    void stop() {
        if (spoolFirst_ && !pending_.empty() && toSpool()) pending_.clear();
        if ((!pending_.empty() || spoolHolds_) && !outage_) deliver();
        if (!pending_.empty() && toSpool()) pending_.clear();
        const std::size_t lost = pending_.size();
        if (lost > 0)
            sh_.log(events(lost) + " lost: neither the journal " + sh_.location.where + " nor the spool " +
                    sh_.spoolPath + " took them");
        const std::size_t waiting = spoolHolds_ ? countSpool() : 0;
        std::lock_guard lock(sh_.m);
        sh_.stats.lost += lost;
        sh_.stats.waiting = waiting;
        sh_.done = true;
        sh_.idle = true;
        sh_.cv.notify_all();
    }

    void idle() {
        const std::size_t waiting = spoolHolds_ ? countSpool() : 0;
        std::lock_guard lock(sh_.m);
        sh_.idle = pending_.empty() && !spoolHolds_ && sh_.queue.empty();
        sh_.stats.waiting = waiting;
        sh_.cv.notify_all();
    }

    std::size_t countSpool() {
        try {
            if (openSpool()) return static_cast<std::size_t>(spool_->count());
        } catch (const StoreError&) {
        }
        return 0;
    }

    // The journal, opened anew when its file was deleted or replaced under it.
    Store& journal() {
        if (journalFile_ && journalFile_->replaced()) {
            sh_.log("the journal file " + sh_.location.where +
                    " was deleted or replaced: the roads go on into a journal opened anew at its path");
            journal_.reset();
            journalFile_ = nullptr;
        }
        if (!journal_) {
            if (sh_.location.kind == Location::Kind::Postgres) {
                journal_ = std::make_unique<PostgresStore>(sh_.location.where);
            } else {
                auto file = std::make_unique<SqliteStore>(sh_.location.where, SqliteStore::Mode::Write, kBusyTimeout);
                journalFile_ = file.get();
                journal_ = std::move(file);
            }
            journal_->hurryWith(&sh_.hurry);
        }
        return *journal_;
    }

    // The spool, opened when it is needed; false when it cannot be.
    bool openSpool() {
        if (sh_.spoolPath.empty()) return false;
        if (spool_ && spool_->replaced()) spool_.reset();
        if (!spool_) {
            spool_ = std::make_unique<SqliteStore>(sh_.spoolPath, SqliteStore::Mode::Write, kBusyTimeout);
            spool_->hurryWith(&sh_.hurry);
        }
        return true;
    }

    // Writes what is pending into the spool; false (and said at once) when it cannot.
    bool toSpool() {
        try {
            if (!openSpool()) throw StoreError(StoreError::Kind::CannotOpen, "there is no spool (no data folder)");
            spool_->write(pending_);
            spoolHolds_ = true;
            if (spoolFailing_) sh_.log("the spool " + sh_.spoolPath + " takes events again");
            spoolFailing_ = false;
            return true;
        } catch (const StoreError& e) {
            spool_.reset();
            if (!spoolFailing_)
                sh_.log("the spool " + sh_.spoolPath + " cannot be written (" + e.what() + "): " + events(pending_.size()) +
                        " held in memory only, lost if the program stops before the journal or the spool takes "
                        "them");
            spoolFailing_ = true;
            sh_.setProblem(std::string("the spool: ") + e.what());
            return false;
        }
    }

    // Writes the events in one transaction; when the journal rejects the data, each alone, so that an
    // event it will never take (beyond the size the table allows) holds up no other: that one is
    // given up, and said.
    // Returns how many it gave up.
    std::size_t writeEach(Store& into, const std::vector<Event>& batch) {
        try {
            into.write(batch);
            return 0;
        } catch (const StoreError& e) {
            if (e.kind() != StoreError::Kind::Rejected) throw;
        }
        std::size_t rejected = 0;
        std::string why;
        for (const Event& event : batch) {
            try {
                into.write({event});
            } catch (const StoreError& e) {
                if (e.kind() != StoreError::Kind::Rejected) throw;
                ++rejected;
                why = e.what();
            }
        }
        if (rejected > 0) {
            sh_.log(events(rejected) + " lost: the journal " + sh_.location.where + " rejects them (" + why + ")");
            std::lock_guard lock(sh_.m);
            sh_.stats.lost += rejected;
        }
        return rejected;
    }

    // Delivers what waits in the spool, then what is pending, to the journal.
    void deliver() {
        try {
            Store& into = journal();
            std::size_t delivered = 0;
            bool spoolUnread = false;
            while (spoolHolds_) {
                std::vector<Event> piece;
                try {
                    if (!openSpool()) break;
                    spool_->read([&](Event&& e) {
                        piece.push_back(std::move(e));
                        return piece.size() < kDeliveryBatch;
                    });
                } catch (const StoreError& e) {
                    spool_.reset();
                    sh_.setProblem(std::string("the spool: ") + e.what());
                    spoolUnread = true;
                    break;
                }
                if (piece.empty()) {
                    spoolHolds_ = false;
                    break;
                }
                const std::size_t rejected = writeEach(into, piece);
                std::vector<std::pair<std::string, std::int64_t>> keys;
                keys.reserve(piece.size());
                for (const Event& e : piece) keys.emplace_back(e.road, e.seq);
                try {
                    spool_->eraseEvents(keys);
                } catch (const StoreError& e) {
                    // Delivered again later: the journal keeps each event once.
                    spool_.reset();
                    sh_.setProblem(std::string("the spool: ") + e.what());
                    spoolUnread = true;
                    break;
                }
                delivered += piece.size() - rejected;
                std::lock_guard lock(sh_.m);
                sh_.stats.stored += piece.size() - rejected;
            }
            if (!pending_.empty()) {
                const std::size_t rejected = writeEach(into, pending_);
                std::lock_guard lock(sh_.m);
                sh_.stats.stored += pending_.size() - rejected;
                pending_.clear();
            }
            if (outage_)
                sh_.log("the journal " + sh_.location.where + " takes events again: " + events(delivered) +
                        " delivered from the spool");
            else if (delivered > 0 && !spoolFirst_)
                sh_.log(events(delivered) + " delivered from the spool " + sh_.spoolPath + " to the journal " +
                        sh_.location.where);
            outage_ = false;
            // A spool that could not be read is tried again later.
            backoff_ = spoolUnread;
            if (spoolUnread)
                nextTry_ = Clock::now() + sh_.settings.retry;
            else
                sh_.setProblem({});
        } catch (const StoreError& e) {
            sh_.setProblem(e.what());
            if (e.kind() != StoreError::Kind::Busy) {
                journal_.reset();
                journalFile_ = nullptr;
            }
            nextTry_ = Clock::now() + sh_.settings.retry;
            backoff_ = true;
            if (!outage_) {
                outage_ = true;
                // The events that the journal did not take go into the spool first, then counted.
                if (!pending_.empty() && toSpool()) pending_.clear();
                const std::size_t waiting = pending_.size() + (spoolHolds_ ? countSpool() : 0);
                sh_.log("the journal " + sh_.location.where + " does not take events (" + e.what() + "): " +
                        events(waiting) + " waiting in the spool " + sh_.spoolPath);
            }
        }
    }

    WriterShared& sh_;
    const bool spoolFirst_;
    bool spoolHolds_;  // the spool may hold events that the journal does not have
    std::unique_ptr<Store> journal_;
    SqliteStore* journalFile_ = nullptr;
    std::unique_ptr<SqliteStore> spool_;
    std::vector<Event> pending_;  // neither in the journal nor in the spool
    bool outage_ = false;
    bool spoolFailing_ = false;
    bool backoff_ = false;  // the last try failed: the next one at nextTry_
    Clock::time_point nextTry_ = Clock::now();
};

}  // namespace

JournalWriter::JournalWriter(Location location, WriterSettings settings) : shared_(std::make_shared<WriterShared>()) {
    shared_->location = std::move(location);
    shared_->settings = std::move(settings);
    if (shared_->location.kind == Location::Kind::Off) {
        shared_->done = true;
        return;
    }
    shared_->spoolPath = shared_->settings.spool;
    if (shared_->spoolPath.empty())
        if (const auto folder = defaultSpoolFolder(false)) shared_->spoolPath = spoolPathIn(*folder, shared_->location);
    // The thread takes no signal: they stay with the dialog's thread, whose waits they must end.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::shared_ptr<WriterShared> sh = shared_;
    thread_ = std::thread([sh] {
        try {
            Delivery(*sh).run();
        } catch (const std::exception& e) {
            sh->setProblem(e.what());
            sh->log(std::string("the journal's writer stopped: ") + e.what());
            std::lock_guard lock(sh->m);
            sh->done = true;
            sh->idle = true;
            sh->cv.notify_all();
        }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

JournalWriter::~JournalWriter() {
    if (!closed_) close();
}

void JournalWriter::put(Event event) {
    keepOnly(shared_->settings.detail, event.body);
    std::lock_guard lock(shared_->m);
    ++shared_->stats.taken;
    if (shared_->done) {
        ++shared_->stats.lost;
        return;
    }
    shared_->queue.push_back(std::move(event));
    shared_->idle = false;
    shared_->cv.notify_all();
}

// False on a timeout and also when the thread has ended. With a server, events that have only
// reached the spool keep it waiting.
bool JournalWriter::flush(std::chrono::milliseconds wait) {
    std::unique_lock lock(shared_->m);
    return shared_->cv.wait_for(lock, wait, [&] { return shared_->done || (shared_->idle && shared_->queue.empty()); }) &&
           !shared_->done;
}

std::string JournalWriter::close(std::chrono::milliseconds wait) {
    if (closed_) return {};
    closed_ = true;
    WriterShared& sh = *shared_;
    std::unique_lock lock(sh.m);
    sh.stop = true;
    sh.hurry = true;
    sh.cv.notify_all();
    const bool ended = sh.cv.wait_for(lock, wait, [&] { return sh.done; });
    if (thread_.joinable()) {
        // A thread that has ended its work is joined, so that it has let go of everything; one still
        // held up by a server is left to end on its own.
        lock.unlock();
        if (ended)
            thread_.join();
        else
            thread_.detach();
        lock.lock();
    }
    if (!ended && !sh.queue.empty()) {
        // What the held-up thread has not taken goes into the spool from here.
        std::vector<Event> rest(std::make_move_iterator(sh.queue.begin()), std::make_move_iterator(sh.queue.end()));
        sh.queue.clear();
        lock.unlock();
        std::string why;
        try {
            if (sh.spoolPath.empty()) throw StoreError(StoreError::Kind::CannotOpen, "there is no spool");
            SqliteStore spool(sh.spoolPath, SqliteStore::Mode::Write, std::chrono::seconds(1));
            spool.write(rest);
            lock.lock();
            sh.stats.waiting += rest.size();
        } catch (const StoreError& e) {
            sh.log(events(rest.size()) + " lost: the spool " + sh.spoolPath + " did not take them (" + e.what() + ")");
            lock.lock();
            sh.stats.lost += rest.size();
        }
    }
    const WriterStats& st = sh.stats;
    if (st.lost > 0)
        return std::to_string(st.lost) + " journal event(s) could not be written to " + sh.location.where +
               " nor to the spool " + sh.spoolPath + (st.problem.empty() ? std::string() : ": " + st.problem);
    if (st.waiting > 0)
        return "the journal " + sh.location.where + " did not take every event" +
               (st.problem.empty() ? std::string() : " (" + st.problem + ")") + "; " + std::to_string(st.waiting) +
               " wait in the spool " + sh.spoolPath + " and go to it when kelm next runs with it";
    return {};
}

WriterStats JournalWriter::stats() const {
    std::lock_guard lock(shared_->m);
    return shared_->stats;
}

std::optional<std::string> JournalWriter::prove(const Location& location, const std::string& spool) {
    if (location.kind == Location::Kind::Off) return std::nullopt;
    const std::string user = userName();
    const auto refused = [&](const std::string& what, const std::string& why, const std::string& hint) {
        return what + " cannot be written by the user " + user + ": " + why + hint;
    };
    // The spool first: whatever the journal cannot take depends on it.
    if (spool.empty()) return refused("the spool", "there is no folder for it (no home folder)", "; name one with --spool DIR");
    // (The spool stays, empty: other programs may be writing it already.)
    try {
        SqliteStore s(spool, SqliteStore::Mode::Write, kProofBusyTimeout);
        s.proveWritable();
    } catch (const StoreError& e) {
        if (e.kind() != StoreError::Kind::Busy)
            return refused("the spool " + spool, e.what(), "; name another folder with --spool DIR");
    }
    try {
        if (location.kind == Location::Kind::Postgres) {
            PostgresStore s(location.where);
            s.proveWritable();
        } else {
            SqliteStore s(location.where, SqliteStore::Mode::Write, kProofBusyTimeout);
            s.proveWritable();
        }
    } catch (const StoreError& e) {
        switch (e.kind()) {
            case StoreError::Kind::Busy:
            case StoreError::Kind::Unreachable:
            case StoreError::Kind::Full:
                return std::nullopt;  // an outage: the spool takes the events meanwhile
            default:
                break;
        }
        std::string hint;
        if (location.kind == Location::Kind::Sqlite &&
            (e.kind() == StoreError::Kind::ReadOnly || e.kind() == StoreError::Kind::CannotOpen))
            hint = "; give it to that user (kelm journal init --owner " + user + " " + location.where + ")";
        return refused("the journal " + location.where, e.what(), hint);
    }
    return std::nullopt;
}

}  // namespace kelm::journal
