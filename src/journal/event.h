// The events of a road through the dialog, as the journal keeps them.
//
// A road is one cycle of the dialog that works on a task: from the variant entry (or the
// demonstration) to the repeat question, or to the end of the program when it was cut off. It is
// written as it goes, an append-only sequence of events, each with the road's random id, its
// sequence number in the road (1, 2, …) and the time it happened (UTC). Texts are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelm::journal {

// Where a road was played: filled in by whoever records it, never by the dialog.
struct Origin {
    std::string host;      // the host name of the machine that ran the dialog
    std::string user;      // its operating-system user
    std::string frontEnd;  // "terminal", "window", "web", "connect"
    std::string version;   // the program's version
    std::string client;    // the client's address, for a road played through the web server
    std::string signedIn;  // the user a trusted reverse proxy signed in, for a road through the web server
};

// The road began: at the variant entry of a student's cycle, or at the demonstration.
struct RoadStarted {
    bool demonstration = false;
    Origin origin;
};

// The task: the student's name and group exactly as typed, and the variant as the dialog shows and
// uses it (213, 101.5; 849, the built-in data, for the demonstration, which has no name and group).
// Told again whenever one of them changes: when the variant is accepted, and when the name and the
// group are typed on the entry form, so that a road cut off in the form keeps what was typed.
struct TaskChosen {
    bool demonstration = false;
    float variant = 0;
    std::string student;
    std::string group;
};

// One value of a submitted entry form: the form's cell, the line as the student typed it (UTF-8), the
// number the dialog read from it (0 for a line that is not a number) and the system's reference.
struct FormValue {
    std::string name;
    std::string typed;
    float read = 0;
    float reference = 0;
    bool operator==(const FormValue&) const = default;
};

// One verification of the entry form: passed, or the names of the values outside their tolerance
// (the names of the form's cells: "g1", "t1Mean", …), in the order of the tests; and the 22 tested
// values of the form. The names and the values are kept only in a journal the student cannot read
// (see Detail): a student's own journal keeps the verdict alone.
struct VerificationDone {
    bool passed = false;
    std::vector<std::string> outside;
    std::vector<FormValue> values;
};

// The hidden instructor entry after a refused form: whether the code let the task through, and how
// many wrong codes were typed (an empty entry is none). Never the code itself. `by` names the
// instructor who let the student through from the web server's instructor room (written there, by
// the server); empty when the code was typed at the entry.
struct OverrideDone {
    bool used = false;
    int wrongCodes = 0;
    std::string by;
};

// The given design as the results table shows it, by the design state's names (Fzad first).
struct GivenDesignDone {
    std::vector<std::pair<std::string, float>> values;
    std::optional<float> value(std::string_view name) const;
};

enum class AreaVerdict { Accepted, Zero, Rejected };

// The area the student entered at the area question and the verdict of the check against Fzad.
struct AreaChecked {
    float entered = 0;
    float Fzad = 0;
    AreaVerdict verdict = AreaVerdict::Accepted;
};

// The optimization search: the best design, or the limit that ended it (`limit` holds the message
// shown then, and the other values are those the search had reached).
struct SearchDone {
    bool found = false;
    float Fopt = 0;
    float tubes = 0;
    float dF = 0;
    long evaluations = 0;
    std::string limit;
};

enum class EndKind {
    Finished,     // the dialog came to the repeat question by its own course
    Left,         // the student declined to go on ("n" at a question that carries the road on)
    Interrupted,  // Ctrl+C, a signal, the terminal or the window lost
    Fault,        // a numeric fault; `detail` holds its one-line message
};

// How the road ended; `detail` says more where there is more to say (the calculation's failure, the
// kind of interruption, the fault's message).
struct RoadEnded {
    EndKind how = EndKind::Finished;
    std::string detail;
};

// The connection of a road played through the web server: lost (the viewer went away, the session
// waits for it), or back (a viewer came back with the session's resume token).
struct ConnectionChanged {
    bool lost = false;
};

using EventBody = std::variant<RoadStarted, TaskChosen, VerificationDone, OverrideDone, GivenDesignDone,
                               AreaChecked, SearchDone, RoadEnded, ConnectionChanged>;


// One event as it is stored: the road, its place in the road, the time, what happened.
struct Event {
    std::string road;       // a random UUID (version 4), 36 characters
    std::int64_t seq = 0;   // 1 for RoadStarted, then one more for each event of the road
    std::int64_t timeUs = 0;  // microseconds since 1970-01-01 00:00 UTC
    EventBody body;
};

// What a journal keeps of the dialog beyond its verdicts. A journal that the student can read (the file
// of his own kelm, the journal of a server that he started himself) must not tell him what the screen
// deliberately does not: which values of a refused form were outside their tolerance, or anything else
// that would answer his next try, nor the values he typed. Such a journal keeps Verdicts only: passed
// or failed. The details go
// only into a journal that the student cannot read (Full): an instructor's PostgreSQL, or the journal
// of the server that root started for the installation.
enum class Detail { Verdicts, Full };

// `body` as a journal of `detail` keeps it.
void keepOnly(Detail detail, EventBody& body);

// The type's name of a body, as stored: "started", "task", "verification", "override", "given",
// "area", "search", "end", "connection".
const char* typeName(const EventBody& body);
const char* areaVerdictName(AreaVerdict v);
const char* endKindName(EndKind k);
std::optional<AreaVerdict> areaVerdictFromName(std::string_view name);
std::optional<EndKind> endKindFromName(std::string_view name);

// The event as one line of JSON: {"road":…,"seq":…,"time":"2026-12-24T10:18:08.123456Z","type":…,
// and the body's fields}. Floats are written in their shortest form that reads back to the same
// 32-bit value.
std::string toJson(const Event& event);
// The body alone as a JSON object (its fields, without "type"), as the store keeps it beside the type.
std::string bodyJson(const EventBody& body);
// Reads what toJson wrote; nothing when the text is not such an event (the reason in `error`).
std::optional<Event> eventFromJson(std::string_view json, std::string* error = nullptr);
// Reads a body from its type name and bodyJson's text.
std::optional<EventBody> bodyFromJson(std::string_view type, std::string_view json,
                                      std::string* error = nullptr);

// The number in a top-level field of a JSON object, read without the rest of the object (the
// reading stops at it); nothing when the field is missing, not a number, or the text not JSON.
std::optional<double> numberField(std::string_view json, std::string_view key);

// A time as ISO 8601 in UTC with microseconds ("2026-12-24T10:18:08.123456Z"), and back (the
// fraction and the 'Z' may be left out; a date alone is its midnight).
std::string isoTime(std::int64_t timeUs);
std::optional<std::int64_t> timeFromIso(std::string_view text);

}  // namespace kelm::journal
