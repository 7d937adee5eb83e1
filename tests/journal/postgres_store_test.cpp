// The PostgreSQL journal on a server of its own: init's schema and roles, what each role may do,
// idempotent writes, and the writer's spool across an outage of the server.
#include "journal/postgres_store.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "journal/sqlite_store.h"
#include "commands/journal_report.h"
#include "journal/writer.h"
#include "journal_fixture.h"
#include "postgres_server.h"

namespace kelm::journal {
namespace {

// Runs the store and the writer against a real server, with one login that writes, one that reads
// and the superuser that owns the schema. Each test starts its own server and calls init before it
// uses the journal, because a store refuses to open without the schema. Privileges are tried both
// through the store and with plain SQL, so it is the server's grants that are tested and not only
// the class. The outage test stops and starts the server around two writers that share one spool
// file, then compares what the server and the spool hold.
std::vector<Event> readAll(Store& store) {
    std::vector<Event> all;
    store.read([&](Event&& e) {
        all.push_back(std::move(e));
        return true;
    });
    return all;
}

// A call that throws nothing also gives Other, so a test can tell a refusal from success only by
// expecting a more specific kind. Exceptions of other types pass through to the test.
StoreError::Kind failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const StoreError& e) {
        return e.kind();
    }
    return StoreError::Kind::Other;
}

TEST(PostgresJournal, InitGivesTheWriterInsertOnlyAndTheReaderSelectOnly) {
    PostgresServer server;
    server.addLogin("lab", "lab-pw-1");
    server.addLogin("teacher", "teacher-pw-2");
    // Before init the journal has no schema, and says how to make one.
    try {
        PostgresStore early(server.uri("lab"));
        ADD_FAILURE() << "opened without a schema";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreError::Kind::NoSchema);
        EXPECT_NE(std::string(e.what()).find("kelm journal init"), std::string::npos) << e.what();
    }
    const auto done = PostgresStore::init(server.uri(), {"lab"}, {"teacher"});
    EXPECT_EQ(done.size(), 7u);
    EXPECT_EQ(PostgresStore::init(server.uri(), {}, {}).front(), "the schema kelm is there already (version 2)");

    const auto road = sampleRoad();
    {
        PostgresStore writer(server.uri("lab"));
        writer.write(road);
        writer.write(road);  // delivered again: stored once
        EXPECT_EQ(failureOf([&] { readAll(writer); }), StoreError::Kind::Refused);
        EXPECT_EQ(failureOf([&] { writer.erase({road[0].road}); }), StoreError::Kind::Refused);
    }
    for (const char* sql : {"SELECT count(*) FROM kelm.events", "UPDATE kelm.events SET type = 'end'",
                            "DELETE FROM kelm.events", "TRUNCATE kelm.events", "DROP TABLE kelm.events",
                            "CREATE TABLE kelm.more (x int)"})
        EXPECT_EQ(server.exec(sql, "lab").first, "42501") << sql;
    for (const char* sql : {"UPDATE kelm.events SET type = 'end'", "DELETE FROM kelm.events",
                            "INSERT INTO kelm.events VALUES (gen_random_uuid(), 1, 0, 'end', '{}')"})
        EXPECT_EQ(server.exec(sql, "teacher").first, "42501") << sql;
    PostgresStore reader(server.uri("teacher"));
    const auto back = readAll(reader);
    ASSERT_EQ(back.size(), road.size());
    for (std::size_t i = 0; i < road.size(); ++i) EXPECT_EQ(toJson(back[i]), toJson(road[i]));
    EXPECT_EQ(failureOf([&] { reader.write(sampleRoad()); }), StoreError::Kind::Refused);
    // The owner erases a student's roads.
    PostgresStore owner(server.uri());
    EXPECT_EQ(owner.erase({road[0].road}), 1u);
    EXPECT_EQ(server.exec("SELECT count(*) FROM kelm.events").second, "0");
}

// The database says who wrote each event, from defaults its writers may not set; a lab machine's roads
// are told apart from a server's; an event's size is bounded; an insert that conflicts tells nothing
// of another writer's roads; a journal of the first schema is brought up with its events of no known
// writer.
TEST(PostgresJournal, TheDatabaseSaysWhoWroteEachEventAndTheWritersCannotSayOtherwise) {
    PostgresServer server;
    server.addLogin("srv", "srv-pw-1");
    server.addLogin("lab", "lab-pw-1");
    server.addLogin("teacher", "teacher-pw-2");
    // A journal of the first schema, with one event in it.
    for (const char* sql : {"CREATE SCHEMA kelm", "CREATE TABLE kelm.schema_version (version integer NOT NULL)",
                            "INSERT INTO kelm.schema_version VALUES (1)",
                            "CREATE TABLE kelm.events (road uuid NOT NULL, seq bigint NOT NULL, time_us bigint NOT NULL,"
                            " type text NOT NULL, data json NOT NULL, PRIMARY KEY (road, seq))",
                            "INSERT INTO kelm.events VALUES ('11111111-1111-4111-8111-111111111111', 1, 0, 'end', "
                            "'{\"how\":\"finished\",\"detail\":\"\"}')"})
        ASSERT_EQ(server.exec(sql).first, "") << sql;
    PostgresStore::init(server.uri(), {"lab"}, {"teacher"}, {"srv"});
    EXPECT_EQ(server.exec("SELECT writer || '/' || writer_group FROM kelm.events").second, "/unknown");
    const auto a = sampleRoad("A", "G"), b = sampleRoad("B", "G");
    PostgresStore(server.uri("srv")).write(a);
    {
        PostgresStore lab(server.uri("lab"));
        lab.write(b);
        // The lab's copy of the server's road: taken without a word, and the server's road unchanged.
        std::vector<Event> forged = a;
        for (auto& e : forged) e.timeUs -= 86'400'000'000;
        lab.write(forged);
    }
    EXPECT_EQ(server.exec("SELECT count(*) FROM kelm.events WHERE writer = 'srv' AND writer_group = 'server' "
                          "AND received > now() - interval '1 hour'")
                  .second,
              std::to_string(a.size()));
    EXPECT_EQ(server.exec("SELECT count(*) FROM kelm.events WHERE writer = 'lab' AND writer_group = 'lab'").second,
              std::to_string(a.size() + b.size()));
    const std::string road = "'" + a[0].road + "'";
    for (const std::string& sql : {
             std::string("INSERT INTO kelm.events (road, seq, time_us, type, data, writer) VALUES "
                         "(gen_random_uuid(), 1, 0, 'end', '{}', 'srv')"),
             std::string("INSERT INTO kelm.events (road, seq, time_us, type, data, writer_group) VALUES "
                         "(gen_random_uuid(), 1, 0, 'end', '{}', 'server')"),
             std::string("INSERT INTO kelm.events (road, seq, time_us, type, data, received) VALUES "
                         "(gen_random_uuid(), 1, 0, 'end', '{}', now() - interval '1 day')"),
             std::string("SELECT count(*) FROM kelm.events WHERE road = ") + road,
         })
        EXPECT_EQ(server.exec(sql, "lab").first, "42501") << sql;
    // A plain insert of the server's key conflicts with nothing of the lab's; only its own key tells.
    EXPECT_EQ(server.exec("INSERT INTO kelm.events (road, seq, time_us, type, data) VALUES (" + road +
                              ", 1, 0, 'end', '{}')",
                          "srv")
                  .first,
              "23505");
    EXPECT_EQ(server.exec("INSERT INTO kelm.events (road, seq, time_us, type, data) VALUES (" + road +
                              ", 99, 0, 'end', '{}')",
                          "lab")
                  .first,
              "");
    EXPECT_EQ(server.exec("INSERT INTO kelm.events (road, seq, time_us, type, data) VALUES (gen_random_uuid(), 1, 0, "
                          "'given', json_build_object('x', repeat('x', 70000)))",
                          "lab")
                  .first,
              "23514");
    // The reader sees which wrote each road; the graded roads are the server's.
    PostgresStore reader(server.uri("teacher"));
    auto roads = readRoads(reader);
    std::size_t server_ = 0, lab = 0;
    for (const auto& r : roads) {
        server_ += r.writerGroup == "server";
        lab += r.writerGroup == "lab";
    }
    EXPECT_EQ(server_, 1u);
    EXPECT_EQ(lab, 2u) << "the lab's road, and its copy of the server's with an event more";
    RoadFilter graded;
    graded.graded = true;
    std::erase_if(roads, [&](const RoadSummary& r) { return !graded.matches(r); });
    ASSERT_EQ(roads.size(), 1u);
    EXPECT_EQ(roads[0].student, "A");
    EXPECT_EQ(roads[0].writer, "srv");
    EXPECT_EQ(roads[0].events, a.size());
    EXPECT_EQ(roads[0].startUs, a[0].timeUs);
    EXPECT_NE(csvText(roads).find(",srv,server,"), std::string::npos) << csvText(roads);
    EXPECT_NE(listText(roads, 0).find("by srv (server)"), std::string::npos) << listText(roads, 0);
}

// An event the table will never take (beyond its size) is given up alone, said at once; the events
// with it are delivered, and nothing holds up the spool.
TEST(PostgresJournal, AnEventTheJournalRejectsHoldsUpNoOther) {
    PostgresServer server;
    server.addLogin("srv", "srv-pw-1");
    PostgresStore::init(server.uri(), {}, {}, {"srv"});
    TempFolder tmp;
    WriterSettings settings;
    settings.retry = std::chrono::milliseconds(100);
    settings.spool = tmp / "spool.sqlite";
    std::mutex m;
    std::string told;
    settings.log = [&](const std::string& line) {
        std::lock_guard lock(m);
        told += line + "\n";
    };
    auto road = sampleRoad("A", "G");
    Event huge = road.back();
    huge.seq = 100;
    huge.body = RoadEnded{EndKind::Fault, std::string(70000, 'x')};
    {
        JournalWriter writer({Location::Kind::Postgres, server.uri("srv")}, settings);
        for (const auto& e : road) writer.put(e);
        writer.put(huge);
        EXPECT_TRUE(writer.flush(std::chrono::seconds(30)));
        EXPECT_EQ(writer.stats().lost, 1u);
        writer.close();
    }
    EXPECT_EQ(server.exec("SELECT count(*) FROM kelm.events").second, std::to_string(road.size()));
    EXPECT_EQ(SqliteStore(settings.spool, SqliteStore::Mode::ReadOnly).count(), 0);
    std::lock_guard lock(m);
    EXPECT_NE(told.find("1 event lost: the journal " + server.uri("srv") + " rejects them"), std::string::npos) << told;
}

TEST(PostgresJournal, AJournalOfANewerKelmIsRefused) {
    PostgresServer server;
    PostgresStore::init(server.uri(), {}, {});
    server.exec("UPDATE kelm.schema_version SET version = 7");
    // Both ways in must refuse: init on a newer schema may not treat it as present and go on to
    // grant roles on it.
    EXPECT_EQ(failureOf([&] { PostgresStore s(server.uri()); }), StoreError::Kind::NewerSchema);
    EXPECT_EQ(failureOf([&] { PostgresStore::init(server.uri(), {}, {}); }), StoreError::Kind::NewerSchema);
}

// Polls until the server holds `n` events.
bool serverHolds(const PostgresServer& server, std::size_t n, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        try {
            // While the server is away exec throws, and the loop tries again. A statement that
            // fails gives an empty value, which matches no count, so that is tried again as well.
            if (server.exec("SELECT count(*) FROM kelm.events").second == std::to_string(n)) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(PostgresJournal, TheWriterSpoolsWhileTheServerIsDownAndDeliversEachEventOnce) {
    PostgresServer server;
    server.addLogin("lab", "lab-pw-1");
    PostgresStore::init(server.uri(), {"lab"}, {});
    TempFolder tmp;
    WriterSettings settings;
    // A short retry lets the writer try the server more than once within the waits below.
    settings.retry = std::chrono::milliseconds(200);
    settings.spool = tmp / "spool.sqlite";
    const Location where{Location::Kind::Postgres, server.uri("lab")};
    const auto a = sampleRoad("A", "G"), b = sampleRoad("B", "G"), c = sampleRoad("C", "G");
    {
        JournalWriter writer(where, settings);
        for (const auto& e : a) writer.put(e);
        // The first road must be on the server before it stops; otherwise its events could be
        // waiting in the spool together with the second road's.
        EXPECT_TRUE(serverHolds(server, a.size(), std::chrono::seconds(30)));
        server.stop();
        for (const auto& e : b) writer.put(e);
        // False means that events were still undelivered when the time ran out, which is the
        // expected answer with the server down.
        EXPECT_FALSE(writer.flush(std::chrono::milliseconds(500)));
        // The events wait in the spool, and go to the server when it answers again.
        server.start();
        EXPECT_TRUE(writer.flush(std::chrono::seconds(30)));
        EXPECT_EQ(writer.close(), "");
        server.stop();
    }
    {
        // This one ends while the server is away: its events stay in the spool ...
        JournalWriter writer(where, settings);
        for (const auto& e : c) writer.put(e);
        const std::string said = writer.close(std::chrono::seconds(5));
        EXPECT_NE(said.find("wait in the spool"), std::string::npos) << said;
    }
    SqliteStore spool(settings.spool, SqliteStore::Mode::ReadOnly);
    // Only the third road is left, 7 events: the first two have gone from the spool after their
    // delivery.
    EXPECT_EQ(spool.count(), static_cast<std::int64_t>(c.size()));
    // ... and the next writer delivers them as it starts.
    server.start();
    {
        JournalWriter writer(where, settings);
        EXPECT_TRUE(serverHolds(server, a.size() + b.size() + c.size(), std::chrono::seconds(30)));
        // The count on the server says nothing about the spool, so the writer is flushed and
        // closed before the spool is counted.
        EXPECT_TRUE(writer.flush(std::chrono::seconds(30)));
    }
    EXPECT_EQ(spool.count(), 0);
    // The plain count reached 21 above; 21 distinct pairs of road and seq as well mean that no
    // event was stored twice.
    EXPECT_EQ(server.exec("SELECT count(DISTINCT (road, seq)) FROM kelm.events").second,
              std::to_string(a.size() + b.size() + c.size()));
    EXPECT_EQ(spool.integrityCheck(), "ok");
}

}  // namespace
}  // namespace kelm::journal
