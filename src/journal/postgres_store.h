// The journal on a PostgreSQL server (libpq): the schema kelm with its events table, prepared by
// `kelm journal init`, three group roles — kelm_server_writer (the servers) and kelm_writer (the lab
// machines), which may only insert events and never say who wrote them or when they came (the
// database's column defaults do), and kelm_reader, which may only read them — and idempotent delivery (ON CONFLICT DO NOTHING on the road and the
// sequence number). The password is never part of the location: libpq takes it from ~/.pgpass,
// PGPASSFILE or PGPASSWORD.
#pragma once

#include <string>
#include <vector>

#include "journal/store.h"

struct pg_conn;

namespace kelm::journal {

class PostgresStore final : public Store {
  public:
    // Connects and checks the schema; throws StoreError (Unreachable when the server does not answer).
    explicit PostgresStore(std::string uri);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    void write(const std::vector<Event>& events) override;
    void readStored(const StoredVisitor& visit) override;
    void readStoredRoad(const std::string& road, const StoredVisitor& visit) override;
    std::size_t erase(const std::vector<std::string>& roads) override;
    std::string describe() const override { return uri_; }
    void proveWritable() override;
    // Whether the connection still stands (after a failed statement).
    bool connected() const;

    // The group roles that `init` creates and grants: the servers' writers, whose roads are graded,
    // the lab machines' writers (a standalone kelm's), and the readers.
    static constexpr const char* kServerWriterRole = "kelm_server_writer";
    static constexpr const char* kWriterRole = "kelm_writer";
    static constexpr const char* kReaderRole = "kelm_reader";

    // Creates (or brings up to date) the schema, the three group roles and their grants, and makes the
    // given login roles members of them (`writers`: the lab machines'); returns what it did, in lines.
    // Run by the database's owner.
    static std::vector<std::string> init(const std::string& uri, const std::vector<std::string>& writers,
                                         const std::vector<std::string>& readers,
                                         const std::vector<std::string>& serverWriters = {});

  private:
    void checkSchema();
    void ensureConnected() const;
    void drop();
    void readWhere(const char* sql, const std::vector<std::string>& params, const StoredVisitor& visit);

    std::string uri_;
    pg_conn* conn_ = nullptr;
};

}  // namespace kelm::journal
