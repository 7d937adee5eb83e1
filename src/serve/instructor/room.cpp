// The instructor's room: login, the room's sessions, the CSRF check, the JSON API and the pages.
#include "serve/instructor/room.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>
#include <nlohmann/json.hpp>

#include "journal/location.h"
#include "journal/recorder.h"
#include "journal/postgres_store.h"
#include "journal/sqlite_store.h"
#include "serve/http.h"
#include "serve/instructor/journal_api.h"
#include "serve/instructor/pages.h"
#include "serve/log.h"
#include "commands/journal_workbook.h"

namespace kelm::serve::instructor {

namespace http = boost::beast::http;
namespace net = boost::asio;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Answers the requests under the room's path: login and logout, the live sessions, letting a
// student through, and the journal. Room::answer takes each request through a fixed order of
// checks, from public files over the login to the CSRF token, before it reaches the API. Slow
// work, namely password hashing and journal reading, is posted to workers_, and its result is
// posted back to io_, where the replies are made. The logins live in memory alone, keyed by the
// random token in the cookie, so a restart ends them.
const std::string_view kRoomPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "media-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

namespace {

constexpr std::string_view kCookie = "kelm_instructor";
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// The two helpers turn Boost's string view into the standard one and back without copying, so the
// result must not outlive the text behind it.
std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }
boost::beast::string_view bv(std::string_view s) { return {s.data(), s.size()}; }

// Every answer of the room is made here, so that none goes out without the security headers.
Response response(http::status status, std::string_view type, std::string body, unsigned version, bool keep) {
    Response res{status, version};
    res.set(http::field::content_type, bv(type));
    // The room's own policy; and its forms say their origin (with no-referrer a browser's form
    // would send "Origin: null", which the room refuses).
    for (const Header& h : securityHeaders())
        res.set(bv(h.name), h.name == "Content-Security-Policy" ? bv(kRoomPolicy)
                            : h.name == "Referrer-Policy"       ? bv("same-origin")
                                                                : bv(h.value));
    res.keep_alive(keep);
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is in place. Whoever
    // changes the body later has to set the length again.
    res.prepare_payload();
    return res;
}

// Invalid UTF-8 in a typed name is replaced, since the JSON library would otherwise throw while
// writing the answer.
Response jsonResponse(http::status status, const Json& j, const BodyRequest& req) {
    return response(status, kJsonType, j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", req.version(),
                    req.keep_alive());
}

Response problem(http::status status, std::string_view why, const BodyRequest& req) {
    return jsonResponse(status, Json{{"error", why}}, req);
}

// Gives two hex digits per byte, so 32 bytes make a text of 64 characters. Throws when the system
// yields no random bytes rather than returning a weaker token.
std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom may give fewer bytes than asked for or be interrupted by a signal, so the loop
        // goes on from `got` until the buffer is full.
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("no random bytes");
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // `c` is unsigned so that the shift gives an index from 0 to 15; byte 0xAF becomes `af`.
    for (unsigned char c : raw) out += kHex[c >> 4], out += kHex[c & 15];
    return out;
}

// Looks at every byte even after a difference, so the time does not tell how much of a guess was
// right. Two empty texts do not count as equal, so an empty header can never match an empty token.
bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// The value of one cookie in a Cookie header.
std::string cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view part = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The '=' must follow the name directly, otherwise `kelm_instructor2=x` would pass for
        // `kelm_instructor`. The first cookie of the name wins.
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
    }
    return {};
}

// A typed name as a log line may hold it: printable ASCII and UTF-8, at most 64 bytes.
std::string loggable(std::string_view text) {
    std::string out;
    // Control characters become '?', so a typed line break cannot begin a log line of its own.
    // Bytes from 0x80 up pass, as `c` is unsigned.
    for (unsigned char c : text.substr(0, 64)) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    return out;
}

// The names are the `step` values of the sessions JSON. The switch has no default, so a compiler
// can warn when a new Place is not handled.
std::string placeName(Place p) {
    switch (p) {
        case Place::Form:
            return "form";
        case Place::HiddenEntry:
            return "hiddenEntry";
        case Place::AreaQuestion:
            return "areaQuestion";
        case Place::Search:
            return "search";
        case Place::Results:
            return "results";
        case Place::Chart:
            return "chart";
        case Place::Other:
            break;
    }
    return "other";
}

// The page's own origin: an Origin header that names the Host of the request.
bool ownOrigin(const BodyRequest& req) {
    const auto o = req.find(http::field::origin);
    if (o == req.end()) return false;
    return originAllowed(sv(o->value()), sv(req[http::field::host]), {});
}

// Throws for a location that cannot be parsed or is switched off; journalRequest turns that into a
// 503. SQLite is opened read-only, because the room never writes to the journal.
std::unique_ptr<journal::Store> openJournal(const std::string& location) {
    const journal::Resolved r = journal::parseLocation(location);
    if (!r.location || r.location->kind == journal::Location::Kind::Off)
        throw journal::StoreError(journal::StoreError::Kind::CannotOpen, "the server keeps no journal");
    if (r.location->kind == journal::Location::Kind::Postgres)
        return std::make_unique<journal::PostgresStore>(r.location->where);
    return std::make_unique<journal::SqliteStore>(r.location->where, journal::SqliteStore::Mode::ReadOnly);
}

// Decodes form encoding, in which '+' is a blank: `a%2Bb+c` gives `a+b c`. `ok` is set to false on
// a bad escape and never back to true, so one flag can serve several calls.
std::string urlDecode(std::string_view s, bool& ok) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            const auto hex = [](char c) {
                return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            };
            // The bounds are tested before each digit is read, so a text that ends in `%` or `%4`
            // counts as a bad escape.
            const int h = i + 1 < s.size() ? hex(s[i + 1]) : -1, l = i + 2 < s.size() ? hex(s[i + 2]) : -1;
            if (h < 0 || l < 0) {
                ok = false;
                return {};
            }
            out += static_cast<char>(h * 16 + l);
            // Together with the loop's own step this passes all three characters of the escape.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// For `en-US,en;q=0.9,ru;q=0.8` English has 1 and Russian 0.8, so the answer is English. An empty
// header, other languages alone or a tie give Russian.
Language languageOf(std::string_view header) {
    // The first of Russian and English in the order of the browser's weights.
    double ru = -1, en = -1;
    while (!header.empty()) {
        const std::size_t end = header.find(',');
        std::string_view part = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        double q = 1;
        if (const std::size_t semi = part.find(';'); semi != std::string_view::npos) {
            const std::string_view param = part.substr(semi + 1);
            part = part.substr(0, semi);
            // A weight that is not a number becomes 0 through atof. A language without a weight
            // keeps 1, as HTTP defines it.
            if (const std::size_t eq = param.find("q="); eq != std::string_view::npos)
                q = std::atof(std::string(param.substr(eq + 2)).c_str());
        }
        // Drops the region, so `en-US` counts as `en`.
        const std::string_view tag = part.substr(0, part.find('-'));
        if ((tag == "ru" || tag == "RU") && q > ru) ru = q;
        if ((tag == "en" || tag == "EN") && q > en) en = q;
    }
    // English must have a weight above 0, since `en;q=0` means that it is not wanted, and must
    // beat Russian outright.
    return en > 0 && en > ru ? Language::English : Language::Russian;
}

// Serves both the login form and the query strings. One bad escape refuses the whole text.
// `a=1&&a=2&b` gives a=1 and an empty b: empty parts are passed over, and emplace keeps the first
// value of a name.
std::optional<std::map<std::string, std::string>> formFields(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        const std::size_t end = text.find('&');
        const std::string_view part = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        bool ok = true;
        std::string name = urlDecode(part.substr(0, eq), ok);
        std::string value = eq == std::string_view::npos ? std::string() : urlDecode(part.substr(eq + 1), ok);
        if (!ok) return std::nullopt;
        out.emplace(std::move(name), std::move(value));
    }
    return out;
}

// The accounts are held as a shared pointer to a const set, so a login can put a newly read set in
// place as a whole. `io` must outlive the room.
Room::Room(net::io_context& io, Accounts accounts, std::string accountsFile, std::string journal, RoomHost& host)
    : io_(io), accounts_(std::make_shared<const Accounts>(std::move(accounts))),
      accountsFile_(std::move(accountsFile)), journal_(std::move(journal)), host_(host) {}

Room::~Room() {
    // stop drops the tasks that have not begun, and join waits for those that are running, because
    // they use this object's members. Without stop, join would first work off the whole queue.
    workers_.stop();
    workers_.join();
}

// The slash is part of the comparison, so a path that merely begins with the same letters is not
// the room's. The query is cut off first.
bool Room::owns(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    return path == kRoomPath || path.substr(0, kRoomPath.size() + 1) == std::string(kRoomPath) + "/";
}

// The pointer leads into logins_ and holds until that entry is erased. The expiry is fixed at
// login and not extended by use; an expired entry is erased when its cookie comes in again.
const Room::Login* Room::loginOf(std::string_view cookieHeader) {
    const std::string token = cookieValue(cookieHeader, kCookie);
    if (token.empty()) return nullptr;
    const auto it = logins_.find(token);
    if (it == logins_.end()) return nullptr;
    if (it->second.expires <= Clock::now()) {
        logins_.erase(it);
        return nullptr;
    }
    return &it->second;
}

// The handler holds the timer itself; without that share the timer would be destroyed at the end
// of this call and the wait cancelled. A time already past fires at once, but through io_ and
// never inside this call.
void Room::later(Clock::time_point at, std::function<void()> f) {
    auto timer = std::make_shared<net::steady_timer>(io_, at);
    timer->async_wait([timer, f = std::move(f)](boost::system::error_code) { f(); });
}

// The order of the branches matters: whatever stands above the login check is open to everyone,
// and whatever changes something must stand below the CSRF check.
void Room::answer(const BodyRequest& req, const std::string& client, bool secure,
                  std::function<void(Response)> reply) {
    const std::string_view target = sv(req.target());
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : std::string_view();
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    const bool post = req.method() == http::verb::post;
    const Language lang = languageOf(sv(req[http::field::accept_language]));
    // Every answer passes through here. A HEAD request gets the headers of the GET answer with no
    // body, so the size is taken before the body is cleared and then set as Content-Length.
    const auto finish = [&req, reply](Response res) {
        if (req.method() == http::verb::head) {
            const auto n = res.body().size();
            res.body().clear();
            res.content_length(n);
        }
        reply(std::move(res));
    };
    const auto notAllowed = [&](const char* allow) {
        Response res = response(http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n",
                                req.version(), req.keep_alive());
        res.set(http::field::allow, allow);
        finish(std::move(res));
    };
    if (path == kRoomPath) {
        Response res = response(http::status::moved_permanently, "text/plain; charset=utf-8", "/instructor/\n",
                                req.version(), req.keep_alive());
        res.set(http::field::location, "/instructor/");
        return finish(std::move(res));
    }
    // The room's own files: nothing in them is secret.
    if (const RoomAsset* a = roomAsset(path)) {
        if (!get) return notAllowed("GET, HEAD");
        return finish(response(http::status::ok, a->contentType, std::string(a->body), req.version(), req.keep_alive()));
    }
    // Null when there is no valid login. The start page needs just that difference: it shows the
    // room or the login form.
    const Login* me = loginOf(sv(req[http::field::cookie]));
    if (path == "/instructor/") {
        if (!get) return notAllowed("GET, HEAD");
        return finish(me ? response(http::status::ok, kHtmlType, roomPage(lang), req.version(), req.keep_alive())
                         : response(http::status::ok, kHtmlType, loginPage(lang, false), req.version(),
                                    req.keep_alive()));
    }
    if (path == "/instructor/login") {
        if (!post) return notAllowed("POST");
        return login(req, client, secure, finish);
    }
    // `/instructor/api/` has 16 characters; the same number cuts the prefix off further down, so
    // the two must change together.
    const bool api = path.substr(0, 16) == "/instructor/api/";
    // Unknown paths are answered before the login is asked for, so the 401 below comes just for
    // logout and API paths.
    if (path != "/instructor/logout" && !api)
        return finish(response(http::status::not_found, "text/plain; charset=utf-8", "not found\n", req.version(),
                               req.keep_alive()));
    if (!me) return finish(problem(http::status::unauthorized, "login needed", req));
    // Every change carries the login's CSRF token and comes from the page's own origin.
    if (post) {
        // Only POST is tested here. Each branch below must therefore refuse other methods before
        // it changes anything, as they do with notAllowed.
        const auto token = req.find("X-Kelm-CSRF");
        if (token == req.end() || !sameSecret(sv(token->value()), me->csrf) || !ownOrigin(req)) {
            logLine("instructor room: a POST to " + std::string(path) + " from " + client +
                    " without the login's CSRF token or the page's origin refused");
            return finish(problem(http::status::forbidden, "CSRF token or origin missing", req));
        }
    }
    if (path == "/instructor/logout") {
        if (!post) return notAllowed("POST");
        // The line is written before the erase, because `me` points into the entry that goes.
        logLine("instructor " + me->name + " from " + client + " logged out");
        logins_.erase(cookieValue(sv(req[http::field::cookie]), kCookie));
        // 303 makes the browser fetch the start page with GET instead of repeating the POST.
        Response res = response(http::status::see_other, "text/plain; charset=utf-8", "/instructor/\n", req.version(),
                                req.keep_alive());
        res.set(http::field::location, "/instructor/");
        // Max-Age=0 makes the browser drop the cookie. Name and Path must be those set at login,
        // or it would treat this as another cookie and keep the old one.
        res.set(http::field::set_cookie, std::string(kCookie) + "=; Path=/instructor; HttpOnly; SameSite=Strict; Max-Age=0" +
                                             (secure ? "; Secure" : ""));
        return finish(std::move(res));
    }
    const std::string_view what = path.substr(16);
    if (what == "csrf") {
        if (!get) return notAllowed("GET, HEAD");
        // The page fetches the token here and sends it back in the X-Kelm-CSRF header with each
        // POST.
        return finish(jsonResponse(http::status::ok, Json{{"token", me->csrf}, {"name", me->name}}, req));
    }
    if (what == "sessions") {
        if (!get) return notAllowed("GET, HEAD");
        std::vector<LiveSession> live = host_.liveSessions();
        // Oldest session first; the stable sort leaves sessions with the same start in the order
        // the host gave.
        std::stable_sort(live.begin(), live.end(),
                         [](const LiveSession& a, const LiveSession& b) { return a.sinceUs < b.sinceUs; });
        // A variant of 0 means that none is known and goes out as null.
        Json list = Json::array();
        for (const LiveSession& s : live)
            list.push_back({{"id", s.id},
                            {"student", s.place.student},
                            {"group", s.place.group},
                            {"variant", s.place.variant ? Json(s.place.variant) : Json(nullptr)},
                            {"step", placeName(s.place.place)},
                            {"since", journal::isoTime(s.sinceUs)},
                            {"client", s.client},
                            {"outside", s.place.outside},
                            {"atHiddenEntry", s.atHiddenEntry}});
        return finish(jsonResponse(http::status::ok, Json{{"now", journal::isoTime(journal::nowUs())}, {"sessions", list}}, req));
    }
    constexpr std::string_view kSessions = "sessions/", kLetThrough = "/let-through";
    // The length must exceed the 9 and 12 characters of the two parts together. Otherwise
    // `sessions/let-through`, 20 long, would match both with a shared slash, and an empty id would
    // pass.
    if (what.substr(0, kSessions.size()) == kSessions && what.size() > kSessions.size() + kLetThrough.size() &&
        what.substr(what.size() - kLetThrough.size()) == kLetThrough) {
        if (!post) return notAllowed("POST");
        // For `sessions/42/let-through`, 23 characters long, this takes 2 characters from position
        // 9: `42`.
        const std::string id(what.substr(kSessions.size(), what.size() - kSessions.size() - kLetThrough.size()));
        // The host decides and is told who let the student through and from where; this code only
        // turns its result into 200, 404 or 409.
        switch (host_.letThrough(id, me->name, client)) {
            case RoomHost::LetThrough::Done:
                return finish(jsonResponse(http::status::ok, Json{{"ok", true}}, req));
            case RoomHost::LetThrough::NoSuchSession:
                return finish(problem(http::status::not_found, "no such session", req));
            case RoomHost::LetThrough::NotWaiting:
                return finish(problem(http::status::conflict, "the session does not wait at the hidden entry", req));
        }
    }
    if (what == "journal" || what == "summary" || what == "journal.csv" || what == "journal.xlsx") {
        if (!get) return notAllowed("GET, HEAD");
        (void)query;
        return journalRequest(req, what, finish);
    }
    return finish(problem(http::status::not_found, "not found", req));
}

// Runs in steps: the form is read here, a timer waits for the client's turn, a worker checks the
// password, and the verdict returns to io_. A missing Origin is accepted here, unlike in the CSRF
// check for the other POSTs, but a foreign one is refused.
void Room::login(const BodyRequest& req, const std::string& client, bool secure, std::function<void(Response)> reply) {
    const Language lang = languageOf(sv(req[http::field::accept_language]));
    // A browser always says where a form comes from: another site's page may not log its visitor in.
    if (const auto o = req.find(http::field::origin); o != req.end() && !ownOrigin(req))
        return reply(problem(http::status::forbidden, "origin not allowed", req));
    auto fields = formFields(req.body());
    // Both fields must be present, though they may be empty; empty ones go on to the password
    // check like any others.
    if (!fields || !fields->count("name") || !fields->count("password"))
        return reply(response(http::status::bad_request, kHtmlType, loginPage(lang, true), req.version(), req.keep_alive()));
    const auto now = Clock::now();
    // Drops the clients whose waiting time is over, so the map does not grow with every address
    // ever seen. A dropped or new client gets a zero time below, and max then picks `now`.
    std::erase_if(nextAttempt_, [&](const auto& e) { return e.second <= now; });
    auto& slot = nextAttempt_[client];
    const auto begin = std::max(now, slot);
    // Reserves the next turn at once, before the outcome is known. With a delay of D, three
    // attempts sent together start at 0, D and 2D, so sending them in parallel gains nothing.
    slot = begin + kWrongLoginDelay;
    auto name = std::make_shared<std::string>((*fields)["name"]);
    auto password = std::make_shared<std::string>(std::move((*fields)["password"]));
    explicit_bzero((*fields)["password"].data(), (*fields)["password"].size());
    const unsigned version = req.version();
    const bool keep = req.keep_alive();
    // Changes logins_ without a lock, so it has to be posted to io_ and not called from a worker.
    // What it needs of the request is captured by value, because it runs long after this function
    // has returned.
    auto verdict = [this, name, client, secure, lang, version, keep, begin, reply](bool ok) {
        if (!ok) {
            logLine("instructor login refused for " + loggable(*name) + " from " + client);
            // Counted from the start of the attempt, so the time spent on hashing is part of the
            // delay. A successful login is answered without this wait.
            later(begin + kWrongLoginDelay, [=] {
                reply(response(http::status::unauthorized, kHtmlType, loginPage(lang, true), version, keep));
            });
            return;
        }
        // Keeps the table bounded. All logins have the same lifetime, so the one that expires
        // first is the oldest; its owner has to log in again.
        if (logins_.size() >= kMaxLogins) {
            auto oldest = std::min_element(logins_.begin(), logins_.end(), [](const auto& a, const auto& b) {
                return a.second.expires < b.second.expires;
            });
            logins_.erase(oldest);
        }
        const std::string token = randomHex(32);
        // The CSRF token is drawn separately from the cookie's token, so knowing one tells nothing
        // of the other.
        logins_[token] = Login{*name, randomHex(32), Clock::now() + kLoginLifetime};
        logLine("instructor " + *name + " from " + client + " logged in");
        Response res = response(http::status::see_other, "text/plain; charset=utf-8", "/instructor/\n", version, keep);
        res.set(http::field::location, "/instructor/");
        // HttpOnly hides the token from scripts, and SameSite=Strict keeps the browser from
        // sending it with requests begun by other sites. Secure is added just for a secure
        // connection, since a browser would not send such a cookie back over plain HTTP. Max-Age
        // is the same lifetime that the server applies.
        res.set(http::field::set_cookie,
                std::string(kCookie) + "=" + token + "; Path=/instructor; HttpOnly; SameSite=Strict; Max-Age=" +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLoginLifetime).count()) +
                    (secure ? "; Secure" : ""));
        reply(std::move(res));
    };
    // The hash is slow by design, so it is computed on a worker; on io_ it would hold up the other
    // connections.
    later(begin, [this, name, password, verdict] {
        net::post(workers_, [this, name, password, verdict] {
            if (!accountsFile_.empty()) {
                std::string error;
                // The file is read again at each attempt, so a change by `kelm instructor` counts
                // without a restart. When it cannot be read, the accounts read last stay in force.
                if (auto fresh = Accounts::load(accountsFile_, error)) accounts_ = std::make_shared<const Accounts>(std::move(*fresh));
            }
            const bool ok = accounts_->check(*name, *password);
            // The password's bytes are overwritten as soon as the check is done; explicit_bzero is
            // not optimised away as a plain memset may be.
            explicit_bzero(password->data(), password->size());
            net::post(io_, [verdict, ok] { verdict(ok); });
        });
    });
}

// The query is checked right here, so a wrong one gets its 400 without waiting for a worker. Only
// a request with a valid filter goes on to read the journal.
void Room::journalRequest(const BodyRequest& req, std::string_view what, std::function<void(Response)> reply) {
    const std::string_view target = sv(req.target());
    const std::size_t q = target.find('?');
    const auto query = formFields(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    std::string error;
    const auto filter = query ? filterOfQuery(*query, error) : std::nullopt;
    if (!filter) return reply(problem(http::status::bad_request, query ? error : "a malformed query", req));
    auto request = std::make_shared<BodyRequest>(req);
    // Reading the store and building a workbook block, so they run on a worker. The filter, the
    // kind and the reply are captured by value.
    net::post(workers_, [this, request, filter = *filter, kind = std::string(what), reply] {
        Response res;
        try {
            JournalView view;
            // A journal the server has not written yet holds no road.
            if (const auto r = journal::parseLocation(journal_);
                !(r.location && r.location->kind == journal::Location::Kind::Sqlite && ::access(r.location->where.c_str(), F_OK) != 0)) {
                // A read-only open cannot create the file, so a missing SQLite file is passed over
                // by the test above and leaves the view empty. A PostgreSQL journal is always
                // opened.
                auto store = openJournal(journal_);
                view = readJournalView(*store);
            }
            // The summary is left out here and filtered further down, and only when a group is
            // named.
            if (kind != "summary") std::erase_if(view.roads, [&](const journal::RoadSummary& r) { return !filter.matches(r); });
            if (kind == "journal") {
                res = response(http::status::ok, kJsonType, roadsJson(view.roads), request->version(), request->keep_alive());
            } else if (kind == "summary") {
                if (filter.group)
                    std::erase_if(view.roads, [&](const journal::RoadSummary& r) { return !filter.matches(r); });
                res = response(http::status::ok, kJsonType, summaryJson(view), request->version(), request->keep_alive());
            } else if (kind == "journal.csv") {
                res = response(http::status::ok, "text/csv; charset=utf-8", spreadsheetCsv(view.roads), request->version(),
                               request->keep_alive());
                res.set(http::field::content_disposition, "attachment; filename=\"journal.csv\"");
            } else {
                std::string why;
                const auto bytes = journal::journalWorkbookBytes(view.roads, why);
                // Thrown so that a workbook that could not be built takes the same way as a
                // journal that could not be read: a log line and a 503.
                if (!bytes) throw std::runtime_error(why);
                res = response(http::status::ok, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                               *bytes, request->version(), request->keep_alive());
                res.set(http::field::content_disposition, "attachment; filename=\"journal.xlsx\"");
            }
        } catch (const std::exception& e) {
            logLine(std::string("instructor room: the journal could not be read: ") + e.what());
            res = problem(http::status::service_unavailable, e.what(), *request);
        }
        // The reply is made on io_, not on the worker. The lambda is mutable so that the answer
        // can be moved out of it instead of copied.
        net::post(io_, [reply, res = std::move(res)]() mutable { reply(std::move(res)); });
    });
}

// Decides whether a request may watch a session and returns either the grant or the finished
// refusal; the caller does the rest. No CSRF header is looked at, so the Origin must be present
// and match the Host.
std::variant<Room::WatchGrant, Response> Room::watch(const Request& req) {
    const std::string_view target = sv(req.target());
    const std::string_view path = target.substr(0, target.find('?'));
    constexpr std::string_view kWatch = "/instructor/watch/";
    const auto refuse = [&](http::status s, std::string_view why) {
        // The last argument is false, so the connection is not kept after a refusal.
        return response(s, "text/plain; charset=utf-8", std::string(why) + "\n", req.version(), false);
    };
    if (path.substr(0, kWatch.size()) != kWatch || path.size() == kWatch.size())
        return refuse(http::status::not_found, "not found");
    const Login* me = loginOf(sv(req[http::field::cookie]));
    if (!me) return refuse(http::status::unauthorized, "login needed");
    const auto o = req.find(http::field::origin);
    if (o == req.end() || !originAllowed(sv(o->value()), sv(req[http::field::host]), {}))
        return refuse(http::status::forbidden, "origin not allowed");
    // Copies the name and the id, so the grant does not depend on the login or the request. The id
    // is taken from the path as it stands; whether such a session exists is not tested here.
    return WatchGrant{me->name, std::string(path.substr(kWatch.size()))};
}

}  // namespace kelm::serve::instructor
