// Helpers shared by the operations: handle checks, entry and policy reads, tagged data,
// modification data, reference counts and key/salt lists.
#include <cstdlib>

#include "riv5/crypto.h"
#include "server_int.h"

namespace kadm5srv {

// Validates an untyped handle and supplies the steps that read or change one entry or policy:
// decoding and re-encoding the administration record, stamping the modifier, merging tagged data
// and choosing key/salt pairs. The other helpers use the handle's context, caller and parameters
// unchecked, so check_handle has to succeed first. put_adb, set_mod_data and apply_tl_data change
// only the entry in memory, which the caller must still store; adjust_refcount is the one helper
// that writes to the database itself.
kadm5_ret_t check_handle(void *hp, kadm5_server_handle_t *out) {
    auto *h = static_cast<kadm5_server_handle_t>(hp);
    if (h == nullptr || h->magic_number != KADM5_SERVER_HANDLE_MAGIC) return KADM5_BAD_SERVER_HANDLE;
    if ((h->struct_version & ~0xffu) != KADM5_STRUCT_VERSION_MASK) return KADM5_BAD_STRUCT_VERSION;
    if (h->struct_version < KADM5_STRUCT_VERSION_1) return KADM5_OLD_STRUCT_VERSION;
    if (h->struct_version > KADM5_STRUCT_VERSION_1) return KADM5_NEW_STRUCT_VERSION;
    // The upper 24 bits name the structure family and the low byte the version, so the family is
    // compared before old and new are told apart. 0x12345704 splits into 0x12345700 and version 4,
    // the newest accepted; version 2 is the oldest.
    if ((h->api_version & ~0xffu) != KADM5_API_VERSION_MASK) return KADM5_BAD_API_VERSION;
    if (h->api_version < KADM5_API_VERSION_2) return KADM5_OLD_LIB_API_VERSION;
    if (h->api_version > KADM5_API_VERSION_4) return KADM5_NEW_LIB_API_VERSION;
    if (h->current_caller == nullptr || h->local_handle == nullptr || h->priv == nullptr)
        return KADM5_BAD_SERVER_HANDLE;
    *out = h;
    return 0;
}

riv5_timestamp now(kadm5_server_handle_t h) {
    riv5_timestamp t = 0;
    riv5_timeofday(h->context, &t);
    return t;
}

kadm5_ret_t get_entry(kadm5_server_handle_t h, riv5_const_principal p, Entry *e) {
    e->set_context(h->context);
    kadm5_ret_t ret = riv5_db_get_principal(h->context, p, 0, e->out());
    if (ret == RIV5_KDB_NOENTRY) return KADM5_UNK_PRINC;
    return ret;
}

// Absent, empty and undecodable data all give the same result, a zeroed record with its version
// set, and no error is reported. A decoded record owns memory that the caller gives back with
// mga_free_princ_ent.
void get_adb(kadm5_server_handle_t h, riv5_db_entry *e, mga_princ_ent_rec *rec) {
    memset(rec, 0, sizeof(*rec));
    rec->version = MGA_PRINC_VERSION_1;
    riv5_tl_data tl{};
    tl.tl_data_type = RIV5_TL_KADM_DATA;
    if (riv5_dbe_lookup_tl_data(h->context, e, &tl) != 0 || tl.tl_data_length == 0) return;
    RPC_XDR x;
    rpc_xdrmem_create(&x, reinterpret_cast<char *>(tl.tl_data_contents), tl.tl_data_length,
                      RPC_XDR_DECODE);
    if (!xdr_mga_princ_ent_rec(&x, rec)) {
        // Undecodable administration data reads as none.
        mga_free_princ_ent(rec);
        // Zeroing comes after the free, because a decode that fails midway may already have
        // allocated fields whose pointers would be lost.
        memset(rec, 0, sizeof(*rec));
        rec->version = MGA_PRINC_VERSION_1;
    }
}

kadm5_ret_t put_adb(kadm5_server_handle_t h, riv5_db_entry *e, const mga_princ_ent_rec *rec) {
    mga_princ_ent_rec copy = *rec;
    copy.version = MGA_PRINC_VERSION_1;
    // The database library refuses a record that does not encode or outgrows tagged data.
    kadm5_ret_t ret = riv5_dbe_update_kadm_data(h->context, e, &copy);
    return ret == EINVAL ? KADM5_XDR_FAILURE : ret;
}

kadm5_ret_t get_db_policy(kadm5_server_handle_t h, const char *name, riv5_db_policy **out) {
    *out = nullptr;
    kadm5_ret_t ret = riv5_db_get_policy(h->context, name, out);
    // Success without a policy counts as unknown too, so a return of 0 guarantees a non-null *out.
    // The caller frees it with riv5_db_free_policy.
    if (ret == RIV5_KDB_NOENTRY || (ret == 0 && *out == nullptr)) return KADM5_UNK_POLICY;
    return ret;
}

kadm5_ret_t adjust_refcount(kadm5_server_handle_t h, const char *name, int delta) {
    if (name == nullptr) return 0;
    riv5_db_policy *p = nullptr;
    kadm5_ret_t ret = get_db_policy(h, name, &p);
    if (ret != 0) return ret;
    // The count is unsigned: taking 2 from 1 would wrap to 4294967295, so it stops at 0.
    if (delta < 0 && p->policy_refcnt < static_cast<riv5_ui_4>(-delta))
        p->policy_refcnt = 0;
    else
        p->policy_refcnt += delta;
    ret = riv5_db_put_policy(h->context, p);
    riv5_db_free_policy(h->context, p);
    return ret;
}

kadm5_ret_t set_mod_data(kadm5_server_handle_t h, riv5_db_entry *e) {
    return riv5_dbe_update_mod_princ_data(h->context, e, now(h), h->current_caller);
}

kadm5_ret_t check_tl_data(const kadm5_principal_ent_rec *ent, long mask) {
    if (!(mask & KADM5_TL_DATA)) return 0;
    for (const riv5_tl_data *t = ent->tl_data; t != nullptr; t = t->tl_data_next) {
        // The type is a signed 16-bit field. Read as signed, 0x8001 would be negative and refused;
        // as unsigned it is 32769 and passes, while 255 is refused.
        uint16_t type = static_cast<uint16_t>(t->tl_data_type);
        if (type < 256) return KADM5_BAD_TL_TYPE;
    }
    return 0;
}

// Types are not checked here; that is the job of check_tl_data. An error leaves the items before
// it already applied to the entry.
kadm5_ret_t apply_tl_data(kadm5_server_handle_t h, riv5_db_entry *e,
                          const kadm5_principal_ent_rec *ent) {
    for (const riv5_tl_data *t = ent->tl_data; t != nullptr; t = t->tl_data_next) {
        riv5_tl_data copy = *t;
        // The link is cut so that the update receives a single item, not the rest of the list.
        copy.tl_data_next = nullptr;
        kadm5_ret_t ret;
        // Database arguments go to the module with every store and are added anew.
        if (static_cast<uint16_t>(t->tl_data_type) == RIV5_TL_DB_ARGS)
            ret = riv5_dbe_update_tl_data_new(h->context, e, &copy);
        else
            ret = riv5_dbe_update_tl_data(h->context, e, &copy);
        if (ret != 0) return ret;
    }
    return 0;
}

// Scans all keys without assuming an order; an entry without keys gives 0.
riv5_kvno highest_kvno(const riv5_db_entry *e) {
    riv5_kvno k = 0;
    for (int i = 0; i < e->n_key_data; i++)
        if (e->key_data[i].key_data_kvno > k) k = e->key_data[i].key_data_kvno;
    return k;
}

kadm5_ret_t active_mkey(kadm5_server_handle_t h, riv5_kvno *kvno, riv5_keyblock **key) {
    return riv5_dbe_find_act_mkey(h->context, nullptr, kvno, key);
}

// An explicit list is all or nothing, while the configured defaults are filtered by the policy. If
// the policy allows only 18:0, the defaults 18:0 and 17:0 shrink to 18:0, but the same two given
// explicitly are refused. On an error *out may hold a partial list.
kadm5_ret_t resolve_keysalts(kadm5_server_handle_t h, const riv5_db_policy *pol, int n_ks,
                             const riv5_key_salt_tuple *ks, std::vector<riv5_key_salt_tuple> *out) {
    out->clear();
    bool explicit_list = ks != nullptr && n_ks > 0;
    if (explicit_list) {
        for (int i = 0; i < n_ks; i++) {
            // A duplicate needs both numbers equal: 18:0 beside 18:4 is accepted, 18:0 twice is
            // not.
            for (int j = 0; j < i; j++)
                if (ks[j].ks_enctype == ks[i].ks_enctype && ks[j].ks_salttype == ks[i].ks_salttype)
                    return KADM5_SETKEY_DUP_ENCTYPES;
            out->push_back(ks[i]);
        }
    } else {
        for (int i = 0; i < h->params.num_keysalts; i++) out->push_back(h->params.keysalts[i]);
    }
    for (const auto &t : *out)
        if (!riv5_c_valid_enctype(t.ks_enctype)) return RIV5_BAD_ENCTYPE;
    if (pol != nullptr && pol->allowed_keysalts != nullptr) {
        riv5_key_salt_tuple *allowed = nullptr;
        riv5_int32 n = 0;
        if (riv5_string_to_keysalts(pol->allowed_keysalts, ",", ":.-", FALSE, &allowed, &n) != 0)
            return KADM5_BAD_KEYSALTS;
        std::vector<riv5_key_salt_tuple> kept;
        for (const auto &t : *out) {
            bool ok = riv5_keysalt_is_present(allowed, n, t.ks_enctype, t.ks_salttype);
            if (!ok && explicit_list) {
                free(allowed);
                return KADM5_BAD_KEYSALTS;
            }
            if (ok) kept.push_back(t);
        }
        free(allowed);
        *out = std::move(kept);
    }
    // Reached with nothing left when no defaults are configured or the policy removed them all, so
    // success means at least one pair.
    if (out->empty()) return KADM5_BAD_KEYSALTS;
    return 0;
}

}  // namespace kadm5srv
