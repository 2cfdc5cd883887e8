// XDR of the administration program (2112) and of the administration record of tagged data 3.
// Principals travel structured (name type, realm, components), so no context and no text
// parsing is involved; every bound is checked before anything is allocated.
#include <cstdlib>
#include <cstring>

#include "riv5/kadm5_rpc.h"
#include "riv5/rv5m_err.h"
#include "riv5int/rpc.h"
#include "riv5int/tldata.h"
#include "xdr_util.h"

using kadm5xdr::array;

namespace {

constexpr unsigned kMaxName = 1023;
constexpr unsigned kMaxComponents = 32;
// This bound and the next must stay within a signed 16-bit number, because the counts are stored
// in riv5_int16 members.
constexpr unsigned kMaxTl = 32767;
constexpr unsigned kMaxKeys = 32767;
// The largest length that fits the 16-bit key_data_length. A higher bound would let a decoded
// length be cut short when it is stored.
constexpr unsigned kMaxOpaque = 65535;
constexpr unsigned kMaxKeyblock = 1024;
// Limits the key/salt tuples and also the keyblock arrays in setkey arguments and random key
// results.
constexpr unsigned kMaxTuples = 256;
constexpr unsigned kMaxPassword = 4096;
constexpr unsigned kMaxNames = 1048576;
constexpr unsigned kMaxHistory = 1024;

// Counted bytes of a riv5_data.
// Decoded bytes get a terminating NUL beyond their length, as the protocol library's own
// counted data have.
rpc_bool_t xdr_data(RPC_XDR *x, riv5_data *d, unsigned max) {
    // The same call writes, allocates or frees according to x_op. The rest of the function matters
    // to decoding alone.
    if (!rpc_xdr_bytes(x, &d->data, &d->length, max)) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) {
        d->magic = RV5M_DATA;
        if (d->data != nullptr) {
            // Grows the buffer by one byte, so "host" with length 4 sits in 5 bytes. If realloc
            // fails, d->data still holds the old buffer, and freeing the record releases it.
            char *t = static_cast<char *>(realloc(d->data, static_cast<size_t>(d->length) + 1));
            if (t == nullptr) return FALSE;
            // The NUL lies outside d->length, so it is not sent when the value is encoded again.
            t[d->length] = '\0';
            d->data = t;
        }
    }
    return TRUE;
}

// Fixes the bound, which gives xdr_data the two-argument form that array needs for its elements.
rpc_bool_t xdr_component(RPC_XDR *x, riv5_data *d) { return xdr_data(x, d, kMaxName); }

// The contents of a principal record.
rpc_bool_t xdr_princ_body(RPC_XDR *x, riv5_principal_data *p) {
    if (!rpc_xdr_int32(x, &p->type) || !xdr_data(x, &p->realm, kMaxName)) return FALSE;
    // A negative length is treated as no components, so it cannot turn into a huge unsigned count.
    unsigned n = p->length < 0 ? 0 : static_cast<unsigned>(p->length);
    if (!array<riv5_data, xdr_component>(x, &p->data, &n, kMaxComponents)) {
        // The count is stored on failure too, so that a later free knows how many components
        // p->data holds.
        if (x->x_op == RPC_XDR_DECODE) p->length = static_cast<riv5_int32>(n);
        return FALSE;
    }
    // Decoding and freeing both change the array, so the length has to follow it. Encoding leaves
    // the caller's record as it was.
    if (x->x_op != RPC_XDR_ENCODE) p->length = static_cast<riv5_int32>(n);
    if (x->x_op == RPC_XDR_DECODE) p->magic = RV5M_PRINCIPAL;
    return TRUE;
}

// A count held in a 16-bit member, for an array of elements.
template <typename T, rpc_bool_t (*F)(RPC_XDR *, T *)>
rpc_bool_t short_counted(RPC_XDR *x, T **val, riv5_int16 *count, unsigned max) {
    // A negative count is encoded as an empty array here, while int_counted refuses to encode one.
    unsigned n = *count < 0 ? 0 : static_cast<unsigned>(*count);
    rpc_bool_t ok = array<T, F>(x, val, &n, max);
    // Written back before the result is returned, even on failure, so that pointer and count agree
    // when the partial record is freed. The cast loses nothing as long as max is at most 32767.
    if (x->x_op != RPC_XDR_ENCODE) *count = static_cast<riv5_int16>(n);
    return ok;
}

// A count held in an int member.
template <typename T, rpc_bool_t (*F)(RPC_XDR *, T *)>
rpc_bool_t int_counted(RPC_XDR *x, T **val, int *count, unsigned max) {
    // Encoding refuses a negative count. In the other modes it starts from zero, as decoding
    // replaces it anyway.
    if (x->x_op == RPC_XDR_ENCODE && *count < 0) return FALSE;
    unsigned n = *count < 0 ? 0 : static_cast<unsigned>(*count);
    rpc_bool_t ok = array<T, F>(x, val, &n, max);
    if (x->x_op != RPC_XDR_ENCODE) *count = static_cast<int>(n);
    return ok;
}

rpc_bool_t xdr_timestamp(RPC_XDR *x, riv5_timestamp *t) { return rpc_xdr_int32(x, t); }

rpc_bool_t xdr_uint(RPC_XDR *x, unsigned int *v) { return rpc_xdr_u_int(x, v); }

rpc_bool_t xdr_flags(RPC_XDR *x, riv5_flags *f) {
    // Flags pass through an unsigned word so that a set top bit, as in 0x80000040, is moved as a
    // bit pattern and not handled as a negative number.
    uint32_t u = static_cast<uint32_t>(*f);
    if (!rpc_xdr_u_int32(x, &u)) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) *f = static_cast<riv5_flags>(u);
    return TRUE;
}

// Gives rpc_xdr_string a fixed bound, so it can serve as the element routine for arrays of names.
rpc_bool_t xdr_name(RPC_XDR *x, char **s) { return rpc_xdr_string(x, s, 4096); }

// The code of a result, and whether its data follow.
rpc_bool_t result_head(RPC_XDR *x, riv5_ui_4 *api, kadm5_ret_t *code, bool *data) {
    if (!rpc_xdr_u_int32(x, api)) return FALSE;
    // The code crosses as a signed 32-bit word whatever the width of kadm5_ret_t, so 0xffffffff is
    // read back as -1.
    int32_t c = static_cast<int32_t>(*code);
    if (!rpc_xdr_int32(x, &c)) return FALSE;
    // The decoded code has to be stored before the decision below reads it. A 0 makes the body
    // follow, while 43787532 ends the record after two words. Freeing goes on to the body whatever
    // the code, so no allocated part is skipped.
    if (x->x_op == RPC_XDR_DECODE) *code = c;
    *data = (x->x_op == RPC_XDR_FREE) || *code == 0;
    return TRUE;
}

// A result: its head, then the body when the head says the data follow.
template <typename R, typename Body>
rpc_bool_t result(RPC_XDR *x, R *r, Body body) {
    // Set by result_head only when it succeeds, so the failure return must come before the flag is
    // read.
    bool data;
    if (!result_head(x, &r->api_version, &r->code, &data)) return FALSE;
    return !data || body();
}

}  // namespace

extern "C" {

// Handles a principal that must be present, so no presence word is sent. A failed decode leaves
// the allocated structure in *p, and the caller has to free the record afterwards even though
// decoding failed.
rpc_bool_t xdr_riv5_principal(RPC_XDR *x, riv5_principal *p) {
    if (x->x_op == RPC_XDR_FREE) {
        if (*p != nullptr) {
            (void)xdr_princ_body(x, *p);
            // The structure goes last, because the body call before it still needs the pointers to
            // the realm and the components.
            riv5int_xdr_zfree(*p, sizeof(**p));
            *p = nullptr;
        }
        return TRUE;
    }
    if (x->x_op == RPC_XDR_ENCODE) {
        // There is no way to mark a missing principal in this form, so a null one cannot be
        // encoded.
        if (*p == nullptr) return FALSE;
        return xdr_princ_body(x, *p);
    }
    // A structure already in *p is filled in place. A new one comes from calloc, so that a decode
    // stopping half way leaves null pointers and not random ones.
    if (*p == nullptr) {
        *p = static_cast<riv5_principal>(calloc(1, sizeof(riv5_principal_data)));
        if (*p == nullptr) return FALSE;
    }
    return xdr_princ_body(x, *p);
}

// Puts a presence word before the principal: 0 ends the field, and 1 is followed by the same bytes
// as the required form.
rpc_bool_t xdr_riv5_principal_opt(RPC_XDR *x, riv5_principal *p) {
    // Freeing goes by the pointer itself, so the presence word plays no part in it.
    if (x->x_op == RPC_XDR_FREE) return xdr_riv5_principal(x, p);
    rpc_bool_t present = *p != nullptr;
    if (!rpc_xdr_bool(x, &present)) return FALSE;
    if (!present) {
        if (x->x_op == RPC_XDR_DECODE) *p = nullptr;
        return TRUE;
    }
    return xdr_riv5_principal(x, p);
}

// The list is linked in memory and a counted array on the wire. Decoding adds elements one at a
// time and keeps *count in step, so the list can be freed after a failure at any element.
rpc_bool_t xdr_riv5_tl_data_list(RPC_XDR *x, riv5_tl_data **list, riv5_int16 *count) {
    if (x->x_op == RPC_XDR_FREE) {
        riv5_tl_data *t = *list;
        while (t != nullptr) {
            // The link has to be read before the node is wiped and freed.
            riv5_tl_data *next = t->tl_data_next;
            riv5int_xdr_zfree(t->tl_data_contents, t->tl_data_length);
            riv5int_xdr_zfree(t, sizeof(*t));
            t = next;
        }
        *list = nullptr;
        *count = 0;
        return TRUE;
    }
    if (x->x_op == RPC_XDR_ENCODE) {
        uint32_t n = 0;
        // The count sent is taken from the list itself, not from *count, so the number of elements
        // written agrees with the number announced.
        for (riv5_tl_data *t = *list; t != nullptr; t = t->tl_data_next) n++;
        if (n > kMaxTl || !rpc_xdr_u_int32(x, &n)) return FALSE;
        for (riv5_tl_data *t = *list; t != nullptr; t = t->tl_data_next) {
            // Going through uint16_t stops sign extension: type 0x8001 is sent as 32769 and not as
            // 0xffff8001.
            int32_t type = static_cast<uint16_t>(t->tl_data_type);
            char *c = reinterpret_cast<char *>(t->tl_data_contents);
            unsigned len = t->tl_data_length;
            if (!rpc_xdr_int32(x, &type) || !rpc_xdr_bytes(x, &c, &len, kMaxOpaque)) return FALSE;
        }
        return TRUE;
    }
    uint32_t n = 0;
    // The count is checked before the loop, so a number over the bound causes no allocation.
    if (!rpc_xdr_u_int32(x, &n) || n > kMaxTl) return FALSE;
    *list = nullptr;
    *count = 0;
    // The builder works on the caller's list pointer, so elements taken before a failure stay
    // reachable for the free branch above.
    riv5int::TlListBuilder builder(list);
    for (uint32_t i = 0; i < n; i++) {
        int32_t type = 0;
        char *c = nullptr;
        unsigned len = 0;
        // Both the signed and the unsigned form of a 16-bit type are accepted. -32767 and 32769
        // end up as the same stored value, 0x8001.
        if (!rpc_xdr_int32(x, &type) || type < INT16_MIN || type > UINT16_MAX) return FALSE;
        // Kept on an element even when the field fails (its padding missing, say), so that
        // freeing the list releases it.
        rpc_bool_t ok = rpc_xdr_bytes(x, &c, &len, kMaxOpaque);
        // Without a buffer the length word is ignored, so the element does not claim bytes it
        // lacks.
        size_t got = c != nullptr ? len : 0;
        if (!builder.adopt(static_cast<riv5_int16>(type), reinterpret_cast<riv5_octet *>(c), got)) {
            // When adopt fails the element did not take the buffer, so it has to be released here.
            riv5int_xdr_zfree(c, got);
            return FALSE;
        }
        (*count)++;
        // The field's own failure is reported after the element has been added and counted, which
        // leaves its buffer owned by the list.
        if (!ok) return FALSE;
    }
    return TRUE;
}

rpc_bool_t xdr_riv5_key_data(RPC_XDR *x, riv5_key_data *k) {
    if (x->x_op == RPC_XDR_FREE) {
        // Both slots are visited whatever the version says, since a version 1 key has nothing in
        // the second. Pointers and lengths are cleared, so a second free does nothing.
        for (int i = 0; i < 2; i++) {
            riv5int_xdr_zfree(k->key_data_contents[i], k->key_data_length[i]);
            k->key_data_contents[i] = nullptr;
            k->key_data_length[i] = 0;
        }
        return TRUE;
    }
    int32_t ver = k->key_data_ver;
    uint32_t kvno = k->key_data_kvno;
    // The version is also the number of type and contents pairs, and the arrays have two slots.
    // Letting a 3 through would make the loop below index past them.
    if (!rpc_xdr_int32(x, &ver) || ver < 1 || ver > 2) return FALSE;
    // A kvno of 65536 would be stored as 0 in the 16-bit member, so it is refused and not
    // shortened.
    if (!rpc_xdr_u_int32(x, &kvno) || kvno > 65535) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) {
        k->key_data_ver = static_cast<riv5_int16>(ver);
        k->key_data_kvno = static_cast<riv5_ui_2>(kvno);
    }
    for (int i = 0; i < ver; i++) {
        int32_t type = k->key_data_type[i];
        if (!rpc_xdr_int32(x, &type)) return FALSE;
        if (x->x_op == RPC_XDR_DECODE) {
            // The range is checked in 32 bits before the cast, so a type too large for the member
            // fails and does not become a different one.
            if (type < INT16_MIN || type > INT16_MAX) return FALSE;
            k->key_data_type[i] = static_cast<riv5_int16>(type);
        }
        char *c = reinterpret_cast<char *>(k->key_data_contents[i]);
        unsigned len = k->key_data_length[i];
        // A null pointer makes rpc_xdr_bytes allocate a new buffer, so an old pointer in the
        // record is not written through.
        if (x->x_op == RPC_XDR_DECODE) c = nullptr;
        rpc_bool_t ok = rpc_xdr_bytes(x, &c, &len, kMaxOpaque);
        if (x->x_op == RPC_XDR_DECODE) {
            // The buffer is stored before ok is tested, so contents read by a field that then
            // failed still belong to the record and are released with it.
            k->key_data_contents[i] = reinterpret_cast<riv5_octet *>(c);
            k->key_data_length[i] = static_cast<riv5_ui_2>(c != nullptr ? len : 0);
        }
        if (!ok) return FALSE;
    }
    return TRUE;
}

// One path serves the three modes. The pointer is written back in each of them, which puts a new
// buffer in the record after decoding and a cleared pointer there after freeing.
rpc_bool_t xdr_riv5_keyblock(RPC_XDR *x, riv5_keyblock *k) {
    if (!rpc_xdr_int32(x, &k->enctype)) return FALSE;
    char *c = reinterpret_cast<char *>(k->contents);
    unsigned len = k->length;
    rpc_bool_t ok = rpc_xdr_bytes(x, &c, &len, kMaxKeyblock);
    k->contents = reinterpret_cast<riv5_octet *>(c);
    // The length drops to 0 when there is no buffer, so a later wipe does not run over memory that
    // is not there.
    if (x->x_op != RPC_XDR_ENCODE) k->length = c != nullptr ? len : 0;
    if (x->x_op == RPC_XDR_DECODE) k->magic = RV5M_KEYBLOCK;
    return ok;
}

rpc_bool_t xdr_riv5_key_salt_tuple(RPC_XDR *x, riv5_key_salt_tuple *t) {
    return rpc_xdr_int32(x, &t->ks_enctype) && rpc_xdr_int32(x, &t->ks_salttype);
}

// Key and value are both plain strings here with no presence word, so a pair cannot carry a
// missing value, only an empty one.
rpc_bool_t xdr_riv5_string_attr(RPC_XDR *x, riv5_string_attr *s) {
    return rpc_xdr_string(x, &s->key, 1023) && rpc_xdr_string(x, &s->value, 16384);
}

// The order of the calls is the wire format, so a member cannot be moved without breaking the
// peers. The chain stops at the first failure and leaves the later members as they were, which is
// why records have to be zeroed before decoding. Freeing runs through the same chain.
rpc_bool_t xdr_kadm5_principal_ent_rec(RPC_XDR *x, kadm5_principal_ent_rec *r) {
    return xdr_riv5_principal_opt(x, &r->principal) && xdr_timestamp(x, &r->princ_expire_time) &&
           xdr_timestamp(x, &r->last_pwd_change) && xdr_timestamp(x, &r->pw_expiration) &&
           rpc_xdr_int32(x, &r->max_life) && xdr_riv5_principal_opt(x, &r->mod_name) &&
           xdr_timestamp(x, &r->mod_date) && xdr_flags(x, &r->attributes) &&
           xdr_uint(x, &r->kvno) && xdr_uint(x, &r->mkvno) &&
           rpc_xdr_nullstring(x, &r->policy, kMaxName) &&
           rpc_xdr_long_hyper(x, &r->aux_attributes) &&
           rpc_xdr_int32(x, &r->max_renewable_life) && xdr_timestamp(x, &r->last_success) &&
           xdr_timestamp(x, &r->last_failed) && xdr_uint(x, &r->fail_auth_count) &&
           xdr_riv5_tl_data_list(x, &r->tl_data, &r->n_tl_data) &&
           short_counted<riv5_key_data, xdr_riv5_key_data>(x, &r->key_data, &r->n_key_data,
                                                           kMaxKeys);
}

// The first six numbers take eight bytes each on the wire and the next six take four. As with the
// principal entry, the order of the calls is the format.
rpc_bool_t xdr_kadm5_policy_ent_rec(RPC_XDR *x, kadm5_policy_ent_rec *r) {
    return rpc_xdr_nullstring(x, &r->policy, kMaxName) &&
           rpc_xdr_long_hyper(x, &r->pw_min_life) && rpc_xdr_long_hyper(x, &r->pw_max_life) &&
           rpc_xdr_long_hyper(x, &r->pw_min_length) &&
           rpc_xdr_long_hyper(x, &r->pw_min_classes) &&
           rpc_xdr_long_hyper(x, &r->pw_history_num) &&
           rpc_xdr_long_hyper(x, &r->policy_refcnt) && xdr_uint(x, &r->pw_max_fail) &&
           rpc_xdr_int32(x, &r->pw_failcnt_interval) &&
           rpc_xdr_int32(x, &r->pw_lockout_duration) && xdr_flags(x, &r->attributes) &&
           rpc_xdr_int32(x, &r->max_life) && rpc_xdr_int32(x, &r->max_renewable_life) &&
           rpc_xdr_nullstring(x, &r->allowed_keysalts, 512) &&
           xdr_riv5_tl_data_list(x, &r->tl_data, &r->n_tl_data);
}

/* ---- Arguments ---- */

rpc_bool_t xdr_cprinc_arg(RPC_XDR *x, cprinc_arg *a) {
    // The password is optional: one presence word, then the string if there is one.
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_kadm5_principal_ent_rec(x, &a->rec) &&
           rpc_xdr_long_hyper(x, &a->mask) && rpc_xdr_nullstring(x, &a->passwd, kMaxPassword);
}

rpc_bool_t xdr_cprinc3_arg(RPC_XDR *x, cprinc3_arg *a) {
    // The tuples sit between the mask and the password, so these bytes cannot be read by
    // xdr_cprinc_arg.
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_kadm5_principal_ent_rec(x, &a->rec) &&
           rpc_xdr_long_hyper(x, &a->mask) &&
           int_counted<riv5_key_salt_tuple, xdr_riv5_key_salt_tuple>(x, &a->ks_tuple,
                                                                     &a->n_ks_tuple, kMaxTuples) &&
           rpc_xdr_nullstring(x, &a->passwd, kMaxPassword);
}

rpc_bool_t xdr_dprinc_arg(RPC_XDR *x, dprinc_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_riv5_principal(x, &a->princ);
}

rpc_bool_t xdr_mprinc_arg(RPC_XDR *x, mprinc_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_kadm5_principal_ent_rec(x, &a->rec) &&
           rpc_xdr_long_hyper(x, &a->mask);
}

rpc_bool_t xdr_rprinc_arg(RPC_XDR *x, rprinc_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_riv5_principal(x, &a->src) &&
           xdr_riv5_principal(x, &a->dest);
}

rpc_bool_t xdr_gprinc_arg(RPC_XDR *x, gprinc_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_riv5_principal(x, &a->princ) &&
           rpc_xdr_long_hyper(x, &a->mask);
}

rpc_bool_t xdr_gprincs_arg(RPC_XDR *x, gprincs_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && rpc_xdr_nullstring(x, &a->exp, 4096);
}

rpc_bool_t xdr_chpass_arg(RPC_XDR *x, chpass_arg *a) {
    // The password is required here and has no presence word, unlike the one in the create
    // arguments.
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_riv5_principal(x, &a->princ) &&
           rpc_xdr_string(x, &a->pass, kMaxPassword);
}

rpc_bool_t xdr_chpass3_arg(RPC_XDR *x, chpass3_arg *a) {
    // keepold goes through a local because its type differs from the rpc_bool_t that rpc_xdr_bool
    // works on. A nonzero value is sent as 1.
    rpc_bool_t keep = a->keepold != 0;
    if (!rpc_xdr_u_int32(x, &a->api_version) || !xdr_riv5_principal(x, &a->princ) ||
        !rpc_xdr_bool(x, &keep))
        return FALSE;
    if (x->x_op == RPC_XDR_DECODE) a->keepold = static_cast<riv5_boolean>(keep);
    return int_counted<riv5_key_salt_tuple, xdr_riv5_key_salt_tuple>(x, &a->ks_tuple,
                                                                     &a->n_ks_tuple, kMaxTuples) &&
           rpc_xdr_string(x, &a->pass, kMaxPassword);
}

rpc_bool_t xdr_chrand_arg(RPC_XDR *x, chrand_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_riv5_principal(x, &a->princ);
}

rpc_bool_t xdr_chrand3_arg(RPC_XDR *x, chrand3_arg *a) {
    rpc_bool_t keep = a->keepold != 0;
    if (!rpc_xdr_u_int32(x, &a->api_version) || !xdr_riv5_principal(x, &a->princ) ||
        !rpc_xdr_bool(x, &keep))
        return FALSE;
    // Stored on decoding alone, so encoding and freeing do not change the caller's flag.
    if (x->x_op == RPC_XDR_DECODE) a->keepold = static_cast<riv5_boolean>(keep);
    return int_counted<riv5_key_salt_tuple, xdr_riv5_key_salt_tuple>(x, &a->ks_tuple,
                                                                     &a->n_ks_tuple, kMaxTuples);
}

rpc_bool_t xdr_setkey_arg(RPC_XDR *x, setkey_arg *a) {
    // Keys share the bound of 256 with the tuples, and a single key may have up to kMaxKeyblock
    // bytes.
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_riv5_principal(x, &a->princ) &&
           int_counted<riv5_keyblock, xdr_riv5_keyblock>(x, &a->keyblocks, &a->n_keys,
                                                         kMaxTuples);
}

rpc_bool_t xdr_setkey3_arg(RPC_XDR *x, setkey3_arg *a) {
    rpc_bool_t keep = a->keepold != 0;
    if (!rpc_xdr_u_int32(x, &a->api_version) || !xdr_riv5_principal(x, &a->princ) ||
        !rpc_xdr_bool(x, &keep))
        return FALSE;
    if (x->x_op == RPC_XDR_DECODE) a->keepold = static_cast<riv5_boolean>(keep);
    // If the tuples fail, the keys are not reached. They then keep their earlier value, null in a
    // zeroed record, so the record can still be freed.
    return int_counted<riv5_key_salt_tuple, xdr_riv5_key_salt_tuple>(x, &a->ks_tuple,
                                                                     &a->n_ks_tuple, kMaxTuples) &&
           int_counted<riv5_keyblock, xdr_riv5_keyblock>(x, &a->keyblocks, &a->n_keys,
                                                         kMaxTuples);
}

rpc_bool_t xdr_setv4key_arg(RPC_XDR *x, setv4key_arg *a) {
    // The keyblock is held by pointer and may be absent, so a presence word comes before it.
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_riv5_principal(x, &a->princ) &&
           kadm5xdr::optional<riv5_keyblock, xdr_riv5_keyblock>(x, &a->keyblock);
}

rpc_bool_t xdr_purgekeys_arg(RPC_XDR *x, purgekeys_arg *a) {
    // The kvno is signed on the wire, so 0xffffffff is read as -1.
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_riv5_principal(x, &a->princ) &&
           rpc_xdr_int(x, &a->keepkvno);
}

rpc_bool_t xdr_gstrings_arg(RPC_XDR *x, gstrings_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_riv5_principal(x, &a->princ);
}

rpc_bool_t xdr_sstring_arg(RPC_XDR *x, sstring_arg *a) {
    // The attribute name is required and the value is optional, so a null value is sent as a
    // single 0 word.
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_riv5_principal(x, &a->princ) &&
           rpc_xdr_string(x, &a->key, 1023) && rpc_xdr_nullstring(x, &a->value, 16384);
}

rpc_bool_t xdr_cpol_arg(RPC_XDR *x, cpol_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_kadm5_policy_ent_rec(x, &a->rec) &&
           rpc_xdr_long_hyper(x, &a->mask);
}

rpc_bool_t xdr_dpol_arg(RPC_XDR *x, dpol_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && rpc_xdr_nullstring(x, &a->name, kMaxName);
}

rpc_bool_t xdr_mpol_arg(RPC_XDR *x, mpol_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && xdr_kadm5_policy_ent_rec(x, &a->rec) &&
           rpc_xdr_long_hyper(x, &a->mask);
}

rpc_bool_t xdr_gpol_arg(RPC_XDR *x, gpol_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && rpc_xdr_nullstring(x, &a->name, kMaxName);
}

rpc_bool_t xdr_gpols_arg(RPC_XDR *x, gpols_arg *a) {
    return rpc_xdr_u_int32(x, &a->api_version) && rpc_xdr_nullstring(x, &a->exp, 4096);
}

/* ---- Results ---- */

rpc_bool_t xdr_generic_ret(RPC_XDR *x, generic_ret *r) {
    // A generic result has no body, so the flag is filled in and not used.
    bool data;
    return result_head(x, &r->api_version, &r->code, &data);
}

rpc_bool_t xdr_gprinc_ret(RPC_XDR *x, gprinc_ret *r) {
    // The body runs only for code 0 or when freeing, so a refused result does not try to encode
    // the principal of an empty entry.
    return result(x, r, [&] { return xdr_kadm5_principal_ent_rec(x, &r->rec); });
}

rpc_bool_t xdr_gprincs_ret(RPC_XDR *x, gprincs_ret *r) {
    return result(x, r, [&] {
        return int_counted<char *, xdr_name>(x, &r->princs, &r->count, kMaxNames);
    });
}

// Freeing always reaches the body (the head says data follow), which wipes the single key too.
rpc_bool_t xdr_chrand_ret(RPC_XDR *x, chrand_ret *r) {
    return result(x, r, [&] {
        if (x->x_op == RPC_XDR_FREE) {
            // The single key is not part of the wire format, as encoding and decoding handle just
            // the array. Its length is used for the wipe before it is set to 0.
            riv5int_xdr_zfree(r->key.contents, r->key.length);
            r->key.contents = nullptr;
            r->key.length = 0;
        }
        return int_counted<riv5_keyblock, xdr_riv5_keyblock>(x, &r->keys, &r->n_keys,
                                                              kMaxTuples);
    });
}

rpc_bool_t xdr_gstrings_ret(RPC_XDR *x, gstrings_ret *r) {
    return result(x, r, [&] {
        return int_counted<riv5_string_attr, xdr_riv5_string_attr>(x, &r->strings, &r->count,
                                                                    65535);
    });
}

rpc_bool_t xdr_gpol_ret(RPC_XDR *x, gpol_ret *r) {
    return result(x, r, [&] { return xdr_kadm5_policy_ent_rec(x, &r->rec); });
}

rpc_bool_t xdr_gpols_ret(RPC_XDR *x, gpols_ret *r) {
    return result(x, r, [&] {
        return int_counted<char *, xdr_name>(x, &r->pols, &r->count, kMaxNames);
    });
}

rpc_bool_t xdr_getprivs_ret(RPC_XDR *x, getprivs_ret *r) {
    return result(x, r, [&] { return rpc_xdr_long_hyper(x, &r->privs); });
}

/* ---- Administration record ---- */

rpc_bool_t xdr_mga_pw_hist_ent(RPC_XDR *x, mga_pw_hist_ent *h) {
    // Sends a key count and then the keys. An entry without keys is the single word 0, four bytes,
    // which is the least an entry can take.
    return int_counted<riv5_key_data, xdr_riv5_key_data>(x, &h->key_data, &h->n_key_data,
                                                         kMaxKeys);
}

rpc_bool_t xdr_mga_princ_ent_rec(RPC_XDR *x, mga_princ_ent_rec *r) {
    // Freeing is handed to mga_free_princ_ent, so a record released through rpc_xdr_free and one
    // released directly are treated alike.
    if (x->x_op == RPC_XDR_FREE) {
        mga_free_princ_ent(r);
        return TRUE;
    }
    int32_t ver = r->version;
    if (!rpc_xdr_int32(x, &ver) || ver != MGA_PRINC_VERSION_1) return FALSE;
    // The version is stored only after it has been accepted, so a refused record keeps the one it
    // had.
    r->version = ver;
    // Length and next slot are held in locals until they have been checked. Otherwise a failure in
    // between would leave a length in the record with no array behind it.
    unsigned len = r->old_key_len;
    unsigned next = r->old_key_next;
    // The next slot must be below the ring length: with 2 entries it may be 0 or 1. An empty ring
    // uses 1 as its limit, so that a slot of 0 still passes.
    if (!rpc_xdr_nullstring(x, &r->policy, kMaxName) ||
        !rpc_xdr_long_hyper(x, &r->aux_attributes) || !rpc_xdr_u_int(x, &len) ||
        len > kMaxHistory || !rpc_xdr_u_int(x, &next) || next >= (len > 0 ? len : 1) ||
        !rpc_xdr_u_int(x, &r->admin_history_kvno))
        return FALSE;
    if (x->x_op == RPC_XDR_ENCODE) {
        // The length has already been written by now, so a missing array makes the whole encoding
        // fail.
        if (len > 0 && r->old_keys == nullptr) return FALSE;
        for (unsigned i = 0; i < len; i++)
            if (!xdr_mga_pw_hist_ent(x, &r->old_keys[i])) return FALSE;
        return TRUE;
    }
    r->old_key_next = next;
    // The length stays 0 until the array exists, so a return from one of the checks below leaves a
    // record that can be freed.
    r->old_key_len = 0;
    r->old_keys = nullptr;
    if (len == 0) return TRUE;
    // Each entry takes at least its 4-byte count.
    if (len > riv5int_xdr_remaining(x) / 4) return FALSE;
    // By now the input is known to hold at least four bytes for each entry, so 1024 entries need
    // 4096 bytes still unread. A short message therefore cannot ask for a large array.
    r->old_keys = static_cast<mga_pw_hist_ent *>(calloc(len, sizeof(mga_pw_hist_ent)));
    if (r->old_keys == nullptr) return FALSE;
    // Set before the entries are read, so that freeing covers those already decoded. The rest are
    // zero from calloc and hold nothing to release.
    r->old_key_len = len;
    for (unsigned i = 0; i < len; i++)
        if (!xdr_mga_pw_hist_ent(x, &r->old_keys[i])) return FALSE;
    return TRUE;
}

void mga_free_princ_ent(mga_princ_ent_rec *r) {
    // A null record is accepted and ignored.
    if (r == nullptr) return;
    RPC_XDR x;
    // The stream has no buffer because freeing neither reads nor writes one. It just carries the
    // mode to the routines below.
    rpc_xdrmem_create(&x, nullptr, 0, RPC_XDR_FREE);
    (void)rpc_xdr_string(&x, &r->policy, kMaxName);
    if (r->old_keys != nullptr) {
        // The entries go before the array, because their key pointers are stored in it.
        for (unsigned i = 0; i < r->old_key_len; i++) (void)xdr_mga_pw_hist_ent(&x, &r->old_keys[i]);
        riv5int_xdr_zfree(r->old_keys, sizeof(mga_pw_hist_ent) * r->old_key_len);
    }
    // Clearing these members lets the function be called again on the same record, or the record
    // be decoded into once more. The version, aux_attributes and history kvno keep their values.
    r->old_keys = nullptr;
    r->old_key_len = 0;
    r->old_key_next = 0;
}

}  // extern "C"
