// The shared error hook, the update-log header reset and command-line secrets.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <et/com_err.h>
}
#include <riv5.h>

#include "capture_stderr.h"
#include "dbutil_misc.h"
#include "extended_com_err.h"

namespace {

// Packs its variable arguments into the va_list that the hook takes and calls the hook directly,
// without going through com_err.
void report(const char *whoami, long code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    extended_com_err_fn(whoami, code, fmt, ap);
    va_end(ap);
}

class HookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_init_context(&ctx), 0);
        extended_com_err_set_context(ctx);
    }
    void TearDown() override
    {
        // The context is detached from the hook before it is freed, so the hook does not keep a
        // pointer to freed memory.
        extended_com_err_set_context(nullptr);
        riv5_free_context(ctx);
    }
    riv5_context ctx = nullptr;
};

TEST_F(HookTest, Forms)
{
    // Taken at run time because the wording of system messages differs between platforms.
    std::string enomem = strerror(ENOMEM);
    struct Case {
        const char *whoami;
        long code;
        std::string expect;
    } cases[] = {
        {"storetool", 0, "storetool: Warning: proceeding without master key 7\n"},
        {nullptr, 0, "Warning: proceeding without master key 7\n"},
        {"storetool", ENOMEM, "storetool: " + enomem + " Warning: proceeding without master key 7\n"},
        {nullptr, ENOMEM, enomem + " Warning: proceeding without master key 7\n"},
    };
    for (const Case &c : cases) {
        std::string got = capture_stderr(
            [&] { report(c.whoami, c.code, "Warning: proceeding without master key %d", 7); });
        EXPECT_EQ(got, c.expect) << (c.whoami ? c.whoami : "(null)") << " " << c.code;
    }
}

TEST_F(HookTest, LibraryMessageOfTheContext)
{
    // The extended message set on the context is what the hook prints for that code.
    riv5_set_error_message(ctx, RIV5_PROG_KEYTYPE_NOSUPP, "no such type here");
    std::string got = capture_stderr(
        [&] { report("storetool", RIV5_PROG_KEYTYPE_NOSUPP, "while setting up enctype %d", 3); });
    EXPECT_EQ(got, "storetool: no such type here while setting up enctype 3\n");
}

TEST_F(HookTest, ThroughComErr)
{
    set_com_err_hook(extended_com_err_fn);
    std::string got = capture_stderr([&] { com_err("regctl", 0, "only the %s", "text"); });
    // The hook is process-wide, so it is taken out again before the comparison and cannot affect
    // later tests.
    reset_com_err_hook();
    EXPECT_EQ(got, "regctl: only the text\n");
}

TEST(UlogHeaderReset, FieldsAndOffsets)
{
    unsigned char raw[ULOG_HEADER_SIZE];
    // Every byte starts out nonzero, so a field that the reset forgets to clear fails the zero
    // checks below.
    memset(raw, 0xa5, sizeof(raw));
    auto *hdr = reinterpret_cast<ulog_header *>(raw);
    static_assert(sizeof(ulog_header) == ULOG_HEADER_SIZE);
    zov5_reset_ulog_header(hdr);

    // Values are read by byte offset and not through the struct, which checks the layout as well
    // as the contents.
    auto u32 = [&](size_t off) {
        uint32_t v;
        memcpy(&v, raw + off, 4);
        return v;
    };
    auto u16 = [&](size_t off) {
        uint16_t v;
        memcpy(&v, raw + off, 2);
        return v;
    };
    EXPECT_EQ(u32(0), 0x06662323u);
    EXPECT_EQ(u16(4), 1);
    EXPECT_EQ(u16(6), 0);
    // Covers seven 32-bit words, at offsets 8, 12 and so on up to 32.
    for (size_t off = 8; off < 36; off += 4)
        EXPECT_EQ(u32(off), 0u) << "offset " << off;
    EXPECT_EQ(u16(36), KDB_STABLE);
    EXPECT_EQ(u16(38), 2048);
    zov5_reset_ulog_header(nullptr);  // tolerated
}

TEST(ArgSecret, CopiedAndOverwritten)
{
    // A writable array is needed here, since the call overwrites its argument in place.
    char arg[] = "master-secret";
    char *copy = zov5_take_arg_secret(arg);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "master-secret");
    for (size_t i = 0; i < sizeof(arg) - 1; i++)
        EXPECT_EQ(arg[i], '\0') << i;
    free(copy);

    char empty[] = "";
    copy = zov5_take_arg_secret(empty);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "");
    free(copy);
    EXPECT_EQ(zov5_take_arg_secret(nullptr), nullptr);
}

}  // namespace
