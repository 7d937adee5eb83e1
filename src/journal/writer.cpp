// The journal's writer thread.
#include "journal/writer.h"

#include <pthread.h>
#include <signal.h>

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

// The spool is delivered in pieces of this many events, each piece one transaction on the server.
constexpr std::size_t kDeliveryBatch = 1000;
// How long a writer waits for other writers of the same SQLite file.
constexpr std::chrono::seconds kBusyTimeout{5};

}  // namespace

struct WriterShared {
    Location location;
    WriterSettings settings;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Event> queue;
    bool stop = false;
    bool done = false;
    bool idle = true;  // the thread holds nothing it has not stored
    WriterStats stats;

    void setProblem(std::string p) {
        std::lock_guard lock(m);
        stats.problem = std::move(p);
    }
};

namespace {

// Takes what has been put, waiting until something comes, the thread is stopped, or `until`.
bool take(WriterShared& sh, std::vector<Event>& pending, Clock::time_point until, bool& stopping) {
    std::unique_lock lock(sh.m);
    sh.cv.wait_until(lock, until, [&] { return sh.stop || !sh.queue.empty(); });
    for (auto& e : sh.queue) pending.push_back(std::move(e));
    sh.queue.clear();
    if (pending.size() > sh.settings.maxPending) {
        const std::size_t drop = pending.size() - sh.settings.maxPending;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(drop));
        sh.stats.lost += drop;
    }
    stopping = sh.stop;
    return !pending.empty();
}

void finish(WriterShared& sh, std::size_t lost, std::size_t waiting) {
    std::lock_guard lock(sh.m);
    sh.stats.lost += lost;
    sh.stats.waiting = waiting;
    sh.done = true;
    sh.idle = true;
    sh.cv.notify_all();
}

void setIdle(WriterShared& sh, bool idle, std::size_t waiting) {
    std::lock_guard lock(sh.m);
    sh.idle = idle && sh.queue.empty();
    sh.stats.waiting = waiting;
    sh.cv.notify_all();
}

void runSqlite(WriterShared& sh) {
    std::unique_ptr<SqliteStore> store;
    std::vector<Event> pending;
    Clock::time_point nextTry = Clock::now();
    for (;;) {
        bool stopping = false;
        const auto until = pending.empty() ? Clock::time_point::max() : nextTry;
        take(sh, pending, until, stopping);
        if (!pending.empty() && (stopping || Clock::now() >= nextTry)) {
            try {
                if (!store) store = std::make_unique<SqliteStore>(sh.location.where, SqliteStore::Mode::Write, kBusyTimeout);
                store->write(pending);
                {
                    std::lock_guard lock(sh.m);
                    sh.stats.stored += pending.size();
                    sh.stats.problem.clear();
                }
                pending.clear();
            } catch (const StoreError& e) {
                sh.setProblem(e.what());
                if (e.kind() != StoreError::Kind::Busy) store.reset();
                nextTry = Clock::now() + sh.settings.retry;
            }
        }
        if (stopping) return finish(sh, pending.size(), 0);
        setIdle(sh, pending.empty(), 0);
    }
}

void runPostgres(WriterShared& sh) {
    std::unique_ptr<SqliteStore> spool;
    std::unique_ptr<PostgresStore> server;
    std::vector<Event> pending;        // not yet in the spool
    bool spoolMayHold = true;          // the spool may hold events that the server does not have
    std::size_t waiting = 0;
    Clock::time_point nextConnect = Clock::now();
    Clock::time_point nextSpool = Clock::now();
    const std::string spoolPath = !sh.settings.spool.empty() ? sh.settings.spool
                                                              : spoolPathFor(sh.location.where).value_or(std::string());
    for (;;) {
        bool stopping = false;
        const bool work = !pending.empty() || spoolMayHold;
        const auto until = !work ? Clock::time_point::max() : server ? Clock::now() : std::min(nextConnect, nextSpool);
        take(sh, pending, until, stopping);
        // First into the spool, so that nothing is lost whatever happens to the server or to us. The
        // spool is opened at the start too: it may hold the events of an earlier run.
        if ((!pending.empty() || (spoolMayHold && !spool)) && !spoolPath.empty() &&
            (stopping || Clock::now() >= nextSpool)) {
            try {
                if (!spool) spool = std::make_unique<SqliteStore>(spoolPath, SqliteStore::Mode::Write, kBusyTimeout);
                if (!pending.empty()) {
                    spool->write(pending);
                    pending.clear();
                    spoolMayHold = true;
                }
            } catch (const StoreError& e) {
                sh.setProblem(std::string("the spool: ") + e.what());
                spool.reset();
                nextSpool = Clock::now() + sh.settings.retry;
            }
        }
        if (spoolPath.empty() && pending.empty()) spoolMayHold = false;
        // Then to the server.
        if ((spoolMayHold || !pending.empty()) && (server || Clock::now() >= nextConnect)) {
            try {
                if (!server) server = std::make_unique<PostgresStore>(sh.location.where);
                if (spool && spoolMayHold) {
                    for (;;) {
                        std::vector<Event> piece;
                        spool->read([&](Event&& e) {
                            piece.push_back(std::move(e));
                            return piece.size() < kDeliveryBatch;
                        });
                        if (piece.empty()) break;
                        server->write(piece);
                        std::vector<std::pair<std::string, std::int64_t>> keys;
                        keys.reserve(piece.size());
                        for (const Event& e : piece) keys.emplace_back(e.road, e.seq);
                        spool->eraseEvents(keys);
                        std::lock_guard lock(sh.m);
                        sh.stats.stored += piece.size();
                    }
                    spoolMayHold = false;
                    waiting = 0;
                }
                if (!pending.empty()) {  // no spool could be had: straight to the server
                    server->write(pending);
                    std::lock_guard lock(sh.m);
                    sh.stats.stored += pending.size();
                    pending.clear();
                }
                sh.setProblem({});
            } catch (const StoreError& e) {
                sh.setProblem(e.what());
                server.reset();
                nextConnect = Clock::now() + sh.settings.retry;
            }
        }
        if (spoolMayHold && spool) {
            try {
                waiting = static_cast<std::size_t>(spool->count());
            } catch (const StoreError&) {
            }
        }
        if (stopping) return finish(sh, pending.size(), spoolMayHold ? waiting : 0);
        setIdle(sh, pending.empty() && !spoolMayHold, spoolMayHold ? waiting : 0);
    }
}

}  // namespace

JournalWriter::JournalWriter(Location location, WriterSettings settings) : shared_(std::make_shared<WriterShared>()) {
    shared_->location = std::move(location);
    shared_->settings = std::move(settings);
    if (shared_->location.kind == Location::Kind::Off) {
        shared_->done = true;
        return;
    }
    // The thread takes no signal: they stay with the dialog's thread, whose waits they must end.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::shared_ptr<WriterShared> sh = shared_;
    thread_ = std::thread([sh] {
        try {
            if (sh->location.kind == Location::Kind::Postgres)
                runPostgres(*sh);
            else
                runSqlite(*sh);
        } catch (const std::exception& e) {
            sh->setProblem(e.what());
            finish(*sh, 0, 0);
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

bool JournalWriter::flush(std::chrono::milliseconds wait) {
    std::unique_lock lock(shared_->m);
    return shared_->cv.wait_for(lock, wait, [&] { return shared_->done || (shared_->idle && shared_->queue.empty()); }) &&
           !shared_->done;
}

std::string JournalWriter::close(std::chrono::milliseconds wait) {
    closed_ = true;
    std::unique_lock lock(shared_->m);
    shared_->stop = true;
    shared_->cv.notify_all();
    const bool ended = shared_->cv.wait_for(lock, wait, [&] { return shared_->done; });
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
    const WriterStats& st = shared_->stats;
    const std::size_t unwritten = st.lost + (ended ? 0 : shared_->queue.size());
    if (unwritten > 0)
        return std::to_string(unwritten) + " journal event(s) could not be written to " + shared_->location.where +
               (st.problem.empty() ? std::string() : ": " + st.problem);
    if (shared_->location.kind == Location::Kind::Postgres && st.waiting > 0)
        return "the journal server did not take every event (" + st.problem + "); " + std::to_string(st.waiting) +
               " wait in the spool and go to it when kelm next runs";
    return {};
}

WriterStats JournalWriter::stats() const {
    std::lock_guard lock(shared_->m);
    return shared_->stats;
}

}  // namespace kelm::journal
