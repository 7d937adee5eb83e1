// The journal in an SQLite file.
#include "journal/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "journal/location.h"

namespace kelm::journal {
namespace {

// The schema, one step a version: migrations[i] brings version i to i + 1. Never change a step that
// has shipped; add one.
const char* const kMigrations[] = {
    // 1: the events of the roads, one row each, the road's id and its sequence number unique.
    "CREATE TABLE events ("
    " road TEXT NOT NULL,"
    " seq INTEGER NOT NULL,"
    " time_us INTEGER NOT NULL,"
    " type TEXT NOT NULL,"
    " data TEXT NOT NULL,"
    " PRIMARY KEY (road, seq)) WITHOUT ROWID",
};
// Adding a step to kMigrations therefore means raising kSchemaVersion with it: migrate() indexes
// the array by version, so a count that differs would read past its end or leave the last steps
// out.
static_assert(std::size(kMigrations) == kSchemaVersion);

// A prepared statement, finalized on every way out.
class Statement {
  public:
    // A failed prepare does not throw here: stmt_ stays null and the code waits in prepared(), so
    // that the caller can report it through fail() with its own words. Finalizing a null statement
    // does nothing.
    Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    // A copy would finalize the same sqlite3_stmt twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    int prepared() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }
    // Parameters count from 1, columns from 0. SQLITE_TRANSIENT makes SQLite copy the bytes before
    // the call returns, which write() needs: it binds temporaries such as the result of
    // bodyJson().
    void text(int i, const std::string& s) { sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
    void integer(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    int step() { return sqlite3_step(stmt_); }
    // Needed between two rows, as SQLite refuses to bind to a statement that has been stepped and
    // not reset. sqlite3_reset alone keeps the old values; with the bindings cleared, a forgotten
    // one becomes NULL, which the NOT NULL columns refuse, instead of repeating the row before.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // NULL comes back as an empty string. The length is taken from SQLite and not from a
    // terminator, so a zero byte inside the text does not cut it short.
    std::string column(int i) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
    }
    std::int64_t columnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

// The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives
// 517 & 0xff = 5, SQLITE_BUSY. The constructor relies on this mapping: ReadOnly and CannotOpen
// send a reader to its second way of opening the file.
StoreError::Kind kindOf(int rc) {
    switch (rc & 0xff) {
        case SQLITE_FULL:
            return StoreError::Kind::Full;
        case SQLITE_READONLY:
            return StoreError::Kind::ReadOnly;
        case SQLITE_CANTOPEN:
        case SQLITE_NOTADB:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return StoreError::Kind::CannotOpen;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return StoreError::Kind::Busy;
        default:
            return StoreError::Kind::Other;
    }
}

// Gives the end of the sentence that fail() builds, after the path and what was being done. A code
// without words of its own here gets SQLite's general text for it.
std::string explain(int rc) {
    switch (rc & 0xff) {
        case SQLITE_FULL:
            return "the disk is full";
        case SQLITE_READONLY:
            return "it is read-only";
        case SQLITE_NOTADB:
            return "it is not a journal (not an SQLite database)";
        case SQLITE_CORRUPT:
            return "the file is damaged";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "other programs kept it locked too long";
        default:
            return sqlite3_errstr(rc);
    }
}

// Why the journal at `path` cannot be read: nothing there, or a folder on the way that the user may
// not enter or a file he may not read (a service's journal: permission denied, not "no journal");
// empty when it is there.
std::string missingJournal(const std::string& path) {
    struct stat st {};
    // Something that is there but is not a regular file passes this check and is left for SQLite
    // to judge.
    if (::stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) == 0)) return {};
    // Set by whichever of stat() and access() failed. It is saved first because building the
    // strings below may change errno.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return "no journal at " + path;
    return "cannot open the journal " + path + ": " + std::strerror(e);
}

}  // namespace

SqliteStore::SqliteStore(std::string path, Mode mode, std::chrono::milliseconds busyTimeout)
    : path_(std::move(path)) {
    // The modes other than Write need a journal that exists; Write alone creates the folder and
    // the file.
    if (mode != Mode::Write)
        if (const std::string missing = missingJournal(path_); !missing.empty())
            throw StoreError(StoreError::Kind::CannotOpen, missing);
    if (mode == Mode::Write) {
        if (const auto err = makeFolderFor(path_))
            throw StoreError(StoreError::Kind::CannotOpen, "cannot create the folder of the journal " + path_ + ": " + *err);
        // The journal holds names: readable by its owner only. SQLite gives its WAL and shared-memory
        // files the mode of the database file.
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int e = errno;
            throw StoreError(e == EROFS || e == EACCES ? StoreError::Kind::ReadOnly
                             : e == ENOSPC           ? StoreError::Kind::Full
                                                     : StoreError::Kind::CannotOpen,
                             "cannot open the journal " + path_ + ": " + std::strerror(e));
        }
        ::close(fd);
    }
    // Comes after the descriptor above is closed: closing any descriptor of a file drops the POSIX
    // locks the process holds on it, and SQLite's locks are of that kind. In Write mode the file
    // now exists, perhaps empty, which SQLite takes for an empty database.
    connect(mode, busyTimeout, false);
    // Remembers which file was opened, for replaced() to compare with later.
    if (struct stat st {}; ::stat(path_.c_str(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    if (mode == Mode::ReadOnly) {
        // A reader that may not write in the journal's folder cannot make the WAL's shared-memory
        // file: it reads the file as it stands instead (what the writers add meanwhile is not seen).
        try {
            // Opening a database reads next to nothing of it, so a missing shared-memory file
            // shows only at the first query. This call is that query; its result is not used.
            schemaVersion();
        } catch (const StoreError& e) {
            // Other kinds, such as Busy, are no reason to read without locks and go to the caller.
            if (e.kind() != StoreError::Kind::ReadOnly && e.kind() != StoreError::Kind::CannotOpen) throw;
            sqlite3_close(db_);
            db_ = nullptr;
            connect(mode, busyTimeout, true);
        }
    }
    try {
        if (mode != Mode::ReadOnly) {
            // Setting WAL needs a moment alone with the file, which the busy handler does not always
            // wait for: a few more tries while other processes create the same journal.
            for (int attempt = 0;; ++attempt) {
                // Another process in the way gives SQLITE_BUSY, and the pause grows by 1 ms a try:
                // 10 ms after attempt 0, 210 ms after attempt 200, about 22 seconds in all besides
                // what the busy handler waits. Attempt 201 gives up, and a different error does so
                // at once.
                const int r = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
                if (r == SQLITE_OK) break;
                if ((r & 0xff) != SQLITE_BUSY || attempt > 200) fail(r, "cannot open");
                std::this_thread::sleep_for(std::chrono::milliseconds(10 + attempt));
            }
            // In WAL mode this syncs at checkpoints and not at each commit: a power cut may lose
            // the last commits but does not damage the database.
            exec("PRAGMA synchronous=NORMAL");
        }
        migrate();
        // migrate() leaves a read-only file as it is, so version 0, a database without our version
        // table or with an empty one, has to be refused here.
        if (mode == Mode::ReadOnly && schemaVersion() < 1)
            throw StoreError(StoreError::Kind::CannotOpen, "the file " + path_ + " is not a kelm journal");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

void SqliteStore::connect(Mode mode, std::chrono::milliseconds busyTimeout, bool immutable) {
    // There is no SQLITE_OPEN_CREATE: a file that is gone is an error, not a new empty journal.
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not
    // use one store at the same time.
    int flags = (mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
                SQLITE_OPEN_EXRESCODE;
    std::string name = path_;
    if (immutable) {
        // A URI of the file: the characters that a URI gives a meaning to are escaped.
        name = "file:";
        // A journal at /srv/a?b becomes file:/srv/a%3Fb?immutable=1; unescaped, the name would end
        // at its first question mark.
        for (const unsigned char c : path_) {
            if (c == '%' || c == '?' || c == '#' || c < 0x20) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                name += hex;
            } else {
                name += static_cast<char>(c);
            }
        }
        // immutable tells SQLite that the file does not change, so it takes no locks and needs no
        // shared-memory file.
        name += "?immutable=1";
        flags |= SQLITE_OPEN_URI;
    }
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails: it carries the message
        // and still has to be closed. It is null when there was no memory for one.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(kindOf(rc), "cannot open the journal " + path_ + ": " + msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    busyTimeout_ = busyTimeout;
    // The handler gets this object's address, so the store must stay in place as long as the
    // connection is open.
    sqlite3_busy_handler(db_, &SqliteStore::busy, this);
}

// Waits for other writers in steps of 10 ms up to the busy timeout; once hurried, 200 ms more at most.
int SqliteStore::busy(void* self, int count) {
    auto* store = static_cast<SqliteStore*>(self);
    constexpr int kStepMs = 10;
    // SQLite counts from 0 again for each new wait, so a hurry noted in an earlier wait is
    // forgotten here.
    if (count == 0) store->hurriedAt_ = -1;
    // With a timeout of 5000 ms the wait ends at count 500; with 0 it does not wait at all.
    // Returning 0 makes SQLite give up with SQLITE_BUSY, 1 makes it try again.
    if (static_cast<long long>(count) * kStepMs >= store->busyTimeout_.count()) return 0;
    if (store->hurried()) {
        if (store->hurriedAt_ < 0) store->hurriedAt_ = count;
        // Hurried first seen at count 30, the wait ends at count 50, 20 steps of 10 ms later. The
        // full timeout above still applies, so hurrying never lengthens a wait.
        if ((count - store->hurriedAt_) * kStepMs >= 200) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    return 1;
}

// An open connection goes on using the file it opened even after that was deleted or another was
// renamed over it. Device and inode tell the two apart where the path cannot; a path that no
// longer answers counts as replaced.
bool SqliteStore::replaced() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return true;
    return st.st_dev != device_ || st.st_ino != inode_;
}

// Does a real insert under the write lock and rolls it back, so no other connection sees the row
// and none stays.
void SqliteStore::proveWritable() {
    exec("BEGIN IMMEDIATE");
    Statement insert(db_, "INSERT INTO events (road, seq, time_us, type, data) VALUES ('proof', -1, 0, 'proof', '{}')");
    const int rc = insert.prepared() == SQLITE_OK ? insert.step() : insert.prepared();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // The ROLLBACK has by now replaced the connection's last error, which is why the code was kept
    // in rc.
    if (rc != SQLITE_DONE) fail(rc, "cannot write to it");
}

SqliteStore::~SqliteStore() {
    // sqlite3_close refuses while a statement is unfinalized; here the statements are locals of
    // the methods and gone by now.
    sqlite3_close(db_);
}

// Never returns. SQLite's own message is added only while the connection's last error is still rc;
// after another call, such as a ROLLBACK, it would describe something else.
void SqliteStore::fail(int rc, const std::string& doing) const {
    const std::string detail = db_ && sqlite3_errcode(db_) == rc ? explain(rc) + " (" + sqlite3_errmsg(db_) + ")"
                                                                : explain(rc);
    throw StoreError(kindOf(rc), "journal " + path_ + ": " + doing + ": " + detail);
}

void SqliteStore::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc, "cannot use it");
}

// Returns 0 when there is no version table. That is asked first, since preparing a query on a
// missing table fails. An empty table gives 0 too: max() is then NULL, which reads as 0.
int SqliteStore::schemaVersion() {
    Statement has(db_, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'schema_version'");
    if (has.prepared() != SQLITE_OK) fail(has.prepared(), "cannot read it");
    const int rc = has.step();
    if (rc != SQLITE_ROW) fail(rc, "cannot read it");
    if (has.columnInt(0) == 0) return 0;
    Statement version(db_, "SELECT max(version) FROM schema_version");
    if (version.prepared() != SQLITE_OK) fail(version.prepared(), "cannot read its schema version");
    const int r = version.step();
    if (r != SQLITE_ROW) fail(r, "cannot read its schema version");
    return static_cast<int>(version.columnInt(0));
}

void SqliteStore::migrate() {
    const int known = schemaVersion();
    if (known > kSchemaVersion)
        throw StoreError(StoreError::Kind::NewerSchema,
                         "the journal " + path_ + " was written by a newer kelm (schema version " +
                             std::to_string(known) + "; this one knows up to " + std::to_string(kSchemaVersion) + ")");
    // An older journal that is open read-only is used as it stands.
    if (known == kSchemaVersion || sqlite3_db_readonly(db_, "main") == 1) return;
    // One writer at a time brings the schema up; the others find it done.
    exec("BEGIN IMMEDIATE");
    try {
        exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        // Read again under the write lock: another process may have migrated between the first
        // look and BEGIN. The loop below then has nothing to do.
        int version = schemaVersion();
        if (version > kSchemaVersion)
            throw StoreError(StoreError::Kind::NewerSchema, "the journal " + path_ + " was written by a newer kelm");
        // From version 0 this runs kMigrations[0] and arrives at 1. Steps and version number are
        // committed together, so a failure halfway leaves the old version whole.
        for (; version < kSchemaVersion; ++version) exec(kMigrations[version]);
        Statement clear(db_, "DELETE FROM schema_version");
        clear.step();
        Statement set(db_, "INSERT INTO schema_version (version) VALUES (?1)");
        set.integer(1, kSchemaVersion);
        if (const int rc = set.step(); rc != SQLITE_DONE) fail(rc, "cannot set its schema version");
        exec("COMMIT");
    } catch (...) {
        // Not through exec(), which would throw and hide the first error: after some failures, a
        // full disk for one, SQLite may have rolled back already, and this ROLLBACK then fails
        // harmlessly.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Stores the whole batch or nothing, so a failed batch can be given again. An event whose road and
// sequence number are already there is passed over: with 3 stored, a batch of 3 and 4 adds 4 and
// keeps the first 3.
void SqliteStore::write(const std::vector<Event>& events) {
    if (events.empty()) return;
    // Takes the write lock at the start, where the busy handler can wait for it. A transaction
    // that began by reading could be refused with SQLITE_BUSY at its first write, without a wait.
    exec("BEGIN IMMEDIATE");
    try {
        Statement insert(db_,
                         "INSERT INTO events (road, seq, time_us, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
                         "ON CONFLICT DO NOTHING");
        if (insert.prepared() != SQLITE_OK) fail(insert.prepared(), "cannot write to it");
        for (const Event& e : events) {
            insert.text(1, e.road);
            insert.integer(2, e.seq);
            insert.integer(3, e.timeUs);
            insert.text(4, typeName(e.body));
            insert.text(5, bodyJson(e.body));
            if (const int rc = insert.step(); rc != SQLITE_DONE) fail(rc, "cannot write to it");
            insert.reset();
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

namespace {

// Steps through the rows until they end or the visitor returns false. One StoredEvent is filled
// anew for each row. It has no store to call fail() on, so it throws the bare result code, which
// both callers catch as an int and turn into a StoreError.
void visitRows(Statement& select, const StoredVisitor& visit) {
    StoredEvent e;
    for (;;) {
        const int rc = select.step();
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) throw rc;
        const auto text = [&](int i) {
            // The text is asked for before its length, so that the length is that of the UTF-8
            // form. The pointer holds only until the statement's next step.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), i));
            return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(select.get(), i)))
                     : std::string_view();
        };
        e.road.assign(text(0));
        e.seq = select.columnInt(1);
        e.timeUs = select.columnInt(2);
        e.type = text(3);
        e.data = text(4);
        if (!visit(e)) return;
    }
}

}  // namespace

// The order by road and seq brings each road's events together and in sequence; it is also the
// order of the primary key, in which the table is stored.
void SqliteStore::readStored(const StoredVisitor& visit) {
    Statement select(db_, "SELECT road, seq, time_us, type, data FROM events ORDER BY road, seq");
    if (select.prepared() != SQLITE_OK) fail(select.prepared(), "cannot read it");
    try {
        visitRows(select, visit);
    } catch (int rc) {
        fail(rc, "cannot read it");
    }
}

// A road that is not in the journal gives no visits and no error.
void SqliteStore::readStoredRoad(const std::string& road, const StoredVisitor& visit) {
    Statement select(db_, "SELECT road, seq, time_us, type, data FROM events WHERE road = ?1 ORDER BY seq");
    if (select.prepared() != SQLITE_OK) fail(select.prepared(), "cannot read it");
    select.text(1, road);
    try {
        visitRows(select, visit);
    } catch (int rc) {
        fail(rc, "cannot read it");
    }
}

// Returns how many roads went, not how many rows. The roads go in one transaction: when one fails,
// none is erased.
std::size_t SqliteStore::erase(const std::vector<std::string>& roads) {
    if (roads.empty()) return 0;
    std::size_t erased = 0;
    // What is erased is overwritten, not left in the file's free pages.
    exec("PRAGMA secure_delete=ON");
    exec("BEGIN IMMEDIATE");
    try {
        Statement del(db_, "DELETE FROM events WHERE road = ?1");
        if (del.prepared() != SQLITE_OK) fail(del.prepared(), "cannot change it");
        for (const std::string& road : roads) {
            del.text(1, road);
            if (const int rc = del.step(); rc != SQLITE_DONE) fail(rc, "cannot change it");
            // Adds 1 for a road with rows, be it 1 or 12, and 0 for an unknown one. A road listed
            // twice counts once, as its second DELETE finds nothing.
            erased += sqlite3_changes(db_) > 0;
            del.reset();
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // The erased names leave the file's free pages and the WAL too.
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return erased;
}

// Removes single events by road and sequence number, all in one transaction. A pair that matches
// no row is passed over without an error.
void SqliteStore::eraseEvents(const std::vector<std::pair<std::string, std::int64_t>>& events) {
    if (events.empty()) return;
    exec("BEGIN IMMEDIATE");
    try {
        Statement del(db_, "DELETE FROM events WHERE road = ?1 AND seq = ?2");
        if (del.prepared() != SQLITE_OK) fail(del.prepared(), "cannot change it");
        for (const auto& [road, seq] : events) {
            del.text(1, road);
            del.integer(2, seq);
            if (const int rc = del.step(); rc != SQLITE_DONE) fail(rc, "cannot change it");
            del.reset();
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Counts events, not roads.
std::int64_t SqliteStore::count() {
    Statement n(db_, "SELECT count(*) FROM events");
    if (n.prepared() != SQLITE_OK) fail(n.prepared(), "cannot read it");
    const int rc = n.step();
    if (rc != SQLITE_ROW) fail(rc, "cannot read it");
    return n.columnInt(0);
}

// A sound database gives the single line "ok"; otherwise SQLite returns a row for each problem
// found, joined here with line breaks.
std::string SqliteStore::integrityCheck() {
    Statement check(db_, "PRAGMA integrity_check");
    std::string out;
    while (check.step() == SQLITE_ROW) out += (out.empty() ? "" : "\n") + check.column(0);
    return out;
}

}  // namespace kelm::journal
