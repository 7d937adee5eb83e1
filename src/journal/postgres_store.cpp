// The journal on a PostgreSQL server.
#include "journal/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace kelm::journal {
namespace {

// The schema of the server's journal, one step a version, as for the SQLite file; `kelm journal init`
// applies them. Never change a step that has shipped; add one.
const std::vector<std::vector<const char*>> kMigrations = {
    // 1: the events of the roads.
    {"CREATE TABLE kelm.events ("
    " road uuid NOT NULL,"
    " seq bigint NOT NULL,"
    " time_us bigint NOT NULL,"
    " type text NOT NULL,"
    " data json NOT NULL,"
    " PRIMARY KEY (road, seq))"},
    // 2: the database itself says who wrote each event and when it came: the inserting role, the
    // group of writers it belongs to (the servers', the lab machines', another) and the server's time,
    // from column defaults that the writers may not set (they may insert the first five columns
    // only). The key holds the writer, so that an insert conflicts only with the writer's own events
    // and tells it nothing of another's. An event is at most 64 KiB. The events of before are of no
    // known writer.
    {"CREATE FUNCTION kelm.writer_group() RETURNS text LANGUAGE sql STABLE SET search_path = pg_catalog AS $$"
    " SELECT CASE"
    "  WHEN EXISTS (SELECT 1 FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid"
    "               JOIN pg_roles u ON u.oid = m.member"
    "               WHERE u.rolname = current_user AND g.rolname = 'kelm_server_writer') THEN 'server'"
    "  WHEN EXISTS (SELECT 1 FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid"
    "               JOIN pg_roles u ON u.oid = m.member"
    "               WHERE u.rolname = current_user AND g.rolname = 'kelm_writer') THEN 'lab'"
    "  ELSE 'other' END $$",
     "ALTER TABLE kelm.events ADD COLUMN writer text, ADD COLUMN writer_group text, ADD COLUMN received timestamptz",
     "UPDATE kelm.events SET writer = '', writer_group = 'unknown'",
     "ALTER TABLE kelm.events ALTER COLUMN writer SET DEFAULT current_user, ALTER COLUMN writer SET NOT NULL,"
    " ALTER COLUMN writer_group SET DEFAULT kelm.writer_group(), ALTER COLUMN writer_group SET NOT NULL,"
    " ALTER COLUMN received SET DEFAULT now(),"
    " DROP CONSTRAINT events_pkey, ADD PRIMARY KEY (road, writer, seq),"
    " ADD CONSTRAINT event_size CHECK (octet_length(type) <= 32 AND octet_length(data::text) <= 65536)"},
};
// The version of this schema (the SQLite file's is kSchemaVersion).
constexpr int kServerSchemaVersion = 2;


struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq messages may run over several lines and end in a newline; the first line keeps a
// StoreError to one line. Null gives an empty string.
std::string firstLine(const char* text) {
    std::string s = text ? text : "";
    if (const auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    return s;
}

// Gives an empty string when there is no result or it carries no SQLSTATE, as with errors raised
// inside libpq. Unless the connection is lost, kindOfState then answers Other.
std::string sqlState(const PGresult* r) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}

StoreError::Kind kindOfState(const std::string& state, bool connectionLost) {
    if (connectionLost) return StoreError::Kind::Unreachable;
    if (state == "42P01" || state == "3F000") return StoreError::Kind::NoSchema;
    if (state == "42501") return StoreError::Kind::Refused;
    if (state == "25006") return StoreError::Kind::ReadOnly;
    if (state == "53100") return StoreError::Kind::Full;
    if (state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0) return StoreError::Kind::Rejected;
    if (state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0) return StoreError::Kind::Unreachable;
    return StoreError::Kind::Other;
}

// A server that hangs is an outage like one that is down: a connection is given up after
// kConnectTimeout (libpq's connect_timeout), an idle one whose peer has gone after the keepalives, one
// whose data is not acknowledged after tcp_user_timeout, a statement after the server's
// statement_timeout, and an answer that does not come after kAnswerTimeout (a server that is stopped
// enforces no timeout of its own).
constexpr const char* kConnectKeys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                                        "keepalives_count", "tcp_user_timeout", "options", "application_name",
                                        "dbname", nullptr};
constexpr const char* kConnectValues[] = {"5", "1", "10", "5", "3", "15000", "-c statement_timeout=10000", "kelm"};
constexpr auto kAnswerTimeout = std::chrono::seconds(15);
// Once the writer is stopping, an answer is waited for this long at most.
constexpr auto kHurriedAnswerTimeout = std::chrono::milliseconds(500);

// Connects with those defaults; the URI's own settings come after them and win over them.
pg_conn* connectTo(const std::string& uri) {
    const char* values[std::size(kConnectKeys)];
    for (std::size_t i = 0; i < std::size(kConnectValues); ++i) values[i] = kConnectValues[i];
    values[std::size(kConnectValues)] = uri.c_str();
    values[std::size(kConnectValues) + 1] = nullptr;
    return PQconnectdbParams(kConnectKeys, values, 1);
}

}  // namespace

PostgresStore::PostgresStore(std::string uri) : uri_(std::move(uri)) {
    conn_ = connectTo(uri_);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        const std::string why = conn_ ? firstLine(PQerrorMessage(conn_)) : "out of memory";
        PQfinish(conn_);
        conn_ = nullptr;
        const bool auth = why.find("password") != std::string::npos || why.find("authentication") != std::string::npos ||
                          why.find("does not exist") != std::string::npos;
        throw StoreError(auth ? StoreError::Kind::CannotOpen : StoreError::Kind::Unreachable,
                         "cannot connect to the journal " + uri_ + ": " + why);
    }
    // Statements are sent without blocking, so that an answer is waited for within a bound.
    PQsetnonblocking(conn_, 1);
    try {
        checkSchema();
    } catch (...) {
        PQfinish(conn_);
        conn_ = nullptr;
        throw;
    }
}

PostgresStore::~PostgresStore() {
    PQfinish(conn_);
}

// Reports the state libpq last noticed; it sends nothing, so a server that went away since the
// last statement is not seen here.
bool PostgresStore::connected() const {
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

void PostgresStore::ensureConnected() const {
    if (!connected()) throw StoreError(StoreError::Kind::Unreachable, "journal " + uri_ + ": the connection was lost");
}

namespace {

// Waits for the answer to the statement sent, at most kAnswerTimeout (kHurriedAnswerTimeout once the
// store is hurried); the last result, or nothing when none came in time (the connection is then no
// use: it is closed by the caller).
Result answer(pg_conn* conn, const Store* store) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::time_point hurriedAt{};
    Result last;
    for (;;) {
        const int unsent = PQflush(conn);
        if (unsent < 0) break;
        if (PQconsumeInput(conn) == 0) break;
        while (!PQisBusy(conn)) {
            PGresult* r = PQgetResult(conn);
            if (!r) return last;
            last.reset(r);
        }
        const auto now = Clock::now();
        if (store && store->hurried() && hurriedAt == Clock::time_point{}) hurriedAt = now;
        if (now - start >= kAnswerTimeout || (hurriedAt != Clock::time_point{} && now - hurriedAt >= kHurriedAnswerTimeout))
            return nullptr;
        pollfd p{PQsocket(conn), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 50);
    }
    return last;
}

// Runs a statement with bound text parameters; throws StoreError on failure.
Result run(pg_conn* conn, const std::string& uri, const char* sql, const std::vector<std::string>& params = {},
           const char* doing = "cannot use it", const Store* store = nullptr) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    if (PQsendQueryParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0) == 0)
        throw StoreError(PQstatus(conn) != CONNECTION_OK ? StoreError::Kind::Unreachable : StoreError::Kind::Other,
                         "journal " + uri + ": " + doing + ": " + firstLine(PQerrorMessage(conn)));
    Result r = answer(conn, store);
    if (!r && PQstatus(conn) == CONNECTION_OK && PQisBusy(conn))
        throw StoreError(StoreError::Kind::Unreachable,
                         "journal " + uri + ": " + doing + ": the server does not answer");
    const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    const std::string state = sqlState(r.get());
    const std::string why = firstLine(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn));
    const bool lost = PQstatus(conn) != CONNECTION_OK;
    StoreError::Kind kind = kindOfState(state, lost);
    std::string hint;
    if (kind == StoreError::Kind::NoSchema) hint = " (prepare it with kelm journal init)";
    throw StoreError(kind, "journal " + uri + ": " + doing + ": " + why + hint);
}

void rollback(pg_conn* conn) {
    if (PQstatus(conn) == CONNECTION_OK && !PQisBusy(conn) && PQsendQuery(conn, "ROLLBACK") != 0) answer(conn, nullptr);
}

}  // namespace

void PostgresStore::checkSchema() {
    const Result r = run(conn_, uri_, "SELECT max(version) FROM kelm.schema_version", {}, "cannot read its schema");
    const int version = PQgetisnull(r.get(), 0, 0) ? 0 : std::atoi(PQgetvalue(r.get(), 0, 0));
    if (version > kServerSchemaVersion)
        throw StoreError(StoreError::Kind::NewerSchema,
                         "the journal " + uri_ + " was prepared by a newer kelm (schema version " +
                             std::to_string(version) + "; this one knows up to " + std::to_string(kServerSchemaVersion) + ")");
    if (version < kServerSchemaVersion)
        throw StoreError(StoreError::Kind::NoSchema,
                         "the journal " + uri_ + " has an older schema (version " + std::to_string(version) +
                             "): bring it up to date with kelm journal init");
}

void PostgresStore::write(const std::vector<Event>& events) {
    if (events.empty()) return;
    ensureConnected();
    run(conn_, uri_, "BEGIN", {}, "cannot write to it", this);
    try {
        for (const Event& e : events)
            run(conn_, uri_,
                "INSERT INTO kelm.events (road, seq, time_us, type, data) VALUES ($1, $2, $3, $4, $5) "
                "ON CONFLICT DO NOTHING",
                {e.road, std::to_string(e.seq), std::to_string(e.timeUs), typeName(e.body), bodyJson(e.body)},
                "cannot write to it", this);
        run(conn_, uri_, "COMMIT", {}, "cannot write to it", this);
    } catch (...) {
        drop();
        throw;
    }
}

void PostgresStore::proveWritable() {
    ensureConnected();
    run(conn_, uri_, "BEGIN", {}, "cannot write to it", this);
    try {
        run(conn_, uri_,
            "INSERT INTO kelm.events (road, seq, time_us, type, data) "
            "VALUES ('00000000-0000-4000-8000-000000000000', -1, 0, 'proof', '{}') ON CONFLICT DO NOTHING",
            {}, "cannot write to it", this);
    } catch (...) {
        drop();
        throw;
    }
    rollback(conn_);
}

void PostgresStore::drop() {
    // A statement that failed or got no answer: the transaction is rolled back, or, when the server
    // did not answer, the connection closed (the server rolls back what it had).
    if (conn_ && PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_)) {
        rollback(conn_);
        return;
    }
    PQfinish(conn_);
    conn_ = nullptr;
}

void PostgresStore::readWhere(const char* sql, const std::vector<std::string>& params, const StoredVisitor& visit) {
    ensureConnected();
    run(conn_, uri_, "BEGIN READ ONLY", {}, "cannot read it");
    try {
        run(conn_, uri_, sql, params, "cannot read it");
        bool more = true;
        while (more) {
            const Result r = run(conn_, uri_, "FETCH 20000 FROM kelm_events", {}, "cannot read it");
            const int rows = PQntuples(r.get());
            more = rows > 0;
            StoredEvent e;
            for (int i = 0; i < rows && more; ++i) {
                const auto text = [&](int c) {
                    return std::string_view(PQgetvalue(r.get(), i, c), static_cast<std::size_t>(PQgetlength(r.get(), i, c)));
                };
                e.road.assign(text(0));
                e.seq = std::atoll(PQgetvalue(r.get(), i, 1));
                e.timeUs = std::atoll(PQgetvalue(r.get(), i, 2));
                e.type = text(3);
                e.data = text(4);
                e.writer = text(5);
                e.writerGroup = text(6);
                more = visit(e);
            }
        }
        run(conn_, uri_, "COMMIT", {}, "cannot read it");
    } catch (...) {
        rollback(conn_);
        throw;
    }
}

void PostgresStore::readStored(const StoredVisitor& visit) {
    readWhere("DECLARE kelm_events NO SCROLL CURSOR FOR "
              "SELECT road, seq, time_us, type, data, writer, writer_group FROM kelm.events ORDER BY road, writer, seq",
              {}, visit);
}

void PostgresStore::readStoredRoad(const std::string& road, const StoredVisitor& visit) {
    readWhere("DECLARE kelm_events NO SCROLL CURSOR FOR "
              "SELECT road, seq, time_us, type, data, writer, writer_group FROM kelm.events WHERE road::text = $1 "
              "ORDER BY writer, seq",
              {road}, visit);
}

std::size_t PostgresStore::erase(const std::vector<std::string>& roads) {
    if (roads.empty()) return 0;
    ensureConnected();
    std::size_t erased = 0;
    run(conn_, uri_, "BEGIN", {}, "cannot change it");
    try {
        for (const std::string& road : roads) {
            const Result r = run(conn_, uri_, "DELETE FROM kelm.events WHERE road::text = $1", {road}, "cannot erase");
            erased += std::atoi(PQcmdTuples(r.get())) > 0;
        }
        run(conn_, uri_, "COMMIT", {}, "cannot change it");
    } catch (...) {
        rollback(conn_);
        throw;
    }
    return erased;
}

std::vector<std::string> PostgresStore::init(const std::string& uri, const std::vector<std::string>& writers,
                                             const std::vector<std::string>& readers,
                                             const std::vector<std::string>& serverWriters) {
    std::vector<std::string> done;
    pg_conn* conn = connectTo(uri);
    const std::unique_ptr<pg_conn, void (*)(pg_conn*)> guard(conn, PQfinish);
    if (!conn || PQstatus(conn) != CONNECTION_OK)
        throw StoreError(StoreError::Kind::Unreachable, "cannot connect to the journal " + uri + ": " +
                                                           (conn ? firstLine(PQerrorMessage(conn)) : "out of memory"));
    const auto quoted = [&](const std::string& name) {
        // A role's name cannot be a bound parameter: libpq quotes it as an identifier.
        char* q = PQescapeIdentifier(conn, name.c_str(), name.size());
        if (!q) throw StoreError(StoreError::Kind::Other, "cannot quote the role name '" + name + "'");
        std::string s(q);
        PQfreemem(q);
        return s;
    };
    run(conn, uri, "BEGIN", {}, "cannot prepare it");
    try {
        run(conn, uri, "CREATE SCHEMA IF NOT EXISTS kelm", {}, "cannot create the schema kelm");
        run(conn, uri, "CREATE TABLE IF NOT EXISTS kelm.schema_version (version integer NOT NULL)", {},
            "cannot create the schema kelm");
        const Result v = run(conn, uri, "SELECT max(version) FROM kelm.schema_version");
        int version = PQgetisnull(v.get(), 0, 0) ? 0 : std::atoi(PQgetvalue(v.get(), 0, 0));
        if (version > kServerSchemaVersion)
            throw StoreError(StoreError::Kind::NewerSchema, "the journal " + uri + " was prepared by a newer kelm");
        if (version == kServerSchemaVersion) done.push_back("the schema kelm is there already (version " + std::to_string(version) + ")");
        if (kMigrations.size() != kServerSchemaVersion) throw StoreError(StoreError::Kind::Other, "the schema's steps are wrong");
        for (; version < kServerSchemaVersion; ++version)
            for (const char* step : kMigrations[static_cast<std::size_t>(version)])
                run(conn, uri, step, {}, "cannot create the tables");
        run(conn, uri, "DELETE FROM kelm.schema_version");
        run(conn, uri, "INSERT INTO kelm.schema_version (version) VALUES ($1)", {std::to_string(kServerSchemaVersion)});
        if (done.empty()) done.push_back("created the schema kelm (version " + std::to_string(kServerSchemaVersion) + ")");
        for (const char* role : {kServerWriterRole, kWriterRole, kReaderRole}) {
            const Result exists = run(conn, uri, "SELECT 1 FROM pg_roles WHERE rolname = $1", {role});
            if (PQntuples(exists.get()) == 0) {
                run(conn, uri, ("CREATE ROLE " + quoted(role) + " NOLOGIN").c_str(), {}, "cannot create the roles");
                done.push_back(std::string("created the role ") + role);
            }
        }
        const std::string s = quoted(kServerWriterRole), w = quoted(kWriterRole), r = quoted(kReaderRole);
        const std::string writing = s + ", " + w, all = s + ", " + w + ", " + r;
        for (const std::string& sql : {
                 std::string("REVOKE ALL ON SCHEMA kelm FROM PUBLIC"),
                 "REVOKE ALL ON ALL TABLES IN SCHEMA kelm FROM PUBLIC, " + all,
                 "REVOKE ALL ON FUNCTION kelm.writer_group() FROM PUBLIC, " + all,
                 "GRANT USAGE ON SCHEMA kelm TO " + all,
                 "GRANT SELECT ON kelm.schema_version TO " + all,
                 // The writers name the event only: who wrote it, its group and its time are the
                 // database's.
                 "GRANT INSERT (road, seq, time_us, type, data) ON kelm.events TO " + writing,
                 "GRANT EXECUTE ON FUNCTION kelm.writer_group() TO " + writing,
                 "GRANT SELECT ON kelm.events TO " + r,
             })
            run(conn, uri, sql.c_str(), {}, "cannot grant the roles their rights");
        done.push_back(std::string(kServerWriterRole) + " (the servers) and " + kWriterRole +
                       " (the lab machines) may only add events, the database recording which wrote each; " +
                       kReaderRole + " may only read them");
        for (const auto& [group, logins] : {std::pair{kServerWriterRole, &serverWriters}, std::pair{kWriterRole, &writers},
                                            std::pair{kReaderRole, &readers}})
            for (const std::string& login : *logins) {
                run(conn, uri, ("GRANT " + quoted(group) + " TO " + quoted(login)).c_str(), {},
                    "cannot grant the role");
                done.push_back("granted " + std::string(group) + " to " + login);
            }
        run(conn, uri, "COMMIT", {}, "cannot prepare it");
    } catch (...) {
        rollback(conn);
        throw;
    }
    return done;
}

}  // namespace kelm::journal
