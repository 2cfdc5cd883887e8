// The AS road: one decoded AS-REQ for one realm, answered with an AS-REP or a KRB-ERROR. The road
// is asynchronous: pre-authentication may finish later from the event loop, so every piece of
// per-request state lives in one record carried through the continuations.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include <riv5/klog.h>
#include <riv5int/i18n.h>
#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>
#include <riv5int/support.h>
#if __has_include(<riv5/rvas_err.h>)
#include <riv5/rvas_err.h>
#endif
#if __has_include(<riv5/kdb_err.h>)
#include <riv5/kdb_err.h>
#endif

#include "kdc_preauth.h"
#include "kdc_util.h"
#include "logfmt.h"

namespace {

// Answers one AS-REQ with a ticket and an encrypted reply part, or with a KRB-ERROR.
// process_as_req looks up client and server, fills in the ticket and starts pre-authentication;
// finish_preauth then either asks for hints or moves on, and finish_process_as_req picks the keys,
// encrypts, logs, cleans up and responds. An error found on the way jumps to that same last step,
// so release and logging happen in one place. The record owns some fields and borrows others from
// the request and the database entries, so these must outlive the encoding.
struct as_req_state {
    loop_respond_fn respond;
    void *arg;

    riv5_principal_data client_princ;  // shares its components with the principal copied
    riv5_enc_tkt_part enc_tkt_reply;
    riv5_enc_kdc_rep_part reply_encpart;
    riv5_ticket ticket_reply;
    riv5_keyblock server_keyblock;
    riv5_keyblock client_keyblock;
    riv5_db_entry *client;
    riv5_db_entry *server;
    riv5_kdc_req *request;
    preauth_rock rock;
    const char *status;
    riv5_pa_data **e_data;
    riv5_boolean typed_e_data;
    riv5_kdc_rep reply;
    riv5_timestamp kdc_time;
    riv5_timestamp authtime;
    riv5_keyblock session_key;
    unsigned int c_flags;
    riv5_data *req_pkt;
    riv5_data *inner_body;
    kdc_rstate *rstate;
    char *sname;
    char *cname;
    padata_context *pa_context;
    const riv5_fulladdr *from;
    riv5_error_code preauth_err;
    realm_data *active_realm;

    riv5_principal anon_copy;       // the anonymous client, when asked for
    riv5_principal ticket_client;   // the owned copy behind client_princ
    riv5_keyblock *as_encrypting_key;
    riv5_key_data *server_key;
    bool status_is_message;         // status points at a library message to free
};

riv5_context realm_ctx(as_req_state *s) { return s->active_realm->realm_context; }

riv5_error_code prepare_error_as(as_req_state *s, int error, riv5_pa_data **e_data,
                                 riv5_boolean typed_e_data, riv5_principal canon_client,
                                 riv5_data **response, const char *status);

void finish_process_as_req(as_req_state *s, riv5_error_code errcode)
{
    riv5_context ctx = realm_ctx(s);
    loop_respond_fn oldrespond = s->respond;
    void *oldarg = s->arg;
    riv5_data *response = nullptr;
    const char *emsg = nullptr;

    if (errcode == 0) {
        int proto = validate_forwardable(s->request, s->client, s->server, s->kdc_time,
                                         &s->status);
        if (proto != 0) {
            errcode = kdc_proto_code(proto);
            goto egress;
        }

        s->ticket_reply.enc_part2 = &s->enc_tkt_reply;

        // The server's newest key of any enctype.
        errcode = riv5_dbe_find_enctype(ctx, s->server, -1, -1, 0, &s->server_key);
        if (errcode != 0) {
            s->status = "FINDING_SERVER_KEY";
            goto egress;
        }
        errcode = kdc_decrypt_entry_key(s->active_realm, s->server, s->server_key,
                                        &s->server_keyblock);
        if (errcode != 0) {
            s->status = "DECRYPT_SERVER_KEY";
            goto egress;
        }

        // The reply key: the client's key of the first requested enctype it has.
        riv5_key_data *client_key = nullptr;
        int i;
        for (i = 0; i < s->request->nktypes; i++) {
            if (!riv5_c_valid_enctype(s->request->ktype[i]))
                continue;
            if (riv5_dbe_find_enctype(ctx, s->client, s->request->ktype[i], -1, 0,
                                      &client_key) == 0)
                break;
        }
        if (i == s->request->nktypes) {
            s->status = "CANT_FIND_CLIENT_KEY";
            errcode = RIV5KDC_ERR_ETYPE_NOSUPP;
            goto egress;
        }
        s->rock.client_key = client_key;
        if (!preauth_take_client_key(&s->rock, client_key, &s->client_keyblock)) {
            errcode = kdc_decrypt_entry_key(s->active_realm, s->client, client_key,
                                            &s->client_keyblock);
            if (errcode != 0) {
                s->status = "DECRYPT_CLIENT_KEY";
                goto egress;
            }
        }
        s->client_keyblock.enctype = s->request->ktype[i];

        s->reply.msg_type = RIV5_AS_REP;
        s->reply.client = s->enc_tkt_reply.client;
        s->reply.ticket = &s->ticket_reply;
        s->reply_encpart.session = &s->session_key;
        errcode = fetch_last_req_info(s->client, &s->reply_encpart.last_req);
        if (errcode != 0) {
            s->status = "FETCH_LAST_REQ";
            goto egress;
        }
        s->reply_encpart.nonce = s->request->nonce;
        s->reply_encpart.key_exp = get_key_exp(s->client);
        s->reply_encpart.flags = s->enc_tkt_reply.flags;
        s->reply_encpart.server = s->ticket_reply.server;
        s->reply_encpart.times = s->enc_tkt_reply.times;
        s->reply_encpart.times.authtime = s->authtime = s->kdc_time;
        s->reply_encpart.caddrs = s->enc_tkt_reply.caddrs;
        s->reply_encpart.enc_padata = nullptr;

        errcode = return_padata(ctx, &s->rock, s->req_pkt, s->request, &s->reply,
                                &s->client_keyblock, &s->pa_context);
        if (errcode != 0) {
            s->status = "KDC_RETURN_PADATA";
            goto egress;
        }

        errcode = handle_authdata(ctx, s->c_flags, s->client, s->server, s->server,
                                  &s->client_keyblock, &s->server_keyblock, &s->server_keyblock,
                                  s->req_pkt, s->request, nullptr, nullptr, &s->enc_tkt_reply);
        if (errcode != 0) {
            riv5_klog_syslog(LOG_INFO, _("AS_REQ : handle_authdata (%d)"), errcode);
            s->status = "HANDLE_AUTHDATA";
            goto egress;
        }

        errcode = kdc_encrypt_tkt_part(ctx, &s->server_keyblock, &s->ticket_reply);
        if (errcode != 0) {
            s->status = "ENCRYPTING_TICKET";
            goto egress;
        }
        s->ticket_reply.enc_part.kvno = s->server_key->key_data_kvno;

        errcode = kdc_fast_response_handle_padata(s->rstate, s->request, &s->reply,
                                                  s->client_keyblock.enctype);
        if (errcode != 0) {
            s->status = "fast response handling";
            goto egress;
        }

        s->reply.enc_part.enctype = s->client_keyblock.enctype;

        errcode = kdc_fast_handle_reply_key(s->rstate, &s->client_keyblock,
                                            &s->as_encrypting_key);
        if (errcode != 0) {
            s->status = "generating reply key";
            goto egress;
        }
        errcode = return_enc_padata(ctx, s->req_pkt, s->request, s->as_encrypting_key,
                                    s->server, &s->reply_encpart, false);
        if (errcode != 0) {
            s->status = "KDC_RETURN_ENC_PADATA";
            goto egress;
        }

        s->reply.enc_part.kvno = client_key->key_data_kvno;
        errcode = kdc_encode_kdc_rep(ctx, RIV5_AS_REP, &s->reply_encpart, 0,
                                     s->as_encrypting_key, &s->reply, &response);
        if (errcode != 0) {
            s->status = "ENCODE_KDC_REP";
            goto egress;
        }

        riv5int_zap(s->reply.enc_part.ciphertext.data, s->reply.enc_part.ciphertext.length);
        std::free(s->reply.enc_part.ciphertext.data);
        s->reply.enc_part.ciphertext.data = nullptr;
        s->reply.enc_part.ciphertext.length = 0;

        log_as_req(ctx, s->from, s->request, &s->reply, s->client, s->cname, s->server,
                   s->sname, s->authtime, nullptr, 0, nullptr);
    }

egress:
    free_padata_context(ctx, s->pa_context);
    s->pa_context = nullptr;
    riv5_free_keyblock(ctx, s->as_encrypting_key);
    s->as_encrypting_key = nullptr;

    if (errcode != 0) {
        emsg = riv5_get_error_message(ctx, errcode);
        if (s->status == nullptr)
            s->status = emsg;
        log_as_req(ctx, s->from, s->request, &s->reply, s->client, s->cname, s->server,
                   s->sname, s->authtime, s->status, errcode, emsg);

        if (errcode != kdc_discard_code) {
            int proto = errcode_to_protocol(errcode);
            errcode = prepare_error_as(s, proto, s->e_data, s->typed_e_data,
                                       s->client != nullptr ? s->client->princ : nullptr,
                                       &response, s->status);
        }
    }

    if (emsg != nullptr)
        riv5_free_error_message(ctx, emsg);
    riv5_free_authdata(ctx, s->enc_tkt_reply.authorization_data);
    riv5_free_keyblock_contents(ctx, &s->server_keyblock);
    riv5_free_keyblock_contents(ctx, &s->client_keyblock);
    preauth_drop_client_key(ctx, &s->rock);
    riv5_free_pa_data(ctx, s->reply.padata);
    riv5_free_pa_data(ctx, s->reply_encpart.enc_padata);
    if (s->cname != nullptr)
        riv5_free_unparsed_name(ctx, s->cname);
    if (s->sname != nullptr)
        riv5_free_unparsed_name(ctx, s->sname);
    riv5_db_free_principal(ctx, s->client);
    riv5_db_free_principal(ctx, s->server);
    riv5_free_keyblock_contents(ctx, &s->session_key);
    if (s->ticket_reply.enc_part.ciphertext.data != nullptr) {
        riv5int_zap(s->ticket_reply.enc_part.ciphertext.data,
                    s->ticket_reply.enc_part.ciphertext.length);
        std::free(s->ticket_reply.enc_part.ciphertext.data);
    }
    if (s->ticket_client != nullptr)
        riv5_free_principal(ctx, s->ticket_client);
    riv5_free_pa_data(ctx, s->e_data);
    riv5_free_data(ctx, s->inner_body);
    kdc_free_rstate(s->rstate);
    riv5_free_kdc_req(ctx, s->request);
    std::free(s);

    (*oldrespond)(oldarg, errcode, response);
}

// The hint list callback brings no error code, so the one saved in preauth_err before the list was
// requested is used.
void finish_missing_required_preauth(void *arg)
{
    auto *s = static_cast<as_req_state *>(arg);
    finish_process_as_req(s, s->preauth_err);
}

// Continues once pre-authentication has been checked, or directly when the request carried none. A
// first request without padata thus gets PREAUTH_REQUIRED and a list of hints if the entries
// demand it, while a sufficient one goes on to the ticket.
void finish_preauth(void *arg, riv5_error_code code)
{
    auto *s = static_cast<as_req_state *>(arg);
    if (code != 0) {
        s->status = "PREAUTH_FAILED";
        // Only this code gets a fresh hint list, so the client can try again; other failures go
        // out with the e-data the mechanism produced.
        if (code == RIV5KDC_ERR_PREAUTH_FAILED) {
            s->preauth_err = code;
            // The hints replace whatever e-data the failed mechanism left.
            riv5_free_pa_data(realm_ctx(s), s->e_data);
            s->e_data = nullptr;
            s->typed_e_data = FALSE;
            // The callback ends in finish_process_as_req, which frees s, so return without
            // touching the record again.
            get_preauth_hint_list(s->request, &s->rock, &s->e_data,
                                  finish_missing_required_preauth, s);
            return;
        }
        finish_process_as_req(s, code);
        return;
    }

    // Returns null when the ticket flags show enough pre-authentication for both entries;
    // otherwise the string says what is missing.
    s->status = missing_required_preauth(s->client, s->server, &s->enc_tkt_reply);
    if (s->status != nullptr) {
        s->preauth_err = RIV5KDC_ERR_PREAUTH_REQUIRED;
        get_preauth_hint_list(s->request, &s->rock, &s->e_data, finish_missing_required_preauth,
                              s);
        return;
    }
    finish_process_as_req(s, 0);
}

// Encodes a KRB-ERROR for a protocol error number. It returns 0 with a packet in response, or a
// code with response left null, in which case the client gets no error packet from here.
riv5_error_code prepare_error_as(as_req_state *s, int error, riv5_pa_data **e_data_in,
                                 riv5_boolean typed_e_data, riv5_principal canon_client,
                                 riv5_data **response, const char *status)
{
    riv5_context ctx = realm_ctx(s);
    *response = nullptr;
    riv5_error errpkt{};
    riv5_error_code ret = riv5_us_timeofday(ctx, &errpkt.stime, &errpkt.susec);
    if (ret != 0)
        return ret;
    // The client time field carries the request's nonce, not a clock reading.
    errpkt.ctime = s->request->nonce;
    errpkt.cusec = 0;
    errpkt.error = static_cast<riv5_ui_4>(error);
    errpkt.server = s->request->server;
    // For a referral the client is named as the database knows it, so that its realm tells the
    // client where to ask next.
    errpkt.client = (error == KDC_ERR_WRONG_REALM) ? canon_client : s->request->client;
    // The text is borrowed from status and its length leaves out the terminating null byte.
    errpkt.text.length = static_cast<unsigned int>(std::strlen(status));
    errpkt.text.data = const_cast<char *>(status);

    riv5_data *e_data = nullptr;
    if (e_data_in != nullptr) {
        ret = typed_e_data ? encode_riv5_typed_data(e_data_in, &e_data)
                           : encode_riv5_padata_sequence(e_data_in, &e_data);
        if (ret != 0)
            return ret;
        // A struct copy that shares the bytes, so e_data may be freed only after the packet has
        // been encoded.
        errpkt.e_data = *e_data;
    }

    riv5_data *fast_edata = nullptr;
    ret = kdc_fast_handle_error(ctx, s->rstate, s->request, e_data_in, &errpkt, &fast_edata);
    // What FAST returns takes the place of the plain e-data; both buffers are released at the end.
    if (ret == 0 && fast_edata != nullptr)
        errpkt.e_data = *fast_edata;
    if (ret == 0) {
        auto *out = static_cast<riv5_data *>(std::calloc(1, sizeof(riv5_data)));
        if (out == nullptr) {
            ret = ENOMEM;
        } else {
            ret = kdc_mk_error(ctx, &errpkt, out);
            if (ret != 0)
                std::free(out);
            else
                *response = out;
        }
    }
    riv5_free_data(ctx, e_data);
    riv5_free_data(ctx, fast_edata);
    return ret;
}

}  // namespace

void process_as_req(riv5_kdc_req *request, riv5_data *req_pkt, const riv5_fulladdr *from,
                    realm_data *realm, verto_ctx *vctx, loop_respond_fn respond, void *arg)
{
    riv5_context ctx = realm->realm_context;
    riv5_error_code errcode = 0;
    riv5_data encoded_req_body{};
    unsigned int s_flags = 0;
    riv5_enctype useenctype;
    riv5_timestamp rtime;
    int proto;

    auto *s = static_cast<as_req_state *>(std::calloc(1, sizeof(as_req_state)));
    if (s == nullptr) {
        riv5_free_kdc_req(ctx, request);
        (*respond)(arg, ENOMEM, nullptr);
        return;
    }
    s->respond = respond;
    s->arg = arg;
    s->request = request;
    s->req_pkt = req_pkt;
    s->from = from;
    s->active_realm = realm;

    errcode = kdc_make_rstate(realm, &s->rstate);
    if (errcode != 0) {
        riv5_free_kdc_req(ctx, request);
        std::free(s);
        (*respond)(arg, errcode, nullptr);
        return;
    }

    if (s->request->msg_type != RIV5_AS_REQ) {
        s->status = "msg_type mismatch";
        errcode = RIV5_BADMSGTYPE;
        goto errout;
    }
    errcode = fetch_asn1_field(req_pkt, 1, 4, &encoded_req_body);
    if (errcode != 0) {
        s->status = "Finding req_body";
#ifdef ASN1_BAD_ID
        errcode = ASN1_BAD_ID;
#endif
        goto errout;
    }
    errcode = kdc_find_fast(&s->request, &encoded_req_body, nullptr, nullptr, s->rstate,
                            &s->inner_body);
    if (errcode != 0) {
        s->status = "error decoding FAST";
        goto errout;
    }
    if (s->inner_body == nullptr) {
        errcode = riv5_copy_data(ctx, &encoded_req_body, &s->inner_body);
        if (errcode != 0) {
            s->status = "storing req body";
            goto errout;
        }
    }
    s->rock.request = s->request;
    s->rock.inner_body = s->inner_body;
    s->rock.rstate = s->rstate;
    s->rock.vctx = vctx;

    if (s->request->client == nullptr) {
        s->status = "NULL_CLIENT";
        errcode = RIV5KDC_ERR_C_PRINCIPAL_UNKNOWN;
        goto errout;
    }
    errcode = riv5_unparse_name(ctx, s->request->client, &s->cname);
    if (errcode != 0) {
        s->status = "UNPARSING_CLIENT";
        goto errout;
    }
    limit_string(s->cname);

    // A request without sname decodes to a server of no components in the request's realm.
    if (s->request->server == nullptr || s->request->server->length == 0) {
        s->status = "NULL_SERVER";
        errcode = RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN;
        goto errout;
    }
    errcode = riv5_unparse_name(ctx, s->request->server, &s->sname);
    if (errcode != 0) {
        s->status = "UNPARSING_SERVER";
        goto errout;
    }
    limit_string(s->sname);

    s->c_flags = RIV5_KDB_FLAG_CLIENT_REFERRALS_ONLY;
    if ((s->request->kdc_options & KDC_OPT_CANONICALIZE) ||
        s->request->client->type == RIV5_NT_ENTERPRISE_PRINCIPAL)
        s->c_flags |= RIV5_KDB_FLAG_CANONICALIZE | RIV5_KDB_FLAG_ALIAS_OK;
    if (include_pac_p(ctx, s->request))
        s->c_flags |= RIV5_KDB_FLAG_INCLUDE_PAC;

    errcode = riv5_db_get_principal(ctx, s->request->client, s->c_flags, &s->client);
    if (errcode == RIV5_KDB_CANTLOCK_DB)
        errcode = RIV5KDC_ERR_SVC_UNAVAILABLE;
    if (errcode == RIV5_KDB_NOENTRY) {
        s->status = "CLIENT_NOT_FOUND";
        errcode = RIV5KDC_ERR_C_PRINCIPAL_UNKNOWN;
        goto errout;
    } else if (errcode != 0) {
        s->status = "LOOKING_UP_CLIENT";
        goto errout;
    }
    s->rock.client = s->client;

    if (!is_local_principal(realm, s->client->princ)) {
        s->status = "REFERRAL";
        errcode = RIV5KDC_ERR_WRONG_REALM;
        goto errout;
    }

    s_flags = RIV5_KDB_FLAG_ALIAS_OK;
    if (s->request->kdc_options & KDC_OPT_CANONICALIZE)
        s_flags |= RIV5_KDB_FLAG_CANONICALIZE;
    errcode = riv5_db_get_principal(ctx, s->request->server, s_flags, &s->server);
    if (errcode == RIV5_KDB_CANTLOCK_DB)
        errcode = RIV5KDC_ERR_SVC_UNAVAILABLE;
    if (errcode == RIV5_KDB_NOENTRY) {
        s->status = "SERVER_NOT_FOUND";
        errcode = RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN;
        goto errout;
    } else if (errcode != 0) {
        s->status = "LOOKING_UP_SERVER";
        goto errout;
    }

    errcode = riv5_timeofday(ctx, &s->kdc_time);
    if (errcode != 0) {
        s->status = "TIMEOFDAY";
        goto errout;
    }
    s->authtime = s->kdc_time;
    s->enc_tkt_reply.times.authtime = s->authtime;

    proto = validate_as_request(realm, s->request, s->client, s->server, s->kdc_time,
                                &s->status, &s->e_data);
    if (proto != 0) {
        if (s->status == nullptr)
            s->status = "UNKNOWN_REASON";
        errcode = kdc_proto_code(proto);
        goto errout;
    }

    useenctype = select_session_keytype(realm, s->server, s->request->nktypes,
                                        s->request->ktype);
    if (useenctype == 0) {
        s->status = "BAD_ENCRYPTION_TYPE";
        errcode = RIV5KDC_ERR_ETYPE_NOSUPP;
        goto errout;
    }
    errcode = riv5_c_make_random_key(ctx, useenctype, &s->session_key);
    if (errcode != 0) {
        s->status = "RANDOM_KEY_FAILED";
        goto errout;
    }

    if ((s_flags & RIV5_KDB_FLAG_CANONICALIZE) && riv5_is_tgs_principal(s->request->server) &&
        riv5_is_tgs_principal(s->server->princ))
        s->ticket_reply.server = s->server->princ;
    else
        s->ticket_reply.server = s->request->server;

    s->enc_tkt_reply.flags = TKT_FLG_INITIAL | TKT_FLG_ENC_PA_REP;
    if (s->request->kdc_options & KDC_OPT_FORWARDABLE)
        s->enc_tkt_reply.flags |= TKT_FLG_FORWARDABLE;
    if (s->request->kdc_options & KDC_OPT_PROXIABLE)
        s->enc_tkt_reply.flags |= TKT_FLG_PROXIABLE;
    if (s->request->kdc_options & KDC_OPT_ALLOW_POSTDATE)
        s->enc_tkt_reply.flags |= TKT_FLG_MAY_POSTDATE;
    s->enc_tkt_reply.session = &s->session_key;

    // The ticket's client: the entry's principal when canonicalising, else the requested name
    // in the entry's realm.
    if (s->c_flags & RIV5_KDB_FLAG_CANONICALIZE) {
        errcode = riv5_copy_principal(ctx, s->client->princ, &s->ticket_client);
        if (errcode != 0)
            goto errout;
        s->client_princ = *s->ticket_client;
    } else {
        s->client_princ = *s->request->client;
        s->client_princ.realm = s->client->princ->realm;
    }
    s->enc_tkt_reply.client = &s->client_princ;
    s->enc_tkt_reply.transited.tr_type = RIV5_DOMAIN_X500_COMPRESS;
    s->enc_tkt_reply.transited.tr_contents.length = 0;
    s->enc_tkt_reply.transited.tr_contents.data = nullptr;

    if (s->request->kdc_options & KDC_OPT_POSTDATED) {
        s->enc_tkt_reply.flags |= TKT_FLG_POSTDATED | TKT_FLG_INVALID;
        s->enc_tkt_reply.times.starttime = s->request->from;
    } else {
        s->enc_tkt_reply.times.starttime = s->kdc_time;
    }

    kdc_get_ticket_endtime(realm, s->enc_tkt_reply.times.starttime, kdc_infinity,
                           s->request->till, s->client, s->server,
                           &s->enc_tkt_reply.times.endtime);

    // RENEWABLE-OK promotes only when neither entry forbids renewable tickets.
    if ((s->request->kdc_options & KDC_OPT_RENEWABLE_OK) &&
        !(s->client->attributes & RIV5_KDB_DISALLOW_RENEWABLE) &&
        !(s->server->attributes & RIV5_KDB_DISALLOW_RENEWABLE) &&
        s->enc_tkt_reply.times.endtime < s->request->till) {
        s->request->kdc_options |= KDC_OPT_RENEWABLE;
        s->request->rtime = s->request->till;
    }
    rtime = s->request->rtime == 0 ? kdc_infinity : s->request->rtime;
    if (s->request->kdc_options & KDC_OPT_RENEWABLE) {
        s->enc_tkt_reply.flags |= TKT_FLG_RENEWABLE;
        s->enc_tkt_reply.times.renew_till = kdc_compute_renew_till(
            s->enc_tkt_reply.times.starttime, rtime, s->client->max_renewable_life,
            s->server->max_renewable_life, realm->realm_maxrlife);
    } else {
        s->enc_tkt_reply.times.renew_till = 0;
    }

    if (s->enc_tkt_reply.times.starttime == s->authtime)
        s->enc_tkt_reply.times.starttime = 0;

    s->enc_tkt_reply.caddrs = s->request->addresses;
    s->enc_tkt_reply.authorization_data = nullptr;

    if (s->request->kdc_options & KDC_OPT_REQUEST_ANONYMOUS) {
        if (!riv5_principal_compare_any_realm(ctx, s->request->client,
                                              riv5_anonymous_principal())) {
            s->status = "Anonymous requested but anonymous principal not used.";
            errcode = RIV5KDC_ERR_BADOPTION;
            goto errout;
        }
        s->enc_tkt_reply.flags |= TKT_FLG_ANONYMOUS;
        riv5_principal anon = nullptr;
        errcode = riv5_copy_principal(ctx, riv5_anonymous_principal(), &anon);
        if (errcode != 0) {
            s->status = "Copying anonymous principal";
            goto errout;
        }
        riv5_free_principal(ctx, s->request->client);
        s->request->client = anon;
        s->client_princ = *anon;
        s->enc_tkt_reply.client = &s->client_princ;
        s->client->attributes |= RIV5_KDB_REQUIRES_PRE_AUTH;
    }

    if (s->request->padata != nullptr && s->request->padata[0] != nullptr) {
        check_padata(ctx, &s->rock, s->req_pkt, s->request, &s->enc_tkt_reply, &s->pa_context,
                     &s->e_data, &s->typed_e_data, finish_preauth, s);
    } else {
        finish_preauth(s, 0);
    }
    return;

errout:
    finish_process_as_req(s, errcode);
}
