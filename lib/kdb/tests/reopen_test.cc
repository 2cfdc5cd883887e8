// A database open in one process while another process replaces its file: the next read and
// the next lockout write use the file at the path. Also: lookups between writes of others
// see fresh data and hold no old snapshot.
#include <lmdb.h>
#include <stdio.h>
#include <time.h>

#include <functional>
#include <memory>

#include "fixture.h"

using namespace kdbtest;

namespace {

// Fills a temporary database with new@ and keep@ (the loader's part of a full load).
int fill_temporary(riv5_context c)
{
    std::vector<std::string> a{"temporary"};
    std::vector<char *> av;
    if (riv5_db_create(c, args(a, av)) != 0)
        return 1;
    if (put(c, "new@TEST.REALM", 2) != 0 || put(c, "keep@TEST.REALM", 2) != 0)
        return 2;
    return 0;
}

int promote(const Realm &)
{
    Ctx c;
    int rc = fill_temporary(c);
    return rc != 0 ? rc : riv5_db_promote(c, nullptr) == 0 ? 0 : 3;
}

int destroy_and_create(const Realm &)
{
    Ctx c;
    if (riv5_db_destroy(c, nullptr) != 0 || riv5_db_create(c, nullptr) != 0)
        return 1;
    return put(c, "new@TEST.REALM", 2) == 0 && put(c, "keep@TEST.REALM", 2) == 0 ? 0 : 2;
}

// Moves a filled temporary database over the live one with plain renames, as an
// administrator might: nothing tells the open environments.
int rename_by_hand(const Realm &realm)
{
    Ctx c;
    int rc = fill_temporary(c);
    if (rc != 0)
        return rc;
    riv5_db_fini(c);
    if (rename((realm.db + ".temp.mdb-lock").c_str(), (realm.db + ".mdb-lock").c_str()) != 0 ||
        rename((realm.db + ".temp.mdb").c_str(), (realm.db + ".mdb").c_str()) != 0)
        return 4;
    return 0;
}

// The superseded mark as a replacement that failed after setting it leaves it: the file at
// the path is still the open one.
int stale_mark(const Realm &realm)
{
    MDB_env *env = nullptr;
    if (mdb_env_create(&env) != 0)
        return 1;
    mdb_env_set_maxdbs(env, 4);
    int rc = mdb_env_open(env, (realm.db + ".mdb").c_str(), MDB_NOSUBDIR, 0600);
    MDB_txn *txn = nullptr;
    MDB_dbi dbi;
    if (rc == 0)
        rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc == 0)
        rc = mdb_dbi_open(txn, "meta", 0, &dbi);
    if (rc == 0) {
        MDB_val k{10, const_cast<char *>("superseded")};
        MDB_val v{4, const_cast<char *>("\x01\x00\x00\x00")};
        rc = mdb_put(txn, dbi, &k, &v, 0);
    }
    if (rc == 0)
        rc = mdb_txn_commit(txn);
    mdb_env_close(env);
    return rc == 0 ? 0 : 2;
}

riv5_timestamp last_success_seen_fresh(const std::string &name)
{
    Ctx c;
    riv5_db_entry *e = nullptr;
    if (riv5_db_open(c, nullptr, 0) != 0 || get(c, name, &e) != 0)
        return -1;
    riv5_timestamp t = e->last_success;
    riv5_db_free_principal(c, e);
    return t;
}

TEST(ReplacedDatabase, NextOperationUsesTheFileAtThePath)
{
    struct Case {
        const char *what;
        std::function<int(const Realm &)> replace;
        // Whether the replacement goes through the library (and is seen at once); a file
        // moved by hand is seen within about a second.
        bool at_once;
        // Whether the old records are gone afterwards.
        bool replaced;
    } cases[] = {
        {"promote", promote, true, true},
        {"destroy and create", destroy_and_create, true, true},
        {"rename by hand", rename_by_hand, false, true},
        {"stale superseded mark", stale_mark, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Realm realm;
        Ctx ctx;
        ASSERT_EQ(riv5_db_create(ctx, nullptr), 0);
        ASSERT_EQ(put(ctx, "old@TEST.REALM"), 0);
        ASSERT_EQ(put(ctx, "keep@TEST.REALM"), 0);
        riv5_db_entry *keep = nullptr;
        ASSERT_EQ(get(ctx, "keep@TEST.REALM", &keep), 0);

        ASSERT_EQ(in_child([&] { return c.replace(realm); }), 0);

        riv5_db_entry *e = nullptr;
        if (!c.at_once) {
            for (int i = 0; i < 200 && get(ctx, "new@TEST.REALM", &e) != 0; i++) {
                struct timespec ts = {0, 50 * 1000 * 1000};
                nanosleep(&ts, nullptr);
            }
            riv5_db_free_principal(ctx, e);
            e = nullptr;
        }
        // The first operation after the replacement is a lockout write: it must land in the
        // file that is live now.
        riv5_db_audit_as_req(ctx, nullptr, keep, nullptr, 7777, 0);
        riv5_db_free_principal(ctx, keep);
        EXPECT_EQ(last_success_seen_fresh("keep@TEST.REALM"), 7777);

        EXPECT_EQ(get(ctx, "new@TEST.REALM", &e), c.replaced ? 0 : RIV5_KDB_NOENTRY);
        riv5_db_free_principal(ctx, e);
        e = nullptr;
        EXPECT_EQ(get(ctx, "old@TEST.REALM", &e), c.replaced ? RIV5_KDB_NOENTRY : 0);
        riv5_db_free_principal(ctx, e);
        e = nullptr;
        ASSERT_EQ(get(ctx, "keep@TEST.REALM", &e), 0);
        EXPECT_EQ(e->last_success, 7777);
        EXPECT_EQ(e->attributes, c.replaced ? 2 : 1);
        riv5_db_free_principal(ctx, e);
        e = nullptr;

        // Stores of this context go to the live file too.
        ASSERT_EQ(put(ctx, "after@TEST.REALM"), 0);
        ASSERT_EQ(in_child([] {
                      Ctx o;
                      riv5_db_entry *x = nullptr;
                      int rc = riv5_db_open(o, nullptr, 0) == 0 &&
                                       get(o, "after@TEST.REALM", &x) == 0
                                   ? 0
                                   : 1;
                      riv5_db_free_principal(o, x);
                      return rc;
                  }),
                  0);
    }
}

TEST(ReplacedDatabase, DestroyedUnderneathIsMissing)
{
    Realm realm;
    Ctx ctx;
    ASSERT_EQ(riv5_db_create(ctx, nullptr), 0);
    ASSERT_EQ(put(ctx, "x@TEST.REALM"), 0);
    riv5_db_entry *e = nullptr;
    ASSERT_EQ(get(ctx, "x@TEST.REALM", &e), 0);
    ASSERT_EQ(in_child([] {
                  Ctx c;
                  return riv5_db_destroy(c, nullptr) == 0 ? 0 : 1;
              }),
              0);
    riv5_db_entry *x = nullptr;
    EXPECT_EQ(get(ctx, "x@TEST.REALM", &x), ENOENT);
    EXPECT_EQ(riv5_db_iterate(ctx, nullptr, [](riv5_pointer, riv5_db_entry *) { return 0; },
                              nullptr, 0),
              ENOENT);
    e->last_success = 0;
    riv5_db_audit_as_req(ctx, nullptr, e, nullptr, 99, 0);
    EXPECT_EQ(e->last_success, 0);  // nothing was written
    riv5_db_free_principal(ctx, e);
}

// Lookups of one context between the stores of another: each sees the latest store, and
// the reads kept in between hold no snapshot that would keep LMDB from reusing pages.
TEST(KeptReader, FreshDataAndNoPinnedPages)
{
    Realm realm("    nosync = true\n");
    Ctx reader, writer;
    ASSERT_EQ(riv5_db_create(writer, nullptr), 0);
    ASSERT_EQ(riv5_db_open(reader, nullptr, 0), 0);
    for (int i = 1; i <= 3000; i++) {
        ASSERT_EQ(put(writer, "w@TEST.REALM", i), 0);
        riv5_db_entry *e = nullptr;
        ASSERT_EQ(get(reader, "w@TEST.REALM", &e), 0);
        EXPECT_EQ(e->attributes, i);
        riv5_db_free_principal(reader, e);
        if (i % 500 == 0) {
            riv5_db_policy pol = {};
            std::string name = "p" + std::to_string(i);
            pol.name = name.data();
            ASSERT_EQ(riv5_db_create_policy(writer, &pol), 0);
            riv5_db_policy *got = nullptr;
            ASSERT_EQ(riv5_db_get_policy(reader, name.c_str(), &got), 0);
            riv5_db_free_policy(reader, got);
        }
    }
    // With a snapshot pinned at the start, every store would take fresh pages (thousands
    // of them); with none, freed pages are reused and the file stays a few dozen pages.
    struct stat st;
    ASSERT_EQ(stat((realm.db + ".mdb").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 1 << 20);
}

// A lookup between the stores of another process that grew the map past this process's
// size: the kept transaction cannot be renewed on the old size, and a new one is begun.
TEST(KeptReader, MapGrownByAnotherProcess)
{
    Realm realm("    mapsize = 1\n    nosync = true\n");
    Ctx reader;
    {
        Ctx c;
        ASSERT_EQ(riv5_db_create(c, nullptr), 0);
        ASSERT_EQ(put(c, "small@TEST.REALM"), 0);
    }
    ASSERT_EQ(riv5_db_open(reader, nullptr, 0), 0);
    riv5_db_entry *e = nullptr;
    ASSERT_EQ(get(reader, "small@TEST.REALM", &e), 0);
    riv5_db_free_principal(reader, e);
    e = nullptr;
    ASSERT_EQ(in_child([] {
                  Ctx c;
                  if (riv5_db_open(c, nullptr, 0) != 0)
                      return 1;
                  // About 3 MiB of records in a 1 MiB map.
                  riv5_db_entry *big = make_entry(c, "big@TEST.REALM");
                  std::vector<riv5_octet> blob(60000, 0x5a);
                  riv5_tl_data t = {};
                  t.tl_data_type = 0x0300;
                  t.tl_data_length = static_cast<riv5_ui_2>(blob.size());
                  t.tl_data_contents = blob.data();
                  riv5_dbe_update_tl_data(c, big, &t);
                  int rc = 0;
                  for (int i = 0; i < 50 && rc == 0; i++) {
                      riv5_free_principal(c, big->princ);
                      big->princ = parse(c, "big" + std::to_string(i) + "@TEST.REALM");
                      rc = riv5_db_put_principal(c, big) == 0 ? 0 : 2;
                  }
                  riv5_db_free_principal(c, big);
                  return rc;
              }),
              0);
    ASSERT_EQ(get(reader, "big49@TEST.REALM", &e), 0);
    EXPECT_EQ(e->n_tl_data, 2);
    riv5_db_free_principal(reader, e);
    e = nullptr;
    ASSERT_EQ(get(reader, "small@TEST.REALM", &e), 0);
    riv5_db_free_principal(reader, e);
}

// Reader slots are shared by all processes of the file: many contexts of one process that
// stay open keep only a few of them, so lookups of other contexts and processes still find one.
TEST(KeptReader, ManyOpenContextsLeaveReaderSlots)
{
    Realm realm("    max_readers = 12\n");
    {
        Ctx c;
        ASSERT_EQ(riv5_db_create(c, nullptr), 0);
        ASSERT_EQ(put(c, "x@TEST.REALM"), 0);
    }
    std::vector<std::unique_ptr<Ctx>> open;
    for (int i = 0; i < 40; i++) {
        open.push_back(std::make_unique<Ctx>());
        riv5_context c = *open.back();
        ASSERT_EQ(riv5_db_open(c, nullptr, 0), 0) << i;
        riv5_db_entry *e = nullptr;
        ASSERT_EQ(get(c, "x@TEST.REALM", &e), 0) << i;
        riv5_db_free_principal(c, e);
    }
    EXPECT_EQ(in_child([] {
                  Ctx c;
                  riv5_db_entry *e = nullptr;
                  int rc = riv5_db_open(c, nullptr, 0) == 0 && get(c, "x@TEST.REALM", &e) == 0
                               ? 0
                               : 1;
                  riv5_db_free_principal(c, e);
                  return rc;
              }),
              0);
    // Every context still reads, kept transaction or not.
    for (auto &c : open) {
        riv5_db_entry *e = nullptr;
        ASSERT_EQ(get(*c, "x@TEST.REALM", &e), 0);
        riv5_db_free_principal(*c, e);
    }
}

}  // namespace
