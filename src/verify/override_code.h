// The instructor override code: a setting of the installation, kept as a crypt(3) hash in a config
// file and never in the clear. Without a config file the documented default applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelm {

class OverrideCode {
  public:
    // Reads the config file (KELM_CONFIG, or the default path); the default code when there is none.
    static OverrideCode load();
    // A code with the given hash (for tests).
    static OverrideCode fromHash(std::string hash);
    // Exact, case-sensitive comparison of a typed line with the code.
    bool matches(std::string_view typed) const;
    const std::string& hash() const { return hash_; }

  private:
    std::string hash_;
};

// The path of the config file: $KELM_CONFIG, else /etc/kelm/override-code (the installation's file).
std::string overrideCodeConfigPath();

// Hashes a new code (yescrypt) and writes it to the config file; returns an error text on failure.
std::optional<std::string> storeOverrideCode(std::string_view code);

}  // namespace kelm
