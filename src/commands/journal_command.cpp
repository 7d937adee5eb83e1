// `kelm journal list|show|export|summary|forget|init`: the instructor's commands on the journal.
#include "commands/journal_command.h"

#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>

#include "base/output.h"
#include "console/png.h"
#include "journal/location.h"
#include "journal/postgres_store.h"
#include "journal/sqlite_store.h"
#include "commands/journal_chart.h"
#include "commands/journal_report.h"
#include "commands/journal_workbook.h"

namespace kelm {
namespace {

using namespace journal;

// Carries out the journal subcommands. While the command line is parsed, the options fill one
// shared record and the chosen subcommand stores a closure in the caller's action; the work starts
// when the caller runs that closure. The reading commands and forget resolve the location, open a
// file or PostgreSQL store and work on the roads found there, while init prepares the journal
// itself. Each body runs inside guarded, which turns exceptions into a message and an exit status.
// Results go to standard output and notes or errors to standard error, so a redirected list or CSV
// holds the data alone.
constexpr int kExitOk = 0;
constexpr int kExitJournal = 1;  // the journal could not be used, or the output not written
// Separate from the failure status, so that a script can tell a declined forget from a journal
// that could not be used.
constexpr int kExitNotConfirmed = 4;

// One record serves all the subcommands, and each body reads just the fields its own options can
// set. The two pointers refer to strings of the caller, which must still exist when the body runs,
// not just while the options are declared.
struct JournalOptions {
    const std::optional<std::string>* location = nullptr;  // main's --journal (or KELM_JOURNAL)
    std::string initLocation;                              // init's own LOCATION
    std::optional<std::string> group, student, since, until, road, png, xlsx;
    std::optional<float> variant;
    bool csv = false;
    bool yes = false;
    std::vector<std::string> writers, readers;
    std::optional<std::string> owner;
    std::vector<std::string> serverWriters;
    // list and export pass graded on as it is; summary ignores it and filters for graded roads
    // unless all is set.
    bool graded = false, all = false;
    const std::string* spool = nullptr;  // main's --spool
};

// A setting found wrong when the command runs (after the command line was parsed).
struct Misused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int fail(const std::string& what) {
    std::fprintf(stderr, "kelm journal: %s\n", what.c_str());
    return kExitJournal;
}

// Returns a location that can be opened or throws Misused, so the callers need no check of their
// own. A non-empty own replaces the --journal or KELM_JOURNAL setting altogether; init passes its
// LOCATION this way.
Location resolve(const JournalOptions& o, const std::string& own = {}) {
    const Resolved r = own.empty() ? resolveLocation(*o.location) : parseLocation(own);
    if (!r.location) throw Misused(r.error);
    if (r.location->kind == Location::Kind::Off)
        throw Misused("the journal is off (--journal off or KELM_JOURNAL=off): there is nothing to read");
    return *r.location;
}

// The mode matters for a journal file alone; a PostgreSQL store is opened without it, whatever the
// command is going to do.
std::unique_ptr<Store> open(const Location& where, SqliteStore::Mode mode) {
    if (where.kind == Location::Kind::Postgres) return std::make_unique<PostgresStore>(where.where);
    return std::make_unique<SqliteStore>(where.where, mode);
}

// The date texts were accepted by the same parseDate when the options were read, so parsing them
// again here yields the times. The flag true marks the end of a range: an --until date without a
// time covers that whole day.
RoadFilter filterOf(const JournalOptions& o) {
    RoadFilter f;
    f.group = o.group;
    f.student = o.student;
    f.variant = o.variant;
    if (o.since) f.sinceUs = parseDate(*o.since, false);
    if (o.until) f.untilUs = parseDate(*o.until, true);
    f.graded = o.graded;
    return f;
}

// Marks the roads of which more events wait in this user's spool of the journal (when it is there
// and can be read), and says how many events of roads that the journal has not at all wait there.
void markPending(std::vector<RoadSummary>& roads, const Location& where, const JournalOptions& o) {
    // An empty --spool counts as not given. Without a default folder either, there is nothing to
    // look into and the roads stay unmarked.
    const auto folder = o.spool && !o.spool->empty() ? std::optional<std::string>(*o.spool) : defaultSpoolFolder(false);
    if (!folder) return;
    const std::string path = spoolPathIn(*folder, where);
    // Having no spool file is an ordinary state, so it ends here without a message.
    if (::access(path.c_str(), R_OK) != 0) return;
    std::map<std::string, std::size_t> waiting;
    try {
        SqliteStore spool(path, SqliteStore::Mode::ReadOnly);
        spool.readStored([&](const StoredEvent& e) {
            ++waiting[e.road];
            return true;
        });
    } catch (const StoreError&) {
        // The pending mark is an addition to the list: a spool that fails to open or read drops
        // the counts gathered so far and leaves the listing itself to go on.
        return;
    }
    for (RoadSummary& r : roads)
        if (waiting.erase(r.road) > 0) r.pending = true;
    std::size_t events = 0;
    for (const auto& [road, n] : waiting) events += n;
    if (events > 0)
        std::fprintf(stderr, "kelm journal: %zu event(s) of %zu road(s) that the journal has not yet wait in the spool %s\n",
                     events, waiting.size(), path.c_str());
}

// Loads the roads of the whole journal and drops the unwanted ones in memory, so a narrow filter
// does not shorten the reading.
std::vector<RoadSummary> filtered(Store& store, const RoadFilter& f) {
    std::vector<RoadSummary> roads = readRoads(store);
    std::erase_if(roads, [&](const RoadSummary& r) { return !f.matches(r); });
    return roads;
}

// Says how many stored events could not be read, when there were any.
void tellUnreadable(const Store& store) {
    // The callers ask this after they have read the store.
    if (store.unreadable() > 0)
        std::fprintf(stderr, "kelm journal: %zu event(s) in %s could not be read and were left out\n",
                     store.unreadable(), store.describe().c_str());
}

// Written by length, so percent signs and other special characters in names pass unchanged. Output
// that cannot be written, for example to a full disk, turns an otherwise good run into status 1.
int finish(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return finishStandardOutput("kelm journal") ? kExitOk : kExitJournal;
}

// The width of the terminal when standard output is one, otherwise a usable COLUMNS, otherwise 0
// for unknown.
std::size_t terminalWidth() {
    winsize ws{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        std::size_t n = 0;
        const auto [p, ec] = std::from_chars(columns, columns + std::strlen(columns), n);
        // The whole text must be a number of at least 20: "120" gives 120, while "80x", "15" and
        // an empty value fall through to 0.
        if (ec == std::errc() && *p == '\0' && n >= 20) return n;
    }
    return 0;
}

// Runs a command's body: a store that cannot be used is told in one line.
template <class Body>
int guarded(Body body) {
    // Misused must be caught before std::exception, its base, or a wrong setting would end with
    // the journal's failure status instead of the usage status and the hint at --help.
    try {
        return body();
    } catch (const Misused& e) {
        std::fprintf(stderr, "kelm journal: %s\nTry 'kelm journal --help'.\n", e.what());
        return kExitUsage;
    } catch (const StoreError& e) {
        return fail(e.what());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Pending marks are set after the filtering and before the text is made, since listText gets the
// finished summaries. This is the one command that looks into the spool.
int list(const JournalOptions& o) {
    return guarded([&] {
        const Location where = resolve(o);
        const auto store = open(where, SqliteStore::Mode::ReadOnly);
        auto roads = filtered(*store, filterOf(o));
        tellUnreadable(*store);
        markPending(roads, where, o);
        return finish(listText(roads, terminalWidth()));
    });
}

int show(const JournalOptions& o) {
    return guarded([&] {
        const auto store = open(resolve(o), SqliteStore::Mode::ReadOnly);
        // The parser requires ROAD, so the optional holds a value here.
        const std::string& id = *o.road;
        std::vector<std::string> matches;
        // 36 characters are taken as a complete id and go straight to readRoad. Anything shorter
        // costs a pass over the events to find the roads that begin with it.
        if (id.size() == 36) {
            matches.push_back(id);
        } else {
            store->read([&](Event&& e) {
                // Comparing with the last match is enough. An id can be added twice only when
                // another came between, and then the beginning is ambiguous anyway: events of A,
                // A, A give one match, A, B, A give three and the error below.
                if (e.road.rfind(id, 0) == 0 && (matches.empty() || matches.back() != e.road)) matches.push_back(e.road);
                return true;
            });
        }
        if (matches.size() > 1) return fail("more than one road begins with " + id + ": give more of its id");
        std::vector<Event> events;
        if (!matches.empty())
            store->readRoad(matches.front(), [&](Event&& e) {
                events.push_back(std::move(e));
                return true;
            });
        // Covers both a beginning that matched no road and a complete id for which no event was
        // read.
        if (events.empty()) return fail("no road " + id + " in " + store->describe());
        tellUnreadable(*store);
        return finish(showText(events));
    });
}

int exportCsv(const JournalOptions& o) {
    return guarded([&] {
        // The parser refuses --csv together with --xlsx; this refuses neither of them, before the
        // journal is opened.
        if (!o.csv && !o.xlsx) throw Misused("export needs --csv or --xlsx FILE");
        const auto store = open(resolve(o), SqliteStore::Mode::ReadOnly);
        const auto roads = filtered(*store, filterOf(o));
        tellUnreadable(*store);
        if (o.xlsx) {
            // The returned value is an error text, empty when the workbook was written. Nothing
            // goes to standard output in this case, so finish is not needed.
            if (const auto err = writeJournalWorkbook(roads, *o.xlsx)) return fail(*err);
            return kExitOk;
        }
        return finish(csvText(roads));
    });
}

int summary(const JournalOptions& o) {
    return guarded([&] {
        const auto store = open(resolve(o), SqliteStore::Mode::ReadOnly);
        // Built by hand rather than by filterOf, because summary offers --group alone and turns
        // the meaning of the graded filter round: it is on unless --all is given.
        RoadFilter f;
        f.group = o.group;
        f.graded = !o.all;
        const auto roads = filtered(*store, f);
        tellUnreadable(*store);
        std::size_t demonstrations = 0;
        // Counted over the filtered roads, so --group and the graded filter apply to this number
        // too.
        for (const auto& r : roads) demonstrations += r.demonstration;
        const auto groups = summarize(roads);
        // The picture is written before the text is printed: if it fails, the command ends with
        // status 1 and prints no summary. The inner catch is there to put the file's name into the
        // message.
        if (o.png) {
            try {
                writePngFile(summaryChart(groups), *o.png);
            } catch (const std::exception& e) {
                return fail("cannot write " + *o.png + ": " + e.what());
            }
        }
        return finish(summaryText(groups, demonstrations));
    });
}

// Asks on the terminal; true for "y" or "yes".
bool confirmed(const std::string& question) {
    // Without a terminal the answer is no and standard input is not read, so piped text cannot
    // confirm an erasure.
    if (!isatty(STDIN_FILENO)) return false;
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    // Other answers, among them an empty line and "Yes", count as no.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// Finds the student's roads, asks, and then erases exactly the ids it had found. The question
// names the number of those roads, so the ids must be collected before it and not searched again
// after the answer.
int forget(const JournalOptions& o) {
    return guarded([&] {
        const Location where = resolve(o);
        const auto store = open(where, SqliteStore::Mode::Change);
        std::vector<std::string> roads;
        // Whole names are compared after folding the case: "ivanov" finds "Ivanov" but not
        // "Ivanova", unlike the --student filter of list, which takes a part of a name.
        const std::string student = foldCase(*o.student), group = foldCase(*o.group);
        for (const RoadSummary& r : readRoads(*store))
            if (r.hasTask && foldCase(r.student) == student && foldCase(r.group) == group) roads.push_back(r.road);
        // Finding nothing is not an error: the command says so without asking and ends with status
        // 0.
        if (roads.empty()) {
            std::printf("no road of %s (%s) in %s: nothing erased\n", o.student->c_str(), o.group->c_str(),
                        store->describe().c_str());
            return finishStandardOutput("kelm journal") ? kExitOk : kExitJournal;
        }
        const std::string question = "Erase the " + std::to_string(roads.size()) + " road(s) of " + *o.student + " (" +
                                     *o.group + ") from " + store->describe() + "?";
        // --yes is tested first, so with it no terminal is needed.
        if (!o.yes && !confirmed(question)) {
            std::fprintf(stderr, "kelm journal: not confirmed%s: nothing erased\n",
                         isatty(STDIN_FILENO) ? "" : " (no terminal to ask on; --yes confirms)");
            return kExitNotConfirmed;
        }
        // The number printed is the one the store reports, which need not equal the number asked
        // about.
        const std::size_t erased = store->erase(roads);
        std::printf("erased %zu road(s) of %s (%s)\n", erased, o.student->c_str(), o.group->c_str());
        return finishStandardOutput("kelm journal") ? kExitOk : kExitJournal;
    });
}

// "journal.sqlite" gives ".", "/a/b.sqlite" gives "/a" and "/b.sqlite" gives "/"; the last needs
// its own case, since cutting at position 0 would leave an empty name.
std::string parentFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Gives the journal file (and its WAL files, and the folder when init made it) to `owner`; says what
// it did, and what the owner still lacks: the right to write in the folder, where SQLite makes the
// WAL's files.
std::string handOver(const std::string& path, const std::string& folder, bool folderWasThere, const passwd& owner) {
    std::vector<std::string> files = {path};
    // A folder that was there before may hold other things, so its owner is left alone and the
    // check below reports when that is a hindrance.
    if (!folderWasThere) files.push_back(folder);
    for (const char* suffix : {"-wal", "-shm"})
        if (::access((path + suffix).c_str(), F_OK) == 0) files.push_back(path + suffix);
    // Stops at the first file that cannot be given away; the files before it in the list keep
    // their new owner.
    for (const std::string& f : files)
        if (::chown(f.c_str(), owner.pw_uid, owner.pw_gid) != 0)
            throw StoreError(StoreError::Kind::Refused,
                             "cannot give " + f + " to the user " + owner.pw_name + ": " + std::strerror(errno));
    std::string out = "it belongs to the user " + std::string(owner.pw_name) + " now\n";
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        // Just one set of permission bits counts, as in the system's own check: the owner's, else
        // the group's, else the others'. For a folder of root with mode 755 and another user and
        // group, the others' write bit decides; it is missing, so the advice is added.
        const bool writable = st.st_uid == owner.pw_uid ? (st.st_mode & S_IWUSR) != 0
                              : st.st_gid == owner.pw_gid ? (st.st_mode & S_IWGRP) != 0
                                                          : (st.st_mode & S_IWOTH) != 0;
        if (!writable)
            out += "but the user " + std::string(owner.pw_name) + " may not write in its folder " + folder +
                   ", where the journal's WAL files go: give that user the folder too (chown " + owner.pw_name + " " +
                   folder + "), or put the journal in a folder of its own\n";
    }
    return out;
}

// The two kinds of journal take different options, and those of the other kind are refused before
// anything is created. For a file, the order is: look up the owner, note whether the folder
// exists, create the journal, close it, hand it over.
int init(const JournalOptions& o) {
    return guarded([&] {
        const Location where = resolve(o, o.initLocation);
        std::string out;
        if (where.kind == Location::Kind::Postgres) {
            if (o.owner) throw Misused("--owner is for a journal file (a PostgreSQL journal's writers are roles)");
            for (const std::string& line : PostgresStore::init(where.where, o.writers, o.readers, o.serverWriters))
                out += line + "\n";
        } else {
            if (!o.writers.empty() || !o.readers.empty() || !o.serverWriters.empty())
                throw Misused("--server-writer, --lab-writer and --reader are for a PostgreSQL journal");
            const passwd* owner = nullptr;
            // Looked up before the store is opened, so that a misspelt user name leaves no new
            // journal behind. The entry belongs to the C library and a later getpwnam or getpwuid
            // may overwrite it, so no such call may come between this and handOver.
            if (o.owner && !(owner = ::getpwnam(o.owner->c_str()))) throw Misused("no such user: " + *o.owner);
            const std::string folder = parentFolder(where.where);
            // Must be asked before the store is opened: afterwards a folder made by init looks
            // like one that was there before, and handOver would not give it away.
            const bool folderWasThere = ::access(folder.c_str(), F_OK) == 0;
            {
                // The inner block closes the store before handOver looks for the WAL files, so it
                // deals with what remains on disk after closing.
                SqliteStore store(where.where, SqliteStore::Mode::Write);
                out = "the journal " + where.where + " is ready (schema version " +
                      std::to_string(store.schemaVersion()) + ")\n";
            }
            if (owner) {
                out += handOver(where.where, folder, folderWasThere, *owner);
            } else if (::geteuid() == 0) {
                // Told to root alone; a journal made by an ordinary user already belongs to the
                // one who ran init.
                out += "it belongs to root: for a server that runs as another user, hand it over with kelm journal "
                       "init --owner USER " + where.where + "\n";
            }
        }
        return finish(out);
    });
}

// The options write into o when the line is parsed, after this function has returned, so o must
// outlive the parse. Each function given to addValueOption returns whether the value is
// acceptable. With all false just --group is added, which is what summary uses.
void addFilters(CLI::App& cmd, JournalOptions& o, bool all) {
    addValueOption(cmd, "--group", "G", "only the roads of group G (letters of either case alike)", "a group",
                   [&o](const std::string& v) {
                       o.group = v;
                       return true;
                   });
    if (!all) return;
    addValueOption(cmd, "--student", "TEXT", "only the students whose name holds TEXT (either case)", "a text",
                   [&o](const std::string& v) {
                       o.student = v;
                       return !v.empty();
                   });
    addValueOption(cmd, "--variant", "N", "only the roads of variant N as typed (849: the demonstration)",
                   "a variant number", [&o](const std::string& v) {
                       float n = 0;
                       const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                       o.variant = n;
                       // The whole text must be a positive number: "849" passes, while "849x"
                       // stops before its end and "0" fails the last test.
                       return ec == std::errc() && p == v.data() + v.size() && n > 0;
                   });
    addValueOption(cmd, "--since", "DATE", "only the roads begun on DATE or later (YYYY-MM-DD [HH:MM], local time)",
                   "a date YYYY-MM-DD or YYYY-MM-DD HH:MM", [&o](const std::string& v) {
                       // The text is kept and checked here, so a wrong date is found while
                       // parsing; filterOf converts it when the command runs.
                       o.since = v;
                       return parseDate(v, false).has_value();
                   });
    addValueOption(cmd, "--until", "DATE", "only the roads begun before the end of DATE (or before DATE HH:MM)",
                   "a date YYYY-MM-DD or YYYY-MM-DD HH:MM", [&o](const std::string& v) {
                       o.until = v;
                       return parseDate(v, true).has_value();
                   });
}

}  // namespace

// Declares the subcommands and their options without doing any of their work. The references and
// the spool pointer are kept for later, so what they refer to must live until the action has run.
void addJournalCommand(CLI::App& app, CommandAction& run, const std::optional<std::string>& location,
                       const std::string* spool) {
    // Shared, because the option functions and the stored action use the record after this
    // function has returned; their copies of the pointer keep it alive.
    auto o = std::make_shared<JournalOptions>();
    o->location = &location;
    o->spool = spool;
    CLI::App* journal = app.add_subcommand("journal", "the instructor's journal of every road: list, show, "
                                                      "export, summary, forget, init");
    journal->require_subcommand(1);
    // Lets options that a subcommand does not know go up to its parents, so that main's --journal
    // may also stand after "journal list".
    journal->fallthrough();
    journal->footer(
        "The journal is the one --journal or KELM_JOURNAL names (a file, or a postgresql:// URI with the\n"
        "password in ~/.pgpass, PGPASSFILE or PGPASSWORD), by default $XDG_DATA_HOME/kelm/journal.sqlite.\n"
        "Exit status: 0 done, 1 the journal cannot be opened, read or written (or the output not\n"
        "written), 2 wrong command line, 4 forget not confirmed.");
    const auto add = [&](const char* name, const char* what, int (*body)(const JournalOptions&)) {
        CLI::App* cmd = journal->add_subcommand(name, what);
        cmd->fallthrough();
        // The callback replaces the caller's action instead of calling the body, so the body
        // starts with the complete command line, including options of main that came later.
        cmd->callback([o, &run, body] { run = [o, body] { return body(*o); }; });
        return cmd;
    };
    const auto addGraded = [o](CLI::App& cmd) {
        cmd.add_flag("--graded", o->graded,
                     "only the roads that a server wrote (of a PostgreSQL journal: its servers' writers, not the lab "
                     "machines')");
    };
    CLI::App* listCmd = add("list", "one line per road, newest first, in the terminal's width (a road still "
                                    "waiting in the spool: \"pending\")", list);
    addFilters(*listCmd, *o, true);
    addGraded(*listCmd);
    CLI::App* showCmd = add("show", "every event of one road", show);
    showCmd->add_option("ROAD", o->road, "the road's id (its first characters are enough)")->required()->type_name("");
    CLI::App* exportCmd = add("export", "the roads as CSV (RFC 4180, UTF-8) or as a workbook (.xlsx), the columns "
                                        "of list and more", exportCsv);
    CLI::Option* csvFlag =
        exportCmd->add_flag("--csv", o->csv, "comma-separated values, one road a row after a header row");
    CLI::Option* xlsxOption = addValueOption(
        *exportCmd, "--xlsx", "FILE",
        "a workbook in FILE: a sheet of the roads (a frozen header row with filters), a sheet per group with "
        "each student's best road",
        "a file name", [o](const std::string& v) {
            o->xlsx = v;
            return !v.empty();
        });
    // Makes the parser refuse both forms at once; exportCsv itself checks that one of them is
    // there.
    csvFlag->excludes(xlsxOption);
    addFilters(*exportCmd, *o, true);
    addGraded(*exportCmd);
    CLI::App* summaryCmd = add("summary", "per group: students, roads, passed on the first try, overrides, "
                                          "median time per road", summary);
    addFilters(*summaryCmd, *o, false);
    summaryCmd->add_flag("--all", o->all,
                         "the roads of every writer (by default a PostgreSQL journal's are its servers' only)");
    addValueOption(*summaryCmd, "--png", "FILE", "also draws it as a bar chart in a PNG file", "a file name",
                   [o](const std::string& v) {
                       o->png = v;
                       return !v.empty();
                   });
    CLI::App* forgetCmd = add("forget", "erases every road of one student (asks first)", forget);
    // Both --student and --group are required, which is why forget may read them without a test.
    forgetCmd->add_option("--student", o->student, "the student's name as typed (either case)")
        ->required()
        ->type_name("TEXT");
    forgetCmd->add_option("--group", o->group, "the student's group as typed (either case)")->required()->type_name("G");
    forgetCmd->add_flag("--yes", o->yes, "erase without asking");
    CLI::App* initCmd = add("init", "prepares a journal: for PostgreSQL the schema and the roles "
                                    "kelm_server_writer and kelm_writer (the servers and the lab machines: may only "
                                    "add events) and kelm_reader (may only read them)", init);
    initCmd->add_option("LOCATION", o->initLocation, "the journal (default: --journal, KELM_JOURNAL, the default file)")
        ->type_name("");
    // One value per use, with the values of repeated uses collected. Without expected(1) a list
    // option would go on taking words, and in "init --server-writer a LOCATION" it would swallow
    // the location.
    initCmd->add_option("--server-writer", o->serverWriters,
                        "a server's login role: may add events, whose roads are graded (a member of "
                        "kelm_server_writer)")
        ->type_name("ROLE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    initCmd->add_option("--lab-writer,--writer", o->writers,
                        "a lab machine's login role (a standalone kelm's): may add events, shown as the lab's (a "
                        "member of kelm_writer)")
        ->type_name("ROLE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Only an empty name is refused here; whether the user exists is checked by init when it runs.
    addValueOption(*initCmd, "--owner", "USER",
                   "for a journal file made by root: the user who will write it (the server's), who gets the file",
                   "a user name", [o](const std::string& v) {
                       o->owner = v;
                       return !v.empty();
                   });
    initCmd->add_option("--reader", o->readers, "a login role that may read them (a member of kelm_reader)")
        ->type_name("ROLE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace kelm
