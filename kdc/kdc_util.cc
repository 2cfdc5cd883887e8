// Helpers shared by the request roads: session enctype choice, end times, pa-data lists,
// protected negotiation, raw fields, and message building with the codec and crypto libraries.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5/ap.h>
#include <riv5/riv5_err.h>
#include <riv5int/asn1.h>
#include <riv5int/support.h>

#include "kdc_util.h"

// A usable session_enctypes string on the entry decides alone: if it lists only AES types, RC4 is
// refused even when the server has an RC4 key. Without such a list the DES rules apply, and then
// the entry's own keys.
bool dbentry_supports_enctype(realm_data *realm, riv5_db_entry *server, riv5_enctype enctype)
{
    char *etypes_str = nullptr;
    riv5_error_code ret =
        riv5_dbe_get_string(realm->realm_context, server, "session_enctypes", &etypes_str);
    // A failed fetch is treated like a missing string, so the defaults further down apply and no
    // error is raised.
    if (ret == 0 && etypes_str != nullptr && *etypes_str != '\0') {
        // An empty, zero-terminated default list for the parser, so that the string is not merged
        // with any built-in set.
        static const riv5_enctype none[] = {0};
        riv5_enctype *list = nullptr;
        ret = riv5int_parse_enctype_list(realm->realm_context, "KDB-session_etypes", etypes_str,
                                         none, &list);
        riv5_dbe_free_string(realm->realm_context, etypes_str);
        // A string that fails to parse or yields no enctype falls through to the defaults; it does
        // not shut out every enctype.
        if (ret == 0 && list != nullptr && list[0] != 0) {
            bool found = false;
            for (riv5_enctype *e = list; *e != 0; e++) {
                if (*e == enctype)
                    found = true;
            }
            riv5_free_enctypes(realm->realm_context, list);
            return found;
        }
        riv5_free_enctypes(realm->realm_context, list);
    } else if (etypes_str != nullptr) {
        riv5_dbe_free_string(realm->realm_context, etypes_str);
    }

    // The realm flag alone settles this enctype; the server's keys are not consulted.
    if (enctype == ENCTYPE_DES_CBC_CRC)
        return realm->realm_assume_des_crc_sess != 0;
    // Reached only without a usable list, so an explicit session_enctypes entry is the one way to
    // get this enctype accepted.
    if (enctype == ENCTYPE_DES_CBC_MD5)
        return false;
    riv5_key_data *kd = nullptr;
    // Only the success of the lookup matters; the key data found is not used.
    return riv5_dbe_find_enctype(realm->realm_context, server, enctype, -1, 0, &kd) == 0;
}

// Walks the request's list in order, so the client's preference wins over the server's. With a
// first choice the server lacks and a second it supports, the second is returned. A result of 0
// means nothing matched, and callers must check for it.
riv5_enctype select_session_keytype(realm_data *realm, riv5_db_entry *server, int nktypes,
                                    const riv5_enctype *ktype)
{
    for (int i = 0; i < nktypes; i++) {
        if (!riv5_c_valid_enctype(ktype[i]))
            continue;
        if (!riv5_is_permitted_enctype(realm->realm_context, ktype[i]))
            continue;
        // Comes last because it may fetch and parse a string from the entry, while the two tests
        // above look only at the enctype and the context.
        if (dbentry_supports_enctype(realm, server, ktype[i]))
            return ktype[i];
    }
    return 0;
}

// The listed older enctypes give false, and any other enctype the crypto library knows gives true.
// A newly added enctype therefore counts as requiring it unless it is listed here.
bool enctype_requires_etype_info_2(riv5_enctype enctype)
{
    switch (enctype) {
    case ENCTYPE_DES_CBC_CRC:
    case ENCTYPE_DES_CBC_MD4:
    case ENCTYPE_DES_CBC_MD5:
    case ENCTYPE_DES3_CBC_RAW:
    case ENCTYPE_DES3_CBC_SHA1:
    case ENCTYPE_ARCFOUR_HMAC:
    case ENCTYPE_ARCFOUR_HMAC_EXP:
        return false;
    default:
        // Keeps unknown enctype numbers from being reported as true.
        return riv5_c_valid_enctype(enctype) != 0;
    }
}

// The client entry may be null, in which case 0 is passed as its maximum life; the server entry is
// read unconditionally and must exist.
void kdc_get_ticket_endtime(realm_data *realm, riv5_timestamp starttime,
                            riv5_timestamp endtime, riv5_timestamp till, riv5_db_entry *client,
                            riv5_db_entry *server, riv5_timestamp *out_endtime)
{
    *out_endtime = kdc_compute_endtime(starttime, endtime, till,
                                       client != nullptr ? client->max_life : 0,
                                       server->max_life, realm->realm_maxlife);
}

// Appends one element to a null-terminated array, which may start out null. With copy set, the
// contents are duplicated and pa is left alone; otherwise the contents move to the list and pa is
// emptied. On ENOMEM, pa is unchanged and *list is still a valid list with its old elements.
riv5_error_code add_pa_data_element(riv5_context, riv5_pa_data *pa, riv5_pa_data ***list,
                                    riv5_boolean copy)
{
    size_t count = 0;
    for (riv5_pa_data **p = *list; p != nullptr && *p != nullptr; p++)
        count++;
    // Two extra slots, for the new element and the terminator: a list of 2 becomes 4 slots, with
    // the element at index 2 and null at index 3. The old block stays valid in *list if this
    // fails.
    auto *grown = static_cast<riv5_pa_data **>(
        std::realloc(*list, (count + 2) * sizeof(riv5_pa_data *)));
    if (grown == nullptr)
        return ENOMEM;
    *list = grown;
    // realloc leaves new slots uninitialised. Both are cleared now because the allocations below
    // can still fail, after *list already points to the grown array.
    grown[count] = nullptr;
    grown[count + 1] = nullptr;

    auto *elem = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
    if (elem == nullptr)
        return ENOMEM;
    elem->pa_type = pa->pa_type;
    elem->length = pa->length;
    if (copy) {
        // Empty contents stay null from calloc, which avoids a zero-size malloc whose null result
        // would look like a failure.
        if (pa->length > 0) {
            elem->contents = static_cast<riv5_octet *>(std::malloc(pa->length));
            if (elem->contents == nullptr) {
                std::free(elem);
                return ENOMEM;
            }
            std::memcpy(elem->contents, pa->contents, pa->length);
        }
    } else {
        // Ownership moves here, after the last step that can fail, so a caller that gets an error
        // still owns pa's contents.
        elem->contents = pa->contents;
        pa->contents = nullptr;
        pa->length = 0;
    }
    grown[count] = elem;
    return 0;
}

// Does nothing and returns 0 unless the request carries RIV5_PADATA_REQ_ENC_PA_REP. Otherwise it
// appends two elements: a checksum over the request packet made with the reply key, and an empty
// FAST marker. If the second append fails, the first element stays in the caller's list.
riv5_error_code kdc_handle_protected_negotiation(riv5_context ctx, const riv5_data *req_pkt,
                                                 const riv5_kdc_req *request,
                                                 const riv5_keyblock *reply_key,
                                                 riv5_pa_data ***out_enc_padata)
{
    bool present = false;
    for (riv5_pa_data **p = request->padata; p != nullptr && *p != nullptr; p++) {
        if ((*p)->pa_type == RIV5_PADATA_REQ_ENC_PA_REP)
            present = true;
    }
    if (!present)
        return 0;

    riv5_checksum checksum{};
    // req_pkt must be the request bytes as the client sent them, since the client can only verify
    // the checksum against its own copy.
    riv5_error_code ret = riv5_c_make_checksum(ctx, 0, reply_key, RIV5_KEYUSAGE_AS_REQ, req_pkt,
                                               &checksum);
    if (ret != 0)
        return ret;
    riv5_data *der = nullptr;
    ret = encode_riv5_checksum(&checksum, &der);
    // Released before ret is examined, so that success and failure both free it.
    riv5_free_checksum_contents(ctx, &checksum);
    if (ret != 0)
        return ret;
    riv5_pa_data pa{};
    pa.pa_type = RIV5_PADATA_REQ_ENC_PA_REP;
    pa.length = der->length;
    pa.contents = reinterpret_cast<riv5_octet *>(der->data);
    // The encoded bytes now belong to pa. Detaching them lets riv5_free_data release the wrapper
    // without freeing them.
    der->data = nullptr;
    der->length = 0;
    riv5_free_data(ctx, der);
    ret = add_pa_data_element(ctx, &pa, out_enc_padata, FALSE);
    if (ret != 0) {
        // A failed append has not taken the contents, so they are still owned here.
        std::free(pa.contents);
        return ret;
    }
    // Type only, with null contents and zero length: the presence of the element is the whole
    // message.
    riv5_pa_data fast{};
    fast.pa_type = RIV5_PADATA_FX_FAST;
    return add_pa_data_element(ctx, &fast, out_enc_padata, FALSE);
}

riv5_error_code fetch_asn1_field(const riv5_data *der, int level, int tag, riv5_data *field)
{
    return riv5int_asn1_find_field(der, level, tag, field);
}

// Compares realms only, so any principal name in the realm of the realm's ticket-granting
// principal counts as local.
bool is_local_principal(realm_data *realm, riv5_const_principal princ)
{
    return riv5_realm_compare(realm->realm_context, princ, realm->realm_tgsprinc) != 0;
}

// Returns the earlier of the two expirations, where 0 means not set: 0 and 500 give 500, 900 and
// 500 give 500, and two zeros give 0. The zero tests must come first, or an unset time would win
// as the smallest.
riv5_timestamp get_key_exp(riv5_db_entry *entry)
{
    if (entry->expiration == 0)
        return entry->pw_expiration;
    if (entry->pw_expiration == 0)
        return entry->expiration;
    return entry->expiration < entry->pw_expiration ? entry->expiration : entry->pw_expiration;
}

riv5_error_code kdc_mk_error(riv5_context ctx, const riv5_error *err, riv5_data *out)
{
    return riv5_mk_error(ctx, err, out);
}

riv5_error_code kdc_encrypt_tkt_part(riv5_context ctx, const riv5_keyblock *key,
                                     riv5_ticket *ticket)
{
    return riv5_encrypt_tkt_part(ctx, key, ticket);
}

// Clears *out before encoding, so it does not keep a stale pointer from the caller if the encoder
// fails without setting it.
riv5_error_code kdc_encode_kdc_rep(riv5_context ctx, riv5_msgtype type,
                                   const riv5_enc_kdc_rep_part *encpart, int using_subkey,
                                   const riv5_keyblock *reply_key, riv5_kdc_rep *rep,
                                   riv5_data **out)
{
    *out = nullptr;
    return riv5_encode_kdc_rep(ctx, type, encpart, using_subkey, reply_key, rep, out);
}
