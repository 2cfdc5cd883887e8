// Text forms: durations, timestamps, enctype and salt names, enctype lists, key/salt tuples.
#include <gtest/gtest.h>
#include <locale.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "riv5.h"
#include "test_util.h"

namespace {

TEST(Durations, Parse)
{
    // Units must fall in size and may not repeat, so "1h2d" and "1h1h" fail, while 1d2h30m is
    // 86400 + 7200 + 1800 = 95400. A bare number is seconds, and "1:30" is hours and minutes, with
    // two-digit minutes below 60. The result must fit 32 signed bits: 24856 days is 2147558400,
    // just above 2147483647.
    struct {
        const char *text;
        riv5_error_code code;
        riv5_deltat value;
    } cases[] = {
        {"300", 0, 300},          {" 300 ", 0, 300},       {"-300", 0, -300},
        {"1d2h30m", 0, 95400},    {"10h", 0, 36000},       {"90m", 0, 5400},
        {"1d 2h", 0, 93600},      {"2D3S", 0, 172803},     {"1:30", 0, 5400},
        {"01:30:15", 0, 5415},    {"2d 1:30:00", 0, 178200}, {"2147483647", 0, 2147483647},
        {"2147483648", RIV5_DELTAT_BADFORMAT, 0},   {"24856d", RIV5_DELTAT_BADFORMAT, 0},
        {"1h2d", RIV5_DELTAT_BADFORMAT, 0},         {"1:60", RIV5_DELTAT_BADFORMAT, 0},
        {"1:5", RIV5_DELTAT_BADFORMAT, 0},          {"", RIV5_DELTAT_BADFORMAT, 0},
        {"abc", RIV5_DELTAT_BADFORMAT, 0},          {"5x", RIV5_DELTAT_BADFORMAT, 0},
        {"1h1h", RIV5_DELTAT_BADFORMAT, 0},         {"d", RIV5_DELTAT_BADFORMAT, 0},
    };
    for (auto &c : cases) {
        // The start value is no expected result, so a call that returns 0 without storing anything
        // is noticed.
        riv5_deltat d = 12345;
        EXPECT_EQ(riv5_string_to_deltat(c.text, &d), c.code) << c.text;
        if (c.code == 0) {
            EXPECT_EQ(d, c.value) << c.text;
        }
    }
}

TEST(Durations, Format)
{
    // Days are split off first: 176461 is 2 * 86400 + 3661, hence 01:01:01. Hours are padded to
    // two digits only after a day count. The last case is the smallest 32-bit value, which has no
    // positive counterpart; it is written as a subtraction because 2147483648 does not fit an int.
    struct {
        riv5_deltat d;
        const char *text;
    } cases[] = {{0, "0:00:00"},           {300, "0:05:00"},        {36000, "10:00:00"},
                 {86400, "1 day 00:00:00"}, {176461, "2 days 01:01:01"}, {-300, "-0:05:00"},
                 {-2147483647 - 1, "-24855 days 03:14:08"}};
    for (auto &c : cases) {
        char buf[64];
        ASSERT_EQ(riv5_deltat_to_string(c.d, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.text);
    }
    char small[4];
    EXPECT_EQ(riv5_deltat_to_string(86400, small, sizeof(small)), ENOMEM);
}

// Pins the zone to UTC and the locale to "C", since parsing and formatting of local times depend
// on both.
class Timestamps : public ::testing::Test {
  protected:
    void SetUp() override
    {
        tz_ = std::make_unique<ScopedEnv>("TZ", "UTC");
        // The C library caches the zone, so tzset must follow each change of TZ.
        tzset();
        setlocale(LC_ALL, "C");
    }
    void TearDown() override
    {
        // The old TZ has to be restored before tzset reads it again.
        tz_.reset();
        tzset();
    }
    std::unique_ptr<ScopedEnv> tz_;
};

TEST_F(Timestamps, Parse)
{
    const riv5_timestamp want = 1798406280;  // 2026-12-27 21:18:00 UTC
    // All of these name the same moment. Years may have two digits, and forms without seconds mean
    // second 0.
    const char *texts[] = {"20261227211800", "2026.12.27.21.18.00", "2026-12-27T21:18:00",
                           "2026-12-27 21:18:00", "2026-12-27 21:18", "261227211800", "2612272118",
                           "12/27/26 21:18:00", "27-Dec-2026:21:18:00", "27-Dec-2026:21:18"};
    for (const char *t : texts) {
        riv5_timestamp ts = 0;
        EXPECT_EQ(riv5_string_to_timestamp(t, &ts), 0) << t;
        EXPECT_EQ(ts, want) << t;
    }
    riv5_timestamp ts = 0;
    // A date alone means midnight: the result is 76680 seconds, or 21:18, before the value above.
    EXPECT_EQ(riv5_string_to_timestamp("2026-12-27", &ts), 0);
    EXPECT_EQ(ts, 1798329600);
    EXPECT_EQ(riv5_string_to_timestamp("2026-12-27 junk", &ts), EINVAL);
    EXPECT_EQ(riv5_string_to_timestamp("2040-01-01", &ts), EINVAL);  // beyond 32-bit signed
    // With only a time given, the test checks just the time of day: 10:00 is 36000 seconds after
    // midnight UTC.
    EXPECT_EQ(riv5_string_to_timestamp("10:00", &ts), 0);
    EXPECT_EQ(ts % 86400, 36000);
}

TEST(TimestampsZone, DaylightSaving)
{
    // Without the zone file the C library would not apply Berlin's offsets, and the values below
    // could not match.
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0)
        GTEST_SKIP() << "no zone data";
    ScopedEnv tz("TZ", "Europe/Berlin");
    tzset();
    riv5_timestamp ts = 0;
    ASSERT_EQ(riv5_string_to_timestamp("2026-07-01 12:00:00", &ts), 0);
    EXPECT_EQ(ts, 1782900000);  // summer time, UTC+2
    ASSERT_EQ(riv5_string_to_timestamp("2026-01-01 12:00:00", &ts), 0);
    EXPECT_EQ(ts, 1767265200);  // winter time, UTC+1
    unsetenv("TZ");
    tzset();
}

TEST_F(Timestamps, ShortFormAndFallbacks)
{
    char buf[64];
    ASSERT_EQ(riv5_timestamp_to_sfstring(1798406280, buf, sizeof(buf), nullptr), 0);
    EXPECT_STREQ(buf, "12/27/26 21:18:00");
    EXPECT_EQ(strlen(buf), 17u);
    // The full form has 17 characters, so 18 bytes with the terminator are exactly enough.
    char exact[18];
    ASSERT_EQ(riv5_timestamp_to_sfstring(1798406280, exact, sizeof(exact), nullptr), 0);
    EXPECT_STREQ(exact, "12/27/26 21:18:00");
    // A pad character fills the buffer up to its size less the terminator: 20 bytes give 19
    // characters, two of them blanks.
    char pad = ' ';
    ASSERT_EQ(riv5_timestamp_to_sfstring(1798406280, buf, 20, &pad), 0);
    EXPECT_STREQ(buf, "12/27/26 21:18:00  ");
    // Sixteen bytes cannot hold the seconds, so the 14-character form without them is used. When
    // that does not fit either, as with 8 bytes, the call fails with ENOMEM.
    char shorter[16];
    ASSERT_EQ(riv5_timestamp_to_sfstring(1798406280, shorter, sizeof(shorter), nullptr), 0);
    EXPECT_STREQ(shorter, "12/27/26 21:18");
    char tiny[8];
    EXPECT_EQ(riv5_timestamp_to_sfstring(1798406280, tiny, sizeof(tiny), nullptr), ENOMEM);
    ASSERT_EQ(riv5_timestamp_to_string(0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "Thu Jan  1 00:00:00 1970");
}

TEST(Names, Enctypes)
{
    // Several names lead to one number, and case does not matter. This direction accepts more
    // names than the reverse, which gives one name for each number.
    struct {
        const char *name;
        riv5_enctype e;
    } names[] = {
        {"des-cbc-crc", 1}, {"des-cbc-md4", 2}, {"des-cbc-md5", 3}, {"des3-cbc-raw", 6},
        {"des3-cbc-sha1", 16}, {"des3-hmac-sha1", 16}, {"DES3-CBC-SHA1-KD", 16},
        {"aes128-cts-hmac-sha1-96", 17}, {"aes128-cts", 17}, {"aes128-sha1", 17},
        {"aes256-cts-hmac-sha1-96", 18}, {"aes256-cts", 18}, {"AES256-SHA1", 18},
        {"aes128-cts-hmac-sha256-128", 19}, {"aes128-sha2", 19},
        {"aes256-cts-hmac-sha384-192", 20}, {"aes256-sha2", 20},
        {"arcfour-hmac", 23}, {"rc4-hmac", 23}, {"arcfour-hmac-md5", 23},
        {"arcfour-hmac-exp", 24}, {"rc4-hmac-exp", 24}, {"arcfour-hmac-md5-exp", 24},
        {"camellia128-cts-cmac", 25}, {"camellia128-cts", 25},
        {"camellia256-cts-cmac", 26}, {"camellia256-cts", 26},
    };
    for (auto &n : names) {
        riv5_enctype e = 0;
        EXPECT_EQ(riv5_string_to_enctype(n.name, &e), 0) << n.name;
        EXPECT_EQ(e, n.e) << n.name;
    }
    riv5_enctype e;
    // The match is on the whole name: a trailing blank, a number and the family word "aes" are
    // refused, though enctype lists accept the last two.
    for (const char *bad : {"aes256-cts ", "18", "", "aes"})
        EXPECT_EQ(riv5_string_to_enctype(bad, &e), EINVAL) << bad;

    char buf[64];
    ASSERT_EQ(riv5_enctype_to_name(18, FALSE, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "aes256-cts-hmac-sha1-96");
    // TRUE asks for the shortest name, so 18 gives "aes256-cts" and 23 gives "rc4-hmac".
    ASSERT_EQ(riv5_enctype_to_name(18, TRUE, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "aes256-cts");
    ASSERT_EQ(riv5_enctype_to_name(23, TRUE, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "rc4-hmac");
    ASSERT_EQ(riv5_enctype_to_string(17, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "AES-128 CTS mode with 96-bit SHA-1 HMAC");
    EXPECT_EQ(riv5_enctype_to_name(99, FALSE, buf, sizeof(buf)), EINVAL);
    // The name has 23 characters and needs 24 bytes with its terminator, so this pair sits on both
    // sides of the limit.
    EXPECT_EQ(riv5_enctype_to_name(18, FALSE, buf, 23), ENOMEM);
    EXPECT_EQ(riv5_enctype_to_name(18, FALSE, buf, 24), 0);
}

TEST(Names, Salttypes)
{
    // The position in the array is the salt type number, and each name must convert in both
    // directions.
    const char *names[] = {"normal", "v4", "norealm", "onlyrealm", "special", "afs3"};
    for (int i = 0; i < 6; i++) {
        char buf[16];
        ASSERT_EQ(riv5_salttype_to_string(i, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, names[i]);
        riv5_int32 t = -1;
        ASSERT_EQ(riv5_string_to_salttype(names[i], &t), 0);
        EXPECT_EQ(t, i);
    }
    riv5_int32 t;
    EXPECT_EQ(riv5_string_to_salttype("NORMAL", &t), 0);
    EXPECT_EQ(riv5_string_to_salttype("bogus", &t), EINVAL);
    char buf[4];
    // An unknown number is EINVAL, while the known type 3, "onlyrealm", is ENOMEM because ten
    // bytes do not fit in four.
    EXPECT_EQ(riv5_salttype_to_string(6, buf, sizeof(buf)), EINVAL);
    EXPECT_EQ(riv5_salttype_to_string(3, buf, sizeof(buf)), ENOMEM);
}

// Parses a list and returns it as a vector without its closing 0. Null defaults select the
// library's own list for the word DEFAULT.
std::vector<riv5_enctype> parse_list(riv5_context ctx, const char *text, const riv5_enctype *defaults = nullptr)
{
    riv5_enctype *list = nullptr;
    EXPECT_EQ(riv5int_parse_enctype_list(ctx, "test", text, defaults, &list), 0);
    std::vector<riv5_enctype> v;
    for (riv5_enctype *p = list; p && *p; p++)
        v.push_back(*p);
    riv5_free_enctypes(ctx, list);
    return v;
}

TEST(EnctypeLists, Syntax)
{
    using V = std::vector<riv5_enctype>;
    // Order is preference and follows the text. Family words expand in place, '-' removes what was
    // added before, and '+' adds like a plain word. A repeated type keeps its first position: the
    // third word of "aes128-cts 18 aes128-cts-hmac-sha1-96" is 17 again and is dropped.
    EXPECT_EQ(parse_list(nullptr, "DEFAULT"), (V{18, 17, 20, 19, 26, 25}));
    EXPECT_EQ(parse_list(nullptr, "aes"), (V{18, 17, 20, 19}));
    EXPECT_EQ(parse_list(nullptr, "aes-sha2 aes-sha1"), (V{20, 19, 18, 17}));
    EXPECT_EQ(parse_list(nullptr, "DEFAULT -aes-sha2, -camellia"), (V{18, 17}));
    EXPECT_EQ(parse_list(nullptr, "aes128-cts 18 aes128-cts-hmac-sha1-96"), (V{17, 18}));
    EXPECT_EQ(parse_list(nullptr, "des3 +camellia"), (V{16, 26, 25}));
    // Words that cannot be used are skipped without an error, which may leave the list empty.
    EXPECT_EQ(parse_list(nullptr, "des des-cbc-crc 24 junk 9999"), V{});
    EXPECT_EQ(parse_list(nullptr, ""), V{});
    // Defaults from the caller take the place of the library's list wherever DEFAULT stands.
    const riv5_enctype defs[] = {17, 0};
    EXPECT_EQ(parse_list(nullptr, "DEFAULT aes256-cts", defs), (V{17, 18}));
    EXPECT_EQ(parse_list(nullptr, "DEFAULT", defs), (V{17}));
}

TEST(EnctypeLists, ContextDefaultsAndWeak)
{
    TempDir d;
    // permitted_enctypes has no usable word, while default_tkt_enctypes names two types, so
    // fallback and explicit choice are both seen in one context.
    riv5_context ctx = context_with_config(d, "[libdefaults]\n permitted_enctypes = junk\n"
                                              " default_tkt_enctypes = aes128-cts des3\n");
    ASSERT_NE(ctx, nullptr);
    riv5_enctype *list = nullptr;
    ASSERT_EQ(riv5_get_permitted_enctypes(ctx, &list), 0);
    std::vector<riv5_enctype> v;
    for (riv5_enctype *p = list; *p; p++)
        v.push_back(*p);
    riv5_free_enctypes(ctx, list);
    EXPECT_EQ(v, (std::vector<riv5_enctype>{18, 17, 20, 19, 26, 25}));  // nothing parsed: DEFAULT
    EXPECT_TRUE(riv5_is_permitted_enctype(ctx, 18));
    EXPECT_FALSE(riv5_is_permitted_enctype(ctx, 16));
    EXPECT_FALSE(riv5_is_permitted_enctype(ctx, 1));
    ASSERT_EQ(riv5int_get_default_tkt_enctypes(ctx, &list), 0);
    EXPECT_EQ(list[0], 17);
    // Type 16 is in this list although it is not permitted above: the ticket list comes from its
    // own setting and is not filtered by the permitted one.
    EXPECT_EQ(list[1], 16);
    EXPECT_EQ(list[2], 0);
    riv5_free_enctypes(ctx, list);
    riv5_free_context(ctx);
}

TEST(KeySalts, Parse)
{
    struct Case {
        const char *text;
        const char *ksep;
        riv5_error_code code;
        std::vector<std::pair<riv5_enctype, riv5_int32>> want;
    };
    // With a null ksep, ':' separates the two halves. With ":.-" the '-' also occurs inside
    // enctype names, so "aes256-cts-hmac-sha1-96-normal" must split at its last '-', and the same
    // name without a salt must not. A missing salt means 0, empty items are skipped, and the
    // repeated {17, 0} is dropped because duplicates are off.
    const Case cases[] = {
        {"aes256-cts-hmac-sha1-96:normal aes128-cts:special", nullptr, 0, {{18, 0}, {17, 4}}},
        {"aes256-cts-hmac-sha1-96", nullptr, 0, {{18, 0}}},
        {"aes256-cts-hmac-sha1-96-normal", ":.-", 0, {{18, 0}}},
        {"aes256-cts-hmac-sha1-96.v4,des3-cbc-sha1-afs3", ":.-", 0, {{18, 1}, {16, 5}}},
        {"aes128-cts:normal,,aes128-cts:normal\taes128-cts:norealm", nullptr, 0, {{17, 0}, {17, 2}}},
        {"", nullptr, 0, {}},
        {"bogus:normal", nullptr, EINVAL, {}},
        {"aes128-cts:bogus", nullptr, EINVAL, {}},
        {"aes128-cts-bogus", ":.-", EINVAL, {}},
    };
    for (const Case &c : cases) {
        riv5_key_salt_tuple *list = nullptr;
        riv5_int32 n = -1;
        EXPECT_EQ(riv5_string_to_keysalts(c.text, ", \t", c.ksep, FALSE, &list, &n), c.code) << c.text;
        // After an error the list is neither read nor freed.
        if (c.code != 0)
            continue;
        ASSERT_EQ(static_cast<size_t>(n), c.want.size()) << c.text;
        for (riv5_int32 i = 0; i < n; i++) {
            EXPECT_EQ(list[i].ks_enctype, c.want[i].first) << c.text;
            EXPECT_EQ(list[i].ks_salttype, c.want[i].second) << c.text;
        }
        free(list);
    }
    riv5_key_salt_tuple *list = nullptr;
    riv5_int32 n = 0;
    // Same kind of repeated text, but TRUE keeps duplicates, so both tuples are counted. Null
    // separators select the defaults, which include the blank.
    ASSERT_EQ(riv5_string_to_keysalts("aes128-cts:normal aes128-cts:normal", nullptr, nullptr, TRUE,
                                      &list, &n),
              0);
    EXPECT_EQ(n, 2);
    // A salt type of -1 matches whatever salt the enctype has; otherwise both numbers must agree.
    EXPECT_TRUE(riv5_keysalt_is_present(list, n, 17, -1));
    EXPECT_TRUE(riv5_keysalt_is_present(list, n, 17, 0));
    EXPECT_FALSE(riv5_keysalt_is_present(list, n, 17, 4));
    free(list);
}

TEST(KeySalts, Iterate)
{
    riv5_key_salt_tuple list[] = {{18, 0}, {17, 0}, {18, 4}};
    std::vector<riv5_enctype> seen;
    // The lambda captures nothing, so it can convert to a plain function pointer; the vector is
    // passed through arg instead.
    auto fn = [](riv5_key_salt_tuple *t, riv5_pointer arg) -> riv5_error_code {
        static_cast<std::vector<riv5_enctype> *>(arg)->push_back(t->ks_enctype);
        return t->ks_enctype == 99 ? 1 : 0;
    };
    // With TRUE the salt is ignored and each enctype is visited once, so {18, 4} is skipped after
    // {18, 0}. With FALSE all three tuples are visited.
    ASSERT_EQ(riv5_keysalt_iterate(list, 3, TRUE, fn, &seen), 0);
    EXPECT_EQ(seen, (std::vector<riv5_enctype>{18, 17}));
    seen.clear();
    ASSERT_EQ(riv5_keysalt_iterate(list, 3, FALSE, fn, &seen), 0);
    EXPECT_EQ(seen.size(), 3u);
    riv5_key_salt_tuple stop[] = {{99, 0}, {17, 0}};
    seen.clear();
    // A nonzero result from the callback ends the walk and is returned unchanged, so the second
    // tuple is not visited.
    EXPECT_EQ(riv5_keysalt_iterate(stop, 2, FALSE, fn, &seen), 1);
    EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
