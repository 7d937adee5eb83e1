// `kelm instructor add|remove|list`: the accounts file of the server's instructor room.
#include "serve/instructor/instructor_command.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/output.h"
#include "serve/instructor/accounts.h"
#include "commands/hidden_entry.h"

namespace kelm {
namespace {

using namespace serve::instructor;

// Edits and lists the accounts file from the command line. Parsing fills one InstructorOptions and
// stores the chosen body in `run`; the file is not touched until the caller invokes that action.
// The bodies that change the file read all its lines, change them in memory and hand the whole
// list to writeAccountsFile, so a refusal before that call leaves the file as it was. Listing goes
// through Accounts::load instead, the same reading that the room's login uses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// 2 is left out because the help text gives it to a wrong command line. A script can tell a
// missing account (3) from a file that could not be handled (1).
constexpr int kExitNoSuchAccount = 3;

struct InstructorOptions {
    std::string name;
    std::string file = installationAccountsFile();
};

// Returns the exit code so that a body can report and leave in one statement. The text goes to
// standard error, apart from the listing on standard output.
int fail(const std::string& what) {
    std::fprintf(stderr, "kelm instructor: %s\n", what.c_str());
    return kExitFailed;
}

// The file's lines as they stand (none when it does not exist); false with `error` when it exists
// but cannot be read.
bool readLines(const std::string& path, std::vector<std::string>& lines, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        // A missing file counts as an empty one: add then creates it, and remove finds no account
        // and ends with 3.
        if (errno == ENOENT) return true;
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // getline ends the loop at the end of the file and on a read error alike; bad() tells them
    // apart. Without this test a half-read file would be written back short.
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

// The name of an account line, or empty for a comment or an empty line.
std::string nameOfLine(const std::string& line) {
    if (line.empty() || line.front() == '#') return {};
    // A line without ':' has no name either and yields the empty string; `teacher1:$y$...` yields
    // `teacher1`.
    const std::size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : line.substr(0, colon);
}

// Nothing on a machine that has no such group; writeAccountsFile then gets no group to give a new
// file.
std::optional<gid_t> serviceGroup() {
    if (const group* g = ::getgrnam("kelm-serve")) return g->gr_gid;
    return std::nullopt;
}

// Checks the name and reads the file before asking for a password, so nobody types one in vain.
// Every return before writeAccountsFile leaves the file alone.
int add(const InstructorOptions& o) {
    if (!validName(o.name))
        return fail("a name is 1 to 64 characters without blanks, control characters or ':'; nothing changed");
    std::vector<std::string> lines;
    std::string error;
    if (!readLines(o.file, lines, error)) return fail(error + "; nothing changed");
    const std::optional<std::string> first = readHiddenLine("Password: ");
    if (!first || first->empty()) return fail("no password given; nothing changed");
    if (!validPassword(*first)) return fail("a password is at most 1024 bytes on one line; nothing changed");
    const std::optional<std::string> second = readHiddenLine("Repeat the password: ");
    if (!second) return fail("the second entry of the password is missing; nothing changed");
    if (*second != *first) return fail("the two entries differ; nothing changed");
    const std::string hash = hashPassword(*first);
    if (hash.empty()) return fail("cannot hash the password; nothing changed");
    bool replaced = false;
    // The first line of that name is rewritten in its place, which keeps the order and the
    // comments. Comment lines have the empty name, and validName has already refused that, so they
    // cannot match here.
    for (std::string& line : lines)
        if (!replaced && nameOfLine(line) == o.name) {
            line = o.name + ":" + hash;
            replaced = true;
        }
    if (!replaced) lines.push_back(o.name + ":" + hash);
    if (const auto err = writeAccountsFile(o.file, lines, serviceGroup())) return fail(*err + "; nothing changed");
    std::fprintf(stderr, "kelm instructor: %s %s in %s (a yescrypt hash)\n", o.name.c_str(),
                 replaced ? "has a new password" : "is added", o.file.c_str());
    return kExitOk;
}

int remove(const InstructorOptions& o) {
    std::vector<std::string> lines;
    std::string error;
    if (!readLines(o.file, lines, error)) return fail(error + "; nothing changed");
    const std::size_t before = lines.size();
    // Every line of the name goes, so a name entered twice loses both lines.
    std::erase_if(lines, [&](const std::string& l) { return nameOfLine(l) == o.name; });
    // An equal count means that no line matched; the file is then not written at all.
    if (lines.size() == before) {
        std::fprintf(stderr, "kelm instructor: no account %s in %s; nothing changed\n", o.name.c_str(), o.file.c_str());
        return kExitNoSuchAccount;
    }
    if (const auto err = writeAccountsFile(o.file, lines, serviceGroup())) return fail(*err + "; nothing changed");
    std::fprintf(stderr, "kelm instructor: %s is removed from %s\n", o.name.c_str(), o.file.c_str());
    return kExitOk;
}

int list(const InstructorOptions& o) {
    std::string error;
    std::vector<std::string> warnings;
    const std::optional<Accounts> accounts = Accounts::load(o.file, error, &warnings);
    if (!accounts) return fail(error);
    for (const std::string& w : warnings) std::fprintf(stderr, "kelm instructor: %s: %s\n", o.file.c_str(), w.c_str());
    std::string out;
    for (const Account& a : accounts->all()) {
        // The search starts at 1 to pass the opening '$': in `$y$j9T$...` it finds the next one at
        // 2, and the method is `$y$`. A hash that does not begin with '$' becomes `DES`, which the
        // table below shows as `other`.
        const std::size_t end = a.hash.find('$', 1);
        const std::string method = a.hash.front() == '$' && end != std::string::npos ? a.hash.substr(0, end + 1) : "DES";
        const char* kind = method == "$y$"    ? "yescrypt"
                           : method == "$gy$" ? "gost-yescrypt"
                           : method == "$7$"  ? "scrypt"
                           : method == "$2b$" || method == "$2y$" || method == "$2a$" ? "bcrypt"
                           : method == "$6$"  ? "sha512crypt"
                           : method == "$5$"  ? "sha256crypt"
                                              : "other";
        out += a.name + "\t" + kind + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return finishStandardOutput("kelm instructor") ? kExitOk : kExitFailed;
}

}  // namespace

void addInstructorCommand(CLI::App& app, CommandAction& run) {
    // The callbacks run after this function has returned, so each holds a share of the options.
    // The subcommands fill the same object, which works because exactly one of them is required.
    auto o = std::make_shared<InstructorOptions>();
    CLI::App* cmd = app.add_subcommand("instructor", "the instructors' accounts of the server's room: add, remove, list");
    cmd->require_subcommand(1);
    // Has to come before the subcommands are added, since CLI11 passes this setting on when a
    // subcommand is created. An option that the subcommand does not know is then looked for in its
    // parent.
    cmd->fallthrough();
    cmd->footer(
        std::string("The accounts file (default ") + installationAccountsFile() +
        ", which kelm serve --instructors names) holds a line\n"
        "NAME:HASH per instructor; HASH is any crypt(3) hash libxcrypt checks, so that htpasswd -B\n"
        "may write the file too. add asks for the password twice (hidden on a terminal, otherwise two\n"
        "lines of standard input) and writes a yescrypt hash; a name already there gets the new one.\n"
        "Exit status: 0 done, 1 the file cannot be read or written (nothing changed), 2 wrong command\n"
        "line, 3 remove of a name that has no account.");
    const auto sub = [&](const char* name, const char* what, int (*body)(const InstructorOptions&), bool named) {
        CLI::App* s = cmd->add_subcommand(name, what);
        if (named) s->add_option("NAME", o->name, "the instructor's name")->required()->type_name("");
        s->add_option("--file", o->file, std::string("the accounts file (default ") + installationAccountsFile() + ")")
            ->type_name("FILE");
        // Parsing stores the action and does not run it. `run` is held by reference, so it must
        // live until the parsing is over.
        s->callback([o, &run, body] { run = [o, body] { return body(*o); }; });
    };
    sub("add", "adds an account, or gives it a new password (asked twice)", add, true);
    sub("remove", "removes an account", remove, true);
    sub("list", "the accounts' names and the kind of their hashes", list, false);
}

}  // namespace kelm
