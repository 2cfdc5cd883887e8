// Key data: finding keys, salts, master-key encryption and the key-making helpers.
#include <riv5/crypto.h>

#include "kdb_int.h"

namespace kdb {

namespace {

// riv5_dbe_search_enctype treats these three types as interchangeable, so a request for type 1
// accepts a key stored as type 3.
bool des_type(riv5_int32 t) { return t == 1 || t == 2 || t == 3; }

// Version 1 key data has no salt slot, so index 1 is read only above version 1. Older data counts
// as normally salted.
riv5_int32 salt_type_of(const riv5_key_data &k)
{
    return k.key_data_ver > 1 ? k.key_data_type[1] : RIV5_KDB_SALTTYPE_NORMAL;
}

// Zeroes and frees a keyblock's contents when the holder goes away.
struct KeyHolder {
    // add_keys declares one holder per loop pass, so the plain key is released however that pass
    // ends, including by an error return or an exception.
    riv5_keyblock key{};
    ~KeyHolder() { riv5_free_keyblock_contents(nullptr, &key); }
};

// Undoes riv5_dbe_encrypt_key_data for one master key. Slot 0 holds a two-byte key length in the
// clear, then the ciphertext. The length is kept apart because the decrypted output can be longer
// than the key, as with padded encryption types. On success the caller owns dbkey's contents.
riv5_error_code decrypt_with(riv5_context ctx, const riv5_keyblock *mkey,
                             const riv5_key_data &kd, riv5_keyblock *dbkey)
{
    if (kd.key_data_length[0] < 2 || kd.key_data_contents[0] == nullptr)
        return RIV5_KDB_INVALIDKEYSIZE;
    const riv5_octet *c = kd.key_data_contents[0];
    // The low byte comes first: hex 20 00 gives 32, and 00 01 gives 256.
    unsigned int plain_len = c[0] | (c[1] << 8);
    riv5_enc_data enc = {};
    enc.enctype = mkey->enctype;
    enc.ciphertext.length = kd.key_data_length[0] - 2u;
    enc.ciphertext.data = reinterpret_cast<char *>(const_cast<riv5_octet *>(c + 2));
    riv5_data out = {};
    out.length = enc.ciphertext.length;
    // malloc(0) may return null, which would look like an allocation failure, so at least one byte
    // is requested.
    out.data = static_cast<char *>(malloc(out.length == 0 ? 1 : out.length));
    if (out.data == nullptr)
        return ENOMEM;
    // Decryption may lower out.length to the real plaintext size. The zap has to cover the whole
    // buffer, so the allocated size is remembered here.
    unsigned int cap = out.length;
    riv5_error_code code = riv5_c_decrypt(ctx, mkey, 0, nullptr, &enc, &out);
    // The length prefix is not covered by the encryption, and the memcpy below depends on it. A
    // prefix of 40 with 32 decrypted bytes is refused here.
    if (code == 0 && plain_len > out.length)
        code = RIV5_KDB_INVALIDKEYSIZE;
    if (code != 0) {
        riv5int_zap(out.data, cap);
        free(out.data);
        return code;
    }
    dbkey->magic = RV5M_KEYBLOCK;
    dbkey->enctype = kd.key_data_type[0];
    dbkey->length = plain_len;
    dbkey->contents = static_cast<riv5_octet *>(malloc(plain_len == 0 ? 1 : plain_len));
    if (dbkey->contents == nullptr) {
        riv5int_zap(out.data, cap);
        free(out.data);
        return ENOMEM;
    }
    memcpy(dbkey->contents, out.data, plain_len);
    riv5int_zap(out.data, cap);
    free(out.data);
    return 0;
}

// Highest key version in the entry.
riv5_kvno highest(const riv5_db_entry *e)
{
    return riv5_db_get_key_data_kvno(nullptr, e->n_key_data, e->key_data);
}

// Makes the salt bytes of a new key for the salt type (SPECIAL: a fresh printable salt).
riv5_error_code new_salt(riv5_context ctx, riv5_int32 stype, riv5_const_principal p,
                         riv5_data *salt, bool *store_bytes)
{
    *store_bytes = false;
    salt->magic = RV5M_DATA;
    salt->length = 0;
    salt->data = nullptr;
    switch (stype) {
    case RIV5_KDB_SALTTYPE_NORMAL:
        return riv5_principal2salt(ctx, p, salt);
    case RIV5_KDB_SALTTYPE_V4:
        return 0;
    case RIV5_KDB_SALTTYPE_NOREALM:
        return riv5_principal2salt_norealm(ctx, p, salt);
    // Both types use the bare realm as the salt. It can be taken from the principal again, so
    // store_bytes stays false.
    case RIV5_KDB_SALTTYPE_ONLYREALM:
    case RIV5_KDB_SALTTYPE_AFS3:
        salt->data = dup_bytes(p->realm.data, p->realm.length);
        if (salt->data == nullptr)
            return ENOMEM;
        salt->length = p->realm.length;
        return 0;
    // A random salt cannot be rebuilt from the principal, so this case alone sets store_bytes and
    // the bytes are kept with the key.
    case RIV5_KDB_SALTTYPE_SPECIAL: {
        static const char alphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
        unsigned char raw[16];
        riv5_data r = {};
        r.length = sizeof(raw);
        r.data = reinterpret_cast<char *>(raw);
        riv5_error_code code = riv5_c_random_make_octets(ctx, &r);
        if (code != 0)
            return code;
        salt->data = static_cast<char *>(malloc(17));
        if (salt->data == nullptr)
            return ENOMEM;
        // The alphabet has 64 characters and 256 is a multiple of 64, so the remainder favours
        // none of them. A raw byte of 200 gives 200 % 64 = 8, the letter i.
        for (int i = 0; i < 16; i++)
            salt->data[i] = alphabet[raw[i] % 64];
        salt->data[16] = '\0';
        salt->length = 16;
        *store_bytes = true;
        return 0;
    }
    default:
        return RIV5_KDB_BAD_SALTTYPE;
    }
}

// Adds keys at the front of the entry. `make` fills a keyblock for one tuple.
template <typename Make>
riv5_error_code add_keys(riv5_context ctx, const riv5_keyblock *mkey,
                         const riv5_key_salt_tuple *ks, int nks, riv5_kvno kvno, bool keepold,
                         riv5_db_entry *entry, Make &&make)
{
    if (entry == nullptr || mkey == nullptr || (nks > 0 && ks == nullptr) || nks < 0)
        return EINVAL;
    // New keys gather here and the entry stays untouched until they are all made, so a failure
    // part-way only has to free this list.
    std::vector<riv5_key_data> fresh;
    auto cleanup = [&] {
        for (riv5_key_data &k : fresh)
            riv5_dbe_free_key_data_contents(ctx, &k);
    };
    for (int i = 0; i < nks; i++) {
        // A repeated pair of encryption type and salt type is skipped: the list (18, 0), (17, 0),
        // (18, 0) yields two keys.
        bool dup = false;
        for (int j = 0; j < i; j++)
            if (ks[j].ks_enctype == ks[i].ks_enctype && ks[j].ks_salttype == ks[i].ks_salttype)
                dup = true;
        if (dup)
            continue;
        if (!riv5_c_valid_enctype(ks[i].ks_enctype)) {
            cleanup();
            return RIV5_KDB_BAD_ENCTYPE;
        }
        if (ks[i].ks_salttype < 0 || ks[i].ks_salttype > RIV5_KDB_SALTTYPE_AFS3) {
            cleanup();
            return RIV5_KDB_BAD_SALTTYPE;
        }
        KeyHolder key;
        riv5_data salt = {};
        bool store = false;
        riv5_error_code code = make(ks[i], key.key, salt, store);
        if (code != 0) {
            riv5_free_data_contents(ctx, &salt);
            cleanup();
            return code;
        }
        // ksalt borrows the salt bytes and riv5_dbe_encrypt_key_data makes its own copy, so salt
        // can be freed right after that call. For a salt that can be derived again, just the type
        // is recorded.
        riv5_keysalt ksalt = {};
        ksalt.type = static_cast<riv5_int16>(ks[i].ks_salttype);
        if (store)
            ksalt.data = salt;
        riv5_key_data kd = {};
        // This call refuses a version above 65535, so adding a key to an entry already at 65535
        // through riv5_dbe_crk fails with EINVAL.
        code = riv5_dbe_encrypt_key_data(ctx, mkey, &key.key, &ksalt, static_cast<int>(kvno),
                                         &kd);
        riv5_free_data_contents(ctx, &salt);
        if (code != 0) {
            cleanup();
            return code;
        }
        fresh.push_back(kd);
    }
    size_t keep = keepold ? static_cast<size_t>(entry->n_key_data) : 0;
    size_t total = fresh.size() + keep;
    // n_key_data is a signed 16-bit field and cannot count past 32767: 3 new keys with 32765 kept
    // ones make 32768 and are refused.
    if (total > 32767) {
        cleanup();
        return EINVAL;
    }
    auto *arr = static_cast<riv5_key_data *>(calloc(total == 0 ? 1 : total, sizeof(riv5_key_data)));
    if (arr == nullptr) {
        cleanup();
        return ENOMEM;
    }
    // The master key version goes in first: it is the only step left that can fail.
    riv5_kvno mkvno = 0;
    DbHandle *h = handle_if(ctx);
    // Works out which loaded master key was passed in by comparing type, length and bytes. With no
    // handle or no match mkvno stays 0, and the master key version recorded in the entry is left
    // alone.
    for (riv5_keylist_node *n = h ? h->mkeys : nullptr; n != nullptr; n = n->next)
        if (n->keyblock.enctype == mkey->enctype && n->keyblock.length == mkey->length &&
            memcmp(n->keyblock.contents, mkey->contents, mkey->length) == 0)
            mkvno = n->kvno;
    if (mkvno != 0) {
        riv5_error_code code = riv5_dbe_update_mkvno(ctx, entry, mkvno);
        if (code != 0) {
            free(arr);
            cleanup();
            return code;
        }
    }
    // Fresh keys go ahead of the kept ones. A search from index 0 that accepts any version
    // therefore meets the new keys first.
    for (size_t i = 0; i < fresh.size(); i++)
        arr[i] = fresh[i];
    // Kept elements are copied as structs, so their buffers now belong to arr and just the old
    // array is freed. Without keepold those buffers get no new owner and have to be released
    // before the array goes.
    for (size_t i = 0; i < keep; i++)
        arr[fresh.size() + i] = entry->key_data[i];
    if (!keepold)
        for (int i = 0; i < entry->n_key_data; i++)
            riv5_dbe_free_key_data_contents(ctx, &entry->key_data[i]);
    free(entry->key_data);
    entry->key_data = arr;
    entry->n_key_data = static_cast<riv5_int16>(total);
    return 0;
}

}  // namespace

}  // namespace kdb

using namespace kdb;

extern "C" {

// A resumable search: *start is the first index to look at and moves to one past a match, so
// repeated calls walk through the matches. When nothing matches, *start and *kdatap keep their
// values. Passing -1 for ktype, stype or kvno accepts any value. The result points into the entry,
// so it must not be freed, and it goes stale when the key array is replaced.
riv5_error_code riv5_dbe_search_enctype(riv5_context, riv5_db_entry *entry, riv5_int32 *start,
                                        riv5_int32 ktype, riv5_int32 stype, riv5_int32 kvno,
                                        riv5_key_data **kdatap)
{
    if (entry == nullptr || start == nullptr || kdatap == nullptr)
        return EINVAL;
    // Version 0 means the highest version in the whole entry, not the highest for the requested
    // type. With type 18 at version 3 and type 17 at version 4, asking for type 18 at version 0
    // finds nothing.
    riv5_kvno want = kvno == 0 ? highest(entry) : static_cast<riv5_kvno>(kvno);
    for (riv5_int32 i = *start < 0 ? 0 : *start; i < entry->n_key_data; i++) {
        const riv5_key_data &k = entry->key_data[i];
        if (ktype != -1 && ktype != k.key_data_type[0] &&
            !(des_type(ktype) && des_type(k.key_data_type[0])))
            continue;
        if (stype != -1 && stype != salt_type_of(k))
            continue;
        if (kvno != -1 && k.key_data_kvno != want)
            continue;
        *kdatap = &entry->key_data[i];
        *start = i + 1;
        return 0;
    }
    return RIV5_KDB_NO_MATCHING_KEY;
}

riv5_error_code riv5_dbe_find_enctype(riv5_context ctx, riv5_db_entry *entry, riv5_int32 ktype,
                                      riv5_int32 stype, riv5_int32 kvno,
                                      riv5_key_data **kdatap)
{
    riv5_int32 start = 0;
    return riv5_dbe_search_enctype(ctx, entry, &start, ktype, stype, kvno, kdatap);
}

// An empty or null array gives 0, so highest(entry) + 1 numbers the first key of a new entry 1.
riv5_kvno riv5_db_get_key_data_kvno(riv5_context, int count, const riv5_key_data *data)
{
    riv5_kvno best = 0;
    for (int i = 0; data != nullptr && i < count; i++)
        if (data[i].key_data_kvno > best)
            best = data[i].key_data_kvno;
    return best;
}

riv5_error_code riv5_dbe_create_key_data(riv5_context, riv5_db_entry *entry)
{
    if (entry == nullptr || entry->n_key_data < 0 || entry->n_key_data >= 32767)
        return EINVAL;
    size_t n = static_cast<size_t>(entry->n_key_data) + 1;
    // When realloc fails the old array is still in place, so the entry stays valid. Its fields
    // change only after success.
    auto *arr = static_cast<riv5_key_data *>(realloc(entry->key_data, n * sizeof(riv5_key_data)));
    if (arr == nullptr)
        return ENOMEM;
    memset(&arr[n - 1], 0, sizeof(riv5_key_data));
    entry->key_data = arr;
    entry->n_key_data = static_cast<riv5_int16>(n);
    return 0;
}

// Hands over the salt bytes stored with the key when there are any. Otherwise it normally passes
// none, leaving riv5int_compute_salt to work from the salt type and princ. On success the caller
// owns the structure in *salt_out and its data. salttype_out may be null.
riv5_error_code riv5_dbe_compute_salt(riv5_context ctx, const riv5_key_data *key,
                                      riv5_const_principal princ, riv5_int16 *salttype_out,
                                      riv5_data **salt_out)
{
    if (key == nullptr || princ == nullptr || salt_out == nullptr)
        return EINVAL;
    *salt_out = nullptr;
    riv5_int32 stype = salt_type_of(*key);
    if (stype < 0 || stype > RIV5_KDB_SALTTYPE_AFS3)
        return RIV5_KDB_BAD_SALTTYPE;
    riv5_data stored = {};
    const riv5_data *sp = nullptr;
    if (key->key_data_ver > 1 && key->key_data_length[1] > 0) {
        stored.length = key->key_data_length[1];
        stored.data = reinterpret_cast<char *>(key->key_data_contents[1]);
        sp = &stored;
    } else if (stype == RIV5_KDB_SALTTYPE_SPECIAL && key->key_data_ver > 1) {
        sp = &stored;  // an explicit empty salt
    }
    auto *out = static_cast<riv5_data *>(calloc(1, sizeof(riv5_data)));
    if (out == nullptr)
        return ENOMEM;
    riv5_error_code code = riv5int_compute_salt(ctx, stype, princ, sp, out);
    if (code == RIV5_PROG_KEYTYPE_NOSUPP)
        code = RIV5_KDB_BAD_SALTTYPE;
    if (code != 0) {
        free(out);
        return code;
    }
    if (salttype_out != nullptr)
        *salttype_out = static_cast<riv5_int16>(stype);
    *salt_out = out;
    return 0;
}

// Builds the stored form that decrypt_with reads: a two-byte length in the clear, low byte first,
// then the ciphertext. A 32-byte key starts with hex 20 00. key_data is written once nothing more
// can fail, and buffers it already held are overwritten without being freed, so pass an empty one.
riv5_error_code riv5_dbe_encrypt_key_data(riv5_context ctx, const riv5_keyblock *mkey,
                                          const riv5_keyblock *dbkey,
                                          const riv5_keysalt *keysalt, int keyver,
                                          riv5_key_data *key_data)
{
    if (mkey == nullptr || dbkey == nullptr || key_data == nullptr)
        return EINVAL;
    if (dbkey->length > 0xffff || keyver < 0 || keyver > 0xffff)
        return EINVAL;
    size_t clen = 0;
    riv5_error_code code = riv5_c_encrypt_length(ctx, mkey->enctype, dbkey->length, &clen);
    if (code != 0)
        return code;
    if (clen + 2 > 0xffff)
        return EINVAL;
    auto *buf = static_cast<riv5_octet *>(malloc(clen + 2));
    if (buf == nullptr)
        return ENOMEM;
    buf[0] = static_cast<riv5_octet>(dbkey->length & 0xff);
    buf[1] = static_cast<riv5_octet>(dbkey->length >> 8);
    riv5_data plain = {};
    plain.length = dbkey->length;
    plain.data = reinterpret_cast<char *>(dbkey->contents);
    riv5_enc_data enc = {};
    enc.ciphertext.length = static_cast<unsigned int>(clen);
    enc.ciphertext.data = reinterpret_cast<char *>(buf + 2);
    code = riv5_c_encrypt(ctx, mkey, 0, nullptr, &plain, &enc);
    if (code != 0) {
        free(buf);
        return code;
    }
    riv5_octet *salt = nullptr;
    unsigned int slen = keysalt != nullptr ? keysalt->data.length : 0;
    if (slen > 0xffff) {
        free(buf);
        return EINVAL;
    }
    if (slen > 0) {
        salt = static_cast<riv5_octet *>(malloc(slen));
        if (salt == nullptr) {
            free(buf);
            return ENOMEM;
        }
        memcpy(salt, keysalt->data.data, slen);
    }
    memset(key_data, 0, sizeof(*key_data));
    // Version 2 says that slot 1 describes a salt, even one with no bytes. With a null keysalt,
    // slot 1 stays zeroed.
    key_data->key_data_ver = keysalt != nullptr ? 2 : 1;
    key_data->key_data_kvno = static_cast<riv5_ui_2>(keyver);
    key_data->key_data_type[0] = static_cast<riv5_int16>(dbkey->enctype);
    key_data->key_data_length[0] = static_cast<riv5_ui_2>(enc.ciphertext.length + 2);
    key_data->key_data_contents[0] = buf;
    if (keysalt != nullptr) {
        key_data->key_data_type[1] = keysalt->type;
        key_data->key_data_length[1] = static_cast<riv5_ui_2>(slen);
        key_data->key_data_contents[1] = salt;
    }
    return 0;
}

riv5_error_code riv5_dbe_decrypt_key_data(riv5_context ctx, const riv5_keyblock *mkey,
                                          const riv5_key_data *key_data, riv5_keyblock *dbkey,
                                          riv5_keysalt *keysalt)
{
    if (key_data == nullptr || dbkey == nullptr)
        return EINVAL;
    return guard([&]() -> riv5_error_code {
        // The given master key first, then every other loaded one.
        DbHandle *h = handle_if(ctx);
        riv5_keylist_node *next = h ? h->mkeys : nullptr;
        auto next_try = [&](bool first_try) -> const riv5_keyblock * {
            if (first_try && mkey != nullptr)
                return mkey;
            for (; next != nullptr; next = next->next) {
                const riv5_keyblock *k = &next->keyblock;
                if (mkey == nullptr || !(k->enctype == mkey->enctype &&
                                         k->length == mkey->length &&
                                         memcmp(k->contents, mkey->contents, mkey->length) == 0)) {
                    next = next->next;
                    return k;
                }
            }
            return nullptr;
        };
        const riv5_keyblock *k = next_try(true);
        if (k == nullptr)
            return RIV5_KDB_DBNOTINITED;
        riv5_error_code first = 0;
        riv5_keyblock out = {};
        for (; k != nullptr; k = next_try(false)) {
            riv5_error_code code = decrypt_with(ctx, k, *key_data, &out);
            if (code == 0) {
                first = 0;
                break;
            }
            if (first == 0)
                first = code;
            if (code == RIV5_KDB_INVALIDKEYSIZE || code == ENOMEM)
                return code;
        }
        // A master key added since the list was loaded: the reloaded list once more (the
        // given key may have been part of the old list, which is gone).
        if (first != 0 && refresh_mkeys(ctx, h)) {
            for (riv5_keylist_node *n = h->mkeys; n != nullptr; n = n->next) {
                if (decrypt_with(ctx, &n->keyblock, *key_data, &out) == 0) {
                    first = 0;
                    break;
                }
            }
        }
        if (first != 0)
            return first;
        if (keysalt != nullptr) {
            keysalt->type = static_cast<riv5_int16>(salt_type_of(*key_data));
            keysalt->data.magic = RV5M_DATA;
            keysalt->data.length = 0;
            keysalt->data.data = nullptr;
            if (key_data->key_data_ver > 1 && key_data->key_data_length[1] > 0) {
                keysalt->data.data = dup_bytes(key_data->key_data_contents[1],
                                               key_data->key_data_length[1]);
                if (keysalt->data.data == nullptr) {
                    riv5_free_keyblock_contents(ctx, &out);
                    return ENOMEM;
                }
                keysalt->data.length = key_data->key_data_length[1];
            }
        }
        *dbkey = out;
        return 0;
    });
}

riv5_error_code riv5_dbe_find_mkey(riv5_context ctx, riv5_db_entry *entry, riv5_keyblock **mkey)
{
    DbHandle *h = handle_if(ctx);
    if (h == nullptr || h->mkeys == nullptr)
        return RIV5_KDB_DBNOTINITED;
    riv5_kvno mkvno = 0;
    riv5_error_code code = riv5_dbe_get_mkvno(ctx, entry, &mkvno);
    if (code != 0)
        return code;
    for (int pass = 0; pass < 2; pass++) {
        for (riv5_keylist_node *n = h->mkeys; n != nullptr; n = n->next) {
            if (n->kvno == mkvno) {
                *mkey = &n->keyblock;
                return 0;
            }
        }
        // A master key added since the list was loaded.
        if (pass == 0 && !refresh_mkeys(ctx, h))
            break;
    }
    return RIV5_KDB_NOMASTERKEY;
}

riv5_error_code riv5_dbe_ark(riv5_context ctx, const riv5_keyblock *mkey,
                             const riv5_key_salt_tuple *ks, int nks, riv5_db_entry *entry)
{
    return riv5_dbe_crk(ctx, mkey, ks, nks, TRUE, entry);
}

riv5_error_code riv5_dbe_crk(riv5_context ctx, const riv5_keyblock *mkey,
                             const riv5_key_salt_tuple *ks, int nks, riv5_boolean keepold,
                             riv5_db_entry *entry)
{
    return guard([&]() -> riv5_error_code {
        if (entry == nullptr || entry->princ == nullptr)
            return EINVAL;
        // The version is fixed before any key is added, so the keys made by one call share it.
        // Existing versions 2 and 3 give 4.
        riv5_kvno kvno = highest(entry) + 1;
        return add_keys(ctx, mkey, ks, nks, kvno, keepold != 0, entry,
                        [&](const riv5_key_salt_tuple &t, riv5_keyblock &key, riv5_data &salt,
                            bool &store) -> riv5_error_code {
                            riv5_error_code code =
                                new_salt(ctx, t.ks_salttype, entry->princ, &salt, &store);
                            if (code != 0)
                                return code;
                            return riv5_c_make_random_key(ctx, t.ks_enctype, &key);
                        });
    });
}

riv5_error_code riv5_dbe_cpw(riv5_context ctx, const riv5_keyblock *mkey,
                             const riv5_key_salt_tuple *ks, int nks, const char *passwd,
                             int new_kvno, riv5_boolean keepold, riv5_db_entry *entry)
{
    return guard([&]() -> riv5_error_code {
        if (entry == nullptr || entry->princ == nullptr || passwd == nullptr || new_kvno < 0)
            return EINVAL;
        riv5_kvno kvno = new_kvno == 0 ? highest(entry) + 1 : static_cast<riv5_kvno>(new_kvno);
        riv5_data pw = {};
        pw.length = static_cast<unsigned int>(strlen(passwd));
        pw.data = const_cast<char *>(passwd);
        riv5_error_code code = add_keys(
            ctx, mkey, ks, nks, kvno, keepold != 0, entry,
            [&](const riv5_key_salt_tuple &t, riv5_keyblock &key, riv5_data &salt,
                bool &store) -> riv5_error_code {
                // The salt has to exist before the password is turned into a key, since the key
                // depends on both. add_keys then stores the same bytes when they cannot be derived
                // again.
                riv5_error_code c = new_salt(ctx, t.ks_salttype, entry->princ, &salt, &store);
                if (c != 0)
                    return c;
                return riv5_c_string_to_key(ctx, t.ks_enctype, &pw, &salt, &key);
            });
        if (code != 0)
            return code;
        riv5_timestamp now = 0;
        riv5_timeofday(ctx, &now);
        // The entry already holds the new keys here, so an error from this call does not mean that
        // the keys are unchanged.
        return riv5_dbe_update_last_pwd_change(ctx, entry, now);
    });
}

}  // extern "C"
