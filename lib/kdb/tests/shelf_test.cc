// Decoded entries a KDC-mode handle keeps: shared while both stored records are unchanged, a
// changed principal or lockout record decoded afresh at once, other programs never sharing, and
// every entry freed once off the shelf and let go of (the sanitizer build checks the frees).
#include "fixture.h"

using namespace kdbtest;

namespace {

class ShelfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_db_create(ctx, nullptr), 0);
        ASSERT_EQ(put(ctx, "krbtgt/TEST.REALM@TEST.REALM", 1), 0);
        ASSERT_EQ(put(ctx, "svc/host@TEST.REALM", 2), 0);
        ASSERT_EQ(riv5_db_open(kdc, nullptr, RIV5_KDB_SRV_TYPE_KDC), 0);
    }
    riv5_db_entry *fetch(const char *name)
    {
        riv5_db_entry *e = nullptr;
        EXPECT_EQ(get(kdc, name, &e), 0) << name;
        return e;
    }
    Realm realm;
    Ctx ctx;  // the administrator's handle
    Ctx kdc;  // the KDC's
};

TEST_F(ShelfTest, TicketGrantingEntrySharedUntilItsRecordChanges)
{
    const char *tgs = "krbtgt/TEST.REALM@TEST.REALM";
    riv5_db_entry *a = fetch(tgs), *b = fetch(tgs);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(entry_whole(a));
    riv5_db_free_principal(kdc, a);
    EXPECT_TRUE(entry_whole(b));  // still held once
    riv5_db_free_principal(kdc, b);

    // A new key, stored by the administrator: the next lookup sees it.
    riv5_db_entry *held = fetch(tgs);
    ASSERT_EQ(put(ctx, tgs, 7), 0);
    riv5_db_entry *fresh = fetch(tgs);
    EXPECT_NE(fresh, held);
    EXPECT_EQ(fresh->attributes, 7);
    EXPECT_TRUE(entry_whole(fresh));
    EXPECT_TRUE(entry_whole(held));  // the old one lives on for its holder
    EXPECT_EQ(held->attributes, 1);
    riv5_db_free_principal(kdc, held);
    riv5_db_entry *again = fetch(tgs);
    EXPECT_EQ(again, fresh);
    riv5_db_free_principal(kdc, again);

    // A lockout write (a last success recorded) is a change too.
    riv5_db_entry *mine = nullptr;
    ASSERT_EQ(get(ctx, tgs, &mine), 0);
    riv5_db_audit_as_req(ctx, nullptr, mine, nullptr, 5000, 0);
    riv5_db_free_principal(ctx, mine);
    riv5_db_entry *locked = fetch(tgs);
    EXPECT_NE(locked, fresh);
    EXPECT_EQ(locked->last_success, 5000);
    riv5_db_free_principal(kdc, fresh);
    riv5_db_free_principal(kdc, locked);
}

TEST_F(ShelfTest, OtherEntriesSharedFromTheirSecondLookup)
{
    riv5_db_entry *first = fetch("svc/host@TEST.REALM");
    riv5_db_entry *second = fetch("svc/host@TEST.REALM");
    riv5_db_entry *third = fetch("svc/host@TEST.REALM");
    EXPECT_NE(first, second);
    EXPECT_EQ(second, third);
    for (riv5_db_entry *e : {first, second, third}) {
        EXPECT_TRUE(entry_whole(e));
        riv5_db_free_principal(kdc, e);
    }
}

TEST_F(ShelfTest, OnlyTheKdcShares)
{
    riv5_db_entry *a = nullptr, *b = nullptr;
    ASSERT_EQ(get(ctx, "krbtgt/TEST.REALM@TEST.REALM", &a), 0);
    ASSERT_EQ(get(ctx, "krbtgt/TEST.REALM@TEST.REALM", &b), 0);
    EXPECT_NE(a, b);
    // An administrator's entry is its own to change.
    a->attributes = 99;
    EXPECT_EQ(b->attributes, 1);
    riv5_db_free_principal(ctx, a);
    riv5_db_free_principal(ctx, b);
}

TEST_F(ShelfTest, ClosingTheDatabaseLeavesHeldEntriesToTheirHolders)
{
    riv5_db_entry *held = fetch("krbtgt/TEST.REALM@TEST.REALM");
    ASSERT_EQ(riv5_db_fini(kdc), 0);
    EXPECT_TRUE(entry_whole(held));
    riv5_db_free_principal(kdc, held);
}

}  // namespace
