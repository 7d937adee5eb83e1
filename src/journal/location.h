// Where the journal is: the setting (--journal LOCATION, KELM_JOURNAL, the default file) and the
// places of the files that go with it.
#pragma once

#include <optional>
#include <string>

namespace kelm::journal {

struct Location {
    enum class Kind { Off, Sqlite, Postgres };
    Kind kind = Kind::Off;
    std::string where;  // the file's path, or the server's URI (never with a password in it)
};

// The location that `setting` names: "off", a postgresql:// (or postgres://) URI in libpq's form, or
// a file path. An empty or absent setting means KELM_JOURNAL, and without that the default file.
// Returns an error text for a setting that cannot be used (a bad URI, a password in the URI, no home
// folder for the default).
struct Resolved {
    std::optional<Location> location;
    std::string error;
};
Resolved resolveLocation(const std::optional<std::string>& setting);
Resolved parseLocation(const std::string& setting);

// The folder of the user's own kelm data: $XDG_DATA_HOME/kelm, or ~/.local/share/kelm; nothing when
// there is no home folder.
std::optional<std::string> dataFolder();
// The default journal, dataFolder()/journal.sqlite.
std::optional<std::string> defaultJournalPath();
// The local spool of a PostgreSQL journal: events wait there until the server has them; one file for
// each server and database, beside the default journal.
std::optional<std::string> spoolPathFor(const std::string& uri);
// The spool of a journal in the given folder: one file for each journal (its URI, or its file's
// absolute path), spool-HASH.sqlite. Whatever the journal cannot take waits there.
std::string spoolPathIn(const std::string& folder, const Location& journal);
// The folder of the spools when none is named (--spool): $STATE_DIRECTORY when systemd gives one (the
// first of its folders), otherwise the data folder of the user the process runs as. `ownUser`: that
// user's from the password database, not from HOME or XDG_DATA_HOME (a server that was started by root
// and has become another user still has root's environment).
std::optional<std::string> defaultSpoolFolder(bool ownUser);
// The name of the user the process runs as (the numeric id when the password database has none).
std::string userName();

// Creates the folder that holds `path`, and the folders above it, each new one for its owner only
// (0700); returns an error text on failure.
std::optional<std::string> makeFolderFor(const std::string& path);

}  // namespace kelm::journal
