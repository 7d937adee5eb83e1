#include "serve/code_turns.h"

#include <string.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "serve/log.h"

namespace kelm::serve {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using protocol::Verdict;

protocol::Verdict checkTypedCode(CodeChecker& checker, std::string_view typed) {
    switch (checker.check(typed)) {
        case CodeVerdict::Accepted:
            return Verdict::Accepted;
        case CodeVerdict::Wrong:
            return Verdict::Wrong;
        default:
            return Verdict::Unchecked;
    }
}

CodeTurns::Key& CodeTurns::key(const std::string& client) {
    if (keys_.size() >= sweepAt_) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(keys_, [now](const auto& entry) {
            const Key& k = entry.second;
            return !k.busy && k.waiting.empty() && k.until <= now;
        });
        sweepAt_ = std::max<std::size_t>(kMinSweep, 2 * keys_.size());
    }
    return keys_[client];
}

// Forgets the wrong codes older than an hour, and says when the budget becomes spent or free again.
int CodeTurns::wrongWithinAnHour() {
    const auto hourAgo = std::chrono::steady_clock::now() - std::chrono::hours(1);
    while (!wrongCodes_.empty() && wrongCodes_.front() <= hourAgo) wrongCodes_.pop_front();
    const int wrong = static_cast<int>(wrongCodes_.size());
    const bool spent = wrong >= wrongCodesPerHour_;
    if (spent && !spentSaid_)
        logLine("ALERT: " + std::to_string(wrong) +
                " wrong instructor codes within an hour: someone is guessing the code; every code typed "
                "in a session is refused unchecked until the first of them is an hour old (let students "
                "through from the instructor's room)");
    if (!spent && spentSaid_) logLine("the wrong instructor codes are within their budget again: codes are checked");
    spentSaid_ = spent;
    return wrong;
}

bool CodeTurns::reserve() {
    if (wrongWithinAnHour() + inFlight_ >= wrongCodesPerHour_) return false;
    ++inFlight_;
    return true;
}

void CodeTurns::settle(bool wrong) {
    --inFlight_;
    if (wrong) wrongCodes_.push_back(std::chrono::steady_clock::now());
    wrongWithinAnHour();
}

void CodeTurns::release(const std::string& client) {
    const auto it = keys_.find(client);
    if (it == keys_.end()) return;
    it->second.busy = false;
    auto& waiting = it->second.waiting;
    while (!waiting.empty()) {
        const std::shared_ptr<CodeTurn> next = waiting.front().lock();
        waiting.pop_front();
        if (next && next->waits()) {
            next->takeTurn();
            return;
        }
    }
}

void CodeTurns::check(std::shared_ptr<std::string> typed, std::function<void(Verdict, std::string)> done) {
    // The hash is checked away from the server's threads (it takes tens of milliseconds); the typed
    // code goes nowhere else.
    net::post(pool_, [this, typed, done = std::move(done)]() mutable {
        Verdict v = Verdict::Unchecked;
        std::string problem;
        try {
            if (auto checker = checkers_()) {
                v = checkTypedCode(*checker, *typed);
                if (v == Verdict::Unchecked) problem = checker->problem();
            } else {
                problem = "no checker of the instructor code";
            }
        } catch (const std::exception& e) {
            v = Verdict::Unchecked;
            problem = std::string("the check ended by an error: ") + e.what();
        }
        explicit_bzero(typed->data(), typed->size());
        net::post(ioc_, [v, problem = std::move(problem), done = std::move(done)] { done(v, problem); });
    });
}

CodeTurn::CodeTurn(CodeTurns& turns, std::string client, std::string label, std::function<void(Verdict)> deliver)
    : turns_(turns),
      client_(std::move(client)),
      label_(std::move(label)),
      deliver_(std::move(deliver)),
      timer_(turns.context()) {}

void CodeTurn::request(std::string typed) {
    // An empty entry is no code: refused at once, with no check, no wait and no log line.
    if (typed.empty()) {
        deliver_(Verdict::Wrong);
        return;
    }
    // Beyond the server's budget of wrong codes nothing is checked.
    if (!turns_.reserve()) {
        explicit_bzero(typed.data(), typed.size());
        logLine("ALERT: " + label_ + " from " + client_ +
                ": an instructor code refused unchecked (the budget of wrong codes is spent)");
        deliver_(Verdict::Unchecked);
        return;
    }
    reserved_ = true;
    typed_ = std::move(typed);
    waits_ = true;
    takeTurn();
}

void CodeTurn::cancel() {
    cancelled_ = true;
    // A check that has not begun gives its share of the budget back now.
    if (waits_ && std::exchange(reserved_, false)) turns_.settle(false);
    if (waits_) timer_.cancel();
}

// The check waits for its client's turn, then for the delay after that client's or this session's
// last wrong code.
void CodeTurn::takeTurn() {
    if (!waits()) return;
    CodeTurns::Key& key = turns_.key(client_);
    if (key.busy) {
        key.waiting.push_back(weak_from_this());
        return;
    }
    key.busy = true;
    holdsKey_ = true;
    timer_.expires_at(std::max({std::chrono::steady_clock::now(), key.until, until_}));
    timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->cancelled_) {
            if (std::exchange(self->reserved_, false)) self->turns_.settle(false);
            self->releaseKey();
            return;
        }
        self->run();
    });
}

void CodeTurn::run() {
    waits_ = false;
    const auto began = std::chrono::steady_clock::now();
    auto typed = std::make_shared<std::string>(std::exchange(typed_, {}));
    turns_.check(typed, [self = shared_from_this(), began](Verdict v, const std::string& problem) {
        self->verdict(v, problem, began);
    });
}

void CodeTurn::verdict(Verdict v, const std::string& problem, std::chrono::steady_clock::time_point began) {
    if (v == Verdict::Unchecked)
        logLine(label_ + " from " + client_ + ": the instructor code was not checked" +
                (problem.empty() ? std::string() : ": " + problem));
    if (std::exchange(reserved_, false)) turns_.settle(v == Verdict::Wrong);
    if (v != Verdict::Wrong) {
        deliver_(v);
        releaseKey();
        return;
    }
    // A wrong code's verdict (even for a session that went away) stands after the delay, and so does
    // the next check of its client and of this session.
    const auto until = began + kWrongCodeDelay;
    until_ = until;
    CodeTurns::Key& key = turns_.key(client_);
    key.until = std::max(key.until, until);
    logLine(label_ + " from " + client_ + ": a wrong instructor code");
    timer_.expires_at(until);
    timer_.async_wait([self = shared_from_this(), v](error_code ec) {
        if (!ec && !self->cancelled_) self->deliver_(v);
        self->releaseKey();
    });
}

void CodeTurn::releaseKey() {
    if (!std::exchange(holdsKey_, false)) return;
    turns_.release(client_);
}

}  // namespace kelm::serve
