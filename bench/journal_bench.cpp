// The journal's costs: what a road's events add to the dialog's own work (the dialog with no journal,
// with the recorder and the writer thread of an SQLite journal, and one event handed over), the
// export of 100,000 roads to CSV, and the bytes a road takes in the file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "console/console.h"
#include "dialog/dialog.h"
#include "journal/recorder.h"
#include "journal/session.h"
#include "journal/sqlite_store.h"
#include "commands/journal_report.h"
#include "state/design_state.h"
#include "verify/code_checker.h"

namespace kelm {
namespace {

using namespace journal;

// The demonstration from the first question to the end: both designs, the chart, no repeat.
const char* const kDemonstrationRoad = "y\n\n\ny\n\ny\n\nn\n";

struct TempFolder {
    TempFolder() {
        char tmpl[] = "/tmp/kelm-journal-bench-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

void playDemonstration(benchmark::State& state, RoadLog& log) {
    NullDisplay display;
    ScriptKeyboard keys(kDemonstrationRoad);
    Console con(display, keys, std::chrono::microseconds(0));
    try {
        DesignState s;
        InProcessCodeChecker noCode{OverrideCode{}};
        runDialog(s, con, noCode, log);
    } catch (const ProgramInterrupted&) {
    }
    if (!keys.exhausted()) state.SkipWithError("the road did not end");
}

void BM_DemonstrationRoadNoJournal(benchmark::State& state) {
    for (auto _ : state) playDemonstration(state, nullRoadLog());
}
BENCHMARK(BM_DemonstrationRoadNoJournal)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same road with every event recorded and handed to the writer of an SQLite journal, which
// writes it on its own thread.
void BM_DemonstrationRoadSqliteJournal(benchmark::State& state) {
    TempFolder tmp;
    JournalSession journal({Location::Kind::Sqlite, tmp.path + "/journal.sqlite"}, localOrigin("terminal"));
    for (auto _ : state) playDemonstration(state, journal.log());
    journal.writer()->flush(std::chrono::seconds(60));
    state.counters["stored"] = static_cast<double>(journal.writer()->stats().stored);
}
BENCHMARK(BM_DemonstrationRoadSqliteJournal)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One event from the dialog to the writer's queue: the id, the sequence number, the time, the hand-over.
void BM_RecordOneEvent(benchmark::State& state) {
    TempFolder tmp;
    JournalSession journal({Location::Kind::Sqlite, tmp.path + "/journal.sqlite"}, localOrigin("terminal"));
    journal.log().record(RoadStarted{});
    for (auto _ : state) journal.log().record(VerificationDone{false, {"g1", "t2Mean"}, {}});
    journal.writer()->flush(std::chrono::seconds(60));
}
BENCHMARK(BM_RecordOneEvent)->UseRealTime()->Unit(benchmark::kNanosecond);

// A journal of `roads` students' roads of 7 events each (started, task, verification, given, area,
// search, end), as the dialog writes them.
std::string makeJournal(const std::string& folder, int roads) {
    const std::string path = folder + "/journal-" + std::to_string(roads) + ".sqlite";
    SqliteStore store(path, SqliteStore::Mode::Write);
    std::vector<Event> batch;
    const std::int64_t t0 = 1798107488000000;
    for (int r = 0; r < roads; ++r) {
        const std::string road = randomUuid();
        const std::string student = "Студент " + std::to_string(r % 75) + " И.И.";
        const std::string group = "ТЭ-4" + std::to_string(r % 3);
        const std::int64_t t = t0 + std::int64_t{r} * 600'000'000;
        const EventBody bodies[] = {
            RoadStarted{false, {"lab-07", "student" + std::to_string(r % 75), "terminal", "0.1.0", "", ""}},
            TaskChosen{false, float(101 + r % 48), student, group},
            VerificationDone{true, {}, {}},
            GivenDesignDone{{{"Fzad", 2.15f},        {"heatFlowGiven", 283560.f}, {"shellDiamGiven", 0.3f},
                             {"deGiven", 0.0189f},   {"dvnGiven", 0.014f},       {"lengthGiven", 59.68f},
                             {"powerGiven", 2027.5f}, {"powerRatioGiven", 7.1e-4f}, {"kGiven", 285.5f},
                             {"DtcpGiven", 23.4f},   {"tubesGiven", 151},        {"tw1Given", 56.69f},
                             {"tw2Given", 56.32f},   {"w1Given", 0.8655f},       {"w2Given", 0.855f},
                             {"re1Given", 3162.1f},  {"re2Given", 30928.f},      {"alpha1Given", 329.7f},
                             {"alpha2Given", 4758.3f}, {"power1Given", 1117.5f}, {"power2Given", 909.9f},
                             {"xi1Given", 0.0412f},  {"xi2Given", 0.0232f},      {"prWall1Given", 94.75f},
                             {"prWall2Given", 3.231f}}},
            AreaChecked{2.2f, 2.15f, AreaVerdict::Accepted},
            SearchDone{true, 1.7123f, 151, 0.1997f, 86, ""},
            RoadEnded{EndKind::Finished, ""},
        };
        for (std::size_t i = 0; i < std::size(bodies); ++i)
            batch.push_back(Event{road, static_cast<std::int64_t>(i + 1), t + std::int64_t(i) * 60'000'000, bodies[i]});
        if (batch.size() >= 7000) {
            store.write(batch);
            batch.clear();
        }
    }
    store.write(batch);
    return path;
}

std::int64_t bytesOf(const std::string& path) {
    std::int64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st {};
        if (::stat((path + suffix).c_str(), &st) == 0) total += st.st_size;
    }
    return total;
}

// `kelm journal export --csv` of 100,000 roads, without the process around it: open, read, fold,
// count the tries, write the CSV text.
void BM_Export100000Roads(benchmark::State& state) {
    constexpr int kRoads = 100000;
    TempFolder tmp;
    const std::string path = makeJournal(tmp.path, kRoads);
    std::size_t bytes = 0;
    for (auto _ : state) {
        SqliteStore store(path, SqliteStore::Mode::ReadOnly);
        const std::vector<RoadSummary> roads = readRoads(store);
        const std::string csv = csvText(roads);
        bytes = csv.size();
        if (roads.size() != kRoads) state.SkipWithError("roads missing");
    }
    state.counters["csv_bytes"] = static_cast<double>(bytes);
    state.counters["file_bytes_per_road"] = static_cast<double>(bytesOf(path)) / kRoads;
}
BENCHMARK(BM_Export100000Roads)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The file that the dialog's own writer makes: the demonstration road played 200 times.
void BM_BytesPerRoadAsTheDialogWritesThem(benchmark::State& state) {
    constexpr int kRoads = 200;
    for (auto _ : state) {
        TempFolder tmp;
        const std::string path = tmp.path + "/journal.sqlite";
        {
            JournalSession journal({Location::Kind::Sqlite, path}, localOrigin("terminal"));
            for (int i = 0; i < kRoads; ++i) playDemonstration(state, journal.log());
            journal.close();
        }
        // The last connection has folded the WAL into the file.
        state.counters["file_bytes_per_road"] = static_cast<double>(bytesOf(path)) / kRoads;
    }
}
BENCHMARK(BM_BytesPerRoadAsTheDialogWritesThem)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kelm

BENCHMARK_MAIN();
