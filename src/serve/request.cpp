#include "serve/request.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace kelm::serve {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

namespace {

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }
boost::beast::string_view bv(std::string_view s) { return {s.data(), s.size()}; }

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A client's text for the log: printable ASCII only, at most 100 characters.
std::string forLog(std::string_view text) {
    std::string out(text.substr(0, 100));
    for (char& c : out)
        if (c < 0x20 || c > 0x7e) c = '?';
    return out;
}

Response response(http::status status, std::string_view type, std::string body, unsigned version, bool keepAlive) {
    Response res{status, version};
    res.set(http::field::content_type, bv(type));
    for (const Header& h : securityHeaders()) res.set(bv(h.name), bv(h.value));
    res.keep_alive(keepAlive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Answer answer(Response res, std::string log = {}) {
    Answer a;
    a.response = std::move(res);
    a.logLine = std::move(log);
    return a;
}

}  // namespace

void limitRequest(RequestParser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(kMaxHttpHeaderBytes));
    parser.body_limit(0);
    // Lets put go on past the head in the same call.
    parser.eager(true);
}

std::optional<Answer> answerUnreadable(error_code ec) {
    if (!ec || ec == http::error::end_of_stream || ec == boost::beast::error::timeout ||
        ec == boost::asio::error::eof || ec == boost::asio::error::operation_aborted)
        return std::nullopt;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return answer(response(http::status::request_header_fields_too_large, kPlainText, "request too large\n", 11,
                               false));
    if (ec == http::error::body_limit || ec == http::error::unexpected_body)
        return answer(
            response(http::status::payload_too_large, kPlainText, "no request body is taken\n", 11, false));
    return answer(response(http::status::bad_request, kPlainText, "bad request\n", 11, false));
}

namespace {
Answer answerFor(const Request& req, const RequestContext& context, const Route& route);
}  // namespace

Answer answerRequest(const Request& req, const RequestContext& context) {
    const Route route = routeFor(sv(req.target()));
    Answer a = answerFor(req, context, route);
    a.route = route;
    return a;
}

namespace {
Answer answerFor(const Request& req, const RequestContext& context, const Route& route) {
    const unsigned v = req.version();
    const bool keep = req.keep_alive();
    if (context.hosts && !hostAllowed(sv(req[http::field::host]), *context.hosts))
        return answer(response(http::status::forbidden, kPlainText, "unknown host\n", v, false),
                      "request refused: Host " + forLog(sv(req[http::field::host])) +
                          " is none of the server's names (--server-name)");
    if (websocket::is_upgrade(req)) {
        if (route.kind != Route::WebSocket)
            return answer(response(http::status::not_found, kPlainText, "not found\n", v, false));
        const auto originField = req.find(http::field::origin);
        const std::optional<std::string_view> origin =
            originField == req.end() ? std::nullopt : std::optional<std::string_view>(sv(originField->value()));
        if (!originAllowed(origin, sv(req[http::field::host]), context.allowedOrigins))
            return answer(response(http::status::forbidden, kPlainText, "origin not allowed\n", v, false),
                          "WebSocket refused: origin " + forLog(origin.value_or("")) + " is not the page's");
        if (context.full)
            return answer(response(http::status::service_unavailable, kPlainText,
                                   std::string(kServerFullReason) + "\n", v, false));
        if (context.addressFull)
            return answer(response(http::status::service_unavailable, kPlainText,
                                   std::string(kAddressFullReason) + "\n", v, false),
                          "session refused: the client's address holds " + std::to_string(context.sessionsPerAddress) +
                              " sessions (--max-sessions-per-address)");
        Answer a;
        a.upgrade = true;
        return a;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        auto res = response(http::status::method_not_allowed, kPlainText, "method not allowed\n", v, keep);
        res.set(http::field::allow, "GET, HEAD");
        return answer(std::move(res));
    }
    if (route.kind != Route::File) return answer(response(http::status::not_found, kPlainText, "not found\n", v, keep));
    const bool page = route.asset->path == "/";
    auto res = page && context.full ? response(http::status::service_unavailable, "text/html; charset=utf-8",
                                               serverFullPage(context.maxSessions), v, keep)
               : page && context.addressFull
                   ? response(http::status::service_unavailable, "text/html; charset=utf-8",
                              addressFullPage(context.sessionsPerAddress), v, keep)
                   : response(http::status::ok, route.asset->contentType, std::string(route.asset->body), v, keep);
    if (route.asset->path == "/screen-font" && context.keysPerSecond > 0)
        res.set(bv(kKeysPerSecondHeader), std::to_string(context.keysPerSecond));
    if (req.method() == http::verb::head) {
        const auto n = res.body().size();
        res.body().clear();
        res.content_length(n);
    }
    return answer(std::move(res));
}
}  // namespace

std::optional<Answer> answerRequestBytes(std::string_view bytes, const RequestContext& context) {
    RequestParser parser;
    limitRequest(parser);
    error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) return std::nullopt;
    if (ec) return answerUnreadable(ec);
    if (!parser.is_header_done()) return std::nullopt;
    return answerRequest(parser.get(), context);
}

}  // namespace kelm::serve
