// SPNEGO initiator and acceptor over the Kerberos mechanism. The initiator offers its
// negotiation list with an optimistic token for the first entry; the acceptor takes a
// negotiation whose first mechanism is Kerberos and refuses the others.
#include <cstdlib>
#include <cstring>

#include <riv5int/asn1.h>

#include "spnego.h"

namespace riv5gss {

namespace {

enum NegState { kAcceptCompleted = 0, kAcceptIncomplete = 1, kReject = 2, kRequestMic = 3 };

riv5_data oid_data(gss_const_OID o) {
    riv5_data d{};
    d.length = o->length;
    d.data = static_cast<char *>(o->elements);
    return d;
}

void take(riv5_data &d, gss_buffer_t out) {
    out->value = d.data;
    out->length = d.length;
    d = riv5_data{};
}

struct NegToken {
    riv5int_negtoken t{};
    ~NegToken() { riv5int_asn1_free_negtoken(&t); }
};

Status answer(int state, gss_OID mech, Bytes token, bool has_token, Bytes mic, bool has_mic,
              gss_buffer_t out) {
    riv5_data m = mech ? oid_data(mech) : riv5_data{};
    riv5_data t = data_view(token), c = data_view(mic), der{};
    riv5_error_code ret = riv5int_asn1_encode_negtoken_resp(
        state, mech ? &m : nullptr, has_token ? &t : nullptr, has_mic ? &c : nullptr, &der);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    take(der, out);
    return ok();
}

// The MIC over the MechTypeList with the Kerberos context, as a byte vector.
Status list_mic(KrbContext &k, const std::vector<uint8_t> &der, std::vector<uint8_t> &mic) {
    gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
    Status s = krb_get_mic(k, Bytes(der), &b);
    if (s.major)
        return s;
    mic.assign(static_cast<uint8_t *>(b.value), static_cast<uint8_t *>(b.value) + b.length);
    OM_uint32 m;
    gss_release_buffer(&m, &b);
    return ok();
}

Status check_list_mic(KrbContext &k, const std::vector<uint8_t> &der, Bytes mic) {
    Status s = krb_verify_mic(k, Bytes(der), mic);
    if (GSS_ERROR(s.major))
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_NEGO_MIC_FAILED);
    return ok();
}

}  // namespace

Status spnego_init_first(SpnegoState &sp, std::unique_ptr<KrbContext> &krb,
                         const gss_cred_id_struct &cred, const gss_name_struct &target,
                         OM_uint32 req_flags, gss_channel_bindings_t cb, gss_buffer_t out) {
    sp.initiator = true;
    std::vector<gss_OID> mechs = cred.neg_mechs;
    if (mechs.empty())
        mechs.push_back(gss_mech_riv5);
    sp.chosen = mechs[0];
    krb = std::make_unique<KrbContext>();
    gss_buffer_desc inner = GSS_C_EMPTY_BUFFER;
    Status s = krb_init_first(*krb, cred, target, sp.chosen, req_flags, cb, &inner);
    if (GSS_ERROR(s.major))
        return s;
    std::vector<riv5_data> list;
    for (gss_OID o : mechs)
        list.push_back(oid_data(o));
    riv5_data tok{0, static_cast<unsigned int>(inner.length), static_cast<char *>(inner.value)};
    riv5_data types{}, init{}, framed{};
    riv5_error_code ret =
        riv5int_asn1_encode_negtoken_init(list.data(), list.size(), &tok, &types, &init);
    OM_uint32 m;
    gss_release_buffer(&m, &inner);
    if (!ret) {
        Bytes b = bytes_of(types);
        sp.mech_types_der.assign(b.begin(), b.end());
        riv5_data oid = oid_data(gss_mech_spnego);
        // The generic framing around [0] NegTokenInit, with nothing between OID and token.
        ret = riv5int_asn1_gss_token_make(&oid, nullptr, &init, &framed);
    }
    free(types.data);
    free(init.data);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    take(framed, out);
    return ok(GSS_S_CONTINUE_NEEDED);
}

Status spnego_init_next(SpnegoState &sp, KrbContext &krb, Bytes token, gss_buffer_t out) {
    NegToken nt;
    riv5_data in = data_view(token);
    if (riv5int_asn1_decode_negtoken(&in, &nt.t) || nt.t.is_init)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    const riv5int_negtoken &t = nt.t;
    if (t.neg_state == kReject)
        return fail(GSS_S_FAILURE, RIV5_G_NEGO_REJECTED);
    if (t.supported_mech.length) {
        gss_OID_desc m{t.supported_mech.length, t.supported_mech.data};
        if (!oid_equal(&m, sp.chosen))
            return fail(GSS_S_BAD_MECH, RIV5_G_NEGO_NO_MECH);
    }
    if (t.has_mech_token) {
        if (krb.complete)
            return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_TOKID);
        Status s = krb_init_next(krb, bytes_of(t.mech_token));
        if (GSS_ERROR(s.major))
            return s;
    }
    if (!krb.complete)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_TOK_TRUNC);
    bool mic_exchange = t.neg_state == kRequestMic || t.has_mic;
    if (t.has_mic) {
        Status s = check_list_mic(krb, sp.mech_types_der, bytes_of(t.mic));
        if (s.major)
            return s;
    }
    // An acceptor that has not completed yet gets our list MIC; one that completed with its
    // own MIC needs nothing more (a last token would find no reader).
    if (mic_exchange && !sp.sent_mic && t.neg_state != kAcceptCompleted) {
        std::vector<uint8_t> mic;
        Status s = list_mic(krb, sp.mech_types_der, mic);
        if (s.major)
            return s;
        sp.sent_mic = true;
        s = answer(-1, nullptr, {}, false, Bytes(mic), true, out);
        if (s.major)
            return s;
        return ok(GSS_S_CONTINUE_NEEDED);
    }
    if (t.neg_state != kAcceptCompleted)
        return ok(GSS_S_CONTINUE_NEEDED);
    sp.complete = true;
    return ok();
}

Status spnego_accept(SpnegoState &sp, std::unique_ptr<KrbContext> &krb,
                     const gss_cred_id_struct &cred, Bytes body, gss_channel_bindings_t cb,
                     gss_buffer_t out, gss_cred_id_t *delegated, bool *delegated_made) {
    NegToken nt;
    riv5_data in = data_view(body);
    if (riv5int_asn1_decode_negtoken(&in, &nt.t))
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    const riv5int_negtoken &t = nt.t;
    bool first = !sp.chosen;
    if (first) {
        if (!t.is_init)
            return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_TOKID);
        gss_OID krb_oid = nullptr;
        bool later = false;
        for (size_t i = 0; i < t.nmechs; i++) {
            gss_OID_desc m{t.mechs[i].length, t.mechs[i].data};
            if (is_krb_oid(&m)) {
                if (i == 0)
                    krb_oid = static_oid(&m);
                else
                    later = true;
            }
        }
        if (!krb_oid) {
            Status s = answer(kReject, nullptr, {}, false, {}, false, out);
            if (s.major)
                return s;
            return fail(GSS_S_BAD_MECH, later ? RIV5_G_NEGO_UNSUPPORTED : RIV5_G_NEGO_NO_MECH);
        }
        sp.chosen = krb_oid;
        Bytes types = bytes_of(t.mech_types_der);
        sp.mech_types_der.assign(types.begin(), types.end());
        if (!t.has_mech_token) {
            Status a = answer(kAcceptIncomplete, sp.chosen, {}, false, {}, false, out);
            return a.major ? a : ok(GSS_S_CONTINUE_NEEDED);
        }
    } else if (t.is_init || !t.has_mech_token) {
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_TOKID);
    }

    // The mechanism token is a complete Kerberos initial token.
    riv5_data tok = t.mech_token, oid{}, rest{};
    Status s;
    if (riv5int_asn1_gss_token_read(&tok, &oid, &rest)) {
        s = fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    } else {
        gss_OID_desc m{oid.length, oid.data};
        if (!is_krb_oid(&m)) {
            s = fail(GSS_S_BAD_MECH, RIV5_G_WRONG_MECH);
        } else {
            krb = std::make_unique<KrbContext>();
            gss_buffer_desc rep = GSS_C_EMPTY_BUFFER;
            s = krb_accept(*krb, cred, static_oid(&m), bytes_of(rest), cb, &rep, delegated,
                           delegated_made);
            if (!GSS_ERROR(s.major)) {
                Status a = answer(kAcceptCompleted, first ? sp.chosen : nullptr,
                                  bytes_of(&rep), rep.length > 0, {}, false, out);
                OM_uint32 mm;
                gss_release_buffer(&mm, &rep);
                if (a.major)
                    return a;
                sp.complete = true;
                return s;
            }
        }
    }
    Status a = answer(kReject, nullptr, {}, false, {}, false, out);
    if (a.major)
        return a;
    return s;
}

}  // namespace riv5gss
