// The journal of `kelm serve` under the faults a real server meets, each through real sessions: a
// journal or a spool that the server's user cannot write (refused at start), another program's lock
// on the SQLite file held across a stop, a full file system, the journal file deleted under the
// server, and a PostgreSQL server whose processes are stopped across a stop of kelm serve. In each,
// every road is in the journal after the next start, whole and once; only where the spool too cannot
// be written are events lost, told at once, with an exit status that is not 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "../dialog_model.h"
#include "../journal/postgres_server.h"
#include "console/console.h"
#include "pty_session.h"
#include "verify/code_checker.h"
#include "web_session.h"
#include "ws_client.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::WebServer;
using e2e::WsClient;
using namespace protocol;

// KELM_CONFIG points at a path that does not exist while the code loads, replacing any value
// already set, so that a configuration on the test machine does not change what the model expects.
// The variable is left unset afterwards, not put back.
OverrideCode defaultCode() {
    setenv("KELM_CONFIG", "/nonexistent/kelm-config", 1);
    OverrideCode c = OverrideCode::load();
    unsetenv("KELM_CONFIG");
    return c;
}

// The same dialog run inside the test from the same answers. Its console is the expected picture
// that a client's screen is compared with.
struct Model : testing_model::DialogModel {
    explicit Model(const std::vector<std::string>& answers) : DialogModel(answers, "", defaultCode()) {}
};

// Waits until the client's copy of the screen matches the model in mode, text and cursor. The
// model's cursor is one higher than the message's in both coordinates, so the model's row 5,
// column 12 must arrive as 4, 11.
bool shows(WsClient& c, const Model& m) {
    return c.until([&] {
        return c.replica.mode() == ScreenMode::Text && c.replica.text() == m.con.textScreen() &&
               c.replica.cursor() == CursorMsg{m.con.cursorRow() - 1, m.con.cursorCol() - 1, true};
    });
}

// A folder that the server's user may write, removed at the end.
struct Folder {
    Folder() {
        // mkdtemp writes the unique name over the X's in place, so this must be a writable array.
        // It makes the folder with mode 0700, which is why the mode is widened afterwards: the
        // server may run as another user.
        char tmpl[] = "/tmp/kelm-faults-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path = tmpl;
        ::chmod(path.c_str(), 0777);
    }
    ~Folder() {
        std::error_code ec;
        // The overload with an error code does not throw for a file system error, which would end
        // the program if it left a destructor.
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// The demonstration played to its end: one whole road.
void playDemonstration(int port) {
    WsClient c(port);
    ASSERT_TRUE(c.open()) << c.error();
    for (const auto& a : {"y", "", "", "y", "", "n", "n"}) c.answer(a);
    // The end message tells only that the client's dialog is over. The journal is looked at
    // separately, which is why the callers poll it with eventually().
    ASSERT_TRUE(c.until([&] { return c.first<End>() != nullptr; }));
}

// A student's road in play: the task typed, its form on the screen. The server ends it at its stop.
std::unique_ptr<WsClient> roadInPlay(int port) {
    // The caller must keep the returned client for as long as the road has to stay open. EXPECT is
    // used and not ASSERT, because a fatal assertion needs a function that returns void.
    auto c = std::make_unique<WsClient>(port);
    EXPECT_TRUE(c->open()) << c->error();
    const std::vector<std::string> answers = {"n", "", "213", "Иванов", "ТМ-21"};
    for (const auto& a : answers) c->answer(a);
    // Waiting for the model's screen makes sure that the server has taken in all five answers
    // before the test goes on to its fault or its stop.
    EXPECT_TRUE(shows(*c, Model(answers)));
    return c;
}

// One value of a query on an SQLite file ("" when it cannot be read).
std::string sqliteValue(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    // Opened read-only, a missing journal is an error and is not created. Polling therefore cannot
    // put an empty database where the server is about to make its own.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // A reader that meets a lock tries again for up to 5 seconds before the query fails and
        // the result stays empty.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            if (const auto* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
        // The text from sqlite3_column_text belongs to the statement, so it is copied into out
        // before this. Finalizing also has to come before the close, which is refused while a
        // statement is open; on a null statement it does nothing.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// The counts that tell whether the roads are all there: roads, whole roads (sequence numbers 1 to n
// without a gap, one end), events.
struct Roads {
    long roads = 0, whole = 0, events = 0;
};
// In these three queries the first "events" must be the table's name, because postgresRoads
// replaces the first match only.
constexpr const char* kRoadsSql = "SELECT count(DISTINCT road) FROM events";
constexpr const char* kEventsSql = "SELECT count(*) FROM events";
// A road with sequence numbers 1, 2, 3 and one 'end' counts, since 3 rows equal the highest number
// 3. With 1, 3 there are 2 rows against 3, and with 1, 2, 2 there are 3 against 2, so neither
// counts. The alias w is there because PostgreSQL may demand a name for a subquery in FROM.
constexpr const char* kWholeSql =
    "SELECT count(*) FROM (SELECT road FROM events GROUP BY road HAVING count(*) = max(seq) AND min(seq) = 1 "
    "AND sum(CASE WHEN type = 'end' THEN 1 ELSE 0 END) = 1) w";

// An unreadable file gives "", which atol turns into 0, so a journal that does not exist yet reads
// as no roads. Each count comes over a connection of its own, so the three are not one snapshot
// while the server is writing.
Roads sqliteRoads(const std::string& path) {
    return {std::atol(sqliteValue(path, kRoadsSql).c_str()), std::atol(sqliteValue(path, kWholeSql).c_str()),
            std::atol(sqliteValue(path, kEventsSql).c_str())};
}

Roads postgresRoads(const journal::PostgresServer& pg) {
    const auto value = [&](const char* sql) {
        try {
            // Puts the schema before the table's name: "FROM events" becomes "FROM kelm.events",
            // the 6 being the length of "events".
            return std::atol(pg.exec(std::string(sql).replace(std::string(sql).find("events"), 6, "kelm.events")).second.c_str());
        } catch (const std::exception&) {
            // A query that throws counts as 0, so a poll goes on to its next try instead of ending
            // the test.
            return 0L;
        }
    };
    return {value(kRoadsSql), value(kWholeSql), value(kEventsSql)};
}

// The condition is tested before the clock, so it is tried at least once. The limit is looked at
// only between tries: a slow call to done() can run past it.
bool eventually(const std::function<bool()>& done, std::chrono::seconds within = 60s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Another program's write transaction on the journal, held until released.
class SqliteLock {
  public:
    explicit SqliteLock(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
        // write. Other connections can still read, so the tests can count roads while the lock is
        // held.
        held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    bool held() const { return held_; }
    // May be called more than once: the handle is cleared here, so the destructor does nothing
    // after an early release.
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    ~SqliteLock() { release(); }

  private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// A small tmpfs mounted at a folder of its own, for the test's run.
class SmallDisk {
  public:
    SmallDisk() {
        if (::geteuid() != 0) return;
        // Without root, or when the mount fails, mounted_ stays false and the test using the disk
        // skips itself. The 1 MiB size lets fill() use it up quickly.
        if (::mount("tmpfs", folder_.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0777") == 0) mounted_ = true;
    }
    ~SmallDisk() {
        // The destructor's body runs before folder_ is destroyed, so the disk is detached before
        // its mount point is removed. MNT_DETACH lets the unmount succeed even if a file on it is
        // still open.
        if (mounted_) ::umount2(folder_.path.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string operator/(const std::string& name) const { return folder_ / name; }
    // Fills what is left of it.
    void fill() const {
        const int fd = ::open((folder_ / "fill").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const std::string block(65536, 'x');
        // A short or failed write ends the inner loop and the block is halved, from 65536 down to
        // 1, so that the small remainder is used up too. The bound of 10000 keeps the inner loop
        // finite on a larger disk.
        for (std::size_t size = block.size(); size > 0; size /= 2)
            for (int i = 0; i < 10000 && ::write(fd, block.data(), size) == static_cast<ssize_t>(size); ++i) {
            }
        ::close(fd);
    }
    // Deleting the file gives its space back at once only because fill() has closed its
    // descriptor; an open one would keep the blocks in use.
    void free() const { ::unlink((folder_ / "fill").c_str()); }

  private:
    Folder folder_;
    bool mounted_ = false;
};

// The events of one demonstration road, as the server records it.
long demonstrationEvents() {
    // Measured once per test process, with a server and folders of its own, and then reused. The
    // tests take their expected minimum from this number instead of a fixed one, so it follows
    // what the server records.
    static long n = [] {
        Folder dir;
        long events = 0;
        {
            WebServer server({"--journal", dir / "j.sqlite", "--spool", dir / "spool"});
            playDemonstration(server.port());
            eventually([&] { return sqliteRoads(dir / "j.sqlite").whole == 1; });
            events = sqliteRoads(dir / "j.sqlite").events;
        }
        return events;
    }();
    return n;
}

// Three starts in order: a journal that belongs to root is refused, then the journal is handed
// over but the spool is closed to the user, then both can be written and a road arrives. Each
// refusal must be a single line that names the path and the user.
TEST(JournalFaultsE2E, AJournalOrASpoolThatTheServersUserCannotWriteIsRefusedAtStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start the server as another user";
    Folder dir;
    const std::string journal = dir / "journal.sqlite";
    // Made by root with init: the server's user cannot write it.
    int status = -1;
    const auto run = [&](const std::string& args) {
        // Standard error is merged into the output because the messages are looked for there, and
        // standard input is empty so that the command cannot wait for typing.
        const std::string cmd = std::string(KELM_BINARY) + " " + args + " 2>&1 </dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int st = p ? ::pclose(p) : -1;
        // pclose gives a wait status, not an exit code. A command ended by a signal, or one that
        // could not be started, leaves -1 and so matches neither 0 nor 1.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    };
    std::string out = run("journal init " + journal);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("--owner"), std::string::npos) << "init as root tells how to hand the file over: " << out;
    Folder spool;
    const std::string serve = "serve --listen 127.0.0.1:0 --user nobody --journal " + journal + " --spool " + spool.path;
    out = run("--config /nonexistent/kelm-config " + serve);
    EXPECT_EQ(status, 1) << out;
    // Drops the lines that contain "warning" and ends each other line with a newline, so counting
    // newlines counts the messages left. "a warning\nrefused\n" becomes "refused\n", which counts
    // as 1.
    const auto refusal = [](const std::string& log) {
        std::string line;
        for (std::size_t at = 0; at < log.size();) {
            const auto nl = log.find('\n', at);
            // For a last line without a newline, nl is npos and the length is huge; substr cuts it
            // at the end of the log.
            const std::string l = log.substr(at, nl - at);
            if (l.find("warning") == std::string::npos) line += l + "\n";
            at = nl == std::string::npos ? log.size() : nl + 1;
        }
        return line;
    };
    std::string said = refusal(out);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(journal), std::string::npos) << said;
    EXPECT_NE(said.find("the user nobody"), std::string::npos) << said;
    EXPECT_NE(said.find("Permission denied"), std::string::npos) << said;
    // Handed over with init --owner, it is written; a spool that the user cannot write is refused.
    out = run("journal init --owner nobody " + journal);
    EXPECT_EQ(status, 0) << out;
    ::chmod(spool.path.c_str(), 0755);
    out = run("--config /nonexistent/kelm-config " + serve);
    EXPECT_EQ(status, 1) << out;
    said = refusal(out);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("the spool " + spool.path), std::string::npos) << said;
    EXPECT_NE(said.find("the user nobody"), std::string::npos) << said;
    ::chmod(spool.path.c_str(), 0777);
    WebServer server({"--journal", journal, "--spool", spool.path});
    playDemonstration(server.port());
    EXPECT_TRUE(eventually([&] { return sqliteRoads(journal).whole == 1; })) << server.log();
}

// The program on a terminal too refuses a journal or a spool that it cannot write, before the dialog.
TEST(JournalFaultsE2E, TheProgramRefusesAJournalOrASpoolItCannotWrite) {
    Folder dir;
    { std::ofstream(dir / "file") << std::string(4096, 'x'); }
    struct Case {
        std::string journal, spool, names;
    };
    // The / of Folder binds tighter than +, so the path is built before the words are put in
    // front. In the first case the journal is a plain file of x's, not a database; in the second a
    // plain file stands where the spool's folder should be.
    for (const Case& c : {Case{dir / "file", dir.path, "the journal " + dir / "file"},
                          Case{dir / "j.sqlite", dir / "file", "the spool " + dir / "file/"}}) {
        e2e::PtyOptions o;
        o.args = {"--pause-step-us", "0", "--spool", c.spool};
        o.journal = c.journal;
        e2e::PtySession program(o);
        EXPECT_EQ(program.waitForExit(20s), 1) << program.output();
        // (The terminal's last output may come after the exit.)
        program.waitForOutput("cannot be written by the user", 10s);
        const std::string out = program.output();
        EXPECT_NE(out.find(c.names), std::string::npos) << out;
        EXPECT_NE(out.find("cannot be written by the user"), std::string::npos) << out;
        // This word belongs to the dialog's text, so its absence shows that the refusal came
        // first.
        EXPECT_EQ(out.find("ДЕМОНСТРАЦИОННУЮ"), std::string::npos) << "no dialog: " << out;
    }
}

TEST(JournalFaultsE2E, AnSqliteLockHeldAcrossAStopLosesNoRoad) {
    Folder dir, spool;
    const std::string journal = dir / "journal.sqlite";
    const std::vector<std::string> args = {"--journal", journal, "--spool", spool.path};
    const long perRoad = demonstrationEvents();
    ASSERT_GT(perRoad, 3);
    {
        WebServer server(args);
        playDemonstration(server.port());
        ASSERT_TRUE(eventually([&] { return sqliteRoads(journal).whole == 1; })) << server.log();
        // A road begun before the lock, ended by the stop while the lock is held.
        const auto cut = roadInPlay(server.port());
        // The second road must have reached the journal before the lock is taken. Otherwise all of
        // it would go to the spool, and the count of 2 under the lock and the "1 road(s)" in the
        // list would not hold.
        ASSERT_TRUE(eventually([&] { return sqliteRoads(journal).roads == 2; })) << server.log();
        // The lock lives to the end of this block, past the server's stop, and is released by its
        // destructor before the next server starts.
        SqliteLock held(journal);
        ASSERT_TRUE(held.held());
        playDemonstration(server.port());
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
        EXPECT_NE(server.log().find("wait in the spool"), std::string::npos) << server.log();
        EXPECT_EQ(server.log().find("lost"), std::string::npos) << server.log();
        EXPECT_EQ(sqliteRoads(journal).roads, 2);
        // The instructor's list says what waits in the spool.
        const std::string cmd = std::string(KELM_BINARY) + " journal list --journal " + journal + " --spool " +
                                spool.path + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        if (p) ::pclose(p);
        // Only the demonstration played under the lock is wholly unknown to the journal. The road
        // in play is already there without its end, and so is listed as pending.
        EXPECT_NE(out.find("of 1 road(s) that the journal has not yet wait in the spool"), std::string::npos) << out;
        EXPECT_NE(out.find(" pending "), std::string::npos) << "the road whose end waits: " << out;
    }
    // The lock released, the next start delivers what waited.
    WebServer server(args);
    EXPECT_TRUE(eventually([&] { return sqliteRoads(journal).roads == 3; })) << server.log();
    const Roads r = sqliteRoads(journal);
    EXPECT_EQ(r.whole, 3) << server.log();
    // Two whole demonstrations plus at least two events of the road that was cut. If a
    // demonstration had 12 events, at least 26 would be needed.
    EXPECT_GE(r.events, 2 * perRoad + 2);
    EXPECT_TRUE(server.logShows("delivered from the spool")) << server.log();
    std::printf("[ measured ] SQLite lock across a stop: %ld roads, %ld events in the journal, 0 lost\n", r.roads,
                r.events);
}

TEST(JournalFaultsE2E, AFullFileSystemAcrossAStopLosesNoRoad) {
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "no small file system could be mounted (needs root)";
    // The spool is on another file system than the small disk, so filling the disk stops the
    // journal alone.
    Folder spool;
    const std::string journal = disk / "journal.sqlite";
    const std::vector<std::string> args = {"--journal", journal, "--spool", spool.path};
    {
        WebServer server(args);
        playDemonstration(server.port());
        ASSERT_TRUE(eventually([&] { return sqliteRoads(journal).whole == 1; })) << server.log();
        disk.fill();
        playDemonstration(server.port());
        EXPECT_TRUE(server.logShows("the disk is full")) << "the outage is told while it lasts\n" << server.log();
        // This road begins when the disk is already full, unlike the one in the lock test, so its
        // beginning as well as its end has to come through the spool.
        const auto cut = roadInPlay(server.port());
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
        EXPECT_NE(server.log().find("wait in the spool"), std::string::npos) << server.log();
    }
    disk.free();
    WebServer server(args);
    EXPECT_TRUE(eventually([&] { return sqliteRoads(journal).roads == 3; })) << server.log();
    const Roads r = sqliteRoads(journal);
    EXPECT_EQ(r.whole, 3) << server.log();
    std::printf("[ measured ] full file system across a stop: %ld roads, %ld events in the journal, 0 lost\n", r.roads,
                r.events);
}

TEST(JournalFaultsE2E, WhatNeitherTheJournalNorTheSpoolTakesIsToldAtOnceAndTheStatusIsNot0) {
    Folder dir, spool;
    const std::string journal = dir / "journal.sqlite";
    WebServer server({"--journal", journal, "--spool", spool.path});
    playDemonstration(server.port());
    ASSERT_TRUE(eventually([&] { return sqliteRoads(journal).whole == 1; })) << server.log();
    // The journal and the spool deleted, and their folders made read-only: neither can be made again.
    for (const Folder* f : {&dir, &spool}) {
        // The server is still running while its files are removed. The mode 0555 then keeps a
        // process that is not root from making new ones in the folders.
        for (const auto& entry : std::filesystem::directory_iterator(f->path)) std::filesystem::remove(entry.path());
        ::chmod(f->path.c_str(), 0555);
    }
    playDemonstration(server.port());
    EXPECT_TRUE(server.logShows("held in memory only")) << "told at once, before the stop\n" << server.log();
    const int status = server.stop(SIGTERM);
    // Write permission is given back before the checks, so that the folders can be cleaned up by a
    // user who is not root.
    for (const Folder* f : {&dir, &spool}) ::chmod(f->path.c_str(), 0777);
    EXPECT_EQ(status, 1) << server.log();
    const std::string log = server.log();
    // Finds the space before " events lost"; the number is the word in front of it. With that
    // space at 43 and the one before the number at 40, the text starts at 41 and has 43 - 40 - 1 =
    // 2 characters.
    const auto lost = log.find(" events lost");
    EXPECT_NE(lost, std::string::npos) << log;
    if (lost != std::string::npos)
        std::printf("[ measured ] neither the journal nor the spool writable: %s events lost, told at once, status %d\n",
                    log.substr(log.rfind(' ', lost - 1) + 1, lost - log.rfind(' ', lost - 1) - 1).c_str(), status);
}

TEST(JournalFaultsE2E, AJournalFileDeletedUnderTheServerIsOpenedAnewAndTheRoadsGoOnIntoIt) {
    Folder dir, spool;
    const std::string journal = dir / "journal.sqlite";
    WebServer server({"--journal", journal, "--spool", spool.path});
    playDemonstration(server.port());
    ASSERT_TRUE(eventually([&] { return sqliteRoads(journal).whole == 1; })) << server.log();
    // The -wal and -shm files are SQLite's companions to the database and go with it. Unlinking
    // leaves the server's open descriptors working on files without a name, so a write can succeed
    // without reaching the path.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((journal + suffix).c_str());
    playDemonstration(server.port());
    EXPECT_TRUE(server.logShows("was deleted or replaced")) << server.log();
    // The query opens the file by its path, so 1 here is the second demonstration in the new file;
    // the first went with the deleted one. That is also why the final count is 2 and not 3.
    EXPECT_TRUE(eventually([&] { return sqliteRoads(journal).whole == 1; })) << server.log();
    const auto cut = roadInPlay(server.port());
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    EXPECT_EQ(sqliteRoads(journal).whole, 2) << server.log();
}

// Every process of the PostgreSQL server: the postmaster and its children.
std::vector<pid_t> postgresProcesses(const journal::PostgresServer& pg) {
    // The first line of postmaster.pid is the postmaster's process number.
    std::ifstream pidFile(pg.folder() + "/data/postmaster.pid");
    pid_t postmaster = 0;
    pidFile >> postmaster;
    std::vector<pid_t> pids = {postmaster};
    DIR* proc = ::opendir("/proc");
    while (const dirent* d = proc ? ::readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(d->d_name);
        // Names in /proc that are not numbers turn into 0 and are skipped.
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The process name stands in brackets and may itself hold spaces or brackets, so the
        // fields are read after the last ')'. From "812 (postgres) S 800" come the state S and the
        // parent 800. A process that has ended meanwhile gives an empty line and is skipped.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == postmaster)
            pids.push_back(pid);
    }
    if (proc) ::closedir(proc);
    return pids;
}

TEST(JournalFaultsE2E, APostgresServerStoppedAcrossAStopLosesNoRoadAndTakesEachEventOnce) {
    journal::PostgresServer pg;
    pg.addLogin("srv", "srv-pw-3");
    // The pgpass file, for the server's user too.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // libpq ignores a password file that its group or others may read, so the file is given to
        // the server's user instead of being opened to everyone.
        ASSERT_EQ(::chown((pg.folder() + "/pgpass").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    {
        // The address is quoted because a URI can hold characters that the shell would act on,
        // such as & and ?.
        const std::string cmd = std::string(KELM_BINARY) + " journal init '" + pg.uri() + "' --server-writer srv >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    Folder spool;
    const std::vector<std::string> args = {"--journal", pg.uri("srv"), "--spool", spool.path};
    const long perRoad = demonstrationEvents();
    {
        WebServer server(args);
        playDemonstration(server.port());
        ASSERT_TRUE(eventually([&] { return postgresRoads(pg).whole == 1; })) << server.log();
        const auto pids = postgresProcesses(pg);
        ASSERT_GE(pids.size(), 2u);
        // The postmaster is first in the list, so it is stopped before its children and can start
        // no new ones. Stopped processes keep their sockets open without answering: the server
        // sees a hang, not a refused connection.
        for (const pid_t pid : pids) ::kill(pid, SIGSTOP);
        playDemonstration(server.port());
        const auto cut = roadInPlay(server.port());
        const auto stopAt = std::chrono::steady_clock::now();
        const int status = server.stop(SIGTERM);
        const auto stopTook = std::chrono::steady_clock::now() - stopAt;
        // Resumed before anything is checked. No fatal assertion of this test may stand between
        // the SIGSTOP and this line, since leaving early would leave the PostgreSQL processes
        // stopped.
        for (const pid_t pid : pids) ::kill(pid, SIGCONT);
        EXPECT_EQ(status, 0) << server.log();
        EXPECT_LT(stopTook, 10s) << "a server that hangs holds up no stop";
        EXPECT_NE(server.log().find("wait in the spool"), std::string::npos) << server.log();
    }
    WebServer server(args);
    // Both counts are awaited, because a road is counted from its first event but is whole only
    // once its end has arrived.
    EXPECT_TRUE(eventually([&] { return postgresRoads(pg).roads == 3 && postgresRoads(pg).whole == 3; }))
        << server.log();
    const Roads r = postgresRoads(pg);
    EXPECT_EQ(r.whole, 3) << server.log();
    EXPECT_GE(r.events, 2 * perRoad + 2);
    // Rows less distinct pairs of road and number: 40 rows with 39 different pairs would give 1,
    // so "0" means that no event was stored twice, even if a delivery was repeated.
    EXPECT_EQ(pg.exec("SELECT count(*) - count(DISTINCT (road, seq)) FROM kelm.events").second, "0");
    // Each written by the server's role, graded.
    EXPECT_EQ(pg.exec("SELECT count(*) FROM kelm.events WHERE writer = 'srv' AND writer_group = 'server'").second,
              std::to_string(r.events));
    std::printf("[ measured ] PostgreSQL stopped across a stop: %ld roads, %ld events on the server, 0 lost\n", r.roads,
                r.events);
}

}  // namespace
}  // namespace kelm
