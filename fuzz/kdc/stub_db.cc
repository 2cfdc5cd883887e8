// A stub of the database library for the dispatch fuzz target: three principals of the realm
// FUZZ.REALM held in memory, keys stored in the clear (the stub's "master key" decryption is a
// copy).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/kdb.h>
#include <riv5/kdb_err.h>
#include <riv5/riv5pl_err.h>

#include "kdc_util.h"
#include "stub_db.h"

namespace {

// Answers the KDC's database calls from a fixed table, so no database file or master key is
// needed. A lookup unparses the wanted name, matches it as text and builds a fresh entry, which
// the caller gives back through riv5_db_free_principal. Each key is one byte repeated, and
// decrypting it is a copy; stub_db_key hands out the same keys. Policy, delegation and signing
// calls report that they are not supported. stub_realm_setup comes before all this, as it makes
// the context and realm that the KDC code works with.
struct StubPrincipal {
    const char *name;
    riv5_flags attributes;
};

// Names are compared with strcmp, so they must be spelled just as riv5_unparse_name prints them,
// realm included. Only puser demands pre-authentication.
const StubPrincipal principals[] = {
    {"user@FUZZ.REALM", 0},
    {"puser@FUZZ.REALM", RIV5_KDB_REQUIRES_PRE_AUTH},
    {"krbtgt/FUZZ.REALM@FUZZ.REALM", 0},
};

// The position in this list decides the key bytes, here and in stub_db_key. Reordering it changes
// the keys, and data sealed under the old ones no longer decrypts.
const riv5_enctype key_enctypes[] = {ENCTYPE_AES256_CTS_HMAC_SHA1_96, ENCTYPE_ARCFOUR_HMAC};

// Index 0 gives keys of 0x40 bytes, index 1 keys of 0x41 bytes.
unsigned char key_byte(int i) { return static_cast<unsigned char>(0x40 + i); }

riv5_db_entry *make_entry(riv5_context ctx, const StubPrincipal &p)
{
    auto *e = static_cast<riv5_db_entry *>(std::calloc(1, sizeof(riv5_db_entry)));
    if (e == nullptr)
        return nullptr;
    e->len = 38;
    e->attributes = p.attributes;
    // One day, and below it seven days, in seconds: the same limits stub_realm_setup gives the
    // realm.
    e->max_life = 86400;
    e->max_renewable_life = 604800;
    if (riv5_parse_name(ctx, p.name, &e->princ) != 0) {
        std::free(e);
        return nullptr;
    }
    const int n = sizeof(key_enctypes) / sizeof(key_enctypes[0]);
    // The zeroing matters: the second contents slot stays null, and riv5_db_free_principal frees
    // both slots.
    e->key_data = static_cast<riv5_key_data *>(std::calloc(n, sizeof(riv5_key_data)));
    e->n_key_data = n;
    for (int i = 0; i < n && e->key_data != nullptr; i++) {
        // 16 bytes for RC4 and 32 for AES-256, the same choice as in stub_db_key.
        size_t len = key_enctypes[i] == ENCTYPE_ARCFOUR_HMAC ? 16 : 32;
        riv5_key_data &kd = e->key_data[i];
        // Version 1 means that only the first slot, the key, is in use and no salt is stored.
        kd.key_data_ver = 1;
        kd.key_data_kvno = 1;
        kd.key_data_type[0] = static_cast<riv5_int16>(key_enctypes[i]);
        kd.key_data_length[0] = static_cast<riv5_ui_2>(len);
        kd.key_data_contents[0] = static_cast<riv5_octet *>(std::malloc(len));
        if (kd.key_data_contents[0] != nullptr)
            std::memset(kd.key_data_contents[0], key_byte(i), len);
    }
    return e;
}

}  // namespace

extern "C" {

// The flags argument is ignored. Each hit allocates a new entry, so a caller may change or free
// its own without touching the table.
riv5_error_code riv5_db_get_principal(riv5_context ctx, riv5_const_principal search_for,
                                      unsigned int, riv5_db_entry **entry)
{
    *entry = nullptr;
    char *name = nullptr;
    riv5_error_code ret = riv5_unparse_name(ctx, search_for, &name);
    if (ret != 0)
        return ret;
    for (const StubPrincipal &p : principals) {
        if (std::strcmp(p.name, name) == 0) {
            riv5_free_unparsed_name(ctx, name);
            *entry = make_entry(ctx, p);
            return *entry != nullptr ? 0 : ENOMEM;
        }
    }
    riv5_free_unparsed_name(ctx, name);
    // An unknown name is told apart from a lack of memory, which gives ENOMEM.
    return RIV5_KDB_NOENTRY;
}

// Accepts null. Frees just what make_entry allocates: both contents slots, the key array, the name
// and the entry.
void riv5_db_free_principal(riv5_context ctx, riv5_db_entry *entry)
{
    if (entry == nullptr)
        return;
    for (int i = 0; i < entry->n_key_data; i++) {
        std::free(entry->key_data[i].key_data_contents[0]);
        std::free(entry->key_data[i].key_data_contents[1]);
    }
    std::free(entry->key_data);
    riv5_free_principal(ctx, entry->princ);
    std::free(entry);
}

// Works as a cursor: the search begins at *start and leaves it just past the match, so repeated
// calls walk the keys. With ktype and stype -1 and *start 0, the first call gives the AES key and
// sets 1, the second gives RC4 and sets 2, and the third finds nothing. The key version asked for
// is ignored.
riv5_error_code riv5_dbe_search_enctype(riv5_context, riv5_db_entry *entry, riv5_int32 *start,
                                        riv5_int32 ktype, riv5_int32 stype, riv5_int32,
                                        riv5_key_data **kdatap)
{
    for (riv5_int32 i = *start; i < entry->n_key_data; i++) {
        riv5_key_data *kd = &entry->key_data[i];
        if (ktype != -1 && kd->key_data_type[0] != ktype)
            continue;
        // Keys here have the normal salt only, so a request for another salt type matches none of
        // them.
        if (stype != -1 && stype != RIV5_KDB_SALTTYPE_NORMAL)
            continue;
        *start = i + 1;
        *kdatap = kd;
        return 0;
    }
    *start = entry->n_key_data;
    return RIV5_KDB_NO_MATCHING_KEY;
}

// Starts a new search at 0 each time, so it gives the first matching key.
riv5_error_code riv5_dbe_find_enctype(riv5_context ctx, riv5_db_entry *entry, riv5_int32 ktype,
                                      riv5_int32 stype, riv5_int32 kvno,
                                      riv5_key_data **kdatap)
{
    riv5_int32 start = 0;
    return riv5_dbe_search_enctype(ctx, entry, &start, ktype, stype, kvno, kdatap);
}

// The master key is ignored because the stored bytes are already clear. The caller owns the copy
// placed in dbkey.
riv5_error_code riv5_dbe_decrypt_key_data(riv5_context, const riv5_keyblock *,
                                          const riv5_key_data *key_data, riv5_keyblock *dbkey,
                                          riv5_keysalt *keysalt)
{
    dbkey->enctype = key_data->key_data_type[0];
    dbkey->length = key_data->key_data_length[0];
    dbkey->contents = static_cast<riv5_octet *>(std::malloc(dbkey->length));
    if (dbkey->contents == nullptr)
        return ENOMEM;
    std::memcpy(dbkey->contents, key_data->key_data_contents[0], dbkey->length);
    if (keysalt != nullptr)
        std::memset(keysalt, 0, sizeof(*keysalt));
    return 0;
}

// The salt comes from the principal's name alone; the key data is not consulted.
riv5_error_code riv5_dbe_compute_salt(riv5_context ctx, const riv5_key_data *,
                                      riv5_const_principal princ, riv5_int16 *salttype_out,
                                      riv5_data **salt_out)
{
    *salttype_out = RIV5_KDB_SALTTYPE_NORMAL;
    *salt_out = static_cast<riv5_data *>(std::calloc(1, sizeof(riv5_data)));
    if (*salt_out == nullptr)
        return ENOMEM;
    riv5_error_code ret = riv5_principal2salt(ctx, princ, *salt_out);
    // On failure the holder is freed and the output cleared, so the caller has nothing to release.
    if (ret != 0) {
        std::free(*salt_out);
        *salt_out = nullptr;
    }
    return ret;
}

// Success with a null value: no entry has string attributes.
riv5_error_code riv5_dbe_get_string(riv5_context, riv5_db_entry *, const char *, char **value)
{
    *value = nullptr;
    return 0;
}

void riv5_dbe_free_string(riv5_context, char *value) { std::free(value); }

// Zero length with null contents, returned as success, says that the entry has no such element.
riv5_error_code riv5_dbe_lookup_tl_data(riv5_context, riv5_db_entry *, riv5_tl_data *ret_tl)
{
    ret_tl->tl_data_length = 0;
    ret_tl->tl_data_contents = nullptr;
    return 0;
}

// Neither allows nor denies the request; it reports that the database offers no such check.
riv5_error_code riv5_db_check_policy_as(riv5_context, struct _riv5_kdc_req *, riv5_db_entry *,
                                        riv5_db_entry *, riv5_timestamp, const char **,
                                        riv5_pa_data ***)
{
    return RIV5_PLUGIN_OP_NOTSUPP;
}

void riv5_db_audit_as_req(riv5_context, struct _riv5_kdc_req *, riv5_db_entry *,
                          riv5_db_entry *, riv5_timestamp, riv5_error_code)
{
}

void riv5_db_begin_audit_batch(riv5_context) {}

riv5_error_code riv5_db_end_audit_batch(riv5_context)
{
    return 0;
}

riv5_error_code riv5_db_check_policy_tgs(riv5_context, struct _riv5_kdc_req *, riv5_db_entry *,
                                         struct _riv5_ticket *, const char **, riv5_pa_data ***)
{
    return RIV5_PLUGIN_OP_NOTSUPP;
}

riv5_error_code riv5_db_check_allowed_to_delegate(riv5_context, riv5_const_principal,
                                                  const riv5_db_entry *, riv5_const_principal)
{
    return RIV5_PLUGIN_OP_NOTSUPP;
}

riv5_error_code riv5_db_check_transited_realms(riv5_context, const riv5_data *,
                                               const riv5_data *, const riv5_data *)
{
    return RIV5_PLUGIN_OP_NOTSUPP;
}

riv5_error_code riv5_db_open(riv5_context, char **, int) { return 0; }
riv5_error_code riv5_db_fini(riv5_context) { return 0; }
riv5_error_code riv5_db_refresh_config(riv5_context) { return 0; }

riv5_error_code riv5_db_setup_mkey_name(riv5_context ctx, const char *keyname,
                                        const char *realm, char **fullname,
                                        riv5_principal *principal)
{
    if (fullname != nullptr)
        *fullname = nullptr;
    std::string name = std::string(keyname != nullptr ? keyname : "K/M") + "@" + realm;
    return riv5_parse_name(ctx, name.c_str(), principal);
}

// There is no master key to read, and none is needed for clear keys.
riv5_error_code riv5_db_fetch_mkey(riv5_context, riv5_principal, riv5_enctype, riv5_boolean,
                                   riv5_boolean, char *, riv5_kvno *, riv5_data *,
                                   riv5_keyblock *)
{
    return RIV5_KDB_CANTREAD_STORED;
}

riv5_error_code riv5_db_fetch_mkey_list(riv5_context, riv5_principal, const riv5_keyblock *)
{
    return RIV5_KDB_NOMASTERKEY;
}

riv5_error_code riv5_ktkdb_resolve(riv5_context, const char *, struct _riv5_kt **kt)
{
    *kt = nullptr;
    return ENOMEM;
}

}  // extern "C"

// The stub realm's clear keys, for seeds that carry encrypted timestamps.
void stub_db_key(int index, riv5_keyblock *out)
{
    // The index must be 0 (AES-256) or 1 (RC4); it is not checked. The caller frees the contents,
    // which are null if memory ran out.
    out->enctype = key_enctypes[index];
    out->length = key_enctypes[index] == ENCTYPE_ARCFOUR_HMAC ? 16 : 32;
    out->contents = static_cast<riv5_octet *>(std::malloc(out->length));
    if (out->contents != nullptr)
        std::memset(out->contents, key_byte(index), out->length);
}

riv5_error_code riv5_db_sign_authdata(riv5_context, unsigned int, riv5_const_principal,
                                      riv5_db_entry *, riv5_db_entry *, riv5_db_entry *,
                                      riv5_keyblock *, riv5_keyblock *, riv5_keyblock *,
                                      riv5_keyblock *, riv5_timestamp, riv5_authdata **,
                                      riv5_authdata ***)
{
    return RIV5_PLUGIN_OP_NOTSUPP;
}

void stub_realm_setup(realm_data *realm, kdc_handle *handle, realm_data **list)
{
    riv5_context ctx = nullptr;
    if (riv5_init_context(&ctx) != 0)
        std::abort();
    riv5_set_default_realm(ctx, "FUZZ.REALM");
    realm->realm_name = strdup("FUZZ.REALM");
    realm->realm_context = ctx;
    realm->realm_maxlife = 86400;
    realm->realm_maxrlife = 604800;
    realm->realm_reject_bad_transit = TRUE;
    realm->realm_assume_des_crc_sess = TRUE;
    // 10 is the length of FUZZ.REALM. The components end at a null pointer, cast because a
    // variadic call does not convert a bare null to the pointer type.
    if (riv5_build_principal(ctx, &realm->realm_tgsprinc, 10, "FUZZ.REALM", "krbtgt",
                             "FUZZ.REALM", static_cast<char *>(nullptr)) != 0)
        std::abort();
    // The handle keeps this pointer, so the caller's list must have room for one realm and live as
    // long as the handle.
    list[0] = realm;
    handle->kdc_realmlist = list;
    handle->kdc_numrealms = 1;
    handle->kdc_realm_slots = 1;
    // The realm and the handle share one context, so a clock or message set through one shows in
    // the other.
    handle->kdc_err_context = ctx;
}
