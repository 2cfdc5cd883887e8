// S4U2Self and S4U2Proxy inside TGS processing: the user named in PA-FOR-USER or
// PA-S4U-X509-USER with their checksums, the reply pa-data of S4U2Self, and the delegation checks
// of an evidence ticket.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>
#include <riv5int/asn1.h>
#if __has_include(<riv5/rvas_err.h>)
#include <riv5/rvas_err.h>
#endif
#if __has_include(<riv5/kdb_err.h>)
#include <riv5/kdb_err.h>
#endif

#include "kdc_tgs.h"

namespace {

// Handles both halves of service-for-user delegation for the TGS code. For S4U2Self,
// kdc_process_s4u2self_req finds and verifies the pa-data that names the user, checks that the
// service asks for a ticket to itself, and holds a local user to the AS policy. The user record it
// produces is later passed to kdc_make_s4u2self_rep, which builds the signed answer. For
// S4U2Proxy, kdc_process_s4u2proxy_req checks the evidence ticket and then asks the database
// whether the delegation is allowed. The functions keep no state between calls and report failures
// through a return code, often with a status text for the log.
constexpr riv5_flags AS_INVALID_OPTIONS = 0x2802000B;
// Differs from AS_INVALID_OPTIONS in one bit, 0x00020000, which is refused for S4U2Self but
// allowed here.
constexpr riv5_flags S4U2PROXY_INVALID_OPTIONS = 0x2800000B;

// Gives the first element of the type, or null when there is none or the list itself is null. The
// result still belongs to the list.
riv5_pa_data *find_padata(riv5_pa_data **list, riv5_preauthtype type)
{
    for (riv5_pa_data **p = list; p != nullptr && *p != nullptr; p++) {
        if ((*p)->pa_type == type)
            return *p;
    }
    return nullptr;
}

// The result is a view of the pa-data's own bytes, so it must not be freed and is valid only as
// long as pa is.
riv5_data pa_contents(const riv5_pa_data *pa)
{
    riv5_data d{};
    d.length = pa->length;
    d.data = reinterpret_cast<char *>(pa->contents);
    return d;
}

riv5_error_code verify_for_user_checksum(riv5_context ctx, riv5_keyblock *key,
                                         riv5_pa_for_user *req)
{
    // An unkeyed checksum can be computed by anyone and would not show that the sender knows the
    // session key.
    if (!riv5_c_is_keyed_cksum(req->cksum.checksum_type))
        return RIV5KRB_AP_ERR_INAPP_CKSUM;
    riv5_data data{};
    riv5_error_code ret = riv5int_s4u_for_user_bytes(req->user, &req->auth_package, &data);
    if (ret != 0)
        return ret;
    riv5_boolean valid = FALSE;
    ret = riv5_c_verify_checksum(ctx, key, RIV5_KEYUSAGE_APP_DATA_CKSUM, &data, &req->cksum,
                                 &valid);
    std::free(data.data);
    // A mismatch comes back as success with valid left false, so both values have to be tested.
    if (ret == 0 && !valid)
        ret = RIV5KRB_AP_ERR_MODIFIED;
    return ret;
}

// Turns the older PA-FOR-USER form into the record used for PA-S4U-X509-USER, so that later code
// handles one type. Only the user name is filled in; nonce, options and checksum stay zero from
// calloc.
riv5_error_code kdc_process_for_user(realm_data *realm, riv5_pa_data *pa_data,
                                     riv5_keyblock *tgs_session,
                                     riv5_pa_s4u_x509_user **s4u_x509_user, const char **status)
{
    riv5_context ctx = realm->realm_context;
    riv5_data req_data = pa_contents(pa_data);
    riv5_pa_for_user *for_user = nullptr;
    riv5_error_code ret = decode_riv5_pa_for_user(&req_data, &for_user);
    if (ret != 0)
        return ret;
    ret = verify_for_user_checksum(ctx, tgs_session, for_user);
    if (ret != 0) {
        *status = "INVALID_S4U2SELF_CHECKSUM";
        riv5_free_pa_for_user(ctx, for_user);
        return ret;
    }
    auto *rec = static_cast<riv5_pa_s4u_x509_user *>(std::calloc(1, sizeof(**s4u_x509_user)));
    if (rec == nullptr) {
        riv5_free_pa_for_user(ctx, for_user);
        return ENOMEM;
    }
    rec->user_id.user = for_user->user;
    // The name has moved to rec. Without this, freeing for_user would also free the name that rec
    // now owns.
    for_user->user = nullptr;
    riv5_free_pa_for_user(ctx, for_user);
    *s4u_x509_user = rec;
    return 0;
}

riv5_error_code verify_s4u_x509_user_checksum(riv5_context ctx, riv5_keyblock *key,
                                              const riv5_data *req_data, riv5_int32 kdc_req_nonce,
                                              riv5_pa_s4u_x509_user *req)
{
    if (enctype_requires_etype_info_2(key->enctype) &&
        !riv5_c_is_keyed_cksum(req->cksum.checksum_type))
        return RIV5KRB_AP_ERR_INAPP_CKSUM;
    // The nonce ties the pa-data to this request, so a user id signed for another request with a
    // different nonce is refused.
    if (req->user_id.nonce != kdc_req_nonce)
        return RIV5KRB_AP_ERR_MODIFIED;
    riv5_data scratch{};
    // Takes the user id as the client encoded it, so that the checksum is first tested over the
    // bytes that were actually sent.
    if (fetch_asn1_field(req_data, 1, 0, &scratch) != 0)
#ifdef ASN1_PARSE_ERROR
        return ASN1_PARSE_ERROR;
#else
        return EINVAL;
#endif
    riv5_boolean valid = FALSE;
    riv5_error_code ret = riv5_c_verify_checksum(ctx, key, RIV5_KEYUSAGE_PA_S4U_X509_USER_REQUEST,
                                                 &scratch, &req->cksum, &valid);
    if (ret != 0)
        return ret;
    if (!valid) {
        // The client may have encoded the user id differently: try the library's encoding.
        riv5_data *der = nullptr;
        ret = encode_riv5_s4u_userid(&req->user_id, &der);
        if (ret != 0)
            return ret;
        ret = riv5_c_verify_checksum(ctx, key, RIV5_KEYUSAGE_PA_S4U_X509_USER_REQUEST, der,
                                     &req->cksum, &valid);
        riv5_free_data(ctx, der);
        if (ret != 0)
            return ret;
        if (!valid)
            return RIV5KRB_AP_ERR_MODIFIED;
    }
    return 0;
}

// Decodes straight into the caller's pointer. Once decoding has succeeded, each failure frees the
// record and sets the pointer back to null, so the caller never sees a rejected one.
riv5_error_code kdc_process_s4u_x509_user(riv5_context ctx, riv5_kdc_req *request,
                                          riv5_pa_data *pa_data, riv5_keyblock *tgs_subkey,
                                          riv5_keyblock *tgs_session,
                                          riv5_pa_s4u_x509_user **s4u_x509_user,
                                          const char **status)
{
    riv5_data req_data = pa_contents(pa_data);
    riv5_error_code ret = decode_riv5_pa_s4u_x509_user(&req_data, s4u_x509_user);
    if (ret != 0)
        return ret;
    // The subkey takes precedence when the client sent one. kdc_make_s4u2self_rep chooses in the
    // same way, so request and reply are signed with the same key.
    riv5_keyblock *key = tgs_subkey != nullptr ? tgs_subkey : tgs_session;
    ret = verify_s4u_x509_user_checksum(ctx, key, &req_data, request->nonce, *s4u_x509_user);
    if (ret != 0) {
        *status = "INVALID_S4U2SELF_CHECKSUM";
        riv5_free_pa_s4u_x509_user(ctx, *s4u_x509_user);
        *s4u_x509_user = nullptr;
        return ret;
    }
    // The user must be given by name: a missing or empty name is refused, and so is a request that
    // carries a certificate.
    if ((*s4u_x509_user)->user_id.user == nullptr ||
        (*s4u_x509_user)->user_id.user->length == 0 ||
        (*s4u_x509_user)->user_id.subject_cert.length != 0) {
        *status = "INVALID_S4U2SELF_REQUEST";
        riv5_free_pa_s4u_x509_user(ctx, *s4u_x509_user);
        *s4u_x509_user = nullptr;
        return RIV5KDC_ERR_C_PRINCIPAL_UNKNOWN;
    }
    return 0;
}

riv5_error_code check_allowed_to_delegate_to(riv5_context ctx, riv5_const_principal client,
                                             const riv5_db_entry *server,
                                             riv5_const_principal proxy)
{
    // These tests come before the database is asked, so no module can permit delegation to a
    // ticket-granting service or to a service outside the server's realm.
    if (riv5_is_tgs_principal(proxy) || !riv5_realm_compare(ctx, server->princ, proxy))
        return RIV5KDC_ERR_POLICY;
    riv5_error_code ret = riv5_db_check_allowed_to_delegate(ctx, client, server, proxy);
    // A module that cannot tell grants no right to delegate.
    return ret == RIV5_PLUGIN_OP_NOTSUPP ? RIV5KDC_ERR_POLICY : ret;
}

}  // namespace

// Returns 0 in three cases: no S4U2Self pa-data (both outputs null), a user of another realm (only
// the user record set), and a local user (both set). After an error past the decoding step the
// user record may still be set, so the caller has to release it then too.
riv5_error_code kdc_process_s4u2self_req(realm_data *realm, riv5_kdc_req *request,
                                         riv5_const_principal client, riv5_db_entry *server,
                                         riv5_keyblock *tgs_subkey, riv5_keyblock *tgs_session,
                                         riv5_timestamp kdc_time,
                                         riv5_pa_s4u_x509_user **s4u_x509_user,
                                         riv5_db_entry **princ_ptr, const char **status)
{
    riv5_context ctx = realm->realm_context;
    (void)server;
    *princ_ptr = nullptr;
    *s4u_x509_user = nullptr;

    riv5_error_code ret;
    // PA-S4U-X509-USER wins when both kinds are present; PA-FOR-USER is looked at only in its
    // absence.
    riv5_pa_data *pa = find_padata(request->padata, RIV5_PADATA_S4U_X509_USER);
    if (pa != nullptr) {
        ret = kdc_process_s4u_x509_user(ctx, request, pa, tgs_subkey, tgs_session, s4u_x509_user,
                                        status);
    } else {
        pa = find_padata(request->padata, RIV5_PADATA_FOR_USER);
        if (pa == nullptr)
            return 0;
        ret = kdc_process_for_user(realm, pa, tgs_session, s4u_x509_user, status);
    }
    if (ret != 0)
        return ret;

    // The service may ask only for a ticket to itself, and the name type decides how the names are
    // compared. A host-based name of two parts, such as host/a, matches the same name in another
    // realm; with any other number of parts the realm counts.
    int flags = 0;
    if (request->server->type == RIV5_NT_SRV_HST && request->server->length == 2)
        flags = RIV5_PRINCIPAL_COMPARE_IGNORE_REALM;
    else if (request->server->type == RIV5_NT_ENTERPRISE_PRINCIPAL)
        flags = RIV5_PRINCIPAL_COMPARE_ENTERPRISE;
    if (!riv5_principal_compare_flags(ctx, request->server, client, flags)) {
        *status = "INVALID_S4U2SELF_REQUEST";
        return RIV5KDC_ERR_C_PRINCIPAL_UNKNOWN;
    }
    if (request->kdc_options & AS_INVALID_OPTIONS) {
        *status = "INVALID AS OPTIONS";
        return RIV5KDC_ERR_BADOPTION;
    }

    riv5_principal user = (*s4u_x509_user)->user_id.user;
    // Such a user has no entry here to look up or check, so *princ_ptr stays null although the
    // call succeeds.
    if (!is_local_principal(realm, user))
        return 0;  // protocol transition for a user of another realm
    riv5_db_entry *princ = nullptr;
    ret = riv5_db_get_principal(ctx, user, RIV5_KDB_FLAG_INCLUDE_PAC, &princ);
    if (ret == RIV5_KDB_NOENTRY) {
        *status = "UNKNOWN_S4U2SELF_PRINCIPAL";
        return RIV5KDC_ERR_C_PRINCIPAL_UNKNOWN;
    }
    if (ret != 0) {
        *status = "LOOKING_UP_S4U2SELF_PRINCIPAL";
        return ret;
    }
    // The user must pass the same policy as in an AS request of their own. No server takes part in
    // that check, so a zeroed entry, with no attributes set, fills its place.
    riv5_db_entry no_server{};
    riv5_pa_data **e_data = nullptr;
    int proto = validate_as_request(realm, request, princ, &no_server, kdc_time, status,
                                    &e_data);
    riv5_free_pa_data(ctx, e_data);
    if (proto != 0) {
        // The entry has not been handed to the caller yet, so it must be released here. On success
        // it passes to the caller through *princ_ptr.
        riv5_db_free_principal(ctx, princ);
        return kdc_proto_code(proto);
    }
    *princ_ptr = princ;
    return 0;
}

riv5_error_code kdc_make_s4u2self_rep(riv5_context ctx, riv5_keyblock *tgs_subkey,
                                      riv5_keyblock *tgs_session,
                                      riv5_pa_s4u_x509_user *req_s4u_user, riv5_kdc_rep *reply,
                                      riv5_enc_kdc_rep_part *reply_encpart)
{
    riv5_pa_s4u_x509_user rep_s4u_user{};
    rep_s4u_user.user_id.nonce = req_s4u_user->user_id.nonce;
    // The name is borrowed from the request record. That is why the exits below free only the
    // checksum contents and never the whole reply record.
    rep_s4u_user.user_id.user = req_s4u_user->user_id.user;
    // Only this option is echoed; other option bits from the client are dropped.
    rep_s4u_user.user_id.options =
        req_s4u_user->user_id.options & RIV5_S4U_OPTS_USE_REPLY_KEY_USAGE;

    riv5_data *der = nullptr;
    riv5_error_code ret = encode_riv5_s4u_userid(&rep_s4u_user.user_id, &der);
    if (ret != 0)
        return ret;
    riv5_keyblock *key = tgs_subkey != nullptr ? tgs_subkey : tgs_session;
    // The same option picks the key usage number, so a client that did not set it must verify the
    // reply with the request usage.
    const riv5_keyusage usage = (req_s4u_user->user_id.options & RIV5_S4U_OPTS_USE_REPLY_KEY_USAGE)
                                    ? RIV5_KEYUSAGE_PA_S4U_X509_USER_REPLY
                                    : RIV5_KEYUSAGE_PA_S4U_X509_USER_REQUEST;
    // The checksum covers the encoded user id of the reply and uses the checksum type that the
    // client chose.
    ret = riv5_c_make_checksum(ctx, req_s4u_user->cksum.checksum_type, key, usage, der,
                               &rep_s4u_user.cksum);
    riv5_free_data(ctx, der);
    der = nullptr;
    if (ret != 0)
        return ret;

    ret = encode_riv5_pa_s4u_x509_user(&rep_s4u_user, &der);
    if (ret != 0) {
        riv5_free_checksum_contents(ctx, &rep_s4u_user.cksum);
        return ret;
    }
    riv5_pa_data pa{};
    pa.pa_type = RIV5_PADATA_S4U_X509_USER;
    pa.length = der->length;
    pa.contents = reinterpret_cast<riv5_octet *>(der->data);
    // The bytes now belong to pa, so der has to let go of them before it is freed.
    der->data = nullptr;
    riv5_free_data(ctx, der);
    ret = add_pa_data_element(ctx, &pa, &reply->padata, FALSE);
    std::free(pa.contents);
    if (ret != 0) {
        riv5_free_checksum_contents(ctx, &rep_s4u_user.cksum);
        return ret;
    }

    // For these older key types the reply's encrypted part also carries the request's checksum
    // followed by the reply's. With 16 bytes each, the element is 32 bytes long and the second
    // checksum starts at offset 16.
    if ((req_s4u_user->user_id.options & RIV5_S4U_OPTS_USE_REPLY_KEY_USAGE) &&
        !enctype_requires_etype_info_2(key->enctype)) {
        const unsigned int n1 = req_s4u_user->cksum.length, n2 = rep_s4u_user.cksum.length;
        riv5_pa_data both{};
        both.pa_type = RIV5_PADATA_S4U_X509_USER;
        both.length = n1 + n2;
        // One byte more than needed, so that two empty checksums do not lead to a zero-size
        // allocation that might return null.
        both.contents = static_cast<riv5_octet *>(std::malloc(n1 + n2 + 1));
        if (both.contents == nullptr) {
            riv5_free_checksum_contents(ctx, &rep_s4u_user.cksum);
            return ENOMEM;
        }
        // An empty checksum may have a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (n1 > 0)
            std::memcpy(both.contents, req_s4u_user->cksum.contents, n1);
        if (n2 > 0)
            std::memcpy(both.contents + n1, rep_s4u_user.cksum.contents, n2);
        ret = add_pa_data_element(ctx, &both, &reply_encpart->enc_padata, FALSE);
        std::free(both.contents);
    }
    riv5_free_checksum_contents(ctx, &rep_s4u_user.cksum);
    return ret;
}

// The tests run from cheap to costly, and the database is asked last. The first two failures leave
// *status untouched; the later ones set it.
riv5_error_code kdc_process_s4u2proxy_req(realm_data *realm, riv5_kdc_req *request,
                                          const riv5_enc_tkt_part *t2enc,
                                          const riv5_db_entry *server,
                                          riv5_const_principal server_princ,
                                          riv5_const_principal proxy_princ,
                                          riv5_timestamp kdc_time, const char **status)
{
    riv5_context ctx = realm->realm_context;
    if (request->kdc_options & S4U2PROXY_INVALID_OPTIONS)
        return RIV5KDC_ERR_BADOPTION;
    // Only the service to which the evidence ticket was issued may use it to act for the user.
    if (!riv5_principal_compare(ctx, server->princ, server_princ))
        return RIV5KDC_ERR_SERVER_NOMATCH;
    if (!(t2enc->flags & TKT_FLG_FORWARDABLE)) {
        *status = "EVIDENCE_TKT_NOT_FORWARDABLE";
        return RIV5_TKT_NOT_FORWARDABLE;
    }
    // The user's ticket must still be current.
    const int64_t skew = riv5int_get_clockskew(ctx);
    // A start time of 0 means the ticket does not carry one, and it is then valid from the time of
    // authentication.
    const riv5_timestamp start =
        t2enc->times.starttime != 0 ? t2enc->times.starttime : t2enc->times.authtime;
    // The sums are done in 64 bits so that adding the skew cannot wrap. With an end time of 1000
    // and a skew of 300, a request at 1300 passes and one at 1301 is expired.
    if (int64_t(kdc_time) > int64_t(t2enc->times.endtime) + skew) {
        *status = "EVIDENCE_TKT_EXPIRED";
        return RIV5KRB_AP_ERR_TKT_EXPIRED;
    }
    // The skew also helps at the other end: a ticket starting at 1000 is accepted from 700 on and
    // refused at 699.
    if (int64_t(start) - skew > int64_t(kdc_time)) {
        *status = "EVIDENCE_TKT_NOT_YET_VALID";
        return RIV5KRB_AP_ERR_TKT_NYV;
    }
    if (t2enc->flags & TKT_FLG_INVALID) {
        *status = "EVIDENCE_TKT_INVALID";
        return RIV5KDC_ERR_BADOPTION;
    }
    // The client here is the user named in the evidence ticket, not the service that sends the
    // request.
    riv5_error_code ret = check_allowed_to_delegate_to(ctx, t2enc->client, server, proxy_princ);
    if (ret != 0)
        *status = "NOT_ALLOWED_TO_DELEGATE";
    return ret;
}
