/*
 * Judges a viewer's typing and a session's age from the times its caller gives. key() spends from
 * a token bucket and moves the activity time from which the idle limit, its warning and the next
 * deadline are reckoned, so a deadline taken earlier may be out of date after it.
 */
#include "serve/session_limits.h"

#include <algorithm>

namespace kelm::serve {

namespace {
// A dropped key is told to the viewer no more often than this.
constexpr auto kTooFastNoticeEvery = std::chrono::seconds(1);
}  // namespace

SessionLimits::SessionLimits(const SessionLimitSettings& settings, SessionClock::time_point start)
    : settings_(settings),
      start_(start),
      lastActivity_(start),
      tokens_(2.0 * settings.keysPerSecond),
      refilled_(start) {}

SessionLimits::Key SessionLimits::key(double cost, SessionClock::time_point now) {
    lastActivity_ = std::max(lastActivity_, now);
    const double rate = settings_.keysPerSecond;
    // At 50 keys a second an empty bucket holds 25 after half a second and stops at 100 after two.
    tokens_ = std::min(2.0 * rate, tokens_ + rate * std::chrono::duration<double>(now - refilled_).count());
    refilled_ = now;
    if (cost <= tokens_) {
        tokens_ -= cost;
        return Key::Pass;
    }
    if (!lastNotice_ || now - *lastNotice_ > kTooFastNoticeEvery) {
        lastNotice_ = now;
        return Key::DropAndTell;
    }
    return Key::Drop;
}

SessionLimits::Expiry SessionLimits::expired(SessionClock::time_point now) const {
    if (now >= start_ + settings_.lifetime) return Expiry::Lifetime;
    if (now >= lastActivity_ + settings_.idle) return Expiry::Idle;
    return Expiry::None;
}

SessionClock::time_point SessionLimits::idleWarning() const {
    // An idle limit of 30 minutes warns after 29 minutes, one of 90 seconds after 45 seconds.
    const SessionClock::duration before = std::min<SessionClock::duration>(std::chrono::minutes(1), settings_.idle / 2);
    return lastActivity_ + settings_.idle - before;
}

SessionClock::time_point SessionLimits::nextDeadline() const {
    return std::min(start_ + settings_.lifetime, lastActivity_ + settings_.idle);
}

}  // namespace kelm::serve
