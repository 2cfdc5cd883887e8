// Invocation numbering: indexes from 1, a null slot after the last, deleted slots never reused.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "ss.h"

namespace {

const request_entry entries[] = {{nullptr, nullptr, nullptr, 0}};
const request_table table = {SS_RQT_TBL_V2, entries};

TEST(Registry, IndexesAndSlots) {
    // The table is null only until the first invocation exists, so this test must run before
    // anything else in the process creates one; the expected indexes rely on that too.
    EXPECT_EQ(_ss_table, nullptr);
    int32_t code = -1;
    int32_t first = ss_create_invocation("one", "5.0", nullptr, &table, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(first, 1);
    int32_t second = ss_create_invocation("two", "5.0", nullptr, &table, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(_ss_table[0], nullptr);
    EXPECT_EQ(_ss_table[3], nullptr);

    invocation *inv = _ss_table[2];
    EXPECT_STREQ(inv->subsystem, "two");
    EXPECT_STREQ(inv->version, "5.0");
    EXPECT_STREQ(inv->prompt, "two:  ");
    // The invocation keeps the address of the caller's table, not a copy, so the table must
    // outlive it.
    EXPECT_EQ(inv->tables[0], &table);
    EXPECT_EQ(inv->tables[1], nullptr);
    EXPECT_EQ(inv->info_dirs[0], nullptr);
    EXPECT_EQ(inv->request_name, nullptr);
    EXPECT_EQ(inv->abbrevs, nullptr);
    EXPECT_EQ(inv->flags, 0u);
    EXPECT_EQ(inv->abort, 0);
    EXPECT_EQ(inv->exit_code, 0);

    // A deleted invocation's index stays taken; its name is gone.
    ss_delete_invocation(first);
    EXPECT_EQ(ss_name(first), nullptr);
    int32_t third = ss_create_invocation("three", "5.0", nullptr, &table, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(third, 3);
    // Slot 1 stays non-null after deletion, so a walk that stops at the first null still reaches
    // slots 2 and 3.
    EXPECT_NE(_ss_table[1], nullptr);
    EXPECT_EQ(_ss_table[4], nullptr);
    char *name = ss_name(second);
    EXPECT_STREQ(name, "two");
    // The name returned by ss_name belongs to the caller.
    free(name);
}

}  // namespace
