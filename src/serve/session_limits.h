// The limits of one web session, apart from its timers: the keys a viewer may type (a bucket of
// twice the rate, refilled as time passes), the idle time without a key and the session's lifetime.
// Every decision takes the time from its caller, so that tests drive the clock themselves.
#pragma once

#include <chrono>
#include <optional>

namespace kelm::serve {

using SessionClock = std::chrono::steady_clock;

struct SessionLimitSettings {
    int keysPerSecond = 50;
    SessionClock::duration idle = std::chrono::minutes(30);
    SessionClock::duration lifetime = std::chrono::minutes(240);
};

class SessionLimits {
  public:
    SessionLimits(const SessionLimitSettings& settings, SessionClock::time_point start);

    // A message from the viewer that costs `cost` keys: it passes, or it is dropped (and the viewer
    // is told so at most once a second). Any message counts as activity against the idle limit.
    enum class Key { Pass, Drop, DropAndTell };
    Key key(double cost, SessionClock::time_point now);

    // Which limit has ended the session by `now`, the lifetime before the idle time.
    enum class Expiry { None, Idle, Lifetime };
    Expiry expired(SessionClock::time_point now) const;
    // When the next limit ends the session, unless there is activity before.
    SessionClock::time_point nextDeadline() const;
    // When the viewer is told that the idle limit is near: a minute before it (half the idle time
    // when that is shorter), unless there is activity before.
    SessionClock::time_point idleWarning() const;

  private:
    SessionLimitSettings settings_;
    SessionClock::time_point start_;
    SessionClock::time_point lastActivity_;
    double tokens_;
    SessionClock::time_point refilled_;
    std::optional<SessionClock::time_point> lastNotice_;
};

}  // namespace kelm::serve
