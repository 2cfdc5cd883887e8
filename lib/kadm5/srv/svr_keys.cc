// Password and key changes: chpass, randkey, setkey, setv4key, purgekeys.
#include <cstdlib>

#include "riv5/crypto.h"
#include "server_int.h"

using namespace kadm5srv;

namespace {

// The entry's policy (null when none is in force).
kadm5_ret_t entry_policy(kadm5_server_handle_t h, const mga_princ_ent_rec &adb, Policy *pol) {
    pol->ctx = h->context;
    // Both the flag and a name are needed; a leftover name without the flag counts as no policy.
    if (!(adb.aux_attributes & KADM5_POLICY) || adb.policy == nullptr) return 0;
    // The policy now belongs to pol, whose destructor frees it with the context set above.
    kadm5_ret_t ret = get_db_policy(h, adb.policy, &pol->p);
    if (ret == KADM5_UNK_POLICY) return 0;  // a dangling reference enforces nothing
    return ret;
}

// The entry, its administration record and the policy in force, as a key change reads them.
kadm5_ret_t read_entry(kadm5_server_handle_t h, riv5_principal p, Entry *e, Adb *adb,
                       Policy *pol) {
    kadm5_ret_t ret = get_entry(h, p, e);
    if (ret != 0) return ret;
    get_adb(h, e->get(), &adb->r);
    return entry_policy(h, adb->r, pol);
}

// Releases the first n of a calloc'd array of key copies, then the array.
void free_keys(riv5_context ctx, riv5_keyblock *keys, int n) {
    for (int j = 0; j < n; j++) riv5_free_keyblock_contents(ctx, &keys[j]);
    free(keys);
}

// Bookkeeping common to every key change: times, the password-change flag, master kvno,
// modification data, then the store.
kadm5_ret_t finish_key_change(kadm5_server_handle_t h, riv5_db_entry *e, const riv5_db_policy *pol,
                              riv5_kvno mkvno, long extra_mask) {
    riv5_context ctx = h->context;
    riv5_timestamp t = now(h);
    kadm5_ret_t ret = riv5_dbe_update_last_pwd_change(ctx, e, t);
    if (ret != 0) return ret;
    // A change at 1000 with a maximum life of 86400 expires at 87400. Without a policy, or with a
    // maximum of 0, the value 0 replaces any earlier expiry.
    e->pw_expiration = (pol != nullptr && pol->pw_max_life != 0)
                           ? t + static_cast<riv5_deltat>(pol->pw_max_life)
                           : 0;
    // The demand for a new password is met by any key change that comes through here.
    e->attributes &= ~RIV5_KDB_REQUIRES_PWCHANGE;
    // mkvno must be the version of the master key that the caller encrypted the new keys with.
    if ((ret = riv5_dbe_update_mkvno(ctx, e, mkvno)) != 0) return ret;
    if ((ret = set_mod_data(h, e)) != 0) return ret;
    // Names the changed fields for the database layer. extra_mask lets chpass add the history bit.
    e->mask = static_cast<riv5_ui_4>(KADM5_KEY_DATA | KADM5_LAST_PWD_CHANGE | KADM5_PW_EXPIRATION |
                                     KADM5_ATTRIBUTES | KADM5_MKVNO | KADM5_MOD_TIME |
                                     KADM5_MOD_NAME | KADM5_TL_DATA | extra_mask);
    // The only write of the principal in this path; until here the changes exist in memory alone.
    return riv5_db_put_principal(ctx, e);
}

kadm5_ret_t chpass(kadm5_server_handle_t h, riv5_principal p, riv5_boolean keepold, int n_ks,
                   riv5_key_salt_tuple *ks, char *pass) {
    if (p == nullptr || pass == nullptr) return EINVAL;
    Entry e;
    Adb adb;
    Policy pol;
    kadm5_ret_t ret = read_entry(h, p, &e, &adb, &pol);
    if (ret != 0) return ret;
    if ((ret = check_password_quality(h, pol.p, pass)) != 0) return ret;
    std::vector<riv5_key_salt_tuple> tuples;
    if ((ret = resolve_keysalts(h, pol.p, n_ks, ks, &tuples)) != 0) return ret;
    long extra = 0;
    if (pol.p != nullptr && pol.p->pw_history_num > 1) {
        if ((ret = check_and_update_history(h, e.get(), pol.p, pass, &adb.r)) != 0) return ret;
        if ((ret = put_adb(h, e.get(), &adb.r)) != 0) return ret;
        extra = KADM5_KEY_HIST;
    }
    riv5_kvno mkvno = 0;
    riv5_keyblock *mkey = nullptr;
    if ((ret = active_mkey(h, &mkvno, &mkey)) != 0) return ret;
    // The stored version is 16 bits: after 65535 the count starts again at 1.
    riv5_kvno next = highest_kvno(e.get()) + 1;
    if (next > 65535) next = 1;
    if ((ret = riv5_dbe_cpw(h->context, mkey, tuples.data(), static_cast<int>(tuples.size()), pass,
                            static_cast<int>(next), keepold, e.get())) != 0)
        return ret;
    return finish_key_change(h, e.get(), pol.p, mkvno, extra);
}

// Copies of the keys of the entry's highest kvno.
kadm5_ret_t newest_keys(kadm5_server_handle_t h, riv5_db_entry *e, riv5_keyblock **keys, int *n) {
    riv5_kvno top = highest_kvno(e);
    int count = 0;
    for (int i = 0; i < e->n_key_data; i++)
        if (e->key_data[i].key_data_kvno == top) count++;
    auto *out = static_cast<riv5_keyblock *>(calloc(static_cast<size_t>(count > 0 ? count : 1),
                                                    sizeof(riv5_keyblock)));
    if (out == nullptr) return ENOMEM;
    riv5_keyblock *mkey = nullptr;
    kadm5_ret_t ret = riv5_dbe_find_mkey(h->context, e, &mkey);
    int k = 0;
    for (int i = 0; ret == 0 && i < e->n_key_data; i++) {
        if (e->key_data[i].key_data_kvno != top) continue;
        ret = riv5_dbe_decrypt_key_data(h->context, mkey, &e->key_data[i], &out[k], nullptr);
        if (ret == 0) k++;
    }
    if (ret != 0) {
        free_keys(h->context, out, k);
        return ret;
    }
    *keys = out;
    *n = k;
    return 0;
}

kadm5_ret_t randkey(kadm5_server_handle_t h, riv5_principal p, riv5_boolean keepold, int n_ks,
                    riv5_key_salt_tuple *ks, riv5_keyblock **keys, int *n) {
    if (p == nullptr) return EINVAL;
    if (keys != nullptr) *keys = nullptr;
    if (n != nullptr) *n = 0;
    Entry e;
    Adb adb;
    Policy pol;
    kadm5_ret_t ret = read_entry(h, p, &e, &adb, &pol);
    if (ret != 0) return ret;
    std::vector<riv5_key_salt_tuple> tuples;
    if ((ret = resolve_keysalts(h, pol.p, n_ks, ks, &tuples)) != 0) return ret;
    riv5_kvno mkvno = 0;
    riv5_keyblock *mkey = nullptr;
    if ((ret = active_mkey(h, &mkvno, &mkey)) != 0) return ret;
    if ((ret = riv5_dbe_crk(h->context, mkey, tuples.data(), static_cast<int>(tuples.size()),
                            keepold, e.get())) != 0)
        return ret;
    riv5_keyblock *out = nullptr;
    int nout = 0;
    if (keys != nullptr && (ret = newest_keys(h, e.get(), &out, &nout)) != 0) return ret;
    if ((ret = finish_key_change(h, e.get(), pol.p, mkvno, 0)) != 0) {
        free_keys(h->context, out, nout);
        return ret;
    }
    if (keys != nullptr) {
        *keys = out;
        if (n != nullptr) *n = nout;
    }
    return 0;
}

kadm5_ret_t setkey(kadm5_server_handle_t h, riv5_principal p, riv5_boolean keepold, int n_ks,
                   const riv5_key_salt_tuple *ks, const riv5_keyblock *keys, int n, bool v4) {
    if (p == nullptr || keys == nullptr || n <= 0) return EINVAL;
    if (ks != nullptr && n_ks != n) return KADM5_SETKEY3_ETYPE_MISMATCH;
    for (int i = 0; i < n; i++) {
        if (!v4 && !riv5_c_valid_enctype(keys[i].enctype)) return RIV5_BAD_ENCTYPE;
        riv5_int32 si = ks != nullptr ? ks[i].ks_salttype : (v4 ? RIV5_KDB_SALTTYPE_V4 : 0);
        for (int j = 0; j < i; j++) {
            riv5_int32 sj = ks != nullptr ? ks[j].ks_salttype : (v4 ? RIV5_KDB_SALTTYPE_V4 : 0);
            if (keys[i].enctype == keys[j].enctype && si == sj) return KADM5_SETKEY_DUP_ENCTYPES;
        }
    }
    riv5_context ctx = h->context;
    Entry e;
    Adb adb;
    Policy pol;
    kadm5_ret_t ret = read_entry(h, p, &e, &adb, &pol);
    if (ret != 0) return ret;
    riv5_kvno mkvno = 0;
    riv5_keyblock *mkey = nullptr;
    if ((ret = active_mkey(h, &mkvno, &mkey)) != 0) return ret;
    riv5_kvno kvno = highest_kvno(e.get()) + 1;
    if (kvno > 65535) kvno = 1;
    int keep = keepold ? e->n_key_data : 0;
    auto *kd = static_cast<riv5_key_data *>(calloc(static_cast<size_t>(n + keep), sizeof(riv5_key_data)));
    if (kd == nullptr) return ENOMEM;
    for (int i = 0; i < n; i++) {
        riv5_keysalt salt{};
        salt.type = static_cast<riv5_int16>(
            ks != nullptr ? ks[i].ks_salttype : (v4 ? RIV5_KDB_SALTTYPE_V4 : RIV5_KDB_SALTTYPE_NORMAL));
        ret = riv5_dbe_encrypt_key_data(ctx, mkey, &keys[i], &salt, static_cast<int>(kvno), &kd[i]);
        if (ret != 0) {
            for (int j = 0; j < i; j++) riv5_dbe_free_key_data_contents(ctx, &kd[j]);
            free(kd);
            return ret;
        }
    }
    // Newest first, then the kept keys; the replaced ones are released.
    for (int i = 0; i < e->n_key_data; i++) {
        if (keepold)
            kd[n + i] = e->key_data[i];
        else
            riv5_dbe_free_key_data_contents(ctx, &e->key_data[i]);
    }
    free(e->key_data);
    e->key_data = kd;
    e->n_key_data = static_cast<riv5_int16>(n + keep);
    return finish_key_change(h, e.get(), pol.p, mkvno, 0);
}

kadm5_ret_t purge(kadm5_server_handle_t h, riv5_principal p, int keepkvno) {
    if (p == nullptr) return EINVAL;
    Entry e;
    kadm5_ret_t ret = get_entry(h, p, &e);
    if (ret != 0) return ret;
    // Keys below the limit go. With versions 5, 4 and 3, a keepkvno of 4 leaves 5 and 4, while 0
    // or less leaves just the highest, 5.
    riv5_kvno limit = keepkvno <= 0 ? highest_kvno(e.get()) : static_cast<riv5_kvno>(keepkvno);
    int k = 0;
    for (int i = 0; i < e->n_key_data; i++) {
        if (e->key_data[i].key_data_kvno < limit) {
            riv5_dbe_free_key_data_contents(h->context, &e->key_data[i]);
        } else {
            // Closes the gaps in place and keeps the order. k never passes i, so no unread key is
            // overwritten.
            e->key_data[k++] = e->key_data[i];
        }
    }
    // Nothing was removed, so the entry isn't written and its modification data stays as it was.
    if (k == e->n_key_data) return 0;
    // Lowered before any return, so that freeing the entry doesn't touch the leftover slots, whose
    // contents were moved or already freed.
    e->n_key_data = static_cast<riv5_int16>(k);
    if ((ret = set_mod_data(h, e.get())) != 0) return ret;
    // No key was replaced, so the time of the last password change, the expiry and the flags are
    // left out, unlike in finish_key_change.
    e->mask = KADM5_KEY_DATA | KADM5_MOD_TIME | KADM5_MOD_NAME | KADM5_TL_DATA;
    return riv5_db_put_principal(h->context, e.get());
}

}  // namespace

extern "C" {

kadm5_ret_t kadm5_chpass_principal_3(void *server_handle, riv5_principal principal,
                                     riv5_boolean keepold, int n_ks, riv5_key_salt_tuple *ks,
                                     char *pass) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    return locked(h, [&] { return chpass(h, principal, keepold, n_ks, ks, pass); });
}

// The short form drops the old keys and passes no key/salt list, which leaves the choice to the
// configured parameters and the policy.
kadm5_ret_t kadm5_chpass_principal(void *server_handle, riv5_principal principal, char *pass) {
    return kadm5_chpass_principal_3(server_handle, principal, FALSE, 0, nullptr, pass);
}

kadm5_ret_t kadm5_randkey_principal_3(void *server_handle, riv5_principal principal,
                                      riv5_boolean keepold, int n_ks, riv5_key_salt_tuple *ks,
                                      riv5_keyblock **keyblocks, int *n_keys) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    return locked(h, [&] { return randkey(h, principal, keepold, n_ks, ks, keyblocks, n_keys); });
}

// Replaces all old keys. A caller that doesn't need the new ones may pass null for keyblocks.
kadm5_ret_t kadm5_randkey_principal(void *server_handle, riv5_principal principal,
                                    riv5_keyblock **keyblocks, int *n_keys) {
    return kadm5_randkey_principal_3(server_handle, principal, FALSE, 0, nullptr, keyblocks, n_keys);
}

kadm5_ret_t kadm5_setkey_principal_3(void *server_handle, riv5_principal principal,
                                     riv5_boolean keepold, int n_ks, riv5_key_salt_tuple *ks,
                                     riv5_keyblock *keyblocks, int n_keys) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    return locked(h, [&] { return setkey(h, principal, keepold, n_ks, ks, keyblocks, n_keys, false); });
}

// Without a salt list every key gets the normal salt, so each encryption type may appear once.
kadm5_ret_t kadm5_setkey_principal(void *server_handle, riv5_principal principal,
                                   riv5_keyblock *keyblocks, int n_keys) {
    return kadm5_setkey_principal_3(server_handle, principal, FALSE, 0, nullptr, keyblocks, n_keys);
}

kadm5_ret_t kadm5_setv4key_principal(void *server_handle, riv5_principal principal,
                                     riv5_keyblock *keyblock) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (keyblock == nullptr) return EINVAL;
    if (keyblock->enctype != ENCTYPE_DES_CBC_CRC) return KADM5_SETV4KEY_INVAL_ENCTYPE;
    return locked(h, [&] { return setkey(h, principal, FALSE, 0, nullptr, keyblock, 1, true); });
}

kadm5_ret_t kadm5_purgekeys(void *server_handle, riv5_principal principal, int keepkvno) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    return locked(h, [&] { return purge(h, principal, keepkvno); });
}

}  // extern "C"
