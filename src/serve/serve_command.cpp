/*
 * Turns command-line text into ServeOptions and starts the server, or starts a session process.
 * Option callbacks check each value and fill one shared options object; the subcommand's callback
 * then settles the journal's location and leaves an action in run, so nothing listens while
 * parsing. That action builds two factories, one for the journal and one for the code checkers,
 * and passes them to runServer, which opens the journal only after it has given up root. When the
 * server returns, the action closes the journal writer and may change the exit status.
 */
#include "serve/serve_command.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/exit_status.h"
#include "frontend/session/session_process.h"
#include "journal/location.h"
#include "journal/writer.h"
#include "serve/log.h"
#include "serve/server.h"

namespace kelm::serve {
namespace {

// Takes the whole text or nothing: value is written only after every check has passed, so a
// refused text leaves the default in place. With the range 1 to 100000, "100000" is taken, while
// "0" and "100001" fall outside it.
template <class T>
bool parseNumber(std::string_view text, T& value, T low, T high) {
    T v{};
    // from_chars skips no blanks and takes no plus sign, and a number too large for T comes back
    // as an error in ec. For "80x" it reads 80 and stops at the x, so ptr is short of the end and
    // the text is refused.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < low || v > high) return false;
    value = v;
    return true;
}

// The option writes through a reference, so value must outlive the parse. T is deduced from value,
// low and high together, so the three must have one type: this is why the bounds of the long
// options are written as 0L or 1L << 20.
template <class T>
CLI::Option* addNumber(CLI::App& cmd, const std::string& name, const std::string& description, T& value, T low, T high) {
    return addValueOption(cmd, name, "N", description,
                   "a whole number from " + std::to_string(low) + " to " + std::to_string(high),
                   [&value, low, high](const std::string& v) { return parseNumber(std::string_view(v), value, low, high); });
}

// Hands the server's events to the writer, which the command closes itself once the server has
// stopped (to tell what was lost in the exit status).
class ToWriter final : public journal::EventSink {
  public:
    // The sink shares the writer instead of owning it. Server::run looks for a JournalWriter in
    // its sink to close it; this class is not one, so closing is left to the command.
    explicit ToWriter(std::shared_ptr<journal::JournalWriter> writer) : writer_(std::move(writer)) {}
    void put(journal::Event event) override { writer_->put(std::move(event)); }

  private:
    // The server's sink goes when runServer returns; the command's own pointer keeps the writer
    // alive for close() and stats() after that.
    std::shared_ptr<journal::JournalWriter> writer_;
};

// The journal's writer, once the server runs as its user: its folder made first for a file (the
// server's user owns it), the spool in `spoolFolder` (by default the one of the user it runs as),
// and both proved writable. It keeps the details of the roads where no student can read it: the
// server that root started for the installation, or a PostgreSQL journal; a server that anyone else
// started keeps the verdicts only.
std::unique_ptr<journal::EventSink> openJournal(const journal::Location& where, const std::string& spoolFolder,
                                                bool startedByRoot, std::shared_ptr<journal::JournalWriter>& writer) {
    // A failure here or in the proof below is thrown. Server::run catches it, logs it and returns
    // kExitJournal before it accepts a connection.
    if (where.kind == journal::Location::Kind::Sqlite)
        if (const auto err = journal::makeFolderFor(where.where)) throw std::runtime_error(*err);
    // A folder given with --spool wins over the default one. If there is no default either, the
    // spool path below stays empty.
    const std::optional<std::string> folder =
        !spoolFolder.empty() ? std::optional<std::string>(spoolFolder) : journal::defaultSpoolFolder(startedByRoot);
    journal::WriterSettings settings;
    settings.spool = folder ? journal::spoolPathIn(*folder, where) : std::string();
    // The proof comes before the writer is made, so a refusal leaves writer null and the command
    // has nothing to close.
    if (const auto refused = journal::JournalWriter::prove(where, settings.spool)) throw std::runtime_error(*refused);
    settings.log = logLine;
    settings.detail = startedByRoot || where.kind == journal::Location::Kind::Postgres ? journal::Detail::Full
                                                                                        : journal::Detail::Verdicts;
    // The caller's pointer is set here as well as the sink's, so that both refer to one writer.
    writer = std::make_shared<journal::JournalWriter>(where, std::move(settings));
    return std::make_unique<ToWriter>(writer);
}

}  // namespace

void addServeCommand(CLI::App& app, CommandAction& run, const std::string& configPath) {
    // The option callbacks and the action run after this function has returned. They share
    // ownership of the options, which also keeps the references held by addNumber valid.
    auto o = std::make_shared<ServeOptions>();
    CLI::App* cmd = app.add_subcommand(
        "serve", "serves the program to browsers: one page, and a session process of its own for each visitor");
    cmd->footer(
        "Each visitor of the page gets the whole dialog in a session process of its own. The server\n"
        "checks the instructor code itself and records the roads in the journal. Started by root it\n"
        "needs --user, the unprivileged user it becomes once it listens. It runs until SIGINT, SIGTERM or\n"
        "SIGHUP. Exit status: 0 stopped, 1 it cannot listen, become the user or write its journal and\n"
        "spool (or journal events were lost), 2 wrong command line.");
    addValueOption(*cmd, "--listen", "ADDR:PORT", "where to listen (default 127.0.0.1:8080; port 0: any free port)",
                   "an address and a port (127.0.0.1:8080, [::1]:8080, 0.0.0.0:80)", [o](const std::string& v) {
                       const auto l = parseListen(v);
                       if (l) o->listen = *l;
                       return l.has_value();
                   });
    // The range starts at 1 because Server::run takes a number of 0 or less as "not given" and
    // then works out its own from the descriptors.
    addNumber(*cmd, "--max-sessions",
              "sessions at once; beyond them a \"server full\" page (default: sized for the machine's memory and "
              "the server's descriptors, at most 1000)",
              o->maxSessions, 1, 100000);
    addNumber(*cmd, "--max-sessions-per-address",
              "sessions at once from one client address (behind --trusted-proxy, the forwarded one); beyond them "
              "a \"server full\" page (default 50; 0: no limit)",
              o->maxSessionsPerAddress, 0, 100000);
    addNumber(*cmd, "--idle-minutes", "a session without a key for so many minutes ends (default 30)", o->idleMinutes,
              1, 24 * 60);
    addNumber(*cmd, "--resume-minutes",
              "a session whose connection is lost waits so long for its page or client to come back (default 10; "
              "0: it ends with its connection)",
              o->resumeMinutes, 0, 24 * 60);
    addNumber(*cmd, "--max-session-minutes", "every session ends after so many minutes (default 240)",
              o->maxSessionMinutes, 1, 7 * 24 * 60);
    // The server turns this into bytes in 64 bits: the upper bound, 1L << 20 MiB, becomes 2^40
    // bytes, which fits.
    addNumber(*cmd, "--session-memory-mb", "address space of a session process in MiB (default 512; 0: no limit)",
              o->sessionMemoryMb, 0L, 1L << 20);
    addNumber(*cmd, "--session-cpu-seconds", "processor time of a session process (default 300; 0: no limit)",
              o->sessionCpuSeconds, 0L, 1L << 30);
    addNumber(*cmd, "--keys-per-second", "keys a page may send a second, on average (default 50)", o->keysPerSecond,
              1, 100000);
    addNumber(*cmd, "--wrong-codes-per-hour",
              "wrong instructor codes the server takes in an hour across all clients; beyond them every code "
              "is refused unchecked (default " + std::to_string(kWrongCodesPerHour) + ")",
              o->wrongCodesPerHour, 1, 1000000);
    // sessionCommand accepts the same range, 0 to 10 seconds. The two must change together, or a
    // session would refuse a value that the server took.
    addNumber(*cmd, "--pause-step-us", "one pause step of the sessions in microseconds (default 182)", o->pauseStepUs,
              0L, 10'000'000L);
    addValueOption(*cmd, "--allow-origin", "ORIGIN",
                   "another origin whose pages may open sessions, as scheme://host[:port] (repeatable)",
                   "an origin such as https://kelm.example.edu", [o](const std::string& v) {
                       o->allowedOrigins.push_back(v);
                       return v.find("://") != std::string::npos;
                   })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    addValueOption(*cmd, "--server-name", "NAME",
                   "a name of the server that its pages' Host may give, beside localhost, 127.0.0.1 and [::1] "
                   "(repeatable; a server on a loopback address answers no other, one on another address any "
                   "until names are given)",
                   "a DNS name or an address without a port, such as kelm.example.edu", [o](const std::string& v) {
                       const auto name = parseServerName(v);
                       if (name) o->serverNames.push_back(*name);
                       return name.has_value();
                   })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    addValueOption(*cmd, "--trusted-proxy", "ADDR",
                   "a reverse proxy in front of the server, whose X-Forwarded-For names each client's address "
                   "(repeatable; without it every client behind the proxy is the proxy's address)",
                   "an IPv4 or IPv6 address such as 127.0.0.1", [o](const std::string& v) {
                       // The canonical form is stored because the server finds a proxy by
                       // comparing strings. An address typed as 0:0:0:0:0:0:0:1 would not equal a
                       // peer written as ::1.
                       const auto address = canonicalAddress(v);
                       if (address) o->trustedProxies.push_back(*address);
                       return address.has_value();
                   })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    addValueOption(*cmd, "--trusted-user-header", "NAME",
                   "the header in which a --trusted-proxy names the user it signed in (such as X-Remote-User), "
                   "recorded on every road beside the typed name; from any other peer it is ignored",
                   "a header name such as X-Remote-User", [o](const std::string& v) {
                       o->trustedUserHeader = v;
                       // A colon ends a header's name and blanks cannot be part of one, so
                       // "X-Remote-User:" is refused.
                       return !v.empty() && v.find_first_of(" \t\r\n:") == std::string::npos;
                   });
    addValueOption(*cmd, "--session-user", "NAME",
                   "the user of the sessions when started by root, apart from --user (default: that user)",
                   "a user name or number", [o](const std::string& v) {
                       // The name is looked up only when the server starts as root. A text of
                       // digits alone serves as both user and group number: "1001" means user 1001
                       // and group 1001.
                       o->sessionUser = v;
                       return !v.empty();
                   });
    addValueOption(*cmd, "--user", "NAME", "the unprivileged user to run as when started by root", "a user name",
                   [o](const std::string& v) {
                       o->user = v;
                       return !v.empty();
                   });
    addValueOption(*cmd, "--journal", "LOCATION",
                   "where the server records the web roads: a file, a postgresql:// URI or off (default "
                   "KELM_JOURNAL, else the user's own file; none for a server started by root)",
                   "a journal location",
                   [o](const std::string& v) {
                       // Only the text is kept here. The subcommand's callback parses it, where
                       // the reason for a refusal can be told.
                       o->journal = v;
                       return !v.empty();
                   });
    addValueOption(*cmd, "--spool", "DIR",
                   "the folder where the events that the journal cannot take wait for it (default "
                   "$STATE_DIRECTORY, else the data folder of the user the server runs as)",
                   "a folder", [o](const std::string& v) {
                       o->spool = v;
                       return !v.empty();
                   });
    addValueOption(*cmd, "--instructors", "FILE",
                   "opens the instructor's room under /instructor/ for the accounts of FILE (NAME:HASH lines, "
                   "written by kelm instructor add or htpasswd -B; the service's is /etc/kelm/instructors)",
                   "a file name", [o](const std::string& v) {
                       // The file is read after the server has become its user, so that user must
                       // be able to read it.
                       o->instructors = v;
                       return !v.empty();
                   });
    // The empty group hides the option from the help. A value above 0 takes the place of
    // --idle-minutes.
    addNumber(*cmd, "--idle-seconds-for-tests", "", o->idleSecondsForTests, 1, 3600)->group("");
    // run and configPath are held by reference and must outlive the parse and the action.
    cmd->callback([o, &run, &configPath] {
        // The journal: --journal, else KELM_JOURNAL or the user's own file as for the program (a
        // server started by root, which becomes another user, keeps one only where it is told).
        std::optional<journal::Location> where;
        // With root, no --journal and no KELM_JOURNAL, where stays empty. Either of the two is
        // enough to give root a journal, and any other user always gets to the resolving below.
        if (!o->journal.empty() || ::geteuid() != 0 || std::getenv("KELM_JOURNAL")) {
            const journal::Resolved r = o->journal.empty() ? journal::resolveLocation(std::nullopt)
                                                           : journal::parseLocation(o->journal);
            if (!r.location) usageError("--journal: " + r.error);
            // "off" leaves where empty, just as if no journal had been found, so the action below
            // makes no opener.
            if (r.location->kind != journal::Location::Kind::Off) where = r.location;
        }
        if (where) o->roomJournal = where->where;
        run = [o, &configPath, where] {
            warnOfTheDefaultCode("kelm serve", configPath);
            const std::string path = configPath;
            JournalOpener opener;
            // A pointer to a pointer: the opener fills the inner one during runServer, and copies
            // of the opener still share the one slot that is read afterwards.
            auto writer = std::make_shared<std::shared_ptr<journal::JournalWriter>>();
            // Taken now because the opener runs after the server has given up root, when geteuid()
            // would no longer tell.
            const bool startedByRoot = ::geteuid() == 0;
            if (where)
                opener = [where, o, startedByRoot, writer] {
                    return openJournal(*where, o->spool, startedByRoot, *writer);
                };
            else
                std::fputs("kelm serve: the roads are not recorded (no --journal)\n", stderr);
            // Started by root, the server reads the code file now, before it becomes its user: the hash
            // stays in this process only (the session starter and the sessions are programs started
            // afresh, which never read it), and the server needs no group that may read the file.
            CheckerFactory checkers = [path] { return makeOwnCodeChecker(path); };
            if (startedByRoot && refusedCodeFile(path).empty()) {
                // Loaded once and shared, so that each checker made later comes from this copy and
                // the file is not opened again.
                auto held = std::make_shared<const OverrideCode>(OverrideCode::load(path));
                checkers = [held] { return std::make_unique<InProcessCodeChecker>(*held); };
            }
            int status = runServer(*o, std::move(checkers), opener);
            // What the journal still holds is stored now, or spooled; events lost make the status 1.
            if (*writer) {
                // The writer is closed before its losses are read, so that events lost while
                // closing count too.
                if (const std::string problem = (*writer)->close(); !problem.empty()) logLine(problem);
                // Only a success is replaced: with 3 events lost, kExitOk becomes kExitJournal,
                // while kExitServeFailed stays as it is.
                if ((*writer)->stats().lost > 0 && status == kExitOk) status = kExitJournal;
            }
            return status;
        };
    });
}

int sessionCommand(const std::vector<std::string>& args) {
    // A session started as a program of its own is as closed to its user's other processes as one
    // forked from the starter.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) return kExitInternal;
    long pauseStepUs = 182;
    CLI::App app("a session process of kelm serve", std::string("kelm ") + std::string(kSessionCommand));
    // Called without a name, this removes the help option, so --help ends as a usage error like
    // any unknown argument.
    app.set_help_flag();
    addNumber(app, "--pause-step-us", "", pauseStepUs, 0L, 10'000'000L);
    // CLI11 takes a vector of arguments last first: "--pause-step-us 182" has to be passed as
    // "182", "--pause-step-us".
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const std::exception&) {
        std::fputs("kelm: a session process is started by kelm serve only\n", stderr);
        return kExitUsage;
    }
    return runSessionProcess(kSessionFd, std::chrono::microseconds(pauseStepUs));
}

}  // namespace kelm::serve
