// The instructor's room of `kelm serve`, under /instructor/: the login with its accounts, the room's
// own sessions (a random cookie with HttpOnly, SameSite=Strict, Path=/instructor, Secure behind TLS,
// expiring), the CSRF token and Origin check of every change, the JSON API (the live sessions, the
// journal with its filters, the summary per group, the fields students get wrong most, journal.csv
// and journal.xlsx), the let-through and the room's pages. The room sees the server only through
// RoomHost; it answers requests on the server's own thread (its hub) and checks passwords and reads the
// journal on a worker thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/place.h"
#include "serve/instructor/accounts.h"
#include "serve/request.h"

namespace kelm::serve::instructor {

constexpr std::string_view kRoomPath = "/instructor";
// A wrong name or password is answered no sooner than this after the attempt, and the next attempt
// of the same client address no sooner than this after it.
constexpr auto kWrongLoginDelay = std::chrono::seconds(2);
// A login lasts so long (the cookie's Max-Age and the server's own expiry).
constexpr auto kLoginLifetime = std::chrono::hours(12);
// A request body the room takes (a login form, a POST without content).
constexpr std::size_t kMaxRoomBody = 4096;
// Logins kept at once; the oldest goes beyond this.
constexpr std::size_t kMaxLogins = 1000;

using BodyRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A live session as the room lists it.
struct LiveSession {
    std::string id;       // random, the room's name for it
    DialogPlace place;    // where the dialog stands, with its student, group, variant
    std::int64_t sinceUs = 0;  // when it got there (UTC microseconds)
    std::string client;
    bool atHiddenEntry = false;  // waits at the hidden entry (no code being checked)
};

// What the room sees of the server.
class RoomHost {
  public:
    virtual std::vector<LiveSession> liveSessions() = 0;
    enum class LetThrough { Done, NoSuchSession, NotWaiting };
    // Lets the session through the hidden entry in the name of `instructor`.
    virtual LetThrough letThrough(const std::string& id, const std::string& instructor, const std::string& client) = 0;

  protected:
    ~RoomHost() = default;
};

// One of the room's names for the language of its pages.
enum class Language { Russian, English };
// Russian unless the browser prefers English to it (Accept-Language).
Language languageOf(std::string_view acceptLanguage);

// A form's or query's fields (application/x-www-form-urlencoded); nothing for a malformed one.
std::optional<std::map<std::string, std::string>> formFields(std::string_view text);

class Room {
  public:
    // `accountsFile` is read at every login (a changed file counts at once; one that cannot be
    // read leaves the accounts of its last reading); `journal` is the server's journal LOCATION
    // (empty: none).
    Room(boost::asio::io_context& io, Accounts accounts, std::string accountsFile, std::string journal, RoomHost& host);
    ~Room();

    // Whether `target` is the room's (/instructor or under /instructor/).
    static bool owns(std::string_view target);

    // Answers one request of the room (its body read, at most kMaxRoomBody). `reply` is called
    // once, on the server's own thread, maybe later (a wrong login's delay, a password check, the
    // journal). `secure`: the request came over TLS (a trusted proxy's X-Forwarded-Proto).
    void answer(const BodyRequest& request, const std::string& client, bool secure,
                std::function<void(Response)> reply);

    // A WebSocket handshake under the room: the instructor's name and the watched session's id
    // when the request is /instructor/watch/ID with a login and the page's Origin; otherwise the
    // refusal to send.
    struct WatchGrant {
        std::string instructor, session;
    };
    std::variant<WatchGrant, Response> watch(const Request& request);

  private:
    struct Login {
        std::string name, csrf;
        std::chrono::steady_clock::time_point expires;
    };
    const Login* loginOf(std::string_view cookieHeader);
    void login(const BodyRequest& request, const std::string& client, bool secure, std::function<void(Response)> reply);
    void journalRequest(const BodyRequest& request, std::string_view what, std::function<void(Response)> reply);
    void later(std::chrono::steady_clock::time_point at, std::function<void()> f);

    boost::asio::io_context& io_;
    std::shared_ptr<const Accounts> accounts_;  // touched on the worker thread only
    std::string accountsFile_;
    std::string journal_;
    RoomHost& host_;
    std::map<std::string, Login> logins_;  // by the cookie's token
    // By client address: no attempt begins before this (each attempt holds the next kWrongLoginDelay).
    std::map<std::string, std::chrono::steady_clock::time_point> nextAttempt_;
    boost::asio::thread_pool workers_{1};
};

// The room's Content-Security-Policy: nothing from outside, scripts and styles of its own files.
extern const std::string_view kRoomPolicy;

}  // namespace kelm::serve::instructor
