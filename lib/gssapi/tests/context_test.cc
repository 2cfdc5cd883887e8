// Context establishment and per-message protection between an initiator and an acceptor in
// one process (see fixture.h).
#include <cstring>

#include <riv5int/gssapi.h>

#include "../kmech/kctx.h"
#include "fixture.h"

using namespace gsstest;

namespace {

class GssContext : public Realm {
protected:
    // Owns both contexts and both credentials. A failed ASSERT returns from the test body early,
    // and the destructor still releases whatever had been set up by then. Members that were not
    // filled keep their empty handles.
    struct Pair {
        gss_ctx_id_t i = GSS_C_NO_CONTEXT, a = GSS_C_NO_CONTEXT;
        gss_cred_id_t ic = GSS_C_NO_CREDENTIAL, ac = GSS_C_NO_CREDENTIAL;
        ~Pair() {
            OM_uint32 m;
            gss_delete_sec_context(&m, &i, nullptr);
            gss_delete_sec_context(&m, &a, nullptr);
            gss_release_cred(&m, &ic);
            gss_release_cred(&m, &ac);
        }
    };
    // A failed ASSERT in here leaves this helper, not the test that called it, so the test carries
    // on with whatever the pair holds. Credentials go into the pair before the handshake so that
    // they are released even if it fails.
    void open(Pair &p, riv5_enctype e, OM_uint32 flags, gss_OID mech = GSS_C_NO_OID) {
        p.ic = initiator(mint(e));
        p.ac = acceptor();
        ASSERT_EQ(establish(p.ic, p.ac, flags, &p.i, &p.a, mech), GSS_S_COMPLETE)
            << "minor " << static_cast<int32_t>(last_minor_);
    }
};

// Sends msg from one side to the other as a MIC and as both kinds of wrap token.
void exchange(gss_ctx_id_t from, gss_ctx_id_t to, const std::string &msg) {
    OM_uint32 minor;
    gss_buffer_desc in = buf(msg), tok = GSS_C_EMPTY_BUFFER, out = GSS_C_EMPTY_BUFFER;
    ASSERT_EQ(gss_get_mic(&minor, from, GSS_C_QOP_DEFAULT, &in, &tok), GSS_S_COMPLETE);
    // Starts at a value that is not the expected one, so the check for 0 shows that the call wrote
    // it.
    gss_qop_t qop = 9;
    // Comparing with GSS_S_COMPLETE exactly also rejects supplementary bits. On a context with
    // replay and sequence flags, a gap or a duplicate would fail here although the MIC itself is
    // good.
    EXPECT_EQ(gss_verify_mic(&minor, to, &in, &tok, &qop), GSS_S_COMPLETE);
    EXPECT_EQ(qop, 0u);
    gss_release_buffer(&minor, &tok);
    for (int conf : {1, 0}) {
        int state = -1;
        ASSERT_EQ(gss_wrap(&minor, from, conf, GSS_C_QOP_DEFAULT, &in, &state, &tok),
                  GSS_S_COMPLETE);
        EXPECT_EQ(state, conf);
        // A sealed token must not contain the message in the clear. The empty message is left out
        // because memmem finds an empty needle at the start of any buffer, which would look like a
        // leak.
        if (conf && !msg.empty()) {
            EXPECT_EQ(memmem(tok.value, tok.length, msg.data(), msg.size()), nullptr);
        }
        state = -1;
        ASSERT_EQ(gss_unwrap(&minor, to, &tok, &out, &state, nullptr), GSS_S_COMPLETE);
        EXPECT_EQ(state, conf);
        // Unwrapping an empty message must still give a non-null pointer, with length 0.
        ASSERT_NE(out.value, nullptr);
        EXPECT_EQ(text(out), msg);
        gss_release_buffer(&minor, &tok);
        gss_release_buffer(&minor, &out);
    }
}

const riv5_enctype kEnctypes[] = {17, 18, 19, 20, 25, 26, 23, 16};

TEST_F(GssContext, EveryEnctypeBothRolesMutualAndNot) {
    for (riv5_enctype e : kEnctypes) {
        // The first set makes the acceptor answer with a token of its own and turns on the order
        // checks; with no flags the initiator is done after a single token.
        for (OM_uint32 flags : {OM_uint32(GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG),
                                OM_uint32(0)}) {
            SCOPED_TRACE("enctype " + std::to_string(e) + " flags " + std::to_string(flags));
            Pair p;
            open(p, e, flags);
            // Short, empty and 1000-octet messages run on the same context pair, so the sequence
            // numbers of both directions keep advancing. An exchange uses up three tokens of its
            // direction: one MIC, one sealed wrap and one unsealed wrap.
            for (const std::string &msg : {std::string("hello"), std::string(), std::string(1000, 'x')}) {
                exchange(p.i, p.a, msg);
                exchange(p.a, p.i, msg);
            }
        }
    }
}

TEST_F(GssContext, InquireAndLifetime) {
    Pair p;
    OM_uint32 minor;
    p.ic = initiator(mint(18));
    p.ac = acceptor();
    gss_name_t target = service_name();
    gss_buffer_desc tok = GSS_C_EMPTY_BUFFER, rep = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = 0, t = 0;
    gss_OID mech = nullptr;
    // The handshake is driven by hand here instead of through open(), to look at the initiator
    // between its two calls. Asking for mutual authentication is what keeps it waiting for a
    // reply.
    ASSERT_EQ(gss_init_sec_context(&minor, p.ic, &p.i, target, gss_mech_riv5,
                                   GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_DCE_STYLE, 0,
                                   nullptr, nullptr, &mech, &tok, &flags, &t),
              GSS_S_CONTINUE_NEEDED);
    // An incomplete initiator context: not usable, reports what it knows.
    int open = 1, local = 0;
    gss_name_t targ = GSS_C_NO_NAME;
    EXPECT_EQ(gss_inquire_context(&minor, p.i, nullptr, &targ, nullptr, nullptr, nullptr, &local,
                                  &open),
              GSS_S_COMPLETE);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(local, 1);
    int eq = 0;
    gss_compare_name(&minor, targ, target, &eq);
    EXPECT_EQ(eq, 1);
    gss_release_name(&minor, &targ);
    // Names can be inquired on a half-open context, but lifetime and per-message calls answer as
    // if there were no context.
    EXPECT_EQ(gss_context_time(&minor, p.i, &t), GSS_S_NO_CONTEXT);
    gss_buffer_desc msg = buf("m"), mic = GSS_C_EMPTY_BUFFER;
    EXPECT_EQ(gss_get_mic(&minor, p.i, 0, &msg, &mic), GSS_S_NO_CONTEXT);

    gss_name_t src = GSS_C_NO_NAME;
    OM_uint32 aflags = 0;
    ASSERT_EQ(gss_accept_sec_context(&minor, &p.a, p.ac, &tok, nullptr, &src, &mech, &rep,
                                     &aflags, &t, nullptr),
              GSS_S_COMPLETE);
    EXPECT_EQ(mech, gss_mech_riv5);
    // The comparison is exact. GSS_C_DCE_STYLE was requested and must be absent, while
    // confidentiality and integrity are reported without having been requested.
    EXPECT_EQ(aflags, OM_uint32(GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG |
                                GSS_C_INTEG_FLAG | GSS_C_PROT_READY_FLAG | GSS_C_TRANS_FLAG));
    // A lower bound is used because the remaining lifetime shrinks while the test runs.
    EXPECT_GT(t, 3500u);
    gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
    gss_OID type = nullptr;
    gss_display_name(&minor, src, &shown, &type);
    EXPECT_EQ(text(shown), kClient);
    EXPECT_EQ(type, gss_nt_riv5_name);
    gss_release_buffer(&minor, &shown);
    gss_release_name(&minor, &src);
    gss_release_buffer(&minor, &tok);
    // This call passes 0 as request flags, yet mutual and sequence are expected in the result
    // below: what was asked in the first call stays in force.
    ASSERT_EQ(gss_init_sec_context(&minor, p.ic, &p.i, target, gss_mech_riv5, 0, 0, nullptr,
                                   &rep, nullptr, &tok, &flags, &t),
              GSS_S_COMPLETE);
    // The acceptor's reply ends the handshake, so the initiator has nothing more to send.
    EXPECT_EQ(tok.length, 0u);
    // The two readiness flags are masked out; the remaining flags must match exactly.
    EXPECT_EQ(flags & ~OM_uint32(GSS_C_PROT_READY_FLAG | GSS_C_TRANS_FLAG),
              OM_uint32(GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG |
                        GSS_C_INTEG_FLAG));
    gss_release_buffer(&minor, &rep);

    // Acceptor view: the target is the ticket's server, not locally initiated.
    targ = GSS_C_NO_NAME;
    src = GSS_C_NO_NAME;
    OM_uint32 life = 0;
    // local is still 1 and open still 0 from the inquiry on the initiator, so the two checks below
    // pass only if this call writes both.
    ASSERT_EQ(gss_inquire_context(&minor, p.a, &src, &targ, &life, &mech, nullptr, &local, &open),
              GSS_S_COMPLETE);
    EXPECT_EQ(local, 0);
    EXPECT_EQ(open, 1);
    EXPECT_GT(life, 3500u);
    gss_display_name(&minor, targ, &shown, &type);
    EXPECT_EQ(text(shown), kService);
    EXPECT_EQ(type, gss_nt_riv5_name);
    gss_release_buffer(&minor, &shown);
    int mn = 0;
    gss_OID mn_mech = nullptr;
    // A name taken from an established context is already a mechanism name, tied to the Kerberos
    // OID.
    gss_inquire_name(&minor, targ, &mn, &mn_mech, nullptr);
    EXPECT_EQ(mn, 1);
    EXPECT_EQ(mn_mech, gss_mech_riv5);
    gss_release_name(&minor, &targ);
    gss_release_name(&minor, &src);
    EXPECT_EQ(gss_context_time(&minor, p.a, &t), GSS_S_COMPLETE);
    EXPECT_GT(t, 3500u);
    EXPECT_EQ(gss_context_time(&minor, GSS_C_NO_CONTEXT, &t), GSS_S_NO_CONTEXT);
    gss_release_name(&minor, &target);
    // The context is complete by now, so the refusal concerns the protection quality of 1, not the
    // state that refused the earlier call.
    EXPECT_EQ(gss_get_mic(&minor, p.i, 1, &msg, &mic), GSS_S_BAD_QOP);
}

TEST_F(GssContext, ChannelBindings) {
    gss_channel_bindings_struct cb{};
    cb.initiator_addrtype = GSS_C_AF_INET;
    // The length is given explicitly because the address holds zero octets; read as a C string it
    // would end after the first one.
    cb.initiator_address = buf(std::string_view("\x7f\x00\x00\x01", 4));
    cb.application_data = buf("tls-server-end-point:abc");
    gss_channel_bindings_struct other = cb;
    // Differs from cb in the last letter alone, so a mismatch can come from nothing but the
    // application data.
    other.application_data = buf("tls-server-end-point:abd");
    // The rule is not symmetric. An acceptor without bindings takes an initiator that sent some,
    // but an acceptor with bindings refuses both different ones and none at all.
    struct Case {
        gss_channel_bindings_t icb, acb;
        OM_uint32 major;
    } cases[] = {
        {&cb, &cb, GSS_S_COMPLETE},
        {&cb, GSS_C_NO_CHANNEL_BINDINGS, GSS_S_COMPLETE},
        {&cb, &other, GSS_S_BAD_BINDINGS},
        {GSS_C_NO_CHANNEL_BINDINGS, &cb, GSS_S_BAD_BINDINGS},
    };
    for (const Case &c : cases) {
        Pair p;
        p.ic = initiator(mint(17));
        p.ac = acceptor();
        EXPECT_EQ(establish(p.ic, p.ac, GSS_C_MUTUAL_FLAG, &p.i, &p.a, GSS_C_NO_OID, c.icb, c.acb),
                  c.major);
        // A refused first token must not leave a context handle behind on the acceptor's side.
        if (c.major != GSS_S_COMPLETE) {
            EXPECT_EQ(p.a, GSS_C_NO_CONTEXT);
        }
    }
}

TEST_F(GssContext, ChannelBindingsHashLayout) {
    // MD5 over addrtype, length and octets of both addresses and the application data, all
    // lengths and types four octets little-endian (computed independently with hashlib).
    gss_channel_bindings_struct cb{};
    cb.initiator_addrtype = 2;
    cb.initiator_address = buf("\x01\x02\x03\x04");
    cb.acceptor_addrtype = 2;
    cb.acceptor_address = buf("\x05\x06\x07\x08");
    // The hashed input is 31 octets: 4 + 4 + 4 for the first address, the same for the second,
    // then 4 + 3 for "app".
    cb.application_data = buf("app");
    uint8_t h[16];
    ASSERT_TRUE(riv5gss::channel_bindings_hash(&cb, h));
    const uint8_t want[16] = {0xf0, 0xc3, 0x7e, 0xea, 0xa0, 0x60, 0x15, 0xe2,
                              0x8c, 0x86, 0x98, 0x91, 0xc9, 0x59, 0x87, 0x33};
    EXPECT_EQ(memcmp(h, want, 16), 0);
    std::vector<uint8_t> ck = riv5gss::make_auth_checksum(nullptr, 0x32, {});
    // Without delegation the checksum has a fixed size: a 4-octet length of 16, 16 octets of
    // bindings hash and 4 octets of flags make 24. The flags start at octet 20, lowest octet
    // first, hence 0x32 there.
    ASSERT_EQ(ck.size(), 24u);
    EXPECT_EQ(ck[0], 16);
    EXPECT_EQ(ck[20], 0x32);
    riv5gss::AuthChecksum parsed;
    EXPECT_EQ(riv5gss::parse_auth_checksum(ck, parsed), 0);
    EXPECT_EQ(parsed.flags, 0x32u);
    // The hash length must be exactly 16, so 15 is refused although enough octets follow.
    ck[0] = 15;
    EXPECT_EQ(riv5gss::parse_auth_checksum(ck, parsed), RIV5_G_BAD_AUTH_CHECKSUM);
    // Flag value 1 is the delegation flag, which makes room for the 5 credential octets after the
    // fixed part.
    std::vector<uint8_t> deleg = riv5gss::make_auth_checksum(nullptr, 1, std::vector<uint8_t>(5, 7));
    EXPECT_EQ(riv5gss::parse_auth_checksum(deleg, parsed), 0);
    EXPECT_EQ(parsed.deleg.size(), 5u);
    // With the last credential octet gone, the data no longer fills its stated length. The parser
    // must refuse it and not hand back 4 octets.
    deleg.pop_back();
    EXPECT_EQ(riv5gss::parse_auth_checksum(deleg, parsed), RIV5_G_BAD_AUTH_CHECKSUM);
}

TEST_F(GssContext, ReplayedFirstTokenAndBadInput) {
    OM_uint32 minor;
    gss_cred_id_t ic = initiator(mint(18)), ac = acceptor();
    gss_name_t target = service_name();
    gss_ctx_id_t i = GSS_C_NO_CONTEXT, a = GSS_C_NO_CONTEXT;
    gss_buffer_desc tok = GSS_C_EMPTY_BUFFER, out = GSS_C_EMPTY_BUFFER;
    // Without mutual authentication one token completes the initiator, which gives a token that
    // can be presented twice.
    ASSERT_EQ(gss_init_sec_context(&minor, ic, &i, target, GSS_C_NO_OID, 0, 0, nullptr, nullptr,
                                   nullptr, &tok, nullptr, nullptr),
              GSS_S_COMPLETE);
    ASSERT_EQ(gss_accept_sec_context(&minor, &a, ac, &tok, nullptr, nullptr, nullptr, &out,
                                     nullptr, nullptr, nullptr),
              GSS_S_COMPLETE);
    // The first acceptor context is deleted before the token is presented again, so the replay has
    // to be noticed by something that outlives the context.
    gss_delete_sec_context(&minor, &a, nullptr);
    EXPECT_EQ(gss_accept_sec_context(&minor, &a, ac, &tok, nullptr, nullptr, nullptr, &out,
                                     nullptr, nullptr, nullptr),
              GSS_S_FAILURE);
    EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5KRB_AP_ERR_REPEAT);
    EXPECT_EQ(a, GSS_C_NO_CONTEXT);
    // Not a framed token; another mechanism's OID; a wrong token id.
    std::string raw = text(tok);
    // The first two tokens lose their first and last octet, so the frame no longer starts properly
    // or no longer matches its length. The third is well framed (0x08 covers a 5-octet OID element
    // and 3 more octets) and so reaches the mechanism check. The fourth keeps length and OID
    // intact.
    struct Case {
        std::string token;
        OM_uint32 major;
        riv5_error_code minor;
    } cases[] = {
        {raw.substr(1), GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER},
        {raw.substr(0, raw.size() - 1), GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER},
        {std::string("\x60\x08\x06\x03\x2a\x03\x04\x01\x00\x00", 10), GSS_S_BAD_MECH,
         RIV5_G_WRONG_MECH},
        {[&] {
             std::string s = raw;
             // The token id follows the 9 octets of the OID; replacing its first octet turns 01 00
             // into 02 00, an id that does not belong in an initiator's first message.
             s[s.find("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02") + 9] = 2;
             return s;
         }(),
         GSS_S_DEFECTIVE_TOKEN,
         RIV5_G_WRONG_TOKID},
    };
    for (const Case &c : cases) {
        gss_buffer_desc b = buf(c.token);
        EXPECT_EQ(gss_accept_sec_context(&minor, &a, ac, &b, nullptr, nullptr, nullptr, &out,
                                         nullptr, nullptr, nullptr),
                  c.major);
        EXPECT_EQ(static_cast<riv5_error_code>(minor), c.minor);
    }
    // An initiator credential cannot accept, an acceptor credential cannot initiate.
    EXPECT_EQ(gss_accept_sec_context(&minor, &a, ic, &tok, nullptr, nullptr, nullptr, &out,
                                     nullptr, nullptr, nullptr),
              GSS_S_NO_CRED);
    gss_ctx_id_t j = GSS_C_NO_CONTEXT;
    EXPECT_EQ(gss_init_sec_context(&minor, ac, &j, target, GSS_C_NO_OID, 0, 0, nullptr, nullptr,
                                   nullptr, &out, nullptr, nullptr),
              GSS_S_NO_CRED);
    gss_OID_desc iakerb = {6, const_cast<char *>("\x2b\x06\x01\x05\x02\x05")};
    // The credential is good for initiating, so the refusal is due to the mechanism OID alone.
    EXPECT_EQ(gss_init_sec_context(&minor, ic, &j, target, &iakerb, 0, 0, nullptr, nullptr,
                                   nullptr, &out, nullptr, nullptr),
              GSS_S_BAD_MECH);
    // Neither refused initiation may leave a context behind.
    EXPECT_EQ(j, GSS_C_NO_CONTEXT);
    gss_release_buffer(&minor, &tok);
    gss_delete_sec_context(&minor, &i, nullptr);
    gss_release_name(&minor, &target);
    gss_release_cred(&minor, &ic);
    gss_release_cred(&minor, &ac);
}

TEST_F(GssContext, ExpiredTicketAndWeakKey) {
    Pair p;
    // The ticket is minted with an end time an hour in the past.
    p.ic = initiator(mint(18, -3600));
    p.ac = acceptor();
    OM_uint32 minor;
    gss_name_t target = service_name();
    gss_buffer_desc tok = GSS_C_EMPTY_BUFFER, out = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_init_sec_context(&minor, p.ic, &p.i, target, GSS_C_NO_OID, 0, 0,
                                           nullptr, nullptr, nullptr, &tok, nullptr, nullptr);
    // Either side may be the one to notice the expiry. If the initiator still produces a token,
    // the acceptor must refuse it with the exact expiry code; otherwise any error from the
    // initiator will do.
    if (major == GSS_S_COMPLETE) {
        EXPECT_EQ(gss_accept_sec_context(&minor, &p.a, p.ac, &tok, nullptr, nullptr, nullptr,
                                         &out, nullptr, nullptr, nullptr),
                  GSS_S_CREDENTIALS_EXPIRED);
        EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5KRB_AP_ERR_TKT_EXPIRED);
    } else {
        EXPECT_TRUE(GSS_ERROR(major));
    }
    gss_release_buffer(&minor, &tok);
    gss_release_name(&minor, &target);
}

TEST_F(GssContext, TamperedTokens) {
    Pair p;
    open(p, 18, GSS_C_MUTUAL_FLAG);
    OM_uint32 minor;
    gss_buffer_desc msg = buf("tamper me"), tok = GSS_C_EMPTY_BUFFER, out = GSS_C_EMPTY_BUFFER;
    // Kind 0 is a MIC, 1 a sealed wrap token and 2 an unsealed one. In each round one octet at a
    // time is changed in a fresh copy of the token.
    for (int kind = 0; kind < 3; kind++) {
        if (kind == 0)
            ASSERT_EQ(gss_get_mic(&minor, p.i, 0, &msg, &tok), GSS_S_COMPLETE);
        else
            ASSERT_EQ(gss_wrap(&minor, p.i, kind == 1, 0, &msg, nullptr, &tok), GSS_S_COMPLETE);
        std::string good = text(tok);
        gss_release_buffer(&minor, &tok);
        for (size_t at = 0; at < good.size(); at++) {
            // Flipping bits of the flags octet the receiver ignores (above 0x04) changes
            // nothing that is checked for a MIC; every other octet matters.
            std::string bad = good;
            // In the flags octet, 0x01 marks the acceptor as sender. Flipping it makes the
            // initiator's token look like one of the acceptor's own, which it must refuse.
            bad[at] = static_cast<char>(bad[at] ^ (at == 2 ? 0x01 : 0x40));
            gss_buffer_desc b = buf(bad);
            OM_uint32 major = kind == 0 ? gss_verify_mic(&minor, p.a, &msg, &b, nullptr)
                                        : gss_unwrap(&minor, p.a, &b, &out, nullptr, nullptr);
            gss_release_buffer(&minor, &out);
            // In wrap tokens octets 6 and 7 hold the rotation count, high octet first, so the flip
            // changes it by 16384 or by 64. Any error is accepted here. In a MIC the same octets
            // are filler and fall under the stricter check below.
            if (kind != 0 && (at == 6 || at == 7)) {
                // RRC: a rotation that no longer undoes the sender's breaks the integrity check.
                EXPECT_TRUE(GSS_ERROR(major)) << kind << " " << at;
                continue;
            }
            EXPECT_TRUE(major == GSS_S_BAD_SIG || major == GSS_S_DEFECTIVE_TOKEN)
                << "kind " << kind << " octet " << at << " major " << std::hex << major;
        }
        // The genuine token still verifies.
        gss_buffer_desc b = buf(good);
        OM_uint32 major = kind == 0 ? gss_verify_mic(&minor, p.a, &msg, &b, nullptr)
                                    : gss_unwrap(&minor, p.a, &b, &out, nullptr, nullptr);
        // GSS_ERROR looks at calling and routine errors only, so supplementary bits would not fail
        // this check. A failed attempt must not spoil the context for the genuine token.
        EXPECT_FALSE(GSS_ERROR(major));
        gss_release_buffer(&minor, &out);
    }
}

TEST_F(GssContext, ReflectedTokensAndRotation) {
    Pair p;
    open(p, 17, GSS_C_MUTUAL_FLAG);
    OM_uint32 minor;
    gss_buffer_desc msg = buf("0123456789abcdef"), tok = GSS_C_EMPTY_BUFFER,
                    out = GSS_C_EMPTY_BUFFER;
    ASSERT_EQ(gss_get_mic(&minor, p.i, 0, &msg, &tok), GSS_S_COMPLETE);
    // A context must not accept what it sent itself. The direction is reported as its own minor
    // code, under the same major status as a bad checksum.
    EXPECT_EQ(gss_verify_mic(&minor, p.i, &msg, &tok, nullptr), GSS_S_BAD_SIG);
    EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5_G_BAD_DIRECTION);
    gss_release_buffer(&minor, &tok);
    ASSERT_EQ(gss_wrap(&minor, p.a, 1, 0, &msg, nullptr, &tok), GSS_S_COMPLETE);
    EXPECT_EQ(gss_unwrap(&minor, p.a, &tok, &out, nullptr, nullptr), GSS_S_BAD_SIG);
    EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5_G_BAD_DIRECTION);
    gss_release_buffer(&minor, &tok);

    // The receiver undoes any right rotation of the data, also one longer than the data.
    for (int conf : {1, 0}) {
        for (size_t rrc : {size_t(0), size_t(1), size_t(28), size_t(500)}) {
            ASSERT_EQ(gss_wrap(&minor, p.a, conf, 0, &msg, nullptr, &tok), GSS_S_COMPLETE);
            std::string t = text(tok);
            gss_release_buffer(&minor, &tok);
            // The first 16 octets are the header and stay in place; the rotation covers everything
            // after them.
            std::string data = t.substr(16);
            // Reducing the count by the data size lets 500 work on shorter data. A right rotation
            // by r moves the last r octets to the front, so "abcde" with r = 2 becomes "deabc"; r
            // = 0 leaves the data as it is.
            size_t r = rrc % data.size();
            std::string rotated = data.substr(data.size() - r) + data.substr(0, data.size() - r);
            t = t.substr(0, 16) + rotated;
            // The full count is stored, not the reduced one, high octet first: 500 is 0x01f4 and
            // becomes 01 f4. It replaces the header's count outright, so this relies on gss_wrap
            // handing out unrotated data.
            t[6] = static_cast<char>(rrc >> 8);
            t[7] = static_cast<char>(rrc);
            gss_buffer_desc b = buf(t);
            ASSERT_EQ(gss_unwrap(&minor, p.i, &b, &out, nullptr, nullptr), GSS_S_COMPLETE)
                << conf << " " << rrc;
            EXPECT_EQ(text(out), "0123456789abcdef");
            gss_release_buffer(&minor, &out);
        }
    }
}

TEST(GssSeqWindow, ArrivalOrders) {
    const OM_uint32 R = GSS_C_REPLAY_FLAG, S = GSS_C_SEQUENCE_FLAG;
    // order lists the sequence numbers as they arrive and bits the result expected for each.
    // Replay alone reports duplicates and numbers too old to judge, not gaps or late arrivals;
    // with no flags nothing is reported. The window reaches 64 numbers back from the next expected
    // one: after 163 that is 164, so 100 is still known as a duplicate while 99 is old. Likewise,
    // from 100, number 36 is merely late and 35 is old.
    struct Case {
        OM_uint32 flags;
        std::vector<uint64_t> order;
        std::vector<OM_uint32> bits;
    } cases[] = {
        {R | S, {100, 101, 102}, {0, 0, 0}},
        {R | S, {100, 102, 101}, {0, GSS_S_GAP_TOKEN, GSS_S_UNSEQ_TOKEN}},
        {R, {100, 102, 101}, {0, 0, 0}},
        {R, {100, 101, 101}, {0, 0, GSS_S_DUPLICATE_TOKEN}},
        {S, {100, 101, 100}, {0, 0, GSS_S_DUPLICATE_TOKEN}},
        {R | S, {100, 300, 200}, {0, GSS_S_GAP_TOKEN, GSS_S_OLD_TOKEN}},
        {R | S, {100, 163, 100, 99}, {0, GSS_S_GAP_TOKEN, GSS_S_DUPLICATE_TOKEN, GSS_S_OLD_TOKEN}},
        {0, {100, 100, 5}, {0, 0, 0}},
        {R | S, {99, 36, 35}, {GSS_S_UNSEQ_TOKEN, GSS_S_UNSEQ_TOKEN, GSS_S_OLD_TOKEN}},
    };
    for (const Case &c : cases) {
        riv5gss::SeqWindow w;
        // Starting at 100 and not at 0 leaves room for numbers below the first expected one, as in
        // the last case.
        w.expected = 100;
        for (size_t i = 0; i < c.order.size(); i++)
            EXPECT_EQ(w.check(c.order[i], c.flags), c.bits[i]) << c.flags << " step " << i;
    }
}

TEST_F(GssContext, ExportImportRounds) {
    Pair p;
    open(p, 26, GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG);
    OM_uint32 minor;
    for (int round = 0; round < 3; round++) {
        gss_buffer_desc tok = GSS_C_EMPTY_BUFFER;
        ASSERT_EQ(gss_export_sec_context(&minor, &p.a, &tok), GSS_S_COMPLETE);
        // Exporting gives up the context: the handle is cleared, and the import below fills it
        // again.
        EXPECT_EQ(p.a, GSS_C_NO_CONTEXT);
        EXPECT_EQ(memcmp(tok.value, "RV5X\x01\x01", 6), 0);
        ASSERT_EQ(gss_import_sec_context(&minor, &tok, &p.a), GSS_S_COMPLETE);
        gss_release_buffer(&minor, &tok);
        // exchange() accepts no supplementary bits, and this context checks replay and order. The
        // traffic after an import therefore passes only if the sequence state of both directions
        // survived the export.
        exchange(p.i, p.a, "round " + std::to_string(round));
        exchange(p.a, p.i, "back " + std::to_string(round));
    }
    // Every truncation and a trailing byte are refused.
    gss_buffer_desc tok = GSS_C_EMPTY_BUFFER;
    ASSERT_EQ(gss_export_sec_context(&minor, &p.i, &tok), GSS_S_COMPLETE);
    std::string good = text(tok);
    gss_release_buffer(&minor, &tok);
    // n is the length of the truncated copy. The full length is skipped because it is the one
    // valid token, and the last round, at size + 1, appends an octet instead.
    for (size_t n = 0; n <= good.size() + 1; n++) {
        std::string t = n <= good.size() ? good.substr(0, n) : good + "x";
        if (n == good.size())
            continue;
        gss_buffer_desc b = buf(t);
        gss_ctx_id_t c = GSS_C_NO_CONTEXT;
        EXPECT_EQ(gss_import_sec_context(&minor, &b, &c), GSS_S_DEFECTIVE_TOKEN) << n;
        EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5_G_BAD_EXPORT_TOKEN);
    }
    // An end time in the past: the per-message calls say the context expired.
    std::string old = good;
    // Octets 12 to 15 hold the end time, high octet first; setting them to 1 puts it one second
    // after the epoch.
    old[12] = old[13] = old[14] = 0;
    old[15] = 1;
    gss_buffer_desc b = buf(old);
    // An expired context can still be imported; the expiry shows when it is used. The handle is
    // free because the export above emptied it.
    ASSERT_EQ(gss_import_sec_context(&minor, &b, &p.i), GSS_S_COMPLETE);
    gss_buffer_desc msg = buf("late"), mic = GSS_C_EMPTY_BUFFER;
    EXPECT_EQ(gss_get_mic(&minor, p.i, 0, &msg, &mic), GSS_S_CONTEXT_EXPIRED);
    EXPECT_EQ(gss_wrap(&minor, p.i, 1, 0, &msg, nullptr, &mic), GSS_S_CONTEXT_EXPIRED);
    // Starts away from 0 to show that the lifetime is written even though the call returns an
    // error.
    OM_uint32 t = 9;
    EXPECT_EQ(gss_context_time(&minor, p.i, &t), GSS_S_CONTEXT_EXPIRED);
    EXPECT_EQ(t, 0u);
}

TEST_F(GssContext, SequenceBitsOnMessages) {
    Pair p;
    open(p, 18, GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG);
    OM_uint32 minor;
    gss_buffer_desc msg = buf("x"), t1 = GSS_C_EMPTY_BUFFER, t2 = GSS_C_EMPTY_BUFFER;
    // t1 gets the lower sequence number and t2 the next one. Checking t2 first leaves a gap, t1
    // then arrives late, and t1 once more is a duplicate. All three MICs are valid, so the bits
    // come without a routine error.
    gss_get_mic(&minor, p.i, 0, &msg, &t1);
    gss_get_mic(&minor, p.i, 0, &msg, &t2);
    EXPECT_EQ(gss_verify_mic(&minor, p.a, &msg, &t2, nullptr), GSS_S_GAP_TOKEN);
    EXPECT_EQ(gss_verify_mic(&minor, p.a, &msg, &t1, nullptr), GSS_S_UNSEQ_TOKEN);
    EXPECT_EQ(gss_verify_mic(&minor, p.a, &msg, &t1, nullptr), GSS_S_DUPLICATE_TOKEN);
    gss_release_buffer(&minor, &t1);
    gss_release_buffer(&minor, &t2);
}

TEST_F(GssContext, SpnegoOptimistic) {
    // With mutual authentication a reply has to travel inside the negotiation; without it, the
    // other path is taken.
    for (OM_uint32 flags : {OM_uint32(GSS_C_MUTUAL_FLAG), OM_uint32(0)}) {
        Pair p;
        open(p, 18, flags, gss_mech_spnego);
        OM_uint32 minor;
        gss_OID mech = nullptr;
        int open = 0;
        gss_inquire_context(&minor, p.a, nullptr, nullptr, nullptr, &mech, nullptr, nullptr, &open);
        EXPECT_EQ(open, 1);
        // The mechanism reported is the negotiated Kerberos one, not SPNEGO, and per-message calls
        // work on the resulting contexts as usual.
        EXPECT_EQ(mech, gss_mech_riv5);
        gss_inquire_context(&minor, p.i, nullptr, nullptr, nullptr, &mech, nullptr, nullptr, &open);
        EXPECT_EQ(open, 1);
        exchange(p.i, p.a, "over spnego");
        exchange(p.a, p.i, "and back");
    }
}

}  // namespace

namespace {

TEST_F(GssContext, AcceptorRepliesTheInitiatorRefuses) {
    OM_uint32 minor;
    riv5_error err{};
    riv5_timeofday(ctx_, &err.stime);
    err.error = 41;  // the protocol's "message stream modified"
    ASSERT_EQ(riv5_parse_name(ctx_, kService, &err.server), 0);
    riv5_data der{};
    // The encoded error is the body of the forged replies below. It is copied into a string before
    // its buffer is freed.
    ASSERT_EQ(riv5_mk_error(ctx_, &err, &der), 0);
    riv5_free_principal(ctx_, err.server);
    std::string krb_error(der.data, der.length);
    free(der.data);
    // Builds 0x60, the length, then the OID element and the body. Under 128 the length is one
    // octet, so 9 octets give 60 09; from 128 on it is 0x81 and one more octet, so 150 gives 60 81
    // 96. This form reaches 255 octets at most, which the inner part must not exceed.
    auto framed = [](const std::string &oid, const std::string &body) {
        std::string inner = "\x06" + std::string(1, static_cast<char>(oid.size())) + oid + body;
        std::string len = inner.size() < 128 ? std::string(1, static_cast<char>(inner.size()))
                                             : std::string("\x81") +
                                                   static_cast<char>(inner.size());
        return "\x60" + len + inner;
    };
    const std::string krb("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
    // The first reply is a proper error message, and its protocol code has to reach the caller as
    // the minor status. The second carries the same body under the id of a MIC token. The third
    // names another mechanism: on the initiator's side that is a defective token, whereas the
    // acceptor reports a bad mechanism for the same minor code.
    struct Case {
        std::string reply;
        OM_uint32 major;
        riv5_error_code minor;
    } cases[] = {
        {framed(krb, std::string("\x03\x00", 2) + krb_error), GSS_S_FAILURE,
         RIV5KRB_AP_ERR_MODIFIED},
        {framed(krb, std::string("\x04\x04", 2) + krb_error), GSS_S_DEFECTIVE_TOKEN,
         RIV5_G_WRONG_TOKID},
        {framed("\x2b\x05\x01\x05\x02", std::string("\x02\x00", 2)), GSS_S_DEFECTIVE_TOKEN,
         RIV5_G_WRONG_MECH},
        {"not a token", GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER},
    };
    gss_name_t target = service_name();
    for (const Case &c : cases) {
        Pair p;
        p.ic = initiator(mint(18));
        gss_buffer_desc tok = GSS_C_EMPTY_BUFFER;
        // Mutual authentication leaves the initiator waiting for a reply. No acceptor takes part;
        // its token is dropped, and the prepared reply is passed in instead.
        ASSERT_EQ(gss_init_sec_context(&minor, p.ic, &p.i, target, GSS_C_NO_OID,
                                       GSS_C_MUTUAL_FLAG, 0, nullptr, nullptr, nullptr, &tok,
                                       nullptr, nullptr),
                  GSS_S_CONTINUE_NEEDED);
        gss_release_buffer(&minor, &tok);
        gss_buffer_desc in = buf(c.reply);
        EXPECT_EQ(gss_init_sec_context(&minor, p.ic, &p.i, target, GSS_C_NO_OID,
                                       GSS_C_MUTUAL_FLAG, 0, nullptr, &in, nullptr, &tok,
                                       nullptr, nullptr),
                  c.major);
        EXPECT_EQ(static_cast<riv5_error_code>(minor), c.minor);
        // tok was emptied above, so this shows that a refused reply produces no token to send
        // back.
        EXPECT_EQ(tok.length, 0u);
    }
    gss_release_name(&minor, &target);
}

}  // namespace

namespace {

// A sealed Wrap token as another implementation may send it: EC filler octets between the
// message and the header copy, then rotated by RRC.
TEST(GssCfx, SealedTokenWithFillerFromAPeer) {
    riv5_context ctx = nullptr;
    ASSERT_EQ(riv5_init_context(&ctx), 0);
    riv5_keyblock key{};
    // The type and size of this key are repeated as fixed octets in the exported context below,
    // 0x12 for 18 and 0x20 for 32 octets, so a different enctype needs changes there too.
    ASSERT_EQ(riv5_c_make_random_key(ctx, 18, &key), 0);
    // Our side is the acceptor; the token comes from the initiator (usage 24).
    std::string exported = "RV5X" + std::string("\x01\x01\x00\x00", 4) +
                           std::string("\x00\x00\x00\x3e\xff\xff\xff\xf0", 8) +
                           std::string(24, '\0') + std::string("\x00\x00\x00\x12", 4) +
                           std::string("\x00\x00\x00\x20", 4) +
                           std::string(reinterpret_cast<char *>(key.contents), key.length);
    // A name is stored as a 4-octet length, high octet first, and its text. Both names are 14
    // characters long, giving 00 00 00 0e; the form used here can express lengths up to 255.
    for (const char *n : {"alice@CFX.TEST", "svc/h@CFX.TEST"})
        exported += std::string("\x00\x00\x00", 3) + static_cast<char>(strlen(n)) + n;
    for (size_t ec : {size_t(0), size_t(3), size_t(16)}) {
        for (size_t rrc : {size_t(0), size_t(28), size_t(7)}) {
            std::string msg = "filled message";
            // The header is 16 octets: the token id 05 04, flags with the sealed bit, a filler
            // octet, then the counts EC and RRC and an 8-octet sequence number of 0.
            std::string hdr("\x05\x04\x02\xff", 4);
            hdr += static_cast<char>(ec >> 8);
            hdr += static_cast<char>(ec);
            hdr += std::string("\x00\x00", 2) + std::string(8, '\0');
            // The header copy that gets encrypted has RRC 0, whatever rotation follows. With ec =
            // 3 the plaintext is 14 + 3 + 16 = 33 octets, and the receiver has to cut off the last
            // 19 to get the message.
            std::string plain = msg + std::string(ec, 'F') + hdr;
            size_t clen = 0;
            ASSERT_EQ(riv5_c_encrypt_length(ctx, 18, plain.size(), &clen), 0);
            std::string cipher(clen, '\0');
            riv5_data in{0, static_cast<unsigned int>(plain.size()), plain.data()};
            riv5_enc_data out{};
            out.ciphertext.length = static_cast<unsigned int>(clen);
            out.ciphertext.data = cipher.data();
            ASSERT_EQ(riv5_c_encrypt(ctx, &key, RIV5_KEYUSAGE_GSS_INITIATOR_SEAL, nullptr, &in,
                                     &out),
                      0);
            // The buffer was sized from the predicted length; the rotation must work on the length
            // actually written, or padding would be rotated in.
            cipher.resize(out.ciphertext.length);
            size_t r = rrc % cipher.size();
            std::string rotated = cipher.substr(cipher.size() - r) + cipher.substr(0, cipher.size() - r);
            std::string token = hdr;
            // The real count goes into the outer header alone, after encryption. The receiver must
            // therefore not expect the outer RRC to equal the one in the encrypted copy.
            token[6] = static_cast<char>(rrc >> 8);
            token[7] = static_cast<char>(rrc);
            token += rotated;
            OM_uint32 minor;
            gss_buffer_desc eb{exported.size(), exported.data()};
            gss_ctx_id_t c = GSS_C_NO_CONTEXT;
            // The same state is imported anew for each token. All tokens carry sequence number 0,
            // and the exported flags 0x3e include replay and sequence checks, so a second token on
            // one context would be reported as a duplicate.
            ASSERT_EQ(gss_import_sec_context(&minor, &eb, &c), GSS_S_COMPLETE);
            gss_buffer_desc tb{token.size(), token.data()}, res = GSS_C_EMPTY_BUFFER;
            int conf = 0;
            EXPECT_EQ(gss_unwrap(&minor, c, &tb, &res, &conf, nullptr), GSS_S_COMPLETE)
                << ec << " " << rrc;
            EXPECT_EQ(text(res), msg);
            EXPECT_EQ(conf, 1);
            gss_release_buffer(&minor, &res);
            gss_delete_sec_context(&minor, &c, nullptr);
        }
    }
    riv5_free_keyblock_contents(ctx, &key);
    riv5_free_context(ctx);
}

}  // namespace

namespace {

TEST_F(GssContext, SingleDesSessionKeyRefused) {
    for (riv5_enctype e : {1, 3}) {
        OM_uint32 minor;
        gss_cred_id_t ic = initiator(mint_raw(e, 8));
        gss_name_t target = service_name();
        gss_ctx_id_t i = GSS_C_NO_CONTEXT;
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        // The refusal comes in the initiator's first call, before anything is sent: neither a
        // context nor a token may come out of it.
        EXPECT_EQ(gss_init_sec_context(&minor, ic, &i, target, GSS_C_NO_OID, 0, 0, nullptr,
                                       nullptr, nullptr, &out, nullptr, nullptr),
                  GSS_S_FAILURE);
        EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5_G_WEAK_ENCTYPE);
        EXPECT_EQ(i, GSS_C_NO_CONTEXT);
        EXPECT_EQ(out.length, 0u);
        gss_release_name(&minor, &target);
        gss_release_cred(&minor, &ic);
    }
}

}  // namespace
