// The AP exchange: making AP-REQs, reading them (applications, and the KDC's TGS header),
// making and reading AP-REPs.
#include <cstring>

#include "../asn1/clone.h"
#include "../asn1/plaintext.h"
#include "ap_int.h"
#include <riv5int/barrier.h>

using namespace riv5::ap;

namespace {

// Builds and checks the messages by which a client proves to a server that it holds a ticket's
// session key, and the server's optional answer. The client calls riv5_mk_req_extended and later
// riv5_rd_rep; the server calls riv5_rd_req and then riv5_mk_rep. The two sides meet in the
// authentication context: each step leaves there the session key, subkeys, sequence numbers and
// authenticator time that the next step reads. Both decoded-request entry points share read_ap_req
// and differ only in its tgs argument. Output buffers and returned structures belong to the
// caller.
struct FreeAuthenticator {
    void operator()(riv5_authenticator *a) const { riv5_free_authenticator(nullptr, a); }
};

// Makes the AP-REQ for in_creds with a fresh subkey of the session key's enctype.
riv5_error_code make_ap_req(riv5_context ctx, riv5_auth_context ac, riv5_flags options,
                            riv5_data *in_data, riv5_creds *creds, riv5_data *outbuf) {
    // An empty ticket is refused here, before anything is allocated, so these early returns need
    // no cleanup.
    if (!creds || !creds->client || creds->ticket.length == 0)
        return RIV5_NO_TKT_SUPPLIED;
    riv5_ticket *ticket = nullptr;
    RIV5_TRY(decode_riv5_ticket(&creds->ticket, &ticket));

    // auth and req only borrow the client, checksum, subkey and ticket put into them. The owners
    // are released one by one at the end, so neither struct may be passed to a deep free function.
    riv5_authenticator auth{};
    riv5_keyblock subkey{};
    riv5_ap_req req{};
    riv5_data *plain = nullptr, *der = nullptr;
    riv5_checksum *cksum = nullptr;
    riv5_error_code ret = 0;

    auth.client = creds->client;
    // The callback wins over in_data when both are present. With neither, the authenticator
    // carries no checksum.
    if (ac->cksum_func) {
        ret = ac->cksum_func(ctx, ac, ac->cksum_data, &cksum);
    } else if (in_data) {
        cksum = static_cast<riv5_checksum *>(calloc(1, sizeof(riv5_checksum)));
        ret = cksum ? riv5_c_make_checksum(ctx, 0, &creds->keyblock,
                                           RIV5_KEYUSAGE_AP_REQ_AUTH_CKSUM, in_data, cksum)
                    : ENOMEM;
    }
    // From here each step runs only while ret is 0, so the first failure falls through to the
    // shared cleanup with its code intact.
    if (!ret)
        ret = riv5_us_timeofday(ctx, &auth.ctime, &auth.cusec);
    if (!ret)
        ret = riv5_c_make_random_key(ctx, creds->keyblock.enctype, &subkey);
    if (!ret && (ac->flags & RIV5_AUTH_CONTEXT_DO_SEQUENCE))
        ret = random_seq(ctx, &ac->local_seq);
    if (!ret) {
        auth.checksum = cksum;
        auth.subkey = &subkey;
        auth.seq_number = (ac->flags & RIV5_AUTH_CONTEXT_DO_SEQUENCE) ? ac->local_seq : 0;
        ret = encode_riv5_authenticator(&auth, &plain);
    }
    if (!ret)
        ret = riv5int_encrypt_data(ctx, &creds->keyblock, RIV5_KEYUSAGE_AP_REQ_AUTH, nullptr,
                                   plain, &req.authenticator);
    if (!ret) {
        // The option tells the server that the ticket is encrypted in a session key rather than in
        // its long-term key, the case decrypt_ticket serves with user_user_key.
        req.ap_options = options | (creds->is_skey ? AP_OPTS_USE_SESSION_KEY : 0);
        req.ticket = ticket;
        ret = encode_riv5_ap_req(&req, &der);
    }
    // The keys in the context change only once the request is fully encoded, so a failed build
    // leaves the earlier keys in use.
    if (!ret)
        ret = replace_key(ctx, &ac->key, &creds->keyblock);
    if (!ret)
        ret = replace_key(ctx, &ac->send_subkey, &subkey);
    // Both directions start with the same subkey. A subkey in the reply replaces both in
    // riv5_rd_rep.
    if (!ret)
        ret = replace_key(ctx, &ac->recv_subkey, &subkey);
    if (!ret) {
        // riv5_rd_rep compares the reply with exactly these two values, so they must be the ones
        // encoded above.
        ac->sent_ctime = auth.ctime;
        ac->sent_cusec = auth.cusec;
        // Until a reply brings another number, the peer is taken to start from ours. This mirrors
        // read_ap_req, which without mutual authentication copies the received number: if 77 is
        // sent, both sides hold 77 for both directions.
        ac->remote_seq = ac->local_seq;
        // The names only feed replay tags, so a name that cannot be unparsed does not fail the
        // request; the previous text stays.
        std::string s, c;
        if (!unparse(ctx, ticket->server, s))
            set_text(&ac->server_text, s);
        if (!unparse(ctx, creds->client, c))
            set_text(&ac->client_text, c);
        // Passes the encoded bytes to the caller and frees only the struct around them.
        hand_out(der, outbuf);
    } else {
        drop(der);
    }
    riv5int_free_plaintext(plain);
    free(plain);
    free(req.authenticator.ciphertext.data);
    riv5_free_keyblock_contents(ctx, &subkey);
    riv5_free_checksum(ctx, cksum);
    riv5_free_ticket(ctx, ticket);
    return ret;
}

// The key that decrypts the ticket: the user-to-user key, else the keytab entry.
riv5_error_code decrypt_ticket(riv5_context ctx, riv5_auth_context ac, riv5_ticket *ticket,
                               riv5_keytab keytab) {
    // With a user-to-user key set, the keytab is not consulted at all, even if that key fails.
    if (ac->user_user_key)
        return riv5_decrypt_tkt_part(ctx, ac->user_user_key, ticket);
    riv5_keytab kt = keytab;
    // A default keytab opened here is closed below; one passed in stays open for its owner.
    if (!kt)
        RIV5_TRY(riv5_kt_default(ctx, &kt));
    riv5_error_code ret = riv5_server_decrypt_ticket_keytab(ctx, kt, ticket);
    // Tells a wrong key version from an unknown principal. If the ticket names version 3 and the
    // keytab holds the same principal and enctype under version 2 only, the lookup succeeds and
    // the result becomes BADKEYVER. The entry found is used for nothing but this diagnosis.
    if (ret == RIV5_KT_NOTFOUND && ticket->enc_part.kvno) {
        // The principal may hold this enctype under another key version.
        riv5_keytab_entry e{};
        if (!riv5_kt_get_entry(ctx, kt, ticket->server, 0, ticket->enc_part.enctype, &e)) {
            riv5_kt_free_entry(ctx, &e);
            ret = RIV5KRB_AP_ERR_BADKEYVER;
        }
    } else if (ret == RIV5_KT_KVNONOTFOUND) {
        ret = RIV5KRB_AP_ERR_BADKEYVER;
    }
    if (!keytab)
        riv5_kt_close(ctx, kt);
    return ret;
}

// Checks a decoded request and, on success, moves its results into the context. All failures after
// the context exists leave through done, which frees whatever is still held in auth and ticket.
// With tgs set, the authenticator is decrypted under the TGS key usage, and tickets that are not
// yet valid or flagged invalid are let through; expiry is still enforced.
riv5_error_code read_ap_req(riv5_context ctx, riv5_auth_context *acp, const riv5_ap_req *req,
                            riv5_const_principal server, riv5_keytab keytab,
                            riv5_flags *ap_req_options, riv5_ticket **ticket_out, bool tgs) {
    if (ticket_out)
        *ticket_out = nullptr;
    if (!acp || !req || !req->ticket)
        return EINVAL;
    bool made = false;
    // Remembers whether the context was made here, since only then may a failure free it. A
    // caller's own context survives a failure, possibly with some fields already updated.
    if (!*acp) {
        RIV5_TRY(riv5_auth_con_init(ctx, acp));
        made = true;
    }
    riv5_auth_context ac = *acp;
    // Declared before the first goto because C++ forbids jumping past an initialization into its
    // scope. The later steps keep their own locals inside blocks for the same reason.
    riv5_error_code ret = 0;
    riv5_ticket *ticket = nullptr;
    riv5_authenticator *auth = nullptr;
    const riv5_enc_tkt_part *part = nullptr;

    // 2. The ticket must be for the server asked for.
    if (server) {
        // A server name without a realm matches on its components alone, so the ticket's realm may
        // be anything.
        bool same = server->realm.length ? riv5_principal_compare(ctx, server, req->ticket->server)
                                         : riv5_principal_compare_any_realm(ctx, server,
                                                                            req->ticket->server);
        if (!same) {
            ret = RIV5KRB_AP_WRONG_PRINC;
            goto done;
        }
    }
    // 3. Decrypt a copy of the ticket.
    ret = riv5::asn1::clone_ticket(req->ticket, &ticket);
    // Decryption fills in enc_part2 of the copy, and the const request stays as the caller passed
    // it.
    if (!ret)
        ret = decrypt_ticket(ctx, ac, ticket, keytab);
    if (ret)
        goto done;
    // Borrowed from ticket, so it is valid only as long as the ticket is held.
    part = ticket->enc_part2;
    // 4. The authenticator, under the ticket's session key.
    {
        riv5::asn1::Plaintext plain;
        ret = plain.decrypt(ctx, part->session,
                            tgs ? RIV5_KEYUSAGE_TGS_REQ_AUTH : RIV5_KEYUSAGE_AP_REQ_AUTH, nullptr,
                            &req->authenticator);
        if (ret) {
            // Whatever made the decryption fail, the caller sees one integrity error.
            ret = RIV5KRB_AP_ERR_BAD_INTEGRITY;
            goto done;
        }
        ret = decode_riv5_authenticator(plain.data(), &auth);
        if (ret)
            goto done;
    }
    // 5. Same client as the ticket.
    if (!riv5_principal_compare(ctx, auth->client, part->client)) {
        ret = RIV5KRB_AP_ERR_BADMATCH;
        goto done;
    }
    // 6. Addresses.
    if (part->caddrs && part->caddrs[0] && ac->remote_addr &&
        !riv5_address_search(ctx, ac->remote_addr, part->caddrs)) {
        ret = RIV5KRB_AP_ERR_BADADDR;
        goto done;
    }
    // 7. Authenticator time.
    if (!within_skew(ctx, auth->ctime)) {
        ret = RIV5KRB_AP_ERR_SKEW;
        goto done;
    }
    // 8. Ticket times.
    {
        riv5_timestamp now = 0;
        riv5_int32 usec = 0;
        ret = riv5_us_timeofday(ctx, &now, &usec);
        if (ret)
            goto done;
        int64_t skew = riv5int_get_clockskew(ctx);
        // A ticket without a start time is valid from its authentication time.
        riv5_timestamp start = part->times.starttime ? part->times.starttime : part->times.authtime;
        // Widened to 64 bits so that adding or subtracting the skew cannot overflow a timestamp.
        // With a skew of 300 and a start of 1000, a clock at 700 passes and one at 699 is too
        // early.
        if (!tgs && static_cast<int64_t>(start) - skew > now) {
            ret = RIV5KRB_AP_ERR_TKT_NYV;
            goto done;
        }
        // The end is lenient by the same margin: with an end time of 2000 and a skew of 300, 2300
        // still passes and 2301 is expired.
        if (static_cast<int64_t>(now) > static_cast<int64_t>(part->times.endtime) + skew) {
            ret = RIV5KRB_AP_ERR_TKT_EXPIRED;
            goto done;
        }
        if (!tgs && (part->flags & RIV5_TKT_FLG_INVALID)) {
            ret = RIV5KRB_AP_ERR_TKT_INVALID;
            goto done;
        }
    }
    // 9. Replay check, last: an attached cache, or the default one when the flags ask for it.
    {
        // The texts must be set before store_replay below, which builds the tag from them.
        set_unparsed(ctx, &ac->server_text, ticket->server);
        set_unparsed(ctx, &ac->client_text, auth->client);
        if (!ac->rcache && ac->flags != 0) {
            // The cache is chosen by the first component of the server asked for, or of the
            // ticket's server when none was named. A name without components gives an empty piece.
            riv5_const_principal named = (server && server->length > 0) ? server : ticket->server;
            riv5_data piece{};
            if (named->length > 0)
                piece = named->data[0];
            riv5_rcache rc = nullptr;
            ret = riv5_get_server_rcache(ctx, &piece, &rc);
            if (ret)
                goto done;
            ac->rcache = rc;
            // Marks the cache for closing by riv5_auth_con_free, unlike one attached through
            // riv5_auth_con_setrcache.
            ac->rcache_owned = true;
        }
        if (ac->rcache) {
            // Storing is also the check. Because it comes after the other tests, a request they
            // refuse leaves no record behind, and any storing error refuses the request.
            ret = store_replay(ctx, ac->rcache, "AP", &ac->server_text, &ac->client_text,
                               &req->authenticator.ciphertext, auth->ctime);
            if (ret)
                goto done;
        }
    }
    // 10. Keep what later messages need.
    ret = replace_key(ctx, &ac->key, part->session);
    // An authenticator without a subkey clears both slots, so mk_key and rd_key fall back to the
    // session key.
    if (!ret)
        ret = replace_key(ctx, &ac->recv_subkey, auth->subkey);
    if (!ret)
        ret = replace_key(ctx, &ac->send_subkey, auth->subkey);
    if (ret)
        goto done;
    ac->remote_seq = auth->seq_number;
    // With mutual authentication the reply can carry a number of our own. Otherwise the client
    // learns none, and both directions continue from the one it sent.
    if (req->ap_options & AP_OPTS_MUTUAL_REQUIRED) {
        ret = random_seq(ctx, &ac->local_seq);
        if (ret)
            goto done;
    } else {
        ac->local_seq = ac->remote_seq;
    }
    riv5_free_authenticator(ctx, ac->authentp);
    // The context takes over the authenticator, which riv5_mk_rep needs later. Clearing auth keeps
    // the cleanup from freeing it.
    ac->authentp = auth;
    auth = nullptr;
    if (ap_req_options)
        *ap_req_options = req->ap_options;
    if (ticket_out) {
        *ticket_out = ticket;
        // The ticket now belongs to the caller; without an output pointer it is freed below.
        ticket = nullptr;
    }

done:
    riv5_free_authenticator(ctx, auth);
    riv5_free_ticket(ctx, ticket);
    if (ret && made) {
        riv5_auth_con_free(ctx, *acp);
        *acp = nullptr;
    }
    return ret;
}

}  // namespace

extern "C" {

// Wraps make_ap_req for C callers: clears the output first, makes a context if *ac is null, and
// frees that context again on failure. A context the caller supplied is kept.
riv5_error_code riv5_mk_req_extended(riv5_context ctx, riv5_auth_context *ac,
                                     riv5_flags ap_req_options, riv5_data *in_data,
                                     riv5_creds *in_creds, riv5_data *outbuf) {
    if (!ac || !outbuf)
        return EINVAL;
    outbuf->length = 0;
    outbuf->data = nullptr;
    bool made = false;
    if (!*ac) {
        RIV5_TRY(riv5_auth_con_init(ctx, ac));
        made = true;
    }
    riv5_error_code ret;
    // The strings built in make_ap_req can throw, and an exception must not leave through a C
    // interface.
    try {
        ret = make_ap_req(ctx, *ac, ap_req_options, in_data, in_creds, outbuf);
    } catch (const std::bad_alloc &) {
        ret = ENOMEM;
    }
    if (ret && made) {
        riv5_auth_con_free(ctx, *ac);
        *ac = nullptr;
    }
    return ret;
}

riv5_error_code riv5_rd_req_decoded(riv5_context ctx, riv5_auth_context *ac,
                                    const riv5_ap_req *req, riv5_const_principal server,
                                    riv5_keytab keytab, riv5_flags *ap_req_options,
                                    riv5_ticket **ticket) {
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        return read_ap_req(ctx, ac, req, server, keytab, ap_req_options, ticket, false);
    });
}

// Same path as riv5_rd_req_decoded with tgs set, for the request in a TGS header, where a ticket
// may be presented before it is valid.
riv5_error_code riv5_rd_req_decoded_anyflag(riv5_context ctx, riv5_auth_context *ac,
                                            const riv5_ap_req *req, riv5_const_principal server,
                                            riv5_keytab keytab, riv5_flags *ap_req_options,
                                            riv5_ticket **ticket) {
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        return read_ap_req(ctx, ac, req, server, keytab, ap_req_options, ticket, true);
    });
}

riv5_error_code riv5_rd_req(riv5_context ctx, riv5_auth_context *ac, const riv5_data *inbuf,
                            riv5_const_principal server, riv5_keytab keytab,
                            riv5_flags *ap_req_options, riv5_ticket **ticket) {
    if (ticket)
        *ticket = nullptr;
    if (!inbuf)
        return EINVAL;
    // Tested before decoding, so that another kind of message gives a message type error rather
    // than a decoding error.
    if (!riv5_is_ap_req(inbuf))
        return RIV5KRB_AP_ERR_MSG_TYPE;
    riv5_ap_req *req = nullptr;
    RIV5_TRY(decode_riv5_ap_req(inbuf, &req));
    riv5_error_code ret = riv5_rd_req_decoded(ctx, ac, req, server, keytab, ap_req_options, ticket);
    // The request can go even though a ticket was returned, because that ticket is a clone.
    riv5_free_ap_req(ctx, req);
    return ret;
}

// Needs a context that has been through a successful riv5_rd_req, which supplies both the session
// key and the authenticator whose time is echoed.
riv5_error_code riv5_mk_rep(riv5_context ctx, riv5_auth_context ac, riv5_data *outbuf) {
    if (!ac || !outbuf)
        return EINVAL;
    outbuf->length = 0;
    outbuf->data = nullptr;
    if (!ac->key || !ac->authentp)
        return RIV5_NOKEY;
    riv5_ap_rep_enc_part part{};
    riv5_keyblock subkey{};
    riv5_ap_rep rep{};
    riv5_data *plain = nullptr, *der = nullptr;
    // Echoing the client's own time shows that this side could decrypt the authenticator;
    // riv5_rd_rep insists on an exact match.
    part.ctime = ac->authentp->ctime;
    part.cusec = ac->authentp->cusec;
    riv5_error_code ret = 0;
    if (ac->flags & RIV5_AUTH_CONTEXT_USE_SUBKEY) {
        ret = riv5_c_make_random_key(ctx, ac->key->enctype, &subkey);
        part.subkey = &subkey;
    }
    if (ac->flags & RIV5_AUTH_CONTEXT_DO_SEQUENCE)
        part.seq_number = ac->local_seq;
    if (!ret)
        ret = encode_riv5_ap_rep_enc_part(&part, &plain);
    // Uses the session key even when a new subkey is being sent, since the client cannot know that
    // subkey before reading this message.
    if (!ret)
        ret = riv5int_encrypt_data(ctx, ac->key, RIV5_KEYUSAGE_AP_REP_ENCPART, nullptr, plain,
                                   &rep.enc_part);
    if (!ret)
        ret = encode_riv5_ap_rep(&rep, &der);
    // Installed only after the reply is encoded. Switching earlier would, on a failure, leave this
    // side on a subkey the client never received.
    if (!ret && part.subkey) {
        ret = replace_key(ctx, &ac->send_subkey, &subkey);
        if (!ret)
            ret = replace_key(ctx, &ac->recv_subkey, &subkey);
    }
    if (!ret)
        hand_out(der, outbuf);
    else
        drop(der);
    riv5int_free_plaintext(plain);
    free(plain);
    free(rep.enc_part.ciphertext.data);
    if (subkey.contents)
        riv5_free_keyblock_contents(ctx, &subkey);
    return ret;
}

// Checks the server's reply against the request this context sent last, then adopts the subkey and
// sequence number it carries.
riv5_error_code riv5_rd_rep(riv5_context ctx, riv5_auth_context ac, const riv5_data *inbuf,
                            riv5_ap_rep_enc_part **repl) {
    if (repl)
        *repl = nullptr;
    if (!ac || !inbuf)
        return EINVAL;
    if (!ac->key)
        return RIV5_NOKEY;
    riv5_ap_rep *rep = nullptr;
    RIV5_TRY(decode_riv5_ap_rep(inbuf, &rep));
    riv5_data plain{};
    riv5_error_code ret = riv5int_decrypt_data(ctx, ac->key, RIV5_KEYUSAGE_AP_REP_ENCPART, nullptr,
                                               &rep->enc_part, &plain);
    riv5_free_ap_rep(ctx, rep);
    if (ret)
        return ret;
    riv5_ap_rep_enc_part *part = nullptr;
    ret = decode_riv5_ap_rep_enc_part(&plain, &part);
    riv5int_free_plaintext(&plain);
    if (ret)
        return ret;
    // Must come before anything is taken from the reply, so that a mismatch leaves keys and
    // sequence numbers untouched.
    if (part->ctime != ac->sent_ctime || part->cusec != ac->sent_cusec) {
        riv5_free_ap_rep_enc_part(ctx, part);
        return RIV5KRB_AP_ERR_MUT_FAIL;
    }
    // A reply without a subkey leaves in place the one riv5_mk_req_extended installed.
    if (part->subkey) {
        ret = replace_key(ctx, &ac->send_subkey, part->subkey);
        if (!ret)
            ret = replace_key(ctx, &ac->recv_subkey, part->subkey);
    }
    // Zero means that the server sent no number; the value assumed when the request was made then
    // stands.
    if (!ret && part->seq_number)
        ac->remote_seq = part->seq_number;
    // The decoded part goes to the caller only on success and if asked for; otherwise it is freed
    // here.
    if (ret || !repl)
        riv5_free_ap_rep_enc_part(ctx, part);
    else
        *repl = part;
    return ret;
}

}  // extern "C"
