// A course on several servers: two `kelm serve` on two loopback ports behind Debian's nginx as the
// load balancer (the WebSocket's upgrade passed on), both writing one PostgreSQL journal (a server of
// the test's own), thin clients in tmux playing their roads through nginx on both servers, every road
// found in the journal, and one server stopped while the other's sessions go on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../journal/postgres_server.h"
#include "tmux_session.h"
#include "web_session.h"
#include "ws_client.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::SessionOptions;
using e2e::TmuxSession;
using e2e::WebServer;

const std::string kDemoQuestion = "ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ? ";

// A port of 127.0.0.1 that nobody listens on now.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return 0;
    ::close(s);
    return ntohs(a.sin_port);
}

// nginx in a folder of its own, on a loopback port, balancing the WebSockets of the servers' ports
// as the README's configuration does.
class Balancer {
  public:
    // With `tls`, nginx speaks TLS with a certificate of its own for localhost (not for 127.0.0.1)
    // (certificate() names its file, which a client may trust).
    // `location` holds more lines for the location block ("DIR" stands for nginx's folder), and
    // `files` files to write into that folder first (name, content).
    explicit Balancer(const std::vector<int>& upstreams, bool tls = false, std::string location = {},
                      const std::vector<std::pair<std::string, std::string>>& files = {})
        : tls_(tls), location_(std::move(location)) {
        char tmpl[] = "/tmp/kelm-nginx-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        for (const auto& [name, content] : files) {
            std::ofstream(dir_ + "/" + name) << content;
            ::chmod((dir_ + "/" + name).c_str(), 0644);
        }
        for (std::size_t at; (at = location_.find("DIR")) != std::string::npos;) location_.replace(at, 3, dir_);
        if (tls_) {
            const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                                    "-addext subjectAltName=DNS:localhost -keyout " +
                                    dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl req";
            ::chmod((dir_ + "/key.pem").c_str(), 0644);
        }
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            port_ = freePort();
            write(upstreams);
            pid_ = ::fork();
            if (pid_ == 0) {
                const int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(err, 1);
                ::dup2(err, 2);
                ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), nullptr);
                ::_exit(127);
            }
            // Listening, or gone (the port was taken meanwhile: another one).
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (std::chrono::steady_clock::now() < end) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                if (listening()) return;
                std::this_thread::sleep_for(50ms);
            }
        }
        ADD_FAILURE() << "nginx did not start: " << log();
    }
    ~Balancer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            const auto end = std::chrono::steady_clock::now() + 20s;
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(50ms);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string tlsUrl(const std::string& host = "localhost") const {
        return "wss://" + host + ":" + std::to_string(port_) + "/";
    }
    std::string certificate() const { return dir_ + "/cert.pem"; }
    std::string log() const {
        std::ifstream in(dir_ + "/stderr");
        std::stringstream ss;
        ss << in.rdbuf();
        std::ifstream e(dir_ + "/error.log");
        ss << e.rdbuf();
        return ss.str();
    }

  private:
    bool listening() const {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }
    void write(const std::vector<int>& upstreams) const {
        std::ofstream c(dir_ + "/nginx.conf");
        if (::geteuid() == 0) c << "user nobody nogroup;\n";
        c << "worker_processes 1;\ndaemon off;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
          << "/error.log warn;\nevents { worker_connections 512; }\nhttp {\n    access_log off;\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            c << "    " << t << "_temp_path " << dir_ << "/" << t << ";\n";
        c << "    map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
             "    upstream kelm {\n";
        for (const int p : upstreams) c << "        server 127.0.0.1:" << p << ";\n";
        c << "    }\n"
             "    server {\n"
             "        listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << ";\n";
        if (tls_)
            c << "        ssl_certificate " << dir_ << "/cert.pem;\n        ssl_certificate_key " << dir_ << "/key.pem;\n";
        c << 
             "        location / {\n"
             "            proxy_pass http://kelm;\n"
             "            proxy_http_version 1.1;\n"
             "            proxy_set_header Upgrade $http_upgrade;\n"
             "            proxy_set_header Connection $connection_upgrade;\n"
             "            proxy_set_header Host $host;\n"
             "            proxy_read_timeout 1h;\n"
          << location_ <<
             "        }\n"
             "    }\n"
             "}\n";
    }

    bool tls_ = false;
    std::string location_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The demonstration from its first question to its end, answered in a thin client.
void playDemonstration(TmuxSession& t) {
    const std::pair<const char*, const char*> steps[] = {
        {"y", "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? "},
        {"", "Нажмите клавишу <ENTER> для продолжения работы? "},
        {"", "ПРОВОДИТЬ ОПТИМИЗАЦИЮ (y/n)? "},
        {"y", "Нажмите клавишу <ENTER> для продолжения работы? "},
        {"", "ВЫДАТЬ НА ЭКРАН ГРАФИК"},
        {"n", "ПОВТОРИТЬ ПРОГРАММУ - (y/n)? "},
    };
    for (const auto& [answer, next] : steps) {
        t.answer(answer);
        ASSERT_TRUE(t.waitFor(next, 30s)) << "after '" << answer << "'\n" << t.dump();
    }
    t.answer("n");
}

// Which of the servers holds how many sessions.
std::vector<std::size_t> sessionsOn(const std::vector<std::unique_ptr<WebServer>>& servers) {
    std::vector<std::size_t> n;
    for (const auto& s : servers) n.push_back(s->sessions().size());
    return n;
}

// A folder for a server's own data (its journal's spool), which the server's user may write.
struct DataFolder {
    DataFolder() {
        char tmpl[] = "/tmp/kelm-serve-data-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path = tmpl;
        const passwd* pw = ::geteuid() == 0 ? getpwnam("nobody") : nullptr;
        if (pw && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) ADD_FAILURE() << "chown " << path;
    }
    ~DataFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = p ? ::pclose(p) : -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(BalancerE2E, RoadsThroughNginxRunOnBothServersAndOutliveTheOtherServer) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_FAIL() << "no /usr/sbin/nginx (tools/deps installs nginx-light)";
    // One journal for both servers, on PostgreSQL; the servers log in as the writer role.
    journal::PostgresServer db;
    db.addLogin("course", "course-pw-1");
    int status = -1;
    const std::string init =
        run(std::string(KELM_BINARY) + " journal init '" + db.uri() + "' --writer course 2>&1", &status);
    ASSERT_EQ(status, 0) << init;
    // The servers become nobody when the tests run as root: the password file must be theirs.
    if (const passwd* pw = ::geteuid() == 0 ? getpwnam("nobody") : nullptr) {
        ASSERT_EQ(::chown((db.folder() + "/pgpass").c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    DataFolder data[2];
    std::vector<std::unique_ptr<WebServer>> servers;
    for (int i = 0; i < 2; ++i) {
        ::setenv("XDG_DATA_HOME", data[i].path.c_str(), 1);
        servers.push_back(std::make_unique<WebServer>(std::vector<std::string>{"--journal", db.uri("course")}, freePort()));
    }
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_GT(servers[0]->port(), 0);
    ASSERT_GT(servers[1]->port(), 0);
    Balancer nginx({servers[0]->port(), servers[1]->port()});

    // Four roads at once through nginx: each server takes some of them, and every one ends.
    std::vector<std::unique_ptr<TmuxSession>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TmuxSession>(SessionOptions().arguments({"connect", nginx.url()})));
        ASSERT_TRUE(clients.back()->waitFor(kDemoQuestion, 30s, 24)) << clients.back()->dump() << nginx.log();
    }
    const auto held = sessionsOn(servers);
    EXPECT_EQ(held[0] + held[1], 4u);
    EXPECT_GE(held[0], 1u) << "the balancer sent no session to the first server";
    EXPECT_GE(held[1], 1u) << "the balancer sent no session to the second server";
    for (auto& c : clients) {
        playDemonstration(*c);
        if (HasFatalFailure()) return;
    }
    for (auto& c : clients) EXPECT_EQ(c->waitForExit(30s), 0) << c->dump();
    clients.clear();

    // One road on each server, up to the middle; the first server stops; the other road goes on to
    // its end, and a new session goes to the server that is left.
    TmuxSession a(SessionOptions().arguments({"connect", nginx.url()}));
    ASSERT_TRUE(a.waitFor(kDemoQuestion, 30s, 24)) << a.dump();
    const auto afterA = sessionsOn(servers);
    std::unique_ptr<TmuxSession> b;
    // nginx takes its turns between the servers: the next session goes to the other one, or the one after.
    for (int tries = 0; tries < 4; ++tries) {
        b = std::make_unique<TmuxSession>(SessionOptions().arguments({"connect", nginx.url()}));
        ASSERT_TRUE(b->waitFor(kDemoQuestion, 30s, 24)) << b->dump();
        const auto now = sessionsOn(servers);
        const bool aOnFirst = afterA[0] > held[0];
        if ((aOnFirst && now[1] > afterA[1]) || (!aOnFirst && now[0] > afterA[0])) break;
        b.reset();
    }
    ASSERT_TRUE(b) << "no second session on the other server";
    const std::size_t aServer = afterA[0] > held[0] ? 0 : 1;
    a.answer("y");
    b->answer("y");
    ASSERT_TRUE(a.waitFor("ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ", 30s)) << a.dump();
    ASSERT_TRUE(b->waitFor("ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ", 30s)) << b->dump();
    servers[aServer]->stop(SIGTERM);
    ASSERT_TRUE(a.waitFor("Нажмите любую клавишу.", 30s, 25)) << a.dump();
    a.sendKeys("x");
    EXPECT_EQ(a.waitForExit(30s), 69) << a.dump();
    const std::pair<const char*, const char*> rest[] = {
        {"", "Нажмите клавишу <ENTER> для продолжения работы? "},
        {"", "ПРОВОДИТЬ ОПТИМИЗАЦИЮ (y/n)? "},
        {"y", "Нажмите клавишу <ENTER> для продолжения работы? "},
        {"", "ВЫДАТЬ НА ЭКРАН ГРАФИК"},
        {"n", "ПОВТОРИТЬ ПРОГРАММУ - (y/n)? "},
    };
    for (const auto& [answer, next] : rest) {
        b->answer(answer);
        ASSERT_TRUE(b->waitFor(next, 30s)) << "after '" << answer << "' with the other server stopped\n" << b->dump();
    }
    b->answer("n");
    EXPECT_EQ(b->waitForExit(30s), 0) << b->dump();
    TmuxSession c(SessionOptions().arguments({"connect", nginx.url()}));
    ASSERT_TRUE(c.waitFor(kDemoQuestion, 30s, 24)) << c.dump() << nginx.log();
    c.sendKey("C-c");
    EXPECT_EQ(c.waitForExit(30s), 130) << c.dump();
    servers[1 - aServer]->stop(SIGTERM);

    // The journal: the five demonstrations played to their end, from both servers, and the road that
    // the stopped server cut off, ended as interrupted.
    std::map<std::string, int> ended;
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string csv;
    do {
        csv = run(std::string(KELM_BINARY) + " journal export --csv --journal '" + db.uri() + "' 2>&1", &status);
        ended.clear();
        std::istringstream lines(csv);
        std::string header, line;
        std::getline(lines, header);
        std::vector<std::string> names;
        {
            std::istringstream h(header.substr(0, header.find_last_not_of("\r") + 1));
            for (std::string f; std::getline(h, f, ',');) names.push_back(f);
        }
        const auto column = std::find(names.begin(), names.end(), "ended") - names.begin();
        while (std::getline(lines, line)) {
            std::istringstream f(line.substr(0, line.find_last_not_of("\r") + 1));
            std::string field;
            for (long i = 0; std::getline(f, field, ','); ++i)
                if (i == column) ++ended[field];
        }
        if (ended["finished"] >= 5 && ended["interrupted"] >= 1) break;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    std::printf("roads in the journal: %d finished, %d interrupted\n", ended["finished"], ended["interrupted"]);
    EXPECT_EQ(status, 0) << csv;
    EXPECT_EQ(ended["finished"], 5) << csv;
    EXPECT_GE(ended["interrupted"], 1) << csv;
}

// wss:// through nginx's TLS: a certificate the client trusts (SSL_CERT_FILE) and that names the host
// lets the session through; one it does not trust, or that names another host, is refused with 69.
TEST(BalancerE2E, TlsThroughNginxChecksTheCertificateAndItsName) {
    WebServer server;
    Balancer nginx({server.port()}, true);
    {
        TmuxSession t(SessionOptions().arguments({"connect", nginx.tlsUrl()}).first("export SSL_CERT_FILE=" + nginx.certificate()));
        ASSERT_TRUE(t.waitFor(kDemoQuestion, 30s, 24)) << t.dump() << nginx.log();
        t.answer("n");
        ASSERT_TRUE(t.waitFor("ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ", 30s)) << t.dump();
        t.sendKey("C-c");
        EXPECT_EQ(t.waitForExit(30s), 130) << t.dump();
    }
    const struct {
        std::string before, url;
    } refused[] = {{"true", nginx.tlsUrl()},
                   {"export SSL_CERT_FILE=" + nginx.certificate(), "wss://127.0.0.1:" + nginx.tlsUrl().substr(16)}};
    for (const auto& r : refused) {
        TmuxSession t(SessionOptions().arguments({"connect", r.url}).first(r.before));
        EXPECT_EQ(t.waitForExit(30s), 69) << t.dump();
        EXPECT_TRUE(t.waitFor("the TLS handshake with", 5s)) << t.dump();
    }
}

// Students signed in at nginx with basic authentication (the README's lines): the server records the
// user nginx names on every road, beside the typed name; without the right password nginx lets no
// one through.
TEST(BalancerE2E, TheUserNginxSignedInIsRecordedOnTheRoad) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_FAIL() << "no /usr/sbin/nginx (tools/deps installs nginx-light)";
    const std::string dir = (std::filesystem::temp_directory_path() / ("kelm-signed-in-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    const std::string journal = dir + "/journal.sqlite";
    int status = -1;
    std::string hash = run("openssl passwd -apr1 -salt kelmtest 'pw-of-ivanov'", &status);
    ASSERT_EQ(status, 0) << hash;
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    {
        WebServer server({"--journal", journal, "--trusted-proxy", "127.0.0.1", "--trusted-user-header", "X-Remote-User"});
        Balancer nginx({server.port()}, false,
                       "            auth_basic \"kelm\";\n"
                       "            auth_basic_user_file DIR/kelm.htpasswd;\n"
                       "            proxy_set_header X-Remote-User $remote_user;\n"
                       "            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n",
                       {{"kelm.htpasswd", "ivanov:" + hash + "\n"}});
        const int port = std::stoi(nginx.url().substr(17));
        const auto basic = [](const char* credentials) {
            return std::vector<std::pair<std::string, std::string>>{{"Authorization", std::string("Basic ") + credentials}};
        };
        e2e::WsClient none(port);
        EXPECT_FALSE(none.open());
        e2e::WsClient wrong(port, std::nullopt, {}, std::nullopt, basic("aXZhbm92Ondyb25n"));  // ivanov:wrong
        EXPECT_FALSE(wrong.open());
        EXPECT_EQ(server.sessions().size(), 0u) << "nginx let someone through without the password";
        e2e::WsClient ivanov(port, std::nullopt, {}, std::nullopt, basic("aXZhbm92OnB3LW9mLWl2YW5vdg=="));
        ASSERT_TRUE(ivanov.open()) << ivanov.error() << nginx.log();
        for (const auto& a : {"y", "", "", "n", "n"}) ivanov.answer(a);  // the demonstration, no search
        ASSERT_TRUE(ivanov.until([&] { return ivanov.first<protocol::End>() != nullptr; })) << server.log();
        ASSERT_TRUE(server.logShows("ended (status 0)")) << server.log();
    }
    const std::string csv = run(std::string(KELM_BINARY) + " journal export --csv --journal " + journal + " 2>&1", &status);
    EXPECT_EQ(status, 0) << csv;
    EXPECT_NE(csv.find(",ivanov,"), std::string::npos) << csv;
    const std::string list = run("COLUMNS=200 " + std::string(KELM_BINARY) + " journal list --journal " + journal + " 2>&1", &status);
    EXPECT_NE(list.find("web 127.0.0.1 (ivanov)"), std::string::npos) << list;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelm
