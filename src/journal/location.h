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

// Creates the folder that holds `path`, and the folders above it, each new one for its owner only
// (0700); returns an error text on failure.
std::optional<std::string> makeFolderFor(const std::string& path);

}  // namespace kelm::journal
