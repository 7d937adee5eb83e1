// The instructors' accounts: crypt(3) hashes checked by libxcrypt.
#include "serve/instructor/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/replace_file.h"
#include "base/utf8_decoder.h"

namespace kelm::serve::instructor {
namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;

// Hashes `key` with the setting (or whole hash) `setting`; empty on failure.
std::string cryptWith(std::string_view key, std::string_view setting) {
    // On the heap, as crypt_data is tens of kilobytes; libxcrypt wants it zeroed before first use.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const std::string k(key), s(setting);
    const char* h = crypt_rn(k.c_str(), s.c_str(), data.get(), sizeof(crypt_data));
    // Failure shows either as null or as a string starting with '*', which no real hash does. The
    // result is copied out because `h` points into the block wiped next.
    std::string out = h != nullptr && h[0] != '*' ? std::string(h) : std::string();
    // A plain memset before the block is freed could be optimised away; explicit_bzero is not.
    explicit_bzero(data.get(), sizeof(crypt_data));
    return out;
}

// The hash an unknown name is checked against: made once, of a password no one has.
const std::string& unknownNameHash() {
    // Made with hashPassword(), so an unknown name costs about what an account with a newly made
    // hash costs. Initialising a static is thread-safe, so several logins at once still make it
    // once.
    static const std::string hash = hashPassword("\x01 no account \x01");
    return hash;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    // Gathers the differences of all bytes instead of stopping at the first, so the time does not
    // tell how much matched: "ab" and "ac" leave d = 1. Only the length is decided early.
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

}  // namespace

const char* installationAccountsFile() {
    return "/etc/kelm/instructors";
}

bool validName(std::string_view name) {
    // The limit counts bytes, not characters: 32 two-byte letters fill it.
    if (name.empty() || name.size() > 64) return false;
    for (const Utf8Result& r : decodeUtf8(name)) {
        if (r.kind != Utf8Result::Character) return false;
        // A colon would end the name in its NAME:HASH line; spaces, the no-break space and control
        // characters would make names that look alike or break the line.
        if (r.cp <= 0x20 || r.cp == 0x7f || r.cp == ':' || (r.cp >= 0x80 && r.cp < 0xa0) || r.cp == 0xa0)
            return false;
    }
    return true;
}

bool validPassword(std::string_view password) {
    // crypt takes a C string, so a NUL would cut the password short unnoticed. The explicit length
    // 3 keeps the leading NUL in the set searched for.
    return !password.empty() && password.size() <= 1024 && password.find_first_of(std::string_view("\0\n\r", 3)) ==
                                                                   std::string_view::npos;
}

bool checkableHash(std::string_view hash) {
    if (hash.empty() || hash.size() > 512) return false;
    const std::string h(hash);
    const int verdict = crypt_checksalt(h.c_str());
    // Hashes of an older or cheaper method can still be computed, so their accounts load; invalid
    // and disabled ones do not.
    return verdict == CRYPT_SALT_OK || verdict == CRYPT_SALT_METHOD_LEGACY || verdict == CRYPT_SALT_TOO_CHEAP;
}

std::string hashPassword(std::string_view password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // "$y$" selects yescrypt; the zero asks for its default cost, and the null bytes let libxcrypt
    // draw the salt from the system.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return {};
    return cryptWith(password, setting);
}

Accounts Accounts::fromText(std::string_view text, std::vector<std::string>* warnings) {
    Accounts a;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The rest is taken before any `continue`, so every pass shortens the text and the loop
        // ends, also when the last line has no newline.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t colon = line.find(':');
        const auto warn = [&](const std::string& why) {
            if (warnings) warnings->push_back("line " + std::to_string(lineNo) + ": " + why);
        };
        if (colon == std::string_view::npos) {
            warn("not NAME:HASH, left out");
            continue;
        }
        const std::string_view name = line.substr(0, colon), hash = line.substr(colon + 1);
        if (!validName(name)) {
            warn("not a name an account may have, left out");
        } else if (!checkableHash(hash)) {
            warn("the hash of " + std::string(name) + " is not one libxcrypt checks, left out");
        } else if (a.find(name) != nullptr) {
            warn(std::string(name) + " again, left out (the first line counts)");
        } else {
            a.accounts_.push_back({std::string(name), std::string(hash)});
        }
    }
    return a;
}

std::optional<Accounts> Accounts::load(const std::string& path, std::string& error,
                                       std::vector<std::string>* warnings) {
    // O_NONBLOCK keeps the open from hanging on a FIFO; what was opened is then checked on the
    // descriptor, so the path cannot change in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFileBytes)) {
        ::close(fd);
        error = path + " is not a regular file of at most 1 MiB";
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The file may have shrunk since fstat; the zero bytes never filled are cut off. Bytes added
    // after it are not read.
    text.resize(done);
    return fromText(text, warnings);
}

const Account* Accounts::find(std::string_view name) const {
    for (const Account& a : accounts_)
        if (a.name == name) return &a;
    return nullptr;
}

bool Accounts::check(std::string_view name, std::string_view password) const {
    const Account* a = find(name);
    const std::string& hash = a ? a->hash : unknownNameHash();
    if (hash.empty() || !validPassword(password)) {
        (void)cryptWith("-", unknownNameHash());
        return false;
    }
    // The stored hash serves as its own setting: it begins with method, cost and salt, so the
    // right password gives the same string again.
    const std::string computed = cryptWith(password, hash);
    return a != nullptr && !computed.empty() && constantTimeEqual(computed, hash);
}

std::optional<std::string> writeAccountsFile(const std::string& pathName, const std::vector<std::string>& lines,
                                             std::optional<gid_t> group) {
    const std::filesystem::path path = pathName;
    mode_t mode = 0640;
    gid_t gid = group.value_or(static_cast<gid_t>(-1));
    if (struct stat old {}; ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // An existing file keeps its mode and group, and `group` counts only for a new one: a file
        // of mode 0600 stays 0600. lstat does not follow a symbolic link, so a link's target lends
        // neither.
        mode = old.st_mode & 07777;
        gid = old.st_gid;
    }
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return replaceFile(path, text, mode, gid);
}

}  // namespace kelm::serve::instructor
