// The answer to an HTTP request, apart from the sockets: the page and its files, "server full", a
// refusal, or the WebSocket upgrade. The server answers every request it reads with answerRequest,
// and so do the unit tests and the fuzz target (through answerRequestBytes).
#pragma once

#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/http.h"

namespace kelm::serve {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using Request = boost::beast::http::request<boost::beast::http::empty_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Sets the server's limits on a fresh parser: the head at most kMaxHttpHeaderBytes, no body.
void limitRequest(RequestParser& parser);

// What the answer depends on besides the request: the origins allowed beside the page's own,
// whether every session is taken, the Host names answered (acceptedHosts; none: any), whether the
// client's address holds as many sessions as one address may, and the keys a second a session takes
// from its page (told to the page with the screen font, kKeysPerSecondHeader; 0: not told).
struct RequestContext {
    const std::vector<std::string>& allowedOrigins;
    bool full = false;
    int maxSessions = 0;
    const std::vector<std::string>* hosts = nullptr;
    bool addressFull = false;
    int sessionsPerAddress = 0;
    int keysPerSecond = 0;
};
// The header of the screen font's answer that tells the page the keys a second it may send (in
// bursts of twice as many), so that it types a paste up to what the session takes.
constexpr std::string_view kKeysPerSecondHeader = "X-Kelm-Keys-Per-Second";

struct Answer {
    // The WebSocket handshake is taken: the connection becomes a session (no response is sent here).
    bool upgrade = false;
    // Otherwise the response to send (with the security headers).
    Response response;
    // What the target asks for.
    Route route;
    // A refusal the server logs ("" for none).
    std::string logLine;
    // The status as the client sees it: 101 for an upgrade.
    int status() const { return upgrade ? 101 : static_cast<int>(response.result_int()); }
};

// The answer to a complete request head.
Answer answerRequest(const Request& request, const RequestContext& context);
// The answer to a head the parser refused (`ec` from it): 431, 413 or 400; nothing when the
// connection just ended (its end, a timeout, an aborted read) and gets no answer.
std::optional<Answer> answerUnreadable(boost::system::error_code ec);
// Reads one request head from `bytes` with the server's parser and limits and answers it as the
// server does; nothing while the head is not complete.
std::optional<Answer> answerRequestBytes(std::string_view bytes, const RequestContext& context);

}  // namespace kelm::serve
