// The update log: header layout, slots through a wrap, serials, the primary's answers to
// replica positions, replay onto a second database, repair, block growth and resize.
#include <fcntl.h>
#include <sys/mman.h>

#include <riv5/kadm5_rpc.h>

#include "fixture.h"

using namespace kdbtest;

namespace {

// Gives each test a new database whose primary log has just four slots, so the fifth update
// already wraps. Stores through ctx are recorded in that log.
class UlogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = realm.db + ".ulog";
        ASSERT_EQ(riv5_db_create(ctx, nullptr), 0);
        ASSERT_EQ(ulog_map(ctx, log.c_str(), 4, FKADMINSRV, nullptr), 0);
        ASSERT_EQ(ulog_set_role(ctx, IPROP_MASTER), 0);
    }
    ulog_header *hdr() { return ulog_get_context(ctx)->header; }
    // Copies one slot header out of the mapping. Slots follow the fixed file header at block_size
    // intervals, so with 4096-byte blocks index 2 starts 8192 bytes after it. The index is a
    // zero-based slot position, not a serial.
    ulog_entry_header slot(uint32_t index)
    {
        kdb_log_context *lc = ulog_get_context(ctx);
        ulog_entry_header eh;
        memcpy(&eh, reinterpret_cast<char *>(lc->header) + ULOG_HEADER_SIZE +
                        size_t(index) * lc->header->block_size,
               sizeof(eh));
        return eh;
    }
    // Asks the log what a replica at this position should receive. The call itself must return 0,
    // even when the answer is a full resynchronisation, so a test that expects an error calls
    // ulog_get_entries directly. The caller frees the returned updates.
    kdb_incr_result_t entries_after(kdb_sno_t sno, kdbe_time_t t)
    {
        kdb_last_t last{sno, t};
        kdb_incr_result_t res;
        memset(&res, 0, sizeof(res));
        EXPECT_EQ(ulog_get_entries(ctx, &last, &res), 0);
        return res;
    }
    // Serials start at 1, so serial n sits in slot (n - 1) % capacity. The result is meaningful
    // only while that serial is still held: with four slots, serials 1 and 5 both map to slot 0.
    kdbe_time_t time_of(kdb_sno_t sno)
    {
        return slot((sno - 1) % ulog_get_context(ctx)->capacity).time;
    }
    Realm realm;
    Ctx ctx;
    std::string log;
};

TEST(UlogHeader, InitHeaderBytes)
{
    Realm realm;
    Ctx ctx;
    std::string log = realm.dir + "/x.ulog";
    // A size of 0 on a new log selects the default number of entries.
    ASSERT_EQ(ulog_map(ctx, log.c_str(), 0, FKCOMMAND, nullptr), 0);
    ASSERT_EQ(ulog_get_context(ctx)->capacity, static_cast<uint32_t>(ULOG_DEFAULT_ENTRIES));
    ASSERT_EQ(ulog_init_header(ctx), 0);
    // Bytes not set below must be zero in the file: the entry count, both serials and both times.
    // The values are copied in native byte order, as the mapped structure holds them.
    unsigned char want[40] = {};
    uint32_t magic = KDB_ULOG_HDR_MAGIC;
    uint16_t one = 1, block = ULOG_BLOCK;
    memcpy(want, &magic, 4);
    memcpy(want + 4, &one, 2);
    // Offset 36 is the state, whose stable value is 1, and offset 38 is the block size.
    memcpy(want + 36, &one, 2);
    memcpy(want + 38, &block, 2);
    unsigned char got[40];
    int fd = open(log.c_str(), O_RDONLY);
    ASSERT_EQ(read(fd, got, 40), 40);
    close(fd);
    EXPECT_EQ(memcmp(want, got, 40), 0);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The file has its full length from the start, header plus all slots, before any entry is
    // written.
    EXPECT_EQ(st.st_size, 40 + ULOG_DEFAULT_ENTRIES * ULOG_BLOCK);
    // The structures are overlaid on the file, so a changed size or offset would misread existing
    // logs. These checks turn that into a compile error.
    static_assert(sizeof(ulog_header) == 40 && sizeof(ulog_entry_header) == 24);
    static_assert(offsetof(ulog_header, last_serial) == 32 && offsetof(ulog_header, state) == 36);
}

// The blocks run in order on one file: a viewer finds none, a command creates it and damages it, a
// viewer leaves the damage, and a server repairs it.
TEST(UlogHeader, CallerKinds)
{
    Realm realm;
    std::string log = realm.dir + "/k.ulog";
    {
        Ctx viewer;
        // A viewer does not create a missing log.
        EXPECT_EQ(ulog_map(viewer, log.c_str(), 0, FKLOGVIEW, nullptr), ENOENT);
    }
    {
        Ctx c;
        ASSERT_EQ(ulog_map(c, log.c_str(), 8, FKCOMMAND, nullptr), 0);
        ASSERT_EQ(ulog_init_header(c), 0);
        // The write goes through the mapping into the file, so the contexts opened later see it.
        ulog_get_context(c)->header->magic = 0xdeadbeef;  // damage
    }
    {
        Ctx viewer;  // read-only: left as is
        ASSERT_EQ(ulog_map(viewer, log.c_str(), 0, FKLOGVIEW, nullptr), 0);
        EXPECT_EQ(ulog_get_context(viewer)->header->magic, 0xdeadbeefu);
        // With a size of 0, the capacity of the existing file is kept (8), not the default, even
        // though the magic is damaged.
        EXPECT_EQ(ulog_get_context(viewer)->capacity, 8u);
        EXPECT_EQ(ulog_init_header(viewer), EACCES);
    }
    {
        Ctx c;  // a writer kind repairs at its first locked operation
        ASSERT_EQ(ulog_map(c, log.c_str(), 0, FKADMINSRV, nullptr), 0);
        // Mapping alone repairs nothing; ulog_get_entries below does it, since it works under the
        // log lock.
        EXPECT_EQ(ulog_get_context(c)->header->magic, 0xdeadbeefu);
        kdb_last_t last{0, {0, 0}};
        kdb_incr_result_t res;
        memset(&res, 0, sizeof(res));
        ASSERT_EQ(ulog_get_entries(c, &last, &res), 0);
        EXPECT_EQ(ulog_get_context(c)->header->magic, KDB_ULOG_HDR_MAGIC);
        EXPECT_EQ(res.ret, UPDATE_FULL_RESYNC_NEEDED);
    }
}

TEST_F(UlogTest, WrapAroundAtCapacity)
{
    for (uint32_t n = 1; n <= 6; n++) {
        ASSERT_EQ(put(ctx, "w" + std::to_string(n) + "@TEST.REALM"), 0);
        ulog_header *h = hdr();
        EXPECT_EQ(h->last_serial, n);
        EXPECT_EQ(h->entry_count, std::min(n, 4u));
        // Once full, the log holds the last four serials, so the first is n - 4 + 1: for n = 6
        // that is 3.
        EXPECT_EQ(h->first_serial, n <= 4 ? 1u : n - 3);
        EXPECT_EQ(h->state, KDB_STABLE);
        // For n = 6 this is slot 1, which held serial 2 before.
        ulog_entry_header eh = slot((n - 1) % 4);
        EXPECT_EQ(eh.serial, n);
        EXPECT_EQ(eh.magic, KDB_ULOG_MAGIC);
        EXPECT_NE(eh.committed, 0u);
        EXPECT_EQ(h->last_time.seconds, eh.time.seconds);
        // When the oldest entry is overwritten, the first time must move along with the first
        // serial.
        EXPECT_EQ(h->first_time.useconds, time_of(h->first_serial).useconds);
    }
    std::vector<uint32_t> serials;
    for (uint32_t s = 0; s < 4; s++)
        serials.push_back(slot(s).serial);
    // Serials 5 and 6 replaced 1 and 2 in slots 0 and 1, while 3 and 4 stayed where they were.
    EXPECT_EQ(serials, (std::vector<uint32_t>{5, 6, 3, 4}));
}

TEST_F(UlogTest, SerialsContinueAcrossKindsOfChangeAndFailures)
{
    ASSERT_EQ(put(ctx, "a@TEST.REALM"), 0);
    ASSERT_EQ(put(ctx, "a@TEST.REALM", 2), 0);
    riv5_principal a = parse(ctx, "a@TEST.REALM"), b = parse(ctx, "b@TEST.REALM");
    ASSERT_EQ(riv5_db_rename_principal(ctx, a, b), 0);  // a deletion and a store
    EXPECT_EQ(hdr()->last_serial, 4u);
    ASSERT_EQ(riv5_db_delete_principal(ctx, b), 0);
    EXPECT_EQ(hdr()->last_serial, 5u);
    // A store the module refuses does not use up a serial.
    std::string longname(520, 'x');
    // The 520-character name makes the module refuse the store after the log has been prepared for
    // it. The serial must be given back and the state must return to stable.
    EXPECT_EQ(put(ctx, longname + "@TEST.REALM"), RIV5_KDB_CONSTRAINT_VIOLATION);
    EXPECT_EQ(hdr()->last_serial, 5u);
    EXPECT_EQ(hdr()->state, KDB_STABLE);
    // Deleting an entry that is already gone uses no serial either.
    EXPECT_EQ(riv5_db_delete_principal(ctx, b), RIV5_KDB_NOENTRY);
    EXPECT_EQ(hdr()->last_serial, 5u);
    ASSERT_EQ(put(ctx, "c@TEST.REALM"), 0);
    EXPECT_EQ(hdr()->last_serial, 6u);
    // The deletion is recorded as such.
    kdb_incr_result_t res = entries_after(4, time_of(4));
    ASSERT_EQ(res.ret, UPDATE_OK);
    ASSERT_EQ(res.updates.len, 2u);
    // Serial 5 is the deletion of b, which carries a name but no attributes. Serial 6 is the store
    // of c.
    EXPECT_TRUE(res.updates.val[0].deleted);
    EXPECT_EQ(res.updates.val[0].update.len, 0u);
    EXPECT_EQ(res.updates.val[1].entry_sno, 6u);
    ulog_free_entries(res.updates.val, static_cast<int>(res.updates.len));
    riv5_free_principal(ctx, a);
    riv5_free_principal(ctx, b);
}

// With all four slots in use, the next update needs the slot of the oldest entry. That entry is
// lost even if the store then fails, and the header has to say so.
TEST_F(UlogTest, FullLogFailureDropsTheOverwrittenEntry)
{
    for (int n = 1; n <= 4; n++)
        ASSERT_EQ(put(ctx, "f" + std::to_string(n) + "@TEST.REALM"), 0);
    std::string longname(520, 'x');
    EXPECT_EQ(put(ctx, longname + "@TEST.REALM"), RIV5_KDB_CONSTRAINT_VIOLATION);
    ulog_header *h = hdr();
    // No serial was used, but serial 1 is gone from slot 0, leaving 2 to 4.
    EXPECT_EQ(h->last_serial, 4u);
    EXPECT_EQ(h->entry_count, 3u);
    EXPECT_EQ(h->first_serial, 2u);
    ASSERT_EQ(put(ctx, "f5@TEST.REALM"), 0);
    // Serial 5 fills the vacant slot 0, so the count returns to four and nothing further is
    // dropped: the first serial stays 2, where a normal wrap would advance it.
    EXPECT_EQ(hdr()->entry_count, 4u);
    EXPECT_EQ(hdr()->first_serial, 2u);
}

TEST_F(UlogTest, GetEntriesDecisions)
{
    // An empty log seeds its base position, so a never-loaded replica is told apart.
    kdb_incr_result_t res = entries_after(0, {0, 0});
    EXPECT_EQ(res.ret, UPDATE_FULL_RESYNC_NEEDED);
    kdbe_time_t base = hdr()->last_time;
    EXPECT_NE(base.seconds, 0u);
    // Serial 0 with the seeded time is a valid, current position. Serial 0 with a zero time is
    // not.
    res = entries_after(0, base);
    EXPECT_EQ(res.ret, UPDATE_NIL);

    for (int n = 1; n <= 6; n++)
        ASSERT_EQ(put(ctx, "g" + std::to_string(n) + "@TEST.REALM"), 0);
    // The four slots now hold serials 3 to 6, so the time of serial 4 can still be read.
    kdbe_time_t t6 = hdr()->last_time, t4 = time_of(4);
    // A position is accepted only if its serial is still held and its time matches that entry.
    // Serial 1 has been overwritten, serial 9 was never issued, and a differing time means the
    // replica followed another history.
    struct Row {
        const char *what;
        kdb_sno_t sno;
        kdbe_time_t t;
        update_status_t ret;
        uint32_t count;
    } rows[] = {
        {"equal", 6, t6, UPDATE_NIL, 0},
        {"never loaded", 0, {0, 0}, UPDATE_FULL_RESYNC_NEEDED, 0},
        {"behind by two", 4, t4, UPDATE_OK, 2},
        {"behind by one", 5, time_of(5), UPDATE_OK, 1},
        {"ahead", 9, t6, UPDATE_FULL_RESYNC_NEEDED, 0},
        {"below the first held", 1, t4, UPDATE_FULL_RESYNC_NEEDED, 0},
        {"time mismatch", 4, {t4.seconds + 1, t4.useconds}, UPDATE_FULL_RESYNC_NEEDED, 0},
        {"same serial, other time", 6, {t6.seconds, t6.useconds + 1}, UPDATE_FULL_RESYNC_NEEDED, 0},
    };
    for (const Row &r : rows) {
        res = entries_after(r.sno, r.t);
        EXPECT_EQ(res.ret, r.ret) << r.what;
        EXPECT_EQ(res.updates.len, r.count) << r.what;
        // The log's last serial is reported whatever the decision is.
        EXPECT_EQ(res.lastentry.last_sno, 6u) << r.what;
        if (r.ret == UPDATE_OK) {
            // The updates start right after the replica's position and run to the end: position 4
            // yields serials 5 and 6.
            EXPECT_EQ(res.updates.val[0].entry_sno, r.sno + 1) << r.what;
            EXPECT_EQ(res.updates.val[r.count - 1].entry_sno, 6u) << r.what;
        }
        ulog_free_entries(res.updates.val, static_cast<int>(res.updates.len));
    }

    // The log lock held elsewhere: busy, nothing decided.
    Ctx other;
    // This context maps the file separately and so has its own lock state, which lets it conflict
    // with ctx inside one process.
    ASSERT_EQ(ulog_map(other, log.c_str(), 0, FKADMINSRV, nullptr), 0);
    ASSERT_EQ(ulog_lock(other, RIV5_DB_LOCKMODE_EXCLUSIVE), 0);
    // Busy is an answer and not an error: the call still returns 0, which entries_after checks.
    res = entries_after(4, t4);
    EXPECT_EQ(res.ret, UPDATE_BUSY);
    ASSERT_EQ(ulog_unlock(other), 0);

    // A damaged slot forces a full resynchronisation and resets the log.
    kdb_log_context *lc = ulog_get_context(ctx);
    // Serial 5 is in slot 0. Its slot header stays intact, so serial, time and commit mark still
    // look right and the failure can only come from decoding the body.
    unsigned char *s5 = reinterpret_cast<unsigned char *>(lc->header) + ULOG_HEADER_SIZE +
                        size_t((5 - 1) % 4) * lc->header->block_size;
    s5[ULOG_ENTRY_HEADER_SIZE] ^= 0xff;  // first byte of the name length
    s5[ULOG_ENTRY_HEADER_SIZE + 1] ^= 0xff;
    kdb_last_t last{4, t4};
    memset(&res, 0, sizeof(res));
    // Called directly because entries_after expects a return of 0, while here both the error code
    // and the resynchronisation answer are wanted.
    EXPECT_EQ(ulog_get_entries(ctx, &last, &res), RIV5_LOG_CORRUPT);
    EXPECT_EQ(res.ret, UPDATE_FULL_RESYNC_NEEDED);
    EXPECT_EQ(hdr()->last_serial, 0u);
}

TEST_F(UlogTest, HeaderResetForcesResync)
{
    ASSERT_EQ(put(ctx, "h1@TEST.REALM"), 0);
    ASSERT_EQ(put(ctx, "h2@TEST.REALM"), 0);
    // Read before the reset, while serial 1 is still in the log.
    kdbe_time_t t1 = time_of(1);
    ASSERT_EQ(ulog_init_header(ctx), 0);
    ulog_header *h = hdr();
    EXPECT_EQ(h->entry_count, 0u);
    EXPECT_EQ(h->last_serial, 0u);
    EXPECT_EQ(h->first_serial, 0u);
    EXPECT_EQ(h->state, KDB_STABLE);
    // The replica is at serial 1 but the log is back at 0, so it counts as ahead and has to
    // reload.
    EXPECT_EQ(entries_after(1, t1).ret, UPDATE_FULL_RESYNC_NEEDED);
    ASSERT_EQ(put(ctx, "h3@TEST.REALM"), 0);
    // Numbering starts over at 1, which is why a position needs its time as well as its serial.
    EXPECT_EQ(hdr()->last_serial, 1u);
}

TEST_F(UlogTest, UnstableOrUncommittedLogIsReinitialised)
{
    ASSERT_EQ(put(ctx, "u1@TEST.REALM"), 0);
    ASSERT_EQ(put(ctx, "u2@TEST.REALM"), 0);
    hdr()->state = KDB_UNSTABLE;  // as a writer killed mid-update leaves it
    ASSERT_EQ(put(ctx, "u3@TEST.REALM"), 0);
    // The store found the unstable state, emptied the log and then recorded itself as serial 1.
    // Without the reset it would have been serial 3.
    EXPECT_EQ(hdr()->last_serial, 1u);
    ASSERT_EQ(put(ctx, "u4@TEST.REALM"), 0);
    // An uncommitted last slot.
    kdb_log_context *lc = ulog_get_context(ctx);
    // u4 has serial 2 and therefore slot 1.
    unsigned char *s = reinterpret_cast<unsigned char *>(lc->header) + ULOG_HEADER_SIZE +
                       size_t(1) * lc->header->block_size;
    // Clears the commit mark in the slot header while the log header still says stable, so the
    // last slot has to be examined as well as the state.
    memset(s + 16, 0, 4);
    ASSERT_EQ(put(ctx, "u5@TEST.REALM"), 0);
    EXPECT_EQ(hdr()->last_serial, 1u);
}

TEST_F(UlogTest, BlockGrowthAndResize)
{
    ASSERT_EQ(put(ctx, "small@TEST.REALM"), 0);
    riv5_db_entry *e = make_entry(ctx, "big@TEST.REALM");
    std::vector<riv5_octet> blob(3 * 1024, 0x41);
    riv5_tl_data t = {};
    t.tl_data_type = RIV5_TL_SVR_REFERRAL_DATA;
    t.tl_data_length = static_cast<riv5_ui_2>(blob.size());
    t.tl_data_contents = blob.data();
    riv5_dbe_update_tl_data(ctx, e, &t);
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    // The 3 KiB value does not fit the initial block, so the blocks grow to 4096 bytes. Serial 2
    // shows that the log was carried over and not restarted.
    EXPECT_EQ(hdr()->block_size, 4096);
    EXPECT_EQ(hdr()->last_serial, 2u);
    // Serial 1 must still be found with its time after the slots have moved to the new spacing.
    kdb_incr_result_t grown = entries_after(1, time_of(1));
    EXPECT_EQ(grown.updates.len, 1u);
    ulog_free_entries(grown.updates.val, static_cast<int>(grown.updates.len));
    // Too large for any slot: the log starts over.
    std::vector<riv5_octet> huge(40000, 0x42);
    t.tl_data_length = static_cast<riv5_ui_2>(huge.size());
    t.tl_data_contents = huge.data();
    riv5_dbe_update_tl_data(ctx, e, &t);
    // The store itself succeeds; only the log is emptied, which sends replicas to a full
    // resynchronisation.
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    EXPECT_EQ(hdr()->last_serial, 0u);
    riv5_db_free_principal(ctx, e);

    for (int n = 1; n <= 4; n++)
        ASSERT_EQ(put(ctx, "r" + std::to_string(n) + "@TEST.REALM"), 0);
    Ctx c8;
    // Mapping with a different nonzero size resizes the existing log, here from four slots to
    // eight.
    ASSERT_EQ(ulog_map(c8, log.c_str(), 8, FKADMINSRV, nullptr), 0);
    EXPECT_EQ(ulog_get_context(c8)->capacity, 8u);
    ASSERT_EQ(ulog_set_role(c8, IPROP_MASTER), 0);
    ASSERT_EQ(riv5_db_open(c8, nullptr, 0), 0);
    ASSERT_EQ(put(c8, "r5@TEST.REALM"), 0);
    ulog_header *h = ulog_get_context(c8)->header;
    // All four earlier entries survive the growth, and r5 is added without overwriting serial 1.
    EXPECT_EQ(h->entry_count, 5u);
    EXPECT_EQ(h->first_serial, 1u);
    Ctx c2;
    // Shrinking to two slots keeps the newest entries, serials 4 and 5, and leaves the last serial
    // alone.
    ASSERT_EQ(ulog_map(c2, log.c_str(), 2, FKADMINSRV, nullptr), 0);
    h = ulog_get_context(c2)->header;
    EXPECT_EQ(ulog_get_context(c2)->capacity, 2u);
    EXPECT_EQ(h->entry_count, 2u);
    EXPECT_EQ(h->first_serial, 4u);
    EXPECT_EQ(h->last_serial, 5u);
    // The first context follows the new size at its next operation.
    ulog_entry_header eh4;
    // With two slots, serial 4 is at (4 - 1) % 2 = 1. The time is read through the mapping of c2
    // because ctx still assumes four slots, and time_of(4) would look in slot 3.
    memcpy(&eh4, reinterpret_cast<char *>(h) + ULOG_HEADER_SIZE + size_t(1) * h->block_size,
           sizeof(eh4));
    EXPECT_EQ(eh4.serial, 4u);
    kdb_incr_result_t res = entries_after(4, eh4.time);
    EXPECT_EQ(res.ret, UPDATE_OK);
    EXPECT_EQ(res.updates.len, 1u);
    ulog_free_entries(res.updates.val, static_cast<int>(res.updates.len));
}

TEST_F(UlogTest, PrimaryWithoutAMappedLogRefusesStores)
{
    Ctx c;
    ASSERT_EQ(riv5_db_open(c, nullptr, 0), 0);
    ASSERT_EQ(ulog_set_role(c, IPROP_MASTER), 0);
    EXPECT_EQ(put(c, "x@TEST.REALM"), RIV5_LOG_NOTMAPPED);
    riv5_db_entry *e = nullptr;
    // The refusal comes before the database is touched: an unlogged store would never reach the
    // replicas.
    EXPECT_EQ(get(c, "x@TEST.REALM", &e), RIV5_KDB_NOENTRY);
}

// Flattens every record into bytes so that two databases can be compared with ==. The order of
// records, tl_data and keys counts too. Fields not added here, such as last_success, are not
// compared.
std::vector<std::vector<uint8_t>> dump_records(riv5_context ctx)
{
    std::vector<std::vector<uint8_t>> out;
    // The lambda captures nothing, so it converts to the plain callback pointer, and the output
    // vector travels through the callback argument.
    auto cb = [](riv5_pointer a, riv5_db_entry *e) -> riv5_error_code {
        auto *v = static_cast<std::vector<std::vector<uint8_t>> *>(a);
        std::vector<uint8_t> r;
        auto add = [&](const void *p, size_t n) {
            auto *b = static_cast<const uint8_t *>(p);
            r.insert(r.end(), b, b + n);
        };
        add(&e->attributes, 4);
        add(&e->max_life, 4);
        add(&e->expiration, 4);
        add(&e->len, 2);
        add(&e->princ->type, 4);
        for (riv5_tl_data *t = e->tl_data; t; t = t->tl_data_next) {
            add(&t->tl_data_type, 2);
            add(t->tl_data_contents, t->tl_data_length);
        }
        for (int i = 0; i < e->n_key_data; i++) {
            add(&e->key_data[i].key_data_kvno, 2);
            add(e->key_data[i].key_data_contents[0], e->key_data[i].key_data_length[0]);
        }
        v->push_back(r);
        return 0;
    };
    EXPECT_EQ(riv5_db_iterate(ctx, nullptr, cb, &out, 0), 0);
    return out;
}

TEST_F(UlogTest, ReplayOntoASecondDatabase)
{
    std::string rdb = realm.dir + "/replica";
    std::vector<std::string> a{"dbname=" + rdb};
    std::vector<char *> av;
    Ctx rep;
    {
        Ctx mk;
        ASSERT_EQ(riv5_db_create(mk, args(a, av)), 0);
    }
    ASSERT_EQ(ulog_set_role(rep, IPROP_REPLICA), 0);
    ASSERT_EQ(ulog_map(rep, (rdb + ".ulog").c_str(), 4, FKMIRRORD, nullptr), 0);
    ASSERT_EQ(ulog_init_header(rep), 0);
    // The replica loaded a full dump taken after the primary's first update.
    ASSERT_EQ(put(ctx, "p1@TEST.REALM", 1), 0);
    ASSERT_EQ(riv5_db_open(rep, args(a, av), 0), 0);
    // A store made in the replica role is not logged, so the position has to be set by hand below.
    ASSERT_EQ(put(rep, "p1@TEST.REALM", 1), 0);
    ulog_header *rh = ulog_get_context(rep)->header;
    // The position a loaded dump would bring along: the primary's serial together with the
    // primary's time. Both must match for the primary to send increments.
    rh->last_serial = 1;
    rh->last_time = time_of(1);

    ASSERT_EQ(put(ctx, "p2@TEST.REALM", 2), 0);
    ASSERT_EQ(put(ctx, "p1@TEST.REALM", 3), 0);
    kdb_incr_result_t res = entries_after(1, time_of(1));
    ASSERT_EQ(res.ret, UPDATE_OK);
    ASSERT_EQ(res.updates.len, 2u);
    ASSERT_EQ(ulog_replay(rep, &res, nullptr), 0);
    EXPECT_EQ(rh->last_serial, 3u);
    EXPECT_EQ(rh->last_time.useconds, hdr()->last_time.useconds);
    // The replica's log holds serials 2 and 3. Serial 1 was only a starting position and has no
    // entry.
    EXPECT_EQ(rh->entry_count, 2u);
    EXPECT_EQ(dump_records(rep), dump_records(ctx));
    // The same updates again are skipped.
    ASSERT_EQ(ulog_replay(rep, &res, nullptr), 0);
    EXPECT_EQ(rh->last_serial, 3u);
    ulog_free_entries(res.updates.val, static_cast<int>(res.updates.len));

    // A deletion, and a deletion of an entry the replica does not have.
    riv5_principal p2 = parse(ctx, "p2@TEST.REALM");
    ASSERT_EQ(riv5_db_delete_principal(ctx, p2), 0);
    // The replica asks from its own header, so this also checks that replay left a position the
    // primary accepts.
    kdb_last_t pos{rh->last_serial, rh->last_time};
    memset(&res, 0, sizeof(res));
    ASSERT_EQ(ulog_get_entries(ctx, &pos, &res), 0);
    ASSERT_EQ(res.ret, UPDATE_OK);
    ASSERT_EQ(ulog_replay(rep, &res, nullptr), 0);
    riv5_db_entry *e = nullptr;
    EXPECT_EQ(get(rep, "p2@TEST.REALM", &e), RIV5_KDB_NOENTRY);
    EXPECT_EQ(dump_records(rep), dump_records(ctx));

    // The log lock held by a full load: nothing changes.
    ASSERT_EQ(put(ctx, "p3@TEST.REALM"), 0);
    pos = {rh->last_serial, rh->last_time};
    ulog_free_entries(res.updates.val, static_cast<int>(res.updates.len));
    memset(&res, 0, sizeof(res));
    ASSERT_EQ(ulog_get_entries(ctx, &pos, &res), 0);
    {
        // Mapping as a loader takes the log lock and keeps it until this context goes away at the
        // end of the block.
        Ctx loader;
        ASSERT_EQ(ulog_map(loader, (rdb + ".ulog").c_str(), 0, FKLOAD, nullptr), 0);
        EXPECT_EQ(ulog_replay(rep, &res, nullptr), RIV5_KDB_CANTLOCK_DB);
        EXPECT_EQ(rh->last_serial, 4u);
    }
    // The refused replay consumed nothing, so the same result can be applied once the lock is
    // free.
    ASSERT_EQ(ulog_replay(rep, &res, nullptr), 0);
    EXPECT_EQ(rh->last_serial, 5u);
    ASSERT_EQ(get(rep, "p3@TEST.REALM", &e), 0);
    riv5_db_free_principal(rep, e);

    // A deletion of an entry the replica never had is applied as done.
    riv5_principal p6 = parse(ctx, "p6@TEST.REALM");
    ASSERT_EQ(put(ctx, "p6@TEST.REALM"), 0);
    ASSERT_EQ(riv5_db_delete_principal(ctx, p6), 0);
    ulog_free_entries(res.updates.val, static_cast<int>(res.updates.len));
    res = entries_after(5, time_of(5));
    ASSERT_EQ(res.updates.len, 2u);
    // A shallow copy that points into the entries of res, so only res may be freed.
    kdb_incr_result_t only_delete = res;
    only_delete.updates.val = &res.updates.val[1];
    only_delete.updates.len = 1;
    // The deletion is serial 7, so the replica must stand at 6 or it would be a gap. The other
    // fields describe an empty log, to match the missing entry for serial 6.
    rh->last_serial = 6;  // as if the replica had skipped the store of p6
    rh->entry_count = 0;
    rh->first_serial = 0;
    rh->first_time = kdbe_time_t{0, 0};
    ASSERT_EQ(ulog_replay(rep, &only_delete, nullptr), 0);
    EXPECT_EQ(rh->last_serial, 7u);
    riv5_free_principal(ctx, p6);

    // A gap resets the local log so the next poll asks for everything.
    ASSERT_EQ(put(ctx, "p4@TEST.REALM"), 0);
    ASSERT_EQ(put(ctx, "p5@TEST.REALM"), 0);
    ulog_free_entries(res.updates.val, static_cast<int>(res.updates.len));
    // The replica stands at 7 and this result holds only serial 9, so serial 8 is missing.
    // Applying it would silently lose the store of p4.
    res = entries_after(8, time_of(8));
    ASSERT_EQ(res.updates.len, 1u);
    EXPECT_EQ(ulog_replay(rep, &res, nullptr), RIV5_LOG_GAP);
    EXPECT_EQ(rh->last_serial, 0u);
    ulog_free_entries(res.updates.val, static_cast<int>(res.updates.len));
    riv5_free_principal(ctx, p2);
}

}  // namespace

namespace {

// The strings must come from the heap, as ulog_free_update releases them with the rest of the
// update.
char *dupmem(const char *s) { return strdup(s); }

// Builds an update by hand with attributes another writer may send, and checks that conversion
// merges them into the stored entry.
TEST_F(UlogTest, ReaderAppliesAttributesOfOtherWriters)
{
    ASSERT_EQ(put(ctx, "o@TEST.REALM", 5), 0);
    kdb_incr_update_t u = {};
    u.princ_name.val = dupmem("o@TEST.REALM");
    u.princ_name.len = 12;
    // Must equal the number of elements allocated and filled below, a[0] to a[6].
    u.update.len = 7;
    u.update.val = static_cast<kdbe_val_t *>(calloc(7, sizeof(kdbe_val_t)));
    kdbe_val_t *a = u.update.val;
    a[0].type = KDBE_MAX_LIFE;
    a[0].u.max_life = 777;
    a[1].type = KDBE_MOD_PRINC;
    a[1].u.mod_princ.realm = {10, dupmem("TEST.REALM")};
    a[1].u.mod_princ.components.len = 1;
    a[1].u.mod_princ.components.val = static_cast<kdbe_data_t *>(calloc(1, sizeof(kdbe_data_t)));
    a[1].u.mod_princ.components.val[0].data = {5, dupmem("admin")};
    a[2].type = KDBE_MOD_TIME;
    a[2].u.mod_time = 4242;
    a[3].type = KDBE_PW_LAST_CHANGE;
    a[3].u.pw_last_change = 99;
    a[4].type = KDBE_PW_POLICY;
    a[4].u.pw_policy = {6, dupmem("strict")};
    a[5].type = KDBE_PW_POLICY_SWITCH;
    a[5].u.pw_policy_switch = TRUE;
    a[6].type = KDBE_PW_HIST_KVNO;
    a[6].u.pw_hist_kvno = 4;
    riv5_db_entry *e = nullptr;
    ASSERT_EQ(ulog_conv_2dbentry(ctx, &e, &u), 0);
    EXPECT_EQ(e->max_life, 777);
    EXPECT_EQ(e->attributes, 5);  // kept from the stored entry
    riv5_timestamp t = 0;
    riv5_principal who = nullptr;
    ASSERT_EQ(riv5_dbe_lookup_mod_princ_data(ctx, e, &t, &who), 0);
    EXPECT_EQ(t, 4242);
    ASSERT_NE(who, nullptr);
    riv5_free_principal(ctx, who);
    ASSERT_EQ(riv5_dbe_lookup_last_pwd_change(ctx, e, &t), 0);
    EXPECT_EQ(t, 99);
    mga_princ_ent_rec rec;
    ASSERT_EQ(riv5_dbe_lookup_kadm_data(ctx, e, &rec), 0);
    EXPECT_STREQ(rec.policy, "strict");
    // The policy switch attribute appears as the KADM5_POLICY bit, next to the policy name.
    EXPECT_EQ(rec.aux_attributes & KADM5_POLICY, KADM5_POLICY);
    EXPECT_EQ(rec.admin_history_kvno, 4u);
    mga_free_princ_ent(&rec);
    riv5_db_free_principal(ctx, e);
    ulog_free_update(&u);
}

// Two processes writing through their own mappings keep one serial sequence.
TEST(UlogProcesses, WritersInTwoProcesses)
{
    Realm realm;
    std::string log = realm.db + ".ulog";
    {
        Ctx c;
        ASSERT_EQ(riv5_db_create(c, nullptr), 0);
    }
    // Runs in both processes, each with its own database handle and log mapping. A capacity of 100
    // holds all 80 updates without a wrap. The result is 1 for a failed setup and 2 for a failed
    // store.
    auto writer = [&](const char *prefix) {
        Ctx c;
        if (riv5_db_open(c, nullptr, 0) != 0 ||
            ulog_map(c, log.c_str(), 100, FKADMINSRV, nullptr) != 0 ||
            ulog_set_role(c, IPROP_MASTER) != 0)
            return 1;
        for (int i = 0; i < 40; i++)
            if (put(c, std::string(prefix) + std::to_string(i) + "@TEST.REALM") != 0)
                return 2;
        return 0;
    };
    // The child leaves through _exit, so destructors such as that of realm and the test reporting
    // run in the parent alone.
    pid_t pid = fork();
    if (pid == 0)
        _exit(writer("child"));
    EXPECT_EQ(writer("parent"), 0);
    int st = 0;
    // Both writers must be finished before the log is examined.
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    Ctx c;
    ASSERT_EQ(ulog_map(c, log.c_str(), 0, FKLOGVIEW, nullptr), 0);
    kdb_log_context *lc = ulog_get_context(c);
    // Two writers with 40 stores each. A lost or doubly issued serial would leave the total below
    // 80.
    EXPECT_EQ(lc->header->last_serial, 80u);
    EXPECT_EQ(lc->header->entry_count, 80u);
    EXPECT_EQ(lc->header->first_serial, 1u);
    // Without a wrap, serial sn lies in slot sn - 1. The entries of the two processes may
    // interleave in any order, so only serial and commit mark are checked.
    for (uint32_t sn = 1; sn <= 80; sn++) {
        ulog_entry_header eh;
        memcpy(&eh, reinterpret_cast<char *>(lc->header) + ULOG_HEADER_SIZE +
                        size_t(sn - 1) * lc->header->block_size,
               sizeof(eh));
        EXPECT_EQ(eh.serial, sn);
        EXPECT_NE(eh.committed, 0u);
    }
}

}  // namespace

namespace {

TEST(UlogContext, SharedBetweenContexts)
{
    Realm realm;
    std::string log = realm.dir + "/s.ulog";
    Ctx a;
    EXPECT_EQ(ulog_get_context(a), nullptr);
    ASSERT_EQ(ulog_map(a, log.c_str(), 4, FKCOMMAND, nullptr), 0);
    ASSERT_EQ(ulog_set_role(a, IPROP_MASTER), 0);
    ulog_header *h = ulog_get_context(a)->header;
    {
        Ctx b;
        // Sharing hands b the same log context, including the role that was set through a.
        ASSERT_EQ(ulog_share_context(b, a), 0);
        EXPECT_EQ(ulog_get_context(b), ulog_get_context(a));
        EXPECT_EQ(ulog_get_context(b)->role, IPROP_MASTER);
        ASSERT_EQ(ulog_lock(b, RIV5_DB_LOCKMODE_EXCLUSIVE), 0);
        ASSERT_EQ(ulog_unlock(a), 0);  // one lock state for both
        // The unlock through a already released the lock taken through b, so a second one finds
        // nothing to release.
        EXPECT_EQ(ulog_unlock(b), RIV5_KDB_NOTLOCKED);
    }
    // Still mapped after the other context went away.
    EXPECT_EQ(ulog_get_context(a)->header, h);
    ASSERT_EQ(ulog_init_header(a), 0);
    ulog_sync_header(h);
    EXPECT_EQ(h->magic, KDB_ULOG_HDR_MAGIC);
    ASSERT_EQ(ulog_fini(a), 0);
    EXPECT_EQ(ulog_get_context(a), nullptr);
    // After ulog_fini the context has no log, and locking reports that instead of using the old
    // mapping.
    EXPECT_EQ(ulog_lock(a, RIV5_DB_LOCKMODE_SHARED), RIV5_LOG_NOTMAPPED);
}

}  // namespace
