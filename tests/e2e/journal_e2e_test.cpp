// The journal written by the real program: the demonstration and a student's road in an SQLite file
// and in its CSV export, a road cut off by kill -9 and one ended by Ctrl+C, and 32 programs writing
// to one PostgreSQL server that is stopped and started again in the middle of their roads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../journal/journal_fixture.h"
#include "../journal/postgres_server.h"
#include "dialog_player.h"
#include "journal/postgres_store.h"
#include "journal/sqlite_store.h"
#include "pty_session.h"

namespace kelm {
namespace {

using namespace journal;

// Runs a command through the shell; its standard output, and the exit status in `status`.
std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string kelm(const std::string& args, int* status = nullptr) {
    return run("COLUMNS=120 " + std::string(KELM_BINARY) + " " + args + " 2>&1", status);
}

// The rows of a CSV text without quoted fields (as the test's roads give), each split at its commas.
std::vector<std::map<std::string, std::string>> csvRows(const std::string& csv) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "a row without CRLF: " << line;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::string field;
        std::istringstream f(line);
        while (std::getline(f, field, ',')) fields.push_back(field);
        if (!line.empty() && line.back() == ',') fields.emplace_back();
        rows.push_back(fields);
    }
    std::vector<std::map<std::string, std::string>> out;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        std::map<std::string, std::string> m;
        for (std::size_t c = 0; c < rows[0].size() && c < rows[r].size(); ++c) m[rows[0][c]] = rows[r][c];
        out.push_back(m);
    }
    return out;
}

e2e::SessionOptions journalled(const std::string& path) {
    e2e::SessionOptions o;
    o.journalAt(path);
    return o;
}

std::int64_t eventsIn(const std::string& path) {
    try {
        SqliteStore store(path, SqliteStore::Mode::ReadOnly);
        return store.count();
    } catch (const StoreError&) {
        return 0;
    }
}

// Polls until the journal file holds at least `n` events.
bool waitForEvents(const std::string& path, std::int64_t n) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (eventsIn(path) < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(JournalE2E, DemonstrationAndAStudentsRoadInTheSqliteJournalAndItsExport) {
    TempFolder tmp;
    const std::string path = tmp / "journal.sqlite";
    const AnswerKey demo(849), task(213);
    Form form(task);
    form.studentName = "Иванов И.И.";
    form.groupName = "ТЭ-41";
    {
        Kelm k(journalled(path));
        // The demonstration to the chart.
        k.waitFor(kDemoQuestion, 24);
        k.line("y");
        k.waitFor(kReadiness, 23);
        k.line("");
        k.waitFor(kEnterPause, 24);
        k.line("");
        k.waitFor(kOptimization, 23);
        k.line("y");
        k.waitFor(kEnterPause, 24);
        k.line("");
        k.waitFor(kChart, 25);
        k.line("n");
        // A student's task, the form with the references, the area within 20 %, the search.
        k.waitFor(kRepeat, 10);
        k.line("y");
        k.waitFor(kReadiness, 10);
        k.line("");
        k.waitFor("Номер варианта? ", 2);
        k.line("213");
        k.waitFor("Фамилия И.О.: ", 1);
        for (int block = 0; block < 3; ++block) {
            typeBlock(k, form, block);
            k.line("n");
        }
        k.waitFor("Исходные данные для выполнения расчетов. ", 1);
        k.line("");
        k.waitFor(kArea, 10);
        k.line(typedNumber(task.field("Fzad") * 1.1));
        k.waitFor(kEnterPause, 24);
        k.line("");
        k.waitFor(kOptimization, 23);
        k.line("y");
        k.waitFor(kEnterPause, 24);
        k.line("");
        k.waitFor(kChart, 25);
        k.line("n");
        k.waitFor(kRepeat, 10);
        k.line("n");
        EXPECT_EQ(k.waitForExit(), 0);
    }
    int status = -1;
    const std::string csv = kelm("journal export --csv --journal " + path, &status);
    EXPECT_EQ(status, 0) << csv;
    const auto rows = csvRows(csv);
    ASSERT_EQ(rows.size(), 2u) << csv;
    const auto& student = rows[0];  // newest first
    const auto& demonstration = rows[1];
    EXPECT_EQ(demonstration.at("variant"), "demo");
    EXPECT_EQ(demonstration.at("verification"), "-");
    EXPECT_EQ(demonstration.at("area"), "-");
    EXPECT_EQ(std::stof(demonstration.at("Fopt")), demo.field("Fopt"));
    EXPECT_EQ(demonstration.at("ended"), "finished");
    EXPECT_EQ(student.at("student"), "Иванов И.И.");
    EXPECT_EQ(student.at("group"), "ТЭ-41");
    EXPECT_EQ(student.at("variant"), "213");
    EXPECT_EQ(student.at("verification"), "first try");
    EXPECT_EQ(student.at("area"), "accepted");
    EXPECT_EQ(std::stof(student.at("Fopt")), task.field("Fopt"));
    EXPECT_EQ(std::stof(student.at("Fzad")), task.field("Fzad"));
    EXPECT_EQ(student.at("ended"), "finished");
    EXPECT_EQ(student.at("front-end"), "terminal");
    // The list shows the same roads; the file is its owner's and sound.
    const std::string list = kelm("journal list --journal " + path, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(list.find("ТЭ-41 Иванов И.И.  213 first try"), std::string::npos) << list;
    EXPECT_NE(list.find(" demo "), std::string::npos) << list;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SqliteStore store(path, SqliteStore::Mode::ReadOnly);
    EXPECT_EQ(store.integrityCheck(), "ok");
}

// kill -9 in the middle of a road: the road is there up to its last event, and the file is sound.
TEST(JournalE2E, ARoadCutOffByKillIsThereUpToItsLastEvent) {
    TempFolder tmp;
    const std::string path = tmp / "journal.sqlite";
    Kelm k(journalled(path));
    k.waitFor(kDemoQuestion, 24);
    k.line("y");
    k.waitFor(kReadiness, 23);
    k.line("");
    k.waitFor(kEnterPause, 24);
    k.line("");
    k.waitFor(kOptimization, 23);
    ASSERT_TRUE(waitForEvents(path, 3));  // started, task, given: within a second, not at the end
    k.terminal().signalProgram(SIGKILL);
    EXPECT_EQ(k.waitForExit(), 128 + SIGKILL);
    SqliteStore store(path, SqliteStore::Mode::ReadOnly);
    EXPECT_EQ(store.integrityCheck(), "ok");
    std::vector<std::string> types;
    store.read([&](Event&& e) {
        types.push_back(typeName(e.body));
        return true;
    });
    EXPECT_EQ(types, (std::vector<std::string>{"started", "task", "given"}));
    int status = -1;
    const auto rows = csvRows(kelm("journal export --csv --journal " + path, &status));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("ended"), "cut off");
}

TEST(JournalE2E, CtrlCEndsTheRoadAsInterrupted) {
    TempFolder tmp;
    const std::string path = tmp / "journal.sqlite";
    Kelm k(journalled(path));
    k.waitFor(kDemoQuestion, 24);
    k.line("n");
    k.waitFor(kReadiness, 10);
    k.line("");
    k.waitFor("Номер варианта? ", 2);
    k.terminal().sendKey("C-c");
    EXPECT_EQ(k.waitForExit(), 130);
    const auto rows = csvRows(kelm("journal export --csv --journal " + path));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("ended"), "interrupted");
    EXPECT_EQ(rows[0].at("end detail"), "Ctrl+C");
}

TEST(JournalE2E, CommandsSayWhatIsWrongInOneLine) {
    TempFolder tmp;
    { std::ofstream(tmp / "text") << "some text, not a journal\n"; }
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"journal list --journal " + tmp / "missing.sqlite", 1, "kelm journal: no journal at "},
        {"journal list --journal " + tmp / "text", 1, "is not a journal"},
        {"journal list --journal 'postgresql://kelm:pw@localhost/db'", 2, "must not hold the password"},
        {"journal list --journal 'postgresql://localhost/db?nonsense=1'", 2, "the journal's URI cannot be used"},
        {"journal list --journal off", 2, "the journal is off"},
        {"journal export --journal " + tmp / "text", 2, "export needs --csv or --xlsx FILE"},
        {"journal show --journal " + tmp / "text", 2, "ROAD is required"},
        {"journal list --since yesterday --journal " + tmp / "text", 2, "--since needs a date"},
        {"journal forget --student A --journal " + tmp / "text", 2, "--group is required"},
        {"journal list --journal 'postgresql:///db?host=" + tmp.path + "&connect_timeout=2'", 1,
         "cannot connect to the journal"},
    };
    for (const auto& c : cases) {
        int status = -1;
        const std::string out = kelm(c.args, &status);
        EXPECT_EQ(status, c.status) << c.args << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
        EXPECT_EQ(out.find("terminate"), std::string::npos) << out;
    }
}

// A student who lists the service's journal, in a folder he may not enter or a file he may not read,
// is told that permission is denied, not that there is no journal.
TEST(JournalE2E, AJournalThatMayNotBeReadIsPermissionDenied) {
    if (geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setpriv to play the student";
    TempFolder tmp;
    ::chmod(tmp.path.c_str(), 0755);
    const std::string closed = tmp / "closed", open = tmp / "open";
    for (const auto& folder : {closed, open}) {
        std::filesystem::create_directory(folder);
        journal::SqliteStore(folder + "/journal.sqlite", journal::SqliteStore::Mode::Write);
    }
    ::chmod(closed.c_str(), 0700);
    ::chmod(open.c_str(), 0755);
    ::chmod((open + "/journal.sqlite").c_str(), 0600);
    const std::string student = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    for (const auto& path : {closed + "/journal.sqlite", open + "/journal.sqlite"}) {
        int status = -1;
        const std::string out = run(student + KELM_BINARY + " journal list --journal " + path + " 2>&1", &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
        EXPECT_EQ(out.find("no journal at"), std::string::npos) << out;
    }
}

TEST(JournalE2E, ForgetAsksAndErasesOneStudent) {
    TempFolder tmp;
    const std::string path = tmp / "journal.sqlite";
    {
        SqliteStore store(path, SqliteStore::Mode::Write);
        store.write(sampleRoad("Иванов И.И.", "ТЭ-41"));
        store.write(sampleRoad("ИВАНОВ И.И.", "тэ-41"));
        store.write(sampleRoad("Петров П.П.", "ТЭ-41"));
    }
    int status = -1;
    // No terminal to ask on and no --yes: nothing goes.
    std::string out = kelm("journal forget --student 'иванов и.и.' --group ТЭ-41 --journal " + path + " </dev/null",
                           &status);
    EXPECT_EQ(status, 4) << out;
    EXPECT_EQ(eventsIn(path), 21);
    // On a terminal it asks; "n" keeps everything, "y" erases the two roads.
    for (const char* answer : {"n", "y"}) {
        e2e::PtyOptions o;
        o.binary = KELM_BINARY;
        o.args = {"journal", "forget", "--student", "Иванов И.И.", "--group", "ТЭ-41", "--journal", path};
        e2e::PtySession pty(o);
        ASSERT_TRUE(pty.waitForOutput("Erase the 2 road(s) of Иванов И.И. (ТЭ-41)", 20s)) << pty.output();
        pty.type(std::string(answer) + "\r");
        EXPECT_EQ(pty.waitForExit(20s), answer[0] == 'y' ? 0 : 4) << pty.output();
    }
    EXPECT_EQ(eventsIn(path), 7);
    out = kelm("journal forget --student Петров --group ТЭ-41 --yes --journal " + path, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("no road of Петров (ТЭ-41)"), std::string::npos) << out;
    SqliteStore store(path, SqliteStore::Mode::ReadOnly);
    EXPECT_EQ(store.integrityCheck(), "ok");
}

// A journal its user may only read: the commands that read it work, forget says it is read-only.
// A full disk: said in one line. (They need root, to play another user and to mount a small disk.)
TEST(JournalE2E, AReadOnlyJournalAndAFullDiskAreSaidInOneLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user and to mount a small file system";
    TempFolder tmp;
    ::chmod(tmp.path.c_str(), 0755);
    const std::string path = tmp / "journal.sqlite";
    {
        SqliteStore store(path, SqliteStore::Mode::Write);
        store.write(sampleRoad("Иванов И.И.", "ТЭ-41"));
    }
    ::chmod(path.c_str(), 0644);
    const std::string nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    int status = -1;
    std::string out = run(nobody + KELM_BINARY + " journal list --journal " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Иванов И.И."), std::string::npos) << out;
    out = run(nobody + KELM_BINARY + " journal forget --student Иванов --group ТЭ-41 --yes --journal " + path + " 2>&1",
              &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("it is read-only"), std::string::npos) << out;
    EXPECT_EQ(eventsIn(path), 7);
    // A file system of 64 KiB, filled.
    const std::string disk = tmp / "disk";
    std::filesystem::create_directory(disk);
    out = run("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + disk + " || exit 99; dd if=/dev/zero of=" + disk +
                  "/fill bs=1k count=64 2>/dev/null; " + KELM_BINARY + " journal init " + disk + "/j.sqlite 2>&1'",
              &status);
    if (status == 99) GTEST_SKIP() << "no small file system could be mounted: " << out;
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("the disk is full"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// ---- PostgreSQL -----------------------------------------------------------------------------------

// The keys of one road that the form refuses (every value 0) and the instructor does not let
// through, from the readiness question to the repeat question, answered "y" (another road) or "n".
std::string refusedRoad(const std::string& student, bool another) {
    std::string k = "\r213\r" + student + "\rG-1\r";
    for (int i = 0; i < 6; ++i) k += "0\r";
    k += "n\r";
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < 9; ++i) k += "0\r";
        k += "n\r";
    }
    k += "\r";  // the hidden entry: no code
    k += another ? "y\r" : "n\r";
    return k;
}

std::size_t serverEvents(const PostgresServer& server) {
    try {
        return std::stoul(server.exec("SELECT count(*) FROM kelm.events").second);
    } catch (const std::exception&) {
        return 0;
    }
}

TEST(JournalPostgresE2E, ThirtyTwoProgramsWriteFiveRoadsEachThroughAnOutage) {
    // started, the task when its variant, name and group are typed, verification, override, end
    constexpr int kPrograms = 32, kRoads = 5, kEventsPerRoad = 7;
    PostgresServer server;
    server.addLogin("lab", "lab-pw-1");
    int status = -1;
    const std::string init = kelm("journal init '" + server.uri() + "' --writer lab", &status);
    ASSERT_EQ(status, 0) << init;
    TempFolder data;  // the programs' own data folder, where the spool is
    setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    const auto play = [&](int p, int from, int to) {
        std::string keys;
        for (int r = from; r < to; ++r) keys += refusedRoad("S" + std::to_string(p), r + 1 < kRoads);
        return keys;
    };
    std::vector<std::unique_ptr<e2e::PtySession>> programs;
    for (int p = 0; p < kPrograms; ++p) {
        e2e::PtyOptions o;
        o.args = {"--pause-step-us", "0"};
        o.journal = server.uri("lab");
        programs.push_back(std::make_unique<e2e::PtySession>(o));
        programs.back()->type("n\r" + play(p, 0, 2));  // no demonstration, two roads
    }
    // The server goes away while the programs are in their third road, and comes back after the rest.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (serverEvents(server) < std::size_t{kPrograms} * 2 * kEventsPerRoad && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    for (int p = 0; p < kPrograms; ++p) programs[static_cast<std::size_t>(p)]->type("\r213\rS" + std::to_string(p) + "\r");
    std::this_thread::sleep_for(300ms);  // some of the third roads' events reach the server first
    const std::size_t deliveredBefore = serverEvents(server);
    server.stop();
    for (int p = 0; p < kPrograms; ++p) {
        std::string rest = play(p, 2, kRoads);
        rest.erase(0, ("\r213\rS" + std::to_string(p) + "\r").size());
        programs[static_cast<std::size_t>(p)]->type(rest);
    }
    for (auto& program : programs) EXPECT_EQ(program->waitForExit(120s), 0) << program->output();
    programs.clear();
    // What the server did not get waits in the spool: the rest of the third roads and the last two.
    std::int64_t spooled = 0;
    for (const auto& f : std::filesystem::directory_iterator(data / "kelm"))
        if (f.path().filename().string().starts_with("spool-") && f.path().extension() == ".sqlite")
            spooled += SqliteStore(f.path().string(), SqliteStore::Mode::ReadOnly).count();
    EXPECT_GE(spooled, kPrograms * 2 * kEventsPerRoad);
    EXPECT_LT(spooled, kPrograms * 3 * kEventsPerRoad);
    std::printf("events delivered before the outage: %zu, waiting in the spool: %lld\n", deliveredBefore,
                static_cast<long long>(spooled));
    server.start();
    // The next program that starts delivers what waits in the spool.
    e2e::PtyOptions o;
    o.args = {"--pause-step-us", "0"};
    o.journal = server.uri("lab");
    e2e::PtySession next(o);
    const std::size_t expected = std::size_t{kPrograms} * kRoads * kEventsPerRoad;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (serverEvents(server) < expected && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    next.type("n\rn\rn\r");
    EXPECT_EQ(next.waitForExit(60s), 0) << next.output();
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(serverEvents(server), expected);
    EXPECT_EQ(server.exec("SELECT count(DISTINCT road) FROM kelm.events").second, std::to_string(kPrograms * kRoads));
    // Every road whole: its sequence numbers 1 to 7, each once, the last one its end.
    EXPECT_EQ(server.exec("SELECT count(*) FROM (SELECT road FROM kelm.events GROUP BY road "
                          "HAVING count(*) = 7 AND min(seq) = 1 AND max(seq) = 7 "
                          "AND bool_or(seq = 7 AND type = 'end')) whole")
                  .second,
              std::to_string(kPrograms * kRoads));
    // The instructor reads them back through the reader's view of the journal.
    const std::string csv = kelm("journal export --csv --journal '" + server.uri() + "'", &status);
    EXPECT_EQ(status, 0);
    const auto rows = csvRows(csv);
    EXPECT_EQ(rows.size(), std::size_t{kPrograms * kRoads});
    std::map<std::string, int> perStudent;
    for (const auto& r : rows) {
        ++perStudent[r.at("student")];
        EXPECT_EQ(r.at("verification"), "failed");
        EXPECT_EQ(r.at("ended"), "finished");
    }
    EXPECT_EQ(perStudent.size(), std::size_t{kPrograms});
    for (const auto& [student, n] : perStudent) EXPECT_EQ(n, kRoads) << student;
}

}  // namespace
}  // namespace kelm
