// Error tables and extended messages.
#include <gtest/gtest.h>

#include <string>

#include "riv5.h"
#include "test_util.h"

namespace {

// Checks the numeric values of the error codes, the text each one yields and the way a context
// carries a more specific message for one code. The msg helper fetches a message, copies it and
// releases the library's string, so tests compare plain strings and never hold on to library
// memory. Extended messages belong to a context and a code: they are set, prefixed, moved to
// another code, copied and cleared in sequence, and each step relies on the one before. With a
// null context, msg reaches the table text or the detail left by a failed context creation.
std::string msg(riv5_context ctx, riv5_error_code code)
{
    const char *m = riv5_get_error_message(ctx, code);
    std::string s = m;
    riv5_free_error_message(ctx, m);
    return s;
}

TEST(ErrorTables, FixedValues)
{
    // Stored files and peers depend on these numbers.
    EXPECT_EQ(ERROR_TABLE_BASE_riv5, -1765328384L);
    EXPECT_EQ(RIV5_KT_NOTFOUND, -1765328203L);
    EXPECT_EQ(RIV5_KT_END, -1765328202L);
    EXPECT_EQ(RIV5_BAD_ENCTYPE, -1765328196L);
    // As signed 32-bit values these codes are negative because the top bit is set; the cast lets
    // them be compared in hexadecimal.
    EXPECT_EQ(static_cast<uint32_t>(RV5M_DATA), 0x970EA702u);
    EXPECT_EQ(RV5M_DB_ENTRY, ERROR_TABLE_BASE_rv5m + 34);
    EXPECT_EQ(static_cast<uint32_t>(RIV5KDC_ERR_DISCARD), 0x97A7F603u);
    EXPECT_EQ(ERROR_TABLE_BASE_prof, -1429577728L);
    EXPECT_EQ(RIV5_CC_WRITE, ERROR_TABLE_BASE_riv5 + 221);
    EXPECT_EQ(RIV5_MSG_TOO_BIG, ERROR_TABLE_BASE_riv5 + 226);
    EXPECT_EQ(RIV5KRB_AP_ERR_SKEW, ERROR_TABLE_BASE_riv5 + KRB_AP_ERR_SKEW);
    EXPECT_EQ(RIV5KDC_ERR_UNKNOWN_CRITICAL_FAST_OPTIONS, ERROR_TABLE_BASE_riv5 + 93);
}

TEST(ErrorTables, Messages)
{
    // No context is created in this test, so the tables are registered explicitly before the
    // lookups.
    riv5int_init_error_tables();
    EXPECT_EQ(msg(nullptr, RIV5_KT_NOTFOUND), "No matching entry in the key table");
    EXPECT_EQ(msg(nullptr, ERROR_TABLE_BASE_riv5 + 30), "Protocol error 30");
    EXPECT_EQ(msg(nullptr, ERROR_TABLE_BASE_riv5 + 128), "Protocol error 128");
    EXPECT_EQ(msg(nullptr, RIV5KDC_ERR_DISCARD), "Request discarded; no reply is sent");
    EXPECT_EQ(msg(nullptr, ENOENT), strerror(ENOENT));
#if __has_include(<riv5/rvas_err.h>)
    // The codec's table is registered with the core's.
    EXPECT_EQ(msg(nullptr, ERROR_TABLE_BASE_rvas).find("Unknown code"), std::string::npos);
#endif
}

TEST(ErrorTables, KrbErrorNumber)
{
    // Codes at offsets 0 to 128 of the riv5 table map to the offset itself, and the others to 60.
    // For example, RIV5_KT_NOTFOUND is -1765328203, offset 181 from the base, so it becomes 60.
    struct {
        riv5_error_code code;
        riv5_int32 number;
    } cases[] = {
        {RIV5KDC_ERR_NONE, 0},        {RIV5KDC_ERR_POLICY, 12}, {RIV5KRB_AP_ERR_SKEW, 37},
        {ERROR_TABLE_BASE_riv5 + 128, 128}, {RIV5_KT_NOTFOUND, 60}, {RIV5KDC_ERR_DISCARD, 60},
        {PROF_NO_SECTION, 60},       {ENOMEM, 60},             {RV5M_DATA, 60},
    };
    for (auto &c : cases)
        EXPECT_EQ(riv5int_krberror_number(c.code), c.number) << c.code;
    EXPECT_EQ(riv5int_krberror_code(37), RIV5KRB_AP_ERR_SKEW);
    // Numbers outside the protocol range, too high or negative, become the generic error instead
    // of a code computed from the base.
    EXPECT_EQ(riv5int_krberror_code(500), RIV5KRB_ERR_GENERIC);
    EXPECT_EQ(riv5int_krberror_code(-1), RIV5KRB_ERR_GENERIC);
}

TEST(ErrorMessages, ExtendedPerCode)
{
    TempDir d;
    riv5_context a = context_with_config(d, "");
    riv5_context b = context_with_config(d, "");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    riv5_set_error_message(a, ENOENT, "No KDC configured for realm \"%s\"", "R");
    EXPECT_EQ(msg(a, ENOENT), "No KDC configured for realm \"R\"");
    EXPECT_EQ(msg(a, EINVAL), strerror(EINVAL));  // another code gets the table text
    riv5_prepend_error_message(a, ENOENT, "step %d", 2);
    EXPECT_EQ(msg(a, ENOENT), "step 2: No KDC configured for realm \"R\"");
    // Wrapping moves the text to a new code and puts the prefix in front of what the earlier steps
    // built.
    riv5_wrap_error_message(a, ENOENT, RIV5_KDC_UNREACH, "sending");
    EXPECT_EQ(msg(a, RIV5_KDC_UNREACH), "sending: step 2: No KDC configured for realm \"R\"");
    riv5_copy_error_message(b, a);
    EXPECT_EQ(msg(b, RIV5_KDC_UNREACH), msg(a, RIV5_KDC_UNREACH));
    riv5_clear_error_message(a);
    EXPECT_EQ(msg(a, RIV5_KDC_UNREACH), "Cannot contact any KDC for the requested realm");
    // Copying from a context without a message also removes the one b held, so b falls back to the
    // table text.
    riv5_copy_error_message(b, a);
    EXPECT_EQ(msg(b, RIV5_KDC_UNREACH), "Cannot contact any KDC for the requested realm");
    riv5_set_error_message(nullptr, ENOENT, "ignored");
    riv5_free_context(a);
    riv5_free_context(b);
}

TEST(ErrorMessages, FailedContextLeavesFileAndLine)
{
    TempDir d;
    std::string p = d.write("bad.conf", "[libdefaults]\n x = {\n");
    ScopedEnv env("RIV5_CONFIG", p.c_str());
    riv5_context ctx = nullptr;
    EXPECT_EQ(riv5_init_context(&ctx), PROF_MISSING_CBRACE);
    EXPECT_EQ(ctx, nullptr);
    // No context survived the failure, so its detail is fetched with a null one.
    std::string m = msg(nullptr, PROF_MISSING_CBRACE);
    EXPECT_NE(m.find(p), std::string::npos) << m;
    EXPECT_NE(m.find("line 2"), std::string::npos) << m;
}

}  // namespace
