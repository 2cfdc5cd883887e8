// The TGS request header: the AP-REQ in PA-TGS-REQ, the ticket-granting ticket it carries, the
// key of that ticket's server, the request-body checksum and the lineage of the client.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include <riv5/ap.h>
#include <riv5/authdata.h>
#include <riv5/klog.h>
#include <riv5/riv5_err.h>
#include <riv5int/i18n.h>
#if __has_include(<riv5/kdb_err.h>)
#include <riv5/kdb_err.h>
#endif

#include "kdc_tgs.h"
#include "logfmt.h"

namespace {

// Authenticates a TGS request and hands back its ticket, server entry and keys.
// kdc_process_tgs_req takes the AP-REQ out of the pa-data and has kdc_rd_ap_req decrypt it; that
// helper loads the server entry with kdc_get_server_key and fetches candidate keys with
// find_server_key. The decrypted authenticator then supplies the subkey and the checksum, which
// comp_cksum compares with the request body using the ticket's session key. Results go to the
// caller, who frees them, except the pa-data element, which still belongs to the request.
riv5_pa_data *find_padata(riv5_pa_data **list, riv5_preauthtype type)
{
    for (riv5_pa_data **p = list; p != nullptr && *p != nullptr; p++) {
        if ((*p)->pa_type == type)
            return *p;
    }
    return nullptr;
}

bool has_fx_armor(riv5_context ctx, riv5_authdata **ticket_ad, riv5_authdata **auth_ad)
{
    // Both lists are searched, because either the ticket or the authenticator can carry the armor
    // element.
    riv5_authdata **found = nullptr;
    if (riv5_find_authdata(ctx, ticket_ad, auth_ad, RIV5_AUTHDATA_FX_ARMOR, &found) != 0)
        return false;
    const bool any = found != nullptr;
    riv5_free_authdata(ctx, found);
    return any;
}

// True when the principal is a ticket-granting principal of the realm's own realm.
bool is_local_tgs_principal(realm_data *realm, riv5_const_principal princ)
{
    // The middle test is needed because krbtgt/B@A is itself a principal of realm A although its
    // key is shared with realm B.
    return riv5_is_tgs_principal(princ) && !is_cross_tgs_principal(princ) &&
           is_local_principal(realm, princ);
}

// Decrypts the ticket and the authenticator, trying older key versions of the server when the
// ticket names none.
riv5_error_code kdc_rd_ap_req(realm_data *realm, riv5_ap_req *apreq, riv5_auth_context ac,
                              riv5_db_entry **server, riv5_keyblock **tgskey,
                              riv5_ticket **ticket_out)
{
    riv5_context ctx = realm->realm_context;
    riv5_ticket *ticket = apreq->ticket;
    riv5_enctype search_enctype = ticket->enc_part.enctype;
    bool match_enctype = true;
    // For the local TGS, -1 accepts a key of any encryption type and also skips the type
    // comparison in find_server_key. For other servers the key has to suit the ticket's type.
    if (is_local_tgs_principal(realm, ticket->server)) {
        search_enctype = -1;
        match_enctype = false;
    }

    // Asks for the entry alone; the loop below fetches the key, as it may need several versions.
    riv5_error_code ret = kdc_get_server_key(realm, ticket, 0, match_enctype, server, nullptr,
                                             nullptr);
    if (ret != 0)
        return ret;

    riv5_kvno kvno = ticket->enc_part.kvno;
    // Makes at most three attempts. If the ticket names no version and the first lookup finds
    // version 5, then 5, 4 and 3 are tried, and the last error is returned if all fail.
    for (int tries = 0; tries < 3; tries++) {
        riv5_free_keyblock(ctx, *tgskey);
        *tgskey = nullptr;
        riv5_kvno used = 0;
        ret = find_server_key(realm, *server, search_enctype, kvno, tgskey, &used);
        // A version that cannot be found ends the search with the lookup's error.
        if (ret != 0)
            break;
        // Makes the library decrypt the ticket with exactly this key instead of choosing one from
        // the keytab.
        ret = riv5_auth_con_setuseruserkey(ctx, ac, *tgskey);
        if (ret != 0)
            return ret;
        // The library takes a pointer to the context pointer, so it gets a copy and the caller's
        // ac stays unchanged.
        riv5_auth_context acp = ac;
        riv5_free_ticket(ctx, *ticket_out);
        *ticket_out = nullptr;
        ret = riv5_rd_req_decoded_anyflag(ctx, &acp, apreq, ticket->server, realm->realm_keytab,
                                          nullptr, ticket_out);
        // Stops on success, or when the ticket names a version, since another key could not be the
        // right one. It also stops at version 1: going down to 0 would mean no version and start
        // again from an unrestricted lookup.
        if (ret == 0 || ticket->enc_part.kvno != 0 || used <= 1)
            break;
        kvno = used - 1;
    }
    return ret;
}

}  // namespace

bool is_cross_tgs_principal(riv5_const_principal princ)
{
    if (!riv5_is_tgs_principal(princ))
        return false;
    const riv5_data &inst = princ->data[1];
    return inst.length != princ->realm.length ||
           std::memcmp(inst.data, princ->realm.data, inst.length) != 0;
}

riv5_error_code comp_cksum(riv5_context ctx, const riv5_data *source, const riv5_ticket *ticket,
                           const riv5_checksum *cksum)
{
    if (!riv5_c_valid_cksumtype(cksum->checksum_type))
        return RIV5KDC_ERR_SUMTYPE_NOSUPP;
    // A checksum that is not collision-proof could match a different body as well, so it cannot
    // tie the request to the authenticator.
    if (!riv5_c_is_coll_proof_cksum(cksum->checksum_type))
        return RIV5KRB_AP_ERR_INAPP_CKSUM;
    riv5_boolean valid = FALSE;
    riv5_error_code ret = riv5_c_verify_checksum(ctx, ticket->enc_part2->session,
                                                 RIV5_KEYUSAGE_TGS_REQ_AUTH_CKSUM, source, cksum,
                                                 &valid);
    if (ret != 0)
        return ret;
    // A mismatch is reported through valid while the call itself returns 0, so both results must
    // be tested.
    return valid ? 0 : RIV5KRB_AP_ERR_BAD_INTEGRITY;
}

// Finds and decrypts one key of the server. On success the caller owns *key_out; on failure it is
// null. A kvno of 0 puts no restriction on the version.
riv5_error_code find_server_key(realm_data *realm, riv5_db_entry *server, riv5_enctype enctype,
                                riv5_kvno kvno, riv5_keyblock **key_out, riv5_kvno *kvno_out)
{
    riv5_context ctx = realm->realm_context;
    *key_out = nullptr;
    riv5_key_data *kd = nullptr;
    riv5_error_code ret = riv5_dbe_find_enctype(ctx, server, enctype, -1,
                                                kvno != 0 ? riv5_int32(kvno) : -1, &kd);
    if (ret != 0)
        return ret;
    if (kd == nullptr)
        return RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN;
    auto *key = static_cast<riv5_keyblock *>(std::calloc(1, sizeof(riv5_keyblock)));
    if (key == nullptr)
        return ENOMEM;
    ret = kdc_decrypt_entry_key(realm, server, kd, key);
    if (ret != 0) {
        // Decryption failed, so only the structure is released. Once the key has contents,
        // riv5_free_keyblock is needed instead.
        std::free(key);
        return ret;
    }
    // Different encryption types can share one kind of key, so a similar type is accepted and the
    // key is relabelled with the requested type. A dissimilar one is refused.
    if (enctype != -1) {
        riv5_boolean similar = FALSE;
        ret = riv5_c_enctype_compare(ctx, enctype, key->enctype, &similar);
        if (ret != 0 || !similar) {
            riv5_free_keyblock(ctx, key);
#ifdef RIV5_KDB_NO_PERMITTED_KEY
            return ret != 0 ? ret : RIV5_KDB_NO_PERMITTED_KEY;
#else
            return ret != 0 ? ret : RIV5KDC_ERR_ETYPE_NOSUPP;
#endif
        }
        key->enctype = enctype;
    }
    *key_out = key;
    // Reports the version really found, which kdc_rd_ap_req needs to step down to the next older
    // one.
    if (kvno_out != nullptr)
        *kvno_out = kd->key_data_kvno;
    return 0;
}

// Loads the ticket's server entry and, if key_out is given, a key matching the ticket. The caller
// owns the entry on success; on failure *server_out is null.
riv5_error_code kdc_get_server_key(realm_data *realm, riv5_ticket *ticket, unsigned int flags,
                                   bool match_enctype, riv5_db_entry **server_out,
                                   riv5_keyblock **key_out, riv5_kvno *kvno_out)
{
    riv5_context ctx = realm->realm_context;
    *server_out = nullptr;
    const riv5_enctype search_enctype = match_enctype ? ticket->enc_part.enctype : -1;
    const riv5_kvno search_kvno = ticket->enc_part.kvno;

    riv5_db_entry *server = nullptr;
    riv5_error_code ret = riv5_db_get_principal(ctx, ticket->server, flags, &server);
    if (ret == RIV5_KDB_NOENTRY) {
        char *sname = nullptr;
        if (riv5_unparse_name(ctx, ticket->server, &sname) == 0) {
            // The name comes from the request, so its length is limited before it is logged. If it
            // cannot be unparsed, the log line is skipped and the same error is returned.
            limit_string(sname);
            riv5_klog_syslog(LOG_ERR, _("TGS_REQ: UNKNOWN SERVER: server='%s'"), sname);
            riv5_free_unparsed_name(ctx, sname);
        }
        return RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN;
    }
    if (ret != 0)
        return ret;
    // A principal that may not act as a server is reported just like one that does not exist.
    if (server->attributes & (RIV5_KDB_DISALLOW_SVR | RIV5_KDB_DISALLOW_ALL_TIX)) {
        riv5_db_free_principal(ctx, server);
        return RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN;
    }
    if (key_out != nullptr) {
        ret = find_server_key(realm, server, search_enctype, search_kvno, key_out, kvno_out);
        if (ret != 0) {
            riv5_db_free_principal(ctx, server);
            return ret;
        }
    }
    *server_out = server;
    return 0;
}

// The outputs are cleared before the first check, so they are null after any failure.
riv5_error_code kdc_process_tgs_req(realm_data *realm, riv5_kdc_req *request,
                                    const riv5_fulladdr *from, riv5_data *pkt,
                                    riv5_ticket **ticket_out, riv5_db_entry **krbtgt_out,
                                    riv5_keyblock **tgskey, riv5_keyblock **subkey,
                                    riv5_pa_data **pa_tgs_req)
{
    riv5_context ctx = realm->realm_context;
    *krbtgt_out = nullptr;
    *tgskey = nullptr;
    *ticket_out = nullptr;
    *subkey = nullptr;
    *pa_tgs_req = nullptr;

    riv5_pa_data *tmppa = find_padata(request->padata, RIV5_PADATA_AP_REQ);
    if (tmppa == nullptr)
        return RIV5KDC_ERR_PADATA_TYPE_NOSUPP;

    // Borrows the element's bytes for decoding; there is nothing to free.
    riv5_data scratch{};
    scratch.length = tmppa->length;
    scratch.data = reinterpret_cast<char *>(tmppa->contents);
    riv5_ap_req *apreq = nullptr;
    riv5_error_code ret = decode_riv5_ap_req(&scratch, &apreq);
    if (ret != 0)
        return ret;

    // Declared before the first goto, because C++ does not allow a jump past an initialised
    // variable. For the same reason foreign gets its value later.
    riv5_auth_context ac = nullptr;
    riv5_authenticator *authenticator = nullptr;
    riv5_db_entry *krbtgt = nullptr;
    riv5_ticket *ticket = nullptr;
    riv5_data *scratch_body = nullptr;
    riv5_data body{};
    bool foreign;

    // The ticket has to be encrypted in the server's own key, and this exchange gives no AP-REP,
    // so neither option is accepted.
    if (apreq->ap_options & (AP_OPTS_USE_SESSION_KEY | AP_OPTS_MUTUAL_REQUIRED)) {
        riv5_klog_syslog(LOG_INFO, _("TGS_REQ: SESSION KEY or MUTUAL"));
        ret = RIV5KDC_ERR_POLICY;
        goto cleanup;
    }

    // The server name is in the clear part of the ticket, so this is known before decryption. The
    // lineage check below uses it.
    foreign = !is_local_principal(realm, apreq->ticket->server);

    ret = riv5_auth_con_init(ctx, &ac);
    if (ret != 0)
        goto cleanup;
    ret = riv5_auth_con_setflags(ctx, ac, 0);
    if (ret != 0)
        goto cleanup;
    // Registers the sender's address as the remote one; without from, none is set.
    ret = riv5_auth_con_setaddrs(ctx, ac, nullptr,
                                 from != nullptr ? from->address : nullptr);
    if (ret != 0)
        goto cleanup;

    ret = kdc_rd_ap_req(realm, apreq, ac, &krbtgt, tgskey, &ticket);
    if (ret != 0)
        goto cleanup;

    // An invalid ticket may be used for one purpose, a request to validate it.
    if ((ticket->enc_part2->flags & TKT_FLG_INVALID) &&
        !(request->kdc_options & KDC_OPT_VALIDATE)) {
        ret = RIV5KRB_AP_ERR_TKT_INVALID;
        goto cleanup;
    }

    ret = riv5_auth_con_getrecvsubkey(ctx, ac, subkey);
    if (ret != 0)
        goto cleanup;
    ret = riv5_auth_con_getauthenticator(ctx, ac, &authenticator);
    if (ret != 0)
        goto cleanup;

    // Can be tested only now, as both lists come from encrypted parts.
    if (has_fx_armor(ctx, ticket->enc_part2->authorization_data,
                     authenticator->authorization_data)) {
        riv5_set_error_message(ctx, RIV5KDC_ERR_POLICY, "ticket valid only as FAST armor");
        ret = RIV5KDC_ERR_POLICY;
        goto cleanup;
    }

    // Must precede comp_cksum, which reads the checksum without testing for null.
    if (authenticator->checksum == nullptr) {
        ret = RIV5KRB_AP_ERR_INAPP_CKSUM;
        goto cleanup;
    }

    // Another realm cannot vouch for a client of this realm.
    if (foreign && find_padata(request->padata, RIV5_PADATA_FOR_USER) == nullptr &&
        is_local_principal(realm, ticket->enc_part2->client)) {
        // For example, realm A refuses a ticket for user@A issued by realm B, unless the request
        // carries PA-FOR-USER.
        riv5_klog_syslog(LOG_INFO, _("PROCESS_TGS: failed lineage check"));
        ret = RIV5KDC_ERR_POLICY;
        goto cleanup;
    }

    // The checksum covers the body as the client sent it; a body this daemon cannot locate or
    // that fails is checked again over the library's own encoding.
    ret = -1;
    // Field 4 of a KDC-REQ is the request body. If it is not found, the initial -1 leads into the
    // second check, which always replaces that value.
    if (fetch_asn1_field(pkt, 1, 4, &body) == 0)
        ret = comp_cksum(ctx, &body, ticket, authenticator->checksum);
    if (ret != 0) {
        ret = encode_riv5_kdc_req_body(request, &scratch_body);
        if (ret == 0)
            ret = comp_cksum(ctx, scratch_body, ticket, authenticator->checksum);
        riv5_free_data(ctx, scratch_body);
        if (ret != 0)
            goto cleanup;
    }

    *pa_tgs_req = tmppa;
    *krbtgt_out = krbtgt;
    // Ownership has passed to the caller; clearing the local keeps the shared cleanup from freeing
    // the entry, and the ticket is handled likewise.
    krbtgt = nullptr;
    *ticket_out = ticket;
    ticket = nullptr;

cleanup:
    // Both keys are written straight to the caller's pointers, so a late failure must release them
    // here. The entry and ticket are still in locals and are freed below.
    if (ret != 0) {
        riv5_free_keyblock(ctx, *tgskey);
        *tgskey = nullptr;
        riv5_free_keyblock(ctx, *subkey);
        *subkey = nullptr;
    }
    riv5_free_authenticator(ctx, authenticator);
    if (ac != nullptr)
        riv5_auth_con_free(ctx, ac);
    riv5_db_free_principal(ctx, krbtgt);
    riv5_free_ticket(ctx, ticket);
    riv5_free_ap_req(ctx, apreq);
    return ret;
}
