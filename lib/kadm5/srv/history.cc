// Password history: the keys of former passwords, kept in the administration record under the
// history key (the current key of regctl/history@REALM).
#include <cstdlib>

#include "riv5/crypto.h"
#include "server_int.h"

namespace kadm5srv {

namespace {

// Refuses a password that matches a current or remembered key, and otherwise remembers the current
// keys before they are replaced. Remembered keys are encrypted under the key of a dedicated
// principal, which is created when first needed. A candidate is tested by decrypting a stored key,
// deriving a new one with the same encryption type and salt, and comparing the bytes. The ring is
// unrolled into a vector from oldest to newest, extended, trimmed and written back to the
// administration record in memory; storing that record is left to the caller.
constexpr const char *kHistoryName = "regctl/history";

// Frees the key contents on every return path, so the early exits below need no cleanup of their
// own.
struct Keyblock {
    riv5_keyblock k{};
    ~Keyblock() { riv5_free_keyblock_contents(nullptr, &k); }
};

// The history key, created on first need with one random key of the master key's type.
kadm5_ret_t history_key(kadm5_server_handle_t h, riv5_keyblock *key, riv5_kvno *kvno) {
    riv5_context ctx = h->context;
    riv5_principal hp = nullptr;
    std::string name = std::string(kHistoryName) + "@" + h->params.realm;
    kadm5_ret_t ret = riv5_parse_name(ctx, name.c_str(), &hp);
    if (ret != 0) return ret;
    struct P {
        riv5_context c;
        riv5_principal p;
        ~P() { riv5_free_principal(c, p); }
    } hold{ctx, hp};
    Entry e;
    // Set before the entry is filled, since Entry passes this context when it frees the record.
    e.set_context(ctx);
    ret = riv5_db_get_principal(ctx, hp, 0, e.out());
    if (ret == RIV5_KDB_NOENTRY) {
        riv5_db_entry *ne = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
        if (ne == nullptr) return ENOMEM;
        // The entry takes ownership at once, so each failure below releases the half-built record.
        e.reset(ne);
        ne->len = RIV5_KDB_V1_BASE_LENGTH;
        // The principal exists just to hold a key, so no tickets may be issued for it.
        ne->attributes = RIV5_KDB_DISALLOW_ALL_TIX;
        ne->max_life = h->params.max_life;
        ne->max_renewable_life = h->params.max_rlife;
        if ((ret = riv5_copy_principal(ctx, hp, &ne->princ)) != 0) return ret;
        riv5_kvno mkvno = 0;
        riv5_keyblock *mkey = nullptr;
        if ((ret = active_mkey(h, &mkvno, &mkey)) != 0) return ret;
        riv5_key_salt_tuple ks = {mkey->enctype, RIV5_KDB_SALTTYPE_NORMAL};
        if ((ret = riv5_dbe_crk(ctx, mkey, &ks, 1, FALSE, ne)) != 0) return ret;
        // Records which master key encrypted the new key; the lookup of the entry's master key
        // further down relies on it.
        if ((ret = riv5_dbe_update_mkvno(ctx, ne, mkvno)) != 0) return ret;
        if ((ret = set_mod_data(h, ne)) != 0) return ret;
        ne->mask = KADM5_PRINCIPAL | KADM5_ATTRIBUTES | KADM5_KEY_DATA | KADM5_MAX_LIFE |
                   KADM5_MAX_RLIFE | KADM5_TL_DATA;
        if ((ret = riv5_db_put_principal(ctx, ne)) != 0) return ret;
    } else if (ret != 0) {
        return ret;
    }
    // An existing history principal without keys is an error; no replacement key is generated for
    // it.
    if (e->n_key_data < 1) return KADM5_BAD_HIST_KEY;
    riv5_key_data *kd = &e->key_data[0];
    riv5_keyblock *mkey = nullptr;
    if ((ret = riv5_dbe_find_mkey(ctx, e.get(), &mkey)) != 0) return ret;
    // The caller owns the decrypted contents of key, and the version written next tells under
    // which history key a ring was made.
    if ((ret = riv5_dbe_decrypt_key_data(ctx, mkey, kd, key, nullptr)) != 0) return ret;
    *kvno = kd->key_data_kvno;
    return 0;
}

// True when the password, turned into a key with the salt of kd, equals the key of kd under
// the key that encrypts it.
bool matches(kadm5_server_handle_t h, riv5_db_entry *e, const riv5_keyblock *wrap,
             const riv5_key_data *kd, const char *password) {
    riv5_context ctx = h->context;
    Keyblock stored;
    // A key that can't be decrypted counts as no match, as does a failure to get the salt or
    // derive the key, so such a key never blocks a change.
    if (riv5_dbe_decrypt_key_data(ctx, wrap, kd, &stored.k, nullptr) != 0) return false;
    riv5_data *salt = nullptr;
    if (riv5_dbe_compute_salt(ctx, kd, e->princ, nullptr, &salt) != 0) return false;
    riv5_data pw = {};
    pw.length = static_cast<unsigned int>(strlen(password));
    pw.data = const_cast<char *>(password);
    Keyblock fresh;
    // The stored key's encryption type is used, because the same password gives different bytes
    // under another type.
    riv5_error_code ret = riv5_c_string_to_key(ctx, stored.k.enctype, &pw, salt, &fresh.k);
    riv5_free_data(ctx, salt);
    if (ret != 0) return false;
    // Lengths are compared first so that memcmp stays within both keys.
    return fresh.k.length == stored.k.length &&
           memcmp(fresh.k.contents, stored.k.contents, fresh.k.length) == 0;
}

// Frees the keys and their array but not the entry itself, which may sit in a vector or on the
// stack. Clearing the fields makes a second call harmless.
void free_hist_ent(mga_pw_hist_ent *h) {
    for (int i = 0; i < h->n_key_data; i++) riv5_dbe_free_key_data_contents(nullptr, &h->key_data[i]);
    free(h->key_data);
    h->key_data = nullptr;
    h->n_key_data = 0;
}

}  // namespace

kadm5_ret_t check_and_update_history(kadm5_server_handle_t h, riv5_db_entry *e,
                                     const riv5_db_policy *pol, const char *password,
                                     mga_princ_ent_rec *adb) {
    // The current password counts as one of the remembered ones, so a history of 0 or 1 needs no
    // ring and the record is left untouched.
    if (pol == nullptr || pol->pw_history_num <= 1) return 0;
    riv5_context ctx = h->context;
    // Current keys.
    riv5_keyblock *mkey = nullptr;
    kadm5_ret_t ret = riv5_dbe_find_mkey(ctx, e, &mkey);
    if (ret != 0) return ret;
    // Keys kept from earlier changes have lower versions and are neither compared here nor pushed
    // below.
    riv5_kvno cur = highest_kvno(e);
    for (int i = 0; i < e->n_key_data; i++)
        if (e->key_data[i].key_data_kvno == cur && matches(h, e, mkey, &e->key_data[i], password))
            return KADM5_PASS_REUSE;

    Keyblock hkey;
    riv5_kvno hkvno = 0;
    if ((ret = history_key(h, &hkey.k, &hkvno)) != 0) return ret;

    // A ring made under another history key is restarted.
    std::vector<mga_pw_hist_ent> ring;
    if (adb->admin_history_kvno == hkvno && adb->old_keys != nullptr) {
        unsigned len = adb->old_key_len;
        // old_key_next is taken as the oldest slot: with 3 entries and a start of 2, the order
        // read is 2, 0, 1. An index outside the ring falls back to 0.
        unsigned start = adb->old_key_next < len ? adb->old_key_next : 0;
        for (unsigned k = 0; k < len; k++) ring.push_back(adb->old_keys[(start + k) % len]);
    } else if (adb->old_keys != nullptr) {
        for (unsigned k = 0; k < adb->old_key_len; k++) free_hist_ent(&adb->old_keys[k]);
    }
    // Frees just the array. The key data inside was either moved to ring by the shallow copies or
    // released above.
    free(adb->old_keys);
    adb->old_keys = nullptr;
    adb->old_key_len = 0;
    adb->old_key_next = 0;

    // From here the ring owns the old entries, and the record no longer refers to them, so each
    // failure must pass through this to free them.
    auto give_back = [&](kadm5_ret_t code) {
        for (auto &r : ring) free_hist_ent(&r);
        return code;
    };
    for (auto &r : ring)
        for (int i = 0; i < r.n_key_data; i++)
            if (matches(h, e, &hkey.k, &r.key_data[i], password)) return give_back(KADM5_PASS_REUSE);

    // Push the current keys, re-encrypted under the history key.
    mga_pw_hist_ent add{};
    int n = 0;
    for (int i = 0; i < e->n_key_data; i++)
        if (e->key_data[i].key_data_kvno == cur) n++;
    if (n > 0) {
        add.key_data = static_cast<riv5_key_data *>(calloc(static_cast<size_t>(n), sizeof(riv5_key_data)));
        if (add.key_data == nullptr) return give_back(ENOMEM);
        for (int i = 0; i < e->n_key_data; i++) {
            riv5_key_data *kd = &e->key_data[i];
            if (kd->key_data_kvno != cur) continue;
            Keyblock plain;
            riv5_keysalt salt{};
            if ((ret = riv5_dbe_decrypt_key_data(ctx, mkey, kd, &plain.k, &salt)) != 0) {
                free_hist_ent(&add);
                return give_back(ret);
            }
            // The salt is stored along with the key, since a later comparison must derive its key
            // with the same one. The original version number is kept too.
            ret = riv5_dbe_encrypt_key_data(ctx, &hkey.k, &plain.k, &salt, kd->key_data_kvno,
                                            &add.key_data[add.n_key_data]);
            riv5_free_data_contents(ctx, &salt.data);
            if (ret != 0) {
                free_hist_ent(&add);
                return give_back(ret);
            }
            // Raised only after a key is complete, so that free_hist_ent on a failure covers
            // exactly the finished ones.
            add.n_key_data++;
        }
        ring.push_back(add);
    }
    // One place is left for the new password. With a history of 3 the ring holds 2 entries: if 2
    // were there, the push makes 3 and the oldest is dropped.
    size_t max = pol->pw_history_num - 1;
    while (ring.size() > max) {
        free_hist_ent(&ring.front());
        ring.erase(ring.begin());
    }
    if (!ring.empty()) {
        adb->old_keys = static_cast<mga_pw_hist_ent *>(calloc(ring.size(), sizeof(mga_pw_hist_ent)));
        if (adb->old_keys == nullptr) return give_back(ENOMEM);
        // Ownership of the key data passes to the record with this copy, so the ring isn't freed
        // on success.
        for (size_t k = 0; k < ring.size(); k++) adb->old_keys[k] = ring[k];
        adb->old_key_len = static_cast<unsigned int>(ring.size());
    }
    // The array was written oldest first, so the oldest entry is at index 0.
    adb->old_key_next = 0;
    adb->admin_history_kvno = hkvno;
    return 0;
}

}  // namespace kadm5srv
