/*
 * Checks, against exact texts and buffer sizes, how ktypes2str writes a list of enctypes into a
 * buffer of given length and how limit_string shortens a long name, both marking a cut with three
 * dots.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logfmt.h"

namespace {

// A count of -2 means the size of types, so that -1 can be passed on as a real argument.
std::string kt(size_t len, const std::vector<riv5_enctype> &types, int count = -2)
{
    std::vector<char> buf(len + 1, 'Z');
    ktypes2str(buf.data(), len, count == -2 ? int(types.size()) : count, types.data());
    return buf.data();
}

TEST(KtypesToStr, Cases)
{
    EXPECT_EQ(kt(128, {18, 17, 16}), "3 etypes {18 17 16}");
    EXPECT_EQ(kt(128, {}), "0 etypes {}");
    EXPECT_EQ(kt(128, {18}, -1), "");
    // The text needs 14 bytes with its terminator, yet 25 are refused: the minimum length is 26
    // whatever the list.
    EXPECT_EQ(kt(25, {18}), "");
    EXPECT_EQ(kt(26, {18}), "1 etypes {18}");
}

TEST(KtypesToStr, ManyEnctypesCutAtNumberBoundary)
{
    std::vector<riv5_enctype> types;
    // The values run from 100 to 139, all three digits, so a number cut in half shows below by its
    // length.
    for (int i = 0; i < 40; i++)
        types.push_back(100 + i);
    std::string s = kt(128, types);
    ASSERT_LT(s.size(), 128u);
    EXPECT_EQ(s.rfind("40 etypes {100 101 ", 0), 0u) << s;
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s.substr(s.size() - 4), "...}");
    // The piece before the dots is a whole number.
    std::string body = s.substr(0, s.size() - 4);
    size_t blank = body.find_last_of(' ');
    EXPECT_EQ(body.substr(blank + 1).size(), 3u) << s;
    // Every length from the minimum on gives a text that fits.
    for (size_t len = 26; len < 200; len++) {
        std::string t = kt(len, types);
        EXPECT_LT(t.size(), len);
        EXPECT_EQ(t.back(), '}');
    }
}

TEST(LimitString, CutsTo127)
{
    std::string name(200, 'a');
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    std::string out = limit_string(buf.data());
    EXPECT_EQ(out, std::string(124, 'a') + "...");
    std::string ok(127, 'b');
    std::vector<char> buf2(ok.begin(), ok.end());
    buf2.push_back('\0');
    EXPECT_EQ(std::string(limit_string(buf2.data())), ok);
    // 128 is the first length that is cut; it keeps 124 characters, and the dots bring it to 127.
    std::string edge(128, 'c');
    std::vector<char> buf3(edge.begin(), edge.end());
    buf3.push_back('\0');
    EXPECT_EQ(std::string(limit_string(buf3.data())), std::string(124, 'c') + "...");
}

}  // namespace
