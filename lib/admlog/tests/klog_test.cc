// The logging facility: file destinations, line format, truncation, reopen, com_err routing,
// lines gathered within a batch of the service loop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "riv5.h"
#include "riv5/klog.h"
#include "riv5int/klog_batch.h"

extern "C" {
#include <et/com_err.h>
}

namespace {

// The tests drive the real process-wide facility, so closing it in TearDown keeps one test's
// destinations out of the next. Closing does not reset the batch depth, which is why a test that
// begins a batch in this process must also end it.
class Klog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/riv5klog.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // The facility still holds ctx_ for the com_err hook, so it is closed before the context
        // is freed.
        riv5_klog_close(ctx_);
        riv5_free_context(ctx_);
        std::filesystem::remove_all(dir_);
    }
    // A failed ASSERT in here returns from init only, not from the test that called it.
    void init(const std::string &conf, const char *fac, riv5_boolean com_err_hook = FALSE)
    {
        std::string p = dir_ + "/riv5.conf";
        std::ofstream(p) << conf;
        setenv("RIV5_CONFIG", p.c_str(), 1);
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
        // The variable is set only while the context is created, so later contexts in this process
        // do not pick up a path that TearDown removes.
        unsetenv("RIV5_CONFIG");
        ASSERT_EQ(riv5_klog_init(ctx_, fac, "tester", com_err_hook), 0);
    }
    std::vector<std::string> lines(const std::string &file)
    {
        std::ifstream in(file);
        std::vector<std::string> v;
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    int count(const std::string &file, const std::string &needle)
    {
        auto v = lines(file);
        return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const std::string &l) {
            return l.find(needle) != std::string::npos;
        }));
    }
    // Runs body in a child process, which ends with exit(0) (running the exit handlers);
    // true when it did.
    bool in_child(const std::function<void()> &body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            // A failed expectation inside body is recorded in the child's memory alone and does
            // not change its exit status. Checks therefore belong in the parent, on the files the
            // child leaves behind.
            body();
            exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string dir_;
    riv5_context ctx_ = nullptr;
};

TEST_F(Klog, FileLineFormat)
{
    std::string log = dir_ + "/kdc.log";
    init("[logging]\n kdc = FILE:" + log + "\n default = FILE:" + dir_ + "/other.log\n", "kdc");
    riv5_klog_syslog(LOG_INFO, "commencing %s", "operation");
    // The caller's newline must be replaced, not doubled; otherwise the file would hold four lines
    // instead of three.
    riv5_klog_syslog(LOG_ERR, "with newline\n");
    // With the exact format "%s" the text is copied without formatting, so its percent sign must
    // come through unchanged.
    riv5_klog_syslog(LOG_DEBUG, "%s", "100% literal");
    auto v = lines(log);
    ASSERT_EQ(v.size(), 3u);
    std::regex re(R"(^[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \S+ tester\[\d+\]\(info\): commencing operation$)");
    EXPECT_TRUE(std::regex_match(v[0], re)) << v[0];
    EXPECT_NE(v[1].find("tester[" + std::to_string(getpid()) + "](error): with newline"), std::string::npos);
    EXPECT_NE(v[2].find("(debug): 100% literal"), std::string::npos);
    // "kdc" has a value of its own, so "default" is not read and its file is not even created.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/other.log"));
}

TEST_F(Klog, TruncateOnlyWithEquals)
{
    std::string a = dir_ + "/a.log", b = dir_ + "/b.log";
    std::ofstream(a) << "old line\n";
    std::ofstream(b) << "old line\n";
    // Two values under one name give two destinations, and each line goes to both. Only the '='
    // form empties its file, leaving 1 line in a and 1 + 1 = 2 in b.
    init("[logging]\n default = FILE=" + a + "\n default = FILE:" + b + "\n", "admin_server");
    riv5_klog_syslog(LOG_NOTICE, "new");
    EXPECT_EQ(lines(a).size(), 1u);
    EXPECT_EQ(lines(b).size(), 2u);
    EXPECT_EQ(lines(b)[0], "old line");
}

TEST_F(Klog, ReopenAfterRename)
{
    std::string log = dir_ + "/kdc.log";
    init("[logging]\n kdc = FILE:" + log + "\n", "kdc");
    riv5_klog_syslog(LOG_INFO, "before");
    std::filesystem::rename(log, log + ".1");
    // The open descriptor follows the renamed file, so this line joins "before" in kdc.log.1. Only
    // the reopen creates a new kdc.log.
    riv5_klog_syslog(LOG_INFO, "still old file");
    riv5_klog_reopen(ctx_);
    riv5_klog_syslog(LOG_INFO, "after");
    EXPECT_EQ(lines(log + ".1").size(), 2u);
    auto v = lines(log);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].find("after"), std::string::npos);
}

TEST_F(Klog, ComErrRouting)
{
    std::string log = dir_ + "/admin.log";
    init("[logging]\n admin_server = FILE:" + log + "\n", "admin_server", TRUE);
    // The hook fetches the message from the context given to init, so the text set here on ctx_
    // must replace the standard one for this code.
    riv5_set_error_message(ctx_, RIV5_KT_NOTFOUND, "No key for %s", "host/x");
    com_err("regsrvd", RIV5_KT_NOTFOUND, "while reading %s", "the keytab");
    // Code 0 adds no error message: the line reads "regsrvd: plain 7".
    com_err("regsrvd", 0, "plain %d", 7);
    auto v = lines(log);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NE(v[0].find("(error): regsrvd: No key for host/x while reading the keytab"), std::string::npos) << v[0];
    EXPECT_NE(v[1].find("(error): regsrvd: plain 7"), std::string::npos) << v[1];
}

TEST_F(Klog, UnusableDestinationFallsBackToStderr)
{
    // O_CREAT does not make directories, so the first value fails to open, and the second matches
    // no known form. With no destination left, init falls back to standard error and still returns
    // 0.
    init("[logging]\n kdc = FILE:/nonexistent/dir/x.log\n kdc = BOGUS\n", "kdc");
    // Nothing to check on disk: the call must simply not fail or crash.
    riv5_klog_syslog(LOG_INFO, "to standard error");
    SUCCEED();
}

TEST_F(Klog, BatchLinesReachTheFileWhenTheBatchEnds)
{
    std::string log = dir_ + "/kdc.log";
    init("[logging]\n kdc = FILE:" + log + "\n", "kdc");
    riv5_klog_syslog(LOG_INFO, "start-up line");
    EXPECT_EQ(count(log, "start-up line"), 1) << "outside a batch a line goes out at once";

    riv5int_klog_begin_batch();
    riv5_klog_syslog(LOG_INFO, "request %d", 1);
    // The depth goes from 1 to 2 and the inner end brings it back to 1. The file therefore still
    // holds only the start-up line at the next check.
    riv5int_klog_begin_batch();
    riv5_klog_syslog(LOG_INFO, "request %d", 2);
    riv5int_klog_end_batch();
    EXPECT_EQ(lines(log).size(), 1u) << "only the outermost end writes";
    riv5_klog_syslog(LOG_INFO, "request %d", 3);
    riv5int_klog_end_batch();
    auto v = lines(log);
    // The start-up line is v[0], so request i is found at v[i], which also checks that gathering
    // keeps the order.
    ASSERT_EQ(v.size(), 4u);
    for (int i = 1; i <= 3; i++)
        EXPECT_NE(v[i].find("(info): request " + std::to_string(i)), std::string::npos) << v[i];

    riv5_klog_syslog(LOG_INFO, "after the batch");
    EXPECT_EQ(count(log, "after the batch"), 1);
    // An end without a begin changes nothing.
    riv5int_klog_end_batch();
    // Were the depth to drop to -1, the next begin would only bring it to 0 and its lines would
    // not be gathered.
    riv5_klog_syslog(LOG_INFO, "still at once");
    EXPECT_EQ(count(log, "still at once"), 1);
}

// Within a batch, the points where the gathered lines must be written: each line once, in
// the file it was logged for.
struct flush_point {
    const char *name;
    std::function<void(riv5_context, const std::string &log)> act;
    // False when act closes the facility: a later line would then go to standard error and could
    // not be counted in the file.
    bool facility_stays_open;
};

void PrintTo(const flush_point &p, std::ostream *os)
{
    *os << p.name;
}

class KlogFlushPoint : public Klog, public ::testing::WithParamInterface<flush_point> {};

TEST_P(KlogFlushPoint, GatheredLinesAreWrittenOnce)
{
    const flush_point &p = GetParam();
    std::string log = dir_ + "/kdc.log";
    init("[logging]\n kdc = FILE:" + log + "\n", "kdc");
    riv5int_klog_begin_batch();
    riv5_klog_syslog(LOG_NOTICE, "gathered line");
    // Shows that the line really is held back; without this the count of 1 after act would prove
    // nothing.
    EXPECT_EQ(count(log, "gathered line"), 0);
    p.act(ctx_, log);
    EXPECT_EQ(count(log, "gathered line"), 1);
    if (p.facility_stays_open)
        riv5_klog_syslog(LOG_NOTICE, "later line");
    riv5int_klog_end_batch();
    riv5_klog_close(ctx_);
    // Counted again after the end of the batch and the close, both of which flush: text already
    // written must have left the buffer.
    EXPECT_EQ(count(log, "gathered line"), 1);
    if (p.facility_stays_open) {
        EXPECT_EQ(count(log, "later line"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Batch, KlogFlushPoint,
    ::testing::Values(
        flush_point{"reopen", [](riv5_context c, const std::string &) { riv5_klog_reopen(c); },
                    true},
        flush_point{"close", [](riv5_context c, const std::string &) { riv5_klog_close(c); },
                    false},
        // The child leaves through exit(), whose handlers must not write the line again.
        flush_point{"fork",
                    [](riv5_context, const std::string &) {
                        // The fork hook writes the gathered line in the parent before the child
                        // exists. The child's copy of the buffer is then empty and its exit flush
                        // has nothing to repeat.
                        pid_t pid = fork();
                        if (pid == 0)
                            exit(0);
                        waitpid(pid, nullptr, 0);
                    },
                    true},
        flush_point{"full_buffer",
                    [](riv5_context, const std::string &) {
                        const std::string filler(200, 'f');
                        // 400 lines of over 200 bytes come to more than 80000, past the 65536-byte
                        // limit, so at least one flush happens inside the batch. The gathered line
                        // is the oldest and leaves with the first.
                        for (int i = 0; i < 400; i++)
                            riv5_klog_syslog(LOG_DEBUG, "%s", filler.c_str());
                    },
                    true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Klog, ReopenWithinABatchKeepsEachLineInItsOwnFile)
{
    std::string log = dir_ + "/kdc.log";
    init("[logging]\n kdc = FILE:" + log + "\n", "kdc");
    riv5int_klog_begin_batch();
    riv5_klog_syslog(LOG_INFO, "before rotation");
    std::filesystem::rename(log, log + ".1");
    // The old descriptor still refers to kdc.log.1, so the flush before it is closed puts the
    // first line there. Flushing after the reopen would move it to the new file.
    riv5_klog_reopen(ctx_);
    riv5_klog_syslog(LOG_INFO, "after rotation");
    riv5int_klog_end_batch();
    EXPECT_EQ(count(log + ".1", "before rotation"), 1);
    EXPECT_EQ(count(log + ".1", "after rotation"), 0);
    EXPECT_EQ(count(log, "after rotation"), 1);
    EXPECT_EQ(count(log, "before rotation"), 0);
}

TEST_F(Klog, ExitWithinABatchWritesTheGatheredLines)
{
    std::string log = dir_ + "/kdc.log";
    init("[logging]\n kdc = FILE:" + log + "\n", "kdc");
    EXPECT_TRUE(in_child([] {
        // The batch is deliberately left open: only the exit handler can write the line. It begins
        // in the child, so the parent's depth stays 0.
        riv5int_klog_begin_batch();
        riv5_klog_syslog(LOG_ERR, "last words");
    }));
    EXPECT_EQ(count(log, "last words"), 1);
}

TEST_F(Klog, DevicesAndStandardErrorAreNeverGathered)
{
    // A device destination is opened, never created: here a plain file stands for it.
    std::string dev = dir_ + "/device", log = dir_ + "/kdc.log";
    // Created first because a DEVICE destination is opened without O_CREAT and would otherwise be
    // rejected.
    std::ofstream(dev).close();
    init("[logging]\n kdc = DEVICE=" + dev + "\n kdc = FILE:" + log + "\n", "kdc");
    riv5int_klog_begin_batch();
    riv5_klog_syslog(LOG_INFO, "to both");
    EXPECT_EQ(count(dev, "to both"), 1);
    EXPECT_EQ(count(log, "to both"), 0);
    riv5int_klog_end_batch();
    EXPECT_EQ(count(log, "to both"), 1);
}

TEST_F(Klog, ForkChildLinesCarryTheChildPid)
{
    std::string log = dir_ + "/kdc.log";
    init("[logging]\n kdc = FILE:" + log + "\n", "kdc");
    // Logging first matters: it caches the parent's pid in the prefix and installs the fork hooks.
    // The child's line then shows whether that cached prefix is rebuilt.
    riv5_klog_syslog(LOG_INFO, "from the parent");
    pid_t child = 0;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_TRUE(in_child([&] {
        // The child's pid is sent through the pipe because in_child returns only success or
        // failure.
        pid_t me = getpid();
        (void)!write(fds[1], &me, sizeof(me));
        riv5_klog_syslog(LOG_INFO, "from the child");
    }));
    ASSERT_EQ(read(fds[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
    close(fds[0]);
    close(fds[1]);
    riv5_klog_syslog(LOG_INFO, "from the parent again");
    auto v = lines(log);
    ASSERT_EQ(v.size(), 3u);
    std::string mine = "tester[" + std::to_string(getpid()) + "]";
    EXPECT_NE(v[0].find(mine), std::string::npos) << v[0];
    EXPECT_NE(v[1].find("tester[" + std::to_string(child) + "](info): from the child"),
              std::string::npos)
        << v[1];
    // The child marks only its own copy of the prefix as stale, so the parent goes on with its own
    // pid.
    EXPECT_NE(v[2].find(mine), std::string::npos) << v[2];
}

TEST_F(Klog, TextLimitsAreTheSameWithAndWithoutFormatting)
{
    std::string log = dir_ + "/kdc.log";
    init("[logging]\n kdc = FILE:" + log + "\n", "kdc");
    const std::string big(10000, 'x');
    riv5_klog_syslog(LOG_INFO, "%s", big.c_str());
    // The second format gives the same text but misses the "%s" shortcut, so both ways of building
    // a line are compared at the limit.
    riv5_klog_syslog(LOG_INFO, "%s%s", big.c_str(), "");
    riv5_klog_syslog(LOG_INFO, "%s", "two newlines\n\n");
    auto v = lines(log);
    // Three calls give four lines, because the second newline of the last text ends an additional,
    // empty one.
    ASSERT_EQ(v.size(), 4u);
    // The text is cut to 8191 bytes either way.
    EXPECT_EQ(v[0].size() - v[0].find("): ") - 3, 8191u);
    EXPECT_EQ(v[0], v[1]);
    // Only one trailing newline is dropped.
    EXPECT_NE(v[2].find("(info): two newlines"), std::string::npos) << v[2];
    EXPECT_EQ(v[3], "");
}

}  // namespace
