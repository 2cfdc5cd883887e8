// Master keys: the master principal's name, the keyboard key, the loaded master-key list and
// the active key.
#include <riv5/crypto.h>

#include "kdb_int.h"

namespace kdb {

namespace {

constexpr unsigned kPasswordMax = 1024;

// A zeroing password buffer.
struct Password {
    char buf[kPasswordMax];
    Password() { memset(buf, 0, sizeof(buf)); }
    // Runs on every return path of the function holding the buffer, so the typed password does not
    // stay behind on its stack.
    ~Password() { riv5int_zap(buf, sizeof(buf)); }
};

// On success the caller owns the entry and must free it. A missing entry is reported as a missing
// master key, and other errors pass through unchanged.
riv5_error_code read_master_entry(riv5_context ctx, riv5_principal mname, riv5_db_entry **e)
{
    riv5_error_code code = riv5_db_get_principal(ctx, mname, 0, e);
    if (code == RIV5_KDB_NOENTRY)
        return RIV5_KDB_NOMASTERKEY;
    return code;
}

}  // namespace

bool refresh_mkeys(riv5_context ctx, DbHandle *h)
{
    if (h == nullptr || h->mkeys == nullptr || h->mkey_name.empty() || h->ops == nullptr)
        return false;
    riv5_principal mname = nullptr;
    if (riv5_parse_name(ctx, h->mkey_name.c_str(), &mname) != 0)
        return false;
    riv5_keyblock *key = nullptr;
    bool changed = false;
    if (riv5_copy_keyblock(ctx, &h->mkeys->keyblock, &key) == 0) {
        riv5_kvno before = h->mkeys->kvno;
        changed = riv5_db_fetch_mkey_list(ctx, mname, key) == 0 && h->mkeys->kvno != before;
        riv5_free_keyblock(ctx, key);
    }
    riv5_free_principal(ctx, mname);
    return changed;
}

// Defined with the stash code. It reads and writes *kvno without a check, so kvno must not be
// null.
riv5_error_code fetch_stash(riv5_context ctx, riv5_principal mname, const char *file,
                            riv5_kvno *kvno, riv5_keyblock *key);

}  // namespace kdb

using namespace kdb;

extern "C" {

riv5_error_code riv5_db_setup_mkey_name(riv5_context ctx, const char *keyname,
                                        const char *realm, char **fullname,
                                        riv5_principal *principal)
{
    return guard([&]() -> riv5_error_code {
        if (realm == nullptr || principal == nullptr)
            return EINVAL;
        std::string name = std::string(keyname != nullptr ? keyname : RIV5_KDB_M_NAME) + "@" +
                           realm;
        riv5_error_code code = riv5_parse_name(ctx, name.c_str(), principal);
        if (code != 0)
            return code;
        if (fullname != nullptr) {
            *fullname = dup_bytes(name.data(), name.size());
            if (*fullname == nullptr) {
                // The principal was already parsed, so it is released here; a failed call then
                // leaves the caller nothing to free.
                riv5_free_principal(ctx, *principal);
                *principal = nullptr;
                return ENOMEM;
            }
        }
        return 0;
    });
}

riv5_error_code riv5_db_fetch_mkey(riv5_context ctx, riv5_principal mname, riv5_enctype etype,
                                   riv5_boolean fromkeyboard, riv5_boolean twice,
                                   char *db_args, riv5_kvno *kvno, riv5_data *salt,
                                   riv5_keyblock *key)
{
    return guard([&]() -> riv5_error_code {
        if (mname == nullptr || key == nullptr)
            return EINVAL;
        register_tables();
        riv5_kvno want = kvno != nullptr ? *kvno : 0;
        if (!fromkeyboard) {
            riv5_kvno found = want;
            riv5_error_code code = fetch_stash(ctx, mname, db_args, &found, key);
            if (code == 0 && kvno != nullptr)
                *kvno = found;
            return code;
        }
        // The master entry, when the database is open, tells the enctype and version.
        riv5_db_entry *master = nullptr;
        DbHandle *h = handle_if(ctx);
        if (h != nullptr && h->ops != nullptr)
            riv5_db_get_principal(ctx, mname, 0, &master);
        EntryHold hold{master};
        riv5_key_data *kd = nullptr;
        if (master != nullptr)
            riv5_dbe_find_enctype(ctx, master, -1, -1, want == 0 ? 0 : static_cast<int>(want),
                                  &kd);
        riv5_enctype et = etype;
        if (et == ENCTYPE_UNKNOWN)
            et = kd != nullptr ? kd->key_data_type[0] : RIV5_KDB_DEFAULT_MKEY_ENCTYPE;

        Password pw;
        unsigned int size = sizeof(pw.buf);
        riv5_error_code code = riv5_read_password(
            ctx, _("Enter KDC database master key"),
            twice ? _("Re-enter KDC database master key to verify") : nullptr, pw.buf, &size);
        if (code != 0)
            return code;
        riv5_data pwd = {};
        pwd.length = size;
        pwd.data = pw.buf;
        riv5_data local_salt = {};
        const riv5_data *s = salt;
        if (s == nullptr) {
            code = riv5_principal2salt(ctx, mname, &local_salt);
            if (code != 0)
                return code;
            s = &local_salt;
        }
        code = riv5_c_string_to_key(ctx, et, &pwd, s, key);
        riv5_free_data_contents(ctx, &local_salt);
        if (code != 0)
            return code;
        if (kvno != nullptr && *kvno == 0)
            *kvno = kd != nullptr ? kd->key_data_kvno : 1;
        return 0;
    });
}

riv5_error_code riv5_db_fetch_mkey_list(riv5_context ctx, riv5_principal mname,
                                        const riv5_keyblock *mkey)
{
    return guard([&]() -> riv5_error_code {
        if (mname == nullptr || mkey == nullptr)
            return EINVAL;
        riv5_error_code code;
        DbHandle *h = open_handle(ctx, &code);
        if (h == nullptr)
            return code;
        riv5_db_entry *master = nullptr;
        if ((code = read_master_entry(ctx, mname, &master)) != 0)
            return code;
        EntryHold hold{master};
        if (master->n_key_data < 1)
            return RIV5_KDB_BADMASTERKEY;
        // The newest master key: the first key data under the given key, else through the
        // auxiliary list when the given key is an older one.
        riv5_keyblock newest = {};
        bool ok = false;
        {
            riv5_keylist_node *saved = h->mkeys;
            h->mkeys = nullptr;  // decrypt with exactly the given key
            ok = riv5_dbe_decrypt_key_data(ctx, mkey, &master->key_data[0], &newest, nullptr) ==
                 0;
            if (!ok) {
                riv5_mkey_aux_node *aux = nullptr;
                if (riv5_dbe_lookup_mkey_aux(ctx, master, &aux) == 0) {
                    for (riv5_mkey_aux_node *n = aux; n != nullptr && !ok; n = n->next)
                        ok = riv5_dbe_decrypt_key_data(ctx, mkey, &n->latest_mkey, &newest,
                                                       nullptr) == 0;
                    riv5_dbe_free_mkey_aux_list(ctx, aux);
                }
            }
            h->mkeys = saved;
        }
        if (!ok)
            return RIV5_KDB_BADMASTERKEY;
        struct KeyFree {
            riv5_keyblock *k;
            ~KeyFree() { riv5_free_keyblock_contents(nullptr, k); }
        } keyhold{&newest};
        riv5_keylist_node *head = nullptr, **tail = &head;
        riv5_keylist_node *saved = h->mkeys;
        h->mkeys = nullptr;
        for (int i = 0; i < master->n_key_data; i++) {
            auto *n = static_cast<riv5_keylist_node *>(calloc(1, sizeof(riv5_keylist_node)));
            if (n == nullptr) {
                code = ENOMEM;
                break;
            }
            code = riv5_dbe_decrypt_key_data(ctx, &newest, &master->key_data[i], &n->keyblock,
                                             nullptr);
            if (code != 0) {
                free(n);
                break;
            }
            n->kvno = master->key_data[i].key_data_kvno;
            *tail = n;
            tail = &n->next;
        }
        if (code != 0) {
            free_keylist(head);
            h->mkeys = saved;
            return code == RIV5KRB_AP_ERR_BAD_INTEGRITY ? RIV5_KDB_BADMASTERKEY : code;
        }
        free_keylist(saved);
        h->mkeys = head;
        char *text = nullptr;
        if (riv5_unparse_name(ctx, mname, &text) == 0) {
            h->mkey_name = text;
            free(text);
        }
        return 0;
    });
}

// Lends out the handle's own list, which the caller must not free. An open handle without loaded
// keys gives the same error as no handle.
riv5_error_code riv5_db_get_mkey_list(riv5_context ctx, const riv5_keylist_node **list)
{
    DbHandle *h = handle_if(ctx);
    if (list == nullptr)
        return EINVAL;
    if (h == nullptr || h->mkeys == nullptr)
        return RIV5_KDB_DBNOTINITED;
    *list = h->mkeys;
    return 0;
}

// Picks the version of the active master key, then looks that version up in the loaded list. Both
// output pointers may be null.
riv5_error_code riv5_dbe_find_act_mkey(riv5_context ctx, riv5_actkvno_node *act_mkey_list,
                                       riv5_kvno *act_kvno, riv5_keyblock **act_mkey)
{
    DbHandle *h = handle_if(ctx);
    if (h == nullptr || h->mkeys == nullptr)
        return RIV5_KDB_DBNOTINITED;
    riv5_kvno kvno = 0;
    if (act_mkey_list == nullptr) {
        kvno = h->mkeys->kvno;
    } else {
        riv5_timestamp now = 0;
        riv5_error_code code = riv5_timeofday(ctx, &now);
        if (code != 0)
            return code;
        // The last node in list order whose time has come wins. At time 500, nodes activating at
        // 100, 400 and 900 with versions 1, 2 and 3 give version 2, so the list has to be sorted
        // by ascending time.
        for (const riv5_actkvno_node *n = act_mkey_list; n != nullptr; n = n->next)
            if (n->act_time <= now)
                kvno = n->act_kvno;
        if (kvno == 0)
            return RIV5_KDB_NOACTMASTERKEY;
    }
    for (riv5_keylist_node *n = h->mkeys; n != nullptr; n = n->next) {
        if (n->kvno == kvno) {
            if (act_kvno != nullptr)
                *act_kvno = kvno;
            // Points into the handle's list; it is not a copy for the caller to free.
            if (act_mkey != nullptr)
                *act_mkey = &n->keyblock;
            return 0;
        }
    }
    // Reached when a version is active but its key is not among the loaded ones.
    return RIV5_KDB_NOACTMASTERKEY;
}

}  // extern "C"
