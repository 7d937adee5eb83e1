// The SQLite journal: the file and its schema, idempotent writes, many writers at once, the
// refusals, and the writer thread that fills it.
#include "journal/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "journal/writer.h"
#include "journal_fixture.h"

namespace kelm::journal {
namespace {

// Gathers the whole journal in the order the store hands events over, so a caller can check order
// as well as content. The callback returns true each time to keep the read going to its end.
std::vector<Event> readAll(Store& store) {
    std::vector<Event> all;
    store.read([&](Event&& e) {
        all.push_back(std::move(e));
        return true;
    });
    return all;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a result
// compares directly with an octal mode such as 0600. A path that cannot be read gives -1, which
// equals no mode, so a missing file fails the comparison.
int modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Changes a journal behind the store's back, over a plain SQLite connection. A failed ASSERT
// leaves only this helper: the failure is recorded, but the calling test runs on.
void sql(const std::string& path, const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(SqliteJournal, CreatedForItsOwnerWithItsSchemaInWalMode) {
    TempFolder tmp;
    // Neither a nor a/b is there yet, so opening for writing has to make both folders as well as
    // the file.
    const std::string path = tmp / "a/b/journal.sqlite";
    {
        SqliteStore store(path, SqliteStore::Mode::Write);
        store.write(sampleRoad());
        EXPECT_EQ(store.schemaVersion(), kSchemaVersion);
        EXPECT_EQ(store.integrityCheck(), "ok");
    }
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(tmp / "a"), 0700);
    EXPECT_EQ(modeOf(tmp / "a/b"), 0700);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // WAL mode is recorded in the database file itself, so this new connection, which sets no mode
    // of its own, reports what the store left behind.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The text belongs to the statement and is gone once it is finalized, so it is compared first.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(SqliteJournal, AnEventWrittenTwiceIsStoredOnceAndReadBackInRoadOrder) {
    TempFolder tmp;
    SqliteStore store(tmp / "j.sqlite", SqliteStore::Mode::Write);
    const auto a = sampleRoad("A", "G1");
    const auto b = sampleRoad("B", "G2");
    // Seq 4 goes in ahead of 1, 2 and 3, so the reads below cannot get their order from the order
    // of insertion.
    store.write({a[3], a[0], a[1], a[2]});
    store.write(b);
    // Four of these seven keys are stored already and three are new; with road b the journal must
    // then hold 14 events, not 18.
    store.write(a);  // again, and the rest of it
    std::vector<Event> one(1, a[0]);
    one[0].body = RoadEnded{};  // a different event under a stored key changes nothing
    store.write(one);
    const auto all = readAll(store);
    ASSERT_EQ(all.size(), a.size() + b.size());
    std::map<std::string, std::vector<std::int64_t>> seqs;
    for (const auto& e : all) seqs[e.road].push_back(e.seq);
    // The numbers were collected in reading order, so this one comparison catches a gap, a
    // duplicate and a wrong order within a road.
    for (const auto& [road, s] : seqs) EXPECT_EQ(s, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7})) << road;
    std::vector<Event> road;
    store.readRoad(a[0].road, [&](Event&& e) {
        road.push_back(std::move(e));
        return true;
    });
    ASSERT_EQ(road.size(), a.size());
    // Comparing whole events also shows that the changed body written under the first key replaced
    // nothing.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(toJson(road[i]), toJson(a[i]));
    // The result counts roads found, not events removed: seven events go, the unknown name adds
    // nothing, and the answer is 1.
    EXPECT_EQ(store.erase({a[0].road, "no-such-road"}), 1u);
    EXPECT_EQ(readAll(store).size(), b.size());
    EXPECT_EQ(store.integrityCheck(), "ok");
}

TEST(SqliteJournal, RefusesWhatItCannotUseInWords) {
    TempFolder tmp;
    { std::ofstream(tmp / "text") << "not a database at all, just some text\n"; }
    {
        // A real journal is made and closed first, so that its version number is the only thing
        // wrong with it afterwards.
        SqliteStore newer(tmp / "newer.sqlite", SqliteStore::Mode::Write);
    }
    sql(tmp / "newer.sqlite", "UPDATE schema_version SET version = 99");
    { std::ofstream(tmp / "file") << "x"; }
    struct Case {
        std::string path;
        SqliteStore::Mode mode;
        StoreError::Kind kind;
        const char* says;
    };
    const Case cases[] = {
        {tmp / "missing.sqlite", SqliteStore::Mode::ReadOnly, StoreError::Kind::CannotOpen, "no journal at"},
        {tmp / "text", SqliteStore::Mode::ReadOnly, StoreError::Kind::CannotOpen, "not a journal"},
        {tmp / "text", SqliteStore::Mode::Write, StoreError::Kind::CannotOpen, "not a journal"},
        {tmp / "newer.sqlite", SqliteStore::Mode::Write, StoreError::Kind::NewerSchema, "newer kelm (schema version 99"},
        {tmp / "newer.sqlite", SqliteStore::Mode::ReadOnly, StoreError::Kind::NewerSchema, "newer kelm"},
        {tmp / "file/journal.sqlite", SqliteStore::Mode::Write, StoreError::Kind::CannotOpen, "is not a folder"},
    };
    for (const auto& c : cases) {
        try {
            SqliteStore store(c.path, c.mode);
            // Reached only if the constructor did not throw. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << c.path << " opened";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// No store is opened before the forks, because an SQLite connection must not be carried into a
// child process. The children therefore also race to create the file and its schema.
TEST(SqliteJournal, ManyProcessesWriteOneFileAtOnce) {
    TempFolder tmp;
    const std::string path = tmp / "shared.sqlite";
    constexpr int kProcesses = 12, kRoads = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                SqliteStore store(path, SqliteStore::Mode::Write);
                for (int r = 0; r < kRoads; ++r) {
                    // Each event is a write call of its own, which makes the processes contend for
                    // the file 12 * 20 * 7 = 1680 times.
                    for (const Event& e : sampleRoad("S" + std::to_string(p), "G")) store.write({e});
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child %d: %s\n", p, e.what());
                rc = 1;
            }
            // Leaves without running the test's destructors or exit handlers in the child, so the
            // child's copy of tmp cleans up nothing that the others still use.
            _exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal fails the first half, one that caught an exception the
        // second.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SqliteStore store(path, SqliteStore::Mode::ReadOnly);
    // The total holds only if every call of sampleRoad makes a road with a new key; repeated keys
    // would be stored once.
    EXPECT_EQ(store.count(), kProcesses * kRoads * 7);
    EXPECT_EQ(store.integrityCheck(), "ok");
}

TEST(JournalWriter, EventsReachTheFileWithinASecondAndPutNeverWaits) {
    TempFolder tmp;
    const std::string path = tmp / "j.sqlite";
    JournalWriter writer({Location::Kind::Sqlite, path});
    const auto road = sampleRoad();
    writer.put(road[0]);
    const auto start = std::chrono::steady_clock::now();
    std::int64_t seen = 0;
    // The wait is longer than the second allowed below, so a slow delivery shows up as late rather
    // than as missing. Opening may fail until the writer has made the file, hence the ignored
    // StoreError.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10) && seen == 0) {
        try {
            SqliteStore reader(path, SqliteStore::Mode::ReadOnly);
            seen = reader.count();
        } catch (const StoreError&) {
        }
        if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    for (std::size_t i = 1; i < road.size(); ++i) writer.put(road[i]);
    EXPECT_TRUE(writer.flush(std::chrono::seconds(10)));
    EXPECT_EQ(writer.close(), "");
    EXPECT_EQ(writer.stats().stored, road.size());
    SqliteStore reader(path, SqliteStore::Mode::ReadOnly);
    EXPECT_EQ(reader.count(), static_cast<std::int64_t>(road.size()));
}

TEST(JournalWriter, AJournalThatCannotBeWrittenLosesEventsWithoutHoldingTheCaller) {
    TempFolder tmp;
    { std::ofstream(tmp / "file") << "x"; }
    WriterSettings quick;
    quick.retry = std::chrono::milliseconds(20);
    // Both paths run through a regular file, so neither database can ever be created.
    quick.spool = tmp / "file/spool.sqlite";  // nor its spool
    JournalWriter writer({Location::Kind::Sqlite, tmp / "file/j.sqlite"}, quick);
    const auto start = std::chrono::steady_clock::now();
    for (const Event& e : sampleRoad()) writer.put(e);
    // Times the puts alone; the failing attempts to open the journal must not be felt by the
    // caller.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    const std::string said = writer.close(std::chrono::seconds(5));
    EXPECT_NE(said.find("7 journal event(s) could not be written"), std::string::npos) << said;
    EXPECT_NE(said.find("is not a folder"), std::string::npos) << said;
}

// A journal of verdicts only (the student's own file) keeps a refused form's verdict without the
// values outside their tolerance; a full one (the instructor's) keeps them; nothing else differs.
TEST(JournalWriter, AJournalOfVerdictsKeepsNoValuesOutsideTheirTolerance) {
    for (const Detail detail : {Detail::Verdicts, Detail::Full}) {
        TempFolder tmp;
        const std::string path = tmp / "j.sqlite";
        WriterSettings settings;
        settings.detail = detail;
        auto road = sampleRoad();
        // A refused verification naming two values, the one event whose stored form depends on the
        // detail setting.
        road[2].body = VerificationDone{false, {"g1", "t2Mean"}, {}};
        {
            JournalWriter writer({Location::Kind::Sqlite, path}, settings);
            for (const Event& e : road) writer.put(e);
            EXPECT_EQ(writer.close(std::chrono::seconds(10)), "");
        }
        SqliteStore reader(path, SqliteStore::Mode::ReadOnly);
        const auto all = readAll(reader);
        ASSERT_EQ(all.size(), road.size());
        for (std::size_t i = 0; i < road.size(); ++i) {
            if (i != 2) {
                EXPECT_EQ(toJson(all[i]), toJson(road[i]));
            }
        }
        // std::get throws if the event came back as another type, which fails the test too.
        const auto& v = std::get<VerificationDone>(all[2].body);
        EXPECT_FALSE(v.passed);
        const std::vector<std::string> kept =
            detail == Detail::Full ? std::vector<std::string>{"g1", "t2Mean"} : std::vector<std::string>{};
        EXPECT_EQ(v.outside, kept);
    }
}

}  // namespace
}  // namespace kelm::journal
