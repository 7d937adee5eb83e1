// Road ids, sequence numbers, times and the origin of the recorded roads.
#include "journal/recorder.h"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <random>

namespace kelm::journal {

// Stamps the dialog's events with a road id, a sequence number and a time and hands them to a
// sink. A RoadStarted draws a new id and restarts the count, later events share both until a
// RoadEnded closes the road, and events with no road open are dropped. An empty id is the only
// mark of a closed road. Nothing here locks, so calls on one recorder must not overlap.
RoadLog& nullRoadLog() {
    static NullRoadLog log;
    return log;
}

RoadRecorder::RoadRecorder(Origin origin, EventSink& sink, std::function<std::int64_t()> clock)
    : origin_(std::move(origin)), sink_(sink), clock_(clock ? std::move(clock) : nowUs) {}

void RoadRecorder::record(EventBody body) {
    if (auto* started = std::get_if<RoadStarted>(&body)) {
        road_ = randomUuid();
        seq_ = 0;
        started->origin = origin_;
    } else if (road_.empty()) {
        return;
    }
    // Asked before the body is moved into the event. The id is cleared only after the put, so
    // RoadEnded still carries it: a start, a task and an end get 1, 2 and 3.
    const bool ends = std::holds_alternative<RoadEnded>(body);
    sink_.put(Event{road_, ++seq_, clock_(), std::move(body)});
    if (ends) road_.clear();
}

void RoadRecorder::endOpenRoad(EndKind how, std::string detail) {
    if (roadOpen()) record(RoadEnded{how, std::move(detail)});
}

std::string randomUuid() {
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // No system random source (a very old kernel): the library's, seeded from the clock.
        std::random_device rd;
        std::mt19937_64 gen(rd() ^ static_cast<std::uint64_t>(nowUs()) ^ static_cast<std::uint64_t>(getpid()));
        for (auto& c : b) c = static_cast<unsigned char>(gen());
        break;
    }
    // Sets the version and variant bits of a version 4 UUID: a byte 6 of 0xab becomes 0x4b, and a
    // byte 8 of 0xff becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Origin localOrigin(std::string frontEnd) {
    Origin o;
    char host[256] = {};
    // The last byte is held back and stays zero, so a name cut to fit is still terminated.
    if (gethostname(host, sizeof host - 1) == 0) o.host = host;
    const uid_t uid = getuid();
    passwd pw{};
    passwd* found = nullptr;
    std::array<char, 4096> buf{};
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name)
        o.user = found->pw_name;
    else
        o.user = std::to_string(uid);
    o.frontEnd = std::move(frontEnd);
    o.version = KELM_VERSION;
    return o;
}

}  // namespace kelm::journal
