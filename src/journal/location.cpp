// The journal's setting and the places of its files.
#include "journal/location.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelm::journal {
namespace {

// Only these two lower-case prefixes count, and only at the very start; anything else, such as a
// libpq "host=… dbname=…" string, is later taken as a file path.
bool isUri(const std::string& s) {
    return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0;
}

std::optional<std::string> passwdHome() {
    passwd pw{};
    passwd* found = nullptr;
    std::array<char, 4096> buf{};
    // A return of 0 with `found` still null means the user has no entry. The strings of `pw` lie
    // in `buf`, so the folder is copied out before the buffer goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> homeFolder() {
    // A relative or empty HOME is passed over for the password database, so the data folder never
    // depends on the current directory.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home);
    return passwdHome();
}

// The same key must give the same name in every run, or events waiting in a spool would no longer
// be found; changing the constants or the format renames every spool. The leading slash lets
// callers append the result straight to a folder.
std::string spoolName(const std::string& key) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, and the
    // product wraps modulo 2^64.
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "/spool-%016llx.sqlite", static_cast<unsigned long long>(h));
    return name;
}

}  // namespace

Resolved parseLocation(const std::string& setting) {
    if (setting == "off") return {Location{Location::Kind::Off, {}}, {}};
    if (isUri(setting)) {
        char* err = nullptr;
        // This only parses and opens no connection. Defaults and the environment are not filled
        // in, so a password in PGPASSWORD does not trip the check below.
        PQconninfoOption* options = PQconninfoParse(setting.c_str(), &err);
        if (!options) {
            std::string why = err ? err : "out of memory";
            PQfreemem(err);
            while (!why.empty() && why.back() == '\n') why.pop_back();
            return {std::nullopt, "the journal's URI cannot be used: " + why};
        }
        bool password = false;
        for (PQconninfoOption* o = options; o->keyword; ++o)
            if (std::strcmp(o->keyword, "password") == 0 && o->val && o->val[0]) password = true;
        PQconninfoFree(options);
        if (password)
            return {std::nullopt,
                    "the journal's URI must not hold the password (others can read a command line): put it in "
                    "~/.pgpass, the file PGPASSFILE names, or PGPASSWORD"};
        return {Location{Location::Kind::Postgres, setting}, {}};
    }
    if (setting.empty()) return {std::nullopt, "the journal's location is empty"};
    return {Location{Location::Kind::Sqlite, setting}, {}};
}

Resolved resolveLocation(const std::optional<std::string>& setting) {
    if (setting && !setting->empty()) return parseLocation(*setting);
    if (const char* env = std::getenv("KELM_JOURNAL"); env && env[0]) return parseLocation(env);
    if (const auto path = defaultJournalPath()) return {Location{Location::Kind::Sqlite, *path}, {}};
    return {std::nullopt, "no home folder for the default journal (set HOME, or --journal)"};
}

std::optional<std::string> dataFolder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/kelm";
    if (const auto home = homeFolder()) return *home + "/.local/share/kelm";
    return std::nullopt;
}

std::optional<std::string> defaultJournalPath() {
    if (const auto folder = dataFolder()) return *folder + "/journal.sqlite";
    return std::nullopt;
}

std::optional<std::string> spoolPathFor(const std::string& uri) {
    const auto folder = dataFolder();
    if (!folder) return std::nullopt;
    return *folder + spoolName(uri);
}

std::string spoolPathIn(const std::string& folder, const Location& journal) {
    std::string key = journal.where;
    // A relative file is keyed by its full path: "j.sqlite" run from /a and from /b gets two
    // spools. The path is not normalised, and if getcwd fails the relative text itself is the key.
    if (journal.kind == Location::Kind::Sqlite && !key.empty() && key.front() != '/') {
        std::array<char, 4096> cwd{};
        if (::getcwd(cwd.data(), cwd.size())) key = std::string(cwd.data()) + "/" + key;
    }
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return f + spoolName(key);
}

std::optional<std::string> defaultSpoolFolder(bool ownUser) {
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && state[0] == '/') {
        std::string s = state;
        // The variable separates several folders with colons: "/var/lib/a:/var/lib/b" gives
        // "/var/lib/a".
        if (const auto colon = s.find(':'); colon != std::string::npos) s.resize(colon);
        return s;
    }
    if (!ownUser) return dataFolder();
    if (const auto home = passwdHome()) return *home + "/.local/share/kelm";
    return std::nullopt;
}

std::string userName() {
    passwd pw{};
    passwd* found = nullptr;
    std::array<char, 4096> buf{};
    // This looks up the effective user, whereas passwdHome uses the real one.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(geteuid());
}

std::optional<std::string> makeFolderFor(const std::string& path) {
    const auto slash = path.rfind('/');
    // A bare file name or one directly under the root needs no folder made.
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    const std::string folder = path.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return folder + " is not a folder";
    }
    // Parents come first: for "/a/b/j.sqlite" with /a missing, the call with "/a/b" creates /a,
    // then this one creates /a/b.
    if (const auto err = makeFolderFor(folder)) return err;
    // EEXIST is no failure, since another process may have made the folder after the stat.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folder + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace kelm::journal
