// The HTTP request head as the server reads it (Boost.Beast's parser with the server's limits), and
// what the server makes of it, apart from the sockets: for the tests and the fuzz target.
#pragma once

#include <utility>

#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/http.h"

namespace kelm::serve {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Sets the server's limits on a fresh parser: the head at most kMaxHttpHeaderBytes, no body.
void limitRequest(RequestParser& parser);

// What a request asks for: the status the server answers a plain request with (200, 404, 405, 413,
// 431, 400), whether it is a WebSocket handshake the server takes (Origin allowed), and the route.
struct RequestVerdict {
    int status = 400;
    bool webSocket = false;
    Route route;
};
// Parses one request head from `bytes` and judges it as the server does; nothing while the head is
// not complete.
std::optional<RequestVerdict> judgeRequest(std::string_view bytes, const std::vector<std::string>& allowedOrigins);

}  // namespace kelm::serve
