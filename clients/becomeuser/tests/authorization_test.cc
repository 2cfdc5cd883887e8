// becomeuser: tokens, command entries and the decisions of the authorization files.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "becomeuser.h"

namespace becomeuser {
namespace {

TEST(Tokens, FirstTokenKeepsLeadingBlanks)
{
    struct Case {
        const char *line;
        const char *first;  // nullptr: none
        const char *second;
    } cases[] = {
        {"alice@R", "alice@R", nullptr},
        {"alice@R  \t ls", "alice@R", "ls"},
        {"  alice@R", "  alice@R", nullptr},
        {" \t ", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"alice@R *", "alice@R", "*"},
    };
    for (const auto &c : cases) {
        std::string line = c.line;
        size_t rest = 0;
        auto first = get_first_token(line, rest);
        ASSERT_EQ(first.has_value(), c.first != nullptr) << c.line;
        if (c.first == nullptr)
            continue;
        EXPECT_EQ(*first, c.first);
        auto second = get_next_token(line, rest);
        ASSERT_EQ(second.has_value(), c.second != nullptr) << c.line;
        if (c.second != nullptr) {
            EXPECT_EQ(*second, c.second);
        }
    }
}

TEST(Commands, EntriesResolveAgainstTheSearchPath)
{
    std::vector<std::string> cands;
    std::string err;
    ASSERT_TRUE(fcmd_resolve("/usr/bin/id", cands, err));
    EXPECT_EQ(cands, std::vector<std::string>{"/usr/bin/id"});
    ASSERT_TRUE(fcmd_resolve("ls", cands, err));
    EXPECT_EQ(cands, (std::vector<std::string>{"/bin/ls", "/local/bin/ls"}));
    EXPECT_FALSE(fcmd_resolve("bin/ls", cands, err));
    EXPECT_EQ(err, "Error: bad entry - bin/ls in .k5users file, must be either full path or just the cmd name\n");
}

TEST(Commands, Matching)
{
    bool match = false;
    std::string resolved, err;
    // A bare name matches the candidate that exists.
    EXPECT_FALSE(match_commands("ls", "ls", match, resolved, err));
    EXPECT_TRUE(match);
    EXPECT_EQ(resolved, "/bin/ls");
    // A full path matches a candidate exactly and is used unchanged, whether it exists or not.
    EXPECT_FALSE(match_commands("nosuchcmd-xyz", "/bin/nosuchcmd-xyz", match, resolved, err));
    EXPECT_TRUE(match);
    EXPECT_EQ(resolved, "/bin/nosuchcmd-xyz");
    // No candidate of that name.
    EXPECT_FALSE(match_commands("ls", "cat", match, resolved, err));
    EXPECT_FALSE(match);
    // Named but nowhere to be found.
    EXPECT_TRUE(match_commands("nosuchcmd-xyz", "nosuchcmd-xyz", match, resolved, err));
    EXPECT_FALSE(match);
    EXPECT_EQ(err, "Error: not found ->  /bin/nosuchcmd-xyz  /local/bin/nosuchcmd-xyz \n");
}

class AuthFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_init_context(&ctx), 0);
        char tmpl[] = "/tmp/becomeuser-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        init_auth_names(dir_);
        riv5_principal p = nullptr;
        ASSERT_EQ(riv5_parse_name(ctx, "alice@EXAMPLE.ORG", &p), 0);
        alice_.reset(p);
    }
    void TearDown() override
    {
        unlink(k5login_path.c_str());
        unlink(k5users_path.c_str());
        rmdir(dir_.c_str());
        alice_.reset();
        riv5_free_context(ctx);
        ctx = nullptr;
    }
    void write(const std::string &path, const std::string &text)
    {
        std::ofstream(path) << text;
    }
    Authz decide(const char *cmd)
    {
        Authz a;
        EXPECT_EQ(authorization(alice_.get(), "root", cmd, a), 0);
        return a;
    }
    std::string dir_;
    Principal alice_;
};

TEST_F(AuthFiles, K5loginLines)
{
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"alice@EXAMPLE.ORG\n", true},
        {"bob@EXAMPLE.ORG\nalice@EXAMPLE.ORG", true},
        {"alice@EXAMPLE.ORG extra\n", false},
        {"  alice@EXAMPLE.ORG\n", false},
        // Only the first line of the principal counts.
        {"alice@EXAMPLE.ORG extra\nalice@EXAMPLE.ORG\n", false},
        {"alice@OTHER.ORG\n", false},
    };
    for (const auto &c : cases) {
        write(k5login_path, c.text);
        Authz a = decide(nullptr);
        EXPECT_EQ(a.ok, c.ok) << c.text;
        // Any command is allowed to a principal of ".k5login".
        a = decide("/usr/bin/anything");
        EXPECT_EQ(a.ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.resolved.value_or(""), "/usr/bin/anything");
            EXPECT_FALSE(a.by_command_list);
        }
    }
}

TEST_F(AuthFiles, K5usersLines)
{
    struct Case {
        const char *text;
        const char *cmd;
        bool ok;
        const char *resolved;
        bool by_list;
    } cases[] = {
        {"alice@EXAMPLE.ORG\n", nullptr, true, nullptr, false},
        {"alice@EXAMPLE.ORG\n", "ls", false, nullptr, false},
        {"alice@EXAMPLE.ORG *\n", nullptr, true, nullptr, false},
        {"alice@EXAMPLE.ORG *\n", "/usr/bin/x", true, "/usr/bin/x", false},
        {"alice@EXAMPLE.ORG * ls\n", nullptr, false, nullptr, false},
        {"alice@EXAMPLE.ORG * ls\n", "ls", false, nullptr, false},
        {"alice@EXAMPLE.ORG ls\n", nullptr, false, nullptr, false},
        {"alice@EXAMPLE.ORG cat ls\n", "ls", true, "/bin/ls", true},
        {"alice@EXAMPLE.ORG ls\n", "/bin/ls", true, "/bin/ls", true},
        {"alice@EXAMPLE.ORG ls\n", "cat", false, nullptr, false},
        {"alice@EXAMPLE.ORG /usr/bin/id\n", "/usr/bin/id", true, "/usr/bin/id", true},
    };
    for (const auto &c : cases) {
        write(k5users_path, c.text);
        Authz a = decide(c.cmd);
        EXPECT_EQ(a.ok, c.ok) << c.text << " / " << (c.cmd ? c.cmd : "(login)");
        EXPECT_EQ(a.resolved.value_or(""), c.resolved ? c.resolved : "") << c.text;
        EXPECT_EQ(a.by_command_list, c.by_list) << c.text;
    }
}

TEST_F(AuthFiles, BadEntryGivesItsText)
{
    write(k5users_path, "alice@EXAMPLE.ORG bin/ls\n");
    Authz a = decide("ls");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error.value_or(""),
              "Error: bad entry - bin/ls in .k5users file, must be either full path or just the cmd name\n");
}

TEST_F(AuthFiles, ForeignOwnerAuthorizesNobody)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    write(k5login_path, "alice@EXAMPLE.ORG\n");
    ASSERT_EQ(chown(k5login_path.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(decide(nullptr).ok);
}

TEST_F(AuthFiles, NeitherFileMapsTheName)
{
    // alice@EXAMPLE.ORG does not map to root (the default realm is not EXAMPLE.ORG either).
    EXPECT_FALSE(decide(nullptr).ok);
    // A command with neither file is never authorized.
    EXPECT_FALSE(decide("/bin/ls").ok);
}

TEST(Expiry, ClockSkewCounts)
{
    ASSERT_EQ(riv5_init_context(&ctx), 0);
    riv5_timestamp now = 0;
    ASSERT_EQ(riv5_timeofday(ctx, &now), 0);
    riv5_deltat skew = riv5int_get_clockskew(ctx);
    riv5_ticket_times t = {};
    t.endtime = now - skew + 5;
    EXPECT_EQ(check_exp(t), 0);
    t.endtime = now - skew - 5;
    EXPECT_EQ(check_exp(t), RIV5KRB_AP_ERR_TKT_EXPIRED);
    riv5_free_context(ctx);
    ctx = nullptr;
}

}  // namespace
}  // namespace becomeuser
