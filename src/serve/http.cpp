/*
 * Makes the server's HTTP decisions from plain strings and numbers: what a request target leads
 * to, whether its Host and Origin are accepted, who the client is behind a proxy, and how many
 * sessions and connections the process can carry. The parsers bring names and addresses to one
 * spelling, because hosts and proxies are later compared as exact strings. acceptedHosts and
 * hostAllowed work as a pair in which an empty list admits every host. The asset and header lists
 * are built once, on first use, and only read afterwards.
 */
#include "serve/http.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <thread>

#include "console/graphics_image.h"

namespace kelm::serve {

namespace web {
extern const std::string_view kIndexHtml;
extern const std::string_view kKelmJs;
extern const std::string_view kKelmCss;
}  // namespace web

namespace {

// The screen's font and colours for the page, so that it draws the program's own pixels: the 16
// colours of the text palette as 16 × RGB, then the 256 glyphs of the 8×16 font, 16 bytes each.
std::string screenFont() {
    // The layout is fixed by position alone: colour c starts at byte 3c, glyph g at 48 + 16g, 4144
    // bytes in all. A reader of the data depends on this order.
    std::string out;
    for (int c = 0; c < 16; ++c) {
        const Rgb rgb = textPaletteRgb(c);
        out += static_cast<char>(rgb.r), out += static_cast<char>(rgb.g), out += static_cast<char>(rgb.b);
    }
    for (int g = 0; g < 256; ++g)
        for (int y = 0; y < 16; ++y) out += static_cast<char>(kFont8x16[g][y]);
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. Only
    // ASCII letters are folded, whatever the locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The Russian form of a noun after the number n: 1, 21, 101… take `one`; 2–4, 22–24… `few`; the
// rest (11–14 among them) `many`.
std::string_view russianPlural(int n, std::string_view one, std::string_view few, std::string_view many) {
    // `tens` is the last two digits, not the tens digit: 112 gives 12 and 2, so it takes `many`,
    // while 122 gives 22 and 2 and takes `few`.
    const int tens = n % 100, units = n % 10;
    if (units == 1 && tens != 11) return one;
    if (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) return few;
    return many;
}

}  // namespace

int defaultMaxSessions(long memoryMb, int processors, long descriptors) {
    // A session waits for keys nearly all its life; memory bounds the count, the processors only
    // when there are very few of them, and the descriptors the process may hold.
    const long byMemory = memoryMb / kMemoryPerSessionMb;
    // hardware_concurrency() may report 0 when the count is unknown; that is taken as one
    // processor, so 250 sessions.
    const long byProcessors = 250L * std::max(1, processors);
    long n = std::min(byMemory, byProcessors);
    if (descriptors > 0) n = std::min(n, (descriptors - kReservedDescriptors) / kDescriptorsPerSession);
    // The clamp comes last, so the minimum holds even where memory or descriptors would give less,
    // or a negative number.
    return static_cast<int>(std::clamp<long>(n, kMinDefaultSessions, kMaxDefaultSessions));
}

int defaultMaxSessions(long descriptors) {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    // Dividing by the pages in a megabyte avoids multiplying pages by their size: with 4096-byte
    // pages, 524288 pages / 256 = 2048 MB. If sysconf fails, 1024 MB is assumed.
    const long mb = pages > 0 && pageSize > 0 ? pages / (1024 * 1024 / pageSize) : 1024;
    return defaultMaxSessions(mb, static_cast<int>(std::thread::hardware_concurrency()), descriptors);
}

int connectionBudget(long descriptors, int maxSessions) {
    // What remains after the reserve and two descriptors for each possible session. The result is
    // never below 16, even when nothing is left.
    const long left = descriptors - kReservedDescriptors - 2L * maxSessions;
    return static_cast<int>(std::clamp<long>(left, 16, kMaxConnections));
}

long raiseDescriptorLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    // A process may raise its soft limit up to the hard one without privilege. If that fails, r
    // keeps the old soft limit and the counts are based on it.
    if (r.rlim_cur < r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    // Descriptors beyond what any count here needs are as good as infinite.
    return r.rlim_cur == RLIM_INFINITY || r.rlim_cur > (1L << 30) ? (1L << 30) : static_cast<long>(r.rlim_cur);
}

const std::vector<Asset>& assets() {
    // Both statics live until the program ends, so the Asset pointers that routeFor hands out stay
    // valid.
    static const std::string font = screenFont();
    static const std::vector<Asset> list = {
        {"/", "text/html; charset=utf-8", web::kIndexHtml},
        {"/kelm.js", "text/javascript; charset=utf-8", web::kKelmJs},
        {"/kelm.css", "text/css; charset=utf-8", web::kKelmCss},
        {"/screen-font", "application/octet-stream", font},
    };
    return list;
}

Route routeFor(std::string_view target) {
    // The query is ignored: "/kelm.js?v=2" finds "/kelm.js". Without a '?', find gives npos and
    // substr keeps the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == kWebSocketPath) return {Route::WebSocket, nullptr};
    for (const Asset& a : assets())
        if (a.path == path) return {Route::File, &a};
    // Relies on "/" being the first entry of assets().
    if (path == "/index.html") return {Route::File, &assets().front()};
    return {};
}

bool originAllowed(std::optional<std::string_view> origin, std::string_view host,
                   const std::vector<std::string>& allowed) {
    // Browsers send Origin with a WebSocket handshake; a client that sends none is let through
    // here, so this check only restrains web pages.
    if (!origin) return true;
    for (const std::string& a : allowed)
        if (equalsNoCase(*origin, a)) return true;
    // Without a Host there is nothing to compare the origin with, so only the allowed list above
    // could have admitted it.
    if (host.empty()) return false;
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (origin->size() == scheme.size() + host.size() && equalsNoCase(origin->substr(0, scheme.size()), scheme) &&
            equalsNoCase(origin->substr(scheme.size()), host))
            return true;
    }
    return false;
}

namespace {
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
}  // namespace

std::vector<std::string> acceptedHosts(const std::string& listenHost, const std::vector<std::string>& serverNames) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(listenHost, ec);
    const bool loopback = !ec && address.is_loopback();
    // An empty list tells hostAllowed to accept any host. Once a server name is given, or the
    // address is a loopback one, only the listed names and the three local ones pass.
    if (!loopback && serverNames.empty()) return {};
    std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
    names.insert(names.end(), serverNames.begin(), serverNames.end());
    return names;
}

// Reduces the header to a bare lower-case name and looks for it exactly, so entries of `accepted`
// must be in the form parseServerName returns: lower case, no final dot, IPv6 in brackets.
bool hostAllowed(std::string_view host, const std::vector<std::string>& accepted) {
    if (accepted.empty()) return true;
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        // After the bracket only a port may follow: "[::1]:8080" becomes "[::1]", and "[::1]x" is
        // refused. The colons inside are why this case is kept from the plain cut at the first
        // colon.
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        name = name.substr(0, close + 1);
    } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // the fully qualified form
    if (name.empty()) return false;
    const std::string l = lower(name);
    return std::find(accepted.begin(), accepted.end(), l) != accepted.end();
}

std::optional<std::string> parseServerName(std::string_view text) {
    std::string_view t = text;
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    // A colon can only mean IPv6 here, so a name with a port is refused. The address is rewritten
    // in its standard spelling and bracketed as it appears in a Host header: "0:0:0:0:0:0:0:1"
    // becomes "[::1]".
    if (t.find(':') != std::string_view::npos) {
        boost::system::error_code ec;
        const auto a = boost::asio::ip::make_address_v6(std::string(t), ec);
        if (ec) return std::nullopt;
        return "[" + a.to_string() + "]";
    }
    if (t.empty() || t.size() > 253) return std::nullopt;
    for (const char c : t)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return std::nullopt;
    std::string name = lower(t);
    // One final dot is dropped, as hostAllowed does: "Lab.Local." becomes "lab.local". A lone "."
    // becomes empty and is refused below, along with empty labels.
    if (name.back() == '.') name.pop_back();
    if (name.empty() || name.front() == '.' || name.find("..") != std::string::npos) return std::nullopt;
    return name;
}

std::optional<std::string> canonicalAddress(std::string_view text) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address.to_string();
}

std::string clientAddress(const std::string& peer, std::optional<std::string_view> forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
    // The header counts only when the peer is a listed proxy, since any client can send one. The
    // match is by exact string, so the list must spell addresses as `peer` does.
    if (!forwardedFor || std::find(trustedProxies.begin(), trustedProxies.end(), peer) == trustedProxies.end())
        return peer;
    std::string_view last = *forwardedFor;
    // Proxies append the address they saw, so only the last entry comes from the trusted one;
    // those before it are whatever was sent to it. If it is no valid address, the peer stands.
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    return canonicalAddress(last).value_or(peer);
}

// Takes the name only from a listed proxy and gives "" otherwise. Control characters, line breaks
// among them, are dropped before the length is counted.
std::string signedInUser(const std::string& peer, std::optional<std::string_view> value,
                         const std::vector<std::string>& trustedProxies) {
    if (!value || std::find(trustedProxies.begin(), trustedProxies.end(), peer) == trustedProxies.end()) return {};
    std::string out;
    for (const char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) continue;
        if (out.size() == kMaxSignedInBytes) break;
        out += c;
    }
    // A cut in the middle of a UTF-8 sequence leaves no part of it.
    std::size_t end = out.size();
    while (end > 0 && (static_cast<unsigned char>(out[end - 1]) & 0xC0) == 0x80) --end;
    // `end` now stands just after the last lead byte, and the bytes from there on are its
    // continuations. A three-byte character cut after two has need 3 but only 2 present, so it is
    // removed whole; a complete one stays.
    if (end > 0 && static_cast<unsigned char>(out[end - 1]) >= 0xC0) {
        const auto lead = static_cast<unsigned char>(out[end - 1]);
        const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (out.size() - (end - 1) < need) out.resize(end - 1);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
}

std::string frontEndOf(std::string_view userAgent) {
    return userAgent.starts_with("kelm/") ? "connect" : "web";
}

std::string serverFullPage(int maxSessions) {
    // Only a number is inserted, so nothing needs HTML escaping. The verb agrees with it too: 21
    // takes the singular in Russian, whereas the English text has a singular for 1 alone.
    return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>kelm: сервер занят</title>"
           "<link rel=\"stylesheet\" href=\"/kelm.css\"></head>\n<body class=\"full\"><main>"
           "<h1 id=\"server-full\">Сервер занят</h1>"
           "<p>Все места заняты: сейчас " +
           std::string(russianPlural(maxSessions, "идёт ", "идут ", "идут ")) + std::to_string(maxSessions) + " " +
           std::string(russianPlural(maxSessions, "сеанс", "сеанса", "сеансов")) +
           ", больше сервер не принимает. Попробуйте через несколько минут.</p>"
           "<p lang=\"en\">The server is full: " +
           (maxSessions == 1 ? std::string("its one session is") : "all " + std::to_string(maxSessions) + " sessions are") +
           " taken. Please try again in a few minutes.</p>"
           "<p><a href=\"/\">Попробовать снова</a></p></main></body></html>\n";
}

std::string addressFullPage(int sessionsPerAddress) {
    return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>kelm: сервер занят</title>"
           "<link rel=\"stylesheet\" href=\"/kelm.css\"></head>\n<body class=\"full\"><main>"
           "<h1 id=\"server-full\">Сервер занят</h1>"
           "<p>С вашего адреса уже " +
           std::string(russianPlural(sessionsPerAddress, "идёт ", "идут ", "идут ")) +
           std::to_string(sessionsPerAddress) + " " +
           std::string(russianPlural(sessionsPerAddress, "сеанс", "сеанса", "сеансов")) +
           ", больше с одного адреса сервер не принимает. Закройте лишние страницы или обратитесь к "
           "преподавателю.</p>"
           "<p lang=\"en\">Your address already holds " +
           std::to_string(sessionsPerAddress) + (sessionsPerAddress == 1 ? " session" : " sessions") +
           ", as many as one address may. Close a page you do not need, or ask the instructor.</p>"
           "<p><a href=\"/\">Попробовать снова</a></p></main></body></html>\n";
}

const std::vector<Header>& securityHeaders() {
    // The policy refuses inline scripts and styles, so pages must keep theirs in files served from
    // this origin, as the full pages do with /kelm.css. Images may also come from blob: and data:
    // URLs.
    static const std::vector<Header> h = {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob: data:; "
         "media-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    };
    return h;
}

std::optional<ListenAddress> parseListen(std::string_view text) {
    // The last colon separates the port, so "[::1]:8080" splits correctly. An IPv6 host without
    // brackets is refused, because its own last group could be taken for the port.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) return std::nullopt;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number: "80x" stops early at ptr, "+80" fails, and too large a
    // value is caught by ec or the range test. Port 0 is accepted.
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
    ListenAddress a;
    // With no host, as in ":8080", the server is bound to loopback rather than to every interface.
    a.host = host.empty() ? "127.0.0.1" : std::string(host);
    a.port = static_cast<unsigned short>(value);
    return a;
}

}  // namespace kelm::serve
