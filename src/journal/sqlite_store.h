// The journal in an SQLite file: WAL mode, so that many kelm processes write to one file at once and
// readers never stop them; a busy timeout; the schema created on first use and versioned in the
// file's schema_version table; statements with bound parameters only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>

#include "journal/store.h"

struct sqlite3;  // the connection of sqlite3.h, which only sqlite_store.cpp includes

namespace kelm::journal {

class SqliteStore final : public Store {
  public:
    enum class Mode {
        Write,     // created when missing (its folder too, for the owner only), the schema brought up
        ReadOnly,  // must exist; never changed (the commands that only read)
        Change,    // must exist; may be changed (forget)
    };
    // Opens (and for Write, creates) the journal file at `path`; throws StoreError.
    SqliteStore(std::string path, Mode mode, std::chrono::milliseconds busyTimeout = std::chrono::seconds(10));
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    void write(const std::vector<Event>& events) override;
    void readStored(const StoredVisitor& visit) override;
    void readStoredRoad(const std::string& road, const StoredVisitor& visit) override;
    std::size_t erase(const std::vector<std::string>& roads) override;
    std::string describe() const override { return path_; }
    void proveWritable() override;
    // Whether the file at the path is no longer the one this store opened (deleted, or replaced by
    // another file): its device and inode number differ, or there is none.
    bool replaced() const;

    // Erases single events (road, sequence number): the spool, once they are delivered.
    void eraseEvents(const std::vector<std::pair<std::string, std::int64_t>>& events);
    // How many events are stored.
    std::int64_t count();
    int schemaVersion();
    // PRAGMA integrity_check's answer: "ok" for a sound file.
    std::string integrityCheck();

  private:
    void connect(Mode mode, std::chrono::milliseconds busyTimeout, bool immutable);
    void migrate();
    void exec(const char* sql);
    [[noreturn]] void fail(int rc, const std::string& doing) const;
    static int busy(void* self, int count);

    std::string path_;
    sqlite3* db_ = nullptr;
    std::chrono::milliseconds busyTimeout_{0};
    int hurriedAt_ = -1;  // the busy handler's count when the wait was cut short
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace kelm::journal
