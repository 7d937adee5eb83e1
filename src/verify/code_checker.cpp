// Checking a typed instructor code: in this process, or through the installation's setgid helper.
#include "verify/code_checker.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check_code/code_check.h"

namespace kelm {

// Answers whether a typed instructor code is right, either in this process or by running a helper
// program. The factories at the end pick the checker from the config path, the helper's presence
// and, for makeOwnCodeChecker, whether this process may open the file. The helper gets the code as
// one line on standard input, gives its verdict as exit status and its reason on standard error.
// Both checking classes clear problem_ at the start of a check, so that problem() speaks only of
// the latest one.
CodeVerdict InProcessCodeChecker::check(std::string_view typedCp866) {
    problem_.clear();
    const CodeVerdict verdict = code_.check(typedCp866);
    if (verdict == CodeVerdict::Unchecked)
        problem_ = code_.problem().empty() ? KELM_NO_HASH_COMPUTED
                                           : "every instructor code is refused: " + code_.problem();
    return verdict;
}

namespace {

// The helper's reason: its first line without its name, with no control characters.
std::string reasonOf(const std::string& said) {
    // Without a newline find gives npos and the whole text is kept. For example "kelm-check-code:
    // bad\tfile\nmore" becomes "bad?file".
    std::string line = said.substr(0, said.find('\n'));
    const std::string name = "kelm-check-code: ";
    if (line.rfind(name, 0) == 0) line.erase(0, name.size());
    for (char& c : line)
        if (static_cast<unsigned char>(c) < ' ' || c == 127) c = '?';
    return line;
}

}  // namespace

// Runs one helper process per call. Every failure to get a verdict ends as Unchecked with problem_
// set, so that it is not mistaken for a wrong code.
CodeVerdict HelperCodeChecker::check(std::string_view typedCp866) {
    problem_.clear();
    // What the helper could not take cannot be any stored code.
    if (typedCp866.size() > KELM_MAX_CODE_BYTES || typedCp866.find('\0') != std::string_view::npos ||
        typedCp866.find('\n') != std::string_view::npos)
        return CodeVerdict::Wrong;
    const std::string cannot = "the instructor code could not be checked: ";
    int request[2], said[2];
    // A socket pair, not a pipe, because send with MSG_NOSIGNAL works only on sockets: a helper
    // that exits early then gives an error here, where a pipe would raise SIGPIPE in this process.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request) != 0) {
        problem_ = cannot + std::strerror(errno);
        return CodeVerdict::Unchecked;
    }
    if (::pipe2(said, O_CLOEXEC) != 0) {
        problem_ = cannot + std::strerror(errno);
        ::close(request[0]);
        ::close(request[1]);
        return CodeVerdict::Unchecked;
    }
    // The code on the helper's standard input, its reason on a pipe of ours; nothing of this
    // process's signal handling or environment passed on.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, request[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, said[1], STDERR_FILENO);
    // File actions run in the order added, so this must follow the dup2 calls: by now the needed
    // ends are copied to descriptors 0 and 2.
    posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);  // nothing else of this process's
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals would otherwise survive the exec.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags posix_spawn ignores both signal sets.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* const argv[] = {program_.data(), nullptr};
    char* const envp[] = {nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, which is why the message uses spawned and not
    // errno.
    const int spawned = ::posix_spawn(&pid, program_.c_str(), &files, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    ::close(request[1]);
    ::close(said[1]);
    if (spawned != 0) {
        ::close(request[0]);
        ::close(said[0]);
        problem_ = cannot + "cannot run " + program_ + ": " + std::strerror(spawned);
        return CodeVerdict::Unchecked;
    }

    std::string line(typedCp866);
    line += '\n';
    // send may take only part of the line, so the loop goes on from done.
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::send(request[0], line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the helper is gone: its status tells
        done += static_cast<std::size_t>(n);
    }
    // A plain memset before the string dies could be optimized away. This clears only the local
    // copy; the caller's buffer is untouched.
    explicit_bzero(line.data(), line.size());
    ::close(request[0]);

    std::string reason;
    char buf[512];
    // End of file arrives only because this process closed its own copy of the write end after the
    // spawn; with it open, read would wait forever.
    for (;;) {
        const ssize_t n = ::read(said[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit the data is still read but dropped, so the helper cannot block on a full
        // pipe. The size is tested before appending, so at most 1023 + 512 = 1535 bytes are kept.
        if (reason.size() < 1024) reason.append(buf, static_cast<std::size_t>(n));
    }
    ::close(said[0]);
    int status = 0;
    // Waiting comes after the pipe is drained; the other way round, a helper stuck on a full pipe
    // would never exit.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            problem_ = cannot + program_ + " gave no answer";
            return CodeVerdict::Unchecked;
        }
    }
    // Death by a signal becomes -1, which no exit status can equal.
    const int answer = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (answer == KELM_CHECK_ACCEPTED) return CodeVerdict::Accepted;
    if (answer == KELM_CHECK_WRONG) return CodeVerdict::Wrong;
    // An Unchecked status without a reason falls through to the last branch, so that the user
    // still gets a sentence.
    if (answer == KELM_CHECK_UNCHECKED && !reason.empty()) {
        problem_ = reasonOf(reason);
    } else if (answer == KELM_CHECK_BAD_REQUEST) {
        problem_ = cannot + program_ + " refused the request: " + reasonOf(reason);
    } else {
        problem_ = cannot + program_ + " ended without an answer";
    }
    return CodeVerdict::Unchecked;
}

namespace {

// The path sits in a function-local static, returned by reference so that the test hook can
// replace it for all later lookups.
std::string& builtHelper() {
    static std::string helper = KELM_CHECK_CODE_HELPER;
    return helper;
}

}  // namespace

std::string codeCheckHelper() {
    struct stat st {};
    // Tests presence only; a file that cannot be run shows up later as a spawn error in check.
    if (::stat(builtHelper().c_str(), &st) == 0) return builtHelper();
    return {};
}

void useCheckCodeHelperForTests(std::string program) {
    builtHelper() = std::move(program);
}

std::string refusedCodeFile(const std::string& path) {
    // Paths are compared as text: another spelling of the same file counts as another file.
    if (path == installationCodeFile()) return {};
    const std::string helper = codeCheckHelper();
    if (helper.empty()) return {};
    return "--config and KELM_CONFIG are refused for checking the instructor code here: this installation "
           "checks every code through its helper " +
           helper + ", against " + installationCodeFile() + " alone";
}

std::unique_ptr<CodeChecker> makeCodeChecker(const std::string& path) {
    if (std::string refused = refusedCodeFile(path); !refused.empty())
        return std::make_unique<RefusingCodeChecker>(std::move(refused));
    // Where a helper was found above, only the installation's path gets this far; other paths go
    // on to the in-process reading.
    if (path == installationCodeFile()) {
        if (std::string helper = codeCheckHelper(); !helper.empty())
            return std::make_unique<HelperCodeChecker>(std::move(helper));
    }
    return std::make_unique<InProcessCodeChecker>(OverrideCode::load(path));
}

std::unique_ptr<CodeChecker> makeOwnCodeChecker(const std::string& path) {
    if (std::string refused = refusedCodeFile(path); !refused.empty())
        return std::make_unique<RefusingCodeChecker>(std::move(refused));
    // The open only probes permission and is closed at once. O_NONBLOCK keeps a FIFO at this path
    // from hanging the call.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // Evaluated before close, which could change errno. A missing file is not a refusal and goes
    // on to OverrideCode::load.
    const bool refused = fd < 0 && (errno == EACCES || errno == EPERM);
    if (fd >= 0) ::close(fd);
    if (refused && path == installationCodeFile())
        if (std::string helper = codeCheckHelper(); !helper.empty())
            return std::make_unique<HelperCodeChecker>(std::move(helper));
    return std::make_unique<InProcessCodeChecker>(OverrideCode::load(path));
}

void warnOfTheDefaultCode(const char* program, const std::string& path) {
    struct stat st {};
    // errno is read only after lstat has failed. Only ENOENT warns, since a permission error does
    // not show that no code is set; lstat makes a dangling link count as present.
    if (path != installationCodeFile() || ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
    std::fprintf(stderr,
                 "%s: warning: no instructor code has been set, so that the default code, which every "
                 "copy of kelm knows, is in force; set one as root: sudo kelm set-code\n",
                 program);
}

}  // namespace kelm
