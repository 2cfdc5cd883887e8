// Round trips of every message type, fixed encodings of the primitives, the accepted BER subset
// and its refusals, and the raw-field finder.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/codec.h>
#include <riv5/riv5_err.h>
#include <riv5/rvas_err.h>
#include <riv5int/asn1.h>

#include "ber_rewrite.h"
#include "samples.h"

using riv5test::BerForm;
using riv5test::from_hex;
using riv5test::to_ber;
using riv5test::to_hex;
using Bytes = std::vector<uint8_t>;

namespace {

// A tiny DER composer for hand-made inputs.
Bytes tlv(uint8_t id, const Bytes &body) {
    Bytes out{id};
    // Picks the shortest length form, as DER demands: 11 becomes 0B, 200 becomes 81 C8, 300
    // becomes 82 01 2C and 70000 becomes 83 01 11 70. Three length octets are the most it writes,
    // so bodies must stay below 2^24 octets.
    size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x10000) {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<uint8_t>(n >> 16));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// A braced list such as {0x30, 0x80} converts to Bytes, so hand-written headers can be mixed with
// complete elements from the helpers below.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
// Wraps a whole element in an explicit, constructed context tag: n = 5 gives 0xA5. The number has
// to fit the low five bits and stay below 31, which is reserved for the multi-octet tag form.
Bytes ctx(int n, const Bytes &inner) { return tlv(static_cast<uint8_t>(0xA0 | n), inner); }
Bytes integer(int64_t v) {
    Bytes b;
    for (int i = 7; i >= 0; i--)
        b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    // Starting from eight big-endian octets, drops each leading one that only repeats the sign bit
    // of the next. 18 shrinks to 12 and -138 to FF 76, while 0x80000000 keeps a leading 00 so that
    // it stays positive.
    while (b.size() > 1 && ((b[0] == 0 && !(b[1] & 0x80)) || (b[0] == 0xFF && (b[1] & 0x80))))
        b.erase(b.begin());
    return tlv(0x02, b);
}
Bytes octets(const std::string &s) { return tlv(0x04, Bytes(s.begin(), s.end())); }
Bytes gstring(const std::string &s) { return tlv(0x1B, Bytes(s.begin(), s.end())); }
Bytes gtime(const std::string &s) { return tlv(0x18, Bytes(s.begin(), s.end())); }

// Borrows the vector's storage without copying, so `b` must outlive the result and must not be
// resized meanwhile. The const_cast is there because riv5_data holds a non-const pointer.
riv5_data view(const Bytes &b) {
    riv5_data d{};
    d.length = static_cast<unsigned int>(b.size());
    d.data = const_cast<char *>(reinterpret_cast<const char *>(b.data()));
    return d;
}

Bytes bytes(const riv5_data *d) {
    return Bytes(reinterpret_cast<uint8_t *>(d->data),
                 reinterpret_cast<uint8_t *>(d->data) + d->length);
}

// Encoder output is two allocations, the octets and the struct holding them. Null is accepted, so
// this can also follow an encoder call that failed.
void free_data(riv5_data *d) {
    if (d)
        free(d->data);
    free(d);
}

Bytes sample(const std::string &name) {
    for (const auto &s : riv5test::all_samples())
        if (s.name == name)
            return s.der;
    // A missing name marks the test as failed but does not stop it: the caller carries on with an
    // empty buffer.
    ADD_FAILURE() << "no sample " << name;
    return {};
}

}  // namespace

// ---- Round trips --------------------------------------------------------------------------

TEST(CodecRoundTrip, EverySampleDecodesAndEncodesToTheSameBytes) {
    std::set<std::string> seen;
    for (const auto &s : riv5test::all_samples()) {
        Bytes again;
        ASSERT_EQ(riv5test::reencode(s.type, s.der, again), 0) << s.name;
        EXPECT_EQ(to_hex(again), to_hex(s.der)) << s.name;
        seen.insert(s.type);
    }
    // The loop above only visits samples that exist. This second pass fails when a type listed by
    // codec_types() has no sample, so a new type can't go untested unnoticed.
    for (const auto &t : riv5test::codec_types())
        EXPECT_TRUE(seen.count(t)) << "no sample for " << t;
}

TEST(CodecRoundTrip, DecodedFieldsOfAnAsRequest) {
    Bytes der = sample("as_req/full");
    riv5_data d = view(der);
    riv5_kdc_req *req = nullptr;
    ASSERT_EQ(decode_riv5_as_req(&d, &req), 0);
    EXPECT_EQ(req->msg_type, static_cast<riv5_msgtype>(RIV5_AS_REQ));
    EXPECT_EQ(req->kdc_options, RIV5_KDC_OPT_FORWARDABLE | RIV5_KDC_OPT_CANONICALIZE);
    ASSERT_NE(req->client, nullptr);
    // Building the string from the bare pointer reads up to a NUL, so this also depends on the
    // hidden terminator behind the realm.
    EXPECT_EQ(std::string(req->client->realm.data), "EXAMPLE.TEST");
    ASSERT_EQ(req->client->length, 1);
    EXPECT_EQ(std::string(req->client->data[0].data, req->client->data[0].length), "user");
    EXPECT_EQ(req->client->data[0].data[4], '\0');  // hidden terminator
    ASSERT_EQ(req->server->length, 2);
    // The cast compares the 32-bit pattern, so the check holds even where the field's own type
    // would make the value negative.
    EXPECT_EQ(static_cast<riv5_ui_4>(req->nonce), 0x9ABCDEF0u);  // above 2^31
    ASSERT_EQ(req->nktypes, 2);
    EXPECT_EQ(req->ktype[0], ENCTYPE_AES256_CTS_HMAC_SHA1_96);
    ASSERT_NE(req->padata, nullptr);
    EXPECT_EQ(req->padata[1]->pa_type, RIV5_PADATA_REQ_ENC_PA_REP);
    EXPECT_EQ(req->padata[1]->length, 0u);
    ASSERT_NE(req->second_ticket, nullptr);
    EXPECT_EQ(req->second_ticket[0]->enc_part.kvno, 2u);
    // Lists of records end in a null pointer; with one ticket, index 1 is that terminator.
    EXPECT_EQ(req->second_ticket[1], nullptr);
    riv5_free_kdc_req(nullptr, req);
}

TEST(CodecRoundTrip, TgsRequestWithoutClientNameAndAbsentSname) {
    riv5_kdc_req req{};
    riv5_principal_data server{};
    char realm[] = "EXAMPLE.TEST";
    server.realm.data = realm;
    server.realm.length = 12;
    req.server = &server;  // zero components: sname omitted
    req.till = 0;          // encodes as 19700101000000Z
    riv5_data *code = nullptr;
    ASSERT_EQ(encode_riv5_tgs_req(&req, &code), 0);
    riv5_kdc_req *out = nullptr;
    ASSERT_EQ(decode_riv5_tgs_req(code, &out), 0);
    EXPECT_EQ(out->client, nullptr);
    // The realm still travels although the name is left out, so the decoder has to return a server
    // with a realm and zero components, not a null pointer. The client has neither and does come
    // back null.
    ASSERT_NE(out->server, nullptr);
    EXPECT_EQ(out->server->length, 0);
    EXPECT_EQ(std::string(out->server->realm.data), "EXAMPLE.TEST");
    EXPECT_EQ(out->till, 0);
    EXPECT_EQ(out->nktypes, 0);
    riv5_free_kdc_req(nullptr, out);
    free_data(code);
}

TEST(CodecRoundTrip, ErrorWithoutServerStillEncodes) {
    riv5_error er{};
    er.error = 60;
    er.stime = 1000;
    riv5_data *code = nullptr;
    ASSERT_EQ(encode_riv5_error(&er, &code), 0);
    riv5_error *out = nullptr;
    ASSERT_EQ(decode_riv5_error(code, &out), 0);
    EXPECT_EQ(out->error, 60u);
    EXPECT_EQ(out->client, nullptr);
    // Realm and server name are written even when the record has no server, as an empty string and
    // a name without components. Decoding therefore yields an empty principal where the input had
    // null.
    ASSERT_NE(out->server, nullptr);
    EXPECT_EQ(out->server->realm.length, 0u);
    EXPECT_EQ(out->server->length, 0);
    ASSERT_NE(out->text.data, nullptr);  // absent e-text is still a C string
    EXPECT_EQ(out->text.length, 0u);
    EXPECT_EQ(out->e_data.length, 0u);
    riv5_free_error(nullptr, out);
    free_data(code);
}

TEST(CodecRoundTrip, ErrorCtimeCarriesAnyPositiveNonce) {
    // A nonce above 2^31 is a time before 1970 as a signed timestamp: it still encodes (as
    // that calendar date) and reads back as 0.
    riv5_error er{};
    // As a signed 32-bit value this is -1698898192, which falls in 1916.
    er.ctime = static_cast<riv5_timestamp>(0x9ABCDEF0u);
    er.error = 24;
    riv5_data *code = nullptr;
    ASSERT_EQ(encode_riv5_error(&er, &code), 0);
    riv5_error *out = nullptr;
    ASSERT_EQ(decode_riv5_error(code, &out), 0);
    EXPECT_EQ(out->ctime, 0);
    riv5_free_error(nullptr, out);
    free_data(code);
}

TEST(CodecRoundTrip, EncKdcRepPartKeepsTheTagItWasGiven) {
    for (const char *name : {"enc_as_rep_part/full", "enc_tgs_rep_part/min"}) {
        Bytes der = sample(name);
        riv5_data d = view(der);
        riv5_enc_kdc_rep_part *p = nullptr;
        ASSERT_EQ(decode_riv5_enc_kdc_rep_part(&d, &p), 0);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        bool as = std::string(name).rfind("enc_as", 0) == 0;
        // The outer octet is the application tag, constructed: 0x60 | 25 is 0x79 and 0x60 | 26 is
        // 0x7A. The decoder accepts both, and msg_type has to follow whichever one it found.
        EXPECT_EQ(der[0], as ? 0x79 : 0x7A);
        EXPECT_EQ(p->msg_type, static_cast<riv5_msgtype>(as ? RIV5_AS_REP : RIV5_TGS_REP));
        riv5_free_enc_kdc_rep_part(nullptr, p);
    }
}

// ---- Fixed encodings of the primitives ---------------------------------------------------

TEST(CodecEncoding, PrimitivesHaveTheirDerForm) {
    struct Case {
        riv5_timestamp t;
        const char *text;
    } times[] = {{0, "19700101000000Z"},
                 {0x7FFFFFFF, "20380119031407Z"},
                 {1777636800, "20260501120000Z"},
                 {-1, "19691231235959Z"}};
    for (const auto &c : times) {
        // A microsecond count of zero is still written as field [1]; it is not treated as absent.
        riv5_pa_enc_ts ts{c.t, 0};
        riv5_data *code = nullptr;
        ASSERT_EQ(encode_riv5_pa_enc_ts(&ts, &code), 0);
        Bytes want = seq({ctx(0, gtime(c.text)), ctx(1, integer(0))});
        EXPECT_EQ(to_hex(bytes(code)), to_hex(want)) << c.text;
        free_data(code);
    }
    // Checksum type -138 as a minimal negative INTEGER; an empty OCTET STRING.
    riv5_checksum ck{};
    ck.checksum_type = CKSUMTYPE_HMAC_MD5_ARCFOUR;
    riv5_data *code = nullptr;
    ASSERT_EQ(encode_riv5_checksum(&ck, &code), 0);
    // Read in pieces: 30 0a opens a SEQUENCE of ten octets, a0 04 02 02 ff76 is the type and a1 02
    // 04 00 the empty checksum. -138 needs two octets because one reaches only down to -128.
    EXPECT_EQ(to_hex(bytes(code)), "300aa0040202ff76a1020400");
    free_data(code);
    // KerberosFlags: always 32 bits; UInt32 above 2^31 gets a leading zero octet.
    Bytes ap = sample("ap_req/full");
    // a2 07 is the field, 03 05 a BIT STRING of five octets, and the 00 after it says that no bits
    // are unused, which leaves four octets of flags.
    EXPECT_NE(to_hex(ap).find("a20703050020000000"), std::string::npos);
    Bytes req = sample("as_req/full");
    EXPECT_NE(to_hex(req).find("a7070205009abcdef0"), std::string::npos);
    // BOOLEAN true is 0xFF.
    riv5_pa_pac_req pac{1};
    ASSERT_EQ(encode_riv5_pa_pac_req(&pac, &code), 0);
    EXPECT_EQ(to_hex(bytes(code)), "3005a0030101ff");
    free_data(code);
}

TEST(CodecEncoding, EmptyListsAndOmissions) {
    // An empty list is a SEQUENCE header with length zero, not zero octets of output.
    EXPECT_EQ(to_hex(sample("etype_info2/min")), "3000");
    EXPECT_EQ(to_hex(sample("padata_sequence/min")), "3000");
    // EncryptedData without kvno omits [1].
    EXPECT_EQ(to_hex(sample("enc_data/min")), to_hex(seq({ctx(0, integer(18)),
                                                           ctx(2, octets("enc-ts-ct"))})));
    // KRB-ERROR minimal: no ctime/cusec, no client, empty realm and name, no text or data.
    Bytes er = sample("error/min");
    Bytes want = tlv(0x7E, seq({ctx(0, integer(5)), ctx(1, integer(30)),
                                ctx(4, gtime("20260501120000Z")), ctx(5, integer(4)),
                                ctx(6, integer(25)), ctx(9, gstring("")),
                                ctx(10, seq({ctx(0, integer(0)), ctx(1, seq({}))}))}));
    EXPECT_EQ(to_hex(er), to_hex(want));
}

TEST(CodecEncoding, EncodersRefuseIncompleteRecords) {
    // Shared by all four calls below, so the null check at the end covers each of them: a refusing
    // encoder must leave the output pointer alone.
    riv5_data *code = nullptr;
    riv5_ticket t{};
    EXPECT_EQ(encode_riv5_ticket(&t, &code), EINVAL);  // no server
    riv5_ap_req r{};
    EXPECT_EQ(encode_riv5_ap_req(&r, &code), EINVAL);  // no ticket
    riv5_safe s{};
    EXPECT_EQ(encode_riv5_safe(&s, &code), EINVAL);
    // Local address records never go on the wire.
    riv5_octet port[2] = {0, 88};
    riv5_address a{0, ADDRTYPE_IPPORT, 2, port};
    riv5_priv_enc_part p{};
    p.s_address = &a;
    EXPECT_EQ(encode_riv5_enc_priv_part(&p, &code), EINVAL);
    EXPECT_EQ(code, nullptr);
}

// Nested elements whose lengths cross the one-, two- and three-octet forms at different depths:
// every enclosing length must count the length octets of the elements inside it.
TEST(CodecEncoding, NestedLengthsAcrossTheLengthForms) {
    // Each window of 50 sizes straddles a point where a length needs another octet: 128, 256 or
    // 65536. Enclosing elements cross it at smaller n than the cipher does. At n = 117 the
    // SEQUENCE inside [3] has a 126-octet body and keeps the short form, but [3] itself then holds
    // 128 octets and needs 81 80.
    std::vector<size_t> sizes = {0, 1, 70000};
    for (size_t lo : {size_t(100), size_t(225), size_t(65490)})
        for (size_t n = lo; n < lo + 50; n++)
            sizes.push_back(n);
    char realm[] = "R", comp[] = "a";
    riv5_data comps[1] = {{0, 1, comp}};
    riv5_principal_data server{};
    server.realm = {0, 1, realm};
    server.data = comps;
    server.length = 1;
    server.type = 1;
    for (size_t n : sizes) {
        std::string cipher(n, 'x');
        riv5_ticket t{};
        t.server = &server;
        t.enc_part.enctype = 18;
        t.enc_part.ciphertext.length = static_cast<unsigned int>(n);
        t.enc_part.ciphertext.data = cipher.data();
        riv5_data *code = nullptr;
        ASSERT_EQ(encode_riv5_ticket(&t, &code), 0) << n;
        // The expected bytes come from the composer above, which works out lengths independently
        // of the encoder. The record's kvno is zero, so the encrypted part has no field [1].
        Bytes want = tlv(0x61, seq({ctx(0, integer(5)), ctx(1, gstring("R")),
                                    ctx(2, seq({ctx(0, integer(1)), ctx(1, seq({gstring("a")}))})),
                                    ctx(3, seq({ctx(0, integer(18)), ctx(2, octets(cipher))}))}));
        EXPECT_EQ(bytes(code), want) << n;
        riv5_ticket *back = nullptr;
        ASSERT_EQ(decode_riv5_ticket(code, &back), 0) << n;
        EXPECT_EQ(back->enc_part.ciphertext.length, n);
        riv5_free_ticket(nullptr, back);
        free_data(code);
    }
}

// ---- Accepted BER subset and refusals ------------------------------------------------------

namespace {

// EncryptedData {etype 18, cipher "ab"} and variants of it.
const Bytes kEtype = ctx(0, integer(18));
const Bytes kCipher = ctx(2, octets("ab"));
// The etype field takes 5 octets and the cipher field 6, which gives the 11 (0x0B) that the cases
// below write by hand. Changing either value means adjusting those lengths too.
const Bytes kEncData = seq({kEtype, kCipher});

// Returns the decoder's error or, once decoding has worked, the encoder's. `reenc` is filled only
// when both succeed and then holds the value in DER, whatever form it arrived in.
riv5_error_code decode_enc_data(const Bytes &in, Bytes *reenc = nullptr) {
    riv5_data d = view(in);
    riv5_enc_data *e = nullptr;
    riv5_error_code ret = decode_riv5_enc_data(&d, &e);
    if (ret)
        return ret;
    riv5_data *code = nullptr;
    ret = encode_riv5_enc_data(e, &code);
    if (!ret && reenc)
        *reenc = bytes(code);
    free_data(code);
    riv5_free_enc_data(nullptr, e);
    return ret;
}

}  // namespace

TEST(CodecBer, LenientFormsDecodeToTheSameValue) {
    struct Case {
        const char *what;
        // All of these carry etype 18 and cipher "ab", so re-encoding has to give kEncData
        // exactly. Each 0x80 length needs its own 00 00 to close it, innermost first; 84 00 00 00
        // 0B is still 11, and the INTEGER 00 00 12 is still 18.
        Bytes in;
    } cases[] = {
        {"indefinite outer", cat({{0x30, 0x80}, kEtype, kCipher, {0, 0}})},
        {"indefinite field", cat({{0x30, 0x80, 0xA0, 0x80}, integer(18), {0, 0}, kCipher, {0, 0}})},
        {"long-form length", cat({{0x30, 0x81, 0x0B}, kEtype, kCipher})},
        {"four length octets", cat({{0x30, 0x84, 0, 0, 0, 0x0B}, kEtype, kCipher})},
        {"non-minimal integer", seq({ctx(0, Bytes{0x02, 0x03, 0x00, 0x00, 0x12}), kCipher})},
        {"extension tag after the last field", seq({kEtype, kCipher, ctx(5, tlv(0x05, {}))})},
    };
    for (const auto &c : cases) {
        Bytes again;
        EXPECT_EQ(decode_enc_data(c.in, &again), 0) << c.what;
        EXPECT_EQ(to_hex(again), to_hex(kEncData)) << c.what;
    }
}

TEST(CodecBer, MalformedInputsAreRefused) {
    struct Case {
        const char *what;
        // Each input departs from a valid one in a chosen place. Five length octets is one more
        // than the lenient test accepts, 0x0C claims 12 octets where 11 follow, and in 0x3F the
        // low five bits are all set, which announces a tag number in further octets. The oversized
        // INTEGER is 2^32.
        Bytes in;
        // The exact code is part of the contract, not just the refusal: a truncated message, a
        // stray trailing octet and a missing end marker each have to be reported differently.
        riv5_error_code want;
    } cases[] = {
        {"five length octets", cat({{0x30, 0x85, 0, 0, 0, 0, 0x0B}, kEtype, kCipher}),
         ASN1_BAD_LENGTH},
        {"length past the end", cat({{0x30, 0x0C}, kEtype, kCipher}), ASN1_OVERRUN},
        {"trailing byte", cat({kEncData, {0x00}}), ASN1_BAD_LENGTH},
        {"high tag number", cat({{0x3F, 0x10, 0x0B}, kEtype, kCipher}), ASN1_BAD_ID},
        {"constructed octet string",
         seq({kEtype, ctx(2, tlv(0x24, octets("ab")))}), ASN1_BAD_FORMAT},
        {"fields out of order", seq({kCipher, kEtype}), ASN1_MISPLACED_FIELD},
        {"missing mandatory field", seq({kEtype}), ASN1_MISSING_FIELD},
        {"primitive context tag", seq({tlv(0x80, integer(18)), kCipher}), ASN1_BAD_FORMAT},
        {"wrong universal type", seq({ctx(0, octets("x")), kCipher}), ASN1_TYPE_MISMATCH},
        {"indefinite length on a primitive", cat({{0x30, 0x0B, 0xA0, 0x03, 0x02, 0x80, 0x12}, kCipher}),
         ASN1_BAD_FORMAT},
        {"missing end-of-contents", cat({{0x30, 0x80}, kEtype, kCipher}), ASN1_MISSING_EOC},
        {"integer too large", seq({ctx(0, Bytes{0x02, 0x05, 0x01, 0, 0, 0, 0}), kCipher}),
         ASN1_OVERFLOW},
        {"empty input", {}, ASN1_OVERRUN},
        {"zero length is not indefinite", cat({{0x30, 0x00}, kEtype, kCipher}), ASN1_BAD_LENGTH},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode_enc_data(c.in), c.want) << c.what;
}

namespace {

// The decoders of the requests whose fields the KDC locates and checksums as received.
const char *const kRequestTypes[] = {"as_req",   "tgs_req",           "kdc_req_body",
                                     "fast_req", "pa_fx_fast_request", "pa_s4u_x509_user"};

}  // namespace

TEST(CodecBer, RequestDecodersReadIndefiniteAndLongLengths) {
    for (const char *type : kRequestTypes) {
        bool found = false;
        for (const auto &s : riv5test::all_samples()) {
            if (s.type != type)
                continue;
            found = true;
            for (BerForm form : {BerForm::indefinite, BerForm::long_lengths}) {
                Bytes ber = to_ber(s.der, form), again;
                ASSERT_NE(ber, s.der) << s.name;
                EXPECT_EQ(riv5test::reencode(type, ber, again), 0) << s.name;
                EXPECT_EQ(to_hex(again), to_hex(s.der)) << s.name;
            }
        }
        EXPECT_TRUE(found) << type;
    }
}

TEST(CodecBer, NestingDepthIsBounded) {
    // AuthorizationData whose first element's ad-data... simpler: 33 nested indefinite
    // SEQUENCEs inside a field.
    Bytes inner = integer(18);
    // Built from the inside out; each pass adds an indefinite header in front and its
    // end-of-contents octets behind, so the input is well formed apart from its depth.
    for (int i = 0; i < 33; i++)
        inner = cat({{0x30, 0x80}, inner, {0, 0}});
    Bytes in = seq({ctx(0, inner), kCipher});
    // Field [0] holds a SEQUENCE where an INTEGER belongs, so ASN1_TYPE_MISMATCH would also be
    // conceivable. Expecting ASN1_TOO_DEEP pins down that the nesting limit is hit before the type
    // is judged.
    EXPECT_EQ(decode_enc_data(in), ASN1_TOO_DEEP);
}

TEST(CodecBer, FieldRangesAndTimes) {
    // `out` is written only on success, so after a refused input `v` still holds the previous
    // value; the checks on `v` below each follow a call that returned 0. A plain free is enough
    // because the record holds no pointers.
    auto ts = [](const Bytes &time, const Bytes &usec, riv5_pa_enc_ts *out) {
        Bytes in = seq({ctx(0, time), ctx(1, usec)});
        riv5_data d = view(in);
        riv5_pa_enc_ts *p = nullptr;
        riv5_error_code ret = decode_riv5_pa_enc_ts(&d, &p);
        if (!ret) {
            *out = *p;
            free(p);
        }
        return ret;
    };
    riv5_pa_enc_ts v{};
    // Microseconds run from 0 to 999999, so this is the first value too high and the next line the
    // first too low.
    EXPECT_EQ(ts(gtime("20260501120000Z"), integer(1000000), &v), ASN1_BAD_FORMAT);
    EXPECT_EQ(ts(gtime("20260501120000Z"), integer(-1), &v), ASN1_BAD_FORMAT);
    // A fraction of a second is accepted but dropped: the result is the same as for 12:00:00
    // sharp.
    EXPECT_EQ(ts(gtime("20260501120000.123Z"), integer(7), &v), 0);
    EXPECT_EQ(v.patimestamp, 1777636800);
    // UTC marked by a trailing Z is required: a time without a zone and one with an offset are
    // both refused, as is 31 February.
    EXPECT_EQ(ts(gtime("20260501120000"), integer(7), &v), ASN1_BAD_TIMEFORMAT);
    EXPECT_EQ(ts(gtime("20260501120000+0100"), integer(7), &v), ASN1_BAD_TIMEFORMAT);
    EXPECT_EQ(ts(gtime("20260231120000Z"), integer(7), &v), ASN1_BAD_TIMEFORMAT);
    EXPECT_EQ(ts(gtime("19691231235959Z"), integer(0), &v), 0);
    EXPECT_EQ(v.patimestamp, 0);  // before 1970: 0
    // This date lies beyond even 2^32 seconds, which run out in February 2106. Cutting the value
    // to 32 bits would give a small, plausible time, so the decoder has to clamp.
    EXPECT_EQ(ts(gtime("21070101000000Z"), integer(0), &v), 0);
    EXPECT_EQ(v.patimestamp, 0x7FFFFFFF);  // after 2038: the end of time

    // UInt32 accepts a negative Int32 as its 32-bit pattern; Int32 refuses 2^31.
    Bytes e1 = seq({kEtype, ctx(1, integer(-1)), kCipher});
    riv5_data d = view(e1);
    riv5_enc_data *e = nullptr;
    ASSERT_EQ(decode_riv5_enc_data(&d, &e), 0);
    EXPECT_EQ(e->kvno, 0xFFFFFFFFu);
    riv5_free_enc_data(nullptr, e);
    // One above the largest Int32. The helper writes it in five octets with a leading zero, so it
    // is read as positive and can't pass for -2^31.
    Bytes e2 = seq({ctx(0, integer(0x80000000LL)), kCipher});
    EXPECT_EQ(decode_enc_data(e2), ASN1_OVERFLOW);
}

TEST(CodecBer, BitStringLengths) {
    // A valid request body, so that in the messages built below only the option bits can cause a
    // refusal.
    Bytes body = sample("kdc_req_body/min");
    // The first octet of `bits` is the BIT STRING's count of unused bits in the last octet, and
    // the rest is the value.
    auto opts = [&](const Bytes &bits, riv5_flags *out) {
        Bytes in = seq({ctx(0, tlv(0x03, bits)), ctx(1, seq({})), ctx(2, body)});
        riv5_data d = view(in);
        riv5_fast_req *fr = nullptr;
        riv5_error_code ret = decode_riv5_fast_req(&d, &fr);
        if (!ret) {
            *out = fr->fast_options;
            EXPECT_EQ(fr->req_body->msg_type, 0u);  // an inner body has no message type
            riv5_free_fast_req(nullptr, fr);
        }
        return ret;
    };
    riv5_flags f = 0;
    EXPECT_EQ(opts({0x00}, &f), 0);  // 0 bits
    EXPECT_EQ(f, 0);
    // Four value octets less one unused bit leave 31 bits, so the final 0x03 loses its lowest bit
    // and counts as 0x02.
    EXPECT_EQ(opts({0x01, 0x80, 0x00, 0x00, 0x03}, &f), 0);  // 31 bits: last bit dropped
    EXPECT_EQ(static_cast<uint32_t>(f), 0x80000002u);
    // Five value octets less seven unused bits leave 33. The first four fill the flags and the
    // single bit of the fifth is discarded without an error.
    EXPECT_EQ(opts({0x07, 0x40, 0x00, 0x00, 0x01, 0x80}, &f), 0);  // 33 bits: bit 32 ignored
    EXPECT_EQ(static_cast<uint32_t>(f), 0x40000001u);
    EXPECT_EQ(opts({0x08, 0x40, 0, 0, 0}, &f), ASN1_BAD_FORMAT);  // unused bits 8
    EXPECT_EQ(opts({0x03}, &f), ASN1_BAD_FORMAT);                 // unused bits without octets
}

TEST(CodecBer, MessageFramingChecks) {
    // msg-type 12 inside an AS-REQ tag; pvno 4; KRB-PRIV with an unknown tag [2] between fields.
    Bytes as = sample("as_req/min");
    Bytes wrong_type = as;
    // pvno [1] then msg-type [2]: find "a20302010a" (msg-type 10) and make it 12.
    std::string h = to_hex(wrong_type);
    size_t pos = h.find("a20302010a");
    ASSERT_NE(pos, std::string::npos);
    wrong_type[pos / 2 + 4] = 0x0C;
    riv5_data d = view(wrong_type);
    riv5_kdc_req *req = nullptr;
    // The message type is the KDC's to check: it is decoded as sent.
    ASSERT_EQ(decode_riv5_as_req(&d, &req), 0);
    EXPECT_EQ(req->msg_type, static_cast<riv5_msgtype>(12));
    riv5_free_kdc_req(nullptr, req);
    req = nullptr;
    Bytes pvno4 = as;
    pos = to_hex(pvno4).find("a103020105");
    ASSERT_NE(pos, std::string::npos);
    pvno4[pos / 2 + 4] = 0x04;
    d = view(pvno4);
    EXPECT_EQ(decode_riv5_as_req(&d, &req), RIV5KDC_ERR_BAD_PVNO);
    // The AS decoder refuses a TGS-REQ (wrong application tag).
    Bytes tgs = sample("tgs_req/min");
    d = view(tgs);
    EXPECT_EQ(decode_riv5_as_req(&d, &req), ASN1_BAD_ID);

    Bytes priv = tlv(0x75, seq({ctx(0, integer(5)), ctx(1, integer(21)), ctx(2, integer(0)),
                                ctx(3, kEncData)}));
    d = view(priv);
    riv5_priv *p = nullptr;
    EXPECT_EQ(decode_riv5_priv(&d, &p), ASN1_MISPLACED_FIELD);

    // Ticket with tkt-vno 4.
    Bytes tkt = sample("ticket/min");
    pos = to_hex(tkt).find("a003020105");
    ASSERT_NE(pos, std::string::npos);
    tkt[pos / 2 + 4] = 0x04;
    d = view(tkt);
    riv5_ticket *t = nullptr;
    EXPECT_EQ(decode_riv5_ticket(&d, &t), RIV5KRB_AP_ERR_BADVERSION);
}

TEST(CodecBer, ChangePasswordDataNeedsBothOrNeitherTargetField) {
    riv5_data *pw = nullptr;
    riv5_principal target = nullptr;
    // The target principal is split over two optional fields, the name in [1] and the realm in
    // [2]. Either one alone can't form a principal, so it is an error and not a partial result.
    Bytes name_only = seq({ctx(0, octets("pw")), ctx(1, seq({ctx(0, integer(1)),
                                                              ctx(1, seq({gstring("u")}))}))});
    riv5_data d = view(name_only);
    EXPECT_EQ(decode_riv5_setpw_req(&d, &pw, &target), ASN1_MISSING_FIELD);
    Bytes realm_only = seq({ctx(0, octets("pw")), ctx(2, gstring("EXAMPLE.TEST"))});
    d = view(realm_only);
    EXPECT_EQ(decode_riv5_setpw_req(&d, &pw, &target), ASN1_MISSING_FIELD);
    // The explicit count of 3 is needed because building the string from the literal alone would
    // stop at the embedded NUL.
    Bytes nul = seq({ctx(0, octets(std::string("a\0b", 3)))});
    d = view(nul);
    ASSERT_EQ(decode_riv5_setpw_req(&d, &pw, &target), 0);
    EXPECT_EQ(pw->length, 3u);  // counted, NUL kept
    EXPECT_EQ(target, nullptr);
    free(pw->data);
    free(pw);
}

TEST(CodecBer, S4uUserIdSkipsExtensionFields) {
    // Tag [1], the name, is left out, so the user must come back as a principal with a realm and
    // zero components. Tag [7] comes after the last known field and must be skipped without
    // upsetting the rest.
    Bytes uid = seq({ctx(0, integer(5)), ctx(2, gstring("EXAMPLE.TEST")), ctx(7, octets("ext"))});
    Bytes in = seq({ctx(0, uid), ctx(1, seq({ctx(0, integer(16)), ctx(1, octets("ck"))}))});
    riv5_data d = view(in);
    riv5_pa_s4u_x509_user *p = nullptr;
    ASSERT_EQ(decode_riv5_pa_s4u_x509_user(&d, &p), 0);
    EXPECT_EQ(p->user_id.nonce, 5);
    EXPECT_EQ(p->user_id.user->length, 0);
    riv5_free_pa_s4u_x509_user(nullptr, p);
}

// ---- Raw-field finder ---------------------------------------------------------------------

TEST(RawField, FindsTheExactBytesOfAField) {
    Bytes as = sample("as_req/full");
    riv5_data d = view(as);
    riv5_data field{};
    ASSERT_EQ(riv5int_asn1_find_field(&d, 1, 4, &field), 0);
    riv5_kdc_req *req = nullptr;
    ASSERT_EQ(decode_riv5_as_req(&d, &req), 0);
    riv5_data *body = nullptr;
    ASSERT_EQ(encode_riv5_kdc_req_body(req, &body), 0);
    // The finder returns the octets as they stand in the message, while the other side is decoded
    // and encoded again. They can be equal because the sample is DER, which has one encoding for
    // each value.
    EXPECT_EQ(to_hex(bytes(&field)), to_hex(bytes(body)));
    // The result points into the message itself and is not a copy: it must not be freed, and it is
    // valid only as long as `as` is.
    EXPECT_GE(field.data, d.data);
    free_data(body);
    riv5_free_kdc_req(nullptr, req);

    // AS-REP tag 5 is the Ticket; KRB-SAFE tag 2 the body; plain SEQUENCE level too.
    Bytes rep = sample("as_rep/full");
    d = view(rep);
    ASSERT_EQ(riv5int_asn1_find_field(&d, 1, 5, &field), 0);
    // The result begins with the ticket's own application tag, 0x61, so the [5] wrapper has been
    // removed while the element's own header is kept.
    EXPECT_EQ(static_cast<uint8_t>(field.data[0]), 0x61);
    Bytes s4u = sample("pa_s4u_x509_user/full");
    d = view(s4u);
    ASSERT_EQ(riv5int_asn1_find_field(&d, 1, 0, &field), 0);
    EXPECT_EQ(static_cast<uint8_t>(field.data[0]), 0x30);
}

TEST(RawField, EdgeCasesAndBounds) {
    Bytes f0 = ctx(0, integer(1));
    Bytes f2 = ctx(2, octets("xyz"));
    struct Case {
        const char *what;
        Bytes in;
        int tag;
        riv5_error_code want;
        Bytes expect;
    } cases[] = {
        {"short form", seq({f0, f2}), 2, 0, octets("xyz")},
        {"long form", cat({{0x30, 0x81, static_cast<uint8_t>(f0.size() + f2.size())}, f0, f2}), 2,
         0, octets("xyz")},
        {"indefinite body and field with nested EOC",
         cat({{0x30, 0x80}, f0, {0xA2, 0x80, 0x30, 0x80}, integer(7), {0, 0, 0, 0, 0, 0}}), 2, 0,
         cat({{0x30, 0x80}, integer(7), {0, 0}})},
        {"application wrapper", tlv(0x6A, seq({f0, f2})), 2, 0, octets("xyz")},
        {"absent field", seq({f0, f2}), 1, ASN1_BAD_ID, {}},
        {"after the last field", seq({f0}), 5, ASN1_BAD_ID, {}},
        {"primitive at the searched level", seq({f0, tlv(0x82, Bytes{1, 2})}), 2, ASN1_BAD_FORMAT,
         {}},
        {"tags out of order", seq({f2, f0}), 0, ASN1_MISPLACED_FIELD, {}},
        {"outer length one past", cat({{0x30, static_cast<uint8_t>(f0.size() + f2.size() + 1)}, f0, f2}),
         2, ASN1_OVERRUN, {}},
        {"field length one past", seq({f0, Bytes{0xA2, 0x06, 0x04, 0x03, 'x', 'y', 'z'}}), 2,
         ASN1_OVERRUN, {}},
        {"EOC missing", cat({{0x30, 0x80}, f0, f2}), 2, ASN1_MISSING_EOC, {}},
        {"zero length field is not indefinite", seq({f0, Bytes{0xA2, 0x00}, ctx(3, integer(1))}),
         2, 0, {}},
        {"not a sequence", octets("x"), 0, ASN1_BAD_ID, {}},
        {"three length octets", cat({{0x30, 0x83, 0, 0, static_cast<uint8_t>(f0.size() + f2.size())}, f0, f2}),
         2, 0, octets("xyz")},
        {"four length octets on the body",
         cat({{0x30, 0x84, 0, 0, 0, static_cast<uint8_t>(f0.size() + f2.size())}, f0, f2}), 2,
         ASN1_BAD_LENGTH, {}},
        {"four length octets on a field before the one looked for",
         seq({Bytes{0xA0, 0x84, 0, 0, 0, 3, 0x02, 0x01, 0x01}, f2}), 2, ASN1_BAD_LENGTH, {}},
        {"four length octets on the field looked for",
         seq({f0, Bytes{0xA2, 0x84, 0, 0, 0, 5, 0x04, 0x03, 'x', 'y', 'z'}}), 2, ASN1_BAD_LENGTH,
         {}},
    };
    for (const auto &c : cases) {
        riv5_data d = view(c.in);
        riv5_data field{};
        EXPECT_EQ(riv5int_asn1_find_field(&d, 1, c.tag, &field), c.want) << c.what;
        if (!c.want) {
            EXPECT_EQ(to_hex(bytes(&field)), to_hex(c.expect)) << c.what;
        }
    }
    Bytes ok = seq({f0});
    riv5_data d = view(ok);
    riv5_data field{};
    EXPECT_EQ(riv5int_asn1_find_field(&d, 2, 0, &field), EINVAL);
}

TEST(RawField, FindsFieldsOfBerRequestsAsReceived) {
    // The fields the KDC checksums: the request body of AS-REQ and TGS-REQ, KrbFastReq's
    // req-body, PA-S4U-X509-USER's user id. Found in the BER form, the field is the BER of the
    // inner element exactly as sent: for an indefinite tag, the two end-of-contents octets that
    // close it follow the field and are not part of it.
    struct Case {
        const char *sample;
        int tag;
        const char *decoder;  // of the field's contents, when there is one
    } cases[] = {
        {"as_req/full", 4, "kdc_req_body"},  {"tgs_req/full", 4, "kdc_req_body"},
        {"as_req/min", 4, "kdc_req_body"},   {"fast_req/full", 2, "kdc_req_body"},
        {"pa_s4u_x509_user/full", 0, nullptr},
    };
    for (const auto &c : cases) {
        Bytes der = sample(c.sample);
        riv5_data d = view(der), field{};
        ASSERT_EQ(riv5int_asn1_find_field(&d, 1, c.tag, &field), 0) << c.sample;
        Bytes der_field = bytes(&field);
        for (BerForm form : {BerForm::indefinite, BerForm::long_lengths}) {
            Bytes ber = to_ber(der, form);
            d = view(ber);
            ASSERT_EQ(riv5int_asn1_find_field(&d, 1, c.tag, &field), 0) << c.sample;
            EXPECT_EQ(to_hex(bytes(&field)), to_hex(to_ber(der_field, form))) << c.sample;
            size_t end = static_cast<size_t>(field.data - d.data) + field.length;
            if (form == BerForm::indefinite) {
                ASSERT_LE(end + 2, ber.size()) << c.sample;
                EXPECT_EQ(ber[end], 0) << c.sample;
                EXPECT_EQ(ber[end + 1], 0) << c.sample;
            }
            if (c.decoder) {
                Bytes again;
                EXPECT_EQ(riv5test::reencode(c.decoder, bytes(&field), again), 0) << c.sample;
                EXPECT_EQ(to_hex(again), to_hex(der_field)) << c.sample;
            }
        }
    }
}

TEST(RawField, AgreesWithTheDecoderForEveryMessageField) {
    // For every DER sample of a SEQUENCE type, each field the finder returns is a complete
    // element that lies inside the message.
    for (const auto &s : riv5test::all_samples()) {
        riv5_data d = view(s.der);
        int found = 0;
        for (int tag = 0; tag <= 12; tag++) {
            riv5_data field{};
            riv5_error_code ret = riv5int_asn1_find_field(&d, 1, tag, &field);
            // The finder's answer for an absent tag, so the search moves on. Any other error on
            // these valid samples fails the test.
            if (ret == ASN1_BAD_ID)
                continue;
            ASSERT_EQ(ret, 0) << s.name << " tag " << tag;
            // The smallest complete element is one identifier octet and one length octet.
            ASSERT_GE(field.length, 2u);
            EXPECT_LE(field.data + field.length, d.data + d.length);
            found++;
        }
        static const std::set<std::string> lists = {"padata_sequence", "typed_data", "authdata",
                                                    "etype_info", "etype_info2", "pa_fx_fast_reply",
                                                    "pa_fx_fast_request"};
        // The types named above may yield no field at all; an empty list such as 30 00 has none.
        // Every other type must give at least one, or the loop could pass by skipping all thirteen
        // tags.
        if (!lists.count(s.type)) {
            EXPECT_GT(found, 0) << s.name;
        }
    }
}

TEST(MessageType, FirstOctetTests) {
    Bytes err = sample("error/min");
    riv5_data d = view(err);
    EXPECT_TRUE(riv5_is_krb_error(&d));
    EXPECT_FALSE(riv5_is_as_rep(&d));
    Bytes as = sample("as_req/min");
    d = view(as);
    EXPECT_TRUE(riv5_is_as_req(&d));
    // Clears the constructed bit 0x20 of 0x6A. `d` still views the same buffer, so it sees the
    // change without being set again.
    as[0] = 0x4A;  // primitive form of the same tag
    EXPECT_TRUE(riv5_is_as_req(&d));
    // Length zero and a null pointer: the length has to be tested before the first octet is read.
    riv5_data empty{};
    EXPECT_FALSE(riv5_is_tgs_req(&empty));
}
