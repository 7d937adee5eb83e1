/*
 * Cuts a typed address into the pieces a connection needs and writes it back out. Parsing narrows
 * string views of the input, from scheme to authority to path, and gives up with nothing at the
 * first piece that does not fit. Scheme and host are lowered, while path and query keep their
 * case.
 */
#include "frontend/connect/server_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kelm {

namespace {

bool hostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

}  // namespace

std::string ServerUrl::text() const { return std::string(tls ? "wss://" : "ws://") + hostHeader + target; }

std::optional<ServerUrl> parseServerUrl(std::string_view text) {
    if (text.empty() || text.size() > 2048) return std::nullopt;
    // Bytes from 0x7F up are refused too, so a name outside ASCII must come in its xn-- form.
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7F; }))
        return std::nullopt;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(text.substr(0, sep));
    ServerUrl url;
    if (scheme == "ws" || scheme == "http") {
        url.tls = false;
    } else if (scheme == "wss" || scheme == "https") {
        url.tls = true;
    } else {
        return std::nullopt;
    }
    std::string_view rest = text.substr(sep + 3);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto pathStart = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, pathStart);
    std::string_view path = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host, port;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        // A position below 2 means "[]", brackets with no address in them.
        if (close == std::string_view::npos || close < 2) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (!std::all_of(host.begin(), host.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
            }))
            return std::nullopt;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        // An IPv6 address without brackets fails here: "::1" leaves an empty host, "fe80::1" the
        // port ":1".
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), hostCharacter)) return std::nullopt;
    }
    const std::string defaultPort = url.tls ? "443" : "80";
    // "lab:" is refused rather than given the default port.
    if (port.empty() && authority.back() == ':') return std::nullopt;
    if (!port.empty()) {
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
        // Written back from the number, "0080" becomes "80", so the comparison with the default
        // port below holds.
        url.port = std::to_string(value);
    } else {
        url.port = defaultPort;
    }
    url.host = lower(host);
    const bool v6 = authority.front() == '[';
    // wss with port 443 gives "lab", ws with port 443 gives "lab:443".
    url.hostHeader = (v6 ? "[" + url.host + "]" : url.host) + (url.port == defaultPort ? "" : ":" + url.port);

    std::string target(path);
    if (target.empty() || target.front() == '?') target.insert(0, "/");
    const auto query = target.find('?');
    const std::string_view pathPart = std::string_view(target).substr(0, query);
    // The name goes in before the query: "/?a=1" becomes "/session?a=1". The path part has at
    // least its "/" by now, so back() has a character to read.
    if (pathPart.back() == '/') target.insert(pathPart.size(), "session");
    url.target = target;
    return url;
}

}  // namespace kelm
