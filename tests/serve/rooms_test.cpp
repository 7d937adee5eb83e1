// The server's rooms that need no network: a session's limits on a clock of the test's own, and the
// one set-up of every child process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serve/address_limits.h"
#include "serve/code_turns.h"
#include "serve/child_setup.h"
#include "serve/server.h"
#include "serve/session_limits.h"

namespace kelm::serve {
namespace {

using namespace std::chrono_literals;
using Key = SessionLimits::Key;
using Expiry = SessionLimits::Expiry;

// A fixed instant, so the tests step through hours without waiting or reading a real clock.
const SessionClock::time_point t0 = SessionClock::time_point{} + 1000h;

TEST(SessionLimitsKeys, ABurstOfTwiceTheRateThenTheRateItself) {
    // Ten keys a second give a burst of 20. The bucket is empty after the loop, holds half a key
    // at 50 ms and one at 100 ms. By 1200 ms it has gained 11; one passes and 10 remain, too few
    // for a text of 30.
    SessionLimits limits({10, 30min, 240min}, t0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(limits.key(1, t0), Key::Pass) << i;
    EXPECT_EQ(limits.key(1, t0), Key::DropAndTell) << "the 21st key at once";
    EXPECT_EQ(limits.key(1, t0 + 50ms), Key::Drop) << "told at most once a second";
    EXPECT_EQ(limits.key(1, t0 + 100ms), Key::Pass) << "a tenth of a second refills one key";
    EXPECT_EQ(limits.key(1, t0 + 100ms), Key::Drop);
    EXPECT_EQ(limits.key(1, t0 + 1200ms), Key::Pass);
    EXPECT_EQ(limits.key(30, t0 + 1200ms), Key::DropAndTell) << "a text costs its characters; told again after 1 s";
    // An hour would refill 36000 keys without the cap. With it there are 20: 15 pass, 5 remain,
    // and the next 6 are dropped.
    EXPECT_EQ(limits.key(15, t0 + 1h), Key::Pass) << "refilled to the burst, never beyond";
    EXPECT_EQ(limits.key(6, t0 + 1h), Key::DropAndTell);
}

TEST(SessionLimitsTime, IdleTimeRestartsWithEachMessageAndTheLifetimeNever) {
    SessionLimits limits({10, 30min, 240min}, t0);
    // The next deadline is the earlier of the two ends: idle at 30 min here, the lifetime at 240
    // min once activity has pushed the idle end past it.
    EXPECT_EQ(limits.nextDeadline(), t0 + 30min);
    EXPECT_EQ(limits.expired(t0 + 30min - 1ms), Expiry::None);
    EXPECT_EQ(limits.expired(t0 + 30min), Expiry::Idle);
    limits.key(1, t0 + 20min);
    EXPECT_EQ(limits.expired(t0 + 30min), Expiry::None);
    EXPECT_EQ(limits.nextDeadline(), t0 + 50min);
    // This message moves the idle end from 50 to 79 min, which is why the session still stands at
    // 78.
    limits.key(1000, t0 + 49min);  // a dropped message is activity too
    EXPECT_EQ(limits.expired(t0 + 78min), Expiry::None);
    // The last message comes at 230 min and puts the idle end at 260, so the lifetime at 240 is
    // what ends the session. At 300 min both have passed.
    for (auto t = t0 + 60min; t < t0 + 240min; t += 10min) limits.key(1, t);
    EXPECT_EQ(limits.nextDeadline(), t0 + 240min);
    EXPECT_EQ(limits.expired(t0 + 240min - 1ms), Expiry::None);
    EXPECT_EQ(limits.expired(t0 + 240min), Expiry::Lifetime);
    EXPECT_EQ(limits.expired(t0 + 300min), Expiry::Lifetime) << "the lifetime before the idle time";
}

TEST(AddressCounts, EachAddressUpToItsLimitAndSlotsComeBackWithTheirTokens) {
    AddressCounts counts;
    std::vector<AddressCounts::Token> a;
    for (int i = 0; i < 3; ++i) {
        auto t = counts.take("10.0.0.1", 3);
        ASSERT_TRUE(t) << i;
        a.push_back(std::move(*t));
    }
    EXPECT_FALSE(counts.take("10.0.0.1", 3)) << "the fourth of one address";
    // The token is a temporary that dies at the end of this statement, so the count below is 0
    // again.
    EXPECT_TRUE(counts.take("10.0.0.2", 3)) << "another address is not held back (its token goes at once)";
    EXPECT_EQ(counts.count("10.0.0.2"), 0);
    EXPECT_EQ(counts.count("10.0.0.1"), 3);
    a.pop_back();
    EXPECT_EQ(counts.count("10.0.0.1"), 2);
    auto again = counts.take("10.0.0.1", 3);
    EXPECT_TRUE(again);
    // The optional still holds a token after the move, an empty one. The slot now belongs to
    // `moved`: with the two left in `a` that makes 3, and the reset must not lower it.
    AddressCounts::Token moved = std::move(*again);
    again.reset();  // a moved-from token gives nothing back
    EXPECT_EQ(counts.count("10.0.0.1"), 3);
    a.clear();
    { AddressCounts::Token last = std::move(moved); }
    EXPECT_EQ(counts.addresses(), 0u) << "an address holding nothing is forgotten";
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(counts.take("10.0.0.3", 0)) << "a limit of 0 is none";
    // Declared outside the block so that it is destroyed after its table; a token that kept a bare
    // pointer to the table would then write to dead memory.
    std::optional<AddressCounts::Token> outlives;
    {
        AddressCounts gone;
        outlives = gone.take("10.0.0.4", 1);
    }
    outlives.reset();  // the table went first: nothing to give back to
}

// The relay's threads take and give back slots at once: an address never holds more than its limit,
// and every slot comes back.
TEST(AddressCounts, ThreadsTakingAndGivingBackAtOnceNeverPassTheLimit) {
    AddressCounts counts;
    constexpr int kLimit = 3, kThreads = 8, kRounds = 2000;
    // The test's own count of the slots held at once and the highest value seen, kept apart from
    // the table's count so that they can contradict it.
    std::atomic<int> held = 0, most = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto token = counts.take("10.0.0.1", kLimit);
                auto other = counts.take("10.0.0." + std::to_string(2 + t), 0);  // others come and go
                if (!token) continue;
                const int now = ++held;
                // Raises `most` to `now` unless another thread has already recorded more; a failed
                // exchange reloads `m`, and the condition is tested again.
                for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
                }
                // Lowered before the token is destroyed at the end of the round. The other way
                // round, a new holder could be counted beside one that had already left, and the
                // test would fail without cause.
                --held;
            }
        });
    for (auto& t : threads) t.join();
    // At most, not exactly: the scheduler may never let three threads hold a slot together.
    EXPECT_LE(most, kLimit);
    EXPECT_EQ(counts.count("10.0.0.1"), 0);
    EXPECT_EQ(counts.addresses(), 0u);
}

// A checker whose check throws, as one whose file or helper fails in an unforeseen way.
class ThrowingChecker : public CodeChecker {
  public:
    CodeVerdict check(std::string_view) override { throw std::runtime_error("the hash file is unreadable"); }
};

TEST(CodeTurns, ACheckEndedByAnErrorIsNotCheckedAndLoggedWithItsReason) {
    boost::asio::io_context ioc;
    boost::asio::thread_pool pool(1);
    CodeTurns turns(ioc, pool, [] { return std::make_unique<ThrowingChecker>(); });
    std::optional<protocol::Verdict> got;
    auto turn = std::make_shared<CodeTurn>(turns, "10.0.0.1", "session 42", [&](protocol::Verdict v) {
        got = v;
        ioc.stop();
    });
    // Without the guard run_for could find nothing to do and return before the worker has
    // answered.
    auto work = boost::asio::make_work_guard(ioc);  // while the check is on the worker thread
    testing::internal::CaptureStderr();
    turn->request("QjQ");
    // The callback stops the loop early; the 20 seconds merely keep a lost answer from hanging the
    // test, which then fails at ASSERT_TRUE(got).
    ioc.run_for(std::chrono::seconds(20));
    const std::string log = testing::internal::GetCapturedStderr();
    pool.join();
    ASSERT_TRUE(got);
    // An error must not count as a wrong code: nobody compared it.
    EXPECT_EQ(*got, protocol::Verdict::Unchecked);
    EXPECT_NE(log.find("session 42 from 10.0.0.1: the instructor code was not checked: the check ended by an error: "
                       "the hash file is unreadable"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("QjQ"), std::string::npos) << "the typed code is in no log";
}

// What a set-up child holds: its open descriptors, its blocked signals and SIGPIPE's disposition,
// written on its session descriptor.
std::string childState(bool nullStdio) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int stray[2];
    EXPECT_EQ(::pipe(stray), 0);  // open in the parent, without close-on-exec
    // Blocked and ignored signals are inherited through fork, so the parent sets both here to give
    // the child something to undo, and restores its own after the fork.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &blocked, &old);
    struct sigaction ign {}, oldPipe {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &oldPipe);
    ChildSetup setup;
    // Taken before the fork: in the child getpid() would give the child's own number.
    setup.parent = ::getpid();
    setup.sessionFd = sv[1];
    setup.nullStdio = nullStdio;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit skips the exit handlers and stream buffers copied from the test process. The codes
        // 125 to 127 tell which step failed.
        if (!setUpChild(setup)) ::_exit(127);
        std::string out;
        DIR* d = ::opendir("/proc/self/fd");
        if (!d) ::_exit(126);
        // Reading the folder needs a descriptor itself, which would otherwise appear in the list.
        const int own = ::dirfd(d);
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
            out += std::string(e->d_name) + " ";
        }
        ::closedir(d);
        sigset_t now;
        ::sigprocmask(SIG_SETMASK, nullptr, &now);
        struct sigaction pipeNow {};
        ::sigaction(SIGPIPE, nullptr, &pipeNow);
        out += sigismember(&now, SIGTERM) ? "blocked " : "unblocked ";
        out += pipeNow.sa_handler == SIG_DFL ? "default" : "ignored";
        if (::write(kSessionFd, out.data(), out.size()) < 0) ::_exit(125);
        ::_exit(0);
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::close(sv[1]);
    ::close(stray[0]);
    ::close(stray[1]);
    // The parent's copy of sv[1] had to be closed first: while it was open, this read would never
    // see the end of the stream and would wait for ever.
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(sv[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(sv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return got;
}

TEST(ChildSetup, AChildHoldsDescriptorsZeroToThreeOnlyWithDefaultSignals) {
    EXPECT_EQ(childState(true), "0 1 2 3 unblocked default");
    // Sorted as the kernel lists them; with the test's own standard input and output.
    EXPECT_EQ(childState(false), "0 1 2 3 unblocked default");
}

TEST(ChildSetup, AChildWhoseParentIsGoneEndsAtOnce) {
    ChildSetup setup;
    setup.parent = ::getpid() + 1;  // not this child's parent
    const pid_t pid = ::fork();
    // The child's real parent is this process, one less than the number given, so setUpChild must
    // return false; a success would end with 0 and fail the check below.
    if (pid == 0) ::_exit(setUpChild(setup) ? 0 : 127);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

}  // namespace
}  // namespace kelm::serve
