// Key data, tagged data, string attributes, master keys, the stash file and "KDB:".
#include <riv5/keytab.h>

#include "fixture.h"

using namespace kdbtest;

namespace {

// Frees the key contents when a test ends, even early through a failed ASSERT. It must not be
// copied, since both copies would free the same contents.
struct Key {
    riv5_keyblock k{};
    ~Key() { riv5_free_keyblock_contents(nullptr, &k); }
};

// Encrypts key under mkey. The version number belongs to the encrypted key, not to the master key,
// and the caller frees the contents of the result.
riv5_key_data keydata(riv5_context ctx, const riv5_keyblock &mkey, const riv5_keyblock &key,
                      int kvno, const riv5_keysalt *salt = nullptr)
{
    riv5_key_data kd = {};
    EXPECT_EQ(riv5_dbe_encrypt_key_data(ctx, &mkey, &key, salt, kvno, &kd), 0);
    return kd;
}

// Builds a master entry with two versions: mk1 (AES-256, version 1) and mk2 (AES-128, version 2).
// The different types let tests tell the keys apart by enctype. SetUp does not load the master key
// list, so tests can first check the error for a missing list and must then fetch it themselves.
class MasterKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_db_create(ctx, nullptr), 0);
        ASSERT_EQ(riv5_db_setup_mkey_name(ctx, nullptr, kRealm, &fullname, &mname), 0);
        ASSERT_EQ(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &mk1.k), 0);
        ASSERT_EQ(riv5_c_make_random_key(ctx, ENCTYPE_AES128_CTS_HMAC_SHA1_96, &mk2.k), 0);
        // The master entry after one rotation: both keys under the newest, and the newest
        // under the older one in the auxiliary list.
        master = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
        master->len = RIV5_KDB_V1_BASE_LENGTH;
        master->attributes = RIV5_KDB_DISALLOW_ALL_TIX;
        riv5_copy_principal(ctx, mname, &master->princ);
        master->key_data = static_cast<riv5_key_data *>(calloc(2, sizeof(riv5_key_data)));
        // The newest key comes first and is encrypted under itself, so whoever holds mk2 can open
        // both elements directly.
        master->key_data[0] = keydata(ctx, mk2.k, mk2.k, 2);
        master->key_data[1] = keydata(ctx, mk2.k, mk1.k, 1);
        master->n_key_data = 2;
        riv5_mkey_aux_node aux = {};
        // This is the version of the key that encrypts, while the 2 below is the version of the
        // key inside. A holder of mk1 opens this element to get mk2, and with mk2 opens the key
        // data above.
        aux.mkey_kvno = 1;
        aux.latest_mkey = keydata(ctx, mk1.k, mk2.k, 2);
        ASSERT_EQ(riv5_dbe_update_mkey_aux(ctx, master, &aux), 0);
        riv5_dbe_free_key_data_contents(ctx, &aux.latest_mkey);
        ASSERT_EQ(riv5_db_put_principal(ctx, master), 0);
    }
    // Runs before the members are destroyed, so the context is still usable for these frees.
    void TearDown() override
    {
        riv5_db_free_principal(ctx, master);
        riv5_free_principal(ctx, mname);
        free(fullname);
    }
    Realm realm;
    Ctx ctx;
    char *fullname = nullptr;
    riv5_principal mname = nullptr;
    Key mk1, mk2;
    riv5_db_entry *master = nullptr;
};

TEST_F(MasterKeyTest, MasterKeyList)
{
    EXPECT_STREQ(fullname, "K/M@TEST.REALM");
    const riv5_keylist_node *list = nullptr;
    EXPECT_EQ(riv5_db_get_mkey_list(ctx, &list), RIV5_KDB_DBNOTINITED);
    // With the newest key, and with the older one through the auxiliary list.
    for (riv5_keyblock *given : {&mk2.k, &mk1.k}) {
        ASSERT_EQ(riv5_db_fetch_mkey_list(ctx, mname, given), 0);
        ASSERT_EQ(riv5_db_get_mkey_list(ctx, &list), 0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->kvno, 2u);
        EXPECT_EQ(memcmp(list->keyblock.contents, mk2.k.contents, mk2.k.length), 0);
        ASSERT_NE(list->next, nullptr);
        EXPECT_EQ(list->next->kvno, 1u);
        EXPECT_EQ(memcmp(list->next->keyblock.contents, mk1.k.contents, mk1.k.length), 0);
    }
    Key wrong;
    // The wrong key has the same type as mk1, so it can be refused only because it fails to
    // decrypt, not because its enctype differs.
    ASSERT_EQ(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &wrong.k), 0);
    EXPECT_EQ(riv5_db_fetch_mkey_list(ctx, mname, &wrong.k), RIV5_KDB_BADMASTERKEY);
    // The key itself is right, but the database has no master entry for this realm, which gives a
    // different error from a wrong key.
    riv5_principal other = parse(ctx, "K/M@OTHER.REALM");
    EXPECT_EQ(riv5_db_fetch_mkey_list(ctx, other, &mk1.k), RIV5_KDB_NOMASTERKEY);
    riv5_free_principal(ctx, other);
}

// The service key is encrypted under mk1 while the caller passes mk2. This fails until the list is
// loaded, after which the same call finds mk1 in it.
TEST_F(MasterKeyTest, DecryptFallsBackToTheList)
{
    Key svc;
    ASSERT_EQ(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &svc.k), 0);
    riv5_keysalt salt = {};
    salt.type = RIV5_KDB_SALTTYPE_SPECIAL;
    char sb[] = "saltbytes";
    salt.data.length = 9;
    salt.data.data = sb;
    riv5_key_data kd = keydata(ctx, mk1.k, svc.k, 5, &salt);
    // Version 2 key data has a second slot for the salt, which the special salt needs.
    EXPECT_EQ(kd.key_data_ver, 2);
    EXPECT_EQ(kd.key_data_kvno, 5);
    // Without a list, the wrong key fails its integrity check.
    riv5_keyblock out = {};
    EXPECT_EQ(riv5_dbe_decrypt_key_data(ctx, &mk2.k, &kd, &out, nullptr),
              RIV5KRB_AP_ERR_BAD_INTEGRITY);
    // A null master key means that the list alone is to be used, so with no list loaded there is
    // nothing to try.
    EXPECT_EQ(riv5_dbe_decrypt_key_data(ctx, nullptr, &kd, &out, nullptr), RIV5_KDB_DBNOTINITED);
    ASSERT_EQ(riv5_db_fetch_mkey_list(ctx, mname, &mk2.k), 0);
    riv5_keysalt got = {};
    ASSERT_EQ(riv5_dbe_decrypt_key_data(ctx, &mk2.k, &kd, &out, &got), 0);
    EXPECT_EQ(out.length, svc.k.length);
    EXPECT_EQ(memcmp(out.contents, svc.k.contents, out.length), 0);
    EXPECT_EQ(got.type, RIV5_KDB_SALTTYPE_SPECIAL);
    EXPECT_EQ(std::string(got.data.data, got.data.length), "saltbytes");
    riv5_free_data_contents(ctx, &got.data);
    riv5_free_keyblock_contents(ctx, &out);
    ASSERT_EQ(riv5_dbe_decrypt_key_data(ctx, nullptr, &kd, &out, nullptr), 0);
    riv5_free_keyblock_contents(ctx, &out);
    // Malformed contents.
    kd.key_data_length[0] = 1;
    EXPECT_EQ(riv5_dbe_decrypt_key_data(ctx, &mk1.k, &kd, &out, nullptr), RIV5_KDB_INVALIDKEYSIZE);
    kd.key_data_length[0] = 2;
    // Two bytes leave no room for a ciphertext. The test asks for a failure without fixing which
    // code it is.
    kd.key_data_contents[0][0] = 0xff;
    kd.key_data_contents[0][1] = 0xff;
    EXPECT_NE(riv5_dbe_decrypt_key_data(ctx, &mk1.k, &kd, &out, nullptr), 0);
    riv5_dbe_free_key_data_contents(ctx, &kd);

    // The entry's master key version picks the key; absent means the oldest loaded one.
    riv5_db_entry *e = make_entry(ctx, "svc@TEST.REALM");
    // The result points into the loaded list, so it is not freed, and it must not be used after
    // the list is replaced.
    riv5_keyblock *found = nullptr;
    ASSERT_EQ(riv5_dbe_find_mkey(ctx, e, &found), 0);
    EXPECT_EQ(memcmp(found->contents, mk1.k.contents, mk1.k.length), 0);
    ASSERT_EQ(riv5_dbe_update_mkvno(ctx, e, 2), 0);
    ASSERT_EQ(riv5_dbe_find_mkey(ctx, e, &found), 0);
    // Comparing the type is enough to identify mk2, because mk1 is AES-256.
    EXPECT_EQ(found->enctype, mk2.k.enctype);
    // Version 7 can be recorded although no such key is loaded; the error comes later, at the
    // lookup. Version 70000 is refused at once, as it exceeds 65535, the largest value of a 16-bit
    // field.
    ASSERT_EQ(riv5_dbe_update_mkvno(ctx, e, 7), 0);
    EXPECT_EQ(riv5_dbe_find_mkey(ctx, e, &found), RIV5_KDB_NOMASTERKEY);
    EXPECT_EQ(riv5_dbe_update_mkvno(ctx, e, 70000), EINVAL);
    riv5_db_free_principal(ctx, e);
}

TEST_F(MasterKeyTest, ActiveMasterKey)
{
    riv5_keyblock *k = nullptr;
    riv5_kvno kv = 0;
    EXPECT_EQ(riv5_dbe_find_act_mkey(ctx, nullptr, &kv, &k), RIV5_KDB_DBNOTINITED);
    ASSERT_EQ(riv5_db_fetch_mkey_list(ctx, mname, &mk2.k), 0);
    riv5_timestamp now = 0;
    riv5_timeofday(ctx, &now);
    // The nodes live on the stack and are linked in order of activation time, so second is
    // declared before first. The margins of 1000 seconds keep the results stable however slowly
    // the test runs.
    riv5_actkvno_node second = {nullptr, 2, now + 1000};
    riv5_actkvno_node first = {&second, 1, now - 1000};
    riv5_actkvno_node future = {nullptr, 2, now + 1000};
    riv5_actkvno_node missing = {nullptr, 9, now - 10};
    // With no activation list the newest loaded key, version 2, is active. For the list starting
    // at first, version 2 is still 1000 seconds away, so version 1 applies. A list whose entries
    // all lie in the future, or that names version 9, which is not loaded, yields no active key.
    struct Row {
        riv5_actkvno_node *list;
        riv5_error_code code;
        riv5_kvno kvno;
    } rows[] = {
        {nullptr, 0, 2}, {&first, 0, 1}, {&future, RIV5_KDB_NOACTMASTERKEY, 0},
        {&missing, RIV5_KDB_NOACTMASTERKEY, 0},
    };
    for (const Row &r : rows) {
        kv = 0;
        EXPECT_EQ(riv5_dbe_find_act_mkey(ctx, r.list, &kv, &k), r.code);
        if (r.code == 0) {
            EXPECT_EQ(kv, r.kvno);
        }
    }
    // Moving the context's clock past the second activation time.
    ASSERT_EQ(riv5_set_time_offsets(ctx, 2000, 0), 0);
    ASSERT_EQ(riv5_dbe_find_act_mkey(ctx, &first, &kv, &k), 0);
    EXPECT_EQ(kv, 2u);
    // The list round-trips through its tagged data.
    riv5_db_entry *e = make_entry(ctx, "a@TEST.REALM");
    ASSERT_EQ(riv5_dbe_update_actkvno(ctx, e, &first), 0);
    riv5_actkvno_node *back = nullptr;
    ASSERT_EQ(riv5_dbe_lookup_actkvno(ctx, e, &back), 0);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->next, nullptr);
    EXPECT_EQ(back->next->act_kvno, 2u);
    EXPECT_EQ(back->next->act_time, now + 1000);
    // The list that was read back is heap memory and is freed; first and second are stack nodes
    // and must not be passed to this function.
    riv5_dbe_free_actkvno_list(ctx, back);
    riv5_db_free_principal(ctx, e);
}

TEST_F(MasterKeyTest, StashFile)
{
    std::string stash = realm.dir + "/stash";
    riv5_keyblock key = {};
    riv5_kvno kvno = 0;
    // The stash does not exist yet, so this is the error for an unreadable file, distinct from the
    // one for a file that lacks the wanted key.
    EXPECT_EQ(riv5_db_fetch_mkey(ctx, mname, ENCTYPE_UNKNOWN, FALSE, FALSE, stash.data(), &kvno,
                                 nullptr, &key),
              RIV5_KDB_CANTREAD_STORED);
    char pw[] = "not stored";
    ASSERT_EQ(riv5_db_store_master_key(ctx, stash.data(), mname, 1, &mk1.k, pw), 0);
    struct stat st;
    ASSERT_EQ(stat(stash.c_str(), &st), 0);
    // The file holds the master key, so its owner alone may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(riv5_db_fetch_mkey(ctx, mname, ENCTYPE_UNKNOWN, FALSE, FALSE, stash.data(), &kvno,
                                 nullptr, &key),
              0);
    // The version is both input and output: it went in as 0, meaning any version, and came back as
    // the version that was found.
    EXPECT_EQ(kvno, 1u);
    EXPECT_EQ(key.enctype, mk1.k.enctype);
    EXPECT_EQ(memcmp(key.contents, mk1.k.contents, key.length), 0);
    riv5_free_keyblock_contents(ctx, &key);

    // The whole list, then each version by number.
    EXPECT_EQ(riv5_db_store_master_key_list(ctx, stash.data(), mname, nullptr),
              RIV5_KDB_DBNOTINITED);
    // Loading with mk1 brings in mk2 as well, through the auxiliary list, so the stash written
    // next holds both versions.
    ASSERT_EQ(riv5_db_fetch_mkey_list(ctx, mname, &mk1.k), 0);
    ASSERT_EQ(riv5_db_store_master_key_list(ctx, stash.data(), mname, nullptr), 0);
    for (riv5_kvno want : {1u, 2u}) {
        // A version other than zero asks for exactly that key, so each pass must return a
        // different one.
        kvno = want;
        ASSERT_EQ(riv5_db_fetch_mkey(ctx, mname, ENCTYPE_UNKNOWN, FALSE, FALSE, stash.data(),
                                     &kvno, nullptr, &key),
                  0);
        const riv5_keyblock &expect = want == 1 ? mk1.k : mk2.k;
        EXPECT_EQ(key.length, expect.length);
        EXPECT_EQ(memcmp(key.contents, expect.contents, key.length), 0);
        riv5_free_keyblock_contents(ctx, &key);
    }
    // A stash that holds only another realm's key.
    riv5_principal other = parse(ctx, "K/M@OTHER.REALM");
    // Storing a single key replaces the file, so the two keys of TEST.REALM written above are
    // gone. The file can be read but has no match, which gives RIV5_KDB_BADSTORED_MKEY.
    ASSERT_EQ(riv5_db_store_master_key(ctx, stash.data(), other, 1, &mk1.k, nullptr), 0);
    kvno = 0;
    EXPECT_EQ(riv5_db_fetch_mkey(ctx, mname, ENCTYPE_UNKNOWN, FALSE, FALSE, stash.data(), &kvno,
                                 nullptr, &key),
              RIV5_KDB_BADSTORED_MKEY);
    riv5_free_principal(ctx, other);
    // No temporary files are left behind.
    std::string cmd = "ls '" + realm.dir + "' | grep -c stash. > /dev/null";
    EXPECT_NE(system(cmd.c_str()), 0);
}

TEST_F(MasterKeyTest, DatabaseKeytab)
{
    Key svc;
    ASSERT_EQ(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &svc.k), 0);
    riv5_db_entry *e = make_entry(ctx, "host/h@TEST.REALM");
    // make_entry already filled this slot, so its contents are freed before the slot is
    // overwritten.
    riv5_dbe_free_key_data_contents(ctx, &e->key_data[0]);
    // The key is encrypted under mk1 although the list is later loaded with mk2, so the keytab
    // must pick the right key from the list.
    e->key_data[0] = keydata(ctx, mk1.k, svc.k, 3);
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    riv5_db_free_principal(ctx, e);

    riv5_keytab kt = nullptr;
    ASSERT_EQ(riv5_ktkdb_resolve(ctx, nullptr, &kt), 0);
    riv5_principal p = parse(ctx, "host/h@TEST.REALM");
    riv5_keytab_entry ent = {};
    // The entry is in the database, but its key cannot be decrypted before the master key list is
    // loaded.
    EXPECT_EQ(riv5_kt_get_entry(ctx, kt, p, 0, 0, &ent), RIV5_KDB_DBNOTINITED);
    ASSERT_EQ(riv5_db_fetch_mkey_list(ctx, mname, &mk2.k), 0);
    // Zero for the version or the type means any. The entry has one AES-256 key of version 3, so
    // version 4 and AES-128 are not found.
    struct Row {
        riv5_kvno kvno;
        riv5_enctype enctype;
        riv5_error_code code;
    } rows[] = {
        {0, 0, 0}, {3, 0, 0}, {4, 0, RIV5_KT_NOTFOUND}, {0, ENCTYPE_AES256_CTS_HMAC_SHA1_96, 0},
        {0, ENCTYPE_AES128_CTS_HMAC_SHA1_96, RIV5_KT_NOTFOUND},
    };
    for (const Row &r : rows) {
        memset(&ent, 0, sizeof(ent));
        EXPECT_EQ(riv5_kt_get_entry(ctx, kt, p, r.kvno, r.enctype, &ent), r.code)
            << r.kvno << " " << r.enctype;
        if (r.code == 0) {
            EXPECT_EQ(ent.vno, 3u);
            EXPECT_EQ(ent.key.length, svc.k.length);
            EXPECT_EQ(memcmp(ent.key.contents, svc.k.contents, svc.k.length), 0);
            riv5_kt_free_entry(ctx, &ent);
        }
    }
    // Single-DES types are similar: a request for one finds a key of another.
    riv5_db_entry *d = make_entry(ctx, "des@TEST.REALM");
    riv5_dbe_free_key_data_contents(ctx, &d->key_data[0]);
    riv5_octet desbytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The contents are a stack array, so this is a plain keyblock; the Key wrapper would try to
    // free it.
    riv5_keyblock des = {0, ENCTYPE_DES_CBC_MD5, 8, desbytes};
    d->key_data[0] = keydata(ctx, mk1.k, des, 2);
    ASSERT_EQ(riv5_db_put_principal(ctx, d), 0);
    riv5_db_free_principal(ctx, d);
    riv5_principal dp = parse(ctx, "des@TEST.REALM");
    ASSERT_EQ(riv5_kt_get_entry(ctx, kt, dp, 0, ENCTYPE_DES_CBC_CRC, &ent), 0);
    // The stored key is of type DES-CBC-MD5, yet the entry is returned with the type that was
    // asked for, while the key bytes stay the same.
    EXPECT_EQ(ent.key.enctype, ENCTYPE_DES_CBC_CRC);
    EXPECT_EQ(memcmp(ent.key.contents, desbytes, 8), 0);
    riv5_kt_free_entry(ctx, &ent);
    riv5_free_principal(ctx, dp);

    riv5_principal nobody = parse(ctx, "nobody@TEST.REALM");
    EXPECT_EQ(riv5_kt_get_entry(ctx, kt, nobody, 0, 0, &ent), RIV5_KT_NOTFOUND);
    riv5_kt_cursor cur = nullptr;
    // Lookup by principal works, but walking through this keytab does not; the exact error code is
    // left open.
    EXPECT_NE(riv5_kt_start_seq_get(ctx, kt, &cur), 0);
    riv5_kt_close(ctx, kt);

    // Through the registry, bound to the process-wide context.
    ASSERT_EQ(riv5_kt_register(ctx, &riv5_kt_kdb_ops), 0);
    // A keytab resolved by name has no way to receive a database context, so it uses this
    // process-wide one. The second context below never opens a database and can read the key only
    // through ctx.
    ASSERT_EQ(riv5_ktkdb_set_context(ctx), 0);
    Ctx other;
    ASSERT_EQ(riv5_kt_resolve(other, "KDB:", &kt), 0);
    char name[32];
    ASSERT_EQ(riv5_kt_get_name(other, kt, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "KDB:");
    ASSERT_EQ(riv5_kt_get_entry(other, kt, p, 0, 0, &ent), 0);
    EXPECT_EQ(memcmp(ent.key.contents, svc.k.contents, svc.k.length), 0);
    riv5_kt_free_entry(other, &ent);
    riv5_kt_close(other, kt);
    // The process-wide pointer is cleared before ctx is destroyed; otherwise it would dangle for
    // any later user of "KDB:".
    riv5_ktkdb_set_context(nullptr);
    riv5_free_principal(ctx, p);
    riv5_free_principal(ctx, nobody);
}

TEST_F(MasterKeyTest, MakingKeys)
{
    ASSERT_EQ(riv5_db_fetch_mkey_list(ctx, mname, &mk2.k), 0);
    riv5_db_entry *e = make_entry(ctx, "u@TEST.REALM", 2);  // one key, kvno 3
    // The third tuple repeats the first, so that skipping of duplicates can be checked.
    riv5_key_salt_tuple ks[] = {{ENCTYPE_AES256_CTS_HMAC_SHA1_96, RIV5_KDB_SALTTYPE_NORMAL},
                                {ENCTYPE_AES128_CTS_HMAC_SHA1_96, RIV5_KDB_SALTTYPE_SPECIAL},
                                {ENCTYPE_AES256_CTS_HMAC_SHA1_96, RIV5_KDB_SALTTYPE_NORMAL}};
    // Adding keys gives the new ones the next version, 3 + 1 = 4, and puts them before the old
    // key.
    ASSERT_EQ(riv5_dbe_ark(ctx, &mk2.k, ks, 3, e), 0);
    ASSERT_EQ(e->n_key_data, 3);  // the duplicate tuple is skipped, the old key kept
    EXPECT_EQ(e->key_data[0].key_data_kvno, 4);
    EXPECT_EQ(e->key_data[1].key_data_kvno, 4);
    EXPECT_EQ(e->key_data[2].key_data_kvno, 3);
    EXPECT_EQ(e->key_data[1].key_data_length[1], 16);  // a fresh special salt
    riv5_kvno mkvno = 0;
    ASSERT_EQ(riv5_dbe_get_mkvno(ctx, e, &mkvno), 0);
    // The caller passed only the key itself; its version, 2, had to be found by matching it
    // against the loaded list.
    EXPECT_EQ(mkvno, 2u);
    // With FALSE for keeping old keys, the three existing ones are dropped, yet the version still
    // goes on from the highest of them to 5.
    ASSERT_EQ(riv5_dbe_crk(ctx, &mk2.k, ks, 1, FALSE, e), 0);
    ASSERT_EQ(e->n_key_data, 1);
    EXPECT_EQ(e->key_data[0].key_data_kvno, 5);
    // The requested version 0 means the next one, here 6. TRUE keeps the key of version 5, so two
    // keys remain.
    ASSERT_EQ(riv5_dbe_cpw(ctx, &mk2.k, ks, 1, "password", 0, TRUE, e), 0);
    ASSERT_EQ(e->n_key_data, 2);
    EXPECT_EQ(e->key_data[0].key_data_kvno, 6);
    // The key is the string-to-key of the password with the principal's salt.
    riv5_keyblock got = {};
    ASSERT_EQ(riv5_dbe_decrypt_key_data(ctx, nullptr, &e->key_data[0], &got, nullptr), 0);
    riv5_data pw = {0, 8, const_cast<char *>("password")}, salt = {};
    ASSERT_EQ(riv5_principal2salt(ctx, e->princ, &salt), 0);
    Key want;
    ASSERT_EQ(riv5_c_string_to_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &pw, &salt, &want.k), 0);
    EXPECT_EQ(memcmp(got.contents, want.k.contents, got.length), 0);
    riv5_free_keyblock_contents(ctx, &got);
    riv5_free_data_contents(ctx, &salt);
    riv5_timestamp changed = 0;
    ASSERT_EQ(riv5_dbe_lookup_last_pwd_change(ctx, e, &changed), 0);
    EXPECT_GT(changed, 0);
    riv5_key_salt_tuple bad[] = {{ENCTYPE_DES_CBC_CRC, 0}};
    EXPECT_EQ(riv5_dbe_crk(ctx, &mk2.k, bad, 1, FALSE, e), RIV5_KDB_BAD_ENCTYPE);
    riv5_key_salt_tuple badsalt[] = {{ENCTYPE_AES256_CTS_HMAC_SHA1_96, 9}};
    EXPECT_EQ(riv5_dbe_crk(ctx, &mk2.k, badsalt, 1, FALSE, e), RIV5_KDB_BAD_SALTTYPE);
    // The two refused calls also said not to keep old keys, so a count of 2 shows that the entry
    // is left alone when making new keys fails.
    EXPECT_EQ(e->n_key_data, 2);
    riv5_db_free_principal(ctx, e);
}

TEST(KeyData, SearchTable)
{
    Realm realm;
    Ctx ctx;
    riv5_db_entry *e = make_entry(ctx, "s@TEST.REALM", 0);
    // Drops everything make_entry supplied, so that the indexes below refer to the five keys of
    // the table alone. The principal goes with it and is parsed again for the salt checks.
    riv5_dbe_free_contents(ctx, e);
    e->princ = parse(ctx, "s@TEST.REALM");
    struct K {
        int kvno, enctype, salttype;
    } keys[] = {{3, 18, 0}, {3, 17, 4}, {2, 18, 0}, {2, 3, 0}, {1, 1, 1}};
    for (const K &k : keys) {
        riv5_dbe_create_key_data(ctx, e);
        // The new slot is the last one, so it is looked up after the call above has raised the
        // count.
        riv5_key_data &d = e->key_data[e->n_key_data - 1];
        // Version 1 key data has no salt slot, so any salt type other than 0 needs version 2.
        d.key_data_ver = k.salttype ? 2 : 1;
        d.key_data_kvno = static_cast<riv5_ui_2>(k.kvno);
        d.key_data_type[0] = static_cast<riv5_int16>(k.enctype);
        d.key_data_type[1] = static_cast<riv5_int16>(k.salttype);
    }
    // For the type and salt, -1 means any. For the version, -1 means any and 0 means the highest
    // one present, which is 3. Single-DES types match one another, so type 1 with any version
    // finds the type 3 key at index 3 before the exact match at index 4. Type 3 with version 0
    // finds nothing, since the DES keys have versions 2 and 1.
    struct Row {
        int ktype, stype, kvno;
        int index;  // -1: none
    } rows[] = {
        {-1, -1, 0, 0},  {17, -1, 0, 1},  {18, -1, 2, 2},  {1, -1, -1, 3}, {2, -1, 1, 4},
        {3, -1, 0, -1},  {17, 0, -1, -1}, {17, 4, -1, 1},  {18, -1, -1, 0}, {-1, 1, -1, 4},
        {20, -1, -1, -1}, {-1, -1, 7, -1},
    };
    for (const Row &r : rows) {
        riv5_key_data *kd = nullptr;
        riv5_error_code code = riv5_dbe_find_enctype(ctx, e, r.ktype, r.stype, r.kvno, &kd);
        if (r.index < 0) {
            EXPECT_EQ(code, RIV5_KDB_NO_MATCHING_KEY) << r.ktype << "/" << r.stype << "/" << r.kvno;
        } else {
            ASSERT_EQ(code, 0) << r.ktype << "/" << r.stype << "/" << r.kvno;
            // The result points into the entry's own array, so the difference is the index, and
            // there is nothing to free.
            EXPECT_EQ(kd - e->key_data, r.index) << r.ktype << "/" << r.stype << "/" << r.kvno;
        }
    }
    // The resumable walk finds each match once.
    riv5_int32 start = 0;
    riv5_key_data *kd = nullptr;
    int n = 0;
    // The call moves start past each match, and the loop ends at the first error code. Type 18 is
    // at indexes 0 and 2, hence two matches.
    while (riv5_dbe_search_enctype(ctx, e, &start, 18, -1, -1, &kd) == 0)
        n++;
    EXPECT_EQ(n, 2);
    EXPECT_EQ(riv5_db_get_key_data_kvno(ctx, e->n_key_data, e->key_data), 3u);
    EXPECT_EQ(riv5_db_get_key_data_kvno(ctx, 0, nullptr), 0u);

    // Salts from key data and the principal.
    struct SaltRow {
        int ver, type;
        const char *stored;
        const char *expect;
        riv5_error_code code;
    } salts[] = {
        {1, 0, nullptr, "TEST.REALMs", 0},     {2, 0, nullptr, "TEST.REALMs", 0},
        {2, 1, nullptr, "", 0},                {2, 2, nullptr, "s", 0},
        {2, 3, nullptr, "TEST.REALM", 0},      {2, 4, "explicit", "explicit", 0},
        {2, 5, nullptr, "TEST.REALM", 0},      {2, 5, "afs", "afs", 0},
        {2, 7, nullptr, nullptr, RIV5_KDB_BAD_SALTTYPE},
    };
    for (const SaltRow &s : salts) {
        riv5_key_data d = {};
        d.key_data_ver = static_cast<riv5_int16>(s.ver);
        d.key_data_type[1] = static_cast<riv5_int16>(s.type);
        if (s.stored != nullptr) {
            d.key_data_length[1] = static_cast<riv5_ui_2>(strlen(s.stored));
            // The element borrows the string literal, so it must not be passed to a function that
            // frees key data.
            d.key_data_contents[1] = reinterpret_cast<riv5_octet *>(const_cast<char *>(s.stored));
        }
        riv5_int16 st = -1;
        riv5_data *salt = nullptr;
        ASSERT_EQ(riv5_dbe_compute_salt(ctx, &d, e->princ, &st, &salt), s.code) << s.type;
        if (s.code == 0) {
            EXPECT_EQ(std::string(salt->data, salt->length), s.expect) << s.type;
            EXPECT_EQ(st, s.ver > 1 ? s.type : 0);
            riv5_free_data(ctx, salt);
        }
    }
    riv5_db_free_principal(ctx, e);
}

TEST(TlData, UpdateRulesAndCodecs)
{
    Realm realm;
    Ctx ctx;
    riv5_db_entry *e = make_entry(ctx, "t@TEST.REALM");
    // The counts below build on this one element: adding one makes 2, replacing leaves 2, two
    // RIV5_TL_DB_ARGS elements make 4, and deleting that type removes both at once.
    ASSERT_EQ(e->n_tl_data, 1);
    riv5_octet a[] = {9, 9}, b[] = {7};
    riv5_tl_data t = {nullptr, 0x0300, 2, a};
    ASSERT_EQ(riv5_dbe_update_tl_data(ctx, e, &t), 0);
    EXPECT_EQ(e->tl_data->tl_data_type, 0x0300);  // new elements go first
    t.tl_data_length = 1;
    t.tl_data_contents = b;
    ASSERT_EQ(riv5_dbe_update_tl_data(ctx, e, &t), 0);  // replaced in place
    EXPECT_EQ(e->n_tl_data, 2);
    riv5_tl_data look = {};
    look.tl_data_type = 0x0300;
    ASSERT_EQ(riv5_dbe_lookup_tl_data(ctx, e, &look), 0);
    EXPECT_EQ(look.tl_data_length, 1);
    EXPECT_EQ(look.tl_data_contents[0], 7);
    look.tl_data_type = 0x4444;
    // A missing type is not an error: the call returns 0, and callers must check for null
    // contents.
    ASSERT_EQ(riv5_dbe_lookup_tl_data(ctx, e, &look), 0);
    EXPECT_EQ(look.tl_data_contents, nullptr);
    t.tl_data_type = RIV5_TL_DB_ARGS;
    ASSERT_EQ(riv5_dbe_update_tl_data(ctx, e, &t), 0);
    ASSERT_EQ(riv5_dbe_update_tl_data(ctx, e, &t), 0);  // always added
    EXPECT_EQ(e->n_tl_data, 4);
    ASSERT_EQ(riv5_dbe_delete_tl_data(ctx, e, RIV5_TL_DB_ARGS), 0);
    EXPECT_EQ(e->n_tl_data, 2);

    riv5_principal who = parse(ctx, "admin/admin@TEST.REALM");
    ASSERT_EQ(riv5_dbe_update_mod_princ_data(ctx, e, 12345, who), 0);
    look.tl_data_type = RIV5_TL_MOD_PRINC;
    riv5_dbe_lookup_tl_data(ctx, e, &look);
    // The record is a four-byte time, the 22 characters of the name and a NUL, 27 bytes in all.
    EXPECT_EQ(look.tl_data_length, 4 + strlen("admin/admin@TEST.REALM") + 1);
    riv5_timestamp when = 0;
    riv5_principal back = nullptr;
    ASSERT_EQ(riv5_dbe_lookup_mod_princ_data(ctx, e, &when, &back), 0);
    EXPECT_EQ(when, 12345);
    EXPECT_TRUE(riv5_principal_compare(ctx, who, back));
    riv5_free_principal(ctx, back);
    riv5_free_principal(ctx, who);
    // A modification record without its NUL is still read.
    for (riv5_tl_data *x = e->tl_data; x; x = x->tl_data_next)
        if (x->tl_data_type == RIV5_TL_MOD_PRINC)
            x->tl_data_length--;
    ASSERT_EQ(riv5_dbe_lookup_mod_princ_data(ctx, e, &when, &back), 0);
    riv5_free_principal(ctx, back);

    // Malformed typed records.
    riv5_octet bad_act[] = {2, 0, 1, 0, 0, 0, 0, 0};
    t = {nullptr, RIV5_TL_ACTKVNO, sizeof(bad_act), bad_act};
    riv5_dbe_update_tl_data(ctx, e, &t);
    riv5_actkvno_node *act = nullptr;
    EXPECT_EQ(riv5_dbe_lookup_actkvno(ctx, e, &act), RIV5_KDB_TRUNCATED_RECORD);
    riv5_octet zero_kvno[] = {1, 0, 0, 0, 1, 0, 0, 0};
    // This replaces the previous record of the same type, so the lookup sees the new bytes alone.
    t = {nullptr, RIV5_TL_ACTKVNO, sizeof(zero_kvno), zero_kvno};
    riv5_dbe_update_tl_data(ctx, e, &t);
    EXPECT_EQ(riv5_dbe_lookup_actkvno(ctx, e, &act), RIV5_KDB_TRUNCATED_RECORD);
    riv5_octet short_aux[] = {1, 0, 1, 0, 2, 0, 18, 0, 9, 0, 1};
    t = {nullptr, RIV5_TL_MKEY_AUX, sizeof(short_aux), short_aux};
    riv5_dbe_update_tl_data(ctx, e, &t);
    riv5_mkey_aux_node *aux = nullptr;
    EXPECT_EQ(riv5_dbe_lookup_mkey_aux(ctx, e, &aux), RIV5_KDB_TRUNCATED_RECORD);
    riv5_octet long_mkvno[] = {1, 0, 0, 0, 0};
    t = {nullptr, RIV5_TL_MKVNO, sizeof(long_mkvno), long_mkvno};
    riv5_dbe_update_tl_data(ctx, e, &t);
    riv5_kvno mk = 0;
    // All four malformed records give the same code, so callers cannot tell from it what is wrong
    // with a record.
    EXPECT_EQ(riv5_dbe_get_mkvno(ctx, e, &mk), RIV5_KDB_TRUNCATED_RECORD);

    // String attributes.
    ASSERT_EQ(riv5_dbe_set_string(ctx, e, "session_enctypes", "aes256-cts"), 0);
    ASSERT_EQ(riv5_dbe_set_string(ctx, e, "other", "x"), 0);
    // Setting an existing key replaces its value and keeps its place, so the list below has two
    // elements with this key still first.
    ASSERT_EQ(riv5_dbe_set_string(ctx, e, "session_enctypes", "aes128-cts"), 0);
    char *v = nullptr;
    ASSERT_EQ(riv5_dbe_get_string(ctx, e, "session_enctypes", &v), 0);
    EXPECT_STREQ(v, "aes128-cts");
    riv5_dbe_free_string(ctx, v);
    riv5_string_attr *all = nullptr;
    int count = 0;
    ASSERT_EQ(riv5_dbe_get_strings(ctx, e, &all, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(all[0].key, "session_enctypes");
    EXPECT_STREQ(all[1].key, "other");
    riv5_dbe_free_strings(ctx, all, count);
    // A null value removes the attribute. Reading it afterwards succeeds with a null string, so a
    // zero code does not mean that a value exists.
    ASSERT_EQ(riv5_dbe_set_string(ctx, e, "other", nullptr), 0);
    ASSERT_EQ(riv5_dbe_get_string(ctx, e, "other", &v), 0);
    EXPECT_EQ(v, nullptr);
    // The attributes share one tagged data element whose length is a 16-bit field, so 70000
    // characters cannot fit below its limit of 65535.
    std::string big(70000, 'v');
    EXPECT_EQ(riv5_dbe_set_string(ctx, e, "big", big.c_str()), RIV5_KDB_STRINGS_TOOLONG);
    riv5_db_free_principal(ctx, e);
}

}  // namespace
