/*
 * Turns the raw bytes of a request head into a status and a route. The bytes go through a parser
 * with the server's limits, parse errors become statuses, and a complete head is then judged as a
 * WebSocket handshake or a plain request. Nothing is kept between calls, so each call needs the
 * head from its first byte.
 */
#include "serve/request.h"

#include <boost/beast/websocket.hpp>

namespace kelm::serve {

namespace http = boost::beast::http;

void limitRequest(RequestParser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(kMaxHttpHeaderBytes));
    parser.body_limit(0);
    // Lets put go on past the head in the same call.
    parser.eager(true);
}

std::optional<RequestVerdict> judgeRequest(std::string_view bytes, const std::vector<std::string>& allowedOrigins) {
    RequestParser parser;
    limitRequest(parser);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    // Must precede the general error test, or an unfinished head would be answered with 400.
    if (ec == http::error::need_more) return std::nullopt;
    RequestVerdict v;
    if (ec == http::error::header_limit) return v.status = 431, v;
    if (ec == http::error::body_limit || ec == http::error::unexpected_body) return v.status = 413, v;
    if (ec) return v.status = 400, v;
    if (!parser.is_header_done()) return std::nullopt;
    const auto& req = parser.get();
    const auto sv = [](boost::beast::string_view s) { return std::string_view(s.data(), s.size()); };
    v.route = routeFor(sv(req.target()));
    if (boost::beast::websocket::is_upgrade(req)) {
        const auto o = req.find(http::field::origin);
        // A missing Origin is accepted by originAllowed; one that is present but empty still has
        // to match.
        const std::optional<std::string_view> origin =
            o == req.end() ? std::nullopt : std::optional<std::string_view>(sv(o->value()));
        v.webSocket = v.route.kind == Route::WebSocket &&
                      originAllowed(origin, sv(req[http::field::host]), allowedOrigins);
        // A handshake for "/" gets 404, although a plain GET of it gets 200.
        v.status = v.route.kind != Route::WebSocket ? 404 : v.webSocket ? 101 : 403;
        return v;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) return v.status = 405, v;
    v.status = v.route.kind == Route::File ? 200 : 404;
    return v;
}

}  // namespace kelm::serve
