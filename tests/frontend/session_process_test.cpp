// The remote front-end: the whole dialog as a session on a socket, the test as its viewer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "../dialog_model.h"
#include "base/cp866.h"
#include "console/console.h"
#include "console/graphics_image.h"
#include "dialog/dialog.h"
#include "frontend/print/print.h"
#include "protocol/protocol.h"
#include "frontend/session/session_process.h"
#include "state/design_state.h"
#include "verify/code_checker.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using namespace protocol;

using Model = testing_model::DialogModel;

// A session in a thread of its own, and the test as the viewer at the socket's other end. On a
// socket of packets (`packets`) every write of the session is a packet of its own: writes() counts
// them.
class Viewer {
  public:
    explicit Viewer(bool packets = false) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, (packets ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, fds), 0);
        fd_ = fds[0];
        status_ = std::async(std::launch::async, [fd = fds[1]] { return runSessionProcess(fd, 0us); });
    }
    ~Viewer() {
        if (fd_ >= 0) ::close(fd_);
        if (status_.valid()) status_.wait();
        clearInterrupt();
    }
    void send(const Message& m) { sendAll({m}); }
    // The messages in one write.
    void sendAll(const std::vector<Message>& ms) {
        std::string b;
        for (const Message& m : ms) b += frame(encode(m));
        ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    void answer(const std::string& utf8) {
        if (!utf8.empty()) send(TypedText{utf8});
        send(KeyMsg{KeyCode::Enter});
    }
    // Reads messages until `done` holds (checked after each), at most `timeout`.
    template <class Done>
    bool until(Done done, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (auto bytes = reader_.next()) {
                const Decoded d = decode(*bytes);
                EXPECT_TRUE(d.message) << d.error;
                if (!d.message) return false;
                replica.apply(*d.message);
                messages.push_back(*d.message);
                if (done()) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::vector<char> buf(1 << 20);
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) return done();
            ++writes;
            const std::string_view got(buf.data(), static_cast<std::size_t>(n));
            reader_.feed(got);
            // Each write holds whole messages.
            FrameReader whole;
            whole.feed(got);
            while (whole.next()) {
            }
            EXPECT_EQ(whole.buffered(), 0u) << "a write ends inside a message";
        }
    }
    bool shows(const Model& m) {
        return until([&] {
            return replica.mode() == ScreenMode::Text && replica.text() == m.con.textScreen() &&
                   replica.cursor() == CursorMsg{m.con.cursorRow() - 1, m.con.cursorCol() - 1, true};
        });
    }
    std::optional<End> ended() {
        until([&] { return !messages.empty() && std::holds_alternative<End>(messages.back()); });
        if (messages.empty() || !std::holds_alternative<End>(messages.back())) return std::nullopt;
        return std::get<End>(messages.back());
    }
    void closeSocket() {
        ::close(fd_);
        fd_ = -1;
    }
    int status() { return status_.wait_for(20s) == std::future_status::ready ? status_.get() : -1; }


    ScreenReplica replica;
    std::vector<Message> messages;
    std::size_t writes = 0;

  private:
    int fd_ = -1;
    FrameReader reader_;
    std::future<int> status_;
};

TEST(RemoteSession, DemonstrationRoadShowsTheScreensOfTheDialog) {
    Viewer v;
    ASSERT_TRUE(v.shows(Model({}))) << "the title screen";
    EXPECT_TRUE(std::holds_alternative<Hello>(v.messages.front()));
    const std::vector<std::string> toTable = {"y", "", "", "y", ""};
    for (const auto& a : toTable) v.answer(a);
    ASSERT_TRUE(v.shows(Model(toTable))) << "the results table";
    v.answer("y");
    Model chart(std::vector<std::string>{"y", "", "", "y", "", "y"});
    ASSERT_TRUE(v.until([&] {
        return v.replica.mode() == ScreenMode::Graphics &&
               v.replica.graphicsColours() == composeGraphics(chart.con.graphics(), chart.con.chartText());
    })) << "the chart";
    for (const auto& a : {"", "n"}) v.answer(a);
    const auto end = v.ended();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(v.status(), 0);
}

TEST(RemoteSession, PrintSendsTheFilesTheTerminalSaves) {
    Viewer v;
    const Model title({});
    ASSERT_TRUE(v.shows(title));
    v.send(TypedText{"Щ"});  // a typed character stays in the entry
    ASSERT_TRUE(v.until([&] { return screenText(v.replica.text()).find("Щ") != std::string::npos; }));
    v.send(KeyMsg{KeyCode::Print});
    std::vector<PrintFile> files;
    ASSERT_TRUE(v.until([&] {
        files.clear();
        for (const auto& m : v.messages)
            if (const auto* f = std::get_if<PrintFile>(&m)) files.push_back(*f);
        return files.size() == 2;
    }));
    const std::vector<ScreenFile> expected = screenFiles(title.con);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_TRUE(files[0].name.starts_with("kelm-") && files[0].name.ends_with(".txt")) << files[0].name;
    EXPECT_EQ(files[1].name, files[0].name.substr(0, files[0].name.size() - 4) + ".png");
    // The screen as it stands, the entry's echo of the typed letter included.
    EXPECT_EQ(files[0].content, screenText(v.replica.text()));
    EXPECT_NE(files[0].content.find("Щ"), std::string::npos);
    EXPECT_TRUE(files[1].content.starts_with("\x89PNG"));
}

TEST(RemoteSession, EndsAtCtrlCAndWhenTheSocketCloses) {
    {
        Viewer v;
        ASSERT_TRUE(v.shows(Model({})));
        v.send(KeyMsg{KeyCode::Interrupt});
        const auto end = v.ended();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 130);
        EXPECT_EQ(v.status(), 130);
    }
    {
        Viewer v;
        ASSERT_TRUE(v.shows(Model({})));
        v.closeSocket();
        EXPECT_EQ(v.status(), 129);
    }
}

TEST(RemoteSession, FunctionKeysAndArrowsAreKeysTheEntryIgnores) {
    Viewer v;
    ASSERT_TRUE(v.shows(Model({})));
    for (auto k : {KeyCode::F1, KeyCode::Up, KeyCode::Down, KeyCode::Right}) v.send(KeyMsg{k});
    v.send(TypedText{"y"});
    v.send(KeyMsg{KeyCode::Left});  // the entry's Left takes the letter back, as Backspace
    v.send(TypedText{"y"});
    v.send(KeyMsg{KeyCode::Enter});
    EXPECT_TRUE(v.shows(Model({"y"})));
}

// The messages of a screen update go out in one write: the screen that follows a key is whole with
// the first write after it, the entry's cursor shown, as is the screen after keys typed ahead.
TEST(RemoteSession, AnUpdateIsOneWrite) {
    Viewer v(true);
    ASSERT_TRUE(v.shows(Model({}))) << "the title screen";
    EXPECT_EQ(v.writes, 1u) << "the Hello and the first screen together";
    const std::vector<std::string> answers = {"y", "", "", "y", ""};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        std::vector<Message> keys;
        if (!answers[i].empty()) keys.push_back(TypedText{answers[i]});
        keys.push_back(KeyMsg{KeyCode::Enter});
        v.sendAll(keys);
        // The letter typed ahead and the Enter are taken without a wait: the next entry's screen
        // is the one update.
        const Model after(std::vector<std::string>(answers.begin(), answers.begin() + static_cast<long>(i) + 1));
        const std::size_t before = v.writes;
        ASSERT_TRUE(v.shows(after)) << "after answer " << i;
        EXPECT_EQ(v.writes - before, 1u) << "after answer " << i;
    }
}

namespace {

std::atomic<int> signalsSeen{0};
void interruptOnSignal(int) {
    signalsSeen.fetch_add(1);
    requestInterrupt();
}

// The voluntary context switches of a thread so far (each a wait that ended).
long contextSwitches(pid_t tid) {
    std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long n = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
    std::fclose(f);
    return n;
}

}  // namespace

// A session that waits for a key sleeps in the kernel until the key, or a signal whose handler sets
// the interrupt, comes: no wake-ups while it waits, and each ends the wait at once.
TEST(RemoteSession, AWaitingSessionSleepsUntilAKeyOrASignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    struct sigaction on {}, before {};
    on.sa_handler = interruptOnSignal;
    sigemptyset(&on.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &on, &before), 0);
    SessionDisplay display(fds[1]);
    std::atomic<pid_t> tid{0};
    std::promise<pthread_t> self;
    const auto wait = [&] {
        tid = static_cast<pid_t>(::gettid());
        return display.waitForKey(SessionDisplay::kNoTimeout);
    };
    const auto readable = [&](int ms) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        return ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT) > 0;
    };
    {
        std::packaged_task<std::optional<Key>()> task(wait);
        auto key = task.get_future();
        std::thread t(std::move(task));
        ASSERT_TRUE(readable(20000)) << "the Hello, written before the wait";
        std::this_thread::sleep_for(100ms);  // the thread is in its wait by now
        const long switches = contextSwitches(tid);
        std::this_thread::sleep_for(1s);
        EXPECT_LE(contextSwitches(tid) - switches, 1) << "the wait woke up by itself";
        const std::string k = frame(encode(KeyMsg{KeyCode::Enter}));
        ASSERT_EQ(::send(fds[0], k.data(), k.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.size()));
        ASSERT_EQ(key.wait_for(20s), std::future_status::ready);
        t.join();
        const auto got = key.get();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->kind, Key::Enter);
    }
    {
        std::packaged_task<std::optional<Key>()> task(wait);
        auto key = task.get_future();
        std::thread t(std::move(task));
        std::this_thread::sleep_for(100ms);
        ::pthread_kill(t.native_handle(), SIGTERM);
        EXPECT_EQ(key.wait_for(20s), std::future_status::ready) << "SIGTERM ended the wait";
        t.join();
        EXPECT_FALSE(key.get());
        EXPECT_EQ(signalsSeen.load(), 1);
        EXPECT_TRUE(interruptRequested());
    }
    clearInterrupt();
    ::sigaction(SIGTERM, &before, nullptr);
    ::close(fds[0]);
}

}  // namespace
}  // namespace kelm
