// Tests of the common inline helpers: byte orders on unaligned buffers, the zeroing allocation,
// counted-string comparisons and null-safe frees.
#include "riv5_inline.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

// The be list must hold exactly width bytes: the test compares be.size() bytes but looks for
// untouched filler at offset + width.
struct OrderCase {
    const char *name;
    int width;                      // bytes
    uint64_t value;
    std::vector<unsigned char> be;  // expected bytes, most significant first
};

// The first 64 bit case has unequal halves, 1 and 2, to expose 32 bit words stored the wrong way
// round. In the last case every byte has its top bit set, which would expose a byte that was
// sign-extended on loading.
const OrderCase kOrderCases[] = {
    {"16 bit", 2, 0x1234, {0x12, 0x34}},
    {"32 bit", 4, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
    {"64 bit", 8, 0x0000000100000002ULL, {0, 0, 0, 1, 0, 0, 0, 2}},
    {"64 bit high bits", 8, 0xF1E2D3C4B5A69788ULL, {0xF1, 0xE2, 0xD3, 0xC4, 0xB5, 0xA6, 0x97, 0x88}},
};

// Width and order letter are folded into one switch key. With 'b' 98, 'l' 108 and 'n' 110, the
// pair (2, 'b') gives 118 and (8, 'n') gives 190, and no two pairs meet. Another pair writes
// nothing.
void store(int width, char order, uint64_t v, unsigned char *p) {
    switch (width * 10 + order) {
    case 2 * 10 + 'b': store_16_be(static_cast<unsigned int>(v), p); break;
    case 4 * 10 + 'b': store_32_be(static_cast<unsigned int>(v), p); break;
    case 8 * 10 + 'b': store_64_be(v, p); break;
    case 2 * 10 + 'l': store_16_le(static_cast<unsigned int>(v), p); break;
    case 4 * 10 + 'l': store_32_le(static_cast<unsigned int>(v), p); break;
    case 8 * 10 + 'l': store_64_le(v, p); break;
    case 2 * 10 + 'n': store_16_n(static_cast<unsigned int>(v), p); break;
    case 4 * 10 + 'n': store_32_n(static_cast<unsigned int>(v), p); break;
    case 8 * 10 + 'n': store_64_n(v, p); break;
    }
}

// Uses the same keys as store(), so a value written with one width and order is read back by the
// matching loader and widened to 64 bits.
uint64_t load(int width, char order, const unsigned char *p) {
    switch (width * 10 + order) {
    case 2 * 10 + 'b': return load_16_be(p);
    case 4 * 10 + 'b': return load_32_be(p);
    case 8 * 10 + 'b': return load_64_be(p);
    case 2 * 10 + 'l': return load_16_le(p);
    case 4 * 10 + 'l': return load_32_le(p);
    case 8 * 10 + 'l': return load_64_le(p);
    case 2 * 10 + 'n': return load_16_n(p);
    case 4 * 10 + 'n': return load_32_n(p);
    case 8 * 10 + 'n': return load_64_n(p);
    }
    return 0;
}

// The value 1 is laid out as 00 01 on a big-endian host and as 01 00 on a little-endian one, so
// the first byte decides.
bool host_is_big_endian() {
    uint16_t probe = 1;
    unsigned char b[2];
    memcpy(b, &probe, 2);
    return b[0] == 0;
}

TEST(ByteOrder, AllWidthsAndOrdersOnUnalignedBuffers) {
    for (const OrderCase &c : kOrderCases) {
        std::vector<unsigned char> le(c.be.rbegin(), c.be.rend());
        const std::vector<unsigned char> &native = host_is_big_endian() ? c.be : le;
        for (char order : {'b', 'l', 'n'}) {
            const std::vector<unsigned char> &want = order == 'b' ? c.be : order == 'l' ? le : native;
            // Eight successive offsets cover each alignment an 8 byte value can have.
            for (size_t offset = 0; offset < 8; offset++) {
                SCOPED_TRACE(testing::Message() << c.name << " order " << order << " offset " << offset);
                // The farthest byte examined is 7 + 8 = 15, so the filler checks stay inside the
                // 24 bytes. 0xAA occurs in no expected value, so a stray write cannot pass for
                // filler.
                std::array<unsigned char, 24> buf;
                buf.fill(0xAA);
                store(c.width, order, c.value, buf.data() + offset);
                EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + offset));
                // Exactly width bytes are written.
                if (offset > 0) {
                    EXPECT_EQ(buf[offset - 1], 0xAA);
                }
                EXPECT_EQ(buf[offset + c.width], 0xAA);
                EXPECT_EQ(load(c.width, order, buf.data() + offset), c.value);
            }
        }
    }
}

TEST(ByteOrder, SixtyFourBitSwap) {
    const uint64_t v = 0x0102030405060708ULL;
    unsigned char b[8];
    uint64_t be = k5_htonll(v);
    memcpy(b, &be, 8);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[7], 0x08);
    EXPECT_EQ(k5_ntohll(be), v);
}

TEST(Alloc, ZeroLengthGivesOneZeroedByte) {
    // Starts nonzero so that the 0 checked below must have been stored by k5alloc.
    riv5_error_code code = -1;
    unsigned char *p = static_cast<unsigned char *>(k5alloc(0, &code));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(p[0], 0);
    free(p);

    code = -1;
    p = static_cast<unsigned char *>(k5alloc(64, &code));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(code, 0);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(p[i], 0);
    zapfree(p, 64);
}

TEST(Data, ConstructorsAndAllocation) {
    char text[] = "abc";
    riv5_data d = string2data(text);
    EXPECT_EQ(d.length, 3u);
    EXPECT_EQ(d.data, text);
    // The constant has its top bit set; the cast compares it as bits even if the field is signed
    // and holds a negative number.
    EXPECT_EQ(static_cast<uint32_t>(d.magic), 0x970EA702u);

    riv5_data e = empty_data();
    EXPECT_EQ(e.length, 0u);
    EXPECT_EQ(e.data, nullptr);

    riv5_data a = empty_data();
    // A zero length still yields a real buffer, unlike empty_data(), whose pointer is null. The
    // pointer therefore has to be freed although length is 0.
    ASSERT_EQ(alloc_data(&a, 0), 0);
    ASSERT_NE(a.data, nullptr);
    EXPECT_EQ(a.length, 0u);
    free(a.data);
    ASSERT_EQ(alloc_data(&a, 5), 0);
    EXPECT_EQ(a.length, 5u);
    EXPECT_EQ(a.data[4], 0);
    zapfree(a.data, a.length);
}

TEST(Data, Comparisons) {
    char abc[] = "abc", abd[] = "abd", abcd[] = "abcd";
    struct Case {
        riv5_data a, b;
        int want;
    } cases[] = {
        {make_data(nullptr, 0), make_data(abc, 0), 1},  // two empties, either pointer null
        {make_data(abc, 3), make_data(abc, 3), 1},
        {make_data(abc, 3), make_data(abd, 3), 0},
        {make_data(abc, 3), make_data(abcd, 4), 0},     // a prefix is not equal
    };
    for (const Case &c : cases)
        EXPECT_EQ(data_eq(c.a, c.b), c.want);

    EXPECT_EQ(data_eq_string(make_data(abc, 3), "abc"), 1);
    EXPECT_EQ(data_eq_string(make_data(abc, 3), "abcd"), 0);
    EXPECT_EQ(data_eq_string(make_data(nullptr, 0), ""), 1);
    EXPECT_EQ(data_eq_string(make_data(abcd, 4), "abc"), 0);
}

// Starts from two equal items and then changes contents, type and length in turn, restoring the
// previous field first, so that a single difference must be enough to make them unequal.
TEST(Data, AuthdataComparison) {
    unsigned char x[] = {1, 2, 3}, y[] = {1, 2, 4};
    riv5_authdata a{}, b{};
    a.ad_type = b.ad_type = 1;
    a.length = b.length = 3;
    a.contents = x;
    b.contents = x;
    EXPECT_EQ(authdata_eq(a, b), 1);
    b.contents = y;
    EXPECT_EQ(authdata_eq(a, b), 0);
    b.contents = x;
    b.ad_type = 2;
    EXPECT_EQ(authdata_eq(a, b), 0);
    b.ad_type = 1;
    b.length = 2;
    EXPECT_EQ(authdata_eq(a, b), 0);
}

TEST(Zap, NullFreesDoNothingAndStringsAreFreed) {
    // The nonzero length matters: zeroing 16 bytes before testing the pointer would crash here.
    zapfree(nullptr, 16);
    zapfreestr(nullptr);
    char *s = strdup("secret");
    ASSERT_NE(s, nullptr);
    zapfreestr(s);  // under ASan a double free or overflow here would be caught
}

TEST(SockaddrViews, SameMemory) {
    struct sockaddr_storage ss {};
    EXPECT_EQ(static_cast<void *>(ss2sa(&ss)), static_cast<void *>(&ss));
    EXPECT_EQ(static_cast<void *>(ss2sin(&ss)), static_cast<void *>(&ss));
    EXPECT_EQ(static_cast<void *>(ss2sin6(&ss)), static_cast<void *>(&ss));
    struct sockaddr *sa = ss2sa(&ss);
    EXPECT_EQ(static_cast<void *>(sa2sin(sa)), static_cast<void *>(&ss));
    EXPECT_EQ(static_cast<void *>(sa2sin6(sa)), static_cast<void *>(&ss));
}

}  // namespace
