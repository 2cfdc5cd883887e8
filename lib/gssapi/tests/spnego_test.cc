// SPNEGO in one process: the acceptor's answers to the first token's forms, and the initiator
// against crafted acceptor replies (with a mechanism-list MIC, asking for one, refusing).
#include <cstdlib>
#include <cstring>

#include <riv5int/asn1.h>

#include "fixture.h"

using namespace gsstest;

namespace {

// Drives both sides of a SPNEGO negotiation inside one process, mostly with tokens built and taken
// apart by hand through the ASN.1 codec. The fixture holds one initiator credential, one acceptor
// credential and one target name, and wraps single handshake calls so that replies arrive as
// strings. The acceptor tests feed encoded first tokens to the acceptor; the initiator test lets a
// plain Kerberos acceptor answer the inner token and wraps that answer in negotiation replies of
// its own. Where a negotiation should succeed, a MIC, a wrapped message or the reported mechanism
// shows that both contexts really match.
const std::string kKrbOid("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
const std::string kNtlmOid("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a", 10);

// Borrows the string's bytes without a copy, so the string must outlive the result and the result
// must not be freed. The const_cast is there because the data pointer of riv5_data is not const.
riv5_data view(const std::string &s) {
    riv5_data d{};
    d.length = static_cast<unsigned int>(s.size());
    d.data = const_cast<char *>(s.data());
    return d;
}
// For codec output that owns its memory: copies the bytes, frees them and clears the structure so
// no dangling pointer stays behind. Use str for views into a decoded token, which must not be
// freed.
std::string take(riv5_data &d) {
    std::string s(d.data ? d.data : "", d.length);
    free(d.data);
    d = riv5_data{};
    return s;
}
std::string str(const riv5_data &d) { return std::string(d.data ? d.data : "", d.length); }

// A framed NegTokenInit offering the mechanisms, with the token when given.
std::string neg_init(const std::vector<std::string> &mechs, const std::string *token) {
    std::vector<riv5_data> list;
    for (const std::string &m : mechs)
        list.push_back(view(m));
    // A null token leaves mechToken out of the encoding altogether, which differs from sending an
    // empty one.
    riv5_data t = token ? view(*token) : riv5_data{}, init{}, framed{};
    EXPECT_EQ(riv5int_asn1_encode_negtoken_init(list.data(), list.size(), token ? &t : nullptr,
                                                nullptr, &init),
              0);
    // The SPNEGO OID 1.3.6.1.5.5.2 as contents octets: the first two arcs share one byte, 40 * 1 +
    // 3 = 43 = 0x2b. None of the bytes is zero, so the length can come from the literal.
    std::string spnego("\x2b\x06\x01\x05\x05\x02");
    riv5_data oid = view(spnego);
    EXPECT_EQ(riv5int_asn1_gss_token_make(&oid, nullptr, &init, &framed), 0);
    // The framed token has its own memory, so the inner encoding can go once the framing is made.
    free(init.data);
    return take(framed);
}

// Builds a reply without the generic framing, which belongs to the initial token only. The states
// are 0 accept-completed, 1 accept-incomplete, 2 reject and 3 request-mic; -1 and null pointers
// leave their fields out.
std::string neg_resp(int state, const std::string *mech, const std::string *token,
                     const std::string *mic) {
    riv5_data m = mech ? view(*mech) : riv5_data{}, t = token ? view(*token) : riv5_data{},
              c = mic ? view(*mic) : riv5_data{}, out{};
    EXPECT_EQ(riv5int_asn1_encode_negtoken_resp(state, mech ? &m : nullptr, token ? &t : nullptr,
                                                mic ? &c : nullptr, &out),
              0);
    return take(out);
}

// Keeps a decoded reply together with the bytes it points into. The fields of t are views, so they
// are valid only as long as this object.
struct Resp {
    riv5int_negtoken t{};
    std::string bytes;
    explicit Resp(const std::string &b) : bytes(b) {
        // Decodes the member copy, not the argument, so that the views survive a temporary or a
        // reused reply string.
        riv5_data d = view(bytes);
        EXPECT_EQ(riv5int_asn1_decode_negtoken(&d, &t), 0);
    }
    ~Resp() { riv5int_asn1_free_negtoken(&t); }
};

class GssSpnego : public Realm {
protected:
    void SetUp() override {
        // The base is set up first and torn down last, so the credentials and the name exist only
        // while the realm does.
        Realm::SetUp();
        icred_ = initiator(mint(18));
        acred_ = acceptor();
        target_ = service_name();
    }
    void TearDown() override {
        OM_uint32 m;
        gss_release_cred(&m, &icred_);
        gss_release_cred(&m, &acred_);
        gss_release_name(&m, &target_);
        Realm::TearDown();
    }
    // A plain Kerberos initial token from a throw-away initiator context.
    std::string krb_token(OM_uint32 flags, gss_ctx_id_t *ictx) {
        OM_uint32 minor;
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        EXPECT_FALSE(GSS_ERROR(gss_init_sec_context(&minor, icred_, ictx, target_, gss_mech_riv5,
                                                    flags, 0, nullptr, nullptr, nullptr, &out,
                                                    nullptr, nullptr)));
        std::string s = text(out);
        gss_release_buffer(&minor, &out);
        return s;
    }
    OM_uint32 accept(gss_ctx_id_t *ctx, const std::string &in, std::string &out,
                     OM_uint32 *minor_out = nullptr) {
        OM_uint32 minor;
        gss_buffer_desc ib = buf(in), ob = GSS_C_EMPTY_BUFFER;
        OM_uint32 major = gss_accept_sec_context(&minor, ctx, acred_, &ib, nullptr, nullptr,
                                                 nullptr, &ob, nullptr, nullptr, nullptr);
        if (minor_out)
            *minor_out = minor;
        // Copied on failure too, because a refusal may come with a reject token that the caller
        // wants to inspect.
        out = text(ob);
        OM_uint32 m;
        gss_release_buffer(&m, &ob);
        return major;
    }
    // An empty input string stands for the first call, when there is no token from the peer yet.
    // Mutual authentication is requested, so the Kerberos acceptor has an AP-REP to return.
    OM_uint32 init(gss_ctx_id_t *ctx, const std::string &in, std::string &out,
                   OM_uint32 *minor_out = nullptr) {
        OM_uint32 minor;
        gss_buffer_desc ib = buf(in), ob = GSS_C_EMPTY_BUFFER;
        OM_uint32 major = gss_init_sec_context(&minor, icred_, ctx, target_, gss_mech_spnego,
                                               GSS_C_MUTUAL_FLAG, 0, nullptr, &ib, nullptr, &ob,
                                               nullptr, nullptr);
        if (minor_out)
            *minor_out = minor;
        out = text(ob);
        OM_uint32 m;
        gss_release_buffer(&m, &ob);
        return major;
    }
    gss_cred_id_t icred_ = GSS_C_NO_CREDENTIAL, acred_ = GSS_C_NO_CREDENTIAL;
    gss_name_t target_ = GSS_C_NO_NAME;
};

TEST_F(GssSpnego, FirstTokenWithoutMechToken) {
    gss_ctx_id_t i = GSS_C_NO_CONTEXT, a = GSS_C_NO_CONTEXT;
    std::string reply;
    ASSERT_EQ(accept(&a, neg_init({kKrbOid}, nullptr), reply), GSS_S_CONTINUE_NEEDED);
    {
        Resp r(reply);
        EXPECT_EQ(r.t.neg_state, 1);
        EXPECT_EQ(str(r.t.supported_mech), kKrbOid);
        EXPECT_FALSE(r.t.has_mech_token);
    }
    std::string tok = krb_token(0, &i);
    // The late Kerberos token travels in a NegTokenResp with neither state nor mechanism. Without
    // mutual authentication this one token completes both sides.
    ASSERT_EQ(accept(&a, neg_resp(-1, nullptr, &tok, nullptr), reply), GSS_S_COMPLETE);
    Resp r(reply);
    EXPECT_EQ(r.t.neg_state, 0);
    OM_uint32 m;
    // The initiator context never saw the negotiation, so a MIC that verifies shows that the
    // acceptor's negotiated context works as the plain Kerberos one.
    gss_buffer_desc msg = buf("after negotiation"), mic = GSS_C_EMPTY_BUFFER;
    ASSERT_EQ(gss_get_mic(&m, i, 0, &msg, &mic), GSS_S_COMPLETE);
    EXPECT_EQ(gss_verify_mic(&m, a, &msg, &mic, nullptr), GSS_S_COMPLETE);
    gss_release_buffer(&m, &mic);
    gss_delete_sec_context(&m, &i, nullptr);
    gss_delete_sec_context(&m, &a, nullptr);
}

TEST_F(GssSpnego, AcceptorRefusals) {
    gss_ctx_id_t i = GSS_C_NO_CONTEXT;
    std::string tok = krb_token(0, &i);
    // Both NTLM cases give the same major status and differ in the minor: Kerberos in second place
    // gives UNSUPPORTED, no Kerberos at all gives NO_MECH. The third case uses the NTLM OID bytes
    // as a mechanism token that lacks Kerberos framing.
    struct Case {
        std::string token;
        OM_uint32 major;
        riv5_error_code minor;
        // True where the negotiation token itself could be decoded. The two damaged ones, a
        // SEQUENCE claiming one byte more than is there and an unknown tag [3], get no reply.
        bool reject_sent;
    } cases[] = {
        {neg_init({kNtlmOid, kKrbOid}, &tok), GSS_S_BAD_MECH, RIV5_G_NEGO_UNSUPPORTED, true},
        {neg_init({kNtlmOid}, &tok), GSS_S_BAD_MECH, RIV5_G_NEGO_NO_MECH, true},
        {neg_init({kKrbOid}, &kNtlmOid), GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER, true},
        // Damaged negotiation DER inside good framing.
        {std::string("\x60\x0c\x06\x06\x2b\x06\x01\x05\x05\x02\xa0\x02\x30\x01", 14),
         GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER, false},
        {std::string("\x60\x0c\x06\x06\x2b\x06\x01\x05\x05\x02\xa3\x02\x30\x00", 14),
         GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER, false},
    };
    for (const Case &c : cases) {
        gss_ctx_id_t a = GSS_C_NO_CONTEXT;
        std::string reply;
        OM_uint32 minor = 0;
        EXPECT_EQ(accept(&a, c.token, reply, &minor), c.major);
        EXPECT_EQ(static_cast<riv5_error_code>(minor), c.minor);
        // A refused first call leaves no context, so the loop has nothing to delete.
        EXPECT_EQ(a, GSS_C_NO_CONTEXT);
        if (c.reject_sent) {
            Resp r(reply);
            EXPECT_EQ(r.t.neg_state, 2);
        } else {
            EXPECT_TRUE(reply.empty());
        }
    }
    OM_uint32 m;
    gss_delete_sec_context(&m, &i, nullptr);
}

// The initiator's first token, and the acceptor's Kerberos context over its mechanism token.
struct Started {
    // Owned here so that a failed ASSERT, which returns from the test at once, still releases both
    // contexts.
    gss_ctx_id_t i = GSS_C_NO_CONTEXT, a = GSS_C_NO_CONTEXT;
    std::string mech_types, ap_rep;
    ~Started() {
        OM_uint32 m;
        gss_delete_sec_context(&m, &i, nullptr);
        gss_delete_sec_context(&m, &a, nullptr);
    }
};

TEST_F(GssSpnego, InitiatorAgainstCraftedAcceptors) {
    enum Reply { kWithMic, kBadMic, kRequestMic, kReject, kOtherMech };
    for (Reply kind : {kWithMic, kBadMic, kRequestMic, kReject, kOtherMech}) {
        // A failure prints the enum's number, for example 2 for kRequestMic.
        SCOPED_TRACE(kind);
        Started s;
        std::string first;
        ASSERT_EQ(init(&s.i, "", first), GSS_S_CONTINUE_NEEDED);
        // These are all views into first, which must stay unchanged until the wanted fields are
        // copied out below.
        riv5_data d = view(first), oid{}, rest{};
        ASSERT_EQ(riv5int_asn1_gss_token_read(&d, &oid, &rest), 0);
        riv5int_negtoken t{};
        ASSERT_EQ(riv5int_asn1_decode_negtoken(&rest, &t), 0);
        ASSERT_TRUE(t.has_mech_token);
        EXPECT_FALSE(t.has_mic);
        // The MIC covers the mechanism list exactly as it was sent, so the received DER is kept
        // rather than encoded again.
        s.mech_types = str(t.mech_types_der);
        std::string inner = str(t.mech_token);
        riv5int_asn1_free_negtoken(&t);
        // The Kerberos acceptor alone answers the optimistic token.
        ASSERT_EQ(accept(&s.a, inner, s.ap_rep), GSS_S_COMPLETE);
        OM_uint32 m;
        gss_buffer_desc types = buf(s.mech_types), mic = GSS_C_EMPTY_BUFFER;
        ASSERT_EQ(gss_get_mic(&m, s.a, 0, &types, &mic), GSS_S_COMPLETE);
        std::string acceptor_mic = text(mic);
        gss_release_buffer(&m, &mic);
        std::string out;
        OM_uint32 minor = 0;
        switch (kind) {
        case kWithMic:
            EXPECT_EQ(init(&s.i, neg_resp(0, &kKrbOid, &s.ap_rep, &acceptor_mic), out),
                      GSS_S_COMPLETE);
            EXPECT_TRUE(out.empty());
            break;
        case kBadMic: {
            std::string bad = acceptor_mic;
            // Flips one bit and keeps the length, so the token differs from the valid MIC in its
            // last byte only.
            bad.back() ^= 1;
            EXPECT_EQ(init(&s.i, neg_resp(0, &kKrbOid, &s.ap_rep, &bad), out, &minor),
                      GSS_S_DEFECTIVE_TOKEN);
            EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5_G_NEGO_MIC_FAILED);
            break;
        }
        case kRequestMic: {
            // The AP-REP is delivered here, yet the initiator may not finish: it has to send its
            // own MIC and wait for the acceptor's.
            ASSERT_EQ(init(&s.i, neg_resp(3, &kKrbOid, &s.ap_rep, nullptr), out),
                      GSS_S_CONTINUE_NEEDED);
            Resp r(out);
            ASSERT_TRUE(r.t.has_mic);
            std::string their_mic = str(r.t.mic);
            gss_buffer_desc theirs = buf(their_mic);
            EXPECT_EQ(gss_verify_mic(&m, s.a, &types, &theirs, nullptr), GSS_S_COMPLETE);
            // Only the MIC is still owed, so mechanism and token are left out of this last reply.
            EXPECT_EQ(init(&s.i, neg_resp(0, nullptr, nullptr, &acceptor_mic), out),
                      GSS_S_COMPLETE);
            break;
        }
        case kReject:
            EXPECT_EQ(init(&s.i, neg_resp(2, nullptr, nullptr, nullptr), out, &minor),
                      GSS_S_FAILURE);
            EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5_G_NEGO_REJECTED);
            break;
        case kOtherMech:
            // The AP-REP is genuine; the mechanism named beside it is what makes the initiator
            // refuse.
            EXPECT_EQ(init(&s.i, neg_resp(0, &kNtlmOid, &s.ap_rep, nullptr), out, &minor),
                      GSS_S_BAD_MECH);
            EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5_G_NEGO_NO_MECH);
            break;
        }
        // The other kinds end in an error and leave no established initiator context to test.
        if (kind == kWithMic || kind == kRequestMic) {
            gss_buffer_desc msg = buf("negotiated"), tok = GSS_C_EMPTY_BUFFER;
            ASSERT_EQ(gss_wrap(&m, s.i, 1, 0, &msg, nullptr, &tok), GSS_S_COMPLETE);
            gss_buffer_desc plain = GSS_C_EMPTY_BUFFER;
            EXPECT_FALSE(GSS_ERROR(gss_unwrap(&m, s.a, &tok, &plain, nullptr, nullptr)));
            EXPECT_EQ(text(plain), "negotiated");
            gss_release_buffer(&m, &tok);
            gss_release_buffer(&m, &plain);
        }
    }
}

TEST_F(GssSpnego, NegotiationListAndCredentials) {
    OM_uint32 minor;
    gss_OID_set set = GSS_C_NO_OID_SET;
    gss_create_empty_oid_set(&minor, &set);
    gss_add_oid_set_member(&minor, gss_mech_spnego, &set);
    EXPECT_EQ(gss_set_neg_mechs(&minor, GSS_C_NO_CREDENTIAL, set), GSS_S_NO_CRED);
    // SPNEGO cannot negotiate itself, so a list with nothing else in it is refused. Once a real
    // mechanism is added, the same set is accepted with SPNEGO still in it.
    EXPECT_EQ(gss_set_neg_mechs(&minor, icred_, set), GSS_S_BAD_MECH);
    gss_add_oid_set_member(&minor, gss_mech_riv5_old, &set);
    EXPECT_EQ(gss_set_neg_mechs(&minor, icred_, set), GSS_S_COMPLETE);
    gss_release_oid_set(&minor, &set);
    // The initiator now offers the pre-standard OID only, and the acceptor takes it.
    gss_ctx_id_t i = GSS_C_NO_CONTEXT, a = GSS_C_NO_CONTEXT;
    ASSERT_EQ(establish(icred_, acred_, GSS_C_MUTUAL_FLAG, &i, &a, gss_mech_spnego),
              GSS_S_COMPLETE);
    gss_OID mech = nullptr;
    gss_inquire_context(&minor, a, nullptr, nullptr, nullptr, &mech, nullptr, nullptr, nullptr);
    // Compares pointers, so the library must report its own static OID, and the negotiated
    // mechanism rather than SPNEGO.
    EXPECT_EQ(mech, gss_mech_riv5_old);
    gss_delete_sec_context(&minor, &i, nullptr);
    gss_delete_sec_context(&minor, &a, nullptr);
}

}  // namespace
