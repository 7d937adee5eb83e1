// The instructor override code: a setting of the installation, kept as a crypt(3) hash in a config
// file and never in the clear. Without a config file the documented default applies; a config file
// that exists but cannot be read or understood refuses every code.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelm {

// The answer to a typed code.
enum class CodeVerdict {
    Accepted,   // the typed code is the instructor's
    Wrong,      // it is not
    Unchecked,  // no answer could be had (the config file is unusable, no memory for the hash, …)
};

class OverrideCode {
  public:
    // Opens and reads the config file `path` (see overrideCodeConfigPath): the default code when the file
    // does not exist; the stored hash when it is a regular file of at most kMaxConfigBytes that holds
    // one; otherwise a code that refuses everything, with the reason in problem(). The file is
    // opened without following a symbolic link and without blocking, and read once.
    static OverrideCode load(const std::string& path);
    static OverrideCode load();
    // The code that a config file's text gives (`path` names the file in the reason of a refusal):
    // one hash on the first line, blanks around it and empty lines after it allowed, at most
    // kMaxConfigBytes in all.
    static OverrideCode fromConfigText(std::string_view text, const std::string& path);
    // A code with the given hash (for tests).
    static OverrideCode fromHash(std::string hash);
    // A code that refuses every entry, for the given reason.
    static OverrideCode refuseAll(std::string reason);
    // Exact, case-sensitive comparison of a typed line (code page 866, as the entry holds it) with
    // the code: Unchecked when the config file is unusable or no hash could be computed (yescrypt
    // did not get its memory).
    CodeVerdict check(std::string_view typed) const;
    bool matches(std::string_view typed) const { return check(typed) == CodeVerdict::Accepted; }
    // The documented default code applies (no config file).
    bool isDefault() const;
    const std::string& hash() const { return hash_; }
    // Why every code is refused (the config file could not be read or holds no hash); empty when
    // the code can be checked.
    const std::string& problem() const { return problem_; }

    static constexpr std::size_t kMaxConfigBytes = 512;

  private:
    std::string hash_;
    std::string problem_;
};

// The path of the config file: $KELM_CONFIG (for tests and single-user setups; ignored in a setuid
// or setgid process), else /etc/kelm/override-code (the installation's file).
std::string overrideCodeConfigPath();
// The installation's file, /etc/kelm/override-code.
const char* installationCodeFile();

// Hashes a new code given in UTF-8 (yescrypt, over its code page 866 form, as the hidden entry will
// hold it) and writes it to the config file; returns an error text on failure. The file is written
// under a fresh name in its folder and renamed over the old one, so that it is always whole. With a
// `readers` group (the lab installation's group kelm) the file belongs to that group, which may read
// it (mode 0640); without one it is readable by its owner only, and by its group too when the file it
// replaces was.
std::optional<std::string> storeOverrideCode(std::string_view code,
                                             std::optional<gid_t> readers = std::nullopt,
                                             const std::string& path = overrideCodeConfigPath());

}  // namespace kelm
