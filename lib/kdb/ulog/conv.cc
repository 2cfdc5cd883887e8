// Conversion between database entries and update entries, and the XDR of one update.
#include <riv5/kadm5_rpc.h>
#include <riv5int/xdr.h>

#include "ulog/ulog_int.h"
#include "riv5int/tldata.h"

namespace kdb {

namespace {

// n zeroed elements of malloc memory in out (null for none); false when memory runs out.
template <typename T> bool alloc_array(size_t n, T *&out)
{
    // Cleared first, so the caller's structure holds no stray pointer when nothing is allocated.
    out = nullptr;
    if (n == 0)
        return true;
    out = static_cast<T *>(calloc(n, sizeof(T)));
    return out != nullptr;
}

// A malloc copy of n bytes; false when memory runs out (s is then empty).
bool set_str(kdbe_str_t &s, const void *p, size_t n)
{
    // The length is raised only once the bytes are in place, so a failed string is an empty one
    // and can be freed like any other.
    s.len = 0;
    s.val = nullptr;
    if (n == 0)
        return true;
    s.val = static_cast<char *>(malloc(n));
    if (s.val == nullptr)
        return false;
    memcpy(s.val, p, n);
    s.len = static_cast<uint32_t>(n);
    return true;
}

// Copies the realm and components into an update record. On failure the finished parts stay in
// out, to be freed with the update that holds it.
bool set_princ(kdbe_princ_t &out, riv5_const_principal p)
{
    if (!set_str(out.realm, p->realm.data, p->realm.length) ||
        !alloc_array(static_cast<size_t>(p->length), out.components.val))
        return false;
    for (int i = 0; i < p->length; i++) {
        out.components.val[i].magic = KDBE_DATA_MAGIC;
        // The length grows with each component rather than being set at the end, so freeing after
        // a failure reaches each string made so far.
        out.components.len = static_cast<uint32_t>(i + 1);
        if (!set_str(out.components.val[i].data, p->data[i].data, p->data[i].length))
            return false;
    }
    return true;
}

// The principal of an update record, with the given name type.
riv5_error_code make_princ(const kdbe_princ_t &in, riv5_int32 type, riv5_principal *out)
{
    auto *p = static_cast<riv5_principal_data *>(calloc(1, sizeof(riv5_principal_data)));
    if (p == nullptr)
        return ENOMEM;
    p->magic = RV5M_PRINCIPAL;
    p->type = type;
    p->realm.magic = RV5M_DATA;
    p->realm.length = in.realm.len;
    p->realm.data = dup_bytes(in.realm.val, in.realm.len);
    // One flag carries failure through all the steps, so there is a single place below that frees
    // the half-built principal.
    bool ok = p->realm.data != nullptr;
    if (ok && in.components.len > 0) {
        p->data = static_cast<riv5_data *>(calloc(in.components.len, sizeof(riv5_data)));
        ok = p->data != nullptr;
        for (uint32_t i = 0; ok && i < in.components.len; i++) {
            const kdbe_str_t &c = in.components.val[i].data;
            p->data[i].magic = RV5M_DATA;
            p->data[i].length = c.len;
            p->data[i].data = dup_bytes(c.val, c.len);
            ok = p->data[i].data != nullptr;
            // Raised even when this component's copy failed, so that riv5_free_principal covers
            // all components made before it. If the array itself could not be allocated, the
            // length stays 0.
            p->length = static_cast<riv5_int32>(i + 1);
        }
    }
    if (!ok) {
        riv5_free_principal(nullptr, p);
        return ENOMEM;
    }
    *out = p;
    return 0;
}

// The reference points into the vector and dies with the next call, which may move the storage.
// Callers must finish one attribute before they add another.
kdbe_val_t &add_attr(kdb_incr_update_t *u, std::vector<kdbe_val_t> &v, int32_t type)
{
    (void)u;
    v.push_back(kdbe_val_t{});
    v.back().type = type;
    return v.back();
}

// Replaces the entry's whole tagged data list. The old list is gone even when this fails, so the
// caller has to throw the entry away on error.
riv5_error_code replace_tl(riv5_db_entry *e, const kdbe_val_t &a)
{
    free_tl_list(e->tl_data);
    e->tl_data = nullptr;
    e->n_tl_data = 0;
    if (a.u.tldata.len > 32767)
        return RIV5_LOG_CONV;
    riv5int::TlListBuilder list(&e->tl_data);
    for (uint32_t i = 0; i < a.u.tldata.len; i++) {
        const kdbe_tl_t &t = a.u.tldata.val[i];
        // The update carries wider numbers than the entry does. Without the test, a type of 65539
        // would be cut to 3 and pass for another element.
        if (t.data.len > 0xffff || t.type < -32768 || t.type > 32767)
            return RIV5_LOG_CONV;
        // Database arguments are not taken from an update; fill_update leaves them out on the
        // sending side too.
        if (t.type == RIV5_TL_DB_ARGS)
            continue;
        if (!list.append(static_cast<riv5_int16>(t.type), t.data.val, t.data.len))
            return ENOMEM;
        e->n_tl_data++;
    }
    return 0;
}

// Swaps in the keys of the update. The old keys are freed first, so as with replace_tl a failure
// leaves an entry fit only for freeing.
riv5_error_code replace_keys(riv5_db_entry *e, const kdbe_val_t &a)
{
    for (int i = 0; i < e->n_key_data; i++)
        riv5_dbe_free_key_data_contents(nullptr, &e->key_data[i]);
    free(e->key_data);
    e->key_data = nullptr;
    e->n_key_data = 0;
    uint32_t n = a.u.keydata.len;
    if (n > 32767)
        return RIV5_LOG_CONV;
    if (n == 0)
        return 0;
    e->key_data = static_cast<riv5_key_data *>(calloc(n, sizeof(riv5_key_data)));
    if (e->key_data == nullptr)
        return ENOMEM;
    for (uint32_t i = 0; i < n; i++) {
        const kdbe_key_t &k = a.u.keydata.val[i];
        riv5_key_data &d = e->key_data[i];
        // Counted before it is checked or filled: the array is zeroed, so a key that fails halfway
        // is freed along with the ones before it.
        e->n_key_data = static_cast<riv5_int16>(i + 1);
        // ver is also the number of type and contents pairs: a version 2 key must bring exactly
        // two of each. This keeps the loop below inside the update's arrays and to two slots at
        // most.
        if ((k.ver != 1 && k.ver != 2) || k.enctypes.len != static_cast<uint32_t>(k.ver) ||
            k.contents.len != static_cast<uint32_t>(k.ver) || k.kvno < 0 || k.kvno > 65535)
            return RIV5_LOG_CONV;
        d.key_data_ver = static_cast<riv5_int16>(k.ver);
        d.key_data_kvno = static_cast<riv5_ui_2>(k.kvno);
        for (int j = 0; j < k.ver; j++) {
            const kdbe_str_t &c = k.contents.val[j];
            // The length field of a key has 16 bits, so longer contents are refused instead of
            // being cut.
            if (c.len > 0xffff)
                return RIV5_LOG_CONV;
            d.key_data_type[j] = static_cast<riv5_int16>(k.enctypes.val[j]);
            d.key_data_length[j] = static_cast<riv5_ui_2>(c.len);
            if (c.len > 0) {
                d.key_data_contents[j] = static_cast<riv5_octet *>(malloc(c.len));
                if (d.key_data_contents[j] == nullptr)
                    return ENOMEM;
                memcpy(d.key_data_contents[j], c.val, c.len);
            }
        }
    }
    return 0;
}

// Types 16-19 (written by other writers; this library carries them inside tagged data 3):
// the policy, whether it is in force, the history key version and the password history.
riv5_error_code apply_admin(riv5_db_entry *e, const kdbe_val_t &a)
{
    // Works by reading the record out of the entry, changing the one part the attribute names and
    // writing the record back. Several such attributes in one update therefore add up.
    mga_princ_ent_rec rec;
    riv5_error_code code = riv5_dbe_lookup_kadm_data(nullptr, e, &rec);
    // When no record can be read, the change is made to an empty one.
    if (code != 0) {
        memset(&rec, 0, sizeof(rec));
        rec.version = MGA_PRINC_VERSION_1;
    }
    // Frees the record's parts on every way out, including the early returns below. It can do so
    // after the final store too.
    struct Free {
        mga_princ_ent_rec *r;
        ~Free() { mga_free_princ_ent(r); }
    } hold{&rec};
    switch (a.type) {
    case KDBE_PW_POLICY:
        free(rec.policy);
        // Reset at once, as hold would otherwise free the old policy a second time on the error
        // returns. An empty policy leaves it null.
        rec.policy = nullptr;
        if (a.u.pw_policy.len > 0) {
            // The record keeps the policy as a C string, so a NUL inside would shorten the name.
            if (memchr(a.u.pw_policy.val, 0, a.u.pw_policy.len) != nullptr)
                return RIV5_LOG_CONV;
            rec.policy = dup_bytes(a.u.pw_policy.val, a.u.pw_policy.len);
            if (rec.policy == nullptr)
                return ENOMEM;
        }
        break;
    case KDBE_PW_POLICY_SWITCH:
        // Only the policy bit is touched; the other attribute bits and the policy name stay as
        // they are.
        if (a.u.pw_policy_switch)
            rec.aux_attributes |= KADM5_POLICY;
        else
            rec.aux_attributes &= ~static_cast<long>(KADM5_POLICY);
        break;
    case KDBE_PW_HIST_KVNO:
        rec.admin_history_kvno = a.u.pw_hist_kvno;
        break;
    case KDBE_PW_HIST: {
        // The old history is freed in full and its pointer and counts reset before the new length
        // is checked, so a refusal below leaves nothing for hold to free twice.
        for (unsigned i = 0; i < rec.old_key_len; i++) {
            for (int k = 0; k < rec.old_keys[i].n_key_data; k++)
                riv5_dbe_free_key_data_contents(nullptr, &rec.old_keys[i].key_data[k]);
            free(rec.old_keys[i].key_data);
        }
        free(rec.old_keys);
        rec.old_keys = nullptr;
        rec.old_key_len = 0;
        rec.old_key_next = 0;
        uint32_t n = a.u.pw_hist.len;
        // The count comes from the update, so it is bounded before it sizes an allocation.
        if (n > 1024)
            return RIV5_LOG_CONV;
        if (n > 0) {
            rec.old_keys = static_cast<mga_pw_hist_ent *>(calloc(n, sizeof(mga_pw_hist_ent)));
            if (rec.old_keys == nullptr)
                return ENOMEM;
        }
        for (uint32_t i = 0; i < n; i++) {
            // Raised one at a time, before the keys are converted, so the history freed on failure
            // includes the item being worked on.
            rec.old_key_len = i + 1;
            // Reuse the key conversion through a scratch entry.
            riv5_db_entry scratch = {};
            kdbe_val_t keys = {};
            keys.type = KDBE_KEYDATA;
            keys.u.keydata.len = a.u.pw_hist.val[i].len;
            keys.u.keydata.val = a.u.pw_hist.val[i].val;
            code = replace_keys(&scratch, keys);
            // The keys change owner before the code is tested: replace_keys may fail with some
            // keys made, and they must be in rec to be freed. scratch is never freed itself.
            rec.old_keys[i].n_key_data = scratch.n_key_data;
            rec.old_keys[i].key_data = scratch.key_data;
            if (code != 0)
                return code;
        }
        break;
    }
    default:
        break;
    }
    return riv5_dbe_update_kadm_data(nullptr, e, &rec);
}

}  // namespace

// Turns an update into its XDR bytes. out is replaced on success and left alone when the encoding
// fails.
riv5_error_code encode_update(const kdb_incr_update_t &upd, std::vector<unsigned char> &out)
{
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    // The XDR routine serves both directions and so takes a pointer it may write to; when encoding
    // it only reads.
    rpc_bool_t ok = xdr_kdb_incr_update_t(&x, const_cast<kdb_incr_update_t *>(&upd));
    if (ok) {
        auto *p = static_cast<unsigned char *>(rpc_xdralloc_getdata(&x));
        unsigned int n = rpc_xdr_getpos(&x);
        try {
            // The stream's buffer goes away with the stream, so the bytes are copied out first.
            // The copy may throw, and the stream must be destroyed on that path too.
            out.assign(p, p + n);
        } catch (...) {
            rpc_xdr_destroy(&x);
            throw;
        }
    }
    rpc_xdr_destroy(&x);
    return ok ? 0 : RIV5_LOG_CONV;
}

// The reverse of encode_update. On success the parts of upd are allocated memory, which the caller
// gives back with ulog_free_update.
riv5_error_code decode_update(const unsigned char *p, size_t n, kdb_incr_update_t *upd)
{
    // XDR decoding allocates wherever it finds a null pointer and writes through any other, so the
    // structure must start out zeroed.
    memset(upd, 0, sizeof(*upd));
    // The stream takes its size as an unsigned int; a larger n would be cut by the cast.
    if (n > 0xffffffffu)
        return RIV5_LOG_CORRUPT;
    RPC_XDR x;
    rpc_xdrmem_create(&x, reinterpret_cast<char *>(const_cast<unsigned char *>(p)),
                      static_cast<unsigned int>(n), RPC_XDR_DECODE);
    if (!xdr_kdb_incr_update_t(&x, upd)) {
        // A failed decode may have allocated some parts already. They are freed and the structure
        // zeroed again, so the caller may free it once more without harm.
        rpc_xdr_free(riv5int::xdr_proc<xdr_kdb_incr_update_t>, upd);
        memset(upd, 0, sizeof(*upd));
        return RIV5_LOG_CORRUPT;
    }
    return 0;
}

// Fills the update from the entry: the attributes go into v first, then into one array of the
// update. ENOMEM when an allocation fails; what was made so far stays in u and v for the caller
// to free.
riv5_error_code fill_update(const riv5_db_entry *e, bool nra, kdb_incr_update_t *u,
                            std::vector<kdbe_val_t> &v)
{
    add_attr(u, v, KDBE_ATTR_FLAGS).u.flags = static_cast<uint32_t>(e->attributes);
    add_attr(u, v, KDBE_MAX_LIFE).u.max_life = e->max_life;
    add_attr(u, v, KDBE_MAX_RENEW_LIFE).u.max_renew_life = e->max_renewable_life;
    add_attr(u, v, KDBE_PRINC_EXPIRE).u.princ_expire = static_cast<uint32_t>(e->expiration);
    add_attr(u, v, KDBE_PW_EXPIRE).u.pw_expire = static_cast<uint32_t>(e->pw_expiration);
    // The three lockout values go together and only on request; a receiver that gets none of them
    // keeps its own.
    if (nra) {
        add_attr(u, v, KDBE_LAST_SUCCESS).u.last_success = static_cast<uint32_t>(e->last_success);
        add_attr(u, v, KDBE_LAST_FAILED).u.last_failed = static_cast<uint32_t>(e->last_failed);
        add_attr(u, v, KDBE_FAIL_AUTH_COUNT).u.fail_auth_count = e->fail_auth_count;
    }
    if (!set_princ(add_attr(u, v, KDBE_PRINC).u.princ, e->princ))
        return ENOMEM;
    // kd stays usable through the key loop because no attribute is added until the keys are done.
    kdbe_val_t &kd = add_attr(u, v, KDBE_KEYDATA);
    if (!alloc_array(static_cast<size_t>(e->n_key_data), kd.u.keydata.val))
        return ENOMEM;
    for (int i = 0; i < e->n_key_data; i++) {
        const riv5_key_data &k = e->key_data[i];
        kdbe_key_t &o = kd.u.keydata.val[i];
        // Counted before its parts are made: the element is zeroed, so whatever it has gained by
        // the time of a failure is freed with it.
        kd.u.keydata.len = static_cast<uint32_t>(i + 1);
        int ver = k.key_data_ver;
        o.ver = ver;
        o.kvno = k.key_data_kvno;
        if (!alloc_array(static_cast<size_t>(ver), o.enctypes.val))
            return ENOMEM;
        // Set only after the array exists, since a length without an array would send the freeing
        // code through a null pointer.
        o.enctypes.len = static_cast<uint32_t>(ver);
        if (!alloc_array(static_cast<size_t>(ver), o.contents.val))
            return ENOMEM;
        o.contents.len = static_cast<uint32_t>(ver);
        for (int j = 0; j < ver; j++) {
            o.enctypes.val[j] = k.key_data_type[j];
            if (!set_str(o.contents.val[j], k.key_data_contents[j], k.key_data_length[j]))
                return ENOMEM;
        }
    }
    kdbe_val_t &tl = add_attr(u, v, KDBE_TL_DATA);
    size_t ntl = 0;
    // This count sizes the array that the second loop fills, so both loops must skip the same
    // elements.
    for (const riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next)
        if (t->tl_data_type != RIV5_TL_DB_ARGS)
            ntl++;
    if (!alloc_array(ntl, tl.u.tldata.val))
        return ENOMEM;
    for (const riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next) {
        if (t->tl_data_type == RIV5_TL_DB_ARGS)
            continue;
        kdbe_tl_t &o = tl.u.tldata.val[tl.u.tldata.len++];
        o.type = t->tl_data_type;
        if (!set_str(o.data, t->tl_data_contents, t->tl_data_length))
            return ENOMEM;
    }
    add_attr(u, v, KDBE_LEN).u.base_len = e->len;
    // All attributes are in by now: nine, or twelve with the lockout values. The array is made
    // last because the vector's size is only now final.
    if (!alloc_array(v.size(), u->update.val))
        return ENOMEM;
    u->update.len = static_cast<uint32_t>(v.size());
    // A plain byte copy, which moves the pointers and not what they point at. Nothing after it can
    // fail, so the parts never have two owners when an error is cleaned up.
    memcpy(u->update.val, v.data(), v.size() * sizeof(kdbe_val_t));
    v.clear();  // the update's array owns the attributes now
    return 0;
}

// Builds the update with its principal name and attributes. Whether it returns an error or throws,
// it leaves nothing allocated in u.
riv5_error_code conv_to_log(riv5_context ctx, riv5_db_entry *e, bool nra, kdb_incr_update_t *u)
{
    memset(u, 0, sizeof(*u));
    std::string name;
    RIV5_TRY(unparse(ctx, e->princ, name));
    if (!set_str(u->princ_name, name.data(), name.size()))
        return ENOMEM;
    std::vector<kdbe_val_t> v;
    // Frees the parts made so far; the vector keeps its own storage.
    auto drop = [&] {
        for (kdbe_val_t &a : v)
            rpc_xdr_free(riv5int::xdr_proc<xdr_kdbe_val_t>, &a);
        ulog_free_update(u);
    };
    riv5_error_code code;
    // Adding to the vector may throw. The vector would free its own storage but not the strings
    // and arrays its attributes point to, hence the cleanup before the exception goes on.
    try {
        code = fill_update(e, nra, u, v);
    } catch (...) {
        drop();
        throw;
    }
    if (code != 0)
        drop();
    return code;
}

}  // namespace kdb

using namespace kdb;

extern "C" {

// Frees what the update points to, not the structure itself, which stays the caller's. It is
// zeroed afterwards, so a second call finds nothing to free.
void ulog_free_update(kdb_incr_update_t *upd)
{
    if (upd == nullptr)
        return;
    rpc_xdr_free(riv5int::xdr_proc<xdr_kdb_incr_update_t>, upd);
    memset(upd, 0, sizeof(*upd));
}

riv5_error_code ulog_conv_2logentry(riv5_context ctx, riv5_db_entry *entry,
                                    kdb_incr_update_t *upd)
{
    return guard([&]() -> riv5_error_code {
        if (entry == nullptr || entry->princ == nullptr || upd == nullptr)
            return EINVAL;
        // Any one of these bits brings all three lockout values into the update. An entry whose
        // mask has only KADM5_ATTRIBUTES is sent without them.
        bool nra = (entry->mask & (KADM5_LOAD | KADM5_LAST_SUCCESS | KADM5_LAST_FAILED |
                                   KADM5_FAIL_AUTH_COUNT)) != 0;
        return conv_to_log(ctx, entry, nra, upd);
    });
}

// Applies an update on top of the stored entry, or on a blank one if the principal is new. It
// stores nothing itself: the merged entry goes to the caller, with a mask of the fields that were
// set.
riv5_error_code ulog_conv_2dbentry(riv5_context ctx, riv5_db_entry **entry,
                                   kdb_incr_update_t *upd)
{
    return guard([&]() -> riv5_error_code {
        if (entry == nullptr || upd == nullptr)
            return EINVAL;
        *entry = nullptr;
        std::string name(upd->princ_name.val != nullptr ? upd->princ_name.val : "",
                         upd->princ_name.len);
        // The parser takes a C string and would stop at a NUL, so the entry of another principal
        // could be looked up.
        if (name.find('\0') != std::string::npos)
            return RIV5_LOG_CONV;
        riv5_principal parsed = nullptr;
        riv5_error_code code = riv5_parse_name(ctx, name.c_str(), &parsed);
        if (code != 0)
            return RIV5_LOG_CONV;
        riv5_db_entry *e = nullptr;
        code = riv5_db_get_principal(ctx, parsed, 0, &e);
        // A missing entry is the normal case for a new principal and goes on below; other errors
        // end the conversion.
        if (code != 0 && code != RIV5_KDB_NOENTRY) {
            riv5_free_principal(ctx, parsed);
            return code;
        }
        if (e == nullptr) {
            e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
            if (e == nullptr) {
                riv5_free_principal(ctx, parsed);
                return ENOMEM;
            }
            e->magic = RV5M_DB_ENTRY;
            e->len = RIV5_KDB_V1_BASE_LENGTH;
            // The new entry takes over the parsed name, so it is freed with the entry and not
            // here.
            e->princ = parsed;
            e->mask = KADM5_LOAD;  // a new entry: every field as sent
        } else {
            riv5_free_principal(ctx, parsed);
            // Cleared so that the mask ends up naming only the fields this update carries.
            e->mask = 0;
        }
        // Owns the entry through the loop, where many cases return early; it is disarmed just
        // before success.
        struct Free {
            riv5_db_entry *e;
            ~Free() { riv5_db_free_principal(nullptr, e); }
        } hold{e};
        riv5_timestamp mod_time = 0;
        riv5_principal mod_princ = nullptr;
        bool have_mod = false;
        for (uint32_t i = 0; i < upd->update.len; i++) {
            const kdbe_val_t &a = upd->update.val[i];
            // A field with no attribute in the update keeps its stored value. When an attribute
            // comes twice, the later one wins.
            switch (a.type) {
            case KDBE_ATTR_FLAGS:
                e->attributes = static_cast<riv5_flags>(a.u.flags);
                e->mask |= KADM5_ATTRIBUTES;
                break;
            case KDBE_MAX_LIFE:
                e->max_life = a.u.max_life;
                e->mask |= KADM5_MAX_LIFE;
                break;
            case KDBE_MAX_RENEW_LIFE:
                e->max_renewable_life = a.u.max_renew_life;
                e->mask |= KADM5_MAX_RLIFE;
                break;
            case KDBE_PRINC_EXPIRE:
                e->expiration = static_cast<riv5_timestamp>(a.u.princ_expire);
                e->mask |= KADM5_PRINC_EXPIRE_TIME;
                break;
            case KDBE_PW_EXPIRE:
                e->pw_expiration = static_cast<riv5_timestamp>(a.u.pw_expire);
                e->mask |= KADM5_PW_EXPIRATION;
                break;
            case KDBE_LAST_SUCCESS:
                e->last_success = static_cast<riv5_timestamp>(a.u.last_success);
                e->mask |= KADM5_LAST_SUCCESS;
                break;
            case KDBE_LAST_FAILED:
                e->last_failed = static_cast<riv5_timestamp>(a.u.last_failed);
                e->mask |= KADM5_LAST_FAILED;
                break;
            case KDBE_FAIL_AUTH_COUNT:
                e->fail_auth_count = a.u.fail_auth_count;
                e->mask |= KADM5_FAIL_AUTH_COUNT;
                break;
            case KDBE_PRINC: {
                riv5_principal p = nullptr;
                // The update's principal has no name type, so the type the entry already has is
                // kept.
                riv5_int32 type = e->princ != nullptr ? e->princ->type : RIV5_NT_PRINCIPAL;
                if ((code = make_princ(a.u.princ, type, &p)) != 0)
                    return code;
                // The old principal is freed only after the new one is complete, so a failure
                // leaves the entry with a valid name.
                riv5_free_principal(ctx, e->princ);
                e->princ = p;
                e->mask |= KADM5_PRINCIPAL;
                break;
            }
            case KDBE_KEYDATA:
                if ((code = replace_keys(e, a)) != 0)
                    return code;
                e->mask |= KADM5_KEY_DATA;
                break;
            case KDBE_TL_DATA:
                if ((code = replace_tl(e, a)) != 0)
                    return code;
                e->mask |= KADM5_TL_DATA;
                break;
            case KDBE_LEN:
                // Checked because the entry's length field is narrower than the update's: 65536
                // would become 0.
                if (a.u.base_len < 0 || a.u.base_len > 0xffff)
                    return RIV5_LOG_CONV;
                e->len = static_cast<riv5_ui_2>(a.u.base_len);
                break;
            case KDBE_MOD_PRINC:
                // Frees the one from an earlier attribute of this type, if there was one;
                // otherwise it is still null.
                riv5_free_principal(ctx, mod_princ);
                mod_princ = nullptr;
                if ((code = make_princ(a.u.mod_princ, RIV5_NT_PRINCIPAL, &mod_princ)) != 0)
                    return code;
                have_mod = true;
                break;
            case KDBE_MOD_TIME:
                mod_time = static_cast<riv5_timestamp>(a.u.mod_time);
                have_mod = true;
                break;
            case KDBE_PW_POLICY:
            case KDBE_PW_POLICY_SWITCH:
            case KDBE_PW_HIST_KVNO:
            case KDBE_PW_HIST:
                // Changed in the tagged data at once, so a KDBE_TL_DATA attribute later in the
                // same update replaces it along with the rest of the list.
                if ((code = apply_admin(e, a)) != 0)
                    return code;
                break;
            case KDBE_PW_LAST_CHANGE:
                if ((code = riv5_dbe_update_last_pwd_change(
                         ctx, e, static_cast<riv5_timestamp>(a.u.pw_last_change))) != 0)
                    return code;
                break;
            default:
                break;  // carried elsewhere in this system's updates, or unknown
            }
        }
        // Time and principal share one tagged element but arrive as two attributes in either
        // order, so they are joined after the loop. This also keeps them from being lost to a
        // KDBE_TL_DATA attribute that follows them. A principal without a time is stored with time
        // 0.
        if (have_mod && mod_princ != nullptr) {
            code = riv5_dbe_update_mod_princ_data(ctx, e, mod_time, mod_princ);
            riv5_free_principal(ctx, mod_princ);
            if (code != 0)
                return code;
        } else {
            riv5_free_principal(ctx, mod_princ);
        }
        if (e->princ == nullptr)
            return RIV5_LOG_CONV;
        // Done last, as replace_keys keeps the keys in the order the update had them.
        sort_key_data(e);
        *entry = e;
        // The entry is the caller's now; without this, hold would free it on return.
        hold.e = nullptr;
        return 0;
    });
}

}  // extern "C"
