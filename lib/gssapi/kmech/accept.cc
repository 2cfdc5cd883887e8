// The Kerberos acceptor: reads the AP-REQ token, checks the 0x8003 checksum and the channel
// bindings, takes delegated credentials, and answers with an AP-REP when asked to.
#include <cstdlib>
#include <cstring>

#include <riv5int/asn1.h>

#include "kctx.h"

namespace riv5gss {

namespace {

// Turns one AP-REQ into an established acceptor context. krb_accept runs in a fixed order: ticket,
// authenticator checksum, channel bindings, delegation, key choice, optional AP-REP, and only then
// the names, flags and completion mark. Failures return early through fail, with major_for
// translating the errors of reading the request. The constant lists the initiator's flags that are
// carried over as sent.
constexpr OM_uint32 kReturnedFlags =
    GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG;

// The deleter carries the library context because freeing a ticket needs it; that context must
// therefore outlive the pointer.
struct TicketFree {
    riv5_context ctx;
    void operator()(riv5_ticket *t) const { riv5_free_ticket(ctx, t); }
};
struct AuthenticatorFree {
    riv5_context ctx;
    void operator()(riv5_authenticator *a) const { riv5_free_authenticator(ctx, a); }
};

// The ASN.1 decoding errors are tested as one numeric range, so a parse failure counts as a
// defective token and not as a general failure.
OM_uint32 major_for(riv5_error_code e) {
    if (e == RIV5KRB_AP_ERR_BAD_INTEGRITY)
        return GSS_S_DEFECTIVE_CREDENTIAL;
    if (e == RIV5KRB_AP_ERR_TKT_EXPIRED)
        return GSS_S_CREDENTIALS_EXPIRED;
    if (e == RIV5KRB_AP_ERR_MSG_TYPE || (e >= ASN1_BAD_ID && e <= ASN1_TOO_DEEP))
        return GSS_S_DEFECTIVE_TOKEN;
    return GSS_S_FAILURE;
}

// Reads the KRB-CRED with the session key, then with the subkey.
riv5_error_code read_delegation(riv5_context ctx, Bytes der, const riv5_keyblock *session,
                                const riv5_keyblock *subkey, riv5_creds ***out) {
    // This value is returned when both keys are null and the loop tries nothing.
    riv5_error_code ret = RIV5_NOKEY;
    for (const riv5_keyblock *key : {session, subkey}) {
        if (!key)
            continue;
        // Each key gets a new auth context, so a failed first attempt leaves no state behind for
        // the second.
        riv5_auth_context dac = nullptr;
        ret = riv5_auth_con_init(ctx, &dac);
        if (ret)
            return ret;
        riv5_auth_con_setflags(ctx, dac, 0);
        riv5_data d = data_view(der);
        ret = riv5_auth_con_setrecvsubkey(ctx, dac, const_cast<riv5_keyblock *>(key));
        if (!ret)
            ret = riv5_rd_cred(ctx, dac, &d, out, nullptr);
        riv5_auth_con_free(ctx, dac);
        if (!ret)
            return 0;
    }
    return ret;
}

}  // namespace

Status krb_accept(KrbContext &k, const gss_cred_id_struct &cred, gss_OID mech, Bytes body,
                  gss_channel_bindings_t cb, gss_buffer_t out, gss_cred_id_t *delegated,
                  bool *delegated_made) {
    *delegated_made = false;
    riv5_error_code ret = new_kcontext(k.kc);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    riv5_context ctx = k.ctx();
    k.initiator = false;
    k.mech = mech;
    // The length test must come before the two-octet token id is read and before subspan(2) drops
    // it below.
    if (body.size() < 2)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_TOK_TRUNC);
    if (body[0] != 0x01 || body[1] != 0x00)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_TOKID);

    riv5_keytab kt = nullptr;
    ret = riv5_kt_resolve(ctx, cred.keytab.c_str(), &kt);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    riv5_data apreq = data_view(body.subspan(2));
    riv5_ticket *tkt = nullptr;
    riv5_flags opts = 0;
    ret = riv5_auth_con_init(ctx, &k.ac);
    if (!ret)
        ret = riv5_rd_req(ctx, &k.ac, &apreq, cred.princ.get(), kt, &opts, &tkt);
    // The keytab is closed before ret is examined, so success and failure both release it.
    riv5_kt_close(ctx, kt);
    if (ret)
        return fail(major_for(ret), ret);
    std::unique_ptr<riv5_ticket, TicketFree> ticket(tkt, TicketFree{ctx});
    riv5_authenticator *a = nullptr;
    ret = riv5_auth_con_getauthenticator(ctx, k.ac, &a);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    std::unique_ptr<riv5_authenticator, AuthenticatorFree> auth(a, AuthenticatorFree{ctx});

    if (!auth->checksum || auth->checksum->checksum_type != kGssChecksum)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_AUTH_CHECKSUM);
    AuthChecksum ck;
    ret = parse_auth_checksum(Bytes(auth->checksum->contents, auth->checksum->length), ck);
    if (ret)
        return fail(GSS_S_DEFECTIVE_TOKEN, ret);
    // Bindings are compared only when the caller supplies them; an initiator that had none sent
    // sixteen zero octets, which then do not match the hash.
    if (cb) {
        uint8_t want[16];
        if (!channel_bindings_hash(cb, want))
            return fail(GSS_S_FAILURE, RIV5_CRYPTO_INTERNAL);
        if (memcmp(want, ck.bnd, 16) != 0)
            return fail(GSS_S_BAD_BINDINGS, 0);
    }

    const riv5_enc_tkt_part *part = ticket->enc_part2;
    // Confidentiality and integrity are reported whatever the initiator asked for. Delegation is
    // masked out here and added only after the KRB-CRED has been read: request flags 3 (delegation
    // and mutual) become 50 here and 51 after that.
    OM_uint32 flags = (ck.flags & kReturnedFlags) | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
    if (ck.has_deleg) {
        riv5_creds **creds = nullptr;
        ret = read_delegation(ctx, ck.deleg, part->session, auth->subkey, &creds);
        if (ret)
            return fail(GSS_S_DEFECTIVE_CREDENTIAL, ret);
        // The KRB-CRED must be readable even when the caller passes no place for the credential;
        // the decoded list is freed in both cases.
        Status s = ok();
        if (delegated) {
            s = cred_from_creds(ctx, creds, delegated);
            *delegated_made = s.major == GSS_S_COMPLETE;
        }
        riv5_free_tgt_creds(ctx, creds);
        if (s.major)
            return s;
        flags |= GSS_C_DELEG_FLAG;
    }

    // The initiator's subkey takes precedence over the ticket's session key. A key type without a
    // token format is refused before the key is stored.
    const riv5_keyblock *key = auth->subkey ? auth->subkey : part->session;
    if (!token_format_for(key->enctype, k.format))
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    ret = k.key.set(*key);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    k.recv.expected = auth->seq_number;

    if (flags & GSS_C_MUTUAL_FLAG) {
        riv5_int32 acflags = 0, seq = 0;
        riv5_auth_con_getflags(ctx, k.ac, &acflags);
        // Sequence numbering is switched on so the AP-REP carries our starting number. The subkey
        // flag is cleared because the context key was already chosen above.
        riv5_auth_con_setflags(ctx, k.ac,
                               (acflags | RIV5_AUTH_CONTEXT_DO_SEQUENCE) &
                                   ~RIV5_AUTH_CONTEXT_USE_SUBKEY);
        riv5_data rep{};
        ret = riv5_mk_rep(ctx, k.ac, &rep);
        if (!ret)
            ret = riv5_auth_con_getlocalseqnumber(ctx, k.ac, &seq);
        riv5_data prefix{0, 2, const_cast<char *>("\x02\x00")};
        riv5_data oid{0, mech->length, static_cast<char *>(mech->elements)};
        riv5_data tok{};
        if (!ret)
            ret = riv5int_asn1_gss_token_make(&oid, &prefix, &rep, &tok);
        free(rep.data);
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        // The encoded token is handed to the caller without a copy, so it is not freed here.
        out->value = tok.data;
        out->length = tok.length;
        k.send_seq = static_cast<uint32_t>(seq);
    } else {
        // Without an AP-REP the peer cannot learn a number of ours, so both directions start from
        // the initiator's.
        k.send_seq = k.recv.expected;
    }

    // Copies are needed because the ticket is freed on return. Both must succeed before either is
    // stored in the context.
    riv5_principal client = nullptr, server = nullptr;
    ret = riv5_copy_principal(ctx, part->client, &client);
    if (!ret)
        ret = riv5_copy_principal(ctx, ticket->server, &server);
    if (ret) {
        riv5_free_principal(ctx, client);
        return fail(GSS_S_FAILURE, ret);
    }
    k.initiator_name.reset(client);
    k.acceptor_name.reset(server);
    k.endtime = static_cast<uint32_t>(part->times.endtime);
    k.flags = flags;
    riv5_auth_con_free(ctx, k.ac);
    k.ac = nullptr;
    // Set last, so none of the early returns above marks the context as complete.
    k.complete = true;
    return ok();
}

}  // namespace riv5gss
