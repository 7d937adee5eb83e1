// What the web server answers, apart from the sockets: the page's own paths, the Origin rule for the
// WebSocket, the limits, the "server full" page. Pure functions, so that tests and the fuzz target
// reach them without a network.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::serve {

// ---- limits ------------------------------------------------------------------------------------
// The largest HTTP request head (request line and headers); a request may have no body.
constexpr std::size_t kMaxHttpHeaderBytes = 8 * 1024;
// The largest WebSocket message a viewer may send (a typed text is at most 1 KiB).
constexpr std::size_t kMaxWebSocketMessage = 4 * 1024;
// Time for a client to send a whole request head, and for an idle keep-alive connection.
constexpr auto kHttpTimeout = std::chrono::seconds(10);
// Connections open at once (pages, WebSockets, requests in progress), beyond the sessions, at most;
// fewer when the descriptors allow fewer (connectionBudget).
constexpr int kMaxConnections = 4096;
// Request heads in progress (idle keep-alive connections among them) from one client address at
// once; a connection beyond them is closed at once. A lab behind one NAT address opens each page
// with a few connections; a trusted proxy is not limited.
constexpr int kMaxHeadsPerAddress = 256;
// Sessions of one client address at once (--max-sessions-per-address): a lab of thirty behind one
// NAT address fits, one client cannot take every session.
constexpr int kDefaultSessionsPerAddress = 50;
// Descriptors kept for the server itself (its log, journal, listening socket, event loop), and those
// of each session: its WebSocket, its channel, and a share of the page's connections.
constexpr long kReservedDescriptors = 64;
constexpr long kDescriptorsPerSession = 3;
// Out of descriptors after all, the server answers one waiting connection "server full" and stops
// accepting for so long, instead of trying again at once.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The bytes waiting for a slow viewer before the session is made to wait.
constexpr std::size_t kMaxQueuedToViewer = 1u << 20;
// Keys a viewer may type: so many a second on average, and a burst of twice that.
constexpr int kDefaultKeysPerSecond = 50;
// A session without a key for so long is ended; and every session after its maximum lifetime.
constexpr int kDefaultIdleMinutes = 30;
constexpr int kDefaultMaxSessionMinutes = 240;
// Per session process: its address space and its processor time.
constexpr long kDefaultSessionMemoryMb = 512;
constexpr long kDefaultSessionCpuSeconds = 300;
// Room per session when the default number of sessions is sized for the machine, and the bounds.
constexpr long kMemoryPerSessionMb = 24;
constexpr int kMinDefaultSessions = 8;
constexpr int kMaxDefaultSessions = 1000;
// A viewer that answers no WebSocket ping for so long is gone.
constexpr auto kViewerPingTimeout = std::chrono::seconds(20);
// The time a viewer gets for the WebSocket's closing handshake.
constexpr auto kViewerCloseTimeout = std::chrono::seconds(5);
// How long a session that has said End may take to exit before it is killed.
constexpr auto kEndGrace = std::chrono::seconds(5);
// The closing handshakes a stopping server waits for before it ends.
constexpr auto kShutdownGrace = std::chrono::milliseconds(300);
// How long a new session waits for the session starter's answer before it is started as a program
// of its own instead (the starter answers within a few milliseconds when it works, and within a
// quarter of a second under the load of a course on a busy machine, where a session of its own would
// cost some 2 MB more), and the requests the starter may have in hand at once: as many as a course's
// students who open their pages at once, since the starter forks them one after the other and a
// session started beyond them as a program of its own costs six times the memory of a forked one
// (the answer's time limit is what finds a starter that stalls).
constexpr auto kStarterAnswerTimeout = std::chrono::milliseconds(1000);
constexpr std::size_t kStarterMaxPending = 1024;
// The compression of a WebSocket: its window (2^bits bytes), zlib's memory level and its level.
constexpr int kDeflateWindowBits = 12;
constexpr int kDeflateMemLevel = 4;
constexpr int kDeflateLevel = 6;

// The default --max-sessions for a machine with this much memory (MiB) and these processors, and a
// process with so many descriptors (0: not counted).
int defaultMaxSessions(long memoryMb, int processors, long descriptors = 0);
// The same for this machine and a process with so many descriptors.
int defaultMaxSessions(long descriptors);
// The connections beside `maxSessions` sessions that `descriptors` leave room for (at least a few,
// at most kMaxConnections).
int connectionBudget(long descriptors, int maxSessions);
// Raises this process's soft limit of descriptors to its hard limit; the soft limit then.
long raiseDescriptorLimit();

// ---- the page ----------------------------------------------------------------------------------
struct Asset {
    std::string_view path;         // "/", "/kelm.js", …
    std::string_view contentType;  // with its charset where it is text
    std::string_view body;
};
// The page's files, embedded at build time, and the screen font.
const std::vector<Asset>& assets();

// What a request target asks for: one of the page's files, the WebSocket, or nothing. The query
// (after '?') is ignored; nothing else of the target is interpreted, and no target ever names a file.
struct Route {
    enum Kind { NotFound, File, WebSocket } kind = NotFound;
    const Asset* asset = nullptr;
};
Route routeFor(std::string_view target);
constexpr std::string_view kWebSocketPath = "/session";

// Whether a WebSocket handshake's Origin may open a session: none at all (not a browser: a thin
// client, a test), the page's own origin (http or https with the Host the request names), or one of
// `allowed` (exact "scheme://host[:port]"). A browser always sends Origin, so another site's page
// can never open a session in its visitor's name.
bool originAllowed(std::optional<std::string_view> origin, std::string_view host,
                   const std::vector<std::string>& allowed);

// The Host names a server answers to (lower case, an IPv6 address in brackets); none: any. A server
// that listens on a loopback address answers only the loopback names (localhost, 127.0.0.1, [::1])
// and the names it is given (--server-name), so that another site's page whose name is made to
// resolve to the loopback address (DNS rebinding) reaches nothing; a server on another address
// answers any Host, or, when names are given, only those and the loopback names.
std::vector<std::string> acceptedHosts(const std::string& listenHost, const std::vector<std::string>& serverNames);
// Whether a request's Host header ("name[:port]", "[v6][:port]") names one of `accepted` (any when
// `accepted` is empty).
bool hostAllowed(std::string_view host, const std::vector<std::string>& accepted);
// A --server-name: a DNS name or an address, without a port; its form for acceptedHosts, nothing
// when it is none.
std::optional<std::string> parseServerName(std::string_view text);

// The client's address as the server records and limits it: the peer's, unless the peer is one of
// `trustedProxies` (addresses in their canonical text) and the request carries X-Forwarded-For, whose
// last entry (the address that proxy saw) then names the client; an entry that is not an address
// leaves the peer's. Without a trusted proxy no header can change a client's address.
std::string clientAddress(const std::string& peer, std::optional<std::string_view> forwardedFor,
                          const std::vector<std::string>& trustedProxies);
// The user a trusted reverse proxy signed in (nginx's auth_basic or auth_request, a single sign-on)
// and names in a header of its own: the header's `value` when the peer is one of `trustedProxies`,
// without control characters and cut to kMaxSignedInBytes; empty from any other peer, whose header is
// only its own claim.
constexpr std::size_t kMaxSignedInBytes = 128;
std::string signedInUser(const std::string& peer, std::optional<std::string_view> value,
                         const std::vector<std::string>& trustedProxies);
// The front-end of a WebSocket's client for the journal, by its User-Agent: "connect" for kelm's thin
// client (which says "kelm/VERSION"), "web" for a browser's page.
std::string frontEndOf(std::string_view userAgent);
// The canonical text of an IPv4 or IPv6 address; nothing when `text` is not one.
std::optional<std::string> canonicalAddress(std::string_view text);

// The page shown when every session is taken (HTML, UTF-8), and its short form for a WebSocket.
std::string serverFullPage(int maxSessions);
constexpr std::string_view kServerFullReason = "server full";
// The same when the client's address holds as many sessions as one address may.
std::string addressFullPage(int sessionsPerAddress);
constexpr std::string_view kAddressFullReason = "too many sessions from one address";

// The headers every answer carries: no caching of the page by proxies, no framing, no sniffing, and
// a content security policy that lets the page load nothing but its own files.
struct Header {
    std::string_view name, value;
};
const std::vector<Header>& securityHeaders();

// ---- parsing of the options' values --------------------------------------------------------------
// "ADDR:PORT", "[v6]:PORT" or ":PORT" (loopback); nothing when it is not one.
struct ListenAddress {
    std::string host;
    unsigned short port = 0;
};
std::optional<ListenAddress> parseListen(std::string_view text);

}  // namespace kelm::serve
