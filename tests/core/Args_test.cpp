/*
 * Checks how command line words become name and value pairs, and how settings read those pairs
 * before falling back to their defaults. The argument list is one global list: Args_Init and
 * Args_Add fill it, lookups walk it from the front, and Args_Dispose empties it. The tests that
 * fill it therefore dispose of it before they end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Args.h"
#include "core/Settings.h"
#include "tests/support/TestSupport.h"

namespace {
// Copies names and values in link order, so one comparison checks order, duplicates and length
// together.
std::vector<std::pair<std::string, std::string>> All() {
    std::vector<std::pair<std::string, std::string>> v;
    for (LinkedListNode* n = g_Args.first; n; n = n->next) {
        auto* a = static_cast<Args*>(n->item);
        v.emplace_back(a->name, a->value);
    }
    return v;
}
}  // namespace

TEST(Args, SplitsAtFirstEqualsElseFirstColon) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::pair<std::string, std::string>> expect;
    };
    // An equals sign wins even after a colon: "host:a=b" gives "host:a" and "b". The program's own
    // path is stored as app_path and then split like any other word.
    const std::vector<Case> cases = {
        {{"prog", "filename=a:b"}, {{"app_path", "prog"}, {"prog", ""}, {"filename", "a:b"}}},
        {{"prog", "host:a=b"}, {{"app_path", "prog"}, {"prog", ""}, {"host:a", "b"}}},
        {{"prog", "daemon=1"}, {{"app_path", "prog"}, {"prog", ""}, {"daemon", "1"}}},
        {{"prog", "daemon:x"}, {{"app_path", "prog"}, {"prog", ""}, {"daemon", "x"}}},
        {{"prog", "=v", ":w", "k="}, {{"app_path", "prog"}, {"prog", ""}, {"", "v"}, {"", "w"}, {"k", ""}}},
        {{"./a:b"}, {{"app_path", "./a:b"}, {"./a", "b"}}},
        {{}, {{"app_path", "./VivaZudizovaza"}}},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const std::string& s : c.argv) argv.push_back(const_cast<char*>(s.c_str()));
        Args_Init(static_cast<int>(argv.size()), argv.empty() ? nullptr : argv.data());
        EXPECT_EQ(c.expect, All());
    }
    Args_Dispose();
    EXPECT_EQ(0u, g_Args.count);
}

TEST(Args, LookupsTakeTheFirstMatch) {
    const char* argv[] = {"prog", "x=1", "x=2", "daemon"};
    Args_Init(4, const_cast<char**>(argv));
    EXPECT_EQ(1, Args_Exist("x"));
    EXPECT_STREQ("1", Args_Read("x"));
    EXPECT_EQ(1, Args_Exist("daemon"));
    EXPECT_STREQ("", Args_Read("daemon"));
    EXPECT_EQ(0, Args_Exist("y"));
    EXPECT_STREQ("", Args_Read("y"));
    EXPECT_EQ(nullptr, Args_Get("y"));
    Args_Dispose();
}

TEST(Settings, CommandLineOverridesDefaultAndEmptyDisables) {
    Args_Dispose();
    EXPECT_STREQ("53", Settings_Get("dns_port"));
    EXPECT_EQ(53, Settings_GetInt("dns_port", 0, 1, 65535));
    ASSERT_EQ(0, Args_Add("dns_port", "5353"));
    EXPECT_EQ(5353, Settings_GetInt("dns_port", 0, 1, 65535));
    ASSERT_EQ(0, Args_Add("dns_server", ""));
    EXPECT_EQ(0, Settings_IsSet("dns_server"));
    // Lookups take the first match, so 70000 would stay hidden behind 5353 without this.
    Args_Dispose();
    ASSERT_EQ(0, Args_Add("dns_port", "70000"));
    // 70000 lies outside 1 to 65535, so the caller's fallback -7 comes back, not the nearest bound
    // or the default 53.
    EXPECT_EQ(-7, Settings_GetInt("dns_port", -7, 1, 65535));
    Args_Dispose();
    vz::test::CaptureStdout out;
    EXPECT_STREQ("", Settings_Get("no_such_setting"));
    EXPECT_NE(std::string::npos, out.Stop().find("unknown setting \"no_such_setting\""));
}

TEST(Settings, EverySettingIsDocumentedInTheReadme) {
    std::string readme = vz::test::ReadFile(std::string(vz::test::SourceDir()) + "/README.md");
    ASSERT_FALSE(readme.empty());
    size_t count = 0;
    const SettingInfo* list = Settings_List(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; i++) {
        std::string row = std::string("| `") + list[i].name + "` | `" + list[i].defaultValue + "` |";
        EXPECT_NE(std::string::npos, readme.find(row)) << "README lacks the row starting " << row;
    }
}
