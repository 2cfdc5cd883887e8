// The shared byte cursor pair: bounds, sub-readers, byte orders and the builder's latched error.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "riv5int/bytes.h"

using riv5int::ByteBuilder;
using riv5int::ByteReader;

TEST(ByteCursor, ReadsInBothOrdersAndNeverPastTheEnd) {
    const std::vector<uint8_t> in{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    ByteReader r(in);
    uint16_t a, b;
    uint32_t c;
    ASSERT_TRUE(r.be16(a) && r.le16(b) && r.be32(c));
    EXPECT_EQ(a, 0x0102);
    EXPECT_EQ(b, 0x0403);
    EXPECT_EQ(c, 0x05060708u);
    EXPECT_EQ(r.remaining(), 1u);
    // A failed read leaves the cursor where it was.
    EXPECT_FALSE(r.le32(c));
    EXPECT_FALSE(r.skip(2));
    uint64_t q;
    EXPECT_FALSE(r.be64(q));
    EXPECT_EQ(r.offset(), 8u);
    uint8_t last, peeked = 0;
    ASSERT_TRUE(r.peek_u8(peeked));  // looks without moving
    EXPECT_EQ(r.remaining(), 1u);
    ASSERT_TRUE(r.u8(last));
    EXPECT_EQ(last, 0x09);
    EXPECT_EQ(peeked, last);
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.peek_u8(peeked));

    ByteReader none(nullptr, 5);  // a null pointer is an empty view, whatever the length
    EXPECT_EQ(none.remaining(), 0u);
}

TEST(ByteCursor, SubReaderStaysInsideItsCount) {
    const std::vector<uint8_t> in{0x00, 0x02, 0xAA, 0xBB, 0xCC};
    ByteReader r(in);
    uint16_t n;
    ByteReader field;
    ASSERT_TRUE(r.be16(n) && r.sub(n, field));
    uint16_t v;
    ASSERT_TRUE(field.be16(v));
    EXPECT_EQ(v, 0xAABB);
    uint8_t x;
    EXPECT_FALSE(field.u8(x));  // 0xCC belongs to the outer reader
    ASSERT_TRUE(r.u8(x));
    EXPECT_EQ(x, 0xCC);
    ByteReader too_long;
    EXPECT_FALSE(r.sub(1, too_long));
}

TEST(ByteCursor, BuilderLatchesItsFirstFailure) {
    ByteBuilder b;
    b.be32(0);
    b.le16(0x0102);
    b.bytes(std::string_view("xy"));
    b.patch_be32(0, 0x0A0B0C0D);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(std::vector<uint8_t>(b.span().begin(), b.span().end()),
              (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D, 0x02, 0x01, 'x', 'y'}));
    b.patch_le32(6, 1);  // only two bytes written there
    EXPECT_FALSE(b.ok());
    b.u8(1);  // nothing more is appended after a failure
    EXPECT_EQ(b.size(), 8u);

    ByteBuilder small(4);
    small.be16(1);
    small.be32(2);  // would pass the limit
    EXPECT_FALSE(small.ok());
    EXPECT_EQ(small.size(), 2u);
    std::vector<uint8_t> taken = small.release();
    EXPECT_EQ(taken, (std::vector<uint8_t>{0x00, 0x01}));
}
