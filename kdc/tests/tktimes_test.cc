#include <gtest/gtest.h>

#include "tktimes.h"

namespace {

TEST(EndTime, Table)
{
    struct Case {
        riv5_timestamp start, ceiling, till;
        riv5_deltat cmax, smax, rmax;
        riv5_timestamp want;
    } cases[] = {
        // No till and no limits: the end of time.
        {1000, kdc_infinity, 0, 0, 0, 0, kdc_infinity},
        // The realm limit alone.
        {1000, kdc_infinity, 0, 0, 0, 86400, 1000 + 86400},
        // The smallest limit wins.
        {1000, kdc_infinity, 0, 3600, 7200, 86400, 1000 + 3600},
        {1000, kdc_infinity, 0, 7200, 600, 86400, 1000 + 600},
        // A till inside the limits.
        {1000, kdc_infinity, 2000, 3600, 3600, 3600, 2000},
        // A ceiling below the till (TGS: the presented ticket's end).
        {1000, 1500, 2000, 0, 0, 0, 1500},
        // A till before the start yields an end before the start.
        {1000, kdc_infinity, 500, 0, 0, 86400, 500},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kdc_compute_endtime(c.start, c.ceiling, c.till, c.cmax, c.smax, c.rmax), c.want)
            << c.start << " " << c.till;
}

TEST(RenewTill, Table)
{
    EXPECT_EQ(kdc_compute_renew_till(1000, 0, 604800, 604800, 604800), 1000 + 604800);
    EXPECT_EQ(kdc_compute_renew_till(1000, 5000, 604800, 604800, 604800), 5000);
    EXPECT_EQ(kdc_compute_renew_till(1000, 0, 100, 604800, 604800), 1100);
    // A maximum of 0 means no renewable life, not unlimited.
    EXPECT_EQ(kdc_compute_renew_till(1000, 0, 0, 604800, 604800), 1000);
}

}  // namespace
