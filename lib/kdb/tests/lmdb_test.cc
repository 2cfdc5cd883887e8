// The LMDB module through the library interface: create/open, CRUD, iteration, policies,
// record checks, map growth, promote and destroy.
#include <lmdb.h>

#include <set>

#include "fixture.h"

using namespace kdbtest;

namespace {

// Runs the database library against real LMDB files and checks return codes, stored records and
// files on disk. The fixture creates a fresh database before each of its tests, so their bodies
// start with `ctx` already open on it; tests that need other settings or a different first open
// use plain TEST with a Realm of their own. Two helpers go round the library and read or write raw
// record bytes, so that damaged records can be planted and stored bytes inspected. Forked children
// stand in for other processes using the same files.
class LmdbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(ctx.get(), nullptr);
        ASSERT_EQ(riv5_db_create(ctx, nullptr), 0);
    }
    // Declared before `ctx`, so it is constructed first and destroyed last: the context never
    // outlives the realm it works in.
    Realm realm;
    Ctx ctx;
};

std::vector<std::string> names_matching(riv5_context ctx, const char *glob)
{
    // Gathers names in the order the iteration delivers them, which IterateGlobs relies on to
    // check sorting. The callback must convert to a plain function pointer, so it captures nothing
    // and receives the context and the vector as a pair through `arg`. A failing iteration is
    // recorded as a test failure, and the names seen so far are still returned.
    std::vector<std::string> out;
    auto cb = [](riv5_pointer arg, riv5_db_entry *e) -> riv5_error_code {
        auto *v = static_cast<std::pair<riv5_context, std::vector<std::string> *> *>(arg);
        char *s = nullptr;
        riv5_unparse_name(v->first, e->princ, &s);
        v->second->push_back(s);
        riv5_free_unparsed_name(v->first, s);
        return 0;
    };
    std::pair<riv5_context, std::vector<std::string> *> a{ctx, &out};
    EXPECT_EQ(riv5_db_iterate(ctx, glob, cb, &a, 0), 0);
    return out;
}

TEST_F(LmdbTest, CreateOverExistingAndOpenTwice)
{
    // The failed create leaves `other` without an open database, so its later open succeeds. `ctx`
    // is refused a second open because the create in SetUp left it open.
    Ctx other;
    EXPECT_EQ(riv5_db_create(other, nullptr), EEXIST);
    EXPECT_EQ(riv5_db_open(ctx, nullptr, RIV5_KDB_OPEN_RW), RIV5_KDB_DBINITED);
    EXPECT_EQ(riv5_db_open(other, nullptr, RIV5_KDB_OPEN_RW | RIV5_KDB_SRV_TYPE_ADMIN), 0);
    std::vector<std::string> a{"bogus=1"};
    std::vector<char *> av;
    // A third context is needed because the first two are open by now, and the unknown argument,
    // not a repeated open, has to be what fails.
    Ctx third;
    EXPECT_EQ(riv5_db_open(third, args(a, av), 0), EINVAL);
    struct stat st;
    ASSERT_EQ(stat((realm.db + ".mdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LmdbTest, OpenMissingDatabase)
{
    Ctx other;
    // The argument carries the base name without the ".mdb" suffix. A plain open must report the
    // missing file and not create it.
    std::vector<std::string> a{"dbname=" + realm.dir + "/nothere"};
    std::vector<char *> av;
    EXPECT_EQ(riv5_db_open(other, args(a, av), 0), ENOENT);
}

TEST_F(LmdbTest, PutGetDeleteRename)
{
    ASSERT_EQ(put(ctx, "alice@TEST.REALM", 7), 0);
    riv5_db_entry *e = nullptr;
    ASSERT_EQ(get(ctx, "alice@TEST.REALM", &e), 0);
    EXPECT_TRUE(entry_whole(e));
    EXPECT_EQ(e->n_tl_data, 1);
    EXPECT_EQ(e->len, RIV5_KDB_V1_BASE_LENGTH);
    riv5_db_free_principal(ctx, e);

    EXPECT_EQ(get(ctx, "bob@TEST.REALM", &e), RIV5_KDB_NOENTRY);
    riv5_principal a = parse(ctx, "alice@TEST.REALM"), b = parse(ctx, "bob@TEST.REALM");
    ASSERT_EQ(riv5_db_rename_principal(ctx, a, b), 0);
    EXPECT_EQ(get(ctx, "alice@TEST.REALM", &e), RIV5_KDB_NOENTRY);
    ASSERT_EQ(get(ctx, "bob@TEST.REALM", &e), 0);
    // The salt made from the old name is now explicit.
    ASSERT_EQ(e->key_data[0].key_data_ver, 2);
    EXPECT_EQ(e->key_data[0].key_data_type[1], RIV5_KDB_SALTTYPE_SPECIAL);
    // Slot 1 of the key data holds the salt. The string is built with its stored length, so the
    // comparison covers exactly the stored bytes.
    std::string salt(reinterpret_cast<char *>(e->key_data[0].key_data_contents[1]),
                     e->key_data[0].key_data_length[1]);
    // The default salt is the realm followed by the name without a separator. For bob it would be
    // "TEST.REALMbob", so keys derived from a password under the old name would stop matching if
    // the old salt were not kept in the entry.
    EXPECT_EQ(salt, "TEST.REALMalice");
    riv5_db_free_principal(ctx, e);
    // Here the target does exist and the source does not, so the missing source is what must be
    // reported. With both present, as with carol below, the target is not overwritten.
    EXPECT_EQ(riv5_db_rename_principal(ctx, a, b), RIV5_KDB_NOENTRY);
    ASSERT_EQ(put(ctx, "carol@TEST.REALM"), 0);
    riv5_principal c = parse(ctx, "carol@TEST.REALM");
    EXPECT_EQ(riv5_db_rename_principal(ctx, c, b), RIV5_KDB_INUSE);

    EXPECT_EQ(riv5_db_delete_principal(ctx, b), 0);
    EXPECT_EQ(riv5_db_delete_principal(ctx, b), RIV5_KDB_NOENTRY);
    riv5_free_principal(ctx, a);
    riv5_free_principal(ctx, b);
    riv5_free_principal(ctx, c);
}

TEST_F(LmdbTest, StoreChecks)
{
    riv5_db_entry *e = make_entry(ctx, "x@TEST.REALM");
    e->key_data[0].key_data_ver = 3;
    EXPECT_EQ(riv5_db_put_principal(ctx, e), EINVAL);
    e->key_data[0].key_data_ver = 1;
    // A new entry has one tagged element, so a count of 5 disagrees with the list. Key version 1
    // is restored first so that only this mismatch can cause the refusal.
    e->n_tl_data = 5;
    EXPECT_EQ(riv5_db_put_principal(ctx, e), EINVAL);
    riv5_db_free_principal(ctx, e);

    // Both sides of the key length limit: "@TEST.REALM" is 11 characters, so 501 letters give a
    // 512-character name, which is refused, and 500 letters give 511, which is stored.
    std::string longname(512 - strlen("@TEST.REALM"), 'a');
    EXPECT_EQ(put(ctx, longname + "@TEST.REALM"), RIV5_KDB_CONSTRAINT_VIOLATION);
    std::string fits(511 - strlen("@TEST.REALM"), 'a');
    EXPECT_EQ(put(ctx, fits + "@TEST.REALM"), 0);

    // Database arguments are consumed; LMDB accepts none.
    e = make_entry(ctx, "y@TEST.REALM");
    riv5_tl_data t = {};
    t.tl_data_type = RIV5_TL_DB_ARGS;
    char arg[] = "dn=cn=x";
    t.tl_data_length = sizeof(arg);
    t.tl_data_contents = reinterpret_cast<riv5_octet *>(arg);
    riv5_dbe_update_tl_data(ctx, e, &t);
    EXPECT_EQ(riv5_db_put_principal(ctx, e), EINVAL);
    // The argument element is taken off the entry even though the store fails, leaving only the
    // element the entry began with.
    EXPECT_EQ(e->n_tl_data, 1);
    riv5_db_free_principal(ctx, e);
}

TEST_F(LmdbTest, KeysSortedNewestFirst)
{
    riv5_db_entry *e = make_entry(ctx, "k@TEST.REALM", 1);
    for (int kv : {3, 2, 5}) {
        riv5_dbe_create_key_data(ctx, e);
        // Fetched after the create call in each round, so that it refers to the array as it is
        // after growing, at the slot just added.
        riv5_key_data &k = e->key_data[e->n_key_data - 1];
        k.key_data_ver = 1;
        k.key_data_kvno = static_cast<riv5_ui_2>(kv);
        k.key_data_type[0] = 17;
    }
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    riv5_db_free_principal(ctx, e);
    ASSERT_EQ(get(ctx, "k@TEST.REALM", &e), 0);
    std::vector<int> kvnos;
    for (int i = 0; i < e->n_key_data; i++)
        kvnos.push_back(e->key_data[i].key_data_kvno);
    // The entry begins with a key of version 2, so the versions go in as 2, 3, 2, 5 and come back
    // in descending order. Equal versions are both kept.
    EXPECT_EQ(kvnos, (std::vector<int>{5, 3, 2, 2}));
    riv5_db_free_principal(ctx, e);
}

TEST_F(LmdbTest, NonReplicatedAttributesFollowTheMask)
{
    // The last success, last failure and failure count of an existing entry are written only as
    // the mask allows. Each step changes all three in memory and then reads the entry back to see
    // which of them reached the file.
    riv5_db_entry *e = make_entry(ctx, "n@TEST.REALM");
    e->last_success = 100;
    e->last_failed = 200;
    e->fail_auth_count = 3;
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);  // new entry: written
    e->last_success = 1;
    e->last_failed = 2;
    e->fail_auth_count = 9;
    // Only the counter is named, so 9 is stored while the times 1 and 2 are ignored and the file
    // keeps 100 and 200.
    e->mask = KADM5_FAIL_AUTH_COUNT;
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    riv5_db_free_principal(ctx, e);
    ASSERT_EQ(get(ctx, "n@TEST.REALM", &e), 0);
    EXPECT_EQ(e->last_success, 100);
    EXPECT_EQ(e->last_failed, 200);
    EXPECT_EQ(e->fail_auth_count, 9u);
    // A load takes all three values from the entry, zeros included, so it can reset what the
    // previous step left.
    e->mask = KADM5_LOAD;
    e->fail_auth_count = 0;
    e->last_success = 0;
    e->last_failed = 0;
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    riv5_db_free_principal(ctx, e);
    ASSERT_EQ(get(ctx, "n@TEST.REALM", &e), 0);
    EXPECT_EQ(e->fail_auth_count, 0u);
    EXPECT_EQ(e->last_success, 0);
    riv5_db_free_principal(ctx, e);
}

TEST_F(LmdbTest, IterateGlobs)
{
    // The last name has a component containing "@", written with a backslash in text form. The
    // others put a shared prefix in two realms and a two-part name next to the simple ones.
    for (const char *n : {"a1@TEST.REALM", "a2@TEST.REALM", "b@TEST.REALM", "host/h.x@TEST.REALM",
                          "a@OTHER.REALM", "we\\@ird@TEST.REALM"})
        ASSERT_EQ(put(ctx, n), 0) << n;
    struct Row {
        const char *glob;
        size_t count;
    } rows[] = {
        {nullptr, 6}, {"*", 6}, {"a*@TEST.REALM", 2}, {"*@OTHER.REALM", 1},
        {"host/*", 1}, {"*\\\\@*", 1}, {"nothing*", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(names_matching(ctx, r.glob).size(), r.count) << (r.glob ? r.glob : "NULL");
    auto all = names_matching(ctx, nullptr);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_F(LmdbTest, IterateStopsAndAllowsStores)
{
    for (int i = 0; i < 250; i++)
        ASSERT_EQ(put(ctx, "u" + std::to_string(i) + "@TEST.REALM", i), 0);
    // A callback that changes every entry it sees, across several batches.
    struct Arg {
        riv5_context ctx;
        int seen = 0;
    } arg{ctx};
    auto touch = [](riv5_pointer p, riv5_db_entry *e) -> riv5_error_code {
        auto *a = static_cast<Arg *>(p);
        a->seen++;
        e->attributes = 4242;
        return riv5_db_put_principal(a->ctx, e);
    };
    // The callback stores into the database being walked. The count of 250 shows that these stores
    // make the walk neither skip an entry nor visit one twice.
    ASSERT_EQ(riv5_db_iterate(ctx, nullptr, touch, &arg, 0), 0);
    EXPECT_EQ(arg.seen, 250);
    riv5_db_entry *e = nullptr;
    // In key order u199 is the 112th of the 250 names, well inside the walk. It was stored with
    // attributes 199, so 4242 can only come from the callback's store.
    ASSERT_EQ(get(ctx, "u199@TEST.REALM", &e), 0);
    EXPECT_EQ(e->attributes, 4242);
    riv5_db_free_principal(ctx, e);

    auto stop = [](riv5_pointer p, riv5_db_entry *) -> riv5_error_code {
        // The third call returns 77. That value must come back unchanged from the iteration, with
        // no fourth call made; `seen` is reset first because the earlier walk left it at 250.
        return ++static_cast<Arg *>(p)->seen == 3 ? 77 : 0;
    };
    arg.seen = 0;
    EXPECT_EQ(riv5_db_iterate(ctx, nullptr, stop, &arg, 0), 77);
    EXPECT_EQ(arg.seen, 3);
}

TEST_F(LmdbTest, Policies)
{
    riv5_db_policy p = {};
    char name[] = "strict";
    char ks[] = "aes256-cts-hmac-sha1-96:normal";
    p.name = name;
    p.pw_max_fail = 3;
    p.pw_lockout_duration = 60;
    p.allowed_keysalts = ks;
    // Storing a policy only updates an existing one, and creating only adds a new one. The same
    // structure is therefore refused before the create, and a second create is refused after it.
    EXPECT_EQ(riv5_db_put_policy(ctx, &p), RIV5_KDB_NOENTRY);
    ASSERT_EQ(riv5_db_create_policy(ctx, &p), 0);
    EXPECT_EQ(riv5_db_create_policy(ctx, &p), RIV5_KDB_INUSE);
    p.pw_min_length = 12;
    ASSERT_EQ(riv5_db_put_policy(ctx, &p), 0);
    riv5_db_policy *got = nullptr;
    ASSERT_EQ(riv5_db_get_policy(ctx, "strict", &got), 0);
    EXPECT_STREQ(got->name, "strict");
    EXPECT_EQ(got->pw_min_length, 12u);
    EXPECT_EQ(got->pw_max_fail, 3u);
    EXPECT_STREQ(got->allowed_keysalts, ks);
    riv5_db_free_policy(ctx, got);

    char bad1[] = "with space", bad2[] = "";
    // One character more than the 511 accepted for principal names above. Excess length has its
    // own code, distinct from the EINVAL given for an empty name or one with a space.
    std::string longer(512, 'p');
    for (char *bad : {bad1, bad2}) {
        p.name = bad;
        EXPECT_EQ(riv5_db_create_policy(ctx, &p), EINVAL);
    }
    p.name = longer.data();
    EXPECT_EQ(riv5_db_create_policy(ctx, &p), RIV5_KDB_CONSTRAINT_VIOLATION);
    char other[] = "other";
    p.name = other;
    p.allowed_keysalts = nullptr;
    ASSERT_EQ(riv5_db_create_policy(ctx, &p), 0);
    int n = 0;
    auto count = [](riv5_pointer a, riv5_db_policy *) -> riv5_error_code {
        ++*static_cast<int *>(a);
        return 0;
    };
    // Finds "strict" and "other" only, which also shows that the refused creates left nothing
    // behind.
    EXPECT_EQ(riv5_db_iter_policy(ctx, "*", count, &n), 0);
    EXPECT_EQ(n, 2);
    n = 0;
    EXPECT_EQ(riv5_db_iter_policy(ctx, "s*", count, &n), 0);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(riv5_db_get_policy(ctx, "other", &got), 0);
    // An absent string must come back as null, not as an empty string.
    EXPECT_EQ(got->allowed_keysalts, nullptr);
    riv5_db_free_policy(ctx, got);
    EXPECT_EQ(riv5_db_delete_policy(ctx, "other"), 0);
    EXPECT_EQ(riv5_db_delete_policy(ctx, "other"), RIV5_KDB_NOENTRY);
    EXPECT_EQ(riv5_db_get_policy(ctx, "other", &got), RIV5_KDB_NOENTRY);
}

// Writes raw bytes into a record with LMDB directly.
void poke(const std::string &path, const char *dbname, const std::string &key,
          const std::string &value)
{
    MDB_env *env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    // LMDB needs room for named databases to be set before the environment is opened; without it
    // the mdb_dbi_open below fails.
    mdb_env_set_maxdbs(env, 4);
    ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn *txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    MDB_dbi dbi;
    // Without MDB_CREATE a misspelled database name fails here and does not quietly add a new
    // database to the file.
    ASSERT_EQ(mdb_dbi_open(txn, dbname, 0, &dbi), 0);
    MDB_val k{key.size(), const_cast<char *>(key.data())};
    MDB_val v{value.size(), const_cast<char *>(value.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    // Commit also frees the transaction, so only the environment is left to close.
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
}

TEST_F(LmdbTest, DamagedRecordsAndFormat)
{
    ASSERT_EQ(put(ctx, "ok@TEST.REALM"), 0);
    riv5_db_entry *e = nullptr;
    ASSERT_EQ(get(ctx, "ok@TEST.REALM", &e), 0);
    riv5_db_free_principal(ctx, e);
    // The first two bytes of a record are its version, low byte first. The first row has a valid
    // version and nothing after it, the second has version 2, and the third ends before its
    // contents are complete. Lengths are passed to std::string explicitly because a zero byte
    // would otherwise end the literal.
    struct Row {
        std::string bytes;
        riv5_error_code code;
    } rows[] = {
        {std::string("\x01\x00", 2), RIV5_KDB_TRUNCATED_RECORD},
        {std::string("\x02\x00", 2) + std::string(40, '\0'), RIV5_KDB_BAD_VERSION},
        {std::string("\x01\x00\x26\x00", 4) + std::string(24, '\0') + "\xff\xff", RIV5_KDB_TRUNCATED_RECORD},
    };
    for (const Row &r : rows) {
        // Each round overwrites the same key, so every lookup meets exactly one kind of damage.
        // The lookup must return the error, not a partly filled entry.
        poke(realm.db + ".mdb", "principal", "bad@TEST.REALM", r.bytes);
        EXPECT_EQ(get(ctx, "bad@TEST.REALM", &e), r.code);
    }
    // Another format version, seen when the environment is next opened.
    ASSERT_EQ(riv5_db_fini(ctx), 0);
    poke(realm.db + ".mdb", "meta", "format", std::string("\x02\x00\x00\x00", 4));
    Ctx other;
    EXPECT_EQ(riv5_db_open(other, nullptr, 0), RIV5_KDB_BAD_VERSION);
}

// Reads a record's raw bytes with LMDB directly ("" when absent).
std::string peek(const std::string &path, const char *dbname, const std::string &key)
{
    MDB_env *env = nullptr;
    // The checks here are EXPECT_* because ASSERT_* works only in functions returning void.
    EXPECT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 4);
    EXPECT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600), 0);
    MDB_txn *txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
    MDB_dbi dbi;
    EXPECT_EQ(mdb_dbi_open(txn, dbname, 0, &dbi), 0);
    MDB_val k{key.size(), const_cast<char *>(key.data())};
    MDB_val v{};
    std::string out;
    // The value points into LMDB's map and is valid only while the transaction lives, so it is
    // copied before the abort below.
    if (mdb_get(txn, dbi, &k, &v) == 0)
        out.assign(static_cast<const char *>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return out;
}

// Store arguments (tagged data 0x7fff) are never stored; a record that holds one anyway reads
// back without it, and is written back as a record without it would be.
TEST_F(LmdbTest, StoreArgumentsInARecordAreDropped)
{
    riv5_db_entry *e = make_entry(ctx, "args@TEST.REALM");
    char text[] = "transient";
    riv5_tl_data t = {};
    // The type just below 0x7fff is stored like ordinary data, whereas 0x7fff itself would be
    // consumed by the library and never reach the file. The two differ only in the low byte.
    t.tl_data_type = 0x7ffe;
    t.tl_data_length = sizeof(text);
    t.tl_data_contents = reinterpret_cast<riv5_octet *>(text);
    ASSERT_EQ(riv5_dbe_update_tl_data(ctx, e, &t), 0);
    const int with = e->n_tl_data;
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    riv5_db_free_principal(ctx, e);
    const std::string path = realm.db + ".mdb", key = "args@TEST.REALM";

    // The same record with that element's type made 0x7fff.
    std::string raw = peek(path, "principal", key);
    // The element as it lies in the record: type 0x7ffe low byte first, then the length 10 (nine
    // letters and the terminating zero) as two bytes, then the text. Searching for the header
    // together with the text finds the start of the type field.
    const std::string mark = std::string("\xfe\x7f", 2) + char(sizeof(text)) + '\0' + "transient";
    size_t at = raw.find(mark);
    ASSERT_NE(at, std::string::npos);
    // Changes fe 7f to ff 7f in place. No length or count moves, so the record is otherwise still
    // well formed.
    raw[at] = '\xff';
    poke(path, "principal", key, raw);

    ASSERT_EQ(get(ctx, key, &e), 0);
    EXPECT_EQ(e->n_tl_data, with - 1);
    for (riv5_tl_data *p = e->tl_data; p != nullptr; p = p->tl_data_next)
        EXPECT_NE(p->tl_data_type, RIV5_TL_DB_ARGS);
    e->mask = 0;
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    riv5_db_free_principal(ctx, e);
    // The raw bytes are examined because a lookup hides such an element whether or not it is still
    // in the file.
    std::string again = peek(path, "principal", key);
    EXPECT_EQ(again.find("transient"), std::string::npos);
    ASSERT_EQ(get(ctx, key, &e), 0);
    EXPECT_EQ(e->n_tl_data, with - 1);
    riv5_db_free_principal(ctx, e);
}

TEST(LmdbMap, GrowsFromASmallMap)
{
    Realm realm("    mapsize = 1\n");
    Ctx ctx;
    ASSERT_EQ(riv5_db_create(ctx, nullptr), 0);
    // About 3 MiB of records in a 1 MiB map.
    riv5_db_entry *e = make_entry(ctx, "big@TEST.REALM");
    riv5_tl_data t = {};
    // 60000 bytes fit the 16-bit length field, whose maximum is 65535. Fifty such records make
    // 3,000,000 bytes, so the map must grow more than once its first size.
    std::vector<riv5_octet> blob(60000, 0x5a);
    t.tl_data_type = 0x0300;
    t.tl_data_length = static_cast<riv5_ui_2>(blob.size());
    t.tl_data_contents = blob.data();
    riv5_dbe_update_tl_data(ctx, e, &t);
    for (int i = 0; i < 50; i++) {
        // The entry owns its principal, so the old one is released before being replaced. The
        // final free of the entry then releases the last one.
        riv5_free_principal(ctx, e->princ);
        e->princ = parse(ctx, "big" + std::to_string(i) + "@TEST.REALM");
        // Growth has to happen inside the store: the caller sees success for every record and
        // never retries.
        ASSERT_EQ(riv5_db_put_principal(ctx, e), 0) << i;
    }
    riv5_db_free_principal(ctx, e);
    riv5_db_entry *got = nullptr;
    ASSERT_EQ(get(ctx, "big49@TEST.REALM", &got), 0);
    EXPECT_EQ(got->n_tl_data, 2);
    riv5_db_free_principal(ctx, got);
}

TEST_F(LmdbTest, TemporaryAndPromote)
{
    ASSERT_EQ(put(ctx, "old@TEST.REALM"), 0);
    riv5_db_entry *e = make_entry(ctx, "keep@TEST.REALM");
    e->fail_auth_count = 4;
    e->last_failed = 1234;
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    riv5_db_free_principal(ctx, e);

    // A reader in another process keeps the old database open across the promote.
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    if (pid == 0) {
        Ctx c;
        char go;
        riv5_db_entry *x = nullptr;
        // The exit status is a set of bits: 1 for a failed first open or read, 4 for the new
        // record missing, 8 for the old record not being gone; 2 alone is a pipe failure. A child
        // still reading the replaced database would exit with 4 + 8 = 12.
        int rc = riv5_db_open(c, nullptr, 0) == 0 && get(c, "old@TEST.REALM", &x) == 0 ? 0 : 1;
        riv5_db_free_principal(c, x);
        x = nullptr;
        if (write(to_parent[1], "r", 1) != 1 || read(to_child[0], &go, 1) != 1)
            _exit(2);
        if (get(c, "new@TEST.REALM", &x) != 0)
            rc |= 4;
        riv5_db_free_principal(c, x);
        x = nullptr;
        if (get(c, "old@TEST.REALM", &x) != RIV5_KDB_NOENTRY)
            rc |= 8;
        // Leaves without running the destructors and exit handlers copied from the parent, so the
        // child neither tears down the fixture nor goes on with the test program.
        _exit(rc);
    }
    char ready;
    // Blocks until the child has read the old data. Otherwise the promote could come before the
    // child's open, and no switch would be tested.
    ASSERT_EQ(read(to_parent[0], &ready, 1), 1);

    Ctx loader;
    std::vector<std::string> a{"temporary"};
    std::vector<char *> av;
    ASSERT_EQ(riv5_db_create(loader, args(a, av)), 0);
    ASSERT_EQ(put(loader, "new@TEST.REALM"), 0);
    ASSERT_EQ(put(loader, "keep@TEST.REALM"), 0);
    // Until the promote, loaded records exist only in the temporary file and the live database is
    // unchanged.
    EXPECT_EQ(get(ctx, "new@TEST.REALM", &e), RIV5_KDB_NOENTRY);
    // Asks the promote to carry lockout data over from the live database. The loaded keep@ does
    // not have the values 4 and 1234, so finding them afterwards proves the merge.
    std::vector<std::string> m{"merge_nra"};
    ASSERT_EQ(riv5_db_promote(loader, args(m, av)), 0);
    struct stat st;
    EXPECT_NE(stat((realm.db + ".temp.mdb").c_str(), &st), 0);
    ASSERT_EQ(write(to_child[1], "g", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The first context switches to the new database at its next operation.
    ASSERT_EQ(get(ctx, "new@TEST.REALM", &e), 0);
    riv5_db_free_principal(ctx, e);
    ASSERT_EQ(get(ctx, "keep@TEST.REALM", &e), 0);
    EXPECT_EQ(e->fail_auth_count, 4u);
    EXPECT_EQ(e->last_failed, 1234);
    riv5_db_free_principal(ctx, e);
    // The loader now addresses the live database.
    ASSERT_EQ(put(loader, "after@TEST.REALM"), 0);
    ASSERT_EQ(get(ctx, "after@TEST.REALM", &e), 0);
    riv5_db_free_principal(ctx, e);
}

TEST_F(LmdbTest, PromoteWithoutMergeDropsLockoutData)
{
    riv5_db_entry *e = make_entry(ctx, "keep@TEST.REALM");
    e->fail_auth_count = 4;
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    riv5_db_free_principal(ctx, e);
    Ctx loader;
    std::vector<std::string> a{"temporary"};
    std::vector<char *> av;
    ASSERT_EQ(riv5_db_create(loader, args(a, av)), 0);
    ASSERT_EQ(put(loader, "keep@TEST.REALM"), 0);
    ASSERT_EQ(riv5_db_promote(loader, nullptr), 0);
    // The loaded record replaces the live one whole, so its own count of 0 wins over the 4 stored
    // before.
    ASSERT_EQ(get(ctx, "keep@TEST.REALM", &e), 0);
    EXPECT_EQ(e->fail_auth_count, 0u);
    riv5_db_free_principal(ctx, e);
    EXPECT_EQ(riv5_db_promote(ctx, nullptr), EINVAL);  // not a temporary database
}

TEST_F(LmdbTest, DestroyWhileOpenElsewhere)
{
    ASSERT_EQ(put(ctx, "x@TEST.REALM"), 0);
    Ctx other;
    // `other` has not opened the database, so destroy works from the configured path alone.
    ASSERT_EQ(riv5_db_destroy(other, nullptr), 0);
    struct stat st;
    // The data file, the lock file LMDB keeps beside it, and a separate ".lock" file must all be
    // gone.
    for (const char *s : {".mdb", ".mdb-lock", ".lock"})
        EXPECT_NE(stat((realm.db + s).c_str(), &st), 0) << s;
    EXPECT_EQ(riv5_db_destroy(other, nullptr), ENOENT);
    riv5_db_entry *e = nullptr;
    // `ctx` still holds the removed file open, and its old pages could still be read. It must
    // notice that the path is empty and report that, not answer from the old data.
    EXPECT_EQ(get(ctx, "x@TEST.REALM", &e), ENOENT);
    Ctx fresh;
    EXPECT_EQ(riv5_db_create(fresh, nullptr), 0);
}

TEST_F(LmdbTest, ForkedChildUsesItsOwnEnvironment)
{
    ASSERT_EQ(put(ctx, "w@TEST.REALM"), 0);
    riv5_db_entry *e = nullptr;
    // Reading before the fork makes sure the parent's environment has been used. LMDB does not
    // allow an environment to be carried across fork, so the child's work through the inherited
    // context has to go through a new one.
    ASSERT_EQ(get(ctx, "w@TEST.REALM", &e), 0);
    riv5_db_free_principal(ctx, e);
    int rc = in_child([&] {
        riv5_db_entry *x = nullptr;
        if (get(ctx, "w@TEST.REALM", &x) != 0)
            return 1;
        // Records a successful request at time 5555. The parent reads that value back below, which
        // shows that the child's write reached the shared file.
        riv5_db_audit_as_req(ctx, nullptr, x, nullptr, 5555, 0);
        riv5_db_free_principal(ctx, x);
        return put(ctx, "child@TEST.REALM") == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(get(ctx, "child@TEST.REALM", &e), 0);
    riv5_db_free_principal(ctx, e);
    ASSERT_EQ(get(ctx, "w@TEST.REALM", &e), 0);
    EXPECT_EQ(e->last_success, 5555);
    riv5_db_free_principal(ctx, e);
}

TEST_F(LmdbTest, EnterpriseNames)
{
    ASSERT_EQ(put(ctx, "ent@TEST.REALM"), 0);
    riv5_principal p = nullptr;
    // Builds a name with a single component that itself contains "@". The 10 is the length of
    // "TEST.REALM", and the typed null ends the variable argument list.
    ASSERT_EQ(riv5_build_principal(ctx, &p, 10, "TEST.REALM", "ent@TEST.REALM", (char *)nullptr),
              0);
    p->type = RIV5_NT_ENTERPRISE_PRINCIPAL;
    riv5_db_entry *e = nullptr;
    EXPECT_EQ(riv5_db_get_principal(ctx, p, 0, &e), RIV5_KDB_NOENTRY);
    // Only with this flag is the component itself read as a principal name and looked up. The
    // entry returned carries the real name, not the enterprise form asked for.
    ASSERT_EQ(riv5_db_get_principal(ctx, p, RIV5_KDB_FLAG_CANONICALIZE, &e), 0);
    char *s = nullptr;
    riv5_unparse_name(ctx, e->princ, &s);
    EXPECT_STREQ(s, "ent@TEST.REALM");
    riv5_free_unparsed_name(ctx, s);
    riv5_db_free_principal(ctx, e);
    riv5_free_principal(ctx, p);
}

}  // namespace

namespace {

TEST(Config, DatabaseNameAndModuleSelection)
{
    Realm realm;
    std::string conf = realm.dir + "/sel.conf";
    {
        // The inner scope closes the stream, so the file is complete on disk before the profile
        // library reads it.
        std::ofstream f(conf);
        f << "[libdefaults]\n default_realm = A.REALM\n"
          << "[realms]\n A.REALM = {\n  database_module = mod_a\n }\n"
          << " B.REALM = {\n  database_name = /b/from_realms\n }\n"
          << " C.REALM = {\n  database_module = mod_c\n }\n"
          << "[dbdefaults]\n database_name = /d/default\n"
          << "[dbmodules]\n mod_a = {\n  database_name = /a/from_module\n }\n"
          << " mod_c = {\n  db_library = flat\n }\n"
          << " D.REALM = {\n  db_library = ldap\n }\n";
    }
    profile_t prof = nullptr;
    ASSERT_EQ(profile_init_path(conf.c_str(), &prof), 0);
    // One row for each source of the name: A through its module section, B from its own realm
    // section. C has a module section without a name and E has no section at all, so both fall
    // back to [dbdefaults].
    struct Row {
        const char *realm, *expect;
    } rows[] = {{"A.REALM", "/a/from_module"}, {"B.REALM", "/b/from_realms"},
                {"C.REALM", "/d/default"}, {"E.REALM", "/d/default"}};
    for (const Row &r : rows) {
        char *name = nullptr;
        ASSERT_EQ(riv5_db_get_dbname(prof, r.realm, &name), 0);
        EXPECT_STREQ(name, r.expect) << r.realm;
        free(name);
    }
    profile_release(prof);
    char *name = nullptr;
    // With no profile there is nothing to search, and the built-in default is returned.
    ASSERT_EQ(riv5_db_get_dbname(nullptr, "X", &name), 0);
    EXPECT_STREQ(name, RIV5_KDB_DEFAULT_DBNAME);
    free(name);

    setenv("RIV5_CONFIG", conf.c_str(), 1);
    // C names its module section explicitly, while D has no realm entry and is matched by a module
    // section with the realm's own name. The variable is set before the contexts are made so that
    // they read this configuration.
    for (const char *r : {"C.REALM", "D.REALM"}) {
        Ctx ctx;
        ASSERT_EQ(riv5_set_default_realm(ctx, r), 0);
        riv5_error_code code = riv5_db_open(ctx, nullptr, 0);
        if (strcmp(r, "C.REALM") == 0) {
            EXPECT_EQ(code, RIV5_KDB_DBTYPE_NOTFOUND) << r;
        } else {
            // "ldap" names the directory module: it is found (or, in a build without it, not
            // loadable) and then has no directory to reach here.
            EXPECT_NE(code, 0) << r;
            EXPECT_NE(code, RIV5_KDB_DBTYPE_NOTFOUND) << r;
        }
    }
}

TEST(ReadOnly, WritesRefused)
{
    Realm realm;
    {
        // The scope ends the writing context first, so the read-only open below starts from a
        // closed database.
        Ctx c;
        ASSERT_EQ(riv5_db_create(c, nullptr), 0);
        ASSERT_EQ(put(c, "r@TEST.REALM"), 0);
    }
    Ctx ctx;
    ASSERT_EQ(riv5_db_open(ctx, nullptr, RIV5_KDB_OPEN_RO), 0);
    riv5_db_entry *e = nullptr;
    ASSERT_EQ(get(ctx, "r@TEST.REALM", &e), 0);
    EXPECT_EQ(riv5_db_put_principal(ctx, e), RIV5_KDB_UNAUTH);
    riv5_db_free_principal(ctx, e);
    // An exclusive lock announces writing and is refused like a store, while a shared one is still
    // granted.
    EXPECT_EQ(riv5_db_lock(ctx, RIV5_DB_LOCKMODE_EXCLUSIVE), RIV5_KDB_UNAUTH);
    EXPECT_EQ(riv5_db_lock(ctx, RIV5_DB_LOCKMODE_SHARED), 0);
    EXPECT_EQ(riv5_db_unlock(ctx), 0);
}

TEST(Keyboard, MasterKeyFromStandardInput)
{
    Realm realm;
    Ctx ctx;
    ASSERT_EQ(riv5_db_create(ctx, nullptr), 0);
    riv5_principal mname = nullptr;
    ASSERT_EQ(riv5_db_setup_mkey_name(ctx, nullptr, kRealm, nullptr, &mname), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Each line is 12 characters and a newline, so two make 26 bytes. The password appears twice
    // because it is read a second time for confirmation.
    ASSERT_EQ(write(p[1], "secret words\nsecret words\n", 26), 26);
    // With the write end closed, a read past the two lines sees end of file and does not hang.
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    riv5_keyblock key = {};
    riv5_kvno kvno = 0;
    riv5_error_code code = riv5_db_fetch_mkey(ctx, mname, ENCTYPE_UNKNOWN, TRUE, TRUE, nullptr,
                                              &kvno, nullptr, &key);
    // Standard input is put back before the result is checked, since a failing ASSERT_* returns at
    // once and would leave later tests reading from the pipe.
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(kvno, 1u);
    EXPECT_EQ(key.enctype, RIV5_KDB_DEFAULT_MKEY_ENCTYPE);
    riv5_data pw = {0, 12, const_cast<char *>("secret words")}, salt = {};
    ASSERT_EQ(riv5_principal2salt(ctx, mname, &salt), 0);
    riv5_keyblock want = {};
    // Derives the expected key separately from the same password, with the master principal's
    // default salt. A newline left on the password, or another salt, would make the two keys
    // differ.
    ASSERT_EQ(riv5_c_string_to_key(ctx, RIV5_KDB_DEFAULT_MKEY_ENCTYPE, &pw, &salt, &want), 0);
    ASSERT_EQ(key.length, want.length);
    EXPECT_EQ(memcmp(key.contents, want.contents, key.length), 0);
    riv5_free_keyblock_contents(ctx, &key);
    riv5_free_keyblock_contents(ctx, &want);
    riv5_free_data_contents(ctx, &salt);
    riv5_free_principal(ctx, mname);
}

}  // namespace
