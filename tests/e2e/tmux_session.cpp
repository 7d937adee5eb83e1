/*
 * Runs a program inside a tmux server of its own and reads back what its terminal shows. The
 * constructor writes a configuration and starts a detached session whose shell saves the terminal
 * settings, runs the program and leaves its exit status in a file. Each tmux call is a forked
 * client naming the session's socket; keys go in through send-keys, and captured text comes back
 * through a small SGR parser as cells. The waiting methods poll the screen or those files until a
 * deadline. The destructor ends the server before it deletes the temporary directory they share.
 */
#include "tmux_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KELM_BINARY
#error "KELM_BINARY must name the built program"
#endif

namespace kelm::e2e {
namespace {

struct Output {
    // Stays -1 for a program that a signal ended; 127 means that it could not be executed.
    int status = -1;
    std::string text;
};

// Runs a program (no shell) and collects its standard output.
Output run(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        // A test started from inside tmux inherits TMUX, which names that outer server; the child
        // must not pass it on.
        unsetenv("TMUX");
        std::vector<char*> args;
        // execvp wants non-const pointers; they point into argv's strings, which live until the
        // new program replaces this process.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Not exit(): the forked copy must not run the test process's exit handlers or flush its
        // buffered output a second time.
        _exit(127);
    }
    // Without this the parent itself would hold a write end, and the read loop below would never
    // see the end of the output.
    close(fds[1]);
    Output out;
    char buf[4096];
    // The output is read to its end before waitpid(): a child blocked on a full pipe would never
    // exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// A single quote closes the quoted text, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Quoting can be nested, as the constructor does with its whole command line.
std::string shellQuote(std::string_view s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that cannot be opened gives nullopt, an empty one an empty string; waitForExit() relies
// on the difference.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Palette numbers of the ANSI colour indices (ANSI: red 1, yellow 3, blue 4, cyan 6).
int paletteOfAnsi(int ansi) {
    // Swaps bits 0 and 2 and keeps the bright bit: bright red 9 becomes kOf[1] + 8 = 12. The
    // default colour -1 and numbers above 15 pass through unchanged.
    static constexpr int kOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    if (ansi < 0 || ansi > 15) return ansi;
    return kOf[ansi & 7] + (ansi & 8);
}

// One captured row with its SGR sequences, as cells.
std::vector<CellView> parseRow(std::string_view line, int cols, CellStyle& style, bool& bold) {
    std::vector<CellView> row;
    int fgAnsi = style.fg;  // the state is carried in ANSI numbers while parsing
    int bgAnsi = style.bg;
    size_t i = 0;
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
            // A sequence ends at its first byte from 0x40 to 0x7e; one that ends in anything but
            // 'm' is skipped without effect.
            size_t j = i + 2;
            while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
            if (j < line.size() && line[j] == 'm') {
                std::vector<int> p;
                std::string_view params = line.substr(i + 2, j - i - 2);
                size_t k = 0;
                // Runs at least once, so that the bare reset ESC[m yields a single 0; likewise an
                // empty field counts as 0, and "1;" gives 1 and 0.
                do {
                    size_t e = params.find(';', k);
                    if (e == std::string_view::npos) e = params.size();
                    p.push_back(e > k ? std::atoi(std::string(params.substr(k, e - k)).c_str()) : 0);
                    k = e + 1;
                } while (k <= params.size());
                for (size_t n = 0; n < p.size(); ++n) {
                    const int v = p[n];
                    if (v == 0) {
                        fgAnsi = bgAnsi = -1;
                        bold = false;
                        style.blink = false;
                    } else if (v == 1) {
                        bold = true;
                    } else if (v == 22) {
                        bold = false;
                    } else if (v == 5 || v == 6) {
                        style.blink = true;
                    } else if (v == 25) {
                        style.blink = false;
                    } else if (v >= 30 && v <= 37) {
                        fgAnsi = v - 30;
                    } else if (v >= 90 && v <= 97) {
                        fgAnsi = v - 90 + 8;
                    } else if (v == 39) {
                        fgAnsi = -1;
                    } else if (v >= 40 && v <= 47) {
                        bgAnsi = v - 40;
                    } else if (v >= 100 && v <= 107) {
                        bgAnsi = v - 100 + 8;
                    } else if (v == 49) {
                        bgAnsi = -1;
                    } else if ((v == 38 || v == 48) && n + 2 < p.size() && p[n + 1] == 5) {
                        (v == 38 ? fgAnsi : bgAnsi) = p[n + 2];
                        // Steps over the 5 and the colour number. Read as codes of their own, the
                        // tail of 38;5;1 would switch on blinking and bold.
                        n += 2;
                    }
                }
            }
            i = j + 1;
            continue;
        }
        // The first byte of a UTF-8 character tells its length: 0xd0, which starts many Cyrillic
        // letters, means 2 bytes.
        size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        CellView cell;
        cell.ch = std::string(line.substr(i, len));
        // Bold turns the foreground colours 0 to 7 into their bright forms: bold yellow 3 becomes
        // 11, which is palette 14. The background and the default colour are not affected.
        cell.style.fg = paletteOfAnsi(bold && fgAnsi >= 0 && fgAnsi < 8 ? fgAnsi + 8 : fgAnsi);
        cell.style.bg = paletteOfAnsi(bgAnsi);
        cell.style.blink = style.blink;
        row.push_back(cell);
        i += len;
    }
    // Colours stay in force until a later sequence changes them, even across rows, so the next row
    // starts from these. They go back as ANSI numbers, since palette numbers would be converted
    // twice.
    style.fg = fgAnsi;
    style.bg = bgAnsi;
    while (static_cast<int>(row.size()) < cols) row.push_back(CellView{" ", {}});
    row.resize(static_cast<size_t>(cols));
    return row;
}

// Together with the process id it makes the socket name unique, so that sessions living at the
// same time do not share a server.
std::atomic<int> sessionCount{0};

}  // namespace

TmuxSession::TmuxSession(SessionOptions options) : cols_(options.cols), rows_(options.rows) {
    const int n = sessionCount++;
    socket_ = "kelm-e2e-" + std::to_string(getpid()) + "-" + std::to_string(n);
    char tmpl[] = "/tmp/kelm-e2e-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    {
        // The block closes the file, and so flushes it, before tmux reads it.
        std::ofstream conf(dir_ + "/tmux.conf");
        conf << "set -g status off\n"
                "set -g remain-on-exit on\n"
                "set -g history-limit 0\n"
                // A clipboard write of the program fills a paste buffer (pasteBuffers()).
                "set -g set-clipboard on\n"
                // Every bell the program rings is counted in a file (bells()).
                "set -g monitor-bell on\n"
                "set -g bell-action any\n"
                "set-hook -g alert-bell 'run-shell \"echo >> "
             << dir_ << "/bells\"'\n";
    }
    // The program runs without any locale variables: its UTF-8 output must not depend on them.
    // The shell around the program survives the program's interrupt and stays on, so that the
    // terminal can be looked at as the program left it.
    printDir_ = options.printDir;
    // A directory given by the test is used as it is and outlives the session; the default one
    // goes with dir_.
    if (printDir_.empty()) {
        printDir_ = dir_ + "/print";
        std::filesystem::create_directory(printDir_);
    }
    // The signals are caught with a no-op, not ignored: a caught signal returns to its default in
    // the program, an ignored one would stay ignored there. The settings are saved before
    // options.before can change them.
    std::string cmd = "trap : INT QUIT TERM HUP; stty -a > " + shellQuote(dir_ + "/stty-before") + " 2>&1; ";
    if (!options.before.empty()) cmd += options.before + "; ";
    cmd += "env -u LANG -u LANGUAGE -u LC_ALL -u LC_CTYPE -u LC_MESSAGES TERM=" + options.term +
           " KELM_SERVER= KELM_CONFIG=" + shellQuote(dir_ + "/override-code") + " KELM_PRINT_DIR=" + shellQuote(printDir_) +
           " KELM_JOURNAL=" + shellQuote(options.journal);
    // The launcher's words precede the binary, so env starts the launcher and the program is its
    // argument.
    for (const auto& word : options.launcher) cmd += " " + shellQuote(word);
    cmd += " " + shellQuote(options.binary.empty() ? std::string(KELM_BINARY) : options.binary);
    if (options.pauseStepZero) cmd += " --pause-step-us 0";
    for (const auto& a : options.args) cmd += " " + shellQuote(a);
    if (!options.stdinFrom.empty()) cmd += " < " + shellQuote(options.stdinFrom);
    // $? is saved first because stty would overwrite it. The status is written under another name
    // and moved into place last: whoever sees the file finds it whole, with the settings already
    // saved.
    cmd += "; s=$?; stty -a > " + shellQuote(dir_ + "/stty") + " 2>&1; echo $s > " +
           shellQuote(dir_ + "/st") + "; mv " + shellQuote(dir_ + "/st") + " " +
           shellQuote(dir_ + "/status") + "; exec sleep 600";
    tmux({"-f", dir_ + "/tmux.conf", "new-session", "-d", "-s", "kelm", "-x", std::to_string(cols_), "-y",
          std::to_string(rows_), "sh -c " + shellQuote(cmd)});
}

int TmuxSession::bells() const {
    std::ifstream in(dir_ + "/bells");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Counts from the start of the session, so bells rung before the call are included and more than
// `count` is also a success.
bool TmuxSession::waitForBells(int count, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (bells() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> TmuxSession::printedFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec a directory that cannot be read gives an empty list, not an exception.
    for (const auto& e : std::filesystem::directory_iterator(printDir_, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TmuxSession::~TmuxSession() {
    // Unchecked, because the server may already be gone and an exception leaving a destructor
    // would end the test process.
    tmux({"kill-server"}, false);
    run({"rm", "-rf", dir_});
}

std::string TmuxSession::tmux(const std::vector<std::string>& args, bool check) const {
    std::vector<std::string> argv{"tmux", "-L", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    const Output out = run(argv);
    if (check && out.status != 0) throw std::runtime_error("tmux " + args.at(0) + " failed");
    return out.text;
}

void TmuxSession::sendKeys(std::string_view literal) {
    // -l sends the text as characters: "Enter" is typed as five letters here, while sendKey() has
    // tmux look it up as a key name.
    tmux({"send-keys", "-t", "kelm", "-l", std::string(literal)});
}

void TmuxSession::sendEnter() {
    tmux({"send-keys", "-t", "kelm", "Enter"});
}

void TmuxSession::sendKey(std::string_view tmuxKey) {
    tmux({"send-keys", "-t", "kelm", std::string(tmuxKey)});
}

void TmuxSession::resize(int cols, int rows) {
    tmux({"resize-window", "-t", "kelm", "-x", std::to_string(cols), "-y", std::to_string(rows)});
    // cells() shapes its result by these, so they change only once tmux has accepted the new size.
    cols_ = cols;
    rows_ = rows;
}

// Takes the first child of the pane's shell. While a command of options.before still runs, that
// command is the child found, so wait for the program's own output first.
int TmuxSession::programPid() const {
    const std::string shell = tmux({"display-message", "-p", "-t", "kelm", "#{pane_pid}"});
    const int pid = std::atoi(shell.c_str());
    const auto children =
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    const int child = children ? std::atoi(children->c_str()) : 0;
    if (child <= 0) throw std::runtime_error("the program is not running");
    return child;
}

void TmuxSession::signalProgram(int sig) {
    kill(programPid(), sig);
}

std::vector<std::vector<CellView>> TmuxSession::cells() const {
    // -e keeps the colour sequences and -N the trailing spaces, whose background matters.
    const std::string text = tmux({"capture-pane", "-p", "-e", "-N", "-t", "kelm"});
    std::vector<std::vector<CellView>> rows;
    CellStyle style;
    bool bold = false;
    size_t pos = 0;
    // Always gives rows_ rows: when the captured text runs out, the rest are parsed from empty
    // lines.
    while (static_cast<int>(rows.size()) < rows_) {
        size_t end = text.find('\n', pos);
        const std::string_view line =
            pos < text.size() ? std::string_view(text).substr(pos, end == std::string::npos ? end : end - pos)
                              : std::string_view();
        rows.push_back(parseRow(line, cols_, style, bold));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return rows;
}

std::vector<std::string> TmuxSession::screen() const {
    std::vector<std::string> out;
    for (const auto& r : cells()) {
        std::string s;
        for (const auto& c : r) s += c.ch;
        out.push_back(s);
    }
    return out;
}

std::string TmuxSession::row(int r) const {
    // Rows count from 1, as on the terminal; a number outside the screen throws out_of_range.
    return screen().at(static_cast<size_t>(r - 1));
}

std::string TmuxSession::dump() const {
    std::string s = "screen:\n";
    int n = 1;
    for (const auto& r : screen()) {
        s += (n < 10 ? " " : "") + std::to_string(n) + "|" + r + "|\n";
        ++n;
    }
    return s;
}

// Row 1 is the top; 0 or less searches all rows. Each row is searched by itself, so text that
// wraps onto the next is not found. The screen is read before the clock, so even a zero timeout
// looks once.
bool TmuxSession::waitFor(std::string_view text, std::chrono::milliseconds timeout, int row) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto rows = screen();
        if (row > 0) {
            if (rows.at(static_cast<size_t>(row - 1)).find(text) != std::string::npos) return true;
        } else {
            for (const auto& r : rows)
                if (r.find(text) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool TmuxSession::waitForGone(std::string_view text, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool present = false;
        for (const auto& r : screen()) present = present || r.find(text) != std::string::npos;
        if (!present) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<int> TmuxSession::waitForExit(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The status is the shell's: a program killed by SIGTERM gives 128 + 15 = 143.
        if (const auto s = readFile(dir_ + "/status")) return std::atoi(s->c_str());
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

std::string TmuxSession::sttyBefore() const {
    return readFile(dir_ + "/stty-before").value_or("");
}

// Complete once waitForExit() has returned a status; empty as long as the file does not exist.
std::string TmuxSession::sttyAfterExit() const {
    return readFile(dir_ + "/stty").value_or("");
}

bool TmuxSession::cursorVisible() const {
    return tmux({"display-message", "-p", "-t", "kelm", "#{cursor_flag}"}).rfind("1", 0) == 0;
}

std::pair<int, int> TmuxSession::cursor() const {
    const std::string at = tmux({"display-message", "-p", "-t", "kelm", "#{cursor_y} #{cursor_x}"});
    int y = -1, x = -1;
    std::sscanf(at.c_str(), "%d %d", &y, &x);
    // tmux counts from 0, the result is row and column from 1: "23 5" becomes {24, 6}. An answer
    // that cannot be parsed gives {0, 0}.
    return {y + 1, x + 1};
}

std::string TmuxSession::wholeBuffer() const {
    std::string all = tmux({"capture-pane", "-p", "-e", "-N", "-S", "-", "-E", "-", "-t", "kelm"});
    // Adds the other screen's contents, if there is one; its absence is no error.
    all += tmux({"capture-pane", "-p", "-e", "-N", "-a", "-q", "-t", "kelm"}, false);
    return all;
}

std::string TmuxSession::paneTitle() const {
    return tmux({"display-message", "-p", "-t", "kelm", "#{pane_title}"});
}

std::string TmuxSession::pasteBuffers() const {
    return tmux({"list-buffers"}, false);
}

bool TmuxSession::alternateScreen() const {
    return tmux({"display-message", "-p", "-t", "kelm", "#{alternate_on}"}).rfind("1", 0) == 0;
}

}  // namespace kelm::e2e
