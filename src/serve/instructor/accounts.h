// The instructors' accounts of the server's room: a file of `NAME:HASH` lines, one per instructor,
// where HASH is any crypt(3) hash that libxcrypt checks (yescrypt as `kelm instructor add` writes
// it, bcrypt as `htpasswd -B` writes it, SHA-512, ...). Empty lines and lines beginning with '#' are
// left alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::serve::instructor {

struct Account {
    std::string name;
    std::string hash;
};

class Accounts {
  public:
    // Reads the file; nothing (and the reason in `error`) when it cannot be read. A line that is not
    // `NAME:HASH` with a valid name and a hash libxcrypt can check is left out and told in `warnings`.
    static std::optional<Accounts> load(const std::string& path, std::string& error,
                                        std::vector<std::string>* warnings = nullptr);
    static Accounts fromText(std::string_view text, std::vector<std::string>* warnings = nullptr);

    // True when `name` is an account and `password` its password. An unknown name costs as much
    // time as a known one (a hash is computed all the same), so that the answer's time tells
    // nothing of which was wrong.
    bool check(std::string_view name, std::string_view password) const;

    const std::vector<Account>& all() const { return accounts_; }
    const Account* find(std::string_view name) const;

  private:
    std::vector<Account> accounts_;
};

// A name an account may have: 1 to 64 bytes of UTF-8 without blanks, control characters or ':'.
bool validName(std::string_view name);
// A password an account may have: 1 to 1024 bytes, no NUL and no line end.
bool validPassword(std::string_view password);
// A fresh yescrypt hash of `password`; empty when none could be made.
std::string hashPassword(std::string_view password);
// True when libxcrypt can check passwords against `hash`.
bool checkableHash(std::string_view hash);

// Writes the accounts file `path` whole: under a fresh name in its folder, on the disk, then renamed
// over the old file. A file that is replaced keeps its mode and group; a new one is 0640 and belongs
// to `group` when one is given (the service's group kelm-serve). `lines` are the file's lines as
// they stand (comments kept). Returns an error text on failure.
std::optional<std::string> writeAccountsFile(const std::string& path, const std::vector<std::string>& lines,
                                             std::optional<gid_t> group);

// The installation's accounts file, /etc/kelm/instructors.
const char* installationAccountsFile();

}  // namespace kelm::serve::instructor
