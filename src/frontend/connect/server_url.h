// The address of a kelm server's session as a thin client names it: ws://, wss://, or the http:// and
// https:// address of the server's page (the same server, its WebSocket at /session).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelm {

struct ServerUrl {
    bool tls = false;         // wss:// (or https://)
    std::string host;         // a name, an IPv4 address, or an IPv6 address without its brackets
    std::string port;         // digits; 80 or 443 when the address names none
    std::string target;       // the path and query of the WebSocket ("/session")
    std::string hostHeader;   // the Host of the handshake: host[:port], brackets kept, port when not the default
    std::string text() const; // the address written out, as messages name it
};

// Parses SCHEME://HOST[:PORT][/PATH][?QUERY] with SCHEME ws, wss, http or https (any case). A path that
// is empty or ends with '/' gets "session" after it, so that the page's own address (http://lab:8080/)
// names its sessions. Nothing for anything else: another scheme, user information, a host with
// characters a host cannot have, a port that is not 1–65535, control characters or blanks.
std::optional<ServerUrl> parseServerUrl(std::string_view text);

}  // namespace kelm
