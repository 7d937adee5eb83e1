// The checks of the instructor code typed in web sessions, and their turns: one check at a time per
// client address, and after a wrong code the next check of that client (and of that session) no
// sooner than kWrongCodeDelay after the wrong one began, whose verdict is delivered only then. The
// hash is checked on worker threads; the turns and delays are timers of the server's own thread, so that
// no thread waits and other clients' checks wait for nothing.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "protocol/protocol.h"
#include "serve/server.h"

namespace kelm::serve {

class CodeTurn;

// The table of the clients' turns, and the checks themselves.
class CodeTurns {
  public:
    CodeTurns(boost::asio::io_context& ioc, boost::asio::thread_pool& pool, CheckerFactory checkers,
              int wrongCodesPerHour = kWrongCodesPerHour)
        : ioc_(ioc), pool_(pool), checkers_(std::move(checkers)), wrongCodesPerHour_(wrongCodesPerHour) {}

    // The server's budget of wrong codes, across every client: a wrong code counts for an hour. Once
    // the budget is spent, every code typed is refused without a check (and said so in the log) until
    // the oldest of those wrong codes is an hour old.
    // A check holds a share of the budget from its request to its verdict, so that checks in flight
    // never take the server beyond it: reserve() is false (and holds nothing) when the budget is spent.
    bool reserve();
    // The check's verdict: a wrong code counts for an hour; any other gives its share back.
    void settle(bool wrong);

    // The code checks of one client address: one at a time, the next one no sooner than `until`;
    // the sessions that wait for their turn.
    struct Key {
        std::chrono::steady_clock::time_point until{};
        bool busy = false;
        std::deque<std::weak_ptr<CodeTurn>> waiting;
    };
    // The client's entry. Entries with nothing to wait for expire: the table holds the clients in
    // play or wrong within the delay, and at most as many again of idle ones.
    Key& key(const std::string& client);
    // The client's check is done: the next session of that client that waits takes its turn.
    void release(const std::string& client);
    // Checks `typed` with a checker of its own on a worker thread, wipes it, and calls `done` with
    // the verdict on the server's own thread, and why it is Unchecked when it is ("" when no reason).
    void check(std::shared_ptr<std::string> typed, std::function<void(protocol::Verdict, std::string)> done);
    boost::asio::io_context& context() { return ioc_; }

  private:
    int wrongWithinAnHour();
    static constexpr std::size_t kMinSweep = 256;
    boost::asio::io_context& ioc_;
    boost::asio::thread_pool& pool_;
    CheckerFactory checkers_;
    int wrongCodesPerHour_;
    std::deque<std::chrono::steady_clock::time_point> wrongCodes_;  // within the last hour, oldest first
    int inFlight_ = 0;  // checks requested and not yet settled
    bool spentSaid_ = false;
    std::unordered_map<std::string, Key> keys_;
    std::size_t sweepAt_ = kMinSweep;
};

// One session's checks: the code typed, its turn, its delay.
class CodeTurn : public std::enable_shared_from_this<CodeTurn> {
  public:
    // `deliver` gives a verdict to the session; `label` names the session in the log.
    CodeTurn(CodeTurns& turns, std::string client, std::string label, std::function<void(protocol::Verdict)> deliver);
    // The session asks for a check of `typed`.
    void request(std::string typed);
    // The session is finishing: no check begins for it any more (a wrong code's delay stays for its
    // client).
    void cancel();
    bool waits() const { return waits_ && !cancelled_; }
    // The check begins, now that no other of its client is in play.
    void takeTurn();

  private:
    void run();
    void verdict(protocol::Verdict v, const std::string& problem, std::chrono::steady_clock::time_point began);
    void releaseKey();

    CodeTurns& turns_;
    std::string client_;
    std::string label_;
    std::function<void(protocol::Verdict)> deliver_;
    std::string typed_;
    bool waits_ = false;
    bool cancelled_ = false;
    bool holdsKey_ = false;  // its client's check is this session's
    bool reserved_ = false;  // its check holds a share of the server's budget of wrong codes
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point until_{};  // this session's next check begins no sooner
};

}  // namespace kelm::serve
