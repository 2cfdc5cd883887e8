// The DER pieces of the GSS-API mechanisms: OID contents, the generic token framing and the
// negotiation tokens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <riv5int/asn1.h>
#include <riv5/rvas_err.h>

namespace {

// Wraps the string's own bytes without copying, so s must outlive the result and the result must
// not be freed.
riv5_data view(const std::string &s) {
    riv5_data d{};
    d.length = static_cast<unsigned int>(s.size());
    d.data = const_cast<char *>(s.data());
    return d;
}

// Copies by length, so zero octets inside are kept, and turns a null pointer into an empty string.
std::string str(const riv5_data &d) { return std::string(d.data ? d.data : "", d.length); }

TEST(GssDer, OidArcs) {
    struct Case {
        std::vector<uint64_t> arcs;
        // The first two arcs share one number, 40 * first + second. Numbers are written in base
        // 128 with the high bit set on all octets but the last, so 1.2 gives 42, which is 2a, and
        // 2.999 gives 1079, which is 88 37.
        std::string der;
    } cases[] = {
        {{1, 2, 840, 113554, 1, 2, 2}, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02"},
        {{1, 3, 6, 1, 5, 5, 2}, "\x2b\x06\x01\x05\x05\x02"},
        {{2, 999, 3}, std::string("\x88\x37\x03", 3)},
        {{0, 0}, std::string("\x00", 1)},
        {{1, 2, 18446744073709551615ull}, "\x2a\x81\xff\xff\xff\xff\xff\xff\xff\xff\x7f"},
    };
    for (const Case &c : cases) {
        riv5_data out{};
        ASSERT_EQ(riv5int_asn1_oid_encode(c.arcs.data(), c.arcs.size(), &out), 0);
        EXPECT_EQ(str(out), c.der);
        uint64_t *arcs = nullptr;
        size_t n = 0;
        // Decoding takes the encoder's own output, so each case is checked in both directions. The
        // arcs and the encoded octets are separate allocations, both released with free.
        ASSERT_EQ(riv5int_asn1_oid_decode(&out, &arcs, &n), 0);
        EXPECT_EQ(std::vector<uint64_t>(arcs, arcs + n), c.arcs);
        free(arcs);
        free(out.data);
    }
    // The first arc can be at most 2, and under 0 or 1 the second must be below 40. Otherwise two
    // OIDs would share an encoding: 0.40 would give 40, the same as 1.0.
    uint64_t three_one[] = {3, 1}, zero_forty[] = {0, 40};
    riv5_data out{};
    EXPECT_EQ(riv5int_asn1_oid_encode(three_one, 2, &out), EINVAL);
    EXPECT_EQ(riv5int_asn1_oid_encode(zero_forty, 2, &out), EINVAL);
    for (const std::string &bad : {std::string(), std::string("\x2a\x86"), std::string("\x2a\x80\x01"),
                                  std::string("\x2a\x82\x80\x80\x80\x80\x80\x80\x80\x80\x00")}) {
        riv5_data d = view(bad);
        uint64_t *arcs = nullptr;
        size_t n = 0;
        // Empty contents, a last octet that still has its high bit set and an arc led by the
        // padding octet 80 are all refused, and no array is handed back.
        EXPECT_EQ(riv5int_asn1_oid_decode(&d, &arcs, &n), ASN1_BAD_FORMAT) << bad.size();
        EXPECT_EQ(arcs, nullptr);
    }
}

TEST(GssDer, TokenFraming) {
    std::string oid("\x2b\x06\x01\x05\x05\x02");
    // The length is spelled out because the second octet is zero, where a plain literal would end.
    std::string tokid("\x01\x00", 2);
    riv5_data o = view(oid), prefix = view(tokid), out{};
    std::string body(300, 'b');
    riv5_data b = view(body);
    ASSERT_EQ(riv5int_asn1_gss_token_make(&o, &prefix, &b, &out), 0);
    std::string tok = str(out);
    free(out.data);
    // The contents are 8 octets for the OID with its header, 2 for the prefix and 300 for the
    // body. That makes 310, or 0x136, which takes two length octets.
    EXPECT_EQ(tok.substr(0, 4), std::string("\x60\x82\x01\x36", 4));
    riv5_data in = view(tok), got{}, rest{};
    ASSERT_EQ(riv5int_asn1_gss_token_read(&in, &got, &rest), 0);
    EXPECT_EQ(str(got), oid);
    // The reader stops after the OID. The two octets given to the maker as a prefix come back at
    // the front of the rest, and telling them from the body is left to the caller.
    EXPECT_EQ(str(rest), std::string("\x01\x00", 2) + body);

    struct Case {
        std::string token;
        // A token must fill its buffer exactly. In the second case the length says 4 and 5 octets
        // follow; in the third it says 6 and 4 follow.
        riv5_error_code ret;
    } cases[] = {
        {std::string("\x60\x80\x06\x01\x2a\x00\x00", 7), ASN1_BAD_LENGTH},   // indefinite
        {std::string("\x60\x04\x06\x01\x2a\x01\x00", 7), ASN1_BAD_LENGTH},   // too long a buffer
        {std::string("\x60\x06\x06\x01\x2a\x01", 6), ASN1_OVERRUN},          // too short
        {std::string("\x30\x03\x06\x01\x2a", 5), ASN1_BAD_ID},               // not [APPLICATION 0]
        {std::string("\x60\x03\x04\x01\x2a", 5), ASN1_BAD_ID},               // no OID
        {std::string("\x60\x85\x00\x00\x00\x00\x03", 7), ASN1_BAD_LENGTH},   // five length octets
        // DER lengths only, at every level of the framing.
        {std::string("\x60\x81\x03\x06\x01\x2a", 6), ASN1_BAD_LENGTH},       // long form for 3
        {std::string("\x60\x82\x00\x03\x06\x01\x2a", 7), ASN1_BAD_LENGTH},   // leading zero
        {std::string("\x60\x04\x06\x81\x01\x2a", 6), ASN1_BAD_LENGTH},       // in the OID
        {std::string(), ASN1_BAD_ID},
    };
    for (const Case &c : cases) {
        riv5_data d = view(c.token);
        EXPECT_EQ(riv5int_asn1_gss_token_read(&d, &got, &rest), c.ret) << c.token.size();
    }
}

TEST(GssDer, NegTokens) {
    std::string krb("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02"), old("\x2b\x05\x01\x05\x02");
    riv5_data mechs[2] = {view(krb), view(old)};
    std::string inner("kerberos token");
    riv5_data t = view(inner), types{}, init{};
    // Two buffers come back, each to be freed: the mechanism list on its own and the whole token
    // that contains it.
    ASSERT_EQ(riv5int_asn1_encode_negtoken_init(mechs, 2, &t, &types, &init), 0);
    riv5int_negtoken nt{};
    ASSERT_EQ(riv5int_asn1_decode_negtoken(&init, &nt), 0);
    EXPECT_TRUE(nt.is_init);
    ASSERT_EQ(nt.nmechs, 2u);
    EXPECT_EQ(str(nt.mechs[0]), krb);
    EXPECT_EQ(str(nt.mechs[1]), old);
    // The decoder also hands out the encoded list as it stood in the token, and it has to equal
    // the list the encoder returned separately.
    EXPECT_EQ(str(nt.mech_types_der), str(types));
    // The list holds 11 octets for the first OID with its header and 7 for the second, 18 in all,
    // or 0x12.
    EXPECT_EQ(str(types).substr(0, 2), std::string("\x30\x12", 2));
    EXPECT_TRUE(nt.has_mech_token);
    EXPECT_EQ(str(nt.mech_token), inner);
    EXPECT_FALSE(nt.has_mic);
    riv5int_asn1_free_negtoken(&nt);
    // Copied before the buffer is freed, because the truncation loop further down cuts this token
    // up.
    std::string init_der = str(init);
    free(types.data);
    free(init.data);

    std::string mic_text("mic");
    riv5_data mic = view(mic_text), resp{};
    // A null argument leaves its field out, here the mechanism token, and the decoder reports that
    // through has_mech_token.
    ASSERT_EQ(riv5int_asn1_encode_negtoken_resp(3, &mechs[0], nullptr, &mic, &resp), 0);
    ASSERT_EQ(riv5int_asn1_decode_negtoken(&resp, &nt), 0);
    EXPECT_FALSE(nt.is_init);
    EXPECT_EQ(nt.neg_state, 3);
    EXPECT_EQ(str(nt.supported_mech), krb);
    EXPECT_FALSE(nt.has_mech_token);
    EXPECT_TRUE(nt.has_mic);
    EXPECT_EQ(str(nt.mic), "mic");
    riv5int_asn1_free_negtoken(&nt);
    std::string resp_der = str(resp);
    free(resp.data);
    // A state of -1 means no state. With the pointers null as well, what remains is an empty
    // sequence inside the choice tag.
    ASSERT_EQ(riv5int_asn1_encode_negtoken_resp(-1, nullptr, nullptr, nullptr, &resp), 0);
    EXPECT_EQ(str(resp), std::string("\xa1\x02\x30\x00", 4));
    free(resp.data);

    // Malformed forms: every truncation, unknown tags, a bad state, trailing octets.
    for (const std::string &good : {init_der, resp_der}) {
        // Each proper prefix is tried, from the empty string to one octet short of the whole.
        for (size_t n = 0; n < good.size(); n++) {
            std::string cut = good.substr(0, n);
            riv5_data d = view(cut);
            EXPECT_NE(riv5int_asn1_decode_negtoken(&d, &nt), 0) << n;
            // After a failure the struct holds no list, so the loop has nothing to free between
            // attempts.
            EXPECT_EQ(nt.mechs, nullptr);
        }
        std::string longer = good + "x";
        riv5_data d = view(longer);
        EXPECT_NE(riv5int_asn1_decode_negtoken(&d, &nt), 0);
    }
    for (const std::string &bad : {
             std::string("\xa2\x02\x30\x00", 4),                          // [2]: no such choice
             std::string("\xa1\x06\x30\x04\xa4\x02\x05\x00", 8),          // unknown field [4]
             std::string("\xa1\x07\x30\x05\xa0\x03\x0a\x01\x04", 9),      // negState 4
             std::string("\xa1\x07\x30\x05\xa0\x03\x02\x01\x00", 9),      // INTEGER, not ENUMERATED
             std::string("\xa0\x02\x30\x00", 4),                          // init without mechTypes
             std::string("\xa1\x0a\x30\x08\xa2\x02\x04\x00\xa0\x02\x0a\x00", 12),  // out of order
         }) {
        riv5_data d = view(bad);
        EXPECT_NE(riv5int_asn1_decode_negtoken(&d, &nt), 0) << bad.size();
    }
}

TEST(GssDer, NegTokensRefuseBerLengths) {
    // NegTokenResp { negState 0 } in DER, then with one length at a time in a BER form.
    const std::string der("\xa1\x07\x30\x05\xa0\x03\x0a\x01\x00", 9);
    riv5int_negtoken nt{};
    riv5_data d = view(der);
    // The DER form has to decode first, so that the refusals below can be put down to the changed
    // length form alone.
    ASSERT_EQ(riv5int_asn1_decode_negtoken(&d, &nt), 0);
    riv5int_asn1_free_negtoken(&nt);
    // The enclosing definite lengths are raised to match, which leaves one form wrong at a time.
    // Writing the field's 03 as 84 00 00 00 03 adds four octets, so 05 becomes 09 and 07 becomes
    // 0b.
    for (const std::string &ber : {
             std::string("\xa1\x81\x07\x30\x05\xa0\x03\x0a\x01\x00", 10),          // choice
             std::string("\xa1\x08\x30\x81\x05\xa0\x03\x0a\x01\x00", 10),          // sequence
             std::string("\xa1\x0b\x30\x09\xa0\x84\0\0\0\x03\x0a\x01\x00", 13),  // field
             std::string("\xa1\x09\x30\x07\xa0\x05\x0a\x82\0\x01\x00", 11),        // value
             std::string("\xa1\x80\x30\x05\xa0\x03\x0a\x01\x00\0\0", 11),          // indefinite
             std::string("\xa1\x09\x30\x80\xa0\x03\x0a\x01\x00\0\0", 11),
         }) {
        d = view(ber);
        EXPECT_EQ(riv5int_asn1_decode_negtoken(&d, &nt), ASN1_BAD_LENGTH) << ber.size();
    }
}

}  // namespace
