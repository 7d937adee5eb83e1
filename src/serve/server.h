// `kelm serve`: the dialog for browsers. One HTTP server (Boost.Beast on Asio, a relay thread per core) serves the
// page and opens a WebSocket per visitor; each WebSocket gets a session process of its own, the kelm
// binary started again with the hidden session subcommand and a socketpair on its descriptor 3. The
// server passes screen messages to the page and keys to the session (protocol.h), checks the
// instructor code the session asks about (the session never holds its hash) and takes the road's
// journal events. A crash, hang or fault of one session touches no other: the server sees its
// socket end and tells that page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"
#include "journal/event.h"
#include "journal/recorder.h"
#include "serve/http.h"
#include "verify/code_checker.h"

namespace kelm::serve {

// Where the roads' events go (the journal's writer): each event as the session recorded it, its
// origin completed by the server (front-end "web", the viewer's address). The opener is called once
// the server runs as its user, so that the journal is opened (and made) with that user's rights;
// it returns nothing when the server keeps no journal, and throws std::runtime_error when it cannot
// open the one it was given.
using JournalOpener = std::function<std::unique_ptr<journal::EventSink>()>;

// The wrong codes a server takes in an hour across all its clients (many addresses guess in parallel,
// each at its own pace); beyond them every code is refused unchecked, and the instructor lets a
// student through from the room instead.
constexpr int kWrongCodesPerHour = 100;

struct ServeOptions {
    ListenAddress listen{"127.0.0.1", 8080};
    int maxSessions = 0;  // 0: defaultMaxSessions() for the descriptors the server has
    int maxSessionsPerAddress = kDefaultSessionsPerAddress;  // 0: no limit
    int idleMinutes = kDefaultIdleMinutes;
    int maxSessionMinutes = kDefaultMaxSessionMinutes;
    // How long a session waits for its viewer to come back with its resume token (0: it ends with
    // its connection).
    int resumeMinutes = 10;
    long sessionMemoryMb = kDefaultSessionMemoryMb;  // 0: no limit
    long sessionCpuSeconds = kDefaultSessionCpuSeconds;  // 0: no limit
    int keysPerSecond = kDefaultKeysPerSecond;
    std::vector<std::string> allowedOrigins;
    // More Host names to answer to (parseServerName's form); see acceptedHosts.
    std::vector<std::string> serverNames;
    // Reverse proxies (canonical addresses) whose X-Forwarded-For names the client.
    std::vector<std::string> trustedProxies;
    // The header in which a trusted proxy names the user it signed in (empty: none is read).
    std::string trustedUserHeader;
    std::string user;  // the unprivileged user to run as when started by root
    // The user the sessions run as when started by root (a name, or a number for user and group): a
    // user of their own, apart from the server's; empty: the server's user.
    std::string sessionUser;
    int wrongCodesPerHour = kWrongCodesPerHour;
    long pauseStepUs = 182;
    std::string journal;  // LOCATION of the journal
    std::string spool;    // the folder of the journal's spool (empty: the default)
    // The instructor room's accounts file (NAME:HASH lines); empty: no room (/instructor/ is 404).
    std::string instructors;
    // The journal the room reads (the one the server writes, resolved); empty: none.
    std::string roomJournal;
    // The binary to start for each session (the running kelm itself when empty).
    std::string sessionBinary;
    // Tests only: the seconds of an idle timeout, overriding idleMinutes when above 0.
    int idleSecondsForTests = 0;
};

// The hidden subcommand that a session process is started with; its socket is descriptor 3.
constexpr std::string_view kSessionCommand = "__session";
constexpr int kSessionFd = 3;

// Runs the server until SIGINT, SIGTERM or SIGHUP: 0 then; 1 when it cannot listen or cannot become the
// unprivileged user; 2 when started by root without a user to become. Says "listening on ADDR:PORT"
// on standard output once it accepts connections (the port that the system chose for port 0).
// `checkers` makes a checker of the instructor code for each check (they run on worker threads, one
// at a time each): the config file read by the server, or the installation's helper. A wrong code's
// verdict goes to its session kWrongCodeDelay after its check began, and the next check of the same
// client address, or of the same session, begins no sooner: one guess per delay for each client,
// while the checks of other clients wait for nothing.
constexpr auto kWrongCodeDelay = std::chrono::seconds(2);
using CheckerFactory = std::function<std::unique_ptr<CodeChecker>()>;
int runServer(const ServeOptions& options, CheckerFactory checkers, JournalOpener openJournal = {});

// The verdict on a code typed in a session, as the protocol carries it.
protocol::Verdict checkTypedCode(CodeChecker& checker, std::string_view typed);

}  // namespace kelm::serve
