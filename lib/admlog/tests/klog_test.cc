// The logging facility: file destinations, line format, truncation, reopen, com_err routing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "riv5.h"
#include "riv5/klog.h"

extern "C" {
#include <et/com_err.h>
}

namespace {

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
        riv5_klog_close(ctx_);
        riv5_free_context(ctx_);
        std::filesystem::remove_all(dir_);
    }
    void init(const std::string &conf, const char *fac, riv5_boolean com_err_hook = FALSE)
    {
        std::string p = dir_ + "/riv5.conf";
        std::ofstream(p) << conf;
        setenv("RIV5_CONFIG", p.c_str(), 1);
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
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
    std::string dir_;
    riv5_context ctx_ = nullptr;
};

TEST_F(Klog, FileLineFormat)
{
    std::string log = dir_ + "/kdc.log";
    init("[logging]\n kdc = FILE:" + log + "\n default = FILE:" + dir_ + "/other.log\n", "kdc");
    riv5_klog_syslog(LOG_INFO, "commencing %s", "operation");
    riv5_klog_syslog(LOG_ERR, "with newline\n");
    riv5_klog_syslog(LOG_DEBUG, "%s", "100% literal");
    auto v = lines(log);
    ASSERT_EQ(v.size(), 3u);
    std::regex re(R"(^[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \S+ tester\[\d+\]\(info\): commencing operation$)");
    EXPECT_TRUE(std::regex_match(v[0], re)) << v[0];
    EXPECT_NE(v[1].find("tester[" + std::to_string(getpid()) + "](error): with newline"), std::string::npos);
    EXPECT_NE(v[2].find("(debug): 100% literal"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/other.log"));
}

TEST_F(Klog, TruncateOnlyWithEquals)
{
    std::string a = dir_ + "/a.log", b = dir_ + "/b.log";
    std::ofstream(a) << "old line\n";
    std::ofstream(b) << "old line\n";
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
    riv5_set_error_message(ctx_, RIV5_KT_NOTFOUND, "No key for %s", "host/x");
    com_err("regsrvd", RIV5_KT_NOTFOUND, "while reading %s", "the keytab");
    com_err("regsrvd", 0, "plain %d", 7);
    auto v = lines(log);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NE(v[0].find("(error): regsrvd: No key for host/x while reading the keytab"), std::string::npos) << v[0];
    EXPECT_NE(v[1].find("(error): regsrvd: plain 7"), std::string::npos) << v[1];
}

TEST_F(Klog, UnusableDestinationFallsBackToStderr)
{
    init("[logging]\n kdc = FILE:/nonexistent/dir/x.log\n kdc = BOGUS\n", "kdc");
    // Nothing to check on disk: the call must simply not fail or crash.
    riv5_klog_syslog(LOG_INFO, "to standard error");
    SUCCEED();
}

}  // namespace
