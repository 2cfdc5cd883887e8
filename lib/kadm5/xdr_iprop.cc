// XDR of the incremental-propagation records (program 100423) and of update-log entries.
#include "riv5/kadm5_iprop.h"

#include "xdr_util.h"

using kadm5xdr::array;

extern "C" {

// One routine per record type serves every XDR direction, because x->x_op decides whether the same
// calls encode, decode or free. Larger records are built by calling the smaller routines in
// sequence, and that sequence is the wire layout, so reordering two calls breaks exchange with
// peers. The && chains stop at the first failure, which can leave a decoded record partly filled.
// Counted lists go through array, which passes a KDBE_MAX limit or a literal bound to the library
// along with the element routine.
rpc_bool_t xdr_kdb_sno_t(RPC_XDR *x, kdb_sno_t *v) { return rpc_xdr_u_int32(x, v); }

rpc_bool_t xdr_kdbe_time_t(RPC_XDR *x, kdbe_time_t *v) {
    return rpc_xdr_u_int32(x, &v->seconds) && rpc_xdr_u_int32(x, &v->useconds);
}

rpc_bool_t xdr_kdb_last_t(RPC_XDR *x, kdb_last_t *v) {
    return xdr_kdb_sno_t(x, &v->last_sno) && xdr_kdbe_time_t(x, &v->last_time);
}

// Every string or opaque field in these records passes through here, so KDBE_MAX_OPAQUE caps each
// one of them.
rpc_bool_t xdr_kdbe_str_t(RPC_XDR *x, kdbe_str_t *v) {
    return rpc_xdr_bytes(x, &v->val, &v->len, KDBE_MAX_OPAQUE);
}

rpc_bool_t xdr_kdbe_data_t(RPC_XDR *x, kdbe_data_t *v) {
    return rpc_xdr_u_int32(x, &v->magic) && xdr_kdbe_str_t(x, &v->data);
}

rpc_bool_t xdr_kdbe_princ_t(RPC_XDR *x, kdbe_princ_t *v) {
    return xdr_kdbe_str_t(x, &v->realm) &&
           array<kdbe_data_t, xdr_kdbe_data_t>(x, &v->components.val, &v->components.len,
                                               KDBE_MAX_COMPONENTS);
}

// Each array carries its own count on the wire, from 0 to 2.
rpc_bool_t xdr_kdbe_key_t(RPC_XDR *x, kdbe_key_t *v) {
    if (!rpc_xdr_int32(x, &v->ver) || !rpc_xdr_int32(x, &v->kvno)) return FALSE;
    return array<int32_t, rpc_xdr_int32>(x, &v->enctypes.val, &v->enctypes.len, 2) &&
           array<kdbe_str_t, xdr_kdbe_str_t>(x, &v->contents.val, &v->contents.len, 2);
}

rpc_bool_t xdr_kdbe_tl_t(RPC_XDR *x, kdbe_tl_t *v) {
    if (!rpc_xdr_int32(x, &v->type)) return FALSE;
    // Accepts both signed and unsigned 16-bit forms: -1 and 65535 pass, 65536 fails. The test is
    // for decoding only, because a refusal while freeing would return before the data below is
    // released.
    if (x->x_op == RPC_XDR_DECODE && (v->type < INT16_MIN || v->type > UINT16_MAX)) return FALSE;
    return xdr_kdbe_str_t(x, &v->data);
}

// One history element is itself a counted list of keys, so a password history is a list of lists
// with a limit at each level.
rpc_bool_t xdr_kdbe_pw_hist_t(RPC_XDR *x, kdbe_pw_hist_t *v) {
    return array<kdbe_key_t, xdr_kdbe_key_t>(x, &v->val, &v->len, KDBE_MAX_KEYS);
}

rpc_bool_t xdr_kdbe_val_t(RPC_XDR *x, kdbe_val_t *v) {
    // The tag goes first because it selects the union member. When freeing it keeps its value, so
    // the switch reaches the same member that decoding filled.
    if (!rpc_xdr_int32(x, &v->type)) return FALSE;
    auto &u = v->u;
    switch (v->type) {
    case KDBE_ATTR_FLAGS: return rpc_xdr_u_int32(x, &u.flags);
    case KDBE_MAX_LIFE: return rpc_xdr_int32(x, &u.max_life);
    case KDBE_MAX_RENEW_LIFE: return rpc_xdr_int32(x, &u.max_renew_life);
    case KDBE_PRINC_EXPIRE: return rpc_xdr_u_int32(x, &u.princ_expire);
    case KDBE_PW_EXPIRE: return rpc_xdr_u_int32(x, &u.pw_expire);
    case KDBE_LAST_SUCCESS: return rpc_xdr_u_int32(x, &u.last_success);
    case KDBE_LAST_FAILED: return rpc_xdr_u_int32(x, &u.last_failed);
    case KDBE_FAIL_AUTH_COUNT: return rpc_xdr_u_int32(x, &u.fail_auth_count);
    case KDBE_PRINC: return xdr_kdbe_princ_t(x, &u.princ);
    case KDBE_KEYDATA:
        return array<kdbe_key_t, xdr_kdbe_key_t>(x, &u.keydata.val, &u.keydata.len, KDBE_MAX_KEYS);
    case KDBE_TL_DATA:
        return array<kdbe_tl_t, xdr_kdbe_tl_t>(x, &u.tldata.val, &u.tldata.len, KDBE_MAX_TL);
    case KDBE_LEN:
        if (!rpc_xdr_int32(x, &u.base_len)) return FALSE;
        // A decoded length must fit a signed 16-bit field: 32767 passes, 32768 fails.
        return x->x_op != RPC_XDR_DECODE || (u.base_len >= INT16_MIN && u.base_len <= INT16_MAX);
    case KDBE_MOD_PRINC: return xdr_kdbe_princ_t(x, &u.mod_princ);
    case KDBE_MOD_TIME: return rpc_xdr_u_int32(x, &u.mod_time);
    case KDBE_MOD_WHERE: return xdr_kdbe_str_t(x, &u.mod_where);
    case KDBE_PW_LAST_CHANGE: return rpc_xdr_u_int32(x, &u.pw_last_change);
    case KDBE_PW_POLICY: return xdr_kdbe_str_t(x, &u.pw_policy);
    case KDBE_PW_POLICY_SWITCH: return rpc_xdr_bool(x, &u.pw_policy_switch);
    case KDBE_PW_HIST_KVNO: return rpc_xdr_u_int32(x, &u.pw_hist_kvno);
    case KDBE_PW_HIST:
        return array<kdbe_pw_hist_t, xdr_kdbe_pw_hist_t>(x, &u.pw_hist.val, &u.pw_hist.len,
                                                         KDBE_MAX_HIST);
    default: return TRUE;  // an attribute this version does not know carries no value
    }
}

rpc_bool_t xdr_kdbe_t(RPC_XDR *x, kdbe_t *v) {
    return array<kdbe_val_t, xdr_kdbe_val_t>(x, &v->val, &v->len, KDBE_MAX_ATTRS);
}

// Every field is on the wire whatever the value of deleted, so a deletion still carries an
// attribute list, if only a zero count.
rpc_bool_t xdr_kdb_incr_update_t(RPC_XDR *x, kdb_incr_update_t *v) {
    return xdr_kdbe_str_t(x, &v->princ_name) && xdr_kdb_sno_t(x, &v->entry_sno) &&
           xdr_kdbe_time_t(x, &v->time) && xdr_kdbe_t(x, &v->update) &&
           rpc_xdr_bool(x, &v->deleted) && rpc_xdr_bool(x, &v->commit) &&
           array<kdbe_str_t, xdr_kdbe_str_t>(x, &v->kdcs_seen_by.val, &v->kdcs_seen_by.len,
                                             KDBE_MAX_SEEN_BY) &&
           xdr_kdbe_str_t(x, &v->futures);
}

rpc_bool_t xdr_kdb_ulog_t(RPC_XDR *x, kdb_ulog_t *v) {
    return array<kdb_incr_update_t, xdr_kdb_incr_update_t>(x, &v->val, &v->len,
                                                           KDBE_MAX_UPDATES);
}

rpc_bool_t xdr_update_status_t(RPC_XDR *x, update_status_t *v) {
    return kadm5xdr::enumeration(x, v, UPDATE_OK, UPDATE_PERM_DENIED);
}

// The status comes last, so a reader has to decode the whole log before it can see ret.
rpc_bool_t xdr_kdb_incr_result_t(RPC_XDR *x, kdb_incr_result_t *v) {
    return xdr_kdb_last_t(x, &v->lastentry) && xdr_kdb_ulog_t(x, &v->updates) &&
           xdr_update_status_t(x, &v->ret);
}

// Not interchangeable with the incremental result even when that has no updates: here ret starts
// at byte 12, there the list's zero count pushes it to byte 16.
rpc_bool_t xdr_kdb_fullresync_result_t(RPC_XDR *x, kdb_fullresync_result_t *v) {
    return xdr_kdb_last_t(x, &v->lastentry) && xdr_update_status_t(x, &v->ret);
}

}  // extern "C"
