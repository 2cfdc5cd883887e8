// The Kerberos initiator: the AP-REQ token with the 0x8003 checksum, and the acceptor's reply.
#include <cstdlib>
#include <cstring>

#include <riv5int/asn1.h>

#include "kctx.h"

namespace riv5gss {

namespace {

constexpr OM_uint32 kOfferedFlags = GSS_C_DELEG_FLAG | GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG |
                                    GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;

// The deleter carries the context because riv5_free_creds needs it; that context must outlive the
// pointer.
struct CredsFree {
    riv5_context ctx;
    void operator()(riv5_creds *c) const { riv5_free_creds(ctx, c); }
};

struct ChecksumData {
    std::vector<uint8_t> bytes;
};

// Callback that hands the library a heap copy of the prepared octets. krb_init_first stops when
// those octets are empty, so malloc is not asked for zero bytes here.
riv5_error_code give_checksum(riv5_context, riv5_auth_context, void *data,
                              riv5_checksum **out) {
    auto *d = static_cast<ChecksumData *>(data);
    auto *c = static_cast<riv5_checksum *>(calloc(1, sizeof(riv5_checksum)));
    if (!c)
        return ENOMEM;
    c->contents = static_cast<riv5_octet *>(malloc(d->bytes.size()));
    if (!c->contents) {
        free(c);
        return ENOMEM;
    }
    memcpy(c->contents, d->bytes.data(), d->bytes.size());
    c->length = static_cast<unsigned int>(d->bytes.size());
    c->checksum_type = kGssChecksum;
    *out = c;
    return 0;
}

// These errors mean that the cache offers no usable ticket; krb_init_first reports them as
// GSS_S_NO_CRED and other failures as GSS_S_FAILURE.
bool missing_tgt(riv5_error_code e) {
    return e == RIV5_CC_NOTFOUND || e == RIV5_FCC_NOFILE || e == RIV5_CC_END ||
           e == RIV5_NO_TKT_SUPPLIED;
}

// A forwarded ticket-granting ticket in a KRB-CRED under the service ticket's session key;
// empty when it cannot be had (delegation is then dropped).
std::vector<uint8_t> delegation(riv5_context ctx, riv5_ccache cc, const riv5_creds &svc) {
    // A separate auth context keeps the flags and subkey set here away from k.ac, which carries
    // the AP exchange.
    riv5_auth_context dac = nullptr;
    std::vector<uint8_t> out;
    if (riv5_auth_con_init(ctx, &dac))
        return out;
    riv5_auth_con_setflags(ctx, dac, 0);
    riv5_data der{};
    // The ticket's session key is installed as the sending subkey first, so that the KRB-CRED is
    // encrypted under it. der is filled, and so freed, only if both calls succeed.
    if (!riv5_auth_con_setsendsubkey(ctx, dac, const_cast<riv5_keyblock *>(&svc.keyblock)) &&
        !riv5_fwd_tgt_creds(ctx, dac, nullptr, svc.client, svc.server, cc, 1, &der)) {
        Bytes b = bytes_of(der);
        out.assign(b.begin(), b.end());
        free(der.data);
    }
    riv5_auth_con_free(ctx, dac);
    return out;
}

// Whether the encrypted part of the AP-REP carries a sequence number (0 is a valid one).
bool rep_has_seq(riv5_context ctx, riv5_auth_context ac, const riv5_data &der) {
    // Decrypts the AP-REP a second time, since a seq_number of 0 from riv5_rd_rep may mean either
    // zero or absent. A failure at any step counts as absent.
    riv5_ap_rep *rep = nullptr;
    if (decode_riv5_ap_rep(&der, &rep))
        return false;
    riv5_keyblock *key = nullptr;
    bool found = false;
    if (!riv5_auth_con_getkey(ctx, ac, &key) && key) {
        riv5_data plain{};
        if (!riv5int_decrypt_data(ctx, key, RIV5_KEYUSAGE_AP_REP_ENCPART, nullptr, &rep->enc_part,
                                  &plain)) {
            riv5_data field{};
            // Field 3 of the decrypted part is the optional seq-number of EncAPRepPart in RFC
            // 4120.
            found = riv5int_asn1_find_field(&plain, 1, 3, &field) == 0;
            riv5int_free_plaintext(&plain);
        }
        riv5_free_keyblock(ctx, key);
    }
    riv5_free_ap_rep(ctx, rep);
    return found;
}

}  // namespace

// Fetches the service ticket, builds the AP-REQ and records key, flags and sequence state in k.
// With mutual authentication the context stays incomplete and k.ac is kept for krb_init_next;
// otherwise it is complete on return. k.mech keeps the mech pointer, so the OID must outlive the
// context.
Status krb_init_first(KrbContext &k, const gss_cred_id_struct &cred,
                      const gss_name_struct &target, gss_OID mech, OM_uint32 req_flags,
                      gss_channel_bindings_t cb, gss_buffer_t out) {
    riv5_error_code ret = new_kcontext(k.kc);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    riv5_context ctx = k.ctx();
    k.initiator = true;
    k.mech = mech;
    ret = resolve_name(ctx, target, k.acceptor_name);
    if (ret)
        return fail(GSS_S_BAD_NAME, ret);
    riv5_principal me = nullptr;
    ret = riv5_copy_principal(ctx, cred.princ.get(), &me);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    k.initiator_name.reset(me);

    riv5_ccache cc = nullptr;
    ret = riv5_cc_resolve(ctx, cred.ccache.c_str(), &cc);
    if (ret)
        return fail(GSS_S_NO_CRED, ret);
    // in only borrows the two principals, which k goes on owning, so it must not be freed as
    // credentials.
    riv5_creds in{};
    in.client = k.initiator_name.get();
    in.server = k.acceptor_name.get();
    riv5_creds *got = nullptr;
    ret = riv5_get_credentials(ctx, 0, cc, &in, &got);
    if (ret) {
        riv5_cc_close(ctx, cc);
        return fail(missing_tgt(ret) ? GSS_S_NO_CRED : GSS_S_FAILURE, ret);
    }
    std::unique_ptr<riv5_creds, CredsFree> svc(got, CredsFree{ctx});
    // Refuses a session key without a token format before any token is built, and records the
    // format in k. From here svc frees itself, but cc must be closed on each exit.
    if (!token_format_for(svc->keyblock.enctype, k.format)) {
        riv5_cc_close(ctx, cc);
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    }

    // Confidentiality and integrity are set whether requested or not: a request for MUTUAL (2)
    // alone gives 2 + 16 + 32 = 50.
    k.flags = (req_flags & kOfferedFlags) | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
    std::vector<uint8_t> krb_cred;
    if (k.flags & GSS_C_DELEG_FLAG) {
        krb_cred = delegation(ctx, cc, *svc);
        // The checksum has a two-octet length for the KRB-CRED, hence the 0xFFFF limit. The flag
        // must be cleared before make_auth_checksum, which encodes k.flags for the acceptor.
        if (krb_cred.empty() || krb_cred.size() > 0xFFFF)
            k.flags &= ~static_cast<OM_uint32>(GSS_C_DELEG_FLAG);
    }
    riv5_cc_close(ctx, cc);

    ChecksumData cks;
    cks.bytes = make_auth_checksum(cb, k.flags, krb_cred);
    if (cks.bytes.empty())
        return fail(GSS_S_FAILURE, RIV5_CRYPTO_INTERNAL);
    ret = riv5_auth_con_init(ctx, &k.ac);
    riv5_int32 acflags = 0;
    if (!ret)
        ret = riv5_auth_con_getflags(ctx, k.ac, &acflags);
    // Adds to the flags already set instead of replacing them; DO_SEQUENCE makes the library
    // choose the local sequence number read further down.
    if (!ret)
        ret = riv5_auth_con_setflags(ctx, k.ac, acflags | RIV5_AUTH_CONTEXT_DO_SEQUENCE);
    if (!ret)
        ret = riv5_auth_con_set_checksum_func(ctx, k.ac, give_checksum, &cks);
    riv5_data apreq{};
    if (!ret)
        ret = riv5_mk_req_extended(ctx, &k.ac,
                                   (k.flags & GSS_C_MUTUAL_FLAG) ? AP_OPTS_MUTUAL_REQUIRED : 0,
                                   nullptr, svc.get(), &apreq);
    // cks lives on this stack frame while k.ac may last until krb_init_next, so the callback and
    // its pointer are removed.
    if (!ret)
        riv5_auth_con_set_checksum_func(ctx, k.ac, nullptr, nullptr);
    if (ret)
        return fail(GSS_S_FAILURE, ret);

    riv5_keyblock *subkey = nullptr;
    riv5_int32 seq = 0;
    ret = riv5_auth_con_getsendsubkey(ctx, k.ac, &subkey);
    // A subkey chosen for the AP-REQ takes precedence over the ticket's session key; the
    // acceptor's subkey may replace either in krb_init_next.
    if (!ret && subkey) {
        ret = k.key.set(*subkey);
        riv5_free_keyblock(ctx, subkey);
    } else if (!ret) {
        ret = k.key.set(svc->keyblock);
    }
    if (!ret)
        ret = riv5_auth_con_getlocalseqnumber(ctx, k.ac, &seq);
    // The token id 01 00 marks an AP-REQ and sits between the mechanism OID and the message.
    riv5_data prefix{0, 2, const_cast<char *>("\x01\x00")};
    riv5_data oid{0, mech->length, static_cast<char *>(mech->elements)};
    riv5_data tok{};
    if (!ret)
        ret = riv5int_asn1_gss_token_make(&oid, &prefix, &apreq, &tok);
    free(apreq.data);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    // out takes over the allocation; nothing is copied.
    out->value = tok.data;
    out->length = tok.length;

    // The cast to 32 bits unsigned prevents sign extension: a seq of -1 becomes 4294967295, not
    // 2^64 - 1.
    k.send_seq = static_cast<uint32_t>(seq);
    k.endtime = static_cast<uint32_t>(svc->times.endtime);
    riv5_principal server = nullptr;
    // The ticket's server name replaces the requested one; if the copy fails, the requested name
    // simply stays.
    if (!riv5_copy_principal(ctx, svc->server, &server))
        k.acceptor_name.reset(server);
    if (k.flags & GSS_C_MUTUAL_FLAG)
        return ok(GSS_S_CONTINUE_NEEDED);
    // No AP-REP will bring the acceptor's number, so receiving starts from the initiator's own.
    k.recv.expected = k.send_seq;
    riv5_auth_con_free(ctx, k.ac);
    k.ac = nullptr;
    k.complete = true;
    return ok();
}

// Needs the k.ac left by krb_init_first. A KRB-ERROR always ends in failure; an AP-REP completes
// the context.
Status krb_init_next(KrbContext &k, Bytes token) {
    riv5_context ctx = k.ctx();
    riv5_data in = data_view(token), oid{}, rest{};
    if (riv5int_asn1_gss_token_read(&in, &oid, &rest))
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    gss_OID_desc got{oid.length, oid.data};
    if (!oid_equal(&got, k.mech))
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_MECH);
    Bytes body = bytes_of(rest);
    if (body.size() < 2)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_TOK_TRUNC);
    // msg is a view into token, still needed after riv5_rd_rep when rep_has_seq decodes it again.
    riv5_data msg = data_view(body.subspan(2));
    if (body[0] == 0x03 && body[1] == 0x00) {
        riv5_error *err = nullptr;
        riv5_error_code ret = riv5_rd_error(ctx, &msg, &err);
        if (ret)
            return fail(GSS_S_DEFECTIVE_TOKEN, ret);
        // The protocol's error number is an offset from RIV5KDC_ERR_NONE in the library's code
        // table; it must be read before err is freed.
        riv5_error_code code = RIV5KDC_ERR_NONE + static_cast<riv5_error_code>(err->error);
        riv5_free_error(ctx, err);
        return fail(GSS_S_FAILURE, code);
    }
    if (body[0] != 0x02 || body[1] != 0x00)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_TOKID);
    riv5_ap_rep_enc_part *part = nullptr;
    riv5_error_code ret = riv5_rd_rep(ctx, k.ac, &msg, &part);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    // The acceptor's subkey replaces the key chosen earlier, and the token format follows its
    // enctype.
    if (part->subkey) {
        ret = k.key.set(*part->subkey);
        k.acceptor_subkey = true;
        if (!ret && !token_format_for(part->subkey->enctype, k.format))
            ret = RIV5_G_WEAK_ENCTYPE;
    }
    uint32_t seq = part->seq_number;
    riv5_free_ap_rep_enc_part(ctx, part);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    // Without a number in the AP-REP the acceptor counts on from the initiator's.
    k.recv.expected = (seq || rep_has_seq(ctx, k.ac, msg)) ? seq : k.send_seq;
    // Freed only now because rep_has_seq takes the session key from it; the null keeps the
    // destructor from freeing it again.
    riv5_auth_con_free(ctx, k.ac);
    k.ac = nullptr;
    k.complete = true;
    return ok();
}

}  // namespace riv5gss
