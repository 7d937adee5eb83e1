// The instructor's commands as a user meets them: `kelm instructor add|remove|list` on an accounts
// file that htpasswd writes too, and `kelm journal export --xlsx` read back by openpyxl, a library
// that did not write it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "../journal/journal_fixture.h"
#include "journal/sqlite_store.h"
#include "serve/instructor/accounts.h"

namespace kelm {
namespace {

using namespace journal;

// Runs cmd through the shell and returns its whole standard output; its standard error is in the
// result only when cmd redirects it. The loop reads until end of file, so a long output cannot
// block the child on a full pipe. Throws when popen fails.
std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    // pclose waits for the shell to end and gives a wait status, not an exit code: exit 3 is
    // unpacked to 3, while a shell ended by a signal is reported as -1, which no exit code can
    // equal.
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The arguments go to the shell as they stand, so a caller must quote names with special
// characters. Standard error is joined in, which lets the tests look for refusals in the returned
// text.
std::string kelm(const std::string& args, int* status = nullptr) {
    return run(std::string(KELM_BINARY) + " " + args + " 2>&1", status);
}

// The same with `input` on its standard input (no terminal).
std::string kelm(const std::string& args, const std::string& input, const TempFolder& tmp, int* status) {
    // The file is overwritten by each call. The unnamed stream on the next line is destroyed at
    // the end of its statement, so the input is flushed to disk before the command reads it.
    const std::string in = tmp / "input";
    std::ofstream(in) << input;
    return run(std::string(KELM_BINARY) + " " + args + " <" + in + " 2>&1", status);
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(InstructorCommandE2E, AddRemoveListWithAnAccountOfHtpasswd) {
    TempFolder tmp;
    const std::string file = tmp / "instructors";
    int status = -1;
    // The password twice on standard input (no terminal): a yescrypt line.
    kelm("instructor add 'Иванова' --file " + file, "пароль один\nпароль один\n", tmp, &status);
    EXPECT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits: the owner may read and write, the group only read, others
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // An administrator adds another with htpasswd -B (bcrypt); the file stays one both can write.
    run("htpasswd -B -b -C 5 " + file + " petrov 'pw two' 2>&1", &status);
    ASSERT_EQ(status, 0) << "htpasswd is among the dependencies";
    // An exact comparison: the order of the lines counts, and any extra message on standard error
    // would fail it too.
    EXPECT_EQ(kelm("instructor list --file " + file, &status), "Иванова\tyescrypt\npetrov\tbcrypt\n");
    std::string error;
    auto accounts = serve::instructor::Accounts::load(file, error);
    ASSERT_TRUE(accounts) << error;
    EXPECT_TRUE(accounts->check("Иванова", "пароль один"));
    EXPECT_TRUE(accounts->check("petrov", "pw two"));
    EXPECT_FALSE(accounts->check("petrov", "пароль один"));
    // Two entries that differ, an empty one, a bad name: nothing changes.
    const std::string before = slurp(file);
    // The expected exit status tells the refusals apart: 1 for a bad entry or name, 3 for an
    // unknown account, 2 for a missing argument.
    const struct {
        std::string args, input;
        int status;
        const char* said;
    } refused[] = {
        {"instructor add x --file " + file, "one\ntwo\n", 1, "the two entries differ"},
        {"instructor add x --file " + file, "\n\n", 1, "no password given"},
        {"instructor add 'a:b' --file " + file, "one\none\n", 1, "a name is 1 to 64 characters"},
        {"instructor remove nobody --file " + file, "", 3, "no account nobody"},
        {"instructor add", "", 2, "NAME is required"},
    };
    for (const auto& c : refused) {
        const std::string out = kelm(c.args, c.input, tmp, &status);
        EXPECT_EQ(status, c.status) << c.args;
        EXPECT_NE(out.find(c.said), std::string::npos) << c.args << ": " << out;
    }
    EXPECT_EQ(slurp(file), before);
    // A new password for the same name replaces its line; remove takes it away.
    kelm("instructor add petrov --file " + file, "new one\nnew one\n", tmp, &status);
    EXPECT_EQ(status, 0);
    // Loaded anew to check what the command left in the file. The count of 2 below shows that the
    // line of petrov was replaced, not added a second time.
    accounts = serve::instructor::Accounts::load(file, error);
    EXPECT_TRUE(accounts->check("petrov", "new one"));
    EXPECT_FALSE(accounts->check("petrov", "pw two"));
    EXPECT_EQ(accounts->all().size(), 2u);
    kelm("instructor remove petrov --file " + file, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kelm("instructor list --file " + file, &status), "Иванова\tyescrypt\n");
}

TEST(InstructorCommandE2E, TheJournalsWorkbookReadBackByOpenpyxl) {
    // A failed import prints a traceback ending in ModuleNotFoundError, which contains the
    // searched word; a successful one prints nothing.
    if (run("/usr/bin/python3 -c 'import openpyxl' 2>&1").find("Error") != std::string::npos)
        FAIL() << "python3-openpyxl is among the dependencies";
    TempFolder tmp;
    const std::string path = tmp / "journal.sqlite";
    {
        // The store lives in its own block, so it is destroyed before the separate kelm process
        // opens the journal.
        SqliteStore store(path, SqliteStore::Mode::Write);
        store.write(sampleRoad("Иванов И.И.", "ТЭ-41", 213, 1798107488000000));
        // A later, failed road of the same student: his best road stays the first.
        auto failed = sampleRoad("иванов и.и.", "ТЭ-41", 213, 1798111088000000, 2);
        // The event reuses the road of the first one, so the failed verification belongs to this
        // same road and does not start another.
        failed.push_back(Event{failed[0].road, 3, 1798111098000000, VerificationDone{false, {"g1", "t1Mean"}, {}}});
        store.write(failed);
        // A name that begins like a formula must arrive as text: the script prints openpyxl's data
        // type, "s" for a string where a formula would give "f".
        store.write(sampleRoad("=HYPERLINK(\"http://x\")", "ТЭ-41", 305, 1798107488000000));
        // A sheet name may not contain / : [ or ], so each becomes an underscore: G/2:[a] is
        // expected as G_2__a_.
        store.write(sampleRoad("Smith", "G/2:[a]", 101, 1798107488000000));
    }
    const std::string book = tmp / "journal.xlsx";
    int status = -1;
    const std::string said = kelm("journal export --xlsx " + book + " --journal " + path, &status);
    ASSERT_EQ(status, 0) << said;
    const std::string script = tmp / "read.py";
    std::ofstream(script) << R"(import sys, datetime, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print("sheets", "|".join(wb.sheetnames))
ws = wb["roads"]
print("frozen", ws.freeze_panes, "filter", ws.auto_filter.ref)
head = [c.value for c in ws[1]]
for row in ws.iter_rows(min_row=2):
    v = {head[i]: c for i, c in enumerate(row)}
    print("road", v["student"].value, v["student"].data_type, v["group"].value, v["variant"].value,
          type(v["variant"].value).__name__, v["verification"].value, v["Fopt"].value,
          type(v["Fopt"].value).__name__, isinstance(v["date"].value, datetime.datetime))
for name in wb.sheetnames[1:]:
    ws = wb[name]
    print("group", name, ws.freeze_panes, [c.value for c in ws[1]])
    for row in ws.iter_rows(min_row=2, values_only=True):
        print("best", *row[:5], row[6])
)";
    const std::string out = run("/usr/bin/python3 " + script + " " + book + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // A1:Z5 is the header and the four roads. The last line joins both spellings of Иванов: 1 try
    // and 1.61 come from his best road, 2 is the number of his roads. The script skips row[5], the
    // date.
    const char* expected[] = {
        "sheets roads|G_2__a_|ТЭ-41\n",
        "frozen A2 filter A1:Z5\n",
        "road Иванов И.И. s ТЭ-41 213 int first try 1.61 float True\n",
        "road иванов и.и. s ТЭ-41 213 int failed None NoneType True\n",
        "road =HYPERLINK(\"http://x\") s ТЭ-41 305 int first try 1.61 float True\n",
        "group ТЭ-41 A2 ['student', 'variant', 'verification', 'tries', 'Fopt', 'date', 'roads']\n",
        "best =HYPERLINK(\"http://x\") 305 first try 1 1.61 1\n",
        "best Иванов И.И. 213 first try 1 1.61 2\n",
    };
    for (const char* e : expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\nin:\n" << out;
}

}  // namespace
}  // namespace kelm
