// The thin client's addresses: the server's URL as a lab writes it, and the installation's setting.
#include <gtest/gtest.h>

#include "frontend/connect/connect.h"
#include "frontend/connect/server_url.h"

namespace kelm {
namespace {

// An address and the parts expected from it. The host header is listed apart from the host because
// it keeps the brackets of an IPv6 address and carries the port only when it is not the scheme's
// default.
struct UrlCase {
    const char* text;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* hostHeader;
};
// An empty path or one ending in a slash gets "session" added, so "/kelm/" becomes
// "/kelm/session", while "/kelm/ws" stays. The query is kept and the fragment dropped.
const UrlCase kUrls[] = {
    {"ws://127.0.0.1:8080/session", false, "127.0.0.1", "8080", "/session", "127.0.0.1:8080"},
    {"ws://127.0.0.1:8080", false, "127.0.0.1", "8080", "/session", "127.0.0.1:8080"},
    {"http://kelm.lab:8080/", false, "kelm.lab", "8080", "/session", "kelm.lab:8080"},
    {"HTTPS://Kelm.Example.org/", true, "kelm.example.org", "443", "/session", "kelm.example.org"},
    {"wss://kelm.example.org:443/kelm/", true, "kelm.example.org", "443", "/kelm/session", "kelm.example.org"},
    {"ws://lab/kelm/ws?course=7#top", false, "lab", "80", "/kelm/ws?course=7", "lab"},
    {"ws://lab:80/?x=1", false, "lab", "80", "/session?x=1", "lab"},
    {"ws://[::1]:9000/", false, "::1", "9000", "/session", "[::1]:9000"},
    {"wss://[::1]/", true, "::1", "443", "/session", "[::1]"},
};

TEST(ServerUrl, ParsesTheAddressesALabWrites) {
    for (const auto& c : kUrls) {
        const auto u = parseServerUrl(c.text);
        ASSERT_TRUE(u) << c.text;
        EXPECT_EQ(u->tls, c.tls) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->target, c.target) << c.text;
        EXPECT_EQ(u->hostHeader, c.hostHeader) << c.text;
    }
    // The text is built from the parsed parts: http comes back as ws, with the path filled in.
    EXPECT_EQ(parseServerUrl("http://kelm.lab:8080/")->text(), "ws://kelm.lab:8080/session");
}

TEST(ServerUrl, RefusesWhatIsNoServerAddress) {
    // Ports 0 and 65536 lie just outside the valid range of 1 to 65535.
    for (const char* text : {"", "kelm.lab:8080", "ftp://lab/", "ws://", "ws://:8080/", "ws://lab:/",
                             "ws://lab:0/", "ws://lab:65536/", "ws://lab:8o/", "ws://user@lab/", "ws://la b/",
                             "ws://lab/ x", "ws://lab/\x01", "ws://[::1/", "ws://[zz]/", "ws://[::1]x/",
                             "ws://lab;rm/", "ws://lab\xD0\x90/"})
        EXPECT_FALSE(parseServerUrl(text)) << text;
}

TEST(LabServer, TheVariableFirstThenTheFirstLineOfTheFile) {
    const std::optional<std::string> none;
    // A null pointer stands for a variable that is not set, nullopt for no file.
    EXPECT_EQ(labServerOf(nullptr, none), std::nullopt);
    // The comment and the blank line are skipped, the spaces around the address trimmed, and the
    // second address ignored.
    EXPECT_EQ(labServerOf(nullptr, std::string("# the lab's server\n\n  ws://kelm.lab:8080/  \nws://other/\n")),
              "ws://kelm.lab:8080/");
    EXPECT_EQ(labServerOf(nullptr, std::string("# nothing named\n   \n")), std::nullopt);
    EXPECT_EQ(labServerOf("ws://mine:9000/", std::string("ws://kelm.lab:8080/\n")), "ws://mine:9000/");
    // Set and empty: no server, the program runs on the machine.
    EXPECT_EQ(labServerOf("", std::string("ws://kelm.lab:8080/\n")), std::nullopt);
    // A lone space is not taken for an address.
    EXPECT_EQ(labServerOf(" ", none), std::nullopt);
}

}  // namespace
}  // namespace kelm
