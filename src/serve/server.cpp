/*
 * Serves the web page over HTTP and gives each visitor's WebSocket a separate session process,
 * passing messages between the two. An HttpConnection answers file requests, or hands its socket
 * to a WebSession, which starts the process and relays until either side ends; finish is the one
 * way down from there. The Server owns the event loop, the table of running session processes and
 * the code-check turns of each client. A single thread runs that loop and touches this state
 * without locks; only the hashing of a typed code runs on worker threads, which post their result
 * back. Sessions and connections stay alive through the shared pointers in their pending handlers,
 * while the Server's tables hold only weak ones.
 */
#include "serve/server.h"

#include "journal/writer.h"
#include "serve/request.h"
#include "serve/zygote.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace kelm::serve {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace remote;

namespace {
// Both conversions copy nothing: the result points at the same bytes and lasts only as long as
// they do.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bv(std::string_view s) { return {s.data(), s.size()}; }
}  // namespace

// Only a definite Wrong counts against the client. Any verdict other than Accepted or Wrong
// becomes Unchecked, which codeVerdict passes on at once and without a delay.
remote::Verdict checkTypedCode(CodeChecker& checker, std::string_view typed) {
    switch (checker.check(typed)) {
        case CodeVerdict::Accepted:
            return Verdict::Accepted;
        case CodeVerdict::Wrong:
            return Verdict::Wrong;
        default:
            return Verdict::Unchecked;
    }
}

namespace {

// Texts of the page's status line about the connection (UTF-8).
constexpr std::string_view kNoticeTooFast = "Ввод слишком быстрый: часть клавиш пропущена.";
constexpr std::string_view kNoticeIdle = "Сеанс закрыт: долго не было ввода.";
constexpr std::string_view kNoticeLifetime = "Сеанс закрыт: время сеанса истекло.";
constexpr std::string_view kNoticeCrashed = "Сеанс прервался: программа сеанса завершилась.";
constexpr std::string_view kNoticeNoSession = "Сервер не смог начать сеанс.";
constexpr std::string_view kNoticeShutdown = "Сервер остановлен.";
// The compression of a WebSocket: its window (2^bits bytes) and zlib's memory level.
constexpr int kDeflateWindowBits = 12;
constexpr int kDeflateMemLevel = 4;
// How long a session that has said End may take to exit before it is killed.
constexpr auto kEndGrace = std::chrono::seconds(5);

void logLine(const std::string& line) {
    std::fprintf(stderr, "kelm serve: %s\n", line.c_str());
    std::fflush(stderr);
}

// Declared ahead because a WebSession holds a reference to it; the method bodies that use it come
// after the full definition.
class Server;

// One visitor's WebSocket and the session process behind it.
class WebSession : public std::enable_shared_from_this<WebSession> {
  public:
    WebSession(Server& server, tcp::socket socket, std::string client);
    void start(http::request<http::empty_body> request);
    void stop(std::string_view notice);
    // −1 until spawn has succeeded; killChild relies on that to signal nothing when no process was
    // started.
    pid_t pid() const { return pid_; }
    // The session's code check, now that no other of its client is in play.
    void takeCodeTurn();
    // False as soon as the session is finishing, so that a session which closes while it queues is
    // passed over when its turn comes.
    bool waitsForCode() const { return waitsForCode_ && !finishing_; }

  private:
    void onAccept(error_code ec);
    bool spawn();
    void readViewer();
    void onViewer(error_code ec, std::size_t n);
    void readChildHeader();
    void readChildBody(std::uint32_t n);
    void onChildMessage();
    void toViewer(std::string bytes);
    void writeViewer();
    void toChild(const Message& m);
    void toChildFramed(std::string framed);
    void writeChild();
    void armIdle();
    void finish(std::string_view notice, websocket::close_code code);
    void closeViewerWhenWritten();
    void killChild();
    void journalEvent(std::string_view json);
    void endOpenRoad(std::string detail);
    void runCodeCheck();
    void codeVerdict(Verdict v, std::chrono::steady_clock::time_point began);
    void releaseCodeKey();

    Server& server_;
    websocket::stream<beast::tcp_stream> ws_;
    net::local::stream_protocol::socket child_;
    std::string client_;
    pid_t pid_ = -1;
    beast::flat_buffer viewerBuffer_;
    // The front message is the buffer of the write in progress and must stay until that write
    // completes. Appending to a deque leaves references to its elements valid, so more may be
    // queued meanwhile; toChild_ works the same way.
    std::deque<std::string> toViewer_;
    // The bytes in toViewer_, the message being written included; it must change together with the
    // queue, since it decides when the session's output is held back.
    std::size_t queuedToViewer_ = 0;
    bool writingViewer_ = false;
    std::deque<std::string> toChild_;
    bool writingChild_ = false;
    // The length of the next message from the session, least significant byte first.
    std::array<unsigned char, 4> header_{};
    std::string body_;
    // Set when the viewer falls too far behind: no new message is then read from the session until
    // writeViewer has drained half of the limit.
    bool childPaused_ = false;
    // A read on child_ is pending. It keeps a resume from writeViewer from starting a second read
    // into the same header or body.
    bool childReading_ = false;
    net::steady_timer idle_;
    net::steady_timer lifetime_;
    // The keys that may still be typed right now. It starts at two seconds' worth, the size of the
    // full bucket, and is refilled in onViewer.
    double tokens_;
    std::chrono::steady_clock::time_point refilled_;
    std::chrono::steady_clock::time_point lastNotice_{};
    bool accepted_ = false;
    bool ended_ = false;      // the session sent End
    bool finishing_ = false;  // closing the viewer
    // Nothing more may be queued for the viewer: the connection failed, or the closing handshake
    // has begun.
    bool viewerClosed_ = false;
    websocket::close_code closeCode_ = websocket::close_code::normal;
    std::string openRoad_;  // the road in play, to be ended here if the session goes first
    // The sequence number of the last event journaled for openRoad_; an end written by endOpenRoad
    // takes the next one.
    std::int64_t lastSeq_ = 0;
    // The code typed at the hidden entry, until its check begins.
    std::string typedCode_;
    bool waitsForCode_ = false;
    bool holdsCodeKey_ = false;  // its client's check is this session's
    net::steady_timer codeTimer_;
    std::chrono::steady_clock::time_point codeUntil_{};  // this session's next check begins no sooner
};

// One HTTP connection: the page's files, or the handshake of a WebSocket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    HttpConnection(Server& server, tcp::socket socket);
    ~HttpConnection();
    void start() { read(); }

  private:
    void read();
    void onRead(error_code ec);
    template <class Body>
    void send(http::response<Body> response);
    http::response<http::string_body> answer(http::status status, std::string_view type, std::string body,
                                             unsigned version, bool keepAlive);

    Server& server_;
    beast::tcp_stream stream_;
    // Its fixed maximum makes an oversized header fail with buffer_overflow, which onRead answers.
    // It outlives a request, so bytes already read of the next one are kept.
    beast::flat_buffer buffer_{kMaxHttpHeaderBytes + 512};
    // A Beast parser serves one message only, so read builds a new one for each request on the
    // connection.
    std::optional<http::request_parser<http::empty_body>> parser_;
    // Whether this object still has its place in Server::connections. An upgrade gives the place
    // back early and clears this, so that the destructor doesn't subtract a second time.
    bool counted_ = true;
};

class Server {
  public:
    // The signal sets catch their signals from construction on; one that arrives before run waits
    // for it is queued by Asio and delivered then. Two worker threads check codes.
    Server(const ServeOptions& options, CheckerFactory checkers, JournalOpener openJournal)
        : options_(options),
          checkers_(std::move(checkers)),
          openJournal_(std::move(openJournal)),
          acceptor_(ioc_),
          signals_(ioc_, SIGINT, SIGTERM),
          children_(ioc_, SIGCHLD),
          checker_(2) {}

    int run();

    const ServeOptions& options() const { return options_; }
    net::io_context& context() { return ioc_; }
    net::thread_pool& checkerPool() { return checker_; }
    // A checker of its own for each check: they run on the worker threads.
    std::unique_ptr<CodeChecker> checker() const { return checkers_(); }
    int maxSessions() const { return maxSessions_; }
    // Whether the process has not yet been reported as ended. Ask before a late kill: once a pid
    // is reaped the system may give it to another process.
    bool alive(pid_t pid) const { return pids_.count(pid) != 0; }
    // Counts processes, not WebSockets: a killed session keeps its place until its end is
    // reported, and a page that is still closing holds none.
    bool full() const { return static_cast<int>(pids_.size()) >= maxSessions_; }
    bool keepsJournal() const { return journal_ != nullptr; }
    void journal(journal::Event event) {
        if (journal_) journal_->put(std::move(event));
    }
    // The weak pointer lets a session die with its last handler; the pid stays in both tables
    // until sessionEnded removes it.
    void started(pid_t pid, const std::shared_ptr<WebSession>& s) {
        pids_.insert(pid);
        sessions_[pid] = s;
    }
    const std::string& binary() const { return binary_; }
    // A session process forked by the session starter on the socket end `fd`: its pid, or −1 when
    // the starter is not there (the session is then started as a program of its own).
    pid_t spawnFromZygote(int fd, const SessionRequest& request);
    // Declared before the io_context, and so destroyed after it: handlers dropped with the context
    // may still run ~HttpConnection, which counts down here.
    int connections = 0;

    // The code checks of one client address: one at a time, the next one no sooner than `until`
    // (the delivery of a wrong code's verdict); the sessions that wait for their turn.
    struct CodeKey {
        std::chrono::steady_clock::time_point until{};
        // Held from the moment a session takes its turn until its verdict is delivered, the delay
        // after a wrong code included. It also keeps the entry from being swept.
        bool busy = false;
        std::deque<std::weak_ptr<WebSession>> waiting;
    };
    // The client's entry. Entries with nothing to wait for expire: the table holds the clients in
    // play or wrong within the delay, and at most as many again of idle ones.
    CodeKey& codeKey(const std::string& client) {
        if (codeKeys_.size() >= sweepCodeKeysAt_) {
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(codeKeys_, [now](const auto& entry) {
                const CodeKey& k = entry.second;
                return !k.busy && k.waiting.empty() && k.until <= now;
            });
            // The next sweep waits until the table has doubled, so its cost spreads over many
            // insertions. With 300 entries left the next one comes at 600; with 40 left, at 256.
            sweepCodeKeysAt_ = std::max<std::size_t>(kMinCodeKeySweep, 2 * codeKeys_.size());
        }
        return codeKeys_[client];
    }
    // The client's check is done: the next session of that client that waits takes its turn.
    void releaseCodeKey(const std::string& client) {
        const auto it = codeKeys_.find(client);
        if (it == codeKeys_.end()) return;
        // Cleared before the next session is called, since takeCodeTurn would otherwise find the
        // key busy and queue that session again.
        it->second.busy = false;
        auto& waiting = it->second.waiting;
        // Skips sessions that are gone or closing. If none is left, the key stays free for
        // whichever session asks next.
        while (!waiting.empty()) {
            const std::shared_ptr<WebSession> next = waiting.front().lock();
            waiting.pop_front();
            if (next && next->waitsForCode()) {
                next->takeCodeTurn();
                // Leave at once: takeCodeTurn looks the client up again and may sweep the table,
                // which can erase this entry and with it the queue that `waiting` refers to.
                return;
            }
        }
    }

  private:
    bool becomeUser();
    void startZygote();
    void watchZygote();
    void zygoteReports();
    void zygoteLost();
    void sessionEnded(pid_t pid, int status);
    void accept();
    void reap();
    void waitForSignals();

    ServeOptions options_;
    CheckerFactory checkers_;
    JournalOpener openJournal_;
    std::unique_ptr<journal::EventSink> journal_;
    // The hint 1 tells Asio that a single thread runs this context. The session state, the tables
    // and the counters have no locks because of that; work from other threads has to be posted
    // here.
    net::io_context ioc_{1};
    tcp::acceptor acceptor_;
    net::signal_set signals_;
    net::signal_set children_;
    net::thread_pool checker_;
    // All session processes that count towards the limit, whichever way they were started.
    std::set<pid_t> pids_;
    std::map<pid_t, std::weak_ptr<WebSession>> sessions_;
    int maxSessions_ = 1;
    std::string binary_;
    bool stopping_ = false;
    Zygote zygote_;
    // Watches a duplicate of the starter's socket, so that closing this one leaves the descriptor
    // of zygote_ alone.
    std::optional<net::posix::stream_descriptor> zygoteWatch_;
    // The part of pids_ forked by the session starter. They are not the server's children, so
    // waitpid in reap never sees them; their ends come as reports, or all at once in zygoteLost.
    std::set<pid_t> zygoteSessions_;
    static constexpr std::size_t kMinCodeKeySweep = 256;
    std::unordered_map<std::string, CodeKey> codeKeys_;
    std::size_t sweepCodeKeysAt_ = kMinCodeKeySweep;
};

// ---- HTTP ------------------------------------------------------------------------------------------

HttpConnection::HttpConnection(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    ++server_.connections;
}

HttpConnection::~HttpConnection() {
    if (counted_) --server_.connections;
}

void HttpConnection::read() {
    parser_.emplace();
    limitRequest(*parser_);
    // The time is set once for each request and also covers writing its answer. On a kept
    // connection it bounds the wait for the next request as well.
    stream_.expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
}

http::response<http::string_body> HttpConnection::answer(http::status status, std::string_view type,
                                                         std::string body, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, bv(type));
    for (const Header& h : securityHeaders()) res.set(bv(h.name), bv(h.value));
    res.keep_alive(keepAlive);
    res.body() = std::move(body);
    // Derives Content-Length from the body, so the body has to be in place first.
    res.prepare_payload();
    return res;
}

// Writes one response, then either reads the next request or ends the sending side. The response
// lives on the heap, shared with the handler, because the write goes on after this call returns.
template <class Body>
void HttpConnection::send(http::response<Body> response) {
    auto sp = std::make_shared<http::response<Body>>(std::move(response));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](error_code ec, std::size_t) {
        // Only the sending half is shut down, so the answer still reaches the peer; the socket
        // itself closes when the last handler lets go of this connection.
        if (ec || !sp->keep_alive()) {
            error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        self->read();
    });
}

void HttpConnection::onRead(error_code ec) {
    // The peer left or took too long, so there is nobody to answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof) {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
    }
    // From here to the plain error case, parsing failed and the request's own version is not to be
    // had: the answers use 11, HTTP/1.1, and close the connection, as the position of a next
    // request is unknown.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        send(answer(http::status::request_header_fields_too_large, "text/plain; charset=utf-8",
                    "request too large\n", 11, false));
        return;
    }
    if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
        send(answer(http::status::payload_too_large, "text/plain; charset=utf-8", "no request body is taken\n", 11,
                    false));
        return;
    }
    if (ec) {
        if (ec != net::error::operation_aborted)
            send(answer(http::status::bad_request, "text/plain; charset=utf-8", "bad request\n", 11, false));
        return;
    }
    http::request<http::empty_body> req = parser_->release();
    const Route route = routeFor(sv(req.target()));
    const unsigned v = req.version();
    const bool keep = req.keep_alive();
    // Upgrades are settled before the method and file checks. Every refusal here closes the
    // connection and is an ordinary HTTP answer, since no handshake has taken place yet.
    if (websocket::is_upgrade(req)) {
        if (route.kind != Route::WebSocket) {
            send(answer(http::status::not_found, "text/plain; charset=utf-8", "not found\n", v, false));
            return;
        }
        // A missing Origin header is passed on as nullopt, which originAllowed can tell from an
        // empty one.
        const auto originField = req.find(http::field::origin);
        const std::optional<std::string_view> origin =
            originField == req.end() ? std::nullopt : std::optional<std::string_view>(sv(originField->value()));
        if (!originAllowed(origin, sv(req[http::field::host]), server_.options().allowedOrigins)) {
            logLine("WebSocket refused: origin " + std::string(origin.value_or("")) + " is not the page's");
            send(answer(http::status::forbidden, "text/plain; charset=utf-8", "origin not allowed\n", v, false));
            return;
        }
        // Refusing here gives a plain 503 with the reason. onAccept asks again, because other
        // sessions may take the last places while this handshake runs.
        if (server_.full()) {
            send(answer(http::status::service_unavailable, "text/plain; charset=utf-8",
                        std::string(kServerFullReason) + "\n", v, false));
            return;
        }
        error_code e;
        const auto endpoint = stream_.socket().remote_endpoint(e);
        const auto forwarded = req.find("X-Forwarded-For");
        // This string is also the key of the code checks: sessions with the same address take
        // turns and share the delay. If the peer's address can't be read, they share the key
        // "unknown".
        const std::string client =
            e ? std::string("unknown")
              : clientAddress(endpoint.address().to_string(),
                              forwarded == req.end() ? std::nullopt
                                                     : std::optional<std::string_view>(sv(forwarded->value())),
                              server_.options().trustedProxies);
        // The socket leaves the HTTP count before it moves on; from here the limit on session
        // processes applies to it instead.
        counted_ = false;
        --server_.connections;
        // Ends the HTTP deadline before the socket is taken out; the WebSession wraps it in a new
        // stream with timeouts of its own.
        stream_.expires_never();
        auto s = std::make_shared<WebSession>(server_, stream_.release_socket(), client);
        // Starts the handshake, whose handler holds a shared pointer; that keeps the session alive
        // after `s` goes out of scope.
        s->start(std::move(req));
        return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        auto res = answer(http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n", v,
                          keep);
        res.set(http::field::allow, "GET, HEAD");
        send(std::move(res));
        return;
    }
    if (route.kind != Route::File) {
        send(answer(http::status::not_found, "text/plain; charset=utf-8", "not found\n", v, keep));
        return;
    }
    // When the server is full only the page itself is replaced by the notice. The other files are
    // still served, so pages already open can load theirs.
    auto res = route.asset->path == "/" && server_.full()
                   ? answer(http::status::service_unavailable, "text/html; charset=utf-8",
                            serverFullPage(server_.maxSessions()), v, keep)
                   : answer(http::status::ok, route.asset->contentType, std::string(route.asset->body), v, keep);
    // HEAD gets the headers of the GET answer without its body: for a file of 1200 bytes,
    // Content-Length stays 1200 while nothing follows.
    if (req.method() == http::verb::head) {
        const auto n = res.body().size();
        res.body().clear();
        res.content_length(n);
    }
    send(std::move(res));
}

// ---- the sessions ----------------------------------------------------------------------------------

WebSession::WebSession(Server& server, tcp::socket socket, std::string client)
    : server_(server),
      ws_(std::move(socket)),
      child_(server.context()),
      client_(std::move(client)),
      idle_(server.context()),
      lifetime_(server.context()),
      tokens_(2.0 * server.options().keysPerSecond),
      refilled_(std::chrono::steady_clock::now()),
      codeTimer_(server.context()) {}

void WebSession::start(http::request<http::empty_body> request) {
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = std::chrono::seconds(60);  // a viewer that answers no ping for a minute is gone
    t.keep_alive_pings = true;
    ws_.set_option(t);
    // Beast writes the handshake's response itself, so the headers that answer() adds elsewhere
    // are added through this hook.
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        for (const Header& h : securityHeaders()) res.set(bv(h.name), bv(h.value));
    }));
    // Compression of the whole connection (permessage-deflate with context takeover, when the
    // viewer offers it, as browsers do): the screens repeat themselves, so that a road costs a
    // fraction of its bytes. A small window and memory level keep a session's share small.
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.server_max_window_bits = kDeflateWindowBits;
    deflate.client_max_window_bits = kDeflateWindowBits;
    deflate.compLevel = 6;
    deflate.memLevel = kDeflateMemLevel;
    ws_.set_option(deflate);
    // A larger message ends the read with message_too_big, which onViewer turns into its own close
    // code.
    ws_.read_message_max(kMaxWebSocketMessage);
    ws_.binary(true);
    // Each message goes out as one frame.
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = shared_from_this()](error_code ec) { self->onAccept(ec); });
}

void WebSession::onAccept(error_code ec) {
    // Without a handshake no process was started, and returning drops the last reference to this
    // session.
    if (ec) return;
    accepted_ = true;
    // The order matters: full() is asked first, so that no process is forked beyond the limit.
    if (server_.full() || !spawn()) {
        finish(kNoticeNoSession, websocket::close_code::try_again_later);
        return;
    }
    logLine("session " + std::to_string(pid_) + " started for " + client_);
    // No handler runs between spawn and this line, so the process's end can't be handled before
    // the process is in the tables.
    server_.started(pid_, shared_from_this());
    readViewer();
    readChildHeader();
    armIdle();
    lifetime_.expires_after(std::chrono::minutes(server_.options().maxSessionMinutes));
    lifetime_.async_wait([self = shared_from_this()](error_code e) {
        if (!e) self->finish(kNoticeLifetime, websocket::close_code::normal);
    });
}

// Makes a socket pair and gives one end to a new session process: through the session starter if
// it is there, else by fork and exec of the binary. On success pid_ and child_ are set; on failure
// both ends are closed and neither is touched.
bool WebSession::spawn() {
    int sv[2];
    // Close-on-exec keeps these ends out of programs started for other sessions. A stray copy
    // would hide the end of the stream when this session dies.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    const ServeOptions& o = server_.options();
    // The memory limit goes over in bytes: 256 MB become 268435456.
    const pid_t forked = server_.spawnFromZygote(
        sv[1], {o.pauseStepUs, static_cast<std::int64_t>(o.sessionMemoryMb) * 1024 * 1024, o.sessionCpuSeconds});
    // The server's copy of the session's end must go, or reading child_ would not see the end of
    // the stream when the process exits.
    if (forked > 0) {
        ::close(sv[1]);
        pid_ = forked;
        child_.assign(net::local::stream_protocol(), sv[0]);
        return true;
    }
    // The strings and the pointer array are built before the fork: the process has other threads,
    // one of which may hold the allocator's lock at that moment, so the child must not allocate.
    const std::string pause = std::to_string(o.pauseStepUs);
    std::vector<std::string> args = {server_.binary(), std::string(kSessionCommand), "--pause-step-us", pause};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const rlim_t memory = static_cast<rlim_t>(o.sessionMemoryMb) * 1024 * 1024;
    const rlim_t cpu = static_cast<rlim_t>(o.sessionCpuSeconds);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is not sent for a parent that died before prctl asked for it. A changed
        // parent pid shows that case.
        if (::getppid() != parent) ::_exit(127);
        // Zero means no limit, here and for the processor time.
        if (memory > 0) {
            const rlimit r{memory, memory};
            ::setrlimit(RLIMIT_AS, &r);
        }
        if (cpu > 0) {
            // At the soft limit the process gets SIGXCPU; five seconds of processor time later the
            // hard limit kills it.
            const rlimit r{cpu, cpu + 5};
            ::setrlimit(RLIMIT_CPU, &r);
        }
        const rlimit core{0, 0};
        ::setrlimit(RLIMIT_CORE, &core);
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
        // cleared by hand. A real duplicate starts without it.
        if (sv[1] == kSessionFd) {
            ::fcntl(kSessionFd, F_SETFD, 0);
        } else if (::dup2(sv[1], kSessionFd) < 0) {
            ::_exit(127);
        }
        // Input and output go to /dev/null, while stderr stays the server's, so a session's
        // complaints still reach the log. This comes after descriptor kSessionFd is taken, so it
        // can't land there.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        ::close_range(kSessionFd + 1, ~0U, 0);
        // Ignored signals and the signal mask survive exec. Without this reset the session would
        // inherit the server's ignored SIGPIPE and whatever its thread had blocked.
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(sv[1]);
    pid_ = pid;
    child_.assign(net::local::stream_protocol(), sv[0]);
    return true;
}

// Restarts the wait for input. Setting a new expiry cancels the earlier wait, whose handler then
// gets an error and does nothing.
void WebSession::armIdle() {
    const ServeOptions& o = server_.options();
    idle_.expires_after(o.idleSecondsForTests > 0 ? std::chrono::seconds(o.idleSecondsForTests)
                                                  : std::chrono::seconds(60L * o.idleMinutes));
    idle_.async_wait([self = shared_from_this()](error_code e) {
        if (!e) self->finish(kNoticeIdle, websocket::close_code::normal);
    });
}

void WebSession::readViewer() {
    ws_.async_read(viewerBuffer_, [self = shared_from_this()](error_code ec, std::size_t n) { self->onViewer(ec, n); });
}

void WebSession::onViewer(error_code ec, std::size_t) {
    if (ec) {
        // The page went away (closed, a lost network, a message over the limit): the session ends.
        viewerClosed_ = ec == websocket::error::closed || ec == net::error::eof;
        // viewerClosed_ is false in this case, so finish goes on to a closing handshake that names
        // the reason. After other errors it is set, and nothing more is sent.
        if (ec == websocket::error::message_too_big) {
            finish({}, websocket::close_code::too_big);
            return;
        }
        viewerClosed_ = true;
        finish({}, websocket::close_code::going_away);
        return;
    }
    const std::string bytes = beast::buffers_to_string(viewerBuffer_.data());
    viewerBuffer_.consume(viewerBuffer_.size());
    const Decoded d = decode(bytes);
    // The order counts: the first byte is read only once decode has found a message. Text frames,
    // undecodable bytes and types that only a session may send end the connection.
    if (!ws_.got_binary() || !d.message || !fromViewer(static_cast<Type>(static_cast<unsigned char>(bytes[0])))) {
        finish({}, websocket::close_code::policy_error);
        return;
    }
    // Input that arrives while the session closes is dropped, and no further read is started.
    if (finishing_) return;
    armIdle();
    // Keys per second: a bucket of twice the rate, refilled as time passes.
    const auto now = std::chrono::steady_clock::now();
    const double rate = server_.options().keysPerSecond;
    // With a rate of 20 the bucket holds 40: after a burst empties it, half a second brings back
    // 10, and a long pause no more than 40.
    tokens_ = std::min(2.0 * rate, tokens_ + rate * std::chrono::duration<double>(now - refilled_).count());
    refilled_ = now;
    double cost = 1;
    if (const auto* t = std::get_if<TypedText>(&*d.message)) {
        cost = 0;
        // Counts characters, not bytes, by leaving out UTF-8 continuation bytes (10xxxxxx): "да"
        // is four bytes and costs 2.
        for (const char c : t->utf8) cost += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    // A message is passed on whole or dropped whole, so a typed text is never cut in the middle. A
    // dropped one costs no tokens.
    if (cost <= tokens_) {
        tokens_ -= cost;
        toChildFramed(frame(bytes));
    } else if (now - lastNotice_ > std::chrono::seconds(1)) {
        // One notice a second at most, so that a flood of keys doesn't become a flood of notices.
        lastNotice_ = now;
        toViewer(encode(Notice{std::string(kNoticeTooFast)}));
    }
    readViewer();
}

void WebSession::readChildHeader() {
    // Safe to call whenever reading might go on: it does nothing while output is held back, while
    // a read is pending, or once the socket is closed.
    if (childPaused_ || childReading_ || !child_.is_open()) return;
    childReading_ = true;
    net::async_read(child_, net::buffer(header_), [self = shared_from_this()](error_code ec, std::size_t) {
        self->childReading_ = false;
        if (ec) {
            // The end of the stream is the normal close after End and a crash before it. When
            // finish itself closed the socket, this second call has no effect.
            self->finish(self->ended_ ? std::string_view{} : kNoticeCrashed,
                         self->ended_ ? websocket::close_code::normal : websocket::close_code::internal_error);
            return;
        }
        // The bytes 05 01 00 00 give 5 + 256 = 261.
        const std::uint32_t n = self->header_[0] | (self->header_[1] << 8) | (self->header_[2] << 16) |
                                (static_cast<std::uint32_t>(self->header_[3]) << 24);
        // Checked before the body is resized, so that a broken length can't make the server
        // allocate gigabytes.
        if (n == 0 || n > kMaxFramedMessage) {
            self->finish(kNoticeCrashed, websocket::close_code::internal_error);
            return;
        }
        self->readChildBody(n);
    });
}

void WebSession::readChildBody(std::uint32_t n) {
    body_.resize(n);
    childReading_ = true;
    net::async_read(child_, net::buffer(body_), [self = shared_from_this()](error_code ec, std::size_t) {
        self->childReading_ = false;
        if (ec) {
            self->finish(kNoticeCrashed, websocket::close_code::internal_error);
            return;
        }
        // The message may pause the output or finish the session; the checks at the top of
        // readChildHeader then stop the reading.
        self->onChildMessage();
        self->readChildHeader();
    });
}

// Sorts the session's messages: a typed code and journal events stay in the server, and what
// belongs to the screen goes to the viewer unchanged. Anything else is treated as a crash.
void WebSession::onChildMessage() {
    const Decoded d = decode(body_);
    if (!d.message) {
        finish(kNoticeCrashed, websocket::close_code::internal_error);
        return;
    }
    const auto type = static_cast<Type>(static_cast<unsigned char>(body_[0]));
    switch (type) {
        case Type::CodeCheck:
            typedCode_ = std::move(std::get<CodeCheck>(*d.message).typed);
            waitsForCode_ = true;
            takeCodeTurn();
            return;
        case Type::Journal:
            journalEvent(std::get<JournalEvent>(*d.message).json);
            return;
        case Type::End:
            // Set before the message is passed on. From now on the end of the stream is normal,
            // and killChild gives the process time to exit.
            ended_ = true;
            [[fallthrough]];
        case Type::Hello:
        case Type::Cells:
        case Type::Cursor:
        case Type::Mode:
        case Type::Graphics:
        case Type::Beep:
        case Type::PrintFile:
            toViewer(std::move(body_));
            body_.clear();
            // Tested after queueing, so the queue may pass the limit by one message, but no
            // further one is read.
            if (queuedToViewer_ > kMaxQueuedToViewer) childPaused_ = true;
            return;
        default:
            finish(kNoticeCrashed, websocket::close_code::internal_error);
            return;
    }
}

// ---- the instructor code ---------------------------------------------------------------------------

// The check waits for its client's turn, then for the delay after that client's or this session's
// last wrong code (a timer of the network thread: no thread waits).
void WebSession::takeCodeTurn() {
    if (!waitsForCode()) return;
    Server::CodeKey& key = server_.codeKey(client_);
    if (key.busy) {
        // A weak pointer, so that the queue doesn't keep a closed session alive. releaseCodeKey
        // calls this method again when the turn comes.
        key.waiting.push_back(weak_from_this());
        return;
    }
    key.busy = true;
    holdsCodeKey_ = true;
    // The latest of the three times counts; if both delays are over, the timer fires at once.
    codeTimer_.expires_at(std::max({std::chrono::steady_clock::now(), key.until, codeUntil_}));
    codeTimer_.async_wait([self = shared_from_this()](error_code ec) {
        // finish cancels this wait. The key must still be given back, or the client's other
        // sessions would wait forever.
        if (ec || self->finishing_) {
            self->releaseCodeKey();
            return;
        }
        self->runCodeCheck();
    });
}

void WebSession::runCodeCheck() {
    // From here on finish leaves codeTimer_ alone, so closing the page doesn't cut short the delay
    // after a wrong code.
    waitsForCode_ = false;
    const auto began = std::chrono::steady_clock::now();
    // The hash is checked away from the network thread (it takes tens of milliseconds); the typed
    // code goes nowhere else.
    auto typed = std::make_shared<std::string>(std::exchange(typedCode_, {}));
    net::post(server_.checkerPool(), [self = shared_from_this(), typed, began] {
        // Stays Unchecked if there is no checker or it throws, so a failed check is never reported
        // as a wrong code.
        Verdict v = Verdict::Unchecked;
        try {
            if (auto checker = self->server_.checker()) v = checkTypedCode(*checker, *typed);
        } catch (const std::exception&) {
        }
        // Clears the typed characters in a way that the compiler may not optimize out, as it could
        // a plain memset before the string is freed.
        explicit_bzero(typed->data(), typed->size());
        // The session's state belongs to the network thread, so the verdict is handled there.
        net::post(self->server_.context(), [self, v, began] { self->codeVerdict(v, began); });
    });
}

void WebSession::codeVerdict(Verdict v, std::chrono::steady_clock::time_point began) {
    if (v != Verdict::Wrong) {
        toChild(CodeVerdictMsg{v});
        releaseCodeKey();
        return;
    }
    // A wrong code's verdict (even for a session that went away) stands after the delay, and so does
    // the next check of its client and of this session.
    const auto until = began + kWrongCodeDelay;
    // The delay runs from the start of the check, not its end. With a delay of 3 s and a check of
    // 50 ms, the verdict follows 2.95 s later, and the time the hash took doesn't show.
    codeUntil_ = until;
    Server::CodeKey& key = server_.codeKey(client_);
    key.until = std::max(key.until, until);
    logLine("session " + std::to_string(pid_) + " from " + client_ + ": a wrong instructor code");
    codeTimer_.expires_at(until);
    codeTimer_.async_wait([self = shared_from_this(), v](error_code ec) {
        // A session that is closing gets no verdict, but its key is held until the delay is over
        // all the same, so reconnecting doesn't shorten it.
        if (!ec && !self->finishing_) self->toChild(CodeVerdictMsg{v});
        self->releaseCodeKey();
    });
}

void WebSession::releaseCodeKey() {
    // Only the holder gives the key back, and only once; a second call can't free a key that
    // another session has taken since.
    if (!std::exchange(holdsCodeKey_, false)) return;
    server_.releaseCodeKey(client_);
}

void WebSession::toViewer(std::string bytes) {
    if (!accepted_ || viewerClosed_) return;
    queuedToViewer_ += bytes.size();
    toViewer_.push_back(std::move(bytes));
    writeViewer();
}

void WebSession::writeViewer() {
    // Beast allows one write at a time on a WebSocket. The handler of each write starts the next,
    // so the messages keep their order.
    if (writingViewer_ || toViewer_.empty()) return;
    writingViewer_ = true;
    ws_.async_write(net::buffer(toViewer_.front()), [self = shared_from_this()](error_code ec, std::size_t) {
        self->writingViewer_ = false;
        // The size is taken off before the pop, while the message still exists.
        self->queuedToViewer_ -= self->toViewer_.front().size();
        self->toViewer_.pop_front();
        if (ec) {
            self->viewerClosed_ = true;
            self->toViewer_.clear();
            self->queuedToViewer_ = 0;
            self->finish({}, websocket::close_code::going_away);
            return;
        }
        // Reading resumes below half the limit, not just under it, so that it doesn't stop and
        // start with each message. With a limit of 1000 bytes it stops above 1000 and goes on
        // under 500.
        if (self->childPaused_ && self->queuedToViewer_ < kMaxQueuedToViewer / 2) {
            self->childPaused_ = false;
            self->readChildHeader();
        }
        // finish left the close to this handler, so that the final notice is out before the
        // closing handshake starts.
        if (self->toViewer_.empty() && self->finishing_) {
            self->closeViewerWhenWritten();
            return;
        }
        self->writeViewer();
    });
}

void WebSession::toChild(const Message& m) { toChildFramed(frame(encode(m))); }

void WebSession::toChildFramed(std::string framed) {
    if (!child_.is_open()) return;
    toChild_.push_back(std::move(framed));
    writeChild();
}

void WebSession::writeChild() {
    if (writingChild_ || toChild_.empty() || !child_.is_open()) return;
    writingChild_ = true;
    net::async_write(child_, net::buffer(toChild_.front()), [self = shared_from_this()](error_code ec, std::size_t) {
        self->writingChild_ = false;
        self->toChild_.pop_front();
        if (ec) {
            self->toChild_.clear();
            return;  // the read side sees the end and finishes
        }
        self->writeChild();
    });
}

void WebSession::journalEvent(std::string_view json) {
    if (!server_.keepsJournal()) return;
    // An event that can't be parsed is dropped; the session goes on.
    std::optional<journal::Event> e = journal::eventFromJson(json);
    if (!e) return;
    // The server fills in where the road came from, overwriting what the session wrote there.
    if (auto* started = std::get_if<journal::RoadStarted>(&e->body)) {
        started->origin.frontEnd = "web";
        started->origin.client = client_;
    }
    // A road that ended by itself is no longer open, so that endOpenRoad doesn't end it a second
    // time.
    if (std::holds_alternative<journal::RoadEnded>(e->body)) {
        openRoad_.clear();
    } else {
        openRoad_ = e->road;
        lastSeq_ = e->seq;
    }
    server_.journal(std::move(*e));
}

// Writes the end of a road whose session stops before ending it. With the last event numbered 17,
// this one gets 18; with no road open it does nothing.
void WebSession::endOpenRoad(std::string detail) {
    if (openRoad_.empty()) return;
    journal::Event e;
    e.road = std::exchange(openRoad_, {});
    e.seq = lastSeq_ + 1;
    e.timeUs = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    e.body = journal::RoadEnded{journal::EndKind::Interrupted, std::move(detail)};
    server_.journal(std::move(e));
}

void WebSession::stop(std::string_view notice) { finish(notice, websocket::close_code::going_away); }

void WebSession::finish(std::string_view notice, websocket::close_code code) {
    // Only the first call counts, and its code and notice stand. The steps below make pending
    // reads and writes fail, and their handlers call finish again.
    if (finishing_) return;
    finishing_ = true;
    closeCode_ = code;
    // Comes before the process is killed. A session that said End is recorded as such even if the
    // connection was lost too.
    endOpenRoad(ended_ ? "session ended" : viewerClosed_ ? "connection lost" : std::string(notice));
    idle_.cancel();
    // Must come before killChild, which may use this timer again for the time to exit; cancelled
    // afterwards, that wait would be lost.
    lifetime_.cancel();
    if (waitsForCode_) codeTimer_.cancel();  // a wrong code's delay stays for its client
    killChild();
    if (!notice.empty()) toViewer(encode(Notice{std::string(notice)}));
    // If a write is in progress, or the notice has just started one, writeViewer's handler does
    // the closing instead.
    if (!writingViewer_ && toViewer_.empty()) closeViewerWhenWritten();
}

void WebSession::closeViewerWhenWritten() {
    // No handshake is possible, so the socket is closed at once. Pending operations then fail, and
    // their handlers release the session.
    if (!accepted_ || viewerClosed_) {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        return;
    }
    // Set first, so that nothing is queued behind the close frame.
    viewerClosed_ = true;
    // A viewer that doesn't answer the close frame is dropped after this time.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    ws_.async_close(websocket::close_reason(closeCode_), [self = shared_from_this()](error_code) {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
}

void WebSession::killChild() {
    error_code ignored;
    // The session has nothing left to keep: SIGKILL ends it, and it goes before the socket closes, so
    // that a session never sees its socket gone first and ends in its own way. One that said End is
    // let finish first, with its socket gone. The server reaps it.
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
    child_.close(ignored);
    if (pid_ <= 0 || !ended_) return;
    lifetime_.expires_after(kEndGrace);
    lifetime_.async_wait([self = shared_from_this()](error_code e) {
        // The process may have exited and been reaped within the grace, and its pid may belong to
        // another by now.
        if (!e && self->server_.alive(self->pid_)) ::kill(self->pid_, SIGKILL);
    });
}

// ---- the server ------------------------------------------------------------------------------------

bool Server::becomeUser() {
    // Started without root, the server keeps the user it has and the configured name is not looked
    // up.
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
    // The groups go first: once the user ID is given up, the process may no longer change them.
    // Real, effective and saved IDs are all set, so that none is left to switch back to.
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        logLine(std::string("cannot become the user ") + options_.user + ": " + std::strerror(errno));
        return false;
    }
    // Tries to become root again; the server goes on only if that fails.
    if (::setuid(0) == 0 || ::geteuid() == 0) {
        logLine("root could be taken back after giving it up");
        return false;
    }
    return true;
}

void Server::accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
        if (stopping_) return;
        if (!ec) {
            // Beyond the limit a connection is closed without an answer, which costs the server no
            // parser, buffer or timer.
            if (connections >= kMaxConnections) {
                error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<HttpConnection>(*this, std::move(socket))->start();
            }
        }
        // Waits for the next connection after an error too, so that one failed accept doesn't stop
        // the server from listening.
        accept();
    });
}

void Server::reap() {
    children_.async_wait([this](error_code ec, int) {
        if (ec) return;
        // Several children ending close together may raise only one SIGCHLD, so each signal
        // collects all that have ended.
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            if (pid == zygote_.pid()) {
                logLine("the session starter ended; sessions start as programs of their own");
                zygoteLost();
                continue;
            }
            sessionEnded(pid, status);
        }
        if (!stopping_) reap();
    });
}

void Server::sessionEnded(pid_t pid, int status) {
    // The session's socket tells its page (after whatever the session still sent).
    pids_.erase(pid);
    sessions_.erase(pid);
    zygoteSessions_.erase(pid);
    const std::string how = WIFEXITED(status)     ? "status " + std::to_string(WEXITSTATUS(status))
                            : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "?";
    logLine("session " + std::to_string(pid) + " ended (" + how + ")");
}

void Server::startZygote() {
    if (!zygote_.start(binary_)) {
        logLine("cannot start the session starter; sessions start as programs of their own");
        return;
    }
    error_code ec;
    zygoteWatch_.emplace(ioc_);
    // The duplicate belongs to the stream descriptor, which closes it; zygote_ goes on using its
    // own descriptor for requests.
    zygoteWatch_->assign(::dup(zygote_.socket()), ec);
    if (ec) {
        zygoteLost();
        return;
    }
    watchZygote();
}

void Server::watchZygote() {
    if (!zygoteWatch_) return;
    zygoteWatch_->async_wait(net::posix::stream_descriptor::wait_read, [this](error_code ec) {
        if (ec || stopping_) return;
        // All waiting reports are taken before gone() is asked, so that ends already reported keep
        // their true status.
        while (const auto r = zygote_.readReport())
            if (r->kind == ZygoteReport::Ended) sessionEnded(r->pid, r->status);
        if (zygote_.gone()) {
            zygoteLost();
            return;
        }
        watchZygote();
    });
}

// Posted by spawnFromZygote, so it runs after onAccept has entered the new session in the tables.
// A session that ended right away is then removed and not left behind.
void Server::zygoteReports() {
    while (const auto r = zygote_.takeEnded()) sessionEnded(r->pid, r->status);
}

pid_t Server::spawnFromZygote(int fd, const SessionRequest& request) {
    if (zygote_.gone()) return -1;
    const pid_t pid = zygote_.spawn(fd, request);
    // Sessions that ended meanwhile are told after this one is counted.
    net::post(ioc_, [this] { zygoteReports(); });
    if (pid > 0) zygoteSessions_.insert(pid);
    if (zygote_.gone()) zygoteLost();
    return pid;
}

void Server::zygoteLost() {
    zygote_.lost();
    // Absent if the watch was never set up or is already closed, so a second call is harmless.
    if (zygoteWatch_) {
        error_code ignored;
        zygoteWatch_->close(ignored);
        zygoteWatch_.reset();
    }
    // Its sessions end with it; they are told as ended here, since nobody reaps them for the server.
    const std::set<pid_t> orphans = std::exchange(zygoteSessions_, {});
    for (const pid_t pid : orphans) {
        ::kill(pid, SIGKILL);
        // As a raw wait status, the bare number 9 means killed by signal 9, so the log line reads
        // as it does for any killed session. The loop runs over a copy because sessionEnded
        // changes zygoteSessions_.
        sessionEnded(pid, SIGKILL);
    }
}

void Server::waitForSignals() {
    signals_.async_wait([this](error_code ec, int) {
        if (ec) return;
        // Set first: the handlers for accepting, reaping and watching the starter then no longer
        // renew themselves.
        stopping_ = true;
        error_code ignored;
        acceptor_.close(ignored);
        for (auto& [pid, w] : sessions_)
            if (auto s = w.lock()) s->stop(kNoticeShutdown);
        // Also ends sessions that said End, which stop leaves to exit in their own time.
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        // The closing handshakes get a moment, then everything stops.
        auto t = std::make_shared<net::steady_timer>(ioc_, std::chrono::milliseconds(300));
        // Ends ioc_.run() in run even with handlers still pending. The timer is captured so that
        // it lives until it fires.
        t->async_wait([this, t](error_code) { ioc_.stop(); });
    });
}

// The order of the steps matters: the port is bound while root rights are still there, and only
// then does the process change its user. The journal and the session starter come after that, and
// so belong to the unprivileged user. Returns 2 when it refuses to run as root, 1 when a step
// fails and 0 after a shutdown.
int Server::run() {
    if (::geteuid() == 0 && options_.user.empty()) {
        logLine("refusing to run as root: name an unprivileged user to run as with --user NAME");
        return 2;
    }
    binary_ = options_.sessionBinary;
    if (binary_.empty()) {
        char path[4096];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) {
            logLine("cannot find the program's own binary");
            return 1;
        }
        // readlink writes no terminating zero, so the length it returned is used.
        binary_.assign(path, static_cast<std::size_t>(n));
    }
    maxSessions_ = options_.maxSessions > 0 ? options_.maxSessions : defaultMaxSessions();
    error_code ec;
    const auto address = net::ip::make_address(options_.listen.host, ec);
    if (ec) {
        logLine("not an address to listen on: " + options_.listen.host);
        return 1;
    }
    const tcp::endpoint endpoint(address, options_.listen.port);
    acceptor_.open(endpoint.protocol(), ec);
    // Lets a restarted server take its port again while old connections are still in TIME_WAIT.
    // Each step runs only if those before it succeeded, so `ec` keeps the first error.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        logLine("cannot listen on " + options_.listen.host + ":" + std::to_string(options_.listen.port) + ": " +
                ec.message());
        return 1;
    }
    if (!becomeUser()) return 1;
    // Without an opener there is no journal, and the server drops the sessions' events.
    if (openJournal_) {
        try {
            journal_ = openJournal_();
        } catch (const std::exception& e) {
            logLine(std::string("cannot open the journal: ") + e.what());
            return 1;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    startZygote();
    // Asked of the socket, because port 0 in the options lets the system choose one. An IPv6
    // address is put in brackets to set it off from the port.
    const auto local = acceptor_.local_endpoint();
    const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    std::printf("kelm serve: listening on %s:%u (at most %d sessions)\n", host.c_str(), local.port(), maxSessions_);
    std::fflush(stdout);
    waitForSignals();
    reap();
    accept();
    ioc_.run();
    // Checks still running finish here; the verdicts they post stay unhandled, since the loop has
    // stopped.
    checker_.join();
    // What the journal still holds is stored now; a problem with it is told.
    if (auto* writer = dynamic_cast<journal::JournalWriter*>(journal_.get()))
        if (const std::string problem = writer->close(); !problem.empty()) logLine(problem);
    // Nobody reaps any more, so processes whose end was not yet reported are killed and collected
    // here. For those forked by the starter, waitpid fails at once, as they aren't the server's
    // children.
    for (const pid_t pid : pids_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (zygote_.pid() > 0 && !zygote_.gone()) {
        ::kill(zygote_.pid(), SIGKILL);
        ::waitpid(zygote_.pid(), nullptr, 0);
    }
    return 0;
}

}  // namespace

// Blocks until a signal stops the server, or returns early if it can't start; the result is that
// of Server::run.
int runServer(const ServeOptions& options, CheckerFactory checkers, JournalOpener openJournal) {
    Server server(options, std::move(checkers), std::move(openJournal));
    return server.run();
}

}  // namespace kelm::serve
