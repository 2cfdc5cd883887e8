// The request listing through the pager, its layout, and the help request.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

void noop(int32_t, char **, int32_t, void *) {}

// Each request's names form one null-terminated array, and the listing prints them joined by a
// comma and a blank: 13 + 2 + 8 = 23 characters here.
const char *const n_get[] = {"get_principal", "getprinc", nullptr};
const char *const n_del[] = {"delete_principal", "delprinc", nullptr};
const char *const n_24[] = {"abcdefghij", "klmnopqrstu", nullptr};  // 10 + 2 + 11 = 23
const char *const n_25[] = {"abcdefghij", "klmnopqrstuv", nullptr}; // 24: a line of its own
// This entry is marked SS_OPT_DONT_LIST and has no row in expected_listing, so a listing that
// showed it would fail every full comparison.
const char *const n_hidden[] = {"secret", nullptr};
const char *const n_list[] = {"list_requests", "lr", "?", nullptr};
const char *const n_help[] = {"help", nullptr};
const request_entry entries[] = {
    {n_get, noop, "Get principal", 0},
    {n_del, noop, "Delete principal", 0},
    {n_24, noop, "Twenty-three", 0},
    {n_25, noop, "Twenty-four", 0},
    {n_hidden, noop, "Not listed", SS_OPT_DONT_LIST},
    {n_list, ss_list_requests, "List available requests.", 0},
    {n_help, ss_help, "Show help.", 0},
    {nullptr, nullptr, nullptr, 0},
};
const request_table table = {SS_RQT_TBL_V2, entries};

const char *const n_extra[] = {"extra", nullptr};
const request_entry extra_entries[] = {{n_extra, noop, "From the second table", 0},
                                       {nullptr, nullptr, nullptr, 0}};
const request_table extra_table = {SS_RQT_TBL_V2, extra_entries};

const std::string blanks25(25, ' ');
// Help texts start in column 25, counted from 0. Names of up to 23 characters are padded to it,
// leaving at least two blanks: "list_requests, lr, ?" has 20 and gets 5. Longer names, such as the
// 26 of "delete_principal, delprinc", end their line, and the help text follows on the next after
// 25 blanks.
const std::string expected_listing =
    "Available lister requests:\n\n"
    "get_principal, getprinc  Get principal\n"
    "delete_principal, delprinc\n" +
    blanks25 + "Delete principal\n"
    "abcdefghij, klmnopqrstu  Twenty-three\n"
    "abcdefghij, klmnopqrstuv\n" +
    blanks25 + "Twenty-four\n"
    "list_requests, lr, ?     List available requests.\n"
    "help                     Show help.\n"
    "extra                    From the second table\n";

class ListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        int32_t code = -1;
        idx = ss_create_invocation("lister", "5.0", nullptr, &table, &code);
        ASSERT_EQ(code, 0);
        // Position 99 lies far past the single table present. The call must still succeed, and
        // expected_listing wants this table's row last.
        ss_add_request_table(idx, &extra_table, 99, &code);
        ASSERT_EQ(code, 0);
        // The pager name and PAGER are process-wide, so both are cleared before and after each
        // test to keep one test's choice out of the next.
        _ss_pager_name = nullptr;
        unsetenv("PAGER");
    }
    void TearDown() override {
        ss_delete_invocation(idx);
        _ss_pager_name = nullptr;
        unsetenv("PAGER");
    }
    std::string run(const std::string &line) {
        sstest::stdout_capture out;
        // ss_execute_line takes a writable buffer, so it works on a copy and the line stays intact
        // for the failure message.
        std::string buf = line;
        EXPECT_EQ(ss_execute_line(idx, buf.data()), 0) << line;
        return out.text();
    }
    int32_t idx = 0;
};

TEST_F(ListingTest, ThroughThePagerNamedByPager) {
    setenv("PAGER", "cat", 1);
    EXPECT_EQ(run("?"), expected_listing);
    EXPECT_EQ(run("lr ignored arguments"), expected_listing);
}

TEST_F(ListingTest, ThroughTheProgramsOwnPagerName) {
    // _ss_pager_name points at this local array, which is gone once the test body returns;
    // TearDown sets the pointer back to null.
    char pager[] = "cat";
    _ss_pager_name = pager;
    setenv("PAGER", "/nonexistent/elsewhere", 1);
    EXPECT_EQ(run("list_requests"), expected_listing);
}

TEST_F(ListingTest, DefaultPagerIsMore) {
    if (system("command -v more >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no more(1) on this machine";
    // more copies its input unchanged when its output is not a terminal.
    EXPECT_EQ(run("?"), expected_listing);
}

TEST_F(ListingTest, MissingPagerProgramFallsBackToACopy) {
    setenv("PAGER", "/nonexistent/pager", 1);
    EXPECT_EQ(run("?"), expected_listing);
}

TEST_F(ListingTest, PagerThatCannotStartMeansStandardOutput) {
    // Use up every descriptor so that the pipe to the pager cannot be made.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    setenv("PAGER", "cat", 1);
    // The capture needs descriptors of its own, so it is set up before the limit drops. That is
    // also why run(), which makes its capture inside, is not used here.
    sstest::stdout_capture out;
    struct rlimit low = saved;
    // Only the soft limit changes, so it can be raised again afterwards, and a low value keeps the
    // filling loop short.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // The loop ends when open returns -1, which is when no descriptor is left.
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    char line[] = "?";
    int32_t result = ss_execute_line(idx, line);
    // The descriptors must be free again before text() opens the captured file; the result is kept
    // until then and checked afterwards.
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(fillers.empty());
    EXPECT_EQ(out.text(), expected_listing);
}

// A pager that leaves before reading anything must not end the program (SIGPIPE).
TEST_F(ListingTest, PagerThatQuitsEarly) {
    // The table stays registered until TearDown deletes the invocation, after this body's locals
    // are gone, so everything it points to is static.
    static std::vector<std::string> help_texts;
    static std::vector<request_entry> many;
    static const char *const n_many[] = {"many", nullptr};
    // Each row takes 25 + 990 + 1 = 1016 bytes, about 203,000 for 200 rows. That is more than a
    // pipe normally holds, so the writer cannot finish before the pager has gone.
    help_texts.assign(200, std::string(990, 'h'));
    many.clear();
    for (const std::string &h : help_texts)
        many.push_back({n_many, noop, h.c_str(), 0});
    many.push_back({nullptr, nullptr, nullptr, 0});
    static request_table big;
    // The address is taken after the last push_back, because growth of the vector would move the
    // entries.
    big = {SS_RQT_TBL_V2, many.data()};
    int32_t code = -1;
    ss_add_request_table(idx, &big, 0, &code);
    ASSERT_EQ(code, 0);
    // The program true exits without reading its input or printing anything, hence the empty text
    // expected below.
    setenv("PAGER", "true", 1);
    struct sigaction before, after;
    // A null new action only queries the setting. The two queries show that the listing leaves the
    // handler for SIGPIPE as it found it.
    sigaction(SIGPIPE, nullptr, &before);
    std::string text = run("?");
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(text, "");
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST_F(ListingTest, LongHelpTextIsCut) {
    static std::string long_help(2000, 'x');
    static const char *const n_long[] = {"long", nullptr};
    static const request_entry long_entries[] = {{n_long, noop, long_help.c_str(), 0},
                                                 {nullptr, nullptr, nullptr, 0}};
    static const request_table long_table = {SS_RQT_TBL_V2, long_entries};
    int32_t code = -1;
    // With both fixture tables removed, the one long entry is all there is to list, and "?" is no
    // longer a request that a line could name.
    ss_delete_request_table(idx, &table, &code);
    ss_delete_request_table(idx, &extra_table, &code);
    ss_add_request_table(idx, &long_table, 0, &code);
    setenv("PAGER", "cat", 1);
    EXPECT_EQ(run("long"), "");
    // ss_list_requests runs from any table; call it directly.
    sstest::stdout_capture out;
    char w0[] = "?";
    char *argv[] = {w0, nullptr};
    ss_list_requests(1, argv, idx, nullptr);
    // "long" and 21 blanks fill the 25 columns, then 998 of the 2000 characters follow. The
    // newline must survive the cut.
    EXPECT_EQ(out.text(), "Available lister requests:\n\nlong" + std::string(21, ' ') +
                              std::string(998, 'x') + "\n");
}

class HelpTest : public ListingTest {
protected:
    void SetUp() override {
        // The base SetUp comes first because it unsets PAGER, which is set again below.
        ListingTest::SetUp();
        char tmpl[] = "/tmp/ss_help_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // mkdtemp replaces the X's in place, so the array holds the real name only after the call.
        dir = tmpl;
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a test reads it.
        std::ofstream(dir + "/topic.info") << "All about the topic.\n";
        setenv("PAGER", "cat", 1);
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file goes first.
        unlink((dir + "/topic.info").c_str());
        rmdir(dir.c_str());
        ListingTest::TearDown();
    }
    std::string dir;
};

TEST_F(HelpTest, InfoDirectories) {
    int32_t code = -1;
    ss_add_info_dir(idx, "", &code);
    EXPECT_EQ(code, SS_ERR_NO_INFO_DIR);
    ss_add_info_dir(idx, nullptr, &code);
    EXPECT_EQ(code, SS_ERR_NO_INFO_DIR);
    ss_add_info_dir(idx, "/nonexistent/help", &code);
    EXPECT_EQ(code, ENOENT);
    // None of the three refused directories may enter the null-terminated list.
    EXPECT_EQ(_ss_table[idx]->info_dirs[0], nullptr);
    ss_add_info_dir(idx, dir.c_str(), &code);
    EXPECT_EQ(code, 0);
    ss_add_info_dir(idx, "/", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(_ss_table[idx]->info_dirs[0], dir);
    EXPECT_STREQ(_ss_table[idx]->info_dirs[1], "/");
    EXPECT_EQ(_ss_table[idx]->info_dirs[2], nullptr);
    ss_delete_info_dir(idx, dir.c_str(), &code);
    EXPECT_EQ(code, 0);
    // Deleting the first directory moves the next one down, leaving no gap; deleting it a second
    // time is an error.
    EXPECT_STREQ(_ss_table[idx]->info_dirs[0], "/");
    ss_delete_info_dir(idx, dir.c_str(), &code);
    EXPECT_EQ(code, SS_ERR_NO_INFO_DIR);
}

TEST_F(HelpTest, ShowsTopicsAndReportsProblems) {
    // This capture spans the whole test, so the count adds up: one report before a directory is
    // known, none from the two successful requests, then one each for the unknown topic and the
    // extra word.
    sstest::report_capture reports;
    EXPECT_EQ(run("help topic"), "");
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].code, SS_ERR_NO_INFO_DIR);
    EXPECT_EQ(reports.reports()[0].whoami, "lister (help)");

    int32_t code = -1;
    ss_add_info_dir(idx, dir.c_str(), &code);
    ASSERT_EQ(code, 0);
    // The topic is looked up as its name plus ".info" in the added directory, while help without a
    // topic gives the request listing.
    EXPECT_EQ(run("help topic"), "All about the topic.\n");
    EXPECT_EQ(run("help"), expected_listing);
    EXPECT_EQ(run("help nothing"), "");
    EXPECT_EQ(run("help a b"), "");
    ASSERT_EQ(reports.reports().size(), 3u);
    EXPECT_EQ(reports.reports()[1].code, 0);
    EXPECT_EQ(reports.reports()[1].text, "No info found for nothing");
    EXPECT_EQ(reports.reports()[2].text, "usage:\n\thelp [topic|command]\nor\thelp\n");
}

}  // namespace
