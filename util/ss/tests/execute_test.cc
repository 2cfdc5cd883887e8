// Running lines: request lookup over the tables, names and aliases, shell escapes, messages
// reported under the request name, and the error table.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// What the last request call saw.
struct call {
    std::string table;
    std::vector<std::string> words;
    std::string name;  // ss_name during the call
    void *info = nullptr;
    bool terminated = false;
};
// Handlers are plain functions without access to the fixture, so they leave their observations in
// this global, which has to be emptied before each check.
std::vector<call> calls;

// The template argument gives each table its own handler from one body, so the recorded letter
// tells which table won the lookup.
template <char Table>
void record(int32_t argc, char **argv, int32_t sci_idx, void *info) {
    call c;
    c.table = std::string(1, Table);
    // The words point into the line buffer of the caller, which is gone once the line has run, so
    // they are copied into strings.
    for (int32_t i = 0; i < argc; i++)
        c.words.emplace_back(argv[i]);
    c.terminated = argv[argc] == nullptr;
    char *name = ss_name(sci_idx);
    c.name = name;
    free(name);
    c.info = info;
    calls.push_back(c);
}

// Reports an error from inside a request, the moment when the message prefix should include the
// request name.
void complain(int32_t argc, char **argv, int32_t sci_idx, void *) {
    ss_perror(sci_idx, SS_ERR_UNIMPLEMENTED, "while complaining");
}

const char *const a_get[] = {"get_principal", "getprinc", nullptr};
const char *const a_hidden[] = {"hidden", nullptr};
const char *const a_complain[] = {"complain", "moan", nullptr};
const char *const a_quit[] = {"quit", "exit", "q", nullptr};
const request_entry a_entries[] = {
    {a_get, record<'A'>, "Get principal", 0},
    {a_hidden, record<'A'>, "Hidden", SS_OPT_DONT_LIST},
    {a_complain, complain, "Complain", 0},
    {a_quit, ss_quit, "Exit program.", 0},
    {nullptr, nullptr, nullptr, 0},
};
const request_table table_a = {SS_RQT_TBL_V2, a_entries};

// This name is also an alias in table A, so the result of running it depends on the search order
// alone.
const char *const b_get[] = {"getprinc", nullptr};
const char *const b_only[] = {"only_b", nullptr};
const request_entry b_entries[] = {
    {b_get, record<'B'>, "Shadowed", 0},
    {b_only, record<'B'>, "Only in B", 0},
    {nullptr, nullptr, nullptr, 0},
};
const request_table table_b = {SS_RQT_TBL_V2, b_entries};

// Only its address matters: it shows that the info pointer given at creation reaches the handler
// unchanged.
int info_marker;

class ExecuteTest : public ::testing::Test {
protected:
    // Each test gets a new invocation. Indexes of deleted ones are not reused, so `idx` grows from
    // test to test and can only be checked for being at least 1.
    void SetUp() override {
        int32_t code = -1;
        idx = ss_create_invocation("prog", "5.0", &info_marker, &table_a, &code);
        ASSERT_EQ(code, 0);
        ASSERT_GE(idx, 1);
        // Position 1 puts B behind A, so A answers for names that both tables have.
        ss_add_request_table(idx, &table_b, 1, &code);
        ASSERT_EQ(code, 0);
        calls.clear();
    }
    void TearDown() override { ss_delete_invocation(idx); }

    int32_t run(const std::string &line) {
        // Splitting rewrites the line in place, so the handler needs a writable copy rather than
        // the literal.
        std::string buf = line;
        return ss_execute_line(idx, buf.data());
    }

    int32_t idx = 0;
};

struct lookup_case {
    const char *line;
    int32_t result;
    const char *table;  // null: no request runs
    std::vector<std::string> words;
    const char *name;
};

// In the alias case the leading blanks are skipped, the tab ends the first word and the quotes
// keep "bob smith" whole, giving three words. A pair of quotes with nothing between them is still
// one empty word and so fails the lookup, while an empty or blank line has no words and counts as
// success.
const lookup_case lookup_cases[] = {
    {"get_principal alice", 0, "A", {"get_principal", "alice"}, "prog (get_principal)"},
    // An alias runs the same request; word 0 is the name as typed, messages use the primary name.
    {"  getprinc\t\"bob smith\" x", 0, "A", {"getprinc", "bob smith", "x"}, "prog (get_principal)"},
    {"only_b", 0, "B", {"only_b"}, "prog (only_b)"},
    // A request the listing skips still runs.
    {"hidden 1", 0, "A", {"hidden", "1"}, "prog (hidden)"},
    // Matching is exact and case-sensitive; no abbreviations.
    {"GETPRINC", SS_ERR_NOT_FOUND, nullptr, {}, nullptr},
    {"get", SS_ERR_NOT_FOUND, nullptr, {}, nullptr},
    {"get_principals", SS_ERR_NOT_FOUND, nullptr, {}, nullptr},
    {"nosuch arg", SS_ERR_NOT_FOUND, nullptr, {}, nullptr},
    {"\"\"", SS_ERR_NOT_FOUND, nullptr, {}, nullptr},
    {"", 0, nullptr, {}, nullptr},
    {" \t ", 0, nullptr, {}, nullptr},
};

TEST_F(ExecuteTest, LooksRequestsUpByNameAndAlias) {
    for (const lookup_case &c : lookup_cases) {
        calls.clear();
        EXPECT_EQ(run(c.line), c.result) << c.line;
        if (c.table == nullptr) {
            EXPECT_TRUE(calls.empty()) << c.line;
            continue;
        }
        // This stops the test before `calls[0]` is read from an empty vector.
        ASSERT_EQ(calls.size(), 1u) << c.line;
        EXPECT_EQ(calls[0].table, c.table) << c.line;
        EXPECT_EQ(calls[0].words, c.words) << c.line;
        EXPECT_EQ(calls[0].name, c.name) << c.line;
        EXPECT_TRUE(calls[0].terminated);
        EXPECT_EQ(calls[0].info, &info_marker);
        // Between requests the name is the subsystem's alone.
        char *name = ss_name(idx);
        EXPECT_STREQ(name, "prog");
        free(name);
        EXPECT_EQ(_ss_table[idx]->request_name, nullptr);
    }
}

TEST_F(ExecuteTest, TablesAreSearchedInOrder) {
    int32_t code = -1;
    ss_delete_request_table(idx, &table_b, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run("only_b"), SS_ERR_NOT_FOUND);
    // A second removal must fail, which shows that the first one really took the table out.
    ss_delete_request_table(idx, &table_b, &code);
    EXPECT_EQ(code, SS_ERR_NO_TABLE);
    // Put B first: now its getprinc wins.
    ss_add_request_table(idx, &table_b, 0, &code);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(run("getprinc"), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].table, "B");
}

TEST_F(ExecuteTest, ReportsCarryTheRequestName) {
    sstest::report_capture reports;
    // The result says only that a request was found and run; what the handler reports does not
    // change it. The alias "moan" is typed so that the prefix below proves the primary name is
    // used.
    EXPECT_EQ(run("moan"), 0);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].whoami, "prog (complain)");
    EXPECT_EQ(reports.reports()[0].code, SS_ERR_UNIMPLEMENTED);
    EXPECT_EQ(reports.reports()[0].text, "while complaining");
    // The request has returned, so the same call now carries the bare subsystem name.
    ss_perror(idx, 0, "between requests");
    ASSERT_EQ(reports.reports().size(), 2u);
    EXPECT_EQ(reports.reports()[1].whoami, "prog");
    EXPECT_EQ(reports.reports()[1].code, 0);
}

TEST_F(ExecuteTest, UnbalancedQuotesRunNothing) {
    sstest::report_capture reports;
    // The result is 0, as for an empty line, so only the report and the empty `calls` show that
    // the line was rejected. No request had been chosen yet, hence the plain "prog" prefix.
    EXPECT_EQ(run("get_principal \"alice"), 0);
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].text, "Unbalanced quotes in command line");
    EXPECT_EQ(reports.reports()[0].whoami, "prog");
}

TEST_F(ExecuteTest, ExecuteCommandRunsASplitLine) {
    char w0[] = "getprinc", w1[] = "two words";
    // The words are already separate, so the blank in the second one must not split it again.
    char *argv[] = {w0, w1, nullptr};
    EXPECT_EQ(ss_execute_command(idx, argv), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].words, (std::vector<std::string>{"getprinc", "two words"}));
    char u0[] = "unknown";
    char *unknown[] = {u0, nullptr};
    EXPECT_EQ(ss_execute_command(idx, unknown), SS_ERR_NOT_FOUND);
}

TEST_F(ExecuteTest, QuitSetsAbort) {
    EXPECT_EQ(_ss_table[idx]->abort, 0);
    EXPECT_EQ(run("q"), 0);
    EXPECT_EQ(_ss_table[idx]->abort, 1);
    EXPECT_EQ(_ss_table[idx]->exit_code, 0);
    // Zero is also the initial exit code, so a different value is needed to show that the code is
    // stored.
    ss_abort_subsystem(idx, 7);
    EXPECT_EQ(_ss_table[idx]->exit_code, 7);
}

class ShellEscapeTest : public ExecuteTest {
protected:
    void SetUp() override {
        ExecuteTest::SetUp();
        // `mkdtemp` replaces the X characters in place, so the template must be a writable array,
        // and the finished name is copied out of it.
        char tmpl[] = "/tmp/ss_escape_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + dir;
        (void)!system(cmd.c_str());
        ExecuteTest::TearDown();
    }
    bool exists(const std::string &name) {
        struct stat st;
        return stat((dir + "/" + name).c_str(), &st) == 0;
    }
    std::string dir;
};

TEST_F(ShellEscapeTest, RunsTheRestOfTheLineThroughTheShell) {
    // Blanks before the "!" are skipped. The shell leaves with status 3 and the result is still 0,
    // so the command's own status is not passed on.
    EXPECT_EQ(run("  \t!touch " + dir + "/made; exit 3"), 0);
    EXPECT_TRUE(exists("made"));
    EXPECT_TRUE(calls.empty());
    // The rest of the line is not split: quotes and words reach the shell as typed.
    EXPECT_EQ(run("!touch \"" + dir + "/with blank\""), 0);
    EXPECT_TRUE(exists("with blank"));
    // An escape with nothing after it is accepted too.
    EXPECT_EQ(run("!"), 0);
}

TEST_F(ShellEscapeTest, RefusedWhenDisabled) {
    // The table exposes the live record, so setting the bit here affects the next line. It
    // disappears with this test's invocation.
    _ss_table[idx]->flags |= SS_INV_NO_ESCAPES;
    EXPECT_EQ(run("!touch " + dir + "/never"), SS_ERR_ESCAPE_DISABLED);
    // The error code alone would not prove that the command was held back, so the missing file is
    // checked as well.
    EXPECT_FALSE(exists("never"));
}

struct message_case {
    long code;
    const char *message;
};

// The numbers are written out because callers may depend on them: they run on from 748800, so
// SS_ERR_NOT_FOUND at offset 4 is 748804. Inserting a message in the middle would shift all later
// codes.
TEST(ErrorTable, CodesAndMessages) {
    const message_case table[] = {
        {748800, "Subsystem aborted"},
        {748801, "Version mismatch"},
        {748802, "No current invocation"},
        {748803, "No info directory"},
        {748804, "Command not found"},
        {748805, "Command line aborted"},
        {748806, "End-of-file reached"},
        {748807, "Permission denied"},
        {748808, "Request table not found"},
        {748809, "No info available"},
        {748810, "Shell escapes are disabled"},
        {748811, "Sorry, this request is not yet implemented"},
    };
    // No invocation is created in this test, so the table has to be registered here before
    // `error_message` can find its texts.
    initialize_ss_error_table();
    for (const message_case &c : table)
        EXPECT_STREQ(error_message(c.code), c.message) << c.code;
    EXPECT_EQ(SS_ERR_ABORTED, 748800);
    EXPECT_EQ(SS_ERR_NOT_FOUND, 748804);
    EXPECT_EQ(SS_ERR_EOF, 748806);
    EXPECT_EQ(SS_ERR_ESCAPE_DISABLED, 748810);
    EXPECT_EQ(SS_ERR_UNIMPLEMENTED, 748811);
}

}  // namespace
