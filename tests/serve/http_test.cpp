// What the web server answers without a network: its paths, the Origin rule, the options' values.
#include <gtest/gtest.h>

#include <cstdlib>

#include "serve/http.h"
#include "serve/request.h"
#include "serve/server.h"
#include "verify/code_checker.h"

namespace kelm::serve {
namespace {

// Puts strings into the functions that decide the web server's answers and checks the results,
// without opening a socket. The first tests take the rules one at a time: paths, Origin, client
// address, Host, signed-in user and option values. The later ones hand whole request heads to
// answerRequestBytes() with a RequestContext, where those rules meet the session limits and give a
// status, a response and a log line. Many tests are tables of Case rows with an input and its
// expected result, and a failure prints the input so that the row can be found.
TEST(ServeRoutes, OnlyThePagesOwnPathsAndTheSession) {
    struct Case {
        const char* target;
        Route::Kind kind;
        // The path of the asset that must be found, or nullptr where the route has none to
        // compare.
        const char* path;
    };
    // A target has to match a known path exactly once its query is cut off. Nothing is decoded,
    // folded to lower case or tidied, so "/%6belm.js", "/KELM.JS" and "//kelm.js" are not found
    // although a file system or a browser might take them for the script.
    const Case cases[] = {
        {"/", Route::File, "/"},
        {"/?x=1", Route::File, "/"},
        {"/index.html", Route::File, "/"},
        {"/kelm.js", Route::File, "/kelm.js"},
        {"/kelm.css", Route::File, "/kelm.css"},
        {"/screen-font", Route::File, "/screen-font"},
        {"/session", Route::WebSocket, nullptr},
        {"/session?a", Route::WebSocket, nullptr},
        {"/../etc/passwd", Route::NotFound, nullptr},
        {"/kelm.js/../../etc/passwd", Route::NotFound, nullptr},
        {"//kelm.js", Route::NotFound, nullptr},
        {"/%6belm.js", Route::NotFound, nullptr},
        {"/KELM.JS", Route::NotFound, nullptr},
        {"kelm.js", Route::NotFound, nullptr},
        {"", Route::NotFound, nullptr},
        {"http://example.org/", Route::NotFound, nullptr},
        {"/src/serve/web/kelm.js", Route::NotFound, nullptr},
    };
    for (const Case& c : cases) {
        const Route r = routeFor(c.target);
        EXPECT_EQ(r.kind, c.kind) << c.target;
        if (c.path) {
            // An ASSERT, because the next line follows the pointer. Both "/" and "/index.html"
            // lead to the asset whose path is "/".
            ASSERT_NE(r.asset, nullptr) << c.target;
            EXPECT_EQ(r.asset->path, c.path);
        }
    }
}

// The page must work with nothing but this server, so its files are searched for addresses that
// would make a browser load something from another place.
TEST(ServeRoutes, ThePageAndItsFontAreEmbedded) {
    const Route page = routeFor("/");
    ASSERT_NE(page.asset, nullptr);
    EXPECT_NE(page.asset->body.find("<canvas id=\"screen\""), std::string_view::npos);
    // The HTML may not contain "http" at all; the script is searched only for the two schemes with
    // their slashes, so the bare word may stand in it.
    EXPECT_EQ(page.asset->body.find("http"), std::string_view::npos) << "no address of elsewhere in the page";
    const Route js = routeFor("/kelm.js");
    EXPECT_EQ(js.asset->body.find("http://"), std::string_view::npos);
    EXPECT_EQ(js.asset->body.find("https://"), std::string_view::npos);
    const Route font = routeFor("/screen-font");
    // The colours come first, 16 of 3 bytes each (48), then 256 characters of 16 bytes each: 4144
    // bytes in all.
    EXPECT_EQ(font.asset->body.size(), 48u + 256u * 16u);
    // Colour 15 starts at byte 45. The cast is needed because a plain char may be signed, and 0xFF
    // would then compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(font.asset->body[3 * 15]), 0xFF) << "colour 15 is white";
}

// A browser names the page that opens a WebSocket in the Origin header. It must be the host the
// request was sent to, or one on the allowed list.
TEST(ServeOrigin, TheWebSocketOpensForThePagesOwnOriginOnly) {
    const std::vector<std::string> allowed = {"https://kelm.example.edu"};
    struct Case {
        // No header and an empty one are different cases: nullopt is let in, as from a program
        // that is no browser, while "" is refused.
        std::optional<std::string_view> origin;
        const char* host;
        bool ok;
    };
    // Host and port are compared whole and without regard to case. Port 8081 against 8080 fails,
    // and so does an allowed name with more text after it, which a comparison of beginnings would
    // let through. An origin on the list passes whatever the Host is, as behind a proxy that sends
    // its own.
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:8080", true},  // not a browser
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"https://Kelm.Lab:443", "kelm.lab:443", true},
        {"https://kelm.example.edu", "10.0.0.5:8080", true},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"http://evil.example", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080", "", false},
        {"ftp://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"https://kelm.example.edu.evil", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(originAllowed(c.origin, c.host, allowed), c.ok) << c.origin.value_or("(none)") << " " << c.host;
}

// The forwarded header counts only when the connection itself comes from a trusted address;
// otherwise the address of the connection is the client.
TEST(ServeClientAddress, OnlyATrustedProxyNamesTheClient) {
    const std::vector<std::string> trusted = {"127.0.0.1", "::1"};
    struct Case {
        const char* peer;
        std::optional<std::string_view> forwardedFor;
        const char* client;
    };
    const Case cases[] = {
        {"10.1.2.3", std::nullopt, "10.1.2.3"},
        {"10.1.2.3", "10.9.9.9", "10.1.2.3"},  // not a proxy of ours: the header is the client's own
        {"127.0.0.1", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", "10.0.0.7", "10.0.0.7"},
        {"127.0.0.1", "6.6.6.6, 10.0.0.7", "10.0.0.7"},  // the entry the proxy added, not the client's
        {"127.0.0.1", " 10.0.0.7 ", "10.0.0.7"},
        {"::1", "2001:DB8::1", "2001:db8::1"},
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", "10.0.0.7, not-an-address", "127.0.0.1"},
        {"127.0.0.1", "10.0.0.7:5555", "127.0.0.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, trusted), c.client)
            << c.peer << " " << c.forwardedFor.value_or("(none)");
    // Parts with leading zeros are refused, as some programs read them as octal. An IPv4 address
    // mapped into IPv6 keeps its long form and does not become 127.0.0.1.
    EXPECT_EQ(canonicalAddress("127.000.0.1"), std::nullopt);
    EXPECT_EQ(canonicalAddress("::ffff:127.0.0.1").value_or(""), "::ffff:127.0.0.1");
}

TEST(ServeHost, ALoopbackServerAnswersOnlyItsOwnNames) {
    const auto loopback = acceptedHosts("127.0.0.1", {});
    const auto named = acceptedHosts("127.0.0.1", {"kelm.lab"});
    const auto open = acceptedHosts("0.0.0.0", {});
    // Giving names to an open server makes its list non-empty, and from then on other hosts are
    // refused; the loopback names stay accepted beside the given ones.
    const auto openNamed = acceptedHosts("::", {"kelm.example.edu", "[2001:db8::5]"});
    EXPECT_TRUE(open.empty()) << "another address: any Host";
    EXPECT_EQ(acceptedHosts("::1", {}), loopback);
    EXPECT_EQ(acceptedHosts("127.0.0.5", {}), loopback);
    struct Case {
        const char* host;
        // The expected answer for each of the four lists above, in the order in which they are
        // made.
        bool loopbackOk, namedOk, openOk, openNamedOk;
    };
    // The port, the case of the letters and one dot at the end of the name do not matter, but an
    // IPv6 address needs both brackets with nothing except a port after them. Broken and empty
    // values pass only where the list is empty, since nothing is compared there.
    const Case cases[] = {
        {"127.0.0.1:8080", true, true, true, true},
        {"localhost:8080", true, true, true, true},
        {"LocalHost", true, true, true, true},
        {"localhost.:8080", true, true, true, true},
        {"[::1]:8080", true, true, true, true},
        {"[::1]", true, true, true, true},
        {"kelm.lab:8080", false, true, true, false},
        {"KELM.LAB", false, true, true, false},
        {"kelm.example.edu", false, false, true, true},
        {"[2001:db8::5]:443", false, false, true, true},
        {"evil.example:8080", false, false, true, false},  // a rebound name
        {"127.0.0.1.evil.example", false, false, true, false},
        {"localhost@evil.example", false, false, true, false},
        {"[::1", false, false, true, false},
        {"[::1]x", false, false, true, false},
        {"", false, false, true, false},
        {":8080", false, false, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostAllowed(c.host, loopback), c.loopbackOk) << c.host;
        EXPECT_EQ(hostAllowed(c.host, named), c.namedOk) << c.host;
        EXPECT_EQ(hostAllowed(c.host, open), c.openOk) << c.host;
        EXPECT_EQ(hostAllowed(c.host, openNamed), c.openNamedOk) << c.host;
    }
    // Names are stored in the form used for comparing: lower case, without the final dot, and with
    // brackets around an IPv6 address even when it was typed without them.
    EXPECT_EQ(parseServerName("Kelm.Lab.").value_or(""), "kelm.lab");
    EXPECT_EQ(parseServerName("2001:DB8::5").value_or(""), "[2001:db8::5]");
    EXPECT_EQ(parseServerName("[::1]").value_or(""), "[::1]");
    // A server name is only a name. A port, scheme, space, slash or empty label makes it invalid,
    // so a mistyped option is reported instead of becoming an entry that no Host can match.
    for (const char* bad : {"", "kelm.lab:8080", "http://kelm.lab", "kelm lab", "a..b", ".lab", "k/elm"})
        EXPECT_FALSE(parseServerName(bad)) << bad;
}

// As with the client's address, the header is believed only from a trusted proxy; from any other
// peer the user stays empty, the same as with no header.
TEST(ServeSignedInUser, OnlyATrustedProxyNamesTheUserItSignedIn) {
    const std::vector<std::string> trusted = {"127.0.0.1"};
    struct Case {
        const char* peer;
        // Owns its text, because some rows build the value at run time and a view of such a
        // temporary would dangle.
        std::optional<std::string> header;
        std::string user;
    };
    // Spaces at the ends are trimmed and control characters dropped, while the printable rest of
    // an escape sequence, "[2J", stays. The length limit is in bytes: 127 letters and the two
    // bytes of "Ж" make 129, and the cut takes away the whole letter.
    const Case cases[] = {
        {"127.0.0.1", "ivanov", "ivanov"},
        {"10.1.2.3", "ivanov", ""},  // not a proxy of ours: anyone could say so
        {"127.0.0.1", std::nullopt, ""},
        {"127.0.0.1", " Иванов\tИ.\x1b[2J ", "ИвановИ.[2J"},  // no control characters
        {"127.0.0.1", std::string(200, 'a'), std::string(kMaxSignedInBytes, 'a')},
        {"127.0.0.1", std::string(127, 'a') + "Ж", std::string(127, 'a')},  // never half a character
    };
    // Turns the optional string into an optional view. The view points into the row c, which lives
    // through the call.
    for (const Case& c : cases)
        EXPECT_EQ(signedInUser(c.peer, c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, trusted),
                  c.user)
            << c.peer << " " << c.header.value_or("(none)");
    // The program's own client is known by an agent that begins with "kelm/". The same text later
    // in a browser's agent does not count, and an empty agent is taken for the web page.
    EXPECT_EQ(frontEndOf("kelm/0.1.0"), "connect");
    EXPECT_EQ(frontEndOf("Mozilla/5.0 (X11; Linux x86_64) kelm/1"), "web");
    EXPECT_EQ(frontEndOf(""), "web");
}

TEST(ServeOptionsValues, ListenAddressesAndTheDefaultNumberOfSessions) {
    const auto l = parseListen("0.0.0.0:80");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->host, "0.0.0.0");
    EXPECT_EQ(l->port, 80);
    // Without a host the server listens on loopback only, so other machines reach it only when an
    // address is given on purpose. Port 0 is accepted.
    EXPECT_EQ(parseListen(":0")->host, "127.0.0.1");
    // The brackets only set the address apart from the port and are not part of the host. Without
    // them "::1:80" is refused below, since its last part could belong to the address.
    EXPECT_EQ(parseListen("[::1]:8080")->host, "::1");
    for (const char* bad : {"", "8080", "host:", "host:65536", "host:-1", "::1:80", "a:8x"})
        EXPECT_FALSE(parseListen(bad)) << bad;

    // The default is the smallest of several limits, then held between kMinDefaultSessions and
    // kMaxDefaultSessions. Each line makes another limit the deciding one; here 100 MB of memory
    // would allow too few, so the minimum applies.
    EXPECT_EQ(defaultMaxSessions(100, 1), kMinDefaultSessions);
    // With 4096 MB the memory decides, at kMemoryPerSessionMb for each session.
    EXPECT_EQ(defaultMaxSessions(4096, 4), 4096 / kMemoryPerSessionMb);
    EXPECT_EQ(defaultMaxSessions(1 << 20, 64), kMaxDefaultSessions);
    // With 1 as the second argument the limit is 250 even when memory is plentiful; with 64, as
    // above, the general maximum is reached first.
    EXPECT_EQ(defaultMaxSessions(1 << 20, 1), 250);
    // The second argument is left to its default here, so only the lower bound is checked and not
    // an exact number.
    EXPECT_GE(defaultMaxSessions(1L << 20), kMinDefaultSessions);
    // A service's soft limit of 1024 descriptors: sessions that fit in them, and room for the pages.
    EXPECT_EQ(defaultMaxSessions(1 << 20, 64, 1024), (1024 - kReservedDescriptors) / kDescriptorsPerSession);
    EXPECT_EQ(defaultMaxSessions(1 << 20, 64, 1L << 20), kMaxDefaultSessions);
    // 64 descriptors still give the minimum, so that bound wins over the descriptors as well.
    EXPECT_EQ(defaultMaxSessions(1 << 20, 64, 64), kMinDefaultSessions);
    // Reserved descriptors, two for each session and the connection budget are added up: the sum
    // must come close to the limit of 1024 without passing it. Changing one of these constants
    // moves the others' share.
    const int n = defaultMaxSessions(1 << 20, 64, 1024);
    EXPECT_GE(kReservedDescriptors + 2L * n + connectionBudget(1024, n), 1000) << "the descriptors are used";
    EXPECT_LE(kReservedDescriptors + 2L * n + connectionBudget(1024, n), 1024) << "and no more";
    EXPECT_EQ(connectionBudget(1L << 20, 1000), kMaxConnections);
    // The sessions alone would take 2000 of the 1024 descriptors, so nothing is left to divide;
    // the budget then stays at 16 and does not fall to zero or below.
    EXPECT_EQ(connectionBudget(1024, 1000), 16) << "a few even when --max-sessions asks too much";
}

// The three verdicts are kept apart: a right code, a wrong one, and one that could not be judged.
TEST(ServeCode, TheServerChecksTheTypedCodeItself) {
    InProcessCodeChecker def(OverrideCode::load("/nonexistent/kelm-config"));  // no config file: the default code
    EXPECT_EQ(checkTypedCode(def, "QjQ"), protocol::Verdict::Accepted);
    // The code is compared with regard to case.
    EXPECT_EQ(checkTypedCode(def, "qjq"), protocol::Verdict::Wrong);
    // When the configuration cannot be read, even the default code is not accepted. The verdict is
    // Unchecked and not Wrong, so the user is not told of a typing mistake that was not made.
    InProcessCodeChecker none(OverrideCode::refuseAll("unreadable"));
    EXPECT_EQ(checkTypedCode(none, "QjQ"), protocol::Verdict::Unchecked);
}

TEST(ServeFull, TheServerFullPageSaysSoInBothLanguages) {
    const std::string page = serverFullPage(40);
    EXPECT_NE(page.find("Сервер занят"), std::string::npos);
    EXPECT_NE(page.find("server is full"), std::string::npos);
    EXPECT_NE(page.find("40"), std::string::npos);
    // The count with the noun's form that Russian gives it.
    const std::pair<int, const char*> counts[] = {
        {1, "сейчас идёт 1 сеанс,"},       {2, "сейчас идут 2 сеанса,"},     {4, "сейчас идут 4 сеанса,"},
        {5, "сейчас идут 5 сеансов,"},     {11, "сейчас идут 11 сеансов,"},  {12, "сейчас идут 12 сеансов,"},
        {14, "сейчас идут 14 сеансов,"},   {21, "сейчас идёт 21 сеанс,"},    {22, "сейчас идут 22 сеанса,"},
        {40, "сейчас идут 40 сеансов,"},   {101, "сейчас идёт 101 сеанс,"},  {111, "сейчас идут 111 сеансов,"},
        {112, "сейчас идут 112 сеансов,"}, {1000, "сейчас идут 1000 сеансов,"},
    };
    // Numbers that end in 1 take the singular noun and verb, those in 2 to 4 the second form, and
    // the rest the third. Those that end in 11 to 14 always take the third, which is why 11, 12,
    // 14, 111 and 112 stand in the table beside 21, 22 and 101. The comma in the text keeps
    // "сеанс" from matching the start of "сеанса".
    for (const auto& [n, text] : counts) EXPECT_NE(serverFullPage(n).find(text), std::string::npos) << n;
    EXPECT_NE(serverFullPage(1).find("its one session is taken"), std::string::npos);
    EXPECT_NE(serverFullPage(2).find("all 2 sessions are taken"), std::string::npos);
}

TEST(ServeRequests, AnswersToRequestHeadsWithinTheLimits) {
    // Stops before the empty line that ends a request head, so that each case can add an Origin
    // first and then close the head itself.
    const std::string ws =
        "GET /session HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string request;
        int status;
    };
    // The limits have their own statuses: 413 for a request with a body, 431 for a head over
    // kMaxHttpHeaderBytes and 405 for a method other than GET or HEAD. Bytes that are no HTTP
    // request get 400. The upgrade without an Origin passes, as in the Origin test above.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"HEAD /kelm.js HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxHttpHeaderBytes, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/9\r\n\r\n", 400},
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400},  // TLS spoken to plain HTTP
        {ws + "\r\n", 101},
        {ws + "Origin: http://127.0.0.1:8080\r\n\r\n", 101},
        {ws + "Origin: https://kelm.example.edu\r\n\r\n", 101},
        {ws + "Origin: http://evil.example\r\n\r\n", 403},
    };
    const std::vector<std::string> allowed = {"https://kelm.example.edu"};
    // The allowed origins, whether the server is full, and the number of sessions that the page
    // for a full server names.
    const RequestContext context{allowed, false, 40};
    for (const Case& c : cases) {
        const auto a = answerRequestBytes(c.request, context);
        ASSERT_TRUE(a) << c.request.substr(0, 60);
        EXPECT_EQ(a->status(), c.status) << c.request.substr(0, 60);
        EXPECT_EQ(a->upgrade, c.status == 101);
        // Ordinary answers, errors included, forbid showing the page in a frame of another site;
        // an accepted upgrade has no page to protect.
        if (!a->upgrade) {
            EXPECT_EQ(a->response[boost::beast::http::field::x_frame_options], "DENY");
        }
    }
    // Without the final empty line there is no answer yet: nullopt asks for more bytes and is not
    // an error.
    EXPECT_FALSE(answerRequestBytes("GET / HTTP/1.1\r\nHost: x\r\n", context)) << "the head is not complete";
    EXPECT_NE(answerRequestBytes(ws + "Origin: http://evil.example\r\n\r\n", context)->logLine.find("evil.example"),
              std::string::npos)
        << "a refused origin is logged";
}

// The Host rule comes on top of the Origin rule and holds for pages, scripts and the WebSocket
// alike.
TEST(ServeRequests, AnotherSitesHostIsRefusedForPagesAndWebSockets) {
    const std::vector<std::string> none;
    const std::vector<std::string> hosts = acceptedHosts("127.0.0.1", {});
    // The context keeps a pointer to the list, so hosts has to live as long as the context is
    // used.
    const RequestContext context{none, false, 40, &hosts};
    // Like ws above it has no final empty line; the cases put their own headers before it and the
    // ending after it.
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n", 403},
        {"GET /kelm.js HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n", 403},
        {"GET / HTTP/1.0\r\n\r\n", 403},  // no Host at all
        {"GET /session HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://localhost:8080\r\n" + upgrade + "\r\n",
         101},
        // Host and Origin agree, as a rebound page's do: the Origin rule alone would let it in.
        {"GET /session HTTP/1.1\r\nHost: evil.example:8080\r\nOrigin: http://evil.example:8080\r\n" + upgrade +
             "\r\n",
         403},
    };
    for (const Case& c : cases) {
        const auto a = answerRequestBytes(c.request, context);
        ASSERT_TRUE(a) << c.request;
        EXPECT_EQ(a->status(), c.status) << c.request;
        if (c.status == 403) {
            // A wrong Origin gives 403 too, so the log line has to say that it was the Host that
            // was refused.
            EXPECT_NE(a->logLine.find("Host"), std::string::npos) << c.request;
        }
    }
    // With no list at all the Host is not looked at, just as an empty list accepts any host.
    const RequestContext any{none, false, 40, nullptr};
    EXPECT_EQ(answerRequestBytes("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", any)->status(), 200);
}

TEST(ServeRequests, AnAddressWithAllItsSessionsIsToldSo) {
    const std::vector<std::string> none;
    RequestContext context{none, false, 200};
    // The server as a whole still has room here (the false above); only the sessions of this
    // client's address are used up, and that alone is enough for 503.
    context.addressFull = true;
    context.sessionsPerAddress = 50;
    const auto page = answerRequestBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n", context);
    EXPECT_EQ(page->status(), 503);
    EXPECT_EQ(page->response.body(), addressFullPage(50));
    EXPECT_NE(page->response.body().find("50"), std::string::npos);
    const auto ws = answerRequestBytes(
        "GET /session HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        context);
    EXPECT_EQ(ws->status(), 503);
    // The WebSocket gets the short reason as plain text in place of the page, and the log names
    // the option to raise.
    EXPECT_EQ(ws->response.body(), std::string(kAddressFullReason) + "\n");
    EXPECT_NE(ws->logLine.find("--max-sessions-per-address"), std::string::npos);
    // The same Russian number forms as on the page for a full server, here after "уже"; 21 takes
    // the singular again.
    for (const auto& [n, text] : std::vector<std::pair<int, std::string>>{
             {1, "уже идёт 1 сеанс,"}, {3, "уже идут 3 сеанса,"}, {5, "уже идут 5 сеансов,"}, {21, "уже идёт 21 сеанс,"}})
        EXPECT_NE(addressFullPage(n).find(text), std::string::npos) << n;
    EXPECT_NE(addressFullPage(1).find("holds 1 session,"), std::string::npos);
}

TEST(ServeRequests, TheScreenFontTellsThePageTheKeysASecond) {
    const std::vector<std::string> none;
    RequestContext context{none, false, 40};
    const std::string head = "GET /screen-font HTTP/1.1\r\nHost: x\r\n\r\n";
    // Boost's string_view is a type of its own, so the name of the header is converted once here
    // and then used for each lookup.
    const boost::beast::string_view name(kKeysPerSecondHeader.data(), kKeysPerSecondHeader.size());
    // With no limit set the header is left out altogether, so the page can tell "no limit told"
    // from a number.
    EXPECT_EQ(answerRequestBytes(head, context)->response.count(name), 0u) << "none told";
    // The same context is changed between requests, which shows that the value is read anew for
    // each answer.
    context.keysPerSecond = 50;
    const auto font = answerRequestBytes(head, context);
    EXPECT_EQ(font->status(), 200);
    EXPECT_EQ(font->response[name], "50");
    const auto page = answerRequestBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n", context);
    EXPECT_EQ(page->response.count(name), 0u) << "only the font's answer";
}

TEST(ServeRequests, AFullServerSaysSoOnThePageAndToTheWebSocket) {
    const std::vector<std::string> none;
    const RequestContext full{none, true, 40};
    const auto page = answerRequestBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n", full);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status(), 503);
    EXPECT_EQ(page->response.body(), serverFullPage(40));
    // Only the start page and the session are refused; the script stays available to a page that
    // is already open in a browser.
    EXPECT_EQ(answerRequestBytes("GET /kelm.js HTTP/1.1\r\nHost: x\r\n\r\n", full)->status(), 200)
        << "the page's files are still served";
    const auto ws = answerRequestBytes(
        "GET /session HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        full);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->status(), 503);
    EXPECT_EQ(ws->response.body(), std::string(kServerFullReason) + "\n");
}

// HEAD must give the same headers as GET without the content, and a refused method must say which
// ones are allowed.
TEST(ServeRequests, HeadGivesTheLengthAndNoBodyAndOtherMethodsAreRefused) {
    const std::vector<std::string> none;
    const RequestContext context{none, false, 40};
    const auto head = answerRequestBytes("HEAD /kelm.js HTTP/1.1\r\nHost: x\r\n\r\n", context);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->response.body().empty());
    // The length is that of the file GET would send, although the body of this answer is empty.
    EXPECT_EQ(head->response[boost::beast::http::field::content_length], std::to_string(routeFor("/kelm.js").asset->body.size()));
    const auto put = answerRequestBytes("PUT / HTTP/1.1\r\nHost: x\r\n\r\n", context);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->response[boost::beast::http::field::allow], "GET, HEAD");
    // A refused method leaves the connection usable, because its request was read to the end.
    EXPECT_TRUE(put->response.keep_alive());
    // Here the head was given up partway. Its remaining bytes would be read as the next request if
    // the connection stayed open, so it has to close.
    EXPECT_FALSE(answerRequestBytes("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxHttpHeaderBytes, 'a') +
                                        "\r\n\r\n",
                                    context)
                     ->response.keep_alive())
        << "a refused head ends its connection";
}

}  // namespace
}  // namespace kelm::serve
