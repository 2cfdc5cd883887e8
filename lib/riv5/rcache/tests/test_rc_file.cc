// The replay-cache file and its check-and-record decision.
#include <gtest/gtest.h>

#include <cstring>

#include "../rc_file.hpp"

using namespace riv5rc;

namespace {
// Checks decide() and the file format in memory, with no file on disk. rec() fills the whole tag
// with one byte, so two records match exactly when their fill bytes do, and fixed values for now
// and skew make the limits of a record's life exact.
Record rec(int32_t time, uint8_t fill) {
    Record r;
    r.time = time;
    memset(r.tag, fill, sizeof(r.tag));
    return r;
}
}  // namespace

TEST(ReplayFile, Decisions) {
    const int32_t now = 100000, skew = 300;
    struct Case {
        const char *what;
        std::vector<Record> existing;
        Record incoming;
        Verdict want;
    };
    // The edge pair has times 99700 and 99699, one second either side of the limit. A time in the
    // future is live too, as liveness has no upper bound.
    std::vector<Case> cases = {
        {"empty cache", {}, rec(now, 1), Verdict::fresh},
        {"same tag, live", {rec(now - 10, 1)}, rec(now, 1), Verdict::replay},
        {"same tag at the skew edge", {rec(now - skew, 1)}, rec(now, 1), Verdict::replay},
        {"same tag expired one second past the skew", {rec(now - skew - 1, 1)}, rec(now, 1), Verdict::fresh},
        {"other tag", {rec(now, 2)}, rec(now, 1), Verdict::fresh},
        {"same tag far in the future", {rec(now + 1000, 1)}, rec(now, 1), Verdict::replay},
    };
    for (const auto &c : cases) {
        Decision d = decide(c.existing, c.incoming, now, skew);
        EXPECT_EQ(d.verdict, c.want) << c.what;
        if (d.verdict == Verdict::fresh) {
            // No case has more than one existing record, far below the 128 dead ones that
            // compaction needs.
            EXPECT_FALSE(d.compacted) << c.what;
        }
    }
}

TEST(ReplayFile, CompactionKeepsLiveRecords) {
    const int32_t now = 100000, skew = 300;
    std::vector<Record> recs;
    // A time of 99000 plus the skew of 300 is before now, so all 200 are dead.
    for (int i = 0; i < 200; i++)
        recs.push_back(rec(now - 1000, static_cast<uint8_t>(i)));
    for (int i = 0; i < 10; i++)
        recs.push_back(rec(now, static_cast<uint8_t>(200 + i)));
    Decision d = decide(recs, rec(now, 255), now, skew);
    ASSERT_EQ(d.verdict, Verdict::fresh);
    ASSERT_TRUE(d.compacted);
    // The ten live records and the incoming one.
    EXPECT_EQ(d.keep.size(), 11u);

    // 127 dead records are not enough.
    recs.erase(recs.begin(), recs.begin() + 73);
    // With 73 erased, 127 dead records remain. They still outnumber the ten live ones, so only the
    // minimum count prevents compaction, and keep holds just the record to append.
    d = decide(recs, rec(now, 255), now, skew);
    EXPECT_FALSE(d.compacted);
    EXPECT_EQ(d.keep.size(), 1u);
}

TEST(ReplayFile, ParseAndEncode) {
    riv5int::WipedBytes f;
    encode_header(f);
    encode_record(rec(7, 9), f);
    // A negative time checks that the sign survives being written as an unsigned number.
    encode_record(rec(-1, 8), f);
    EXPECT_EQ(f.size(), kHeaderLength + 2 * kRecordLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data()), 8), "RIV5RC01");
    std::vector<Record> out;
    ASSERT_TRUE(parse(f.span(), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].time, -1);
    EXPECT_EQ(out[0].tag[31], 9);

    // One byte short leaves 71 bytes after the header, which is not a multiple of 36.
    EXPECT_FALSE(parse(std::span<const uint8_t>(f.data(), f.size() - 1), out));
    // The size follows the eight magic bytes, so offset 11 is its lowest byte and the field now
    // reads 35 instead of 36.
    f[11] = 35;  // record size field
    EXPECT_FALSE(parse(f.span(), out));
    EXPECT_FALSE(parse({}, out));
}
