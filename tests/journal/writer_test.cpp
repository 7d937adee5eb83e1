// The journal's writer under the faults of a real server: what the journal cannot take waits in the
// spool and is delivered once; a stop hands what is in memory to the spool within a bounded time; a
// journal file deleted under the writer is opened anew; only what the spool too cannot take is lost,
// and each of these is told at once.
#include "journal/writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "journal/sqlite_store.h"
#include "journal_fixture.h"

namespace kelm::journal {
namespace {

using namespace std::chrono_literals;

// The lines the writer tells, kept for the test.
struct Told {
    std::mutex m;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& l) {
            std::lock_guard lock(m);
            lines.push_back(l);
        };
    }
    bool has(const std::string& text) {
        std::lock_guard lock(m);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all() {
        std::lock_guard lock(m);
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    }
};

std::int64_t count(const std::string& path) {
    try {
        SqliteStore s(path, SqliteStore::Mode::ReadOnly);
        return s.count();
    } catch (const StoreError&) {
        return -1;
    }
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds within = 20s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Another program's write transaction on the file, held until released.
class Lock {
  public:
    explicit Lock(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    ~Lock() { release(); }

  private:
    sqlite3* db_ = nullptr;
};

TEST(JournalSpool, ALockHeldAcrossAStopLosesNothingAndTheNextWriterDeliversEachEventOnce) {
    TempFolder tmp;
    const std::string journal = tmp / "j.sqlite", spool = tmp / "spool/s.sqlite";
    { SqliteStore(journal, SqliteStore::Mode::Write); }
    WriterSettings settings;
    settings.retry = 100ms;
    settings.spool = spool;
    Told told;
    settings.log = told.sink();
    const auto a = sampleRoad("A", "G"), b = sampleRoad("B", "G");
    {
        JournalWriter writer({Location::Kind::Sqlite, journal}, settings);
        for (const auto& e : a) writer.put(e);
        ASSERT_TRUE(writer.flush(10s));
        Lock lock(journal);
        for (const auto& e : b) writer.put(e);
        // The writer waits for the lock up to its busy timeout; the stop cuts that short.
        const auto start = std::chrono::steady_clock::now();
        const std::string said = writer.close(3s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_NE(said.find("7 wait in the spool"), std::string::npos) << said;
        EXPECT_EQ(writer.stats().lost, 0u);
        EXPECT_EQ(count(spool), 7);
    }
    EXPECT_EQ(count(journal), 7);
    {
        JournalWriter writer({Location::Kind::Sqlite, journal}, settings);
        EXPECT_TRUE(eventually([&] { return count(journal) == 14; })) << told.all();
        EXPECT_TRUE(writer.flush(10s));
        EXPECT_EQ(writer.close(), "");
    }
    EXPECT_EQ(count(spool), 0);
    EXPECT_TRUE(told.has("7 events delivered from the spool")) << told.all();
}

TEST(JournalSpool, AnOutageIsToldWhenItBeginsAndWhenItEndsAndTheLockReleasedLosesNothing) {
    TempFolder tmp;
    const std::string journal = tmp / "j.sqlite", spool = tmp / "s.sqlite";
    { SqliteStore(journal, SqliteStore::Mode::Write); }
    WriterSettings settings;
    settings.retry = 100ms;
    settings.spool = spool;
    Told told;
    settings.log = told.sink();
    JournalWriter writer({Location::Kind::Sqlite, journal}, settings);
    auto lock = std::make_unique<Lock>(journal);
    for (const auto& e : sampleRoad("A", "G")) writer.put(e);
    // Once the busy timeout has passed, the outage is told with the events that wait (how many of the
    // seven the writer had taken by then depends on the machine's load); all of them reach the spool.
    EXPECT_TRUE(eventually([&] { return told.has("does not take events"); })) << told.all();
    EXPECT_TRUE(eventually([&] { return told.has("waiting in the spool " + spool); })) << told.all();
    EXPECT_TRUE(eventually([&] { return count(spool) == 7; })) << count(spool);
    lock.reset();
    EXPECT_TRUE(writer.flush(20s));
    EXPECT_TRUE(told.has("takes events again: 7 events delivered from the spool")) << told.all();
    EXPECT_EQ(writer.close(), "");
    EXPECT_EQ(count(journal), 7);
}

TEST(JournalSpool, AJournalFileDeletedOrReplacedIsOpenedAnewAtItsPath) {
    TempFolder tmp;
    const std::string journal = tmp / "j.sqlite";
    WriterSettings settings;
    settings.spool = tmp / "s.sqlite";
    Told told;
    settings.log = told.sink();
    JournalWriter writer({Location::Kind::Sqlite, journal}, settings);
    const auto a = sampleRoad("A", "G"), b = sampleRoad("B", "G"), c = sampleRoad("C", "G");
    for (const auto& e : a) writer.put(e);
    ASSERT_TRUE(writer.flush(10s));
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((journal + suffix).c_str());
    for (const auto& e : b) writer.put(e);
    ASSERT_TRUE(writer.flush(10s));
    EXPECT_TRUE(told.has("was deleted or replaced")) << told.all();
    EXPECT_EQ(count(journal), 7);
    // Replaced by another file (a copy put back in its place).
    std::filesystem::copy_file(journal, tmp / "copy.sqlite");
    std::filesystem::rename(tmp / "copy.sqlite", journal);
    for (const auto& e : c) writer.put(e);
    ASSERT_TRUE(writer.flush(10s));
    EXPECT_EQ(writer.close(), "");
    EXPECT_EQ(count(journal), 14);
    EXPECT_EQ(writer.stats().lost, 0u);
}

TEST(JournalSpool, WhatNeitherTheJournalNorTheSpoolTakesIsLostAndToldAtOnce) {
    TempFolder tmp;
    { std::ofstream(tmp / "file") << "x"; }
    WriterSettings settings;
    settings.retry = 50ms;
    settings.spool = tmp / "file/s.sqlite";
    Told told;
    settings.log = told.sink();
    JournalWriter writer({Location::Kind::Sqlite, tmp / "file/j.sqlite"}, settings);
    for (const auto& e : sampleRoad("A", "G")) writer.put(e);
    EXPECT_TRUE(eventually([&] { return told.has("held in memory only"); })) << told.all();
    writer.close();
    EXPECT_EQ(writer.stats().lost, 7u);
    EXPECT_TRUE(told.has("7 events lost")) << told.all();
}

TEST(JournalSpool, TheProofAtStartNamesTheFileTheUserAndTheReason) {
    TempFolder tmp;
    { std::ofstream(tmp / "file") << std::string(4096, 'x'); }
    const Location good{Location::Kind::Sqlite, tmp / "j.sqlite"};
    EXPECT_EQ(JournalWriter::prove(good, tmp / "s.sqlite"), std::nullopt);
    // A journal that is only locked by another program passes: the spool takes its events meanwhile.
    {
        Lock lock(good.where);
        EXPECT_EQ(JournalWriter::prove(good, tmp / "s.sqlite"), std::nullopt);
    }
    const auto spoolRefused = JournalWriter::prove(good, tmp / "file/s.sqlite");
    ASSERT_TRUE(spoolRefused);
    EXPECT_NE(spoolRefused->find("the spool " + tmp / "file/s.sqlite" + " cannot be written by the user " + userName()),
              std::string::npos)
        << *spoolRefused;
    EXPECT_NE(spoolRefused->find("--spool"), std::string::npos) << *spoolRefused;
    const auto journalRefused = JournalWriter::prove({Location::Kind::Sqlite, tmp / "file"}, tmp / "s.sqlite");
    ASSERT_TRUE(journalRefused);
    EXPECT_NE(journalRefused->find("the journal " + tmp / "file"), std::string::npos) << *journalRefused;
    EXPECT_NE(journalRefused->find("not a journal"), std::string::npos) << *journalRefused;
    EXPECT_EQ(std::count(journalRefused->begin(), journalRefused->end(), '\n'), 0);
}

}  // namespace
}  // namespace kelm::journal
