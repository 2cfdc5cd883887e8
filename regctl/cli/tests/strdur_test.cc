/*
 * Checks the text that strdur makes for a table of durations and for the most negative 64-bit
 * value. The table covers the singular "day", the carry into days and the sign, which precedes
 * even a zero day count.
 */
#include <gtest/gtest.h>

#include <limits>

#include "strdur.h"

TEST(Strdur, DaysHoursMinutesSeconds) {
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit.
    struct {
        int64_t in;
        const char *out;
    } cases[] = {
        {0, "0 days 00:00:00"},
        {59, "0 days 00:00:59"},
        {86399, "0 days 23:59:59"},
        {86400, "1 day 00:00:00"},
        {90061, "1 day 01:01:01"},
        {2 * 86400 + 3600, "2 days 01:00:00"},
        {-3600, "-0 days 01:00:00"},
        {-90061, "-1 day 01:01:01"},
        {36000 * 86400LL, "36000 days 00:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(strdur(c.in), c.out) << c.in;
}

TEST(Strdur, ExtremesStayInBuffer) {
    // The most negative value has no positive counterpart; the text must still be well formed.
    const char *t = strdur(std::numeric_limits<int64_t>::min());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], '-');
    EXPECT_LT(strlen(t), 50u);
}
