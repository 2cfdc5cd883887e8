// The shared error hook: its line format, the extended message of the context it is pointed at
// (read at each report), and code 0 printed like any other code.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "extended_com_err.h"

namespace {

class ExtendedComErrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
        extended_com_err_set_context(&slot_);
        set_com_err_hook(extended_com_err_fn);
    }
    void TearDown() override
    {
        reset_com_err_hook();
        extended_com_err_set_context(nullptr);
        riv5_free_context(ctx_);
    }

    static std::string report(long code, const char *text)
    {
        testing::internal::CaptureStderr();
        com_err("prog", code, "while %s", text);
        return testing::internal::GetCapturedStderr();
    }

    riv5_context ctx_ = nullptr;
    riv5_context slot_ = nullptr;
};

TEST_F(ExtendedComErrTest, ProgramMessageAndText)
{
    std::string expected = std::string("prog: ") + strerror(ENOENT) + " while opening\n";
    EXPECT_EQ(report(ENOENT, "opening"), expected);
}

TEST_F(ExtendedComErrTest, ExtendedMessageOfTheCurrentContext)
{
    riv5_set_error_message(ctx_, EINVAL, "Detailed reason");
    // Not pointed at the context yet: the table text.
    EXPECT_EQ(report(EINVAL, "x"), std::string("prog: ") + strerror(EINVAL) + " while x\n");
    slot_ = ctx_;
    EXPECT_EQ(report(EINVAL, "x"), "prog: Detailed reason while x\n");
    // Another code than the one the message was set for: the table text again.
    EXPECT_EQ(report(ENOENT, "y"), std::string("prog: ") + strerror(ENOENT) + " while y\n");
}

TEST_F(ExtendedComErrTest, CodeZeroHasNoSpecialCase)
{
    const char *zero = riv5_get_error_message(nullptr, 0);
    std::string expected = std::string("prog: ") + zero + " while z\n";
    riv5_free_error_message(nullptr, zero);
    EXPECT_EQ(report(0, "z"), expected);
}

}  // namespace
