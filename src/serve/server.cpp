// The server itself: it listens, accepts connections, starts and reaps session processes, keeps the
// journal's writer and the code checks, and stops on a signal. The rooms it hands work to: the
// request answers (request.h), an HTTP connection (http_connection.h), a web session's relay
// (web_session.h) with its channel, limits and code turns, and the spawners (spawner.h).
//
// Threads. The relay (WebSocket frames, their compression, the session sockets) runs on every core
// the process may use: an io_context per relay thread, each run by one thread. The one acceptor, on
// the server's own thread (the hub), hands each accepted connection to the next relay context in
// turn; the connection, the web session it opens and that session's channel and timers live there
// for their whole life, so that the hot path takes no lock and needs no strand. One acceptor rather
// than one per thread with SO_REUSEPORT: the kernel's hash of the peer's address and port spreads a
// few clients badly, the descriptor limit ("server full") is watched in one place, and accepting is
// a small share of the work. The hub keeps what is the server's alone and slow or rare: the
// signals, the reaping of sessions, the session starter's socket and reports and the fork of a
// session (so that opening sessions never waits on a relay thread, nor slows one down), the code
// turns and the instructor room; sessions reach them by posting to the hub and get their answers
// posted back. What every thread reads and writes has a small lock of its own: the session table
// (count, pids, resume tokens), the per-address counts, the journal's queue, a session's view for
// the room. A viewer that comes back on a connection of another thread than its session's stays
// there: the link and the session post to each other (viewer_link.h).
#include "serve/server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>
#include <sched.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <algorithm>
#include <thread>
#include <utility>

#include "base/exit_status.h"
#include "journal/writer.h"
#include "serve/address_limits.h"
#include "serve/code_turns.h"
#include "serve/http_connection.h"
#include "serve/instructor/room.h"
#include "serve/instructor/watcher.h"
#include "serve/log.h"
#include "serve/session_host.h"
#include "serve/spawner.h"
#include "serve/web_session.h"

namespace kelm::serve {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// An io_context whose pending handlers can be dropped before any context is destroyed: the
// handlers of one context hold objects of another (a session of a relay thread waits for its
// start on the hub; a code turn of the hub is held by its session), so that every context drops
// its handlers first, while every context still stands, and only then are they destroyed.
class Context : public net::io_context {
  public:
    Context() : net::io_context(1) {}
    void dropHandlers() { shutdown(); }
};

// The relay threads: the processors the process may run on (KELM_SERVE_THREADS, for tests, sets
// another number).
int relayThreads() {
    if (const char* forced = std::getenv("KELM_SERVE_THREADS"))
        if (const int n = std::atoi(forced); n > 0) return std::min(n, 256);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        if (const int n = CPU_COUNT(&set); n > 0) return n;
    return std::max(1u, std::thread::hardware_concurrency());
}

class Server final : public SessionHost, public ConnectionHost, public instructor::RoomHost {
  public:
    Server(const ServeOptions& options, CheckerFactory checkers, JournalOpener openJournal)
        : options_(options),
          openJournal_(std::move(openJournal)),
          acceptor_(ioc_),
          signals_(ioc_, SIGINT, SIGTERM, SIGHUP),
          children_(ioc_, SIGCHLD),
          checker_(2),
          codeTurns_(ioc_, checker_, std::move(checkers), options.wrongCodesPerHour),
          starter_(ioc_, [this](pid_t pid, int status) { sessionEnded(pid, status); }) {
        limits_.keysPerSecond = options_.keysPerSecond;
        limits_.idle = options_.idleSecondsForTests > 0 ? std::chrono::seconds(options_.idleSecondsForTests)
                                                        : std::chrono::seconds(60L * options_.idleMinutes);
        limits_.lifetime = std::chrono::minutes(options_.maxSessionMinutes);
        hosts_ = acceptedHosts(options_.listen.host, options_.serverNames);
        request_ = {options_.pauseStepUs, static_cast<std::int64_t>(options_.sessionMemoryMb) * 1024 * 1024,
                    options_.sessionCpuSeconds};
    }

    int run();

    // ---- SessionHost
    const SessionLimitSettings& limitSettings() const override { return limits_; }
    bool spawnSession(std::function<void(pid_t, int)> done) override;
    void sessionStarted(pid_t pid, const std::shared_ptr<WebSession>& s) override {
        // Its pid is counted from its start on the hub; one reaped meanwhile is not kept.
        std::lock_guard lock(table_);
        if (pids_.count(pid)) sessions_[pid] = s;
    }
    bool sessionAlive(pid_t pid) const override {
        std::lock_guard lock(table_);
        return pids_.count(pid) != 0;
    }
    SessionClock::duration resumeTime() const override { return std::chrono::minutes(options_.resumeMinutes); }
    void sessionFinished(const std::string& key) override {
        std::lock_guard lock(table_);
        byToken_.erase(key);
    }
    CodeTurns& codeTurns() override { return codeTurns_; }
    bool keepsJournal() const override { return journal_ != nullptr; }
    void journal(journal::Event event) override {
        if (!journal_) return;
        std::lock_guard lock(journalLock_);
        journal_->put(std::move(event));
    }

    // ---- ConnectionHost
    RequestContext requestContext(const std::string& client) const override {
        const int perAddress = options_.maxSessionsPerAddress;
        return {options_.allowedOrigins, full(), maxSessions_, &hosts_,
                perAddress > 0 && sessionsByAddress_.count(client) >= perAddress, perAddress, options_.keysPerSecond};
    }
    std::optional<AddressCounts::Token> takeSessionSlot(const std::string& client) override {
        return sessionsByAddress_.take(client, options_.maxSessionsPerAddress);
    }
    net::io_context& hub() override { return ioc_; }
    std::string clientOf(const std::string& peer, std::optional<std::string_view> forwardedFor) const override {
        return clientAddress(peer, forwardedFor, options_.trustedProxies);
    }
    void openSession(tcp::socket socket, Request request, std::string client,
                     std::optional<AddressCounts::Token> slot) override {
        ViewerOrigin origin{std::move(client), {}, frontEndOf(sv(request[boost::beast::http::field::user_agent]))};
        error_code e;
        const auto peer = socket.remote_endpoint(e);
        if (!e && !options_.trustedUserHeader.empty()) {
            const auto field = request.find(options_.trustedUserHeader);
            origin.signedIn = signedInUser(peer.address().to_string(),
                                           field == request.end() ? std::nullopt
                                                                  : std::optional<std::string_view>(sv(field->value())),
                                           options_.trustedProxies);
        }
        auto link = std::make_shared<ViewerLink>(std::move(socket), std::move(origin));
        // The address's slot goes to the new session the viewer asks for, or back when it resumes one.
        auto held = std::make_shared<std::optional<AddressCounts::Token>>(std::move(slot));
        link->start(std::move(request), [this, held](const std::shared_ptr<ViewerLink>& l, std::string token) {
            attachViewer(l, std::move(token), std::move(*held));
        });
    }
    void countConnection(int delta) override { connections_.fetch_add(delta, std::memory_order_relaxed); }
    instructor::Room* room() override { return room_.get(); }
    bool secureFrom(const std::string& peer, std::optional<std::string_view> proto) const override {
        const auto canonical = canonicalAddress(peer);
        return proto && *proto == "https" && canonical &&
               std::find(options_.trustedProxies.begin(), options_.trustedProxies.end(), *canonical) !=
                   options_.trustedProxies.end();
    }
    bool hasSession(const std::string& id) const override { return sessionById(id) != nullptr; }
    void openWatch(int fd, Request request, const std::string& id, const std::string& instructor,
                   std::string client) override {
        const auto found = sessionById(id);
        if (!found) {
            ::close(fd);
            return;
        }
        // The watcher lives on its session's thread, as the session's viewers' messages do.
        auto req = std::make_shared<Request>(std::move(request));
        net::post(found->context(), [this, fd, req, id, instructor, client, weak = std::weak_ptr(found)] {
            tcp::socket socket(weak.lock() ? weak.lock()->context() : ioc_);
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                            local.ss_family == AF_INET6;
            error_code e;
            socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, e);
            if (e) {
                ::close(fd);
                return;
            }
            auto watcher = std::make_shared<instructor::Watcher>(std::move(socket));
            watcher->start(std::move(*req), [this, id, instructor, client](std::shared_ptr<instructor::Watcher> w) {
                const auto s = sessionById(id);
                if (!s) {
                    w->close();
                    return;
                }
                logLine("instructor " + instructor + " from " + client + " watches session " +
                        std::to_string(s->pid()));
                s->addWatcher(w);
            });
        });
    }

    // ---- RoomHost
    std::vector<instructor::LiveSession> liveSessions() override {
        std::vector<instructor::LiveSession> out;
        for (const auto& s : liveOnes()) out.push_back(s->live());
        return out;
    }
    LetThrough letThrough(const std::string& id, const std::string& instructor, const std::string& client) override {
        const auto s = sessionById(id);
        if (!s) return LetThrough::NoSuchSession;
        return s->letThrough(instructor, client) ? LetThrough::Done : LetThrough::NotWaiting;
    }

  private:
    // Every session is taken (started, or starting).
    bool full() const {
        std::lock_guard lock(table_);
        return starting_ + static_cast<int>(pids_.size()) >= maxSessions_;
    }
    std::shared_ptr<WebSession> sessionById(const std::string& id) const {
        std::lock_guard lock(table_);
        for (const auto& [pid, w] : sessions_)
            if (auto s = w.lock(); s && s->id() == id) return s;
        return nullptr;
    }
    std::vector<std::shared_ptr<WebSession>> liveOnes() const {
        std::vector<std::shared_ptr<WebSession>> out;
        std::lock_guard lock(table_);
        for (const auto& [pid, w] : sessions_)
            if (auto s = w.lock()) out.push_back(std::move(s));
        return out;
    }
    void spawnOnHub(std::function<void(pid_t, int)> done);
    bool openRoom();
    // A viewer's Attach: a new session, the one its token names, or the word that it is gone.
    void attachViewer(const std::shared_ptr<ViewerLink>& link, std::string token,
                      std::optional<AddressCounts::Token> slot) {
        if (token.empty()) {
            if (stopping_) return link->close(kNoticeShutdown, websocket::close_code::going_away);
            auto session = std::make_shared<WebSession>(*this, link, std::move(slot));
            {
                std::lock_guard lock(table_);
                byToken_[session->tokenKey()] = session;
            }
            session->start();
            return;
        }
        std::shared_ptr<WebSession> session;
        {
            std::lock_guard lock(table_);
            const auto it = byToken_.find(resumeTokenKey(token));
            if (it != byToken_.end()) session = it->second.lock();
        }
        const auto gone = [link] {
            link->send(protocol::SessionMsg{protocol::SessionState::Gone, {}});
            link->close({}, websocket::close_code::normal);
        };
        if (!session) return gone();
        // On the session's thread, which may be another than the link's.
        net::post(session->context(), [session, link, gone] {
            if (session->finishing()) return gone();
            session->attach(link);
        });
    }
    bool becomeUser();
    bool startStarterApart(const std::string& binary);
    void sessionEnded(pid_t pid, int status);
    void accept();
    void onAccepted(tcp::socket socket);
    void refuseAtLimit();
    void reap();
    void waitForSignals();

    ServeOptions options_;
    // Before the event loop, so that what its handlers still hold at the end gives back to them.
    AddressCounts heads_;              // request heads in progress by peer address
    AddressCounts sessionsByAddress_;  // sessions by client address
    JournalOpener openJournal_;
    std::unique_ptr<journal::EventSink> journal_;
    std::mutex journalLock_;  // the journal's sink takes one event at a time
    Context ioc_;             // the hub
    // The relay threads' contexts (after the hub, so that they go first).
    std::vector<std::unique_ptr<Context>> relays_;
    std::size_t nextRelay_ = 0;  // the relay context of the next connection (the hub's)
    tcp::acceptor acceptor_;
    net::signal_set signals_;
    net::signal_set children_;
    net::thread_pool checker_;
    CodeTurns codeTurns_;
    SessionLimitSettings limits_;
    SessionRequest request_;
    std::vector<std::string> hosts_;  // the Host names answered (none: any)
    // The session table, for every thread: under table_.
    mutable std::mutex table_;
    int starting_ = 0;  // sessions taken whose process has not started yet
    std::set<pid_t> pids_;
    std::map<pid_t, std::weak_ptr<WebSession>> sessions_;
    std::map<std::string, std::weak_ptr<WebSession>> byToken_;  // by tokenKey, never the token itself
    int maxSessions_ = 1;
    std::atomic<int> connections_ = 0;
    long descriptors_ = 1024;
    int connectionBudget_ = kMaxConnections;
    int spare_ = -1;              // a descriptor given up to answer "server full" at the limit
    std::string fullAnswer_;      // that answer
    std::optional<net::steady_timer> acceptPause_;
    std::chrono::steady_clock::time_point lastLimitLog_{};
    std::atomic<bool> stopping_ = false;
    StarterSpawner starter_;
    std::optional<ExecSpawner> exec_;
    bool sessionsApart_ = false;  // the sessions run as a user of their own (--session-user)
    bool saidNoExec_ = false;
    std::unique_ptr<instructor::Room> room_;
};

namespace {
bool socketPair(int sv[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0; }
}  // namespace

// A session taken among the server's (exactly: the count and the check are one step under the
// table's lock, whatever the threads), then started on the hub.
bool Server::spawnSession(std::function<void(pid_t, int)> done) {
    {
        std::lock_guard lock(table_);
        if (starting_ + static_cast<int>(pids_.size()) >= maxSessions_) return false;
        ++starting_;
    }
    net::post(ioc_, [this, done = std::move(done)]() mutable {
        spawnOnHub([this, done = std::move(done)](pid_t pid, int fd) {
            {
                std::lock_guard lock(table_);
                --starting_;
                if (pid > 0) pids_.insert(pid);
            }
            done(pid, fd);
        });
    });
    return true;
}

// From the starter when it takes the request and answers in time; otherwise (and for a request it
// gave up) as a program of its own, on a socket of its own: the starter may still hold the first.
void Server::spawnOnHub(std::function<void(pid_t, int)> done) {
    if (stopping_) return done(-1, -1);
    auto viaExec = [this, done] {
        // Sessions of a user of their own come from the starter alone: the server, their user no
        // more, cannot start one as that user.
        if (sessionsApart_) {
            if (!std::exchange(saidNoExec_, true))
                logLine("the session starter does not answer, and the sessions' user is not the server's: no "
                        "session can start until the server is started again");
            done(-1, -1);
            return;
        }
        int sv[2];
        if (!socketPair(sv)) {
            done(-1, -1);
            return;
        }
        pid_t pid = -1;
        const bool forked = exec_->spawn(sv[1], request_, [&pid](pid_t p) { pid = p; });
        ::close(sv[1]);
        if (!forked || pid <= 0) {
            ::close(sv[0]);
            done(-1, -1);
            return;
        }
        done(pid, sv[0]);
    };
    int sv[2];
    if (!socketPair(sv)) {
        done(-1, -1);
        return;
    }
    const int mine = sv[0];
    const bool taken = starter_.spawn(sv[1], request_, [mine, done, viaExec](pid_t pid) {
        if (pid > 0) {
            done(pid, mine);
            return;
        }
        ::close(mine);
        viaExec();
    });
    ::close(sv[1]);
    if (!taken) {
        ::close(mine);
        viaExec();
    }
}

bool Server::openRoom() {
    if (options_.instructors.empty()) return true;
    std::string error;
    std::vector<std::string> warnings;
    auto accounts = instructor::Accounts::load(options_.instructors, error, &warnings);
    if (!accounts) {
        // The room stays, with every login refused, until the file can be read: it is read again at
        // every login (kelm instructor add makes it).
        logLine("the instructor room has no accounts yet: " + error);
        accounts = instructor::Accounts{};
    }
    for (const std::string& w : warnings) logLine(options_.instructors + ": " + w);
    const std::size_t n = accounts->all().size();
    room_ = std::make_unique<instructor::Room>(ioc_, std::move(*accounts), options_.instructors, options_.roomJournal,
                                               *this);
    logLine("the instructor room is open under /instructor/ for " + std::to_string(n) + " account(s) of " +
            options_.instructors);
    return true;
}

bool Server::becomeUser() {
    if (::geteuid() != 0) return true;
    errno = 0;
    const passwd* pw = ::getpwnam(options_.user.c_str());
    if (!pw) {
        logLine("no such user: " + options_.user);
        return false;
    }
    if (pw->pw_uid == 0) {
        logLine("the user to run as must not be root: " + options_.user);
        return false;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // Sessions of a user of their own are ended by the server, which keeps the right to kill (and no
    // other) for that.
    if (sessionsApart_ && ::prctl(PR_SET_KEEPCAPS, 1) != 0) {
        logLine(std::string("cannot keep the right to end the sessions: ") + std::strerror(errno));
        return false;
    }
    // No supplementary group at all (the group of the code file among them): the server read the code
    // file before, and its sessions hold no group but the user's own.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        logLine(std::string("cannot become the user ") + options_.user + ": " + std::strerror(errno));
        return false;
    }
    if (sessionsApart_) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        caps[0].effective = caps[0].permitted = 1u << CAP_KILL;
        if (::syscall(SYS_capset, &header, caps) != 0 || ::prctl(PR_SET_KEEPCAPS, 0) != 0) {
            logLine(std::string("cannot keep the right to end the sessions: ") + std::strerror(errno));
            return false;
        }
    }
    if (::setuid(0) == 0 || ::geteuid() == 0) {
        logLine("root could be taken back after giving it up");
        return false;
    }
    return true;
}

// The sessions' own user (a name, or one number for user and group), which must be neither root nor
// the server's user; the starter started as that user.
bool Server::startStarterApart(const std::string& binary) {
    uid_t uid = 0;
    gid_t gid = 0;
    const std::string& name = options_.sessionUser;
    if (name.find_first_not_of("0123456789") == std::string::npos) {
        uid = static_cast<uid_t>(std::stoul(name));
        gid = static_cast<gid_t>(uid);
    } else if (const passwd* pw = ::getpwnam(name.c_str())) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    } else {
        logLine("no such user for the sessions: " + name);
        return false;
    }
    const passwd* server = ::getpwnam(options_.user.c_str());
    if (uid == 0 || gid == 0 || (server && server->pw_uid == uid)) {
        logLine("the sessions' user must be neither root nor the server's user: " + name);
        return false;
    }
    sessionsApart_ = true;
    if (!starter_.start(binary, uid, gid)) return false;
    return true;
}

void Server::accept() {
    // Each connection on the next relay thread, for its whole life.
    net::io_context& relay = *relays_[nextRelay_];
    nextRelay_ = (nextRelay_ + 1) % relays_.size();
    acceptor_.async_accept(relay, [this](error_code ec, tcp::socket socket) {
        if (stopping_) return;
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
            ec.value() == ENFILE) {
            // Out of descriptors: one waiting client hears "server full", and the server waits a
            // moment for descriptors to come back, instead of trying again at once.
            refuseAtLimit();
            acceptPause_->expires_after(kAcceptPause);
            acceptPause_->async_wait([this](error_code e) {
                if (!e && !stopping_) accept();
            });
            return;
        }
        if (!ec) onAccepted(std::move(socket));
        accept();
    });
}

void Server::onAccepted(tcp::socket socket) {
    error_code e;
    const auto endpoint = socket.remote_endpoint(e);
    if (e) return;
    if (connections_ >= connectionBudget_) {
        // As many connections as the descriptors allow: this one hears "server full" at once.
        ::send(socket.native_handle(), fullAnswer_.data(), fullAnswer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        socket.shutdown(tcp::socket::shutdown_both, e);
        return;
    }
    const std::string peer = endpoint.address().to_string();
    std::optional<AddressCounts::Token> head;
    const auto& proxies = options_.trustedProxies;
    if (std::find(proxies.begin(), proxies.end(), peer) == proxies.end()) {
        head = heads_.take(peer, kMaxHeadsPerAddress);
        if (!head) return;  // as many heads from there as one address may have: closed at once
    }
    // A key goes out at once, not after the answer to the one before it is acknowledged.
    socket.set_option(tcp::no_delay(true), e);
    auto connection = std::make_shared<HttpConnection>(*this, std::move(socket), std::move(head));
    net::post(connection->executor(), [connection] { connection->start(); });
}

void Server::refuseAtLimit() {
    if (spare_ >= 0) ::close(spare_);
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        ::send(fd, fullAnswer_.data(), fullAnswer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(fd);
    }
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLimitLog_ > std::chrono::seconds(10)) {
        lastLimitLog_ = now;
        logLine("out of descriptors (" + std::to_string(descriptors_) +
                "): new connections hear \"server full\" until some close");
    }
}

void Server::reap() {
    children_.async_wait([this](error_code ec, int) {
        if (ec) return;
        // Only the server's own processes: the sessions (its children, or the starter's that it
        // adopted) and the starter. A child of another part of the server (the code check's
        // helper) is left to the one waiting for it.
        std::set<pid_t> known;
        {
            std::lock_guard lock(table_);
            known = pids_;
        }
        known.insert(starter_.sessions().begin(), starter_.sessions().end());
        for (const pid_t pid : known) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) continue;
            starter_.forget(pid);
            sessionEnded(pid, status);
        }
        if (const pid_t starter = starter_.pid(); starter > 0 && ::waitpid(starter, nullptr, WNOHANG) == starter) {
            logLine("the session starter ended; its sessions go on, and new ones start as programs of their own");
            starter_.lost();
        }
        if (!stopping_) reap();
    });
}

void Server::sessionEnded(pid_t pid, int status) {
    // The session's socket tells its page (after whatever the session still sent).
    {
        std::lock_guard lock(table_);
        pids_.erase(pid);
        sessions_.erase(pid);
    }
    const std::string how = WIFEXITED(status)     ? "status " + std::to_string(WEXITSTATUS(status))
                            : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "?";
    logLine("session " + std::to_string(pid) + " ended (" + how + ")");
}

void Server::waitForSignals() {
    // SIGHUP (the administrator's terminal closed) stops the server as SIGTERM does: every student is
    // told, and every road ends as interrupted.
    signals_.async_wait([this](error_code ec, int signal) {
        if (ec) return;
        const char* name = sigabbrev_np(signal);
        logLine(std::string("stopping on SIG") + (name ? name : "?"));
        stopping_ = true;
        starter_.beginStop();
        error_code ignored;
        acceptor_.close(ignored);
        // Each session is stopped on its own thread (its road ended as interrupted, its viewer told).
        for (const auto& s : liveOnes()) net::post(s->context(), [s] { s->stop(kNoticeShutdown); });
        {
            std::lock_guard lock(table_);
            for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        }
        // The closing handshakes get a moment, then everything stops.
        auto t = std::make_shared<net::steady_timer>(ioc_, kShutdownGrace);
        t->async_wait([this, t](error_code) { ioc_.stop(); });
    });
}

int Server::run() {
    if (::geteuid() == 0 && options_.user.empty()) {
        logLine("refusing to run as root: name an unprivileged user to run as with --user NAME");
        return kExitUsage;
    }
    std::string binary = options_.sessionBinary;
    if (binary.empty()) {
        char path[4096];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) {
            logLine("cannot find the program's own binary");
            return kExitServeFailed;
        }
        binary.assign(path, static_cast<std::size_t>(n));
    }
    exec_.emplace(binary);
    // As many descriptors as the system lets the server have, and the sessions sized for them.
    descriptors_ = raiseDescriptorLimit();
    maxSessions_ = options_.maxSessions > 0 ? options_.maxSessions : defaultMaxSessions(descriptors_);
    connectionBudget_ = connectionBudget(descriptors_, maxSessions_);
    if (options_.maxSessions > 0 && options_.maxSessions > (descriptors_ - kReservedDescriptors) / kDescriptorsPerSession)
        logLine("--max-sessions " + std::to_string(options_.maxSessions) + " needs more descriptors than the " +
                std::to_string(descriptors_) + " the server may have; beyond them pages hear \"server full\"");
    {
        Response full{boost::beast::http::status::service_unavailable, 11};
        full.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
        for (const Header& h : securityHeaders())
            full.set(boost::beast::string_view(h.name.data(), h.name.size()),
                     boost::beast::string_view(h.value.data(), h.value.size()));
        full.keep_alive(false);
        full.body() = serverFullPage(maxSessions_);
        full.prepare_payload();
        std::ostringstream out;
        out << full;
        fullAnswer_ = out.str();
    }
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    acceptPause_.emplace(ioc_);
    for (int i = relayThreads(); i > 0; --i) relays_.push_back(std::make_unique<Context>());
    error_code ec;
    const auto address = net::ip::make_address(options_.listen.host, ec);
    if (ec) {
        logLine("not an address to listen on: " + options_.listen.host);
        return kExitServeFailed;
    }
    const tcp::endpoint endpoint(address, options_.listen.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        logLine("cannot listen on " + options_.listen.host + ":" + std::to_string(options_.listen.port) + ": " +
                ec.message());
        return kExitServeFailed;
    }
    // Sessions of a user of their own: the starter is started while the server is root, as that user.
    if (::geteuid() == 0 && !options_.sessionUser.empty()) {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            logLine(std::string("cannot adopt the sessions of a lost session starter: ") + std::strerror(errno));
        if (!startStarterApart(binary)) return kExitServeFailed;
    }
    if (!becomeUser()) return kExitServeFailed;
    // No other process of the server's user (a session among them) may read the server's memory,
    // where the code's hash and the codes being checked are, or trace it.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) {
        logLine(std::string("cannot keep the server's memory from its user's other processes: ") + std::strerror(errno));
        return kExitServeFailed;
    }
    if (!openRoom()) return kExitServeFailed;
    if (openJournal_) {
        try {
            journal_ = openJournal_();
        } catch (const std::exception& e) {
            logLine(std::string("cannot open the journal: ") + e.what());
            return kExitJournal;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The sessions of a starter that dies become the server's children, and go on.
    if (!sessionsApart_) {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            logLine(std::string("cannot adopt the sessions of a lost session starter: ") + std::strerror(errno));
        starter_.start(binary);
    }
    const auto local = acceptor_.local_endpoint();
    const std::string host =
        local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    const std::string perAddress = options_.maxSessionsPerAddress > 0
                                       ? std::to_string(options_.maxSessionsPerAddress) + " from one address, "
                                       : std::string();
    std::printf("kelm serve: listening on %s:%u (at most %d sessions, %s%ld descriptors)\n", host.c_str(),
                local.port(), maxSessions_, perAddress.c_str(), descriptors_);
    std::fflush(stdout);
    // An error in one handler (one session's or connection's) is logged, and the server goes on.
    const auto runLogged = [](net::io_context& context) {
        for (;;) {
            try {
                context.run();
                break;
            } catch (const std::exception& e) {
                logLine(std::string("an error, the server goes on: ") + e.what());
            }
        }
    };
    std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
    std::vector<std::thread> threads;
    for (auto& relay : relays_) busy.push_back(net::make_work_guard(*relay));
    for (auto& relay : relays_) threads.emplace_back([&runLogged, &relay] { runLogged(*relay); });
    waitForSignals();
    reap();
    accept();
    runLogged(ioc_);
    // The hub stops after the shutdown's grace: so do the relay threads, and then nothing runs but
    // this thread. What the contexts' handlers still hold goes while every context stands.
    busy.clear();
    for (auto& relay : relays_) relay->stop();
    for (std::thread& t : threads) t.join();
    checker_.join();
    for (auto& relay : relays_) relay->dropHandlers();
    ioc_.dropHandlers();
    // What the journal still holds is stored now; a problem with it is told.
    if (auto* writer = dynamic_cast<journal::JournalWriter*>(journal_.get()))
        if (const std::string problem = writer->close(); !problem.empty()) logLine(problem);
    for (const pid_t pid : pids_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    starter_.stop();
    return kExitOk;
}

}  // namespace

int runServer(const ServeOptions& options, CheckerFactory checkers, JournalOpener openJournal) {
    // An arena of the allocator per relay thread (the allocator's default, up to eight per core) holds
    // what its thread freed for that thread alone: a third more memory per session on 15 cores. Four
    // arenas keep it at one thread's, and the threads' own caches take most allocations without one.
    ::mallopt(M_ARENA_MAX, 4);
    Server server(options, std::move(checkers), std::move(openJournal));
    return server.run();
}

}  // namespace kelm::serve
