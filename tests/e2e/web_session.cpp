/*
 * Runs a server process and a browser driver process as children of the test and talks to them
 * over pipes and log files. Both constructors make a temporary folder, fork, redirect the child's
 * standard streams and exec; the destructors end the child, reap it and then delete the folder.
 * The server is observed through its first output line, which yields the port, and through its log
 * file, which is read afresh at each query. The browser is driven by one JSON line per command and
 * one per answer, so calls on it must not overlap. Problems are mostly recorded as gtest failures
 * while the code carries on with a default result.
 */
#include "web_session.h"

#include <algorithm>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../png_file.h"

namespace kelm::e2e {
namespace {

namespace fs = std::filesystem;

// mkdtemp creates the folder with mode 0700, so the mode is widened to 0755: a server that runs as
// another user must be able to enter it and reach its binary.
std::string makeTempDir(const char* prefix) {
    std::string t = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp overwrites the six X's in place, which is why it gets the string's own writable
    // buffer.
    if (!::mkdtemp(t.data())) ADD_FAILURE() << "mkdtemp";
    ::chmod(t.c_str(), 0755);
    return t;
}

// A file that cannot be opened gives an empty string, not an error.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads from the descriptor until `done` holds for what was read, at most `timeout`.
template <class Done>
bool readUntil(int fd, std::string& buffer, Done done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(buffer)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop head, where the remaining time is
        // worked out again, so interruptions do not lengthen the total wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file or a read error ends the wait at once instead of at the deadline.
        if (n <= 0) return done(buffer);
        buffer.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Polls for the child's end and reaps it. Returns the exit status, 128 plus the signal number for
// a killed child (SIGTERM, 15, gives 143), or -1 when the time runs out, in which case the child
// is still not reaped.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

// `why` is written just before a false result and must not be null; on success it is left as it
// was.
bool browserAvailable(std::string* why) {
    const std::string modules = std::string(KELM_SOURCE_DIR) + "/tools/browser/node_modules/puppeteer-core";
    if (::access("/usr/bin/chromium", X_OK) != 0) return *why = "no /usr/bin/chromium (bash tools/deps)", false;
    if (!fs::exists(modules)) return *why = "no puppeteer-core in tools/browser (bash tools/deps)", false;
    if (std::system("command -v node >/dev/null 2>&1") != 0) return *why = "no node (bash tools/deps)", false;
    return true;
}

// ---- the server -----------------------------------------------------------------------------------

WebServer::WebServer(std::vector<std::string> extraArgs, int port, long descriptors, const std::string& codeFile) {
    dir_ = makeTempDir("kelm-serve-");
    const std::string binary = dir_ + "/kelm";
    fs::copy_file(KELM_BINARY, binary);
    ::chmod(binary.c_str(), 0755);
    // Both ends are close-on-exec, but dup2 clears that flag on the copy, so the server keeps
    // descriptor 1 and loses the originals at exec.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    std::vector<std::string> args = {binary, "serve", "--listen", "127.0.0.1:" + std::to_string(port),
                                     "--pause-step-us", "0"};
    if (::geteuid() == 0) args.insert(args.end(), {"--user", "nobody"});
#ifdef KELM_SANITIZED
    // AddressSanitizer reserves terabytes of address space: a limit of it would stop every session.
    args.insert(args.end(), {"--session-memory-mb", "0"});
#endif
    // The journal's spool in a folder of the server's own (the user it becomes has no home folder).
    if (std::find(extraArgs.begin(), extraArgs.end(), "--spool") == extraArgs.end()) {
        // The spool is writable for everyone because under root the server is told to run as
        // `nobody`, who does not own this folder.
        const std::string spool = dir_ + "/spool";
        fs::create_directory(spool);
        ::chmod(spool.c_str(), 0777);
        args.insert(args.end(), {"--spool", spool});
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const std::string errPath = dir_ + "/server.log";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::setenv("KELM_CONFIG", codeFile.c_str(), 1);
        // The limit is lowered after the log is opened and applies to the child alone; the test
        // process keeps its own.
        if (descriptors > 0) {
            const rlimit r{static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
            if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(126);
        }
        // argv holds pointers into the strings of `args`, which must stay unchanged until exec;
        // execv needs the closing null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its copy of the write end, so a server that dies before printing a
    // line shows up as end of file, without the full 20 s wait.
    std::string text;
    const bool listening =
        readUntil(out[0], text, [](const std::string& s) { return s.find('\n') != std::string::npos; }, 20s);
    ::close(out[0]);
    const auto at = text.find("127.0.0.1:");
    // After this failure port_ stays 0 but pid_ is set, so the destructor still stops whatever was
    // forked.
    if (!listening || at == std::string::npos) {
        ADD_FAILURE() << "the server did not start: " << text << log();
        return;
    }
    port_ = std::atoi(text.c_str() + at + 10);
    startLine_ = text.substr(0, text.find('\n'));
}

WebServer::~WebServer() {
    // Skipped when the test has already called stop(), so a test that ends the server itself
    // checks the status itself.
    if (pid_ > 0) {
        const int status = stop(SIGTERM);
        EXPECT_EQ(status, 0) << "the server ends at SIGTERM with status 0\n" << log();
    }
    // The server and its sessions write their sanitizer reports there too.
    const std::string l = log();
    // The log is searched after the server has ended and before the folder that holds it is
    // removed.
    EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
    EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string WebServer::log() const { return fileText(dir_ + "/server.log"); }

std::vector<pid_t> WebServer::sessions() const {
    std::vector<pid_t> pids;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
        // The number is read 8 characters on, past "session ": a line with "session 4321 started"
        // gives 4321.
        const auto at = line.find("session ");
        if (at != std::string::npos && line.find(" started") != std::string::npos)
            pids.push_back(static_cast<pid_t>(std::atol(line.c_str() + at + 8)));
    }
    return pids;
}

bool WebServer::logShows(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Resets pid_, so a second call returns -1 without signalling a process id that may since have
// been reused. A server that outlasts 20 s is killed, which fails the test and normally returns
// 137.
int WebServer::stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = waitFor(pid_, 20s);
    if (status < 0) {
        ::kill(pid_, SIGKILL);
        status = waitFor(pid_, 20s);
        ADD_FAILURE() << "the server did not stop at signal " << sig;
    }
    pid_ = -1;
    return status;
}

// ---- the browser ----------------------------------------------------------------------------------

Browser::Browser(const std::string& downloadDir) {
    dir_ = makeTempDir("kelm-browser-");
    int in[2], out[2];
    // Close-on-exec also keeps these ends out of programs started later; a stray copy of a write
    // end would hold back the end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    const std::string driver = std::string(KELM_SOURCE_DIR) + "/tests/e2e/web_driver.mjs";
    const std::string modules = std::string(KELM_SOURCE_DIR) + "/tools/browser/node_modules";
    const std::string errPath = dir_ + "/driver.log";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::setenv("KELM_PUPPETEER_DIR", modules.c_str(), 1);
        if (!downloadDir.empty()) ::setenv("KELM_DOWNLOAD_DIR", downloadDir.c_str(), 1);
        // The browser under test is not a sanitized program.
        ::unsetenv("LD_PRELOAD");
        ::execlp("node", "node", driver.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

Browser::~Browser() {
    if (pid_ > 0) {
        const std::string quit = "{\"cmd\":\"quit\"}\n";
        if (::write(in_, quit.data(), quit.size()) < 0) {
        }
        ::close(in_);
        // A driver that does not leave within 20 s after the quit line and the closed input is
        // killed, then reaped by the second wait.
        if (waitFor(pid_, 20s) < 0) {
            ::kill(pid_, SIGKILL);
            waitFor(pid_, 5s);
        }
        ::close(out_);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

nlohmann::json Browser::command(const nlohmann::json& c, std::chrono::milliseconds timeout) {
    // dump() without indentation escapes line breaks inside strings, so the appended one is the
    // sole newline and marks the end of the command.
    const std::string line = c.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ADD_FAILURE() << "the browser's driver is gone: " << fileText(dir_ + "/driver.log");
        return nlohmann::json::object();
    }
    if (!readUntil(out_, buffer_, [](const std::string& s) { return s.find('\n') != std::string::npos; }, timeout)) {
        ADD_FAILURE() << "no answer to " << c.dump() << ": " << fileText(dir_ + "/driver.log");
        return nlohmann::json::object();
    }
    const auto nl = buffer_.find('\n');
    // With exceptions turned off, malformed text gives a discarded value. That is tested before
    // value() below, which throws on anything but an object.
    nlohmann::json answer = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
    // Bytes after the newline stay in buffer_ for the next command.
    buffer_.erase(0, nl + 1);
    if (answer.is_discarded() || !answer.value("ok", false))
        ADD_FAILURE() << c.dump().substr(0, 200) << ": " << (answer.is_discarded() ? "?" : answer.dump());
    // The lists are replaced, not extended, by what an answer carries; an answer without them
    // leaves the earlier ones.
    if (answer.contains("errors")) errors_ = answer["errors"].get<std::vector<std::string>>();
    if (answer.contains("warnings")) warnings_ = answer["warnings"].get<std::vector<std::string>>();
    return answer;
}

// An empty string presses Enter alone, which is how tests accept a default.
void Browser::answer(const std::string& utf8) {
    if (!utf8.empty()) type(utf8);
    key("Enter");
}

void Browser::answers(const std::vector<std::string>& lines) {
    for (const auto& l : lines) answer(l);
}

Browser::Screen Browser::screen() {
    Screen s;
    const nlohmann::json a = command({{"cmd", "screen"}});
    // Without a screen in the answer the caller gets the defaults: an empty text grid, not
    // connected.
    if (!a.contains("screen") || a["screen"].is_null()) return s;
    const auto& j = a["screen"];
    const auto cells = j["cells"].get<std::vector<int>>();
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) {
            // The cells come row by row as pairs of character and attribute. Row 2, column 3 is
            // cell 82, so its pair starts at index 164; 25 rows of 80 need 4000 numbers.
            const std::size_t i = 2 * static_cast<std::size_t>((r - 1) * 80 + (c - 1));
            s.text.at(r, c) = Cell{static_cast<unsigned char>(cells[i]), static_cast<std::uint8_t>(cells[i + 1])};
        }
    s.mode = j["mode"].get<int>() == 1 ? ScreenMode::Graphics : ScreenMode::Text;
    // The page counts rows and columns from 0, Screen from 1.
    s.cursorRow = j["cursor"]["row"].get<int>() + 1;
    s.cursorCol = j["cursor"]["col"].get<int>() + 1;
    s.cursorShown = j["cursor"]["shown"].get<bool>();
    s.connected = j["connected"].get<bool>();
    // endStatus stays empty while the session has not ended, which keeps that apart from an end
    // with status 0.
    if (!j["ended"].is_null()) s.endStatus = j["ended"]["status"].get<int>();
    s.notice = j["notice"].get<std::string>();
    s.beeps = j["beeps"].get<long>();
    s.prints = j["prints"].get<long>();
    return s;
}

RgbImage Browser::shot() {
    // The counter gives each shot a new name, so a picture left from an earlier call cannot be
    // taken for this one.
    const std::string path = dir_ + "/shot-" + std::to_string(shots_++) + ".png";
    command({{"cmd", "shot"}, {"path", path}});
    RgbImage img = testing_png::readPngFile(path);
    std::error_code ec;
    fs::remove(path, ec);
    return img;
}

Browser::Status Browser::status() {
    const nlohmann::json a = command({{"cmd", "status"}});
    return {a.value("shown", false), a.value("text", std::string()), a.value("button", false)};
}

}  // namespace kelm::e2e
