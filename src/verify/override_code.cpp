// The instructor override code, held as a yescrypt hash (libcrypt).
#include "verify/override_code.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/cp866.h"
#include "base/utf8_decoder.h"

namespace kelm {
namespace {

// The hash of the documented default code, which applies while no config file has been written.
constexpr const char* kDefaultHash =
    "$y$j9T$dFlT4f.uxvljYcU8Jw63Y.$3CC.kt54qgZCNjnKn/7JvlCmOhVey.e25GmoMAeLMq9";

// Hashes `key` with the setting (or full hash) `setting`; empty on failure.
std::string cryptWith(const std::string& key, const std::string& setting) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_rn(key.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    if (h == nullptr || h[0] == '*') return {};
    return h;
}

bool equalInConstantTime(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string errorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string overrideCodeConfigPath() {
    // The environment cannot choose the file of a setuid or setgid process (secure_getenv gives
    // nothing there): the lab installation's binary reads the installation's file only.
    if (const char* p = secure_getenv("KELM_CONFIG"); p != nullptr && *p != '\0') return p;
    // One file for the whole installation, writable by its administrator only: a per-user file would
    // let every student set a code of his own.
    return installationCodeFile();
}

const char* installationCodeFile() {
    return "/etc/kelm/override-code";
}

OverrideCode OverrideCode::load() {
    return load(overrideCodeConfigPath());
}

OverrideCode OverrideCode::load(const std::string& path) {
    // Not following a symbolic link, not waiting on a FIFO or a device, not handed to a child.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return fromHash(kDefaultHash);  // no config: the documented default
        return refuseAll(errorText("cannot read", path));
    }
    std::string text;
    std::string problem;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        problem = errorText("cannot examine", path);
    } else if (!S_ISREG(st.st_mode)) {
        problem = path + " is not a regular file";
    } else {
        char buf[kMaxConfigBytes + 1];
        while (text.size() <= kMaxConfigBytes) {
            const ssize_t n = ::read(fd, buf, sizeof buf - text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                problem = errorText("cannot read", path);
                break;
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (!problem.empty()) return refuseAll(problem);
    return fromConfigText(text, path);
}

OverrideCode OverrideCode::fromConfigText(std::string_view text, const std::string& path) {
    if (text.size() > kMaxConfigBytes)
        return refuseAll(path + " is longer than " + std::to_string(kMaxConfigBytes) + " bytes");
    // One line with the hash; blanks around it and empty lines after it are allowed.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t begin = 0;
    while (begin < text.size() && blank(text[begin]) && text[begin] != '\n') ++begin;
    std::size_t end = begin;
    while (end < text.size() && text[end] > ' ' && text[end] < 127) ++end;
    const std::string hash(text.substr(begin, end - begin));
    bool rest = true;
    for (std::size_t i = end; i < text.size(); ++i) rest = rest && blank(text[i]);
    if (hash.empty() || !rest) return refuseAll(path + " holds no code hash");
    return fromHash(hash);
}

OverrideCode OverrideCode::fromHash(std::string hash) {
    OverrideCode c;
    c.hash_ = std::move(hash);
    return c;
}

OverrideCode OverrideCode::refuseAll(std::string reason) {
    OverrideCode c;
    c.problem_ = std::move(reason);
    return c;
}

bool OverrideCode::matches(std::string_view typed) const {
    if (!problem_.empty() || hash_.empty() || typed.find('\0') != std::string_view::npos) return false;
    const std::string h = cryptWith(std::string(typed), hash_);
    return !h.empty() && equalInConstantTime(h, hash_);
}

std::optional<std::string> storeOverrideCode(std::string_view code, std::optional<gid_t> readers,
                                             const std::string& pathName) {
    if (code.empty()) return std::string("the code must not be empty");
    // The hidden entry stores code page 866 characters and reads its answer as a text (leading
    // blanks skipped, ended by a comma, quotes removed): the code is hashed as the entry will hold
    // it, and a code that could never be typed there is refused.
    std::string held;
    bool typeable = true;
    for (const Utf8Result& r : decodeUtf8(code)) {
        const auto byte = r.kind == Utf8Result::Character ? cp866OfUnicode(r.cp) : std::nullopt;
        typeable = typeable && byte && *byte != ',' && *byte != '"';
        if (byte) held += static_cast<char>(*byte);
    }
    typeable = typeable && !held.empty() && held.size() <= 255 && held.front() != ' ' && held.back() != ' ';
    if (!typeable) {
        return std::string(
            "the code may hold only letters (Latin or Russian), digits and the signs of the keyboard "
            "(no comma, no double quote, no blank at either end, at most 255 characters)");
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
        return std::string("cannot make a salt: ") + std::strerror(errno);
    }
    const std::string hash = cryptWith(held, setting);
    if (hash.empty()) return std::string("cannot hash the code");

    const std::filesystem::path path = pathName;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return "cannot create " + folder.string() + ": " + ec.message();

    // A fresh file of its own in the same folder (never a name someone else could have planted),
    // renamed over the old one when it is complete and on the disk.
    std::string tmp = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errorText("cannot write in", folder.string());
    std::string err;
    const auto fail = [&](const std::string& what, const std::string& name) {
        if (err.empty()) err = errorText(what, name);
        return false;
    };
    // The replaced file's group keeps its right to read (a setgid installation reads through it).
    mode_t mode = 0600;
    gid_t group = static_cast<gid_t>(-1);
    if (readers) {
        mode = 0640;
        group = *readers;
    } else if (struct stat old{}; ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode |= old.st_mode & S_IRGRP;
        group = old.st_gid;
    }
    struct stat mine {};
    bool ok = ::fstat(fd, &mine) == 0 || fail("cannot examine", tmp);
    if (ok && group != static_cast<gid_t>(-1) && group != mine.st_gid)
        ok = ::fchown(fd, static_cast<uid_t>(-1), group) == 0 || fail("cannot set the group of", tmp);
    ok = ok && (::fchmod(fd, mode) == 0 || fail("cannot set the mode of", tmp));
    const std::string text = hash + "\n";
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = fail("cannot write", tmp);
        } else {
            done += static_cast<size_t>(n);
        }
    }
    ok = ok && (::fsync(fd) == 0 || fail("cannot write", tmp));
    ok = (::close(fd) == 0 || fail("cannot write", tmp)) && ok;
    ok = ok && (::rename(tmp.c_str(), path.c_str()) == 0 || fail("cannot replace", path.string()));
    if (!ok) {
        ::unlink(tmp.c_str());
        return err;
    }
    // The rename itself on the disk.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        const bool synced = ::fsync(dir) == 0 || fail("cannot write", folder.string());
        ::close(dir);
        if (!synced) return err;
    } else {
        return errorText("cannot write", folder.string());
    }
    return std::nullopt;
}

}  // namespace kelm
