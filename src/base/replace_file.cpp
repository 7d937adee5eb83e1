/*
 * Carries out the replacement as a chain of system calls in which `ok` skips the remaining steps
 * after a failure and `err` holds the message to return. The new content is synced before the
 * rename and the folder after it, so the name does not reach the disk ahead of its data.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelm {

std::optional<std::string> replaceFile(const std::filesystem::path& path, std::string_view text, mode_t mode,
                                       gid_t group) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const auto errorText = [](const std::string& what, const std::string& name) {
        return what + " " + name + ": " + std::strerror(errno);
    };
    // Made beside the target because rename cannot cross file systems.
    std::string tmp = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errorText("cannot write in", folder.string());
    std::string err;
    const auto fail = [&](const std::string& what, const std::string& name) {
        // Keeps the first failure only; errno is read here, before cleanup calls can change it.
        if (err.empty()) err = errorText(what, name);
        return false;
    };
    struct stat mine {};
    bool ok = ::fstat(fd, &mine) == 0 || fail("cannot examine", tmp);
    if (ok && group != static_cast<gid_t>(-1) && group != mine.st_gid)
        ok = ::fchown(fd, static_cast<uid_t>(-1), group) == 0 || fail("cannot set the group of", tmp);
    // After the group, since fchown may clear set-ID bits; fchmod ignores the umask.
    ok = ok && (::fchmod(fd, mode) == 0 || fail("cannot set the mode of", tmp));
    std::size_t done = 0;
    // A write may be partial: if 4 of 10 bytes go out, the next starts at offset 4.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = fail("cannot write", tmp);
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    ok = ok && (::fsync(fd) == 0 || fail("cannot write", tmp));
    // close stands first so that it runs even after an earlier failure.
    ok = (::close(fd) == 0 || fail("cannot write", tmp)) && ok;
    ok = ok && (::rename(tmp.c_str(), path.c_str()) == 0 || fail("cannot replace", path.string()));
    if (!ok) {
        ::unlink(tmp.c_str());
        return err;
    }
    // The rename itself on the disk.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errorText("cannot write", folder.string());
    const bool synced = ::fsync(dir) == 0 || fail("cannot write", folder.string());
    ::close(dir);
    if (!synced) return err;
    return std::nullopt;
}

}  // namespace kelm
