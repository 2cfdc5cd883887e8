/*
 * Checks which numbers kdc_for_each_port passes to its callback for a given list, and that the
 * first nonzero return ends the walk and becomes the result.
 */
#include <vector>

#include <gtest/gtest.h>

#include "ports.h"

namespace {

std::vector<int> ports(const char *list)
{
    std::vector<int> out;
    kdc_for_each_port(list, [&](int p) {
        out.push_back(p);
        return 0;
    });
    return out;
}

TEST(PortList, Cases)
{
    EXPECT_EQ(ports("88,750"), (std::vector<int>{88, 750}));
    EXPECT_EQ(ports(" 88 , 750 "), (std::vector<int>{88, 750}));
    EXPECT_EQ(ports("88 750"), (std::vector<int>{88, 750}));
    // Text that is not a number ends the walk, but numbers already read have been delivered.
    EXPECT_EQ(ports("88x,750"), (std::vector<int>{88}));
    EXPECT_EQ(ports(""), (std::vector<int>{}));
    EXPECT_EQ(ports(nullptr), (std::vector<int>{}));
    EXPECT_EQ(ports("+88,-1"), (std::vector<int>{88, -1}));
    // Ports are not checked for range here; a value too large for int comes out as the largest
    // int.
    EXPECT_EQ(ports("70000"), (std::vector<int>{70000}));
    EXPECT_EQ(ports("x88"), (std::vector<int>{}));
    EXPECT_EQ(ports("99999999999999"), (std::vector<int>{2147483647}));
}

TEST(PortList, FirstErrorStops)
{
    std::vector<int> seen;
    riv5_error_code ret = kdc_for_each_port("1,2,3", [&](int p) {
        seen.push_back(p);
        return p == 2 ? EINVAL : 0;
    });
    EXPECT_EQ(ret, EINVAL);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
