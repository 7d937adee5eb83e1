// The lab installation's privilege: the helper kelm-check-code, setgid to a group of its own that
// alone reads the code file, while a student's kelm holds neither that group nor the code's hash; a
// kelm made setgid all the same gives its group up at start-up; only root sets the installation's code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/cp866.h"
#include "tmux_session.h"
#include "web_session.h"
#include "ws_client.h"

namespace {

using namespace kelm::e2e;

constexpr const char* kStudent[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
constexpr gid_t kProgramGroup = 4242;  // stands for the group kelm

bool canPlayTheStudent() {
    return geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0;
}

struct Shell {
    int status = -1;
    std::string output;
};

Shell shell(const std::string& cmd) {
    Shell r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A copy of the built program, setgid or not, in a folder that every user may enter.
struct ProgramCopy {
    explicit ProgramCopy(bool setgid) {
        char tmpl[] = "/tmp/kelm-setgid-XXXXXX";
        folder = mkdtemp(tmpl);
        chmod(folder.c_str(), 0755);
        path = folder + "/kelm";
        std::filesystem::copy_file(KELM_BINARY, path);
        made = !setgid || (chown(path.c_str(), 0, kProgramGroup) == 0 && chmod(path.c_str(), 02755) == 0);
    }
    ~ProgramCopy() { std::filesystem::remove_all(folder); }
    std::string folder, path;
    bool made = false;
};

// One ids line ("Gid:", "Groups:") of a process's status, without the blanks at its end.
std::string statusLine(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) != 0) continue;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        return line;
    }
    return {};
}

// A student starts a kelm that was made setgid (as the lab installation's kelm once was); at its first
// question the process holds the student's group alone: real, effective, saved and file-system group,
// and no supplementary one.
TEST(SetgidProgram, GivesItsGroupUpForGoodAtStartUp) {
    if (!canPlayTheStudent()) GTEST_SKIP() << "needs root and setpriv to play the student";
    ProgramCopy copy(true);
    ASSERT_TRUE(copy.made);
    TmuxSession t(SessionOptions().runBy({std::begin(kStudent), std::end(kStudent)}, copy.path));
    ASSERT_TRUE(t.waitFor("ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ? ", 10s, 24)) << t.dump();
    const int pid = t.programPid();
    EXPECT_EQ(statusLine(pid, "Uid:"), "Uid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(statusLine(pid, "Gid:"), "Gid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(statusLine(pid, "Groups:"), "Groups:");
    // The answer key's road too: stopped at its hidden entry.
    TmuxSession key(SessionOptions()
                        .runBy({std::begin(kStudent), std::end(kStudent)}, copy.path)
                        .arguments({"solve", "213"}));
    ASSERT_TRUE(key.waitFor("Instructor code:", 10s)) << key.dump();
    EXPECT_EQ(statusLine(key.programPid(), "Gid:"), "Gid:\t65534\t65534\t65534\t65534");
}

// Anyone but root is refused the installation's code at once, with the reason and a status of its
// own, before a code is asked; the installation's file stays as it was.
TEST(SetCodeCommand, OnlyRootSetsTheInstallationsCode) {
    if (!canPlayTheStudent()) GTEST_SKIP() << "needs root and setpriv to play the student";
    namespace fs = std::filesystem;
    const fs::path file = "/etc/kelm/override-code";
    const auto stamp = [&] {
        std::error_code ec;
        if (!fs::exists(file, ec)) return std::string("absent");
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf() << fs::last_write_time(file, ec).time_since_epoch().count();
        return ss.str();
    };
    const std::string before = stamp();
    const std::string student = "setpriv --reuid=65534 --regid=65534 --clear-groups env ";
    ProgramCopy installed(true), plain(false);
    ASSERT_TRUE(installed.made);
    // The setgid program ignores KELM_CONFIG; the plain one goes to the installation's file without it.
    for (const std::string& run :
         {"KELM_CONFIG=" + installed.folder + "/code " + installed.path, "-u KELM_CONFIG " + plain.path}) {
        const Shell r = shell("printf 'Student-1\\nStudent-1\\n' | " + student + run + " set-code");
        EXPECT_EQ(r.status, 4) << run << ": " << r.output;
        EXPECT_NE(r.output.find("kelm set-code: only root may set the instructor code of the installation "
                                "(/etc/kelm/override-code); run it as root, e.g. sudo kelm set-code; "
                                "nothing changed"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("New instructor code"), std::string::npos)
            << "asked for a code: " << r.output;
        EXPECT_EQ(stamp(), before);
        EXPECT_FALSE(std::filesystem::exists(installed.folder + "/code"));
    }
    // A file of one's own named by KELM_CONFIG (tests, a single user's machine) stays its owner's to set.
    ASSERT_EQ(chown(plain.folder.c_str(), 65534, 65534), 0);
    const Shell mine = shell("printf 'Student-1\\nStudent-1\\n' | " + student +
                             "KELM_CONFIG=" + plain.folder + "/own-code " + plain.path + " set-code");
    EXPECT_EQ(mine.status, 0) << mine.output;
    EXPECT_EQ(shell("echo Student-1 | " + student + "KELM_CONFIG=" + plain.folder + "/own-code " +
                    plain.path + " solve 849 >/dev/null")
                  .status,
              0);
}

// ---- the helper kelm-check-code ------------------------------------------------------------------

// The libraries that a program needs, from its dynamic section; and whether it names a search path.
std::set<std::string> neededLibraries(const std::string& program, bool& searchPath) {
    const Shell r = shell("readelf -d " + program);
    std::set<std::string> libs;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        if (line.find("(RPATH)") != std::string::npos || line.find("(RUNPATH)") != std::string::npos)
            searchPath = true;
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto open = line.find('['), close = line.find(']');
        if (open != std::string::npos && close > open) libs.insert(line.substr(open + 1, close - open - 1));
    }
    return libs;
}

TEST(CheckCodeHelper, LinksLibcAndLibxcryptAlone) {
    if (std::system("command -v readelf >/dev/null") != 0) GTEST_SKIP() << "needs readelf";
    bool searchPath = false;
    EXPECT_EQ(neededLibraries(KELM_CHECK_CODE_BUILT, searchPath),
              (std::set<std::string>{"libc.so.6", "libcrypt.so.1"}));
    EXPECT_FALSE(searchPath);
}

// The tests' installation of the helper: the copy built with the tests' paths, setgid to the group
// that stands for kelm, the code file root:group 0640 and the attempts folder root:group 0770, in a
// folder every user may enter. Set up under a lock, as tests run in parallel; the helper is copied
// afresh each time (renamed into place), the code file written when it does not hold the code.
constexpr const char* kLabCode = "Lab-code-77";

struct HelperInstall {
    HelperInstall() {
        namespace fs = std::filesystem;
        const std::string dir = KELM_CHECK_TEST_DIR;
        const int lock = ::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) return;
        std::error_code ec;
        fs::create_directory(dir, ec);
        fs::create_directory(dir + "/attempts", ec);
        bool ok = chown(dir.c_str(), 0, 0) == 0 && chmod(dir.c_str(), 0755) == 0 &&
                  chown((dir + "/attempts").c_str(), 0, kProgramGroup) == 0 &&
                  chmod((dir + "/attempts").c_str(), 0770) == 0;
        const std::string code = std::string(kLabCode) + " ";
        const bool holdsTheCode =
            shell("echo " + code + "| KELM_CONFIG=" + codeFile + " " + KELM_BINARY + " solve 849 >/dev/null")
                .status == 0 &&
            fs::exists(codeFile);
        if (ok && !holdsTheCode) {
            ok = shell("printf '%s\\n%s\\n' " + std::string(kLabCode) + " " + kLabCode +
                       " | KELM_CONFIG=" + codeFile + " " + KELM_BINARY + " set-code")
                     .status == 0;
        }
        ok = ok && chown(codeFile.c_str(), 0, kProgramGroup) == 0 && chmod(codeFile.c_str(), 0640) == 0;
        const std::string fresh = helper + ".new";
        fs::copy_file(KELM_CHECK_CODE_TEST, fresh, fs::copy_options::overwrite_existing, ec);
        ok = ok && !ec && chown(fresh.c_str(), 0, kProgramGroup) == 0 && chmod(fresh.c_str(), 02755) == 0 &&
             std::rename(fresh.c_str(), helper.c_str()) == 0;
        std::ifstream in(codeFile);
        std::getline(in, hash);
        ready = ok && hash.rfind("$y$", 0) == 0;
        ::close(lock);
    }
    // Forgets what a user's earlier runs left, so that his first check has no wait.
    static void forget(uid_t uid) {
        std::filesystem::remove(std::string(KELM_CHECK_TEST_DIR) + "/attempts/" + std::to_string(uid));
    }
    std::string codeFile = std::string(KELM_CHECK_TEST_DIR) + "/override-code";
    std::string helper = std::string(KELM_CHECK_TEST_DIR) + "/kelm-check-code";
    std::string hash;
    bool ready = false;
};

std::string asUser(uid_t uid) {
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=65534 --clear-groups ";
}

// One run of the helper by a user: its status, what it said, and how long it took.
struct Check {
    int status = -1;
    std::string said;
    double seconds = 0;
};

Check check(const HelperInstall& h, uid_t uid, const std::string& input, const std::string& extra = "") {
    const auto start = std::chrono::steady_clock::now();
    const Shell r = shell("printf '" + input + "' | " + extra + asUser(uid) + h.helper);
    return {r.status, r.output,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

TEST(CheckCodeHelper, AnswersByItsStatus) {
    if (!canPlayTheStudent()) GTEST_SKIP() << "needs root and setpriv to play the student";
    HelperInstall h;
    ASSERT_TRUE(h.ready);
    const uid_t user = 65511;
    HelperInstall::forget(user);
    const struct {
        std::string input, extra;
        int status;
        const char* said;
    } cases[] = {
        {std::string(kLabCode) + "\\n", "", 0, ""},
        {"lab-code-77\\n", "", 1, ""},
        {std::string(kLabCode), "", 3, "takes one code of at most 255 bytes and a line feed"},
        {std::string(kLabCode) + "\\n\\n", "", 3, "takes one code"},
        {std::string(256, 'x') + "\\n", "", 3, "takes one code"},
        {std::string(kLabCode) + "\\n", "prlimit --as=12000000 ", 2,
         "the instructor code could not be checked: its hash could not be computed (not enough memory"},
        {std::string(kLabCode) + "\\n", "", 0, ""},
    };
    for (const auto& c : cases) {
        const Check r = check(h, user, c.input, c.extra);
        EXPECT_EQ(r.status, c.status) << c.input << c.extra << ": " << r.said;
        EXPECT_NE(r.said.find(c.said), std::string::npos) << r.said;
    }
    const Shell args = shell("echo " + std::string(kLabCode) + " | " + asUser(user) + h.helper + " --help");
    EXPECT_EQ(args.status, 3) << args.output;
    EXPECT_NE(args.output.find("takes no arguments"), std::string::npos) << args.output;
    // The student reaches neither the code file nor his own attempts.
    EXPECT_NE(shell(asUser(user) + "cat " + h.codeFile).status, 0);
    EXPECT_NE(shell(asUser(user) + "ls " + KELM_CHECK_TEST_DIR + "/attempts").status, 0);
}

// However many checks a user starts at once, his wrong codes are answered one per 2 seconds, and a
// check killed before its answer does not shorten the wait; another user is not slowed, and the right
// code after wrong ones passes.
TEST(CheckCodeHelper, OneUsersGuessesComeOnePerTwoSeconds) {
    if (!canPlayTheStudent()) GTEST_SKIP() << "needs root and setpriv to play the student";
    HelperInstall h;
    ASSERT_TRUE(h.ready);
    const uid_t guesser = 65512, other = 65513, killer = 65514;
    for (const uid_t u : {guesser, other, killer}) HelperInstall::forget(u);
    const auto start = std::chrono::steady_clock::now();
    std::vector<Check> guesses(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < guesses.size(); ++i)
        threads.emplace_back([&, i] { guesses[i] = check(h, guesser, "Guess-" + std::to_string(i) + "\\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Check right = check(h, other, std::string(kLabCode) + "\\n");
    const Check wrong = check(h, other, "Guess\\n");
    for (auto& t : threads) t.join();
    const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> times;
    for (const Check& g : guesses) {
        EXPECT_EQ(g.status, 1) << g.said;
        times.push_back(g.seconds);
    }
    std::sort(times.begin(), times.end());
    EXPECT_GE(times.front(), 1.9);
    EXPECT_GE(times.back(), 11.9);  // the sixth answer 12 seconds after the first check began
    EXPECT_LT(all, 60);
    EXPECT_EQ(right.status, 0) << right.said;
    EXPECT_LT(right.seconds, 1.5);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_LT(wrong.seconds, 4.0);
    const Check after = check(h, guesser, std::string(kLabCode) + "\\n");
    EXPECT_EQ(after.status, 0) << after.said;

    // A wrong check killed before its answer: the next one still waits out the 2 seconds.
    const auto killedStart = std::chrono::steady_clock::now();
    const Shell killed = shell("printf 'Guess\\n' | " + asUser(killer) + h.helper + " & sleep 0.3; kill -9 $!; wait");
    const Check next = check(h, killer, "Guess\\n");
    EXPECT_EQ(next.status, 1);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - killedStart).count(), 3.9);
}

// A process's readable memory holds `text` somewhere.
bool memoryHolds(int pid, const std::string& text) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) throw std::runtime_error("cannot open the memory of the process");
    bool found = false;
    for (std::string line; !found && std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
        if (to - from > (1ul << 30)) continue;  // a sanitizer's shadow, never ours
        std::string region(to - from, '\0');
        const ssize_t n = ::pread(mem, region.data(), region.size(), static_cast<off_t>(from));
        if (n > 0) found = region.find(text, 0) < static_cast<size_t>(n);
    }
    ::close(mem);
    return found;
}

// The dialog as a student runs it on the installation, stopped at the hidden entry and past it: the
// process holds the student's groups alone and never the code's hash. The same dialog reading the file
// in its own process holds it, which shows that the search would find it.
TEST(CheckCodeHelper, TheDialogNeverHoldsTheGroupOrTheHash) {
    if (!canPlayTheStudent()) GTEST_SKIP() << "needs root and setpriv to play the student";
    HelperInstall h;
    ASSERT_TRUE(h.ready);
    const uid_t student = 65515;
    HelperInstall::forget(student);
    const std::string checksum = h.hash.substr(h.hash.rfind('$') + 1);
    const std::vector<std::string> throughHelper = {
        "setpriv", "--reuid=" + std::to_string(student), "--regid=65534", "--clear-groups",
        "env",     "-u",  "KELM_CONFIG"};
    const std::vector<std::string> inProcess = {"env", "KELM_CONFIG=" + h.codeFile};
    for (const bool helper : {true, false}) {
        TmuxSession t(helper ? SessionOptions().runBy(throughHelper, KELM_LAB_BINARY)
                             : SessionOptions().runBy(inProcess));
        const auto answer = [&](const std::string& a, const std::string& next) {
            t.answer(a);
            return t.waitFor(next, 10s);
        };
        ASSERT_TRUE(t.waitFor("ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ? ", 10s, 24)) << t.dump();
        ASSERT_TRUE(answer("n", "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ")) << t.dump();
        ASSERT_TRUE(answer("", "Номер варианта? ")) << t.dump();
        ASSERT_TRUE(answer("213", "Фамилия И.О.: ")) << t.dump();
        t.answer("Student");
        t.answer("T-1");
        for (const int cells : {6, 9, 9}) {
            for (int i = 0; i < cells; ++i) t.answer("1");
            ASSERT_TRUE(t.waitFor("ЕСТЬ ОШИБКИ ВВОДА (y/n)? ", 10s, 23)) << t.dump();
            t.answer("n");
        }
        ASSERT_TRUE(t.waitFor("НЕПРАВИЛЬНО ОПРЕДЕЛЕНЫ ИЛИ ВВЕДЕНЫ С ОШИБКАМИ ИСХОДНЫЕ ДАННЫЕ", 10s)) << t.dump();
        const int pid = t.programPid();
        if (helper) {
            EXPECT_EQ(statusLine(pid, "Uid:"), "Uid:\t65515\t65515\t65515\t65515");
            EXPECT_EQ(statusLine(pid, "Gid:"), "Gid:\t65534\t65534\t65534\t65534");
            EXPECT_EQ(statusLine(pid, "Groups:"), "Groups:");
        }
        EXPECT_EQ(memoryHolds(pid, checksum), !helper) << (helper ? "through the helper" : "in the process");
        if (!helper) continue;
        t.answer(kLabCode);
        ASSERT_TRUE(t.waitFor("Исходные данные для выполнения расчетов. ", 10s, 1)) << t.dump();
        EXPECT_FALSE(memoryHolds(pid, checksum));
        EXPECT_EQ(statusLine(pid, "Gid:"), "Gid:\t65534\t65534\t65534\t65534");
    }
}

// Where the installation's helper is there, a student can neither name another helper nor a code file
// of his own: KELM_CHECK_CODE is not looked at, and --config or KELM_CONFIG is refused with a reason
// by every command that checks a code (the answer key, the dialog, the server); set-code still
// writes the file it is told.
TEST(CheckCodeHelper, NoVariableOrOptionOfTheStudentSkipsTheHelper) {
    if (!canPlayTheStudent()) GTEST_SKIP() << "needs root and setpriv to play the student";
    HelperInstall h;
    ASSERT_TRUE(h.ready);
    const uid_t student = 65516;
    HelperInstall::forget(student);
    char tmpl[] = "/tmp/kelm-own-code-XXXXXX";
    const std::string own = mkdtemp(tmpl);
    chown(own.c_str(), student, 65534);
    const std::string me = asUser(student) + "env -u KELM_CONFIG HOME=" + own + " KELM_JOURNAL=off ";
    const std::string lab = std::string(KELM_LAB_BINARY);
    // A code file of the student's own, with the default code in it.
    const Shell set = shell("printf 'Mine-code-1\\nMine-code-1\\n' | " + me + "KELM_CONFIG=" + own + "/code " +
                            lab + " set-code");
    EXPECT_EQ(set.status, 0) << set.output;
    EXPECT_TRUE(std::filesystem::exists(own + "/code"));
    const std::string refused = "kelm: --config and KELM_CONFIG are refused for checking the instructor code here: "
                                "this installation checks every code through its helper " + h.helper +
                                ", against /etc/kelm/override-code alone\n";
    for (const std::string& how : {"KELM_CONFIG=" + own + "/code " + lab + " solve 213",
                                   lab + " --config " + own + "/code solve 213",
                                   "KELM_CONFIG=" + own + "/code " + lab + " serve --listen 127.0.0.1:0",
                                   "KELM_CONFIG=" + own + "/code " + lab + " --pause-step-us 0"}) {
        const Shell r = shell("echo Mine-code-1 | " + me + how);
        EXPECT_EQ(r.status, 2) << how << ": " << r.output;
        EXPECT_EQ(r.output, refused) << how;
    }
    // The helper of the student's choice is not asked: the installation's helper refuses his code.
    const Shell skip = shell("echo Mine-code-1 | " + me + "KELM_CHECK_CODE=/bin/true " + lab + " solve 213");
    EXPECT_EQ(skip.status, 1) << skip.output;
    EXPECT_NE(skip.output.find("kelm solve: wrong instructor code\n"), std::string::npos) << skip.output;
    const Shell right = shell("echo " + std::string(kLabCode) + " | " + me + "KELM_CHECK_CODE=/bin/false " + lab +
                              " solve 213 --json");
    EXPECT_EQ(right.status, 0) << right.output;
    EXPECT_NE(right.output.find("\"variant\":213"), std::string::npos) << right.output;
    std::filesystem::remove_all(own);
}

// The pid of the server's session starter (its child started as `kelm __starter`).
int starterOf(int server) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (args.find("__starter") == std::string::npos) continue;
        if (statusLine(std::stoi(name), "PPid:") == "PPid:\t" + std::to_string(server)) return std::stoi(name);
    }
    return -1;
}

// The server started by root reads the code file before it becomes its user: the hash is in the server
// alone, never in the starter or a session; the server, the starter and the session hold no group but
// their user's own, and no other process of their user can read their memory; the right code passes
// although neither user may read the file. With --session-user the starter and the sessions run as
// that user, apart from the server's, and the server still ends them.
TEST(ServerPrivileges, TheServerStartedByRootHoldsTheHashAndNothingElseCanReachIt) {
    if (!canPlayTheStudent()) GTEST_SKIP() << "needs root and setpriv to play the student";
    char tmpl[] = "/tmp/kelm-server-code-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string codeFile = dir + "/override-code";
    ASSERT_EQ(shell("printf 'Server-code-1\\nServer-code-1\\n' | KELM_CONFIG=" + codeFile + " " + KELM_BINARY +
                    " set-code").status, 0);
    std::string hash;
    std::getline(std::ifstream(codeFile), hash);
    const std::string checksum = hash.substr(hash.rfind('$') + 1);
    ASSERT_FALSE(checksum.empty());
    for (const std::string sessionUser : {"", "65532"}) {
        SCOPED_TRACE(sessionUser.empty() ? "sessions as the server's user" : "sessions as a user of their own");
        std::vector<std::string> args;
        if (!sessionUser.empty()) args = {"--session-user", sessionUser};
        kelm::e2e::WebServer server(args, 0, 0, codeFile);
        kelm::e2e::WsClient c(server.port());
        ASSERT_TRUE(c.open()) << c.error();
        std::vector<std::string> keys = {"n", "", "213", "Ivanov", "T-1"};
        for (int block = 0; block < 3; ++block) {
            if (block > 0) keys.insert(keys.end(), {"1", "1", "1"});
            for (int i = 0; i < 6; ++i) keys.push_back("1");
            keys.push_back("n");
        }
        for (const auto& a : keys) c.answer(a);
        const auto rowHas = [&](int row, const std::string& utf8) {
            return c.until(
                [&] { return c.replica.text().rowText(row).find(kelm::cp866(utf8)) != std::string::npos; });
        };
        ASSERT_TRUE(rowHas(10, "НЕПРАВИЛЬНО ОПРЕДЕЛЕНЫ")) << server.log();
        const std::string log = server.log();
        const auto at = log.find("session ");
        ASSERT_NE(at, std::string::npos) << log;
        const int session = std::atoi(log.c_str() + at + 8);
        const int starter = starterOf(server.pid());
        ASSERT_GT(session, 0) << log;
        ASSERT_GT(starter, 0);
        const std::string sessionsUid = sessionUser.empty() ? "65534" : sessionUser;
        for (const auto& [pid, what] : {std::pair{static_cast<int>(server.pid()), "the server"},
                                        std::pair{starter, "the session starter"}, std::pair{session, "a session"}}) {
            const std::string uid = pid == server.pid() ? "65534" : sessionsUid;
            EXPECT_EQ(statusLine(pid, "Uid:"), "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid) << what;
            EXPECT_EQ(statusLine(pid, "Groups:"), "Groups:") << what;
            EXPECT_EQ(memoryHolds(pid, checksum), pid == server.pid()) << what;
            // Another process of the same user, or of the other one, reads nothing of it.
            for (const std::string& user : {std::string("65534"), sessionsUid})
                EXPECT_NE(shell("setpriv --reuid=" + user + " --regid=" + user + " --clear-groups head -c 1 /proc/" +
                                std::to_string(pid) + "/environ")
                              .status,
                          0)
                    << what << " read by " << user;
        }
        // The server keeps no right but to end its sessions.
        EXPECT_EQ(statusLine(server.pid(), "CapEff:"), sessionUser.empty() ? "CapEff:\t0000000000000000"
                                                                           : "CapEff:\t0000000000000020");
        EXPECT_NE(shell("setpriv --reuid=" + sessionsUid + " --regid=" + sessionsUid + " --clear-groups cat " + codeFile)
                      .status,
                  0);
        c.answer("Server-code-1");
        EXPECT_TRUE(rowHas(1, "Исходные данные для выполнения расчетов.")) << server.log();
        // The page goes away: the server ends its session.
        c.close();
        EXPECT_TRUE(server.logShows("session " + std::to_string(session) + " ended")) << server.log();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
