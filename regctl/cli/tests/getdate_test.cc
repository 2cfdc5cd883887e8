// The free-form date parser against fixed zones.
#include "getdate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Puts TZ back after each test, because the tests change it for the whole process.
class GetDate : public testing::Test {
protected:
    // had_ keeps an unset TZ apart from an empty one, so that TearDown can unset it again.
    void SetUp() override { const char *tz = getenv("TZ"); saved_ = tz ? tz : ""; had_ = tz != nullptr; }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // The C library rereads TZ on tzset, so the two calls belong together.
    static void zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // Midnight of today's local date, as seconds since the epoch.
    static int64_t local_midnight() {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        // Lets mktime work out whether summer time holds at midnight. The flag for the present
        // moment would be an hour off on a day when the clocks change.
        tm.tm_isdst = -1;
        return mktime(&tm);
    }
    // Midnight UTC of today's local date.
    static int64_t local_date_at_utc_midnight() {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        // Takes the calendar day from the local zone but counts it in UTC. At 08:00 in Tokyo on
        // the 5th it is still the 4th in UTC, and the result is 00:00 UTC on the 5th.
        return timegm_days(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    // Takes the full year and a month from 1 to 12. Unlike mktime, timegm ignores the local zone.
    static int64_t timegm_days(int y, int m, int d) {
        struct tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        return timegm(&tm);
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(GetDate, AbsoluteDatesInUtc) {
    zone("UTC");
    const int64_t june17 = 1371427200;  // 2013-06-17T00:00:00Z
    // A want of -1 means the text is refused. Zone offsets are undone to reach UTC: 10:30-0500 is
    // 15:30 UTC, so june17 + 15 * 3600 + 1800, and "cst dst" is six hours behind less one for
    // summer, which makes 10:00 into 15:00. Slash dates put the month first, so 1/2/70 is 2
    // January 1970, or 86400, and 13/1/2013 fails for want of a thirteenth month.
    struct {
        const char *text;
        int64_t want;
    } cases[] = {
        {"never", 0},
        {"NEVER", 0},
        {"2013-06-17", june17},
        {"17-jun-2013", june17},
        {"jun 17, 2013", june17},
        {"6/17/2013", june17},
        {"17 june 2013", june17},
        {"2013-06-17 (a comment (nested)) 10:00", june17 + 36000},
        {"2013-06-17 10:30:15", june17 + 37815},
        {"1/2/99", 915235200},        // 1999-01-02
        {"1/2/70", 86400},
        {"12/31/2038", 2177366400},   // past 2038-01-19; callers that store 32 bits refuse it
        {"2013-06-17 10:30-0500", june17 + 15 * 3600 + 1800},
        {"2013-06-17 5:00 e.s.t.", june17 + 10 * 3600},
        {"2013-06-17 10:00 cet", june17 + 9 * 3600},
        {"2013-06-17 10:00 cest", -1},  // not a zone word
        {"2013-06-17 10:00 mest", june17 + 8 * 3600},   // daylight zone of cet
        {"2013-06-17 10:00 cst dst", june17 + 15 * 3600},
        {"2013-06-17 3pm", june17 + 15 * 3600},
        {"2013-06-17 12:30am", june17 + 1800},
        {"2013-06-17 12:30pm", june17 + 12 * 3600 + 1800},
        {"2013-06-17 13:00pm", -1},
        {"2013-06-17 24:00", -1},
        {"2013-06-17 10:60", -1},
        {"2013-02-29", -1},
        {"2012-02-29", 1330473600},
        {"1/2/69", -1},
        {"1/2/2039", -1},
        {"13/1/2013", -1},
        {"2013-06-17 2013-06-18", -1},  // two dates
        {"10:00 11:00", -1},            // two times
        {"42", -1},                      // a bare number
        {"3 days never", -1},
        {"2013-06-17 bogus", -1},
        {"2013-06-17 (unterminated", june17},
        {"jan 31, 2013 1 month", -1},   // February 31 does not exist
        {"jan 31, 2013 2 months", 1364688000},  // 2013-03-31
        {"jan 31 2013", -1},            // the year needs its comma; 2013 is a bare number
        {"2013-06-17 1 year", june17 + 365 * 86400},
        {"2013-06-17 +2 weeks", june17 + 14 * 86400},
        {"2013-06-17 -1 day", june17 - 86400},
        {"2013-06-17 2 days ago", june17 - 2 * 86400},
        {"2013-06-17 1 fortnight 3 hours 5 mins 10 secs", june17 + 14 * 86400 + 3 * 3600 + 300 + 10},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_date(c.text), c.want) << c.text;
}

TEST_F(GetDate, RelativeToNow) {
    zone("UTC");
    // Offsets are in seconds from the current time. "ago" negates only the amount before it, so "2
    // hours ago 30 minutes" is -7200 + 1800 = -5400.
    struct {
        const char *text;
        int64_t offset;
    } cases[] = {
        {"now", 0},
        {"today", 0},
        {"tomorrow", 86400},
        {"yesterday", -86400},
        {"3 days ago", -3 * 86400},
        {"1 hour 30 minutes", 5400},
        {"2 hours ago 30 minutes", -7200 + 1800},
        {"+5 sec", 5},
    };
    for (const auto &c : cases) {
        // The clock may tick during the call, so the result is held between readings taken before
        // and after it instead of being compared with one value.
        int64_t before = time(nullptr);
        int64_t got = get_date(c.text);
        int64_t after = time(nullptr);
        EXPECT_GE(got, before + c.offset) << c.text;
        EXPECT_LE(got, after + c.offset) << c.text;
    }
}

TEST_F(GetDate, TimesOfDayUseTodaysDate) {
    zone("Asia/Tokyo");
    // 10:30-0500 is 15:30 UTC, counted on the local calendar date, not on the UTC date.
    int64_t day = local_date_at_utc_midnight();
    // An explicit offset fixes the instant whatever the local zone.
    EXPECT_EQ(get_date("10:30-0500"), day + 15 * 3600 + 1800);
    // With no zone in the text, the time counts from local midnight, and 12:30am is half an hour
    // into the day.
    EXPECT_EQ(get_date("12:30am"), local_midnight() + 1800);
    EXPECT_EQ(get_date("12:30pm"), local_midnight() + 12 * 3600 + 1800);
    EXPECT_EQ(get_date(""), local_midnight());
}

TEST_F(GetDate, WeekdaysAndTheirSpellings) {
    zone("UTC");
    int64_t mon = get_date("monday");
    ASSERT_NE(mon, -1);
    struct tm tm;
    time_t t = mon;
    gmtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_wday, 1);
    EXPECT_EQ(tm.tm_hour, 0);
    int64_t today = local_midnight();
    // A plain weekday is today or one of the six days after it, so on a Monday "monday" gives
    // today.
    EXPECT_GE(mon, today);
    EXPECT_LT(mon, today + 7 * 86400);
    // Case, a trailing dot or comma, and the words "1" and "this" make no difference to the
    // result.
    for (const char *same : {"mon", "mon.", "Monday", "MONDAY,", "1 monday", "this monday"})
        EXPECT_EQ(get_date(same), mon) << same;
    // "next" adds a week to the plain weekday and "last" takes one away. If Monday is three days
    // off, "next monday" is ten days off.
    EXPECT_EQ(get_date("next monday"), mon + 7 * 86400);
    EXPECT_EQ(get_date("last monday"), mon - 7 * 86400);
    EXPECT_EQ(get_date("Thurs"), get_date("THUR"));
    EXPECT_EQ(get_date("thu"), get_date("thursday"));
    EXPECT_EQ(get_date("monday tuesday"), -1);
}

TEST_F(GetDate, LocalTimesInAZoneWithSummerTime) {
    // The default zone is the standard-time offset, and the summer hour is applied where the
    // result falls in summer time, whatever the season is now.
    zone("Europe/Berlin");
    // Berlin is two hours ahead of UTC in July and one hour ahead in January, so noon is 10:00 UTC
    // here and 11:00 UTC in the next check.
    EXPECT_EQ(get_date("2026-07-01 12:00"), timegm_days(2026, 7, 1) + 10 * 3600);
    EXPECT_EQ(get_date("2026-01-15 12:00"), timegm_days(2026, 1, 15) + 11 * 3600);
    // A zone in the text replaces the local one, and no summer hour is added.
    EXPECT_EQ(get_date("2026-07-01 12:00 utc"), timegm_days(2026, 7, 1) + 12 * 3600);
}

TEST_F(GetDate, LongAndHostileText) {
    zone("UTC");
    // Parentheses open nested comments, so this is a comment 5000 levels deep that never closes.
    std::string many(5000, '(');
    EXPECT_EQ(get_date(many.c_str()), get_date(""));
    // Huge offsets neither overflow nor wrap: they give times that callers storing 32 bits refuse.
    EXPECT_GT(get_date("99999999999999999999999999 days"), INT64_C(0x7FFFFFFF));
    // An oversized count of years is refused outright, unlike the count of days above.
    EXPECT_EQ(get_date("99999999999999999999999999 years"), -1);
    EXPECT_EQ(get_date("2013-06-17 supercalifragilisticexpialidocious"), -1);
    EXPECT_EQ(get_date(nullptr), -1);
}

TEST_F(GetDate, StrdateFormatsLocalTime) {
    zone("UTC");
    EXPECT_STREQ(strdate(0), "Thu Jan 01 00:00:00 UTC 1970");
    EXPECT_STREQ(strdate(1371427200), "Mon Jun 17 00:00:00 UTC 2013");
    // One shared buffer.
    EXPECT_EQ(strdate(0), strdate(1));
}

}  // namespace
