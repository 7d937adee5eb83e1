// The remote front-end: the whole dialog as a session on a socket, the test as its viewer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// A session in a thread of its own, and the test as the viewer at the socket's other end.
class Viewer {
  public:
    Viewer() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        fd_ = fds[0];
        status_ = std::async(std::launch::async, [fd = fds[1]] { return runSessionProcess(fd, 0us); });
    }
    ~Viewer() {
        if (fd_ >= 0) ::close(fd_);
        if (status_.valid()) status_.wait();
        clearInterrupt();
    }
    void send(const Message& m) {
        const std::string b = frame(encode(m));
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
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return done();
            reader_.feed({buf, static_cast<std::size_t>(n)});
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

}  // namespace
}  // namespace kelm
