// The realm's cache of unwrapped keys, over the stub database (whose master-key decryption is a
// copy): reuse while the stored key is unchanged, a changed key picked up at once, the bound, the
// lookup through a realm's context, and the drop on SIGHUP and on release of the realm.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kdc_util.h"

namespace {

struct Key {
    riv5_ui_2 kvno;
    riv5_int16 enctype;
    std::string bytes;
};

// A database entry as a fetch would return it: its own principal and key data.
class Entry {
public:
    Entry(riv5_context ctx, const char *name, const std::vector<Key> &keys) : ctx_(ctx)
    {
        EXPECT_EQ(riv5_parse_name(ctx, name, &e_.princ), 0);
        // Needed because key_data_contents points into these strings: a reallocation during
        // push_back would move them, and the text of a short string can move with its object,
        // leaving the earlier key data with dangling pointers.
        store_.reserve(keys.size());
        data_.resize(keys.size());
        for (size_t i = 0; i < keys.size(); i++) {
            store_.push_back(keys[i].bytes);
            riv5_key_data &kd = data_[i];
            kd.key_data_ver = 1;
            kd.key_data_kvno = keys[i].kvno;
            kd.key_data_type[0] = keys[i].enctype;
            kd.key_data_length[0] = static_cast<riv5_ui_2>(store_[i].size());
            kd.key_data_contents[0] = reinterpret_cast<riv5_octet *>(store_[i].data());
        }
        e_.n_key_data = static_cast<riv5_int16>(data_.size());
        // data_ got its final size before the loop and is not resized later, so this pointer holds
        // for the life of the entry.
        e_.key_data = data_.data();
    }
    ~Entry() { riv5_free_principal(ctx_, e_.princ); }
    // A copy would keep e_.key_data pointing into the first object's vector and would free the
    // same principal twice.
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    riv5_db_entry *get() { return &e_; }
    const riv5_key_data *key(size_t i) const { return &data_[i]; }

private:
    riv5_context ctx_;
    riv5_db_entry e_{};
    std::vector<std::string> store_;
    std::vector<riv5_key_data> data_;
};

constexpr riv5_int16 aes256 = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
constexpr riv5_int16 aes128 = ENCTYPE_AES128_CTS_HMAC_SHA1_96;
const char *const tgs = "krbtgt/TEST.REALM@TEST.REALM";

class KeyCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_init_context(&ctx), 0);
        realm.realm_context = ctx;
    }
    void TearDown() override
    {
        // Goes before the context is freed, while realm.realm_context is still valid.
        kdc_drop_key_cache(&realm);
        riv5_free_context(ctx);
    }

    // The key decrypted through the cache, as text.
    std::string decrypt(Entry &e, size_t index)
    {
        // Zeroed because EXPECT_EQ carries on after a failed call, and the lines below read
        // contents and length.
        riv5_keyblock key{};
        EXPECT_EQ(kdc_decrypt_entry_key(&realm, e.get(), e.key(index), &key), 0);
        std::string out(reinterpret_cast<const char *>(key.contents), key.length);
        EXPECT_EQ(key.enctype, e.key(index)->key_data_type[0]);
        riv5_free_keyblock_contents(ctx, &key);
        return out;
    }

    riv5_context ctx = nullptr;
    realm_data realm{};
};

TEST_F(KeyCacheTest, EveryPrincipalsKeysAreHeld)
{
    const char *names[] = {"user@TEST.REALM", "host/h.test.realm@TEST.REALM", tgs,
                           "krbtgt/OTHER.REALM@TEST.REALM"};
    size_t held = 0;
    for (const char *name : names) {
        const std::string bytes(32, char('k' + held));
        Entry e(ctx, name, {{1, aes256, bytes}});
        EXPECT_EQ(decrypt(e, 0), bytes) << name;
        EXPECT_EQ(kdc_key_cache_count(&realm), ++held) << name;
    }
    // Two principals with the very same stored key share it.
    Entry twin(ctx, "twin@TEST.REALM", {{1, aes256, std::string(32, 'k')}});
    EXPECT_EQ(decrypt(twin, 0), std::string(32, 'k'));
    EXPECT_EQ(kdc_key_cache_count(&realm), held);
}

TEST_F(KeyCacheTest, UnchangedEntryReusesTheKey)
{
    for (int fetch = 0; fetch < 3; fetch++) {
        // Every request fetches its own copy of the entry.
        Entry e(ctx, tgs, {{2, aes256, std::string(32, 'a')}, {2, aes128, std::string(16, 'b')}});
        EXPECT_EQ(decrypt(e, 0), std::string(32, 'a'));
        EXPECT_EQ(decrypt(e, 1), std::string(16, 'b'));
        // The count is of keys, not principals: one principal with two enctypes gives 2, and it
        // stays 2 over three fetches instead of growing to 6.
        EXPECT_EQ(kdc_key_cache_count(&realm), 2u);
    }
}

TEST_F(KeyCacheTest, ChangedEntryIsPickedUpAtOnce)
{
    const std::vector<Key> before = {{1, aes256, std::string(32, 'o')}};
    struct Case {
        const char *what;
        std::vector<Key> after;
        size_t index;
        std::string want;
    } cases[] = {
        {"new key version", {{2, aes256, std::string(32, 'n')}}, 0, std::string(32, 'n')},
        {"new key, old one kept",
         {{2, aes256, std::string(32, 'n')}, {1, aes256, std::string(32, 'o')}},
         0,
         std::string(32, 'n')},
        {"same version, other bytes", {{1, aes256, std::string(32, 'x')}}, 0,
         std::string(32, 'x')},
        {"one byte changed", {{1, aes256, std::string(31, 'o') + "p"}}, 0,
         std::string(31, 'o') + "p"},
        {"other enctype", {{1, aes128, std::string(32, 'o')}}, 0, std::string(32, 'o')},
    };
    for (const Case &c : cases) {
        kdc_drop_key_cache(&realm);
        Entry old_entry(ctx, tgs, before);
        EXPECT_EQ(decrypt(old_entry, 0), std::string(32, 'o')) << c.what;
        Entry rekeyed(ctx, tgs, c.after);
        EXPECT_EQ(decrypt(rekeyed, c.index), c.want) << c.what;
        // The new stored key is a key of its own; the old one stays until it ages out.
        EXPECT_EQ(kdc_key_cache_count(&realm), 2u) << c.what;
        EXPECT_EQ(decrypt(old_entry, 0), std::string(32, 'o')) << c.what;
        EXPECT_EQ(decrypt(rekeyed, c.index), c.want) << c.what;
    }
}

TEST_F(KeyCacheTest, BoundedNumberOfKeys)
{
    kdc_set_key_cache_size(&realm, 8);
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 20; i++) {
            const std::string name = "user" + std::to_string(i) + "@TEST.REALM";
            Entry e(ctx, name.c_str(), {{1, aes256, std::string(32, char('A' + i))}});
            EXPECT_EQ(decrypt(e, 0), std::string(32, char('A' + i)));
            EXPECT_LE(kdc_key_cache_count(&realm), 8u);
        }
    }
    EXPECT_EQ(kdc_key_cache_count(&realm), 8u);
    kdc_set_key_cache_size(&realm, 3);
    EXPECT_EQ(kdc_key_cache_count(&realm), 3u);
    // None held at all.
    kdc_set_key_cache_size(&realm, 0);
    Entry e(ctx, tgs, {{1, aes256, std::string(32, 'z')}});
    EXPECT_EQ(decrypt(e, 0), std::string(32, 'z'));
    EXPECT_EQ(kdc_key_cache_count(&realm), 0u);
}

TEST_F(KeyCacheTest, ThroughTheRealmOfAContext)
{
    realm_data *list[] = {&realm};
    realm_data **saved_list = shandle.kdc_realmlist;
    int saved_count = shandle.kdc_numrealms;
    shandle.kdc_realmlist = list;
    shandle.kdc_numrealms = 1;
    Entry e(ctx, "user@TEST.REALM", {{1, aes256, std::string(32, 'c')}});
    riv5_keyblock key{};
    ASSERT_EQ(kdc_decrypt_key(ctx, e.key(0), &key), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(key.contents), key.length),
              std::string(32, 'c'));
    riv5_free_keyblock_contents(ctx, &key);
    EXPECT_EQ(kdc_key_cache_count(&realm), 1u);
    // A context that is no realm's: decrypted, not kept.
    riv5_context other = nullptr;
    ASSERT_EQ(riv5_init_context(&other), 0);
    Entry f(ctx, "user2@TEST.REALM", {{1, aes256, std::string(32, 'd')}});
    ASSERT_EQ(kdc_decrypt_key(other, f.key(0), &key), 0);
    riv5_free_keyblock_contents(other, &key);
    riv5_free_context(other);
    EXPECT_EQ(kdc_key_cache_count(&realm), 1u);
    shandle.kdc_realmlist = saved_list;
    shandle.kdc_numrealms = saved_count;
}

TEST_F(KeyCacheTest, KeyDataOutsideTheEntryIsDecryptedDirectly)
{
    Entry e(ctx, tgs, {{1, aes256, std::string(32, 'a')}});
    // Same principal, version and enctype as e, so just the address and the bytes tell its key
    // data apart. The result must be the 'z' bytes of the key data passed in, and neither entry
    // may end up in the cache.
    Entry other(ctx, tgs, {{1, aes256, std::string(32, 'z')}});
    riv5_keyblock key{};
    ASSERT_EQ(kdc_decrypt_entry_key(&realm, e.get(), other.key(0), &key), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(key.contents), key.length),
              std::string(32, 'z'));
    riv5_free_keyblock_contents(ctx, &key);
    EXPECT_EQ(kdc_key_cache_count(&realm), 0u);
}

TEST_F(KeyCacheTest, HangupDropsTheKeys)
{
    Entry e(ctx, tgs, {{1, aes256, std::string(32, 'a')}});
    decrypt(e, 0);
    ASSERT_EQ(kdc_key_cache_count(&realm), 1u);
    realm_data *list[] = {&realm};
    kdc_handle handle{};
    handle.kdc_realmlist = list;
    handle.kdc_numrealms = 1;
    reset_for_hangup(&handle);
    EXPECT_EQ(kdc_key_cache_count(&realm), 0u);
    // The cache object itself is gone, so the count above has to work on a null realm_key_cache;
    // the next decryption builds a new one.
    EXPECT_EQ(realm.realm_key_cache, nullptr);
    EXPECT_EQ(decrypt(e, 0), std::string(32, 'a'));
    EXPECT_EQ(kdc_key_cache_count(&realm), 1u);
}

TEST(KeyCache, ReleasedWithTheRealm)
{
    // A realm record as start-up builds it; releasing it must release the cache (the leak
    // checker of the sanitizer build sees it otherwise).
    auto *rdp = static_cast<realm_data *>(std::calloc(1, sizeof(realm_data)));
    ASSERT_NE(rdp, nullptr);
    ASSERT_EQ(riv5_init_context(&rdp->realm_context), 0);
    rdp->realm_name = strdup("TEST.REALM");
    {
        // The inner block destroys the entry before finish_realm, since its destructor still uses
        // the realm's context.
        Entry e(rdp->realm_context, tgs, {{1, aes256, std::string(32, 'a')}});
        riv5_keyblock key{};
        ASSERT_EQ(kdc_decrypt_entry_key(rdp, e.get(), e.key(0), &key), 0);
        riv5_free_keyblock_contents(rdp->realm_context, &key);
    }
    ASSERT_EQ(kdc_key_cache_count(rdp), 1u);
    ASSERT_NE(rdp->realm_key_cache, nullptr);
    // The sole cleanup of the realm in this test: record, name, context and cache are all left to
    // it.
    finish_realm(rdp);
}

}  // namespace
