// The PostgreSQL journal on a server of its own: init's schema and roles, what each role may do,
// idempotent writes, and the writer's spool across an outage of the server.
#include "journal/postgres_store.h"

#include <gtest/gtest.h>

#include <set>

#include "journal/sqlite_store.h"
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
    EXPECT_EQ(done.size(), 6u);
    // A second init with no roles to grant leaves the schema as it is and reports that first.
    EXPECT_EQ(PostgresStore::init(server.uri(), {}, {}).front(), "the schema kelm is there already (version 1)");

    const auto road = sampleRoad();
    {
        PostgresStore writer(server.uri("lab"));
        writer.write(road);
        writer.write(road);  // delivered again: stored once
        EXPECT_EQ(failureOf([&] { readAll(writer); }), StoreError::Kind::Refused);
        EXPECT_EQ(failureOf([&] { writer.erase({road[0].road}); }), StoreError::Kind::Refused);
    }
    // 42501 is PostgreSQL's SQLSTATE for insufficient privilege. A statement that succeeded would
    // give an empty string here, so each one must have been refused, and for that reason.
    for (const char* sql : {"SELECT count(*) FROM kelm.events", "UPDATE kelm.events SET type = 'end'",
                            "DELETE FROM kelm.events", "TRUNCATE kelm.events", "DROP TABLE kelm.events",
                            "CREATE TABLE kelm.more (x int)"})
        EXPECT_EQ(server.exec(sql, "lab").first, "42501") << sql;
    for (const char* sql : {"UPDATE kelm.events SET type = 'end'", "DELETE FROM kelm.events",
                            "INSERT INTO kelm.events VALUES (gen_random_uuid(), 1, 0, 'end', '{}')"})
        EXPECT_EQ(server.exec(sql, "teacher").first, "42501") << sql;
    PostgresStore reader(server.uri("teacher"));
    const auto back = readAll(reader);
    // The road was written twice, so 7 events here and not 14 show that the second delivery added
    // nothing.
    ASSERT_EQ(back.size(), road.size());
    for (std::size_t i = 0; i < road.size(); ++i) EXPECT_EQ(toJson(back[i]), toJson(road[i]));
    EXPECT_EQ(failureOf([&] { reader.write(sampleRoad()); }), StoreError::Kind::Refused);
    // The owner erases a student's roads.
    PostgresStore owner(server.uri());
    // The result counts roads, not events: one road of 7 events gives 1.
    EXPECT_EQ(owner.erase({road[0].road}), 1u);
    EXPECT_EQ(server.exec("SELECT count(*) FROM kelm.events").second, "0");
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
