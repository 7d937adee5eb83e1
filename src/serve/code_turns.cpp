#include "serve/code_turns.h"

#include <string.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "serve/log.h"

namespace kelm::serve {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using remote::Verdict;

remote::Verdict checkTypedCode(CodeChecker& checker, std::string_view typed) {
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
    // The hash is checked away from the network thread (it takes tens of milliseconds); the typed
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
    typed_ = std::move(typed);
    waits_ = true;
    takeTurn();
}

void CodeTurn::cancel() {
    cancelled_ = true;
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
