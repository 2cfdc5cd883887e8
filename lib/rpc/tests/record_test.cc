// Record-marking reassembly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record.h"

namespace {

// Builds one fragment by hand, independently of rpc::frame_record: a big-endian word with the
// length in the low 31 bits and the last-fragment flag in the top bit. frag("abc", true) gives 80
// 00 00 03 followed by the three letters.
std::string frag(const std::string &body, bool last) {
    uint32_t h = static_cast<uint32_t>(body.size()) | (last ? 0x80000000u : 0);
    std::string s;
    s += static_cast<char>(h >> 24);
    s += static_cast<char>(h >> 16);
    s += static_cast<char>(h >> 8);
    s += static_cast<char>(h);
    return s + body;
}

std::string str(const std::vector<char> &v) { return std::string(v.begin(), v.end()); }

TEST(RecordMarking, OneByteAtATime) {
    rpc::RecordAssembler a(1 << 20);
    // The empty middle fragment is not marked last, so it must neither add bytes nor end the
    // record.
    std::string in = frag("hello ", false) + frag("", false) + frag("world", true);
    std::vector<char> rec;
    for (size_t i = 0; i < in.size(); i++) {
        ASSERT_TRUE(a.feed(&in[i], 1));
        // Until the final byte is in, no record may come out and the input counts as partial, even
        // after a single header byte.
        if (i + 1 < in.size()) {
            EXPECT_FALSE(a.next(&rec));
            EXPECT_TRUE(a.partial());
        }
    }
    ASSERT_TRUE(a.next(&rec));
    EXPECT_EQ(str(rec), "hello world");
    EXPECT_FALSE(a.partial());
}

TEST(RecordMarking, TwoRecordsInOneReadAndEmptyRecord) {
    rpc::RecordAssembler a(1 << 20);
    // Four fragments make three records: "one", an empty one, and "two" joined from "tw" and "o".
    // An empty record still counts as a record.
    std::string in = frag("one", true) + frag("", true) + frag("tw", false) + frag("o", true);
    ASSERT_TRUE(a.feed(in.data(), in.size()));
    std::vector<char> rec;
    ASSERT_TRUE(a.next(&rec));
    EXPECT_EQ(str(rec), "one");
    ASSERT_TRUE(a.next(&rec));
    EXPECT_EQ(str(rec), "");
    ASSERT_TRUE(a.next(&rec));
    EXPECT_EQ(str(rec), "two");
    EXPECT_FALSE(a.next(&rec));
}

TEST(RecordMarking, RecordOverTheLimitFails) {
    rpc::RecordAssembler a(1 << 20);
    std::string big(1 << 19, 'x');
    // Twice 2^19 is 2^20, exactly the limit, so this feed succeeds although the record is
    // unfinished.
    std::string in = frag(big, false) + frag(big, false);
    ASSERT_TRUE(a.feed(in.data(), in.size()));
    // One more byte in a third fragment makes 1 MiB + 1.
    std::string more = frag("y", true);
    EXPECT_FALSE(a.feed(more.data(), more.size()));
    // A failed assembler stays failed and takes no further input.
    EXPECT_FALSE(a.feed("z", 1));
    // Exactly 1 MiB is accepted.
    rpc::RecordAssembler b(1 << 20);
    std::string exact = frag(big, false) + frag(big, true);
    ASSERT_TRUE(b.feed(exact.data(), exact.size()));
    std::vector<char> rec;
    ASSERT_TRUE(b.next(&rec));
    EXPECT_EQ(rec.size(), 1u << 20);
}

TEST(RecordMarking, EndOfInputMidRecordLeavesItPartial) {
    rpc::RecordAssembler a(1 << 20);
    // Seven bytes are the four of the header and "abc", half of the announced six.
    std::string in = frag("abcdef", true).substr(0, 7);
    ASSERT_TRUE(a.feed(in.data(), in.size()));
    std::vector<char> rec;
    EXPECT_FALSE(a.next(&rec));
    EXPECT_TRUE(a.partial());
}

TEST(RecordMarking, FrameWritesOneLastFragment) {
    auto f = rpc::frame_record("abc", 3);
    EXPECT_EQ(str(f), frag("abc", true));
}

}  // namespace
