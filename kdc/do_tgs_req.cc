// The TGS road: one TGS-REQ answered synchronously with a TGS-REP or a KRB-ERROR. From the check
// of the presented ticket on, every failure names a status text, which is both the log status
// and the e-text of the error reply.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include <riv5/klog.h>
#include <riv5/riv5_err.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "kdc_preauth.h"
#include "kdc_tgs.h"

namespace {

// Builds the KRB-ERROR that process_tgs_req sends from its cleanup path. On success *response
// holds a newly allocated message and the result is 0; on failure *response stays null and the
// caller has nothing to send.
riv5_error_code prepare_error_tgs(kdc_rstate *state, riv5_kdc_req *request,
                                  riv5_ticket *ticket, int error, riv5_data **response,
                                  const char *status, riv5_pa_data **e_data)
{
    riv5_context ctx = state->realm->realm_context;
    *response = nullptr;
    riv5_error errpkt{};
    riv5_error_code ret = riv5_us_timeofday(ctx, &errpkt.stime, &errpkt.susec);
    if (ret != 0)
        return ret;
    // A TGS-REQ body has no client timestamp to echo, so the nonce is placed in ctime and cusec is
    // zero.
    errpkt.ctime = request->nonce;
    errpkt.cusec = 0;
    errpkt.error = static_cast<riv5_ui_4>(error);
    errpkt.server = request->server;
    // The client is named only once the presented ticket has been decrypted; before that enc_part2
    // is null and the error goes out without a client name.
    errpkt.client = (ticket != nullptr && ticket->enc_part2 != nullptr)
                        ? ticket->enc_part2->client
                        : nullptr;
    // The text borrows the status string without copying it, so status must be non-null and must
    // outlive the encoding below.
    errpkt.text.length = static_cast<unsigned int>(std::strlen(status));
    errpkt.text.data = const_cast<char *>(status);

    riv5_data *edata = nullptr;
    // A null e_data means there is no typed data to attach, so the field stays empty and edata
    // stays null for the free at the end.
    if (e_data != nullptr) {
        ret = encode_riv5_padata_sequence(e_data, &edata);
        if (ret != 0)
            return ret;
        errpkt.e_data = *edata;
    }
    riv5_data *fast_edata = nullptr;
    ret = kdc_fast_handle_error(ctx, state, request, e_data, &errpkt, &fast_edata);
    // When the FAST layer yields its own e-data it takes the place of the plain padata. errpkt
    // only borrows either buffer, which is why both are freed after the message has been encoded.
    if (ret == 0 && fast_edata != nullptr)
        errpkt.e_data = *fast_edata;
    if (ret == 0) {
        auto *out = static_cast<riv5_data *>(std::calloc(1, sizeof(riv5_data)));
        if (out == nullptr) {
            ret = ENOMEM;
        } else {
            ret = kdc_mk_error(ctx, &errpkt, out);
            // The container is freed here on failure because *response has not been set yet and no
            // one else holds it.
            if (ret != 0)
                std::free(out);
            else
                *response = out;
        }
    }
    riv5_free_data(ctx, edata);
    riv5_free_data(ctx, fast_edata);
    return ret;
}

// The additional ticket decrypted with its server's key, for user-to-user and S4U2Proxy.
riv5_error_code decrypt_2ndtkt(realm_data *realm, riv5_kdc_req *req, unsigned int flags,
                               riv5_db_entry **server_out, const char **status)
{
    riv5_context ctx = realm->realm_context;
    *server_out = nullptr;
    // Without one of these two options the additional ticket is ignored, and success with a null
    // *server_out tells the caller there was none.
    if (!(req->kdc_options & (KDC_OPT_ENC_TKT_IN_SKEY | KDC_OPT_CNAME_IN_ADDL_TKT)))
        return 0;
    riv5_ticket *stkt = req->second_ticket[0];
    riv5_db_entry *server = nullptr;
    riv5_keyblock *key = nullptr;
    riv5_error_code ret = kdc_get_server_key(realm, stkt, flags, true, &server, &key, nullptr);
    if (ret != 0) {
        *status = "2ND_TKT_SERVER";
        return ret;
    }
    // Decryption fills stkt->enc_part2 inside the request. check_2ndtkt_current, gen_session_key
    // and the delegation steps of process_tgs_req read it from there, so they must run after this
    // call.
    ret = riv5_decrypt_tkt_part(ctx, key, stkt);
    riv5_free_keyblock(ctx, key);
    if (ret != 0) {
        *status = "2ND_TKT_DECRYPT";
        // The entry is passed to the caller only on success, so a failed decryption has to release
        // it here.
        riv5_db_free_principal(ctx, server);
        return ret;
    }
    *server_out = server;
    return 0;
}

// A user-to-user ticket-granting ticket must be current: not expired beyond the clock skew,
// already valid and not marked INVALID.
riv5_error_code check_2ndtkt_current(realm_data *realm, const riv5_enc_tkt_part *part,
                                     riv5_timestamp kdc_time, const char **status)
{
    // The sums are done in 64 bits so that adding or subtracting the skew cannot wrap a timestamp
    // near the end of its range.
    const int64_t skew = riv5int_get_clockskew(realm->realm_context);
    // A start time of zero means the ticket has none, and its validity then begins at the
    // authentication time.
    const riv5_timestamp start =
        part->times.starttime != 0 ? part->times.starttime : part->times.authtime;
    // With a skew of 300 and an endtime of 1000, a request at 1300 still passes and one at 1301 is
    // expired.
    if (int64_t(kdc_time) > int64_t(part->times.endtime) + skew) {
        *status = "2ND_TKT_EXPIRED";
        return RIV5KRB_AP_ERR_TKT_EXPIRED;
    }
    // With a skew of 300 and a start of 2000, the ticket is accepted from 1700 on.
    if (int64_t(start) - skew > int64_t(kdc_time)) {
        *status = "2ND_TKT_NOT_YET_VALID";
        return RIV5KRB_AP_ERR_TKT_NYV;
    }
    if (part->flags & TKT_FLG_INVALID) {
        *status = "2ND_TKT_INVALID";
        return RIV5KDC_ERR_BADOPTION;
    }
    return 0;
}

// Prefers the enctype of the second ticket's session key for the new session key, as the peer
// holding that ticket evidently handles it. *useenctype is written only when the client also
// listed that type; otherwise the result is still 0 and the caller falls back to its normal
// choice.
riv5_error_code get_2ndtkt_enctype(riv5_kdc_req *req, riv5_enctype *useenctype,
                                   const char **status)
{
    riv5_enctype etype = req->second_ticket[0]->enc_part2->session->enctype;
    if (!riv5_c_valid_enctype(etype)) {
        *status = "BAD_ETYPE_IN_2ND_TKT";
        return RIV5KDC_ERR_ETYPE_NOSUPP;
    }
    for (int i = 0; i < req->nktypes; i++) {
        if (req->ktype[i] == etype) {
            *useenctype = etype;
            break;
        }
    }
    return 0;
}

// Chooses the enctype and makes the random session key shared by client and service. For
// user-to-user the second ticket's enctype is tried first. Example: if the second ticket uses type
// 18 and the client lists 17 and 18, 18 is taken; if the client lists only 17, useenctype stays 0
// and select_session_keytype decides.
riv5_error_code gen_session_key(realm_data *realm, riv5_kdc_req *req, riv5_db_entry *server,
                                riv5_keyblock *skey, const char **status)
{
    riv5_enctype useenctype = 0;
    if (req->kdc_options & KDC_OPT_ENC_TKT_IN_SKEY) {
        riv5_error_code ret = get_2ndtkt_enctype(req, &useenctype, status);
        if (ret != 0)
            return ret;
    }
    if (useenctype == 0)
        useenctype = select_session_keytype(realm, server, req->nktypes, req->ktype);
    // Zero after both attempts means client and server have no usable enctype in common.
    if (useenctype == 0) {
        *status = "BAD_ENCRYPTION_TYPE";
        return RIV5KDC_ERR_ETYPE_NOSUPP;
    }
    riv5_error_code ret = riv5_c_make_random_key(realm->realm_context, useenctype, skey);
    if (ret != 0)
        *status = "RANDOM_KEY_FAILED";
    return ret;
}

// Searches a null-terminated padata array; a null list counts as empty.
bool has_padata(riv5_pa_data **list, riv5_preauthtype type)
{
    for (riv5_pa_data **p = list; p != nullptr && *p != nullptr; p++) {
        if ((*p)->pa_type == type)
            return true;
    }
    return false;
}

// Compares length first and then bytes, since realm data is counted and need not end in a zero
// byte. The zero-length test keeps memcmp away from a possibly null pointer.
bool realm_is(const riv5_data &a, const riv5_data &b)
{
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

}  // namespace

riv5_error_code process_tgs_req(kdc_handle *handle, riv5_data *pkt, const riv5_fulladdr *from,
                                riv5_data **response, realm_data **chosen)
{
    *response = nullptr;
    *chosen = nullptr;
    riv5_kdc_req *request = nullptr;
    riv5_error_code errcode = decode_riv5_tgs_req(pkt, &request);
    if (errcode != 0)
        return errcode;
    if (request->msg_type != RIV5_TGS_REQ) {
        riv5_free_kdc_req(handle->kdc_err_context, request);
        return RIV5_BADMSGTYPE;
    }
    realm_data *realm = setup_server_realm(handle, request->server);
    if (realm == nullptr) {
        riv5_free_kdc_req(handle->kdc_err_context, request);
        return RIV5KDC_ERR_WRONG_REALM;
    }
    *chosen = realm;
    riv5_context ctx = realm->realm_context;
    kdc_rstate *state = nullptr;
    errcode = kdc_make_rstate(realm, &state);
    if (errcode != 0) {
        riv5_free_kdc_req(ctx, request);
        return errcode;
    }

    riv5_ticket *header_ticket = nullptr;
    riv5_db_entry *krbtgt = nullptr, *server = nullptr, *client = nullptr, *stkt_server = nullptr;
    riv5_keyblock *tgskey = nullptr, *subkey = nullptr, *reply_key = nullptr;
    riv5_keyblock session_key{}, encrypting_key{};
    bool encrypting_key_owned = false;
    riv5_pa_data *pa_tgs_req = nullptr;
    riv5_pa_data **e_data = nullptr;
    riv5_pa_s4u_x509_user *s4u_x509_user = nullptr;
    riv5_enc_tkt_part *header_enc = nullptr, *subject_tkt = nullptr;
    riv5_enc_tkt_part enc_tkt_reply{};
    riv5_ticket ticket_reply{};
    riv5_kdc_rep reply{};
    riv5_enc_kdc_rep_part reply_encpart{};
    riv5_data new_transited{};
    riv5_const_principal cprinc = nullptr, altcprinc = nullptr;
    riv5_key_data *server_key = nullptr;
    riv5_timestamp kdc_time = 0, authtime = 0, rtime;
    unsigned int c_flags = 0, s_flags = 0;
    bool is_referral = false;
    const char *status = nullptr;
    const char *emsg = nullptr;
    riv5_data scratch{};
    riv5_principal resolved = nullptr;
    int proto;
    riv5_error_code retval = 0;

    errcode = kdc_process_tgs_req(realm, request, from, pkt, &header_ticket, &krbtgt, &tgskey,
                                  &subkey, &pa_tgs_req);
    if (header_ticket != nullptr && header_ticket->enc_part2 != nullptr)
        cprinc = header_ticket->enc_part2->client;
    if (errcode != 0) {
        status = "PROCESS_TGS";
        goto cleanup;
    }
    if (header_ticket == nullptr || header_ticket->enc_part2 == nullptr) {
        errcode = RIV5_NO_TKT_SUPPLIED;
        status = "UNEXPECTED NULL in header_ticket";
        goto cleanup;
    }
    header_enc = header_ticket->enc_part2;

    scratch.length = pa_tgs_req->length;
    scratch.data = reinterpret_cast<char *>(pa_tgs_req->contents);
    errcode = kdc_find_fast(&request, &scratch, subkey, header_enc->session, state, nullptr);
    if (errcode != 0) {
        status = "kdc_find_fast";
        goto cleanup;
    }

    s_flags = RIV5_KDB_FLAG_ALIAS_OK;
    if (request->kdc_options & KDC_OPT_CANONICALIZE) {
        c_flags |= RIV5_KDB_FLAG_CANONICALIZE;
        s_flags |= RIV5_KDB_FLAG_CANONICALIZE;
    }

    errcode = search_sprinc(realm, request, s_flags, &server, &status);
    if (errcode != 0)
        goto cleanup;

    errcode = riv5_copy_principal(ctx, server->princ, &resolved);
    if (errcode != 0) {
        status = "COPYING RESOLVED SERVER";
        goto cleanup;
    }
    riv5_free_principal(ctx, request->server);
    request->server = resolved;
    resolved = nullptr;

    errcode = riv5_timeofday(ctx, &kdc_time);
    if (errcode != 0) {
        status = "TIME_OF_DAY";
        goto cleanup;
    }

    proto = validate_tgs_request(realm, request, *server, header_ticket, kdc_time, &status,
                                 &e_data);
    if (proto != 0) {
        if (status == nullptr)
            status = "UNKNOWN_REASON";
        errcode = kdc_proto_code(proto);
        goto cleanup;
    }

    if (!is_local_principal(realm, header_enc->client))
        c_flags |= RIV5_KDB_FLAG_CROSS_REALM;

    is_referral = riv5_is_tgs_principal(server->princ) &&
                  !riv5_principal_compare(ctx, realm->realm_tgsprinc, server->princ);

    errcode = kdc_process_s4u2self_req(realm, request, header_enc->client, server, subkey,
                                       header_enc->session, kdc_time, &s4u_x509_user, &client,
                                       &status);
    if (errcode != 0)
        goto cleanup;
    if (s4u_x509_user != nullptr)
        c_flags |= RIV5_KDB_FLAG_PROTOCOL_TRANSITION;

    errcode = decrypt_2ndtkt(realm, request, c_flags, &stkt_server, &status);
    if (errcode != 0)
        goto cleanup;

    if (request->kdc_options & KDC_OPT_CNAME_IN_ADDL_TKT) {
        errcode = kdc_process_s4u2proxy_req(realm, request, request->second_ticket[0]->enc_part2,
                                            stkt_server, header_enc->client, request->server,
                                            kdc_time, &status);
        if (errcode != 0)
            goto cleanup;
        c_flags |= RIV5_KDB_FLAG_CONSTRAINED_DELEGATION;
        riv5_db_free_principal(ctx, client);
        client = stkt_server;
        stkt_server = nullptr;
    } else if (request->kdc_options & KDC_OPT_ENC_TKT_IN_SKEY) {
        riv5_db_free_principal(ctx, stkt_server);
        stkt_server = nullptr;
        errcode = check_2ndtkt_current(realm, request->second_ticket[0]->enc_part2, kdc_time,
                                       &status);
        if (errcode != 0)
            goto cleanup;
    }

    errcode = gen_session_key(realm, request, server, &session_key, &status);
    if (errcode != 0)
        goto cleanup;

    subject_tkt = (c_flags & RIV5_KDB_FLAG_CONSTRAINED_DELEGATION)
                      ? request->second_ticket[0]->enc_part2
                      : header_enc;
    authtime = subject_tkt->times.authtime;

    ticket_reply.server = is_referral ? server->princ : request->server;

    enc_tkt_reply.flags = 0;
    if (server->attributes & RIV5_KDB_OK_AS_DELEGATE)
        enc_tkt_reply.flags |= TKT_FLG_OK_AS_DELEGATE;
    if (header_enc->times.starttime == 0)
        header_enc->times.starttime = authtime;
    enc_tkt_reply.flags |= TKT_FLG_ENC_PA_REP;
    enc_tkt_reply.caddrs = header_enc->caddrs;
    reply_encpart.caddrs = nullptr;
    reply_encpart.enc_padata = nullptr;

    if (request->kdc_options & KDC_OPT_FORWARDABLE) {
        enc_tkt_reply.flags |= TKT_FLG_FORWARDABLE;
        if (c_flags & RIV5_KDB_FLAG_PROTOCOL_TRANSITION) {
            if ((client != nullptr && (client->attributes & RIV5_KDB_DISALLOW_FORWARDABLE)) ||
                !(header_enc->flags & TKT_FLG_FORWARDABLE) ||
                (!is_referral && !(server->attributes & RIV5_KDB_OK_TO_AUTH_AS_DELEGATE)))
                enc_tkt_reply.flags &= ~TKT_FLG_FORWARDABLE;
        }
    }
    if (request->kdc_options & KDC_OPT_FORWARDED) {
        enc_tkt_reply.flags |= TKT_FLG_FORWARDED;
        enc_tkt_reply.caddrs = request->addresses;
        reply_encpart.caddrs = request->addresses;
    }
    if (header_enc->flags & TKT_FLG_FORWARDED)
        enc_tkt_reply.flags |= TKT_FLG_FORWARDED;
    if (request->kdc_options & KDC_OPT_PROXIABLE)
        enc_tkt_reply.flags |= TKT_FLG_PROXIABLE;
    if (request->kdc_options & KDC_OPT_PROXY) {
        enc_tkt_reply.flags |= TKT_FLG_PROXY;
        enc_tkt_reply.caddrs = request->addresses;
        reply_encpart.caddrs = request->addresses;
    }
    if (request->kdc_options & KDC_OPT_ALLOW_POSTDATE)
        enc_tkt_reply.flags |= TKT_FLG_MAY_POSTDATE;
    if (request->kdc_options & KDC_OPT_POSTDATED) {
        enc_tkt_reply.flags |= TKT_FLG_POSTDATED | TKT_FLG_INVALID;
    }

    if (request->kdc_options & (KDC_OPT_VALIDATE | KDC_OPT_RENEW)) {
        // The presented ticket itself, without its authorization data.
        ticket_reply = *header_ticket;
        ticket_reply.enc_part = riv5_enc_data{};
        ticket_reply.enc_part2 = nullptr;
        enc_tkt_reply = *header_enc;
        enc_tkt_reply.authorization_data = nullptr;
        enc_tkt_reply.flags &= ~TKT_FLG_INVALID;
    }

    if (request->kdc_options & KDC_OPT_RENEW) {
        const int64_t old_life =
            int64_t(enc_tkt_reply.times.endtime) - int64_t(enc_tkt_reply.times.starttime);
        enc_tkt_reply.times.starttime = kdc_time;
        enc_tkt_reply.times.endtime = riv5_timestamp(
            std::min<int64_t>(header_enc->times.renew_till, int64_t(kdc_time) + old_life));
    } else {
        enc_tkt_reply.times.starttime =
            (request->kdc_options & KDC_OPT_POSTDATED) ? request->from : kdc_time;
        // Under constrained delegation the user's ticket bounds the new one too.
        riv5_timestamp ceiling = header_enc->times.endtime;
        if (c_flags & RIV5_KDB_FLAG_CONSTRAINED_DELEGATION)
            ceiling = std::min(ceiling, subject_tkt->times.endtime);
        kdc_get_ticket_endtime(realm, enc_tkt_reply.times.starttime, ceiling, request->till,
                               client, server, &enc_tkt_reply.times.endtime);
        // RENEWABLE-OK promotes only when the server allows renewable tickets.
        if ((request->kdc_options & KDC_OPT_RENEWABLE_OK) &&
            enc_tkt_reply.times.endtime < request->till &&
            (header_enc->flags & TKT_FLG_RENEWABLE) &&
            !(server->attributes & RIV5_KDB_DISALLOW_RENEWABLE)) {
            request->kdc_options |= KDC_OPT_RENEWABLE;
            request->rtime = std::min(request->till, header_enc->times.renew_till);
        }
    }
    rtime = request->rtime == 0 ? kdc_infinity : request->rtime;

    if (request->kdc_options & KDC_OPT_RENEWABLE) {
        enc_tkt_reply.flags |= TKT_FLG_RENEWABLE;
        riv5_timestamp rceiling = std::min(rtime, header_enc->times.renew_till);
        if (c_flags & RIV5_KDB_FLAG_CONSTRAINED_DELEGATION)
            rceiling = std::min(rceiling, subject_tkt->times.renew_till);
        enc_tkt_reply.times.renew_till = kdc_compute_renew_till(
            enc_tkt_reply.times.starttime, rceiling, server->max_renewable_life,
            server->max_renewable_life, realm->realm_maxrlife);
    } else {
        enc_tkt_reply.times.renew_till = 0;
    }
    if (header_enc->flags & TKT_FLG_ANONYMOUS)
        enc_tkt_reply.flags |= TKT_FLG_ANONYMOUS;
    if (header_enc->flags & TKT_FLG_PRE_AUTH)
        enc_tkt_reply.flags |= TKT_FLG_PRE_AUTH;
    if (header_enc->flags & TKT_FLG_HW_AUTH)
        enc_tkt_reply.flags |= TKT_FLG_HW_AUTH;
    enc_tkt_reply.times.authtime = authtime;
    if (enc_tkt_reply.times.starttime == enc_tkt_reply.times.authtime)
        enc_tkt_reply.times.starttime = 0;

    if (c_flags & RIV5_KDB_FLAG_PROTOCOL_TRANSITION)
        altcprinc = s4u_x509_user->user_id.user;
    else if (c_flags & RIV5_KDB_FLAG_CONSTRAINED_DELEGATION)
        altcprinc = subject_tkt->client;

    if (request->kdc_options & KDC_OPT_ENC_TKT_IN_SKEY) {
        encrypting_key = *request->second_ticket[0]->enc_part2->session;
    } else {
        errcode = riv5_dbe_find_enctype(ctx, server, -1, -1, 0, &server_key);
        if (errcode != 0) {
            status = "FINDING_SERVER_KEY";
            goto cleanup;
        }
        errcode = kdc_decrypt_entry_key(realm, server, server_key, &encrypting_key);
        if (errcode != 0) {
            status = "DECRYPT_SERVER_KEY";
            goto cleanup;
        }
        encrypting_key_owned = true;
    }

    if (c_flags & RIV5_KDB_FLAG_CONSTRAINED_DELEGATION)
        server->attributes &= ~RIV5_KDB_NO_AUTH_DATA_REQUIRED;

    if (!(server->attributes & RIV5_KDB_NO_AUTH_DATA_REQUIRED) &&
        !(c_flags & (RIV5_KDB_FLAG_PROTOCOL_TRANSITION |
                     RIV5_KDB_FLAG_CONSTRAINED_DELEGATION))) {
        c_flags |= RIV5_KDB_FLAG_INCLUDE_PAC | RIV5_KDB_FLAG_MAP_PRINCIPALS;
        // A client unknown here (another realm's, say) leaves no entry; the road goes on.
        riv5_db_free_principal(ctx, client);
        client = nullptr;
        if (riv5_db_get_principal(ctx, subject_tkt->client, c_flags, &client) != 0)
            client = nullptr;
    }

    enc_tkt_reply.client = subject_tkt->client;
    if ((c_flags & RIV5_KDB_FLAG_PROTOCOL_TRANSITION) && !(c_flags & RIV5_KDB_FLAG_CROSS_REALM))
        enc_tkt_reply.client = s4u_x509_user->user_id.user;
    enc_tkt_reply.session = &session_key;
    enc_tkt_reply.transited.tr_type = RIV5_DOMAIN_X500_COMPRESS;
    enc_tkt_reply.transited.tr_contents.length = 0;
    enc_tkt_reply.transited.tr_contents.data = nullptr;

    errcode = handle_authdata(ctx, c_flags, client, server, krbtgt,
                              subkey != nullptr ? subkey : header_enc->session, &encrypting_key,
                              tgskey, pkt, request,
                              s4u_x509_user != nullptr ? s4u_x509_user->user_id.user : nullptr,
                              subject_tkt, &enc_tkt_reply);
    if (errcode != 0) {
        riv5_klog_syslog(LOG_INFO, _("TGS_REQ : handle_authdata (%d)"), errcode);
        status = "HANDLE_AUTHDATA";
        goto cleanup;
    }

    if (realm_is(header_ticket->server->realm, realm->realm_tgsprinc->realm) ||
        realm_is(header_ticket->server->realm, enc_tkt_reply.client->realm)) {
        enc_tkt_reply.transited = header_enc->transited;
    } else {
        if (header_enc->transited.tr_type != RIV5_DOMAIN_X500_COMPRESS) {
            status = "BAD_TRTYPE";
            errcode = RIV5KDC_ERR_TRTYPE_NOSUPP;
            goto cleanup;
        }
        errcode = add_to_transited(&header_enc->transited.tr_contents, &new_transited,
                                   header_ticket->server, enc_tkt_reply.client,
                                   request->server);
        if (errcode != 0) {
            status = "ADD_TR_FAIL";
            goto cleanup;
        }
        enc_tkt_reply.transited.tr_type = RIV5_DOMAIN_X500_COMPRESS;
        enc_tkt_reply.transited.tr_contents = new_transited;
    }

    if (c_flags & RIV5_KDB_FLAG_CROSS_REALM) {
        errcode = validate_transit_path(ctx, header_enc->client, server, krbtgt);
        if (errcode != 0) {
            status = "NON_TRANSITIVE";
            goto cleanup;
        }
    }
    if (request->kdc_options & KDC_OPT_DISABLE_TRANSITED_CHECK) {
        riv5_klog_syslog(LOG_INFO, _("not checking transit path"));
    } else {
        riv5_error_code tr = kdc_check_transited_list(realm, &enc_tkt_reply.transited.tr_contents,
                                                      &header_enc->client->realm,
                                                      &request->server->realm);
        if (tr == 0)
            enc_tkt_reply.flags |= TKT_FLG_TRANSIT_POLICY_CHECKED;
        else
            log_tgs_badtrans(ctx, header_enc->client, server->princ,
                             &enc_tkt_reply.transited.tr_contents, tr);
    }
    if (realm->realm_reject_bad_transit &&
        !(enc_tkt_reply.flags & TKT_FLG_TRANSIT_POLICY_CHECKED)) {
        status = "BAD_TRANSIT";
        errcode = RIV5KDC_ERR_POLICY;
        goto cleanup;
    }

    ticket_reply.enc_part2 = &enc_tkt_reply;
    if (request->kdc_options & KDC_OPT_ENC_TKT_IN_SKEY) {
        riv5_const_principal stkt_client = request->second_ticket[0]->enc_part2->client;
        if (!riv5_principal_compare(ctx, request->server, stkt_client)) {
            altcprinc = stkt_client;
            status = "2ND_TKT_MISMATCH";
            errcode = RIV5KDC_ERR_SERVER_NOMATCH;
            goto cleanup;
        }
        ticket_reply.enc_part.kvno = 0;
        ticket_reply.enc_part.enctype = encrypting_key.enctype;
    } else {
        ticket_reply.enc_part.kvno = server_key->key_data_kvno;
    }

    errcode = kdc_encrypt_tkt_part(ctx, &encrypting_key, &ticket_reply);
    if (encrypting_key_owned) {
        riv5_free_keyblock_contents(ctx, &encrypting_key);
        encrypting_key_owned = false;
    }
    encrypting_key = riv5_keyblock{};
    if (errcode != 0) {
        status = "TKT_ENCRYPT";
        goto cleanup;
    }

    reply.msg_type = RIV5_TGS_REP;
    if ((c_flags & RIV5_KDB_FLAG_PROTOCOL_TRANSITION) &&
        has_padata(request->padata, RIV5_PADATA_S4U_X509_USER)) {
        errcode = kdc_make_s4u2self_rep(ctx, subkey, header_enc->session, s4u_x509_user, &reply,
                                        &reply_encpart);
        if (errcode != 0) {
            status = "KDC_RETURN_S4U2SELF_PADATA";
            goto cleanup;
        }
    }
    reply.client = enc_tkt_reply.client;
    reply.enc_part.kvno = 0;
    reply.ticket = &ticket_reply;
    reply_encpart.session = &session_key;
    reply_encpart.nonce = request->nonce;
    reply_encpart.times = enc_tkt_reply.times;
    fetch_last_req_info(nullptr, &reply_encpart.last_req);
    reply_encpart.key_exp = 0;
    reply_encpart.flags = enc_tkt_reply.flags;
    reply_encpart.server = ticket_reply.server;

    reply.enc_part.enctype = subkey != nullptr ? subkey->enctype : header_enc->session->enctype;
    errcode = kdc_fast_response_handle_padata(state, request, &reply, reply.enc_part.enctype);
    if (errcode != 0) {
        status = "Preparing FAST padata";
        goto cleanup;
    }
    errcode = kdc_fast_handle_reply_key(state, subkey != nullptr ? subkey : header_enc->session,
                                        &reply_key);
    if (errcode != 0) {
        status = "generating reply key";
        goto cleanup;
    }
    errcode = return_enc_padata(ctx, pkt, request, reply_key, server, &reply_encpart,
                                is_referral && (s_flags & RIV5_KDB_FLAG_CANONICALIZE));
    if (errcode != 0) {
        status = "KDC_RETURN_ENC_PADATA";
        goto cleanup;
    }

    errcode = kdc_encode_kdc_rep(ctx, RIV5_TGS_REP, &reply_encpart, subkey != nullptr ? 1 : 0,
                                 reply_key, &reply, response);
    if (errcode != 0)
        status = "ENCODE_KDC_REP";
    else
        status = "ISSUE";

    if (ticket_reply.enc_part.ciphertext.data != nullptr) {
        riv5int_zap(ticket_reply.enc_part.ciphertext.data,
                    ticket_reply.enc_part.ciphertext.length);
        std::free(ticket_reply.enc_part.ciphertext.data);
        ticket_reply.enc_part.ciphertext.data = nullptr;
    }
    if (reply.enc_part.ciphertext.data != nullptr) {
        riv5int_zap(reply.enc_part.ciphertext.data, reply.enc_part.ciphertext.length);
        std::free(reply.enc_part.ciphertext.data);
        reply.enc_part.ciphertext.data = nullptr;
    }

cleanup:
    riv5_free_keyblock(ctx, reply_key);
    if (errcode != 0)
        emsg = riv5_get_error_message(ctx, errcode);
    if (status == nullptr)
        status = emsg;
    log_tgs_req(ctx, from, request, &reply, cprinc, server != nullptr ? server->princ : nullptr,
                altcprinc, authtime, c_flags, status, errcode, emsg);
    if (errcode != 0) {
        riv5_free_data(ctx, *response);
        *response = nullptr;
        retval = prepare_error_tgs(state, request, header_ticket, errcode_to_protocol(errcode),
                                   response, status, e_data);
    }
    if (emsg != nullptr)
        riv5_free_error_message(ctx, emsg);

    if (encrypting_key_owned)
        riv5_free_keyblock_contents(ctx, &encrypting_key);
    if (ticket_reply.enc_part.ciphertext.data != nullptr) {
        riv5int_zap(ticket_reply.enc_part.ciphertext.data,
                    ticket_reply.enc_part.ciphertext.length);
        std::free(ticket_reply.enc_part.ciphertext.data);
    }
    if (reply.enc_part.ciphertext.data != nullptr) {
        riv5int_zap(reply.enc_part.ciphertext.data, reply.enc_part.ciphertext.length);
        std::free(reply.enc_part.ciphertext.data);
    }
    riv5_free_principal(ctx, resolved);
    riv5_free_ticket(ctx, header_ticket);
    kdc_free_rstate(state);
    riv5_db_free_principal(ctx, server);
    riv5_db_free_principal(ctx, krbtgt);
    riv5_db_free_principal(ctx, client);
    riv5_db_free_principal(ctx, stkt_server);
    riv5_free_keyblock_contents(ctx, &session_key);
    std::free(new_transited.data);
    riv5_free_keyblock(ctx, subkey);
    riv5_free_keyblock(ctx, tgskey);
    riv5_free_pa_data(ctx, reply.padata);
    riv5_free_pa_data(ctx, reply_encpart.enc_padata);
    riv5_free_authdata(ctx, enc_tkt_reply.authorization_data);
    riv5_free_pa_data(ctx, e_data);
    riv5_free_pa_s4u_x509_user(ctx, s4u_x509_user);
    riv5_free_kdc_req(ctx, request);
    return retval;
}
