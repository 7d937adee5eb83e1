// The instructors' accounts file: every hash libxcrypt checks, lines it cannot use left out with a
// warning, and a check that says only yes or no.
#include <crypt.h>
#include <gtest/gtest.h>

#include "serve/instructor/accounts.h"
#include "commands/journal_workbook.h"

namespace kelm::serve::instructor {
namespace {

// A count of 0 takes the method's default cost, and with null random bytes libxcrypt draws the
// salt from the system, so the hashes differ from run to run. crypt() answers in a buffer that its
// next call overwrites; returning a std::string copies the hash out first.
std::string hashWith(const char* prefix, const char* password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting), nullptr) << prefix;
    return crypt(password, setting);
}

TEST(InstructorAccounts, EveryKindOfHashLibxcryptChecks) {
    const std::string text =
        "# the room's instructors\n"
        "\n"
        "ivanova:" + hashPassword("один") + "\n" +
        // as htpasswd -B -C 5 writes it
        "petrov:$2y$05$34qmCv1OkoczMDSUcPLgdexwj4KONzbiAanZwrZC/qGLIfYtFMLlS\r\n"
        "sidorov:" + hashWith("$6$", "три") + "\n" +
        "kozlov:" + hashWith("$2b$", "четыре") + "\n" +
        "md5:$apr1$abcdefgh$0123456789abcdefghijkl\n"
        "no colon here\n"
        "bad name:" + hashPassword("x") + "\n" +
        "ivanova:" + hashPassword("again") + "\n";
    std::vector<std::string> warnings;
    const Accounts a = Accounts::fromText(text, &warnings);
    ASSERT_EQ(a.all().size(), 4u);
    // "again" is the password of ivanova's second line: its refusal shows that a repeated name
    // does not replace the first hash. "Ivanova" with a capital is another name.
    const struct {
        const char* name;
        const char* password;
        bool ok;
    } cases[] = {
        {"ivanova", "один", true},   {"ivanova", "again", false}, {"petrov", "pw2", true},
        {"petrov", "pw", false},     {"sidorov", "три", true},    {"kozlov", "четыре", true},
        {"Ivanova", "один", false},  {"nobody", "один", false},   {"md5", "x", false},
        {"ivanova", "", false},      {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(a.check(c.name, c.password), c.ok) << c.name << " " << c.password;
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0], "line 7: the hash of md5 is not one libxcrypt checks, left out");
    EXPECT_EQ(warnings[1], "line 8: not NAME:HASH, left out");
    EXPECT_EQ(warnings[2], "line 9: not a name an account may have, left out");
    EXPECT_EQ(warnings[3], "line 10: ivanova again, left out (the first line counts)");
}

TEST(InstructorAccounts, NamesAndPasswords) {
    for (const char* name : {"ivanova", "Иванова", "a.b-c_d", "x"}) EXPECT_TRUE(validName(name)) << name;
    // A lone \xff is not valid UTF-8, and 65 letters are too many.
    for (const std::string& name : {std::string(), std::string("a b"), std::string("a:b"), std::string("a\tb"),
                                    std::string("\xff"), std::string(65, 'a')})
        EXPECT_FALSE(validName(name)) << name;
    EXPECT_TRUE(validPassword("a b c"));
    EXPECT_FALSE(validPassword(""));
    EXPECT_FALSE(validPassword("a\nb"));
    EXPECT_EQ(hashPassword("x").rfind("$y$", 0), 0u);
}

}  // namespace
}  // namespace kelm::serve::instructor

namespace kelm::journal {
namespace {

TEST(JournalWorkbook, SheetNamesOfGroups) {
    // Names are compared with the taken ones without regard to case, Cyrillic included, and a
    // clash gets " 2". The last name is cut to 28 characters, not bytes: a cut by bytes could
    // split a Cyrillic letter.
    const struct {
        const char* group;
        std::vector<std::string> taken;
        const char* name;
    } cases[] = {
        {"ТЭ-41", {"roads"}, "ТЭ-41"},
        {"G/2:[a]*?\\", {}, "G_2__a____"},
        {"Roads", {"roads"}, "Roads 2"},
        {"тэ-41", {"roads", "ТЭ-41"}, "тэ-41 2"},
        {"", {}, "-"},
        {"'quoted'", {}, "quoted"},
        {"Группа с очень длинным названием номер 1", {}, "Группа с очень длинным назва"},
    };
    for (const auto& c : cases) EXPECT_EQ(sheetName(c.group, c.taken), c.name) << c.group;
}

}  // namespace
}  // namespace kelm::journal
