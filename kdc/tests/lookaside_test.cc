/*
 * Exercises the cache of requests and their replies, and the murmur3 hash that picks the bucket of
 * a request. The fixture sets the cache up with a fixed seed and fake_clock, so its tests move
 * time by changing fake_now and never wait. An entry starts with a reply or, without one, as in
 * progress; completing it supplies the reply and a new time. Old entries go when another is
 * inserted, not on lookup, and the size cap discards from the oldest end on insertion and on
 * completion.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>

#include "lookaside.h"
#include "murmur3.h"

namespace {

riv5_timestamp fake_now = 1000000;
bool clock_fails = false;

riv5_error_code fake_clock(riv5_context, riv5_timestamp *now)
{
    if (clock_fails)
        return EIO;
    *now = fake_now;
    return 0;
}

struct Data {
    std::string bytes;
    riv5_data d{};
    // d.data points at this object's own bytes, so a Data must stay where it was built.
    explicit Data(std::string b) : bytes(std::move(b))
    {
        d.length = static_cast<unsigned int>(bytes.size());
        d.data = bytes.data();
    }
    // Lets a test write &r where the cache expects a const riv5_data *; it hides the address of
    // the Data object itself.
    const riv5_data *operator&() const { return &d; }
};

class LookasideTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_now = 1000000;
        clock_fails = false;
        kdc_lookaside_setup(0x12345678, fake_clock);
    }
    void TearDown() override { kdc_free_lookaside(nullptr); }

    // 1 with the reply text, 0 for a miss, 2 for an in-progress hit.
    static int check(const std::string &req, std::string *reply = nullptr)
    {
        Data r(req);
        riv5_data *out = nullptr;
        // A hit with a null out is an entry still in progress; otherwise out is a copy that the
        // caller owns and frees in two steps, data first.
        int hit = kdc_check_lookaside(nullptr, &r, &out);
        if (!hit)
            return 0;
        if (out == nullptr)
            return 2;
        if (reply)
            reply->assign(out->data, out->length);
        std::free(out->data);
        std::free(out);
        return 1;
    }
    static void insert(const std::string &req, const char *reply)
    {
        Data r(req);
        if (reply == nullptr) {
            kdc_insert_lookaside(nullptr, &r, nullptr);
        } else {
            Data p(reply);
            kdc_insert_lookaside(nullptr, &r, &p);
        }
    }
    static void complete(const std::string &req, const std::string &reply)
    {
        Data r(req), p(reply);
        kdc_complete_lookaside(nullptr, &r, &p);
    }
    static void remove(const std::string &req)
    {
        Data r(req);
        kdc_remove_lookaside(nullptr, &r);
    }
};

TEST(Murmur3, ReferenceVectors)
{
    struct Case {
        const char *text;
        size_t len;
        uint32_t seed;
        uint32_t hash;
    } cases[] = {
        {"", 0, 0, 0},
        {"", 0, 1, 0x514E28B7},
        {"", 0, 0xffffffff, 0x81F16F39},
        {"\0\0\0\0", 4, 0, 0x2362F9DE},
        {"aaaa", 4, 0x9747b28c, 0x5A97808A},
        {"abc", 3, 0, 0xB3DD93FA},
        {"a", 1, 0x9747b28c, 0x7FA09EA6},
        {"ab", 2, 0x9747b28c, 0x74875592},
        {"abc", 3, 0x9747b28c, 0xC84A62DD},
        {"Hello, world!", 13, 0x9747b28c, 0x24884CBA},
        {"The quick brown fox jumps over the lazy dog", 43, 0x9747b28c, 0x2FA826CD},
    };
    for (const Case &c : cases) {
        // The length is passed apart from the text because one case consists of zero bytes. The
        // lengths cover the 4-byte blocks and each tail: 43 is ten blocks and 3 bytes, 13 is three
        // blocks and 1.
        std::span<const unsigned char> s(reinterpret_cast<const unsigned char *>(c.text), c.len);
        EXPECT_EQ(kdc::murmur3_x86_32(s, c.seed), c.hash) << '"' << c.text << "\" seed " << c.seed;
    }
}

TEST_F(LookasideTest, PlaceholderThenReply)
{
    EXPECT_EQ(check("req1"), 0);
    insert("req1", nullptr);
    EXPECT_EQ(check("req1"), 2);
    // An insertion does not replace an older entry for the same request, so the placeholder is
    // taken out before the reply goes in.
    remove("req1");
    EXPECT_EQ(check("req1"), 0);
    insert("req1", "reply1");
    std::string reply;
    EXPECT_EQ(check("req1", &reply), 1);
    EXPECT_EQ(reply, "reply1");
    // An entry counts its request and reply plus a fixed 72 bytes: here 72 + 4 + 6 = 82.
    EXPECT_EQ(kdc_lookaside_total_size(), 72u + 4 + 6);
    // A hit does not refresh the entry.
    EXPECT_EQ(check("req1"), 1);
    EXPECT_EQ(kdc_lookaside_count(), 1u);
}

TEST_F(LookasideTest, ExpiryAt120Seconds)
{
    insert("old", "r");
    fake_now += 119;
    insert("other", "r");
    EXPECT_EQ(check("old"), 1) << "119 seconds old is still young";
    fake_now += 1;  // "old" is now 120 seconds old
    EXPECT_EQ(check("old"), 1) << "nothing expires without an insertion";
    insert("third", "r");
    EXPECT_EQ(check("old"), 0);
    EXPECT_EQ(check("other"), 1);
    EXPECT_EQ(check("third"), 1);
}

TEST_F(LookasideTest, ClockSetBackMakesEverythingStale)
{
    insert("a", "1");
    insert("b", "2");
    // The entries now lie 121 seconds in the future. Age is a distance in either direction, so 121
    // is past the limit of 120.
    fake_now -= 121;
    insert("c", "3");
    EXPECT_EQ(check("a"), 0);
    EXPECT_EQ(check("b"), 0);
    EXPECT_EQ(check("c"), 1);
    EXPECT_EQ(kdc_lookaside_count(), 1u);
}

TEST_F(LookasideTest, StaleEntryBehindYoungOneStays)
{
    const riv5_timestamp t = fake_now;
    insert("first", "1");
    fake_now = t + 119;
    insert("second", "2");
    // One second before "first": it is young, "second" is 120 seconds away.
    fake_now = t - 1;
    // The sweep begins at the oldest entry and stops at the first young one. "first" is 1 second
    // away and ends it, so "second" is not reached.
    insert("third", "3");
    EXPECT_EQ(check("first"), 1);
    EXPECT_EQ(check("second"), 1) << "a stale entry behind a young one stays";
    EXPECT_EQ(check("third"), 1);
}

TEST_F(LookasideTest, SizeCapDiscardsOldestFirst)
{
    const std::string big(4 * 1024 * 1024, 'x');
    insert("a", big.c_str());
    insert("b", big.c_str());
    EXPECT_EQ(kdc_lookaside_count(), 2u);
    insert("c", big.c_str());  // 3 * 4 MiB > 10 MiB: "a" goes
    EXPECT_EQ(check("a"), 0);
    EXPECT_EQ(check("b"), 1);
    EXPECT_EQ(check("c"), 1);
    EXPECT_LE(kdc_lookaside_total_size(), kdc_lookaside_max_size);
}

TEST_F(LookasideTest, OversizedEntryEmptiesCacheAndIsInserted)
{
    insert("a", "1");
    insert("b", "2");
    // Too large even for an empty cache. It is stored all the same, so the total may exceed
    // kdc_lookaside_max_size while such an entry is held.
    const std::string huge(kdc_lookaside_max_size + 1, 'y');
    insert("huge", huge.c_str());
    EXPECT_EQ(check("a"), 0);
    EXPECT_EQ(check("b"), 0);
    EXPECT_EQ(check("huge"), 1);
    EXPECT_EQ(kdc_lookaside_count(), 1u);
}

TEST_F(LookasideTest, CollidingBucketsToldApartByBytes)
{
    // Find two requests of the same length that fall into the same bucket.
    const uint32_t seed = 0x12345678;
    std::vector<std::string> seen(kdc_lookaside_buckets);
    std::string a, b;
    for (int i = 0; a.empty(); i++) {
        std::string s = "request-" + std::to_string(i);
        auto h = kdc::murmur3_x86_32(
                     {reinterpret_cast<const unsigned char *>(s.data()), s.size()}, seed) &
                 (kdc_lookaside_buckets - 1);
        // Equal length matters: otherwise a comparison of lengths alone could tell the two apart
        // and the bytes would go untested.
        if (!seen[h].empty() && seen[h].size() == s.size()) {
            a = seen[h];
            b = s;
        } else {
            seen[h] = s;
        }
    }
    insert(a, "reply-a");
    insert(b, "reply-b");
    std::string r;
    EXPECT_EQ(check(a, &r), 1);
    EXPECT_EQ(r, "reply-a");
    EXPECT_EQ(check(b, &r), 1);
    EXPECT_EQ(r, "reply-b");
    remove(a);
    EXPECT_EQ(check(a), 0);
    EXPECT_EQ(check(b, &r), 1);
    EXPECT_EQ(r, "reply-b");
}

TEST_F(LookasideTest, DuplicateFindsNewestAndClockFailureInsertsNothing)
{
    insert("dup", "old");
    insert("dup", "new");
    std::string r;
    EXPECT_EQ(check("dup", &r), 1);
    EXPECT_EQ(r, "new");
    // Lookup and removal both take the newest of two equal requests, so one removal brings the
    // older reply back.
    remove("dup");
    EXPECT_EQ(check("dup", &r), 1);
    EXPECT_EQ(r, "old");

    clock_fails = true;
    insert("never", "x");
    EXPECT_EQ(check("never"), 0);
}

TEST_F(LookasideTest, CompleteGivesTheReplyToTheEntryInProgress)
{
    struct Case {
        const char *what;
        bool in_progress;
    } cases[] = {{"entry in progress", true}, {"no entry", false}};
    for (const Case &c : cases) {
        kdc_free_lookaside(nullptr);
        if (c.in_progress)
            insert("req", nullptr);
        // Without an entry in progress this acts as a plain insertion, with the same count and
        // size.
        complete("req", "reply");
        std::string r;
        EXPECT_EQ(check("req", &r), 1) << c.what;
        EXPECT_EQ(r, "reply") << c.what;
        EXPECT_EQ(kdc_lookaside_count(), 1u) << c.what;
        EXPECT_EQ(kdc_lookaside_total_size(), 72u + 3 + 5) << c.what;
    }
}

TEST_F(LookasideTest, CompletedEntryIsTheNewest)
{
    const riv5_timestamp t = fake_now;
    insert("a", nullptr);
    fake_now = t + 10;
    insert("b", "2");
    fake_now = t + 100;
    // Completion renews the time and moves the entry to the newest end. With its first time, "a"
    // would be 130 seconds old when "c" comes in and would go.
    complete("a", "1");
    // "b" is 120 seconds old and expires; "a" was completed 30 seconds ago and stays.
    fake_now = t + 130;
    insert("c", "3");
    EXPECT_EQ(check("b"), 0);
    EXPECT_EQ(check("a"), 1);
    EXPECT_EQ(check("c"), 1);
}

TEST_F(LookasideTest, CompletionMakesRoomWithoutExpiringItsOwnEntry)
{
    const std::string big(4 * 1024 * 1024, 'x');
    insert("a", nullptr);  // the oldest entry
    insert("x", big.c_str());
    insert("y", big.c_str());
    // The entry must leave the oldest end before room is made, or it would be the first to be
    // discarded.
    complete("a", big);  // 3 * 4 MiB > 10 MiB: "x" goes, not "a"
    EXPECT_EQ(check("x"), 0);
    EXPECT_EQ(check("y"), 1);
    EXPECT_EQ(check("a"), 1);
    EXPECT_EQ(kdc_lookaside_count(), 2u);
    EXPECT_LE(kdc_lookaside_total_size(), kdc_lookaside_max_size);
}

TEST_F(LookasideTest, CompletionWithoutClockRemovesTheEntry)
{
    insert("a", nullptr);
    insert("b", "2");
    clock_fails = true;
    // With no time to record, the entry is dropped. Left in progress, it would make each repeat of
    // the request a hit without a reply.
    complete("a", "1");
    EXPECT_EQ(check("a"), 0);
    EXPECT_EQ(check("b"), 1);
    EXPECT_EQ(kdc_lookaside_count(), 1u);
    EXPECT_EQ(kdc_lookaside_total_size(), 72u + 1 + 1);
}

TEST_F(LookasideTest, BeginChecksAndMarksTheRequestInProgress)
{
    Data a("req-a");
    riv5_data *out = nullptr;
    // Filled by kdc_begin_lookaside and handed to completion and removal of the same request; the
    // fixture's helpers leave it out.
    kdc_lookaside_key key{};
    // A miss leaves an entry in progress; a second look is an in-progress hit.
    EXPECT_EQ(kdc_begin_lookaside(nullptr, &a, &out, &key), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(check("req-a"), 2);
    EXPECT_EQ(kdc_begin_lookaside(nullptr, &a, &out, &key), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(kdc_lookaside_count(), 1u);

    // The key finishes the request.
    Data reply("reply-a");
    kdc_complete_lookaside(nullptr, &a, &reply, &key);
    EXPECT_EQ(kdc_lookaside_count(), 1u);
    ASSERT_EQ(kdc_begin_lookaside(nullptr, &a, &out, &key), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out->data, out->length), "reply-a");
    std::free(out->data);
    std::free(out);
    EXPECT_EQ(kdc_lookaside_count(), 1u);
    kdc_remove_lookaside(nullptr, &a, &key);
    EXPECT_EQ(kdc_lookaside_count(), 0u);
}

TEST_F(LookasideTest, KeyFromBeforeASetupIsNotUsed)
{
    const std::string req = "req-stale";
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char *>(req.data()),
                                               req.size());
    const uint32_t seed1 = 0x12345678;
    // Look for a seed that puts the request in another bucket, so that a key from before the
    // second setup points to the wrong one.
    uint32_t seed2 = 1;
    while ((kdc::murmur3_x86_32(bytes, seed2) & (kdc_lookaside_buckets - 1)) ==
           (kdc::murmur3_x86_32(bytes, seed1) & (kdc_lookaside_buckets - 1)))
        seed2++;
    Data r(req);
    riv5_data *out = nullptr;
    kdc_lookaside_key stale{}, fresh{};
    ASSERT_EQ(kdc_begin_lookaside(nullptr, &r, &out, &stale), 0);
    // This also empties the cache: the next call misses, and the count of 1 below is its entry
    // alone.
    kdc_lookaside_setup(seed2, fake_clock);
    ASSERT_EQ(kdc_begin_lookaside(nullptr, &r, &out, &fresh), 0);
    Data reply("reply");
    // Had the stale key been used as it stands, the entry would not be found and a second one
    // would be inserted, giving a count of 2.
    kdc_complete_lookaside(nullptr, &r, &reply, &stale);
    EXPECT_EQ(kdc_lookaside_count(), 1u) << "the entry in progress was found and completed";
    EXPECT_EQ(check(req), 1);
    kdc_remove_lookaside(nullptr, &r, &stale);
    EXPECT_EQ(kdc_lookaside_count(), 0u);
}

TEST_F(LookasideTest, FreeEmptiesEverything)
{
    insert("a", "1");
    insert("b", nullptr);
    kdc_free_lookaside(nullptr);
    EXPECT_EQ(check("a"), 0);
    EXPECT_EQ(check("b"), 0);
    EXPECT_EQ(kdc_lookaside_total_size(), 0u);
}

}  // namespace
