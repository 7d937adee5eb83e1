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
#include "base/replace_file.h"
#include "base/utf8_decoder.h"
#include "check_code/code_check.h"

namespace kelm {
namespace {

// Hashes `key` with the setting (or full hash) `setting`; empty on failure.
std::string cryptWith(const std::string& key, const std::string& setting) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_rn(key.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    if (h == nullptr || h[0] == '*') return {};
    return h;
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
    char hash[KELM_MAX_CONFIG_BYTES + 1];
    char problem[KELM_MAX_PROBLEM];
    if (!kelm_load_code_hash(path.c_str(), hash, problem)) return refuseAll(problem);
    OverrideCode code = fromHash(hash);
    explicit_bzero(hash, sizeof hash);
    return code;
}

OverrideCode OverrideCode::fromConfigText(std::string_view text, const std::string& path) {
    if (text.size() > kMaxConfigBytes)
        return refuseAll(path + " is longer than " + std::to_string(kMaxConfigBytes) + " bytes");
    std::size_t begin = 0;
    const std::size_t length = kelm_config_hash(text.data(), text.size(), &begin);
    if (length == 0) return refuseAll(path + " holds no code hash");
    return fromHash(std::string(text.substr(begin, length)));
}

bool OverrideCode::isDefault() const {
    return problem_.empty() && hash_ == KELM_DEFAULT_CODE_HASH;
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

CodeVerdict OverrideCode::check(std::string_view typed) const {
    if (!problem_.empty() || hash_.empty()) return problem_.empty() ? CodeVerdict::Wrong : CodeVerdict::Unchecked;
    if (typed.find('\0') != std::string_view::npos) return CodeVerdict::Wrong;
    switch (kelm_check_hash(std::string(typed).c_str(), hash_.c_str())) {
        case KELM_CHECK_ACCEPTED:
            return CodeVerdict::Accepted;
        case KELM_CHECK_WRONG:
            return CodeVerdict::Wrong;
        default:
            return CodeVerdict::Unchecked;
    }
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
    return replaceFile(path, hash + "\n", mode, group);
}

}  // namespace kelm
