// kelm as the lab installation runs it: setgid to a group of its own that only reads the code file.
// A student's kelm gives that group up at start-up, and only root sets the installation's code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tmux_session.h"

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

// A student starts the setgid program; at its first question the process holds the student's group
// alone: real, effective, saved and file-system group, and no supplementary one.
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

}  // namespace
