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
#include <fstream>
#include <memory>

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
    if (const char* p = std::getenv("KELM_CONFIG"); p != nullptr && *p != '\0') return p;
    // One file for the whole installation, writable by its administrator only: a per-user file would
    // let every student set a code of his own.
    return "/etc/kelm/override-code";
}

OverrideCode OverrideCode::load() {
    std::ifstream in(overrideCodeConfigPath());
    if (!in) return fromHash(kDefaultHash);
    // A config file that holds no hash lets no code through rather than falling back to the default.
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return fromHash(line);
}

OverrideCode OverrideCode::fromHash(std::string hash) {
    OverrideCode c;
    c.hash_ = std::move(hash);
    return c;
}

bool OverrideCode::matches(std::string_view typed) const {
    if (hash_.empty() || typed.find('\0') != std::string_view::npos) return false;
    const std::string h = cryptWith(std::string(typed), hash_);
    return !h.empty() && equalInConstantTime(h, hash_);
}

std::optional<std::string> storeOverrideCode(std::string_view code) {
    if (code.empty()) return std::string("the code must not be empty");
    // The hidden entry takes only the characters 32 to 126 and reads its answer as a text (leading
    // blanks skipped, ended by a comma, quotes removed): a code outside that could never be typed.
    bool typeable = code.size() <= 255 && code.front() != ' ' && code.back() != ' ';
    for (const char c : code) typeable = typeable && c >= 32 && c <= 126 && c != ',' && c != '"';
    if (!typeable) {
        return std::string(
            "the code may hold only Latin letters, digits and the signs of the keyboard "
            "(no comma, no double quote, no blank at either end, at most 255 characters)");
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
        return std::string("cannot make a salt: ") + std::strerror(errno);
    }
    const std::string hash = cryptWith(std::string(code), setting);
    if (hash.empty()) return std::string("cannot hash the code");

    const std::filesystem::path path = overrideCodeConfigPath();
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return "cannot create " + path.parent_path().string() + ": " + ec.message();
    }
    // Written beside the file and renamed over it, so that a failure never leaves half a hash.
    const std::string tmp = path.string() + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errorText("cannot write", tmp);
    const std::string text = hash + "\n";
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok) {
        std::string err = errorText("cannot write", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string err = errorText("cannot write", path.string());
        ::unlink(tmp.c_str());
        return err;
    }
    return std::nullopt;
}

}  // namespace kelm
