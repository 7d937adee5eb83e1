// A throwaway PostgreSQL server for one test: Debian's initdb and pg_ctl in a fresh folder under
// /tmp, run as an unprivileged user (nobody, when the tests run as root), listening on a Unix socket
// in that folder only (no TCP port). Its superuser kelm_admin has a password, which libpq finds in
// the folder's pgpass file (PGPASSFILE is set for the test process and its children).
#pragma once

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelm::journal {

class PostgresServer {
  public:
    PostgresServer() {
        glob_t g{};
        if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) != 0 || g.gl_pathc == 0)
            throw std::runtime_error("no initdb under /usr/lib/postgresql (tools/deps installs postgresql)");
        bin_ = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path();
        globfree(&g);
        char tmpl[] = "/tmp/kelm-pg-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("nobody");
            if (!pw) throw std::runtime_error("no user nobody to run the server as");
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            if (::chown(dir_.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown");
        }
        {
            std::ofstream(dir_ + "/pw") << kAdminPassword << "\n";
        }
        run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "kelm_admin", "--pwfile=" + dir_ + "/pw",
             "--auth=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"});
        std::filesystem::remove(dir_ + "/pw");
        {
            std::ofstream pgpass(dir_ + "/pgpass");
            pgpass << "*:*:*:kelm_admin:" << kAdminPassword << "\n";
        }
        ::chmod((dir_ + "/pgpass").c_str(), 0600);
        setenv("PGPASSFILE", (dir_ + "/pgpass").c_str(), 1);
        start();
    }
    ~PostgresServer() {
        try {
            if (running_) run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, false);
        } catch (...) {
        }
        unsetenv("PGPASSFILE");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    void start() {
        run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "120", "-o",
             "-k " + dir_ + " -c listen_addresses='' -p 5432 -c fsync=off -c max_connections=300", "start"});
        running_ = true;
    }
    // A fast shutdown: the connections are ended, what was committed stays.
    void stop() {
        run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "120", "stop"});
        running_ = false;
    }

    // The URI of the database postgres as `user` (the superuser by default).
    std::string uri(const std::string& user = "kelm_admin") const {
        return "postgresql://" + user + "@/postgres?host=" + dir_ + "&port=5432";
    }
    // Adds a login role with a password, written into the pgpass file.
    void addLogin(const std::string& name, const std::string& password) {
        exec("CREATE ROLE " + name + " LOGIN PASSWORD '" + password + "'");
        std::ofstream(dir_ + "/pgpass", std::ios::app) << "*:*:*:" << name << ":" << password << "\n";
    }
    // Runs one statement as `user`; returns its SQLSTATE ("" when it succeeded) and the first value.
    std::pair<std::string, std::string> exec(const std::string& sql, const std::string& user = "kelm_admin") const {
        PGconn* c = PQconnectdb(uri(user).c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            const std::string why = PQerrorMessage(c);
            PQfinish(c);
            throw std::runtime_error("cannot connect as " + user + ": " + why);
        }
        PGresult* r = PQexec(c, sql.c_str());
        std::pair<std::string, std::string> out;
        const auto st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
            out.first = state ? state : "?";
        } else if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) {
            out.second = PQgetvalue(r, 0, 0);
        }
        PQclear(r);
        PQfinish(c);
        return out;
    }
    const std::string& folder() const { return dir_; }

    static constexpr const char* kAdminPassword = "admin-secret-7Qx";

  private:
    // Runs a server program as the unprivileged user and waits for it.
    void run(const std::vector<std::string>& argv, bool check = true) const {
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            if (uid_ != 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(126);
            if (chdir(dir_.c_str()) != 0) _exit(126);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDOUT_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (check && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            std::ifstream log(dir_ + "/log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + ")\n" + text);
        }
    }

    std::string bin_;
    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool running_ = false;
};

}  // namespace kelm::journal
