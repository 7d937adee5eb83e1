/*
 * Runs a private X server and the programs shown on it as child processes, and turns its screen
 * into pixels a test can compare. The constructor makes a temporary folder, starts Xvfb and waits
 * for its display number; from then on spawn hands that display to each child. Long-running
 * programs stay in processes_ until the destructor ends them, while input and screenshots go
 * through short tools that runTool waits for, so one tool has exited before the next starts.
 */
#include "x_session.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelm::e2e {

// The channels become int before the subtraction, so 3 − 250 gives −247 and not a wrapped byte.
bool Pixel::near(Pixel o, int tolerance) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
}

Picture readPngFile(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    Picture p;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return p;
    png.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) return p;
    // The size is filled in only after the pixels are read, so a failure at either step returns a
    // 0 × 0 picture.
    p.width = static_cast<int>(png.width);
    p.height = static_cast<int>(png.height);
    p.rgb = std::move(rgb);
    return p;
}

pid_t XSession::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      int keepFd) const {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);  // its own process group, so that the session can end it with its children
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        // Clears close-on-exec on this one descriptor, so that it survives execvp under the number
        // named in argv.
        if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
        if (!display_.empty()) setenv("DISPLAY", display_.c_str(), 1);
        // putenv keeps the pointer, not a copy; the strings live in the child's memory until
        // execvp replaces it.
        for (const auto& e : environment) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Set on both sides of the fork, so the group exists whichever process runs first.
    setpgid(pid, pid);
    return pid;
}

XSession::XSession(int width, int height) {
    char tmpl[] = "/tmp/kelm-x-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // -displayfd: the server picks a free display itself and writes its number to the pipe.
    processes_.push_back(
        spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
               std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
              {}, fds[1]));
    // With this copy closed, a server that dies early gives end of file at once instead of a 20
    // second wait.
    close(fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c;
        const ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
}

XSession::~XSession() {
    // Newest first, so the programs are signalled before the X server, the first entry; the
    // negative pid reaches the whole group.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) kill(-*it, SIGTERM);
    for (const pid_t pid : processes_) {
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A child already reaped in the loop gives −1 here, so only one still running after about
        // two seconds (100 × 20 ms) is killed.
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void XSession::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    processes_.push_back(spawn(argv, environment));
}

void XSession::runTool(const std::vector<std::string>& argv) const {
    const pid_t pid = spawn(argv, {});
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv.at(0) + " failed");
}

void XSession::type(const std::string& text) {
    runTool({"xdotool", "mousemove", "20", "20"});  // no window manager: the pointer gives the focus
    runTool({"xdotool", "type", "--delay", "20", text});
}

void XSession::key(const std::string& name) {
    runTool({"xdotool", "mousemove", "20", "20"});
    runTool({"xdotool", "key", name});
}

Picture XSession::screenshot() const {
    const std::string path = dir_ + "/screenshot.png";
    runTool({"import", "-window", "root", "png:" + path});
    return readPngFile(path);
}

}  // namespace kelm::e2e
