// Principal creation, modification, deletion, renaming, reading and listing.
#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>

#include "riv5/crypto.h"
#include "riv5int/tldata.h"
#include "server_int.h"

using namespace kadm5srv;

namespace {

// Creates, changes, deletes, renames, reads and lists principals, and returns their decrypted
// keys. Each public call checks the handle and does its work inside guard, on an entry loaded with
// get_entry or, for create, built from scratch. The policy name lives in a separate administration
// record that get_adb reads from the entry and put_adb writes back into it, while the policy's own
// reference count is moved by adjust_refcount, so these must be kept in step. Masks select the
// fields to set or return. The constant here lists the bits that create refuses.
constexpr long kCreateForbidden = KADM5_LAST_PWD_CHANGE | KADM5_MOD_TIME | KADM5_MOD_NAME |
                                  KADM5_MKVNO | KADM5_AUX_ATTRIBUTES | KADM5_POLICY_CLR |
                                  KADM5_LAST_SUCCESS | KADM5_LAST_FAILED | KADM5_KEY_DATA |
                                  KADM5_LOAD | KADM5_KEY_HIST;
// Differs from the create list in two bits: KADM5_PRINCIPAL is refused, since a name changes only
// through the rename call, and KADM5_POLICY_CLR is allowed, since an existing principal can have a
// policy to drop.
constexpr long kModifyForbidden = KADM5_PRINCIPAL | KADM5_LAST_PWD_CHANGE | KADM5_MOD_TIME |
                                  KADM5_MOD_NAME | KADM5_MKVNO | KADM5_AUX_ATTRIBUTES |
                                  KADM5_KEY_DATA | KADM5_LAST_SUCCESS | KADM5_LAST_FAILED |
                                  KADM5_LOAD | KADM5_KEY_HIST;

// The checks of a record's fields that creation and modification share: the failure count
// can only be reset, lifetimes are not negative, the tagged data are the caller's to set.
kadm5_ret_t check_fields(kadm5_principal_ent_t ent, long mask) {
    if ((mask & KADM5_FAIL_AUTH_COUNT) && ent->fail_auth_count != 0) return EINVAL;
    if (((mask & KADM5_MAX_LIFE) && ent->max_life < 0) ||
        ((mask & KADM5_MAX_RLIFE) && ent->max_renewable_life < 0))
        return EINVAL;
    return check_tl_data(ent, mask);
}

kadm5_ret_t create(kadm5_server_handle_t h, kadm5_principal_ent_t ent, long mask, int n_ks,
                   riv5_key_salt_tuple *ks, char *pass) {
    riv5_context ctx = h->context;
    if (ent == nullptr) return EINVAL;
    if (ent->principal == nullptr || !(mask & KADM5_PRINCIPAL) || (mask & kCreateForbidden))
        return KADM5_BAD_MASK;
    kadm5_ret_t ret = check_fields(ent, mask);
    if (ret != 0) return ret;

    Entry existing;
    ret = get_entry(h, ent->principal, &existing);
    if (ret == 0) return KADM5_DUP;
    if (ret != KADM5_UNK_PRINC) return ret;

    Policy pol;
    pol.ctx = ctx;
    if ((mask & KADM5_POLICY) && ent->policy != nullptr) {
        if ((ret = get_db_policy(h, ent->policy, &pol.p)) != 0) return ret;
    }
    std::vector<riv5_key_salt_tuple> tuples;
    if ((ret = resolve_keysalts(h, pol.p, n_ks, ks, &tuples)) != 0) return ret;
    if (pass != nullptr && (ret = check_password_quality(h, pol.p, pass)) != 0) return ret;

    auto *e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    if (e == nullptr) return ENOMEM;
    Entry hold;
    hold.set_context(ctx);
    hold.reset(e);
    e->len = RIV5_KDB_V1_BASE_LENGTH;
    if ((ret = riv5_copy_principal(ctx, ent->principal, &e->princ)) != 0) return ret;
    riv5_timestamp t = now(h);
    e->attributes = (mask & KADM5_ATTRIBUTES) ? ent->attributes : h->params.flags;
    e->max_life = (mask & KADM5_MAX_LIFE) ? ent->max_life : h->params.max_life;
    e->max_renewable_life =
        (mask & KADM5_MAX_RLIFE) ? ent->max_renewable_life : h->params.max_rlife;
    e->expiration = (mask & KADM5_PRINC_EXPIRE_TIME) ? ent->princ_expire_time : h->params.expiration;
    if (mask & KADM5_PW_EXPIRATION)
        e->pw_expiration = ent->pw_expiration;
    else if (pol.p != nullptr && pol.p->pw_max_life != 0)
        e->pw_expiration = t + static_cast<riv5_deltat>(pol.p->pw_max_life);
    else
        e->pw_expiration = 0;

    riv5_kvno mkvno = 0;
    riv5_keyblock *mkey = nullptr;
    if ((ret = active_mkey(h, &mkvno, &mkey)) != 0) return ret;
    int kvno = (mask & KADM5_KVNO) ? static_cast<int>(ent->kvno) : 1;
    if (pass != nullptr)
        ret = riv5_dbe_cpw(ctx, mkey, tuples.data(), static_cast<int>(tuples.size()), pass, kvno,
                           FALSE, e);
    else
        ret = riv5_dbe_crk(ctx, mkey, tuples.data(), static_cast<int>(tuples.size()), FALSE, e);
    if (ret != 0) return ret;
    for (int i = 0; i < e->n_key_data; i++) e->key_data[i].key_data_kvno = static_cast<riv5_ui_2>(kvno);
    if ((ret = riv5_dbe_update_mkvno(ctx, e, mkvno)) != 0) return ret;
    if ((ret = riv5_dbe_update_last_pwd_change(ctx, e, t)) != 0) return ret;
    if ((ret = set_mod_data(h, e)) != 0) return ret;
    if ((mask & KADM5_TL_DATA) && (ret = apply_tl_data(h, e, ent)) != 0) return ret;

    mga_princ_ent_rec adb{};
    adb.version = MGA_PRINC_VERSION_1;
    if (pol.p != nullptr) {
        adb.policy = ent->policy;
        adb.aux_attributes = KADM5_POLICY;
    }
    if ((ret = put_adb(h, e, &adb)) != 0) return ret;

    e->mask = static_cast<riv5_ui_4>(mask | KADM5_KEY_DATA | KADM5_TL_DATA | KADM5_ATTRIBUTES |
                                     KADM5_MAX_LIFE | KADM5_MAX_RLIFE | KADM5_PRINC_EXPIRE_TIME |
                                     KADM5_PW_EXPIRATION | KADM5_LAST_PWD_CHANGE | KADM5_MOD_TIME |
                                     KADM5_MOD_NAME | KADM5_MKVNO);
    e->mask &= ~static_cast<riv5_ui_4>(KADM5_FAIL_AUTH_COUNT);
    if ((ret = riv5_db_put_principal(ctx, e)) != 0) return ret;
    if (pol.p != nullptr) return adjust_refcount(h, ent->policy, 1);
    return 0;
}

kadm5_ret_t modify(kadm5_server_handle_t h, kadm5_principal_ent_t ent, long mask) {
    riv5_context ctx = h->context;
    if (ent == nullptr || ent->principal == nullptr) return EINVAL;
    if ((mask & kModifyForbidden) || ((mask & KADM5_POLICY) && (mask & KADM5_POLICY_CLR)))
        return KADM5_BAD_MASK;
    kadm5_ret_t ret = check_fields(ent, mask);
    if (ret != 0) return ret;
    Entry e;
    if ((ret = get_entry(h, ent->principal, &e)) != 0) return ret;
    Adb adb;
    get_adb(h, e.get(), &adb.r);
    long changed = 0;

    if (mask & KADM5_POLICY) {
        if (ent->policy == nullptr) return KADM5_BAD_POLICY;
        Policy np;
        np.ctx = ctx;
        if ((ret = get_db_policy(h, ent->policy, &np.p)) != 0) return ret;
        bool had = (adb.r.aux_attributes & KADM5_POLICY) && adb.r.policy != nullptr;
        std::string old = had ? adb.r.policy : "";
        if (!(mask & KADM5_PW_EXPIRATION)) {
            riv5_timestamp last = 0;
            riv5_dbe_lookup_last_pwd_change(ctx, e.get(), &last);
            e->pw_expiration = np.p->pw_max_life != 0
                                   ? last + static_cast<riv5_deltat>(np.p->pw_max_life)
                                   : 0;
            changed |= KADM5_PW_EXPIRATION;
        }
        free(adb.r.policy);
        adb.r.policy = strdup(ent->policy);
        if (adb.r.policy == nullptr) return ENOMEM;
        adb.r.aux_attributes |= KADM5_POLICY;
        if (!had || old != ent->policy) {
            if ((ret = adjust_refcount(h, ent->policy, 1)) != 0) return ret;
            if (had) (void)adjust_refcount(h, old.c_str(), -1);
        }
        changed |= KADM5_POLICY | KADM5_TL_DATA;
    }
    if (mask & KADM5_POLICY_CLR) {
        if ((adb.r.aux_attributes & KADM5_POLICY) && adb.r.policy != nullptr)
            (void)adjust_refcount(h, adb.r.policy, -1);
        free(adb.r.policy);
        adb.r.policy = nullptr;
        adb.r.aux_attributes &= ~KADM5_POLICY;
        changed |= KADM5_POLICY_CLR | KADM5_TL_DATA;
    }
    if (mask & KADM5_PRINC_EXPIRE_TIME) e->expiration = ent->princ_expire_time;
    if (mask & KADM5_PW_EXPIRATION) e->pw_expiration = ent->pw_expiration;
    if (mask & KADM5_ATTRIBUTES) e->attributes = ent->attributes;
    if (mask & KADM5_MAX_LIFE) e->max_life = ent->max_life;
    if (mask & KADM5_MAX_RLIFE) e->max_renewable_life = ent->max_renewable_life;
    if (mask & KADM5_KVNO) {
        riv5_kvno top = highest_kvno(e.get());
        for (int i = 0; i < e->n_key_data; i++)
            if (e->key_data[i].key_data_kvno == top)
                e->key_data[i].key_data_kvno = static_cast<riv5_ui_2>(ent->kvno);
        changed |= KADM5_KEY_DATA;
    }
    if (mask & KADM5_FAIL_AUTH_COUNT) e->fail_auth_count = 0;
    if ((mask & KADM5_TL_DATA) && (ret = apply_tl_data(h, e.get(), ent)) != 0) return ret;
    if (changed & KADM5_TL_DATA) {
        if ((ret = put_adb(h, e.get(), &adb.r)) != 0) return ret;
    }
    if ((ret = set_mod_data(h, e.get())) != 0) return ret;
    e->mask = static_cast<riv5_ui_4>((mask | changed | KADM5_MOD_TIME | KADM5_MOD_NAME) &
                                     ~(KADM5_POLICY | KADM5_POLICY_CLR));
    if (changed & (KADM5_POLICY | KADM5_POLICY_CLR)) e->mask |= KADM5_TL_DATA;
    return riv5_db_put_principal(ctx, e.get());
}

kadm5_ret_t fill(kadm5_server_handle_t h, riv5_db_entry *e, kadm5_principal_ent_t ent, long mask) {
    riv5_context ctx = h->context;
    kadm5_ret_t ret;
    memset(ent, 0, sizeof(*ent));
    if ((mask & KADM5_PRINCIPAL) && (ret = riv5_copy_principal(ctx, e->princ, &ent->principal)) != 0)
        return ret;
    if (mask & KADM5_PRINC_EXPIRE_TIME) ent->princ_expire_time = e->expiration;
    if (mask & KADM5_LAST_PWD_CHANGE) riv5_dbe_lookup_last_pwd_change(ctx, e, &ent->last_pwd_change);
    if (mask & KADM5_PW_EXPIRATION) ent->pw_expiration = e->pw_expiration;
    if (mask & KADM5_MAX_LIFE) ent->max_life = e->max_life;
    if (mask & KADM5_MAX_RLIFE) ent->max_renewable_life = e->max_renewable_life;
    if (mask & (KADM5_MOD_NAME | KADM5_MOD_TIME)) {
        riv5_timestamp t = 0;
        riv5_principal who = nullptr;
        if (riv5_dbe_lookup_mod_princ_data(ctx, e, &t, &who) == 0) {
            if (mask & KADM5_MOD_TIME) ent->mod_date = t;
            if (mask & KADM5_MOD_NAME)
                ent->mod_name = who;
            else
                riv5_free_principal(ctx, who);
        }
    }
    if (mask & KADM5_ATTRIBUTES) ent->attributes = e->attributes;
    if (mask & KADM5_KVNO) ent->kvno = highest_kvno(e);
    if (mask & KADM5_MKVNO) riv5_dbe_get_mkvno(ctx, e, &ent->mkvno);
    if (mask & (KADM5_POLICY | KADM5_AUX_ATTRIBUTES)) {
        Adb adb;
        get_adb(h, e, &adb.r);
        if ((mask & KADM5_POLICY) && (adb.r.aux_attributes & KADM5_POLICY) && adb.r.policy != nullptr) {
            ent->policy = strdup(adb.r.policy);
            if (ent->policy == nullptr) return ENOMEM;
        }
        if (mask & KADM5_AUX_ATTRIBUTES) ent->aux_attributes = adb.r.aux_attributes;
    }
    if (mask & KADM5_LAST_SUCCESS) ent->last_success = e->last_success;
    if (mask & KADM5_LAST_FAILED) ent->last_failed = e->last_failed;
    if (mask & KADM5_FAIL_AUTH_COUNT) ent->fail_auth_count = e->fail_auth_count;
    if ((mask & KADM5_KEY_DATA) && e->n_key_data > 0) {
        // Key metadata only: version, kvno, enctype and salt type, never contents.
        ent->key_data = static_cast<riv5_key_data *>(calloc(static_cast<size_t>(e->n_key_data),
                                                            sizeof(riv5_key_data)));
        if (ent->key_data == nullptr) return ENOMEM;
        for (int i = 0; i < e->n_key_data; i++) {
            ent->key_data[i].key_data_ver = e->key_data[i].key_data_ver;
            ent->key_data[i].key_data_kvno = e->key_data[i].key_data_kvno;
            ent->key_data[i].key_data_type[0] = e->key_data[i].key_data_type[0];
            ent->key_data[i].key_data_type[1] = e->key_data[i].key_data_type[1];
        }
        ent->n_key_data = e->n_key_data;
    }
    if (mask & KADM5_TL_DATA) {
        riv5int::TlListBuilder list(&ent->tl_data);
        for (riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next) {
            if (static_cast<uint16_t>(t->tl_data_type) < 256) continue;
            if (!list.append(t->tl_data_type, t->tl_data_contents, t->tl_data_length))
                return ENOMEM;
            ent->n_tl_data++;
        }
    }
    return 0;
}

// The glob of a listing: "@" and the handle's realm appended when no unescaped "@" appears.
std::string principal_glob(kadm5_server_handle_t h, const char *exp) {
    std::string g = exp != nullptr ? exp : "*";
    bool at = false;
    for (size_t i = 0; i < g.size(); i++) {
        // A backslash takes the next character with it, so an escaped "@" does not count. "a@B" is
        // kept, "a*" becomes "a*@" plus the realm, and so does "a\@b" with its escape intact. A
        // lone backslash at the end just ends the loop.
        if (g[i] == '\\') {
            i++;
            continue;
        }
        if (g[i] == '@') at = true;
    }
    if (!at) g += std::string("@") + h->params.realm;
    return g;
}

// Sorts names in place and copies them into an array that kadm5_free_name_list can release. The
// outputs are written only on success.
kadm5_ret_t names_out(std::vector<std::string> &names, char ***out, int *count) {
    std::sort(names.begin(), names.end());
    // One zeroed slot more than there are names, so the array ends in a null pointer and an empty
    // listing still gets an array.
    char **arr = static_cast<char **>(calloc(names.size() + 1, sizeof(char *)));
    if (arr == nullptr) return ENOMEM;
    for (size_t i = 0; i < names.size(); i++) {
        arr[i] = strdup(names[i].c_str());
        if (arr[i] == nullptr) {
            kadm5_free_name_list(nullptr, arr, static_cast<int>(i));
            return ENOMEM;
        }
    }
    *out = arr;
    *count = static_cast<int>(names.size());
    return 0;
}

// What the iteration callback needs: the context for turning principals into text, the pattern,
// and the matches so far.
struct ListState {
    riv5_context ctx;
    std::string glob;
    std::vector<std::string> names;
};

riv5_error_code list_one(riv5_pointer arg, riv5_db_entry *e) {
    auto *st = static_cast<ListState *>(arg);
    char *name = nullptr;
    riv5_error_code ret = riv5_unparse_name(st->ctx, e->princ, &name);
    // A principal that can't be turned into text makes the callback fail with that error instead
    // of being left out of the list.
    if (ret != 0) return ret;
    // The exception is caught here because the caller is the database library, and because the
    // name must still be freed below.
    try {
        if (fnmatch(st->glob.c_str(), name, 0) == 0) st->names.emplace_back(name);
    } catch (const std::bad_alloc &) {
        ret = ENOMEM;
    }
    riv5_free_unparsed_name(st->ctx, name);
    return ret;
}

}  // namespace

extern "C" {

kadm5_ret_t kadm5_create_principal_3(void *server_handle, kadm5_principal_ent_t ent, long mask,
                                     int n_ks, riv5_key_salt_tuple *ks, char *pass) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    return locked(h, [&] { return create(h, ent, mask, n_ks, ks, pass); });
}

kadm5_ret_t kadm5_create_principal(void *server_handle, kadm5_principal_ent_t ent, long mask,
                                   char *pass) {
    // No key types of its own: the zero count and null list leave the choice to resolve_keysalts.
    return kadm5_create_principal_3(server_handle, ent, mask, 0, nullptr, pass);
}

kadm5_ret_t kadm5_modify_principal(void *server_handle, kadm5_principal_ent_t ent, long mask) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    return locked(h, [&] { return modify(h, ent, mask); });
}

kadm5_ret_t kadm5_delete_principal(void *server_handle, riv5_principal principal) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (principal == nullptr) return EINVAL;
    return locked(h, [&]() -> kadm5_ret_t {
        Entry e;
        kadm5_ret_t r = get_entry(h, principal, &e);
        if (r != 0) return r;
        Adb adb;
        get_adb(h, e.get(), &adb.r);
        if ((r = riv5_db_delete_principal(h->context, principal)) != 0) return r;
        if ((adb.r.aux_attributes & KADM5_POLICY) && adb.r.policy != nullptr)
            (void)adjust_refcount(h, adb.r.policy, -1);
        return 0;
    });
}

kadm5_ret_t kadm5_rename_principal(void *server_handle, riv5_principal source,
                                   riv5_principal target) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (source == nullptr || target == nullptr) return EINVAL;
    return locked(h, [&]() -> kadm5_ret_t {
        Entry e;
        kadm5_ret_t r = get_entry(h, source, &e);
        if (r != 0) return r;
        Entry t;
        r = get_entry(h, target, &t);
        if (r == 0) return KADM5_DUP;
        if (r != KADM5_UNK_PRINC) return r;
        e.reset();
        if ((r = riv5_db_rename_principal(h->context, source, target)) != 0) return r;
        if ((r = get_entry(h, target, &e)) != 0) return r;
        if ((r = set_mod_data(h, e.get())) != 0) return r;
        e->mask = KADM5_MOD_TIME | KADM5_MOD_NAME | KADM5_TL_DATA;
        return riv5_db_put_principal(h->context, e.get());
    });
}

kadm5_ret_t kadm5_get_principal(void *server_handle, riv5_principal principal,
                                kadm5_principal_ent_t ent, long mask) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (principal == nullptr || ent == nullptr) return EINVAL;
    return run(h, [&]() -> kadm5_ret_t {
        Entry e;
        kadm5_ret_t r = get_entry(h, principal, &e);
        if (r != 0) return r;
        r = fill(h, e.get(), ent, mask);
        if (r != 0) kadm5_free_principal_ent(server_handle, ent);
        return r;
    });
}

kadm5_ret_t kadm5_get_principals(void *server_handle, char *exp, char ***princs, int *count) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (princs == nullptr || count == nullptr) return EINVAL;
    *princs = nullptr;
    *count = 0;
    return run(h, [&]() -> kadm5_ret_t {
        ListState st{h->context, principal_glob(h, exp), {}};
        kadm5_ret_t r = riv5_db_iterate(h->context, nullptr, list_one, &st, 0);
        if (r != 0) return r;
        return names_out(st.names, princs, count);
    });
}

kadm5_ret_t kadm5_get_principal_keys(void *server_handle, riv5_principal principal,
                                     riv5_keyblock **keyblocks, int *n_keys) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (principal == nullptr || keyblocks == nullptr || n_keys == nullptr) return EINVAL;
    *keyblocks = nullptr;
    *n_keys = 0;
    return run(h, [&]() -> kadm5_ret_t {
        Entry e;
        kadm5_ret_t r = get_entry(h, principal, &e);
        if (r != 0) return r;
        riv5_kvno top = highest_kvno(e.get());
        int n = 0;
        for (int i = 0; i < e->n_key_data; i++)
            if (e->key_data[i].key_data_kvno == top) n++;
        if (n == 0) return 0;
        riv5_keyblock *mkey = nullptr;
        if ((r = riv5_dbe_find_mkey(h->context, e.get(), &mkey)) != 0) return r;
        auto *out = static_cast<riv5_keyblock *>(calloc(static_cast<size_t>(n), sizeof(riv5_keyblock)));
        if (out == nullptr) return ENOMEM;
        int k = 0;
        for (int i = 0; i < e->n_key_data; i++) {
            if (e->key_data[i].key_data_kvno != top) continue;
            if ((r = riv5_dbe_decrypt_key_data(h->context, mkey, &e->key_data[i], &out[k], nullptr)) != 0) {
                for (int j = 0; j < k; j++) riv5_free_keyblock_contents(h->context, &out[j]);
                free(out);
                return r;
            }
            k++;
        }
        *keyblocks = out;
        *n_keys = k;
        return 0;
    });
}



}  // extern "C"
