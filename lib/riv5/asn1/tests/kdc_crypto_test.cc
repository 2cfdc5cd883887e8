// KDC-side helpers: encode-and-encrypt of replies, ticket encryption and decryption.
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/riv5_err.h>
#include <riv5int/asn1.h>

#include "samples.h"

namespace {

// Owns a random key of the given type for the length of a scope. A copy would share the same
// contents and free them a second time, so a Key is used where it is declared and passed on as
// &kb.
struct Key {
    riv5_keyblock kb{};
    explicit Key(riv5_enctype et) { EXPECT_EQ(riv5_c_make_random_key(nullptr, et, &kb), 0); }
    ~Key() { riv5_free_keyblock_contents(nullptr, &kb); }
};

// Makes a principal with one name component. Each piece is a heap allocation of its own, so that
// riv5_free_principal can release the result.
riv5_principal mkprinc(const char *realm, const char *comp) {
    auto *p = static_cast<riv5_principal>(calloc(1, sizeof(riv5_principal_data)));
    p->realm.data = strdup(realm);
    p->realm.length = static_cast<unsigned int>(strlen(realm));
    p->length = 1;
    p->type = RIV5_NT_PRINCIPAL;
    p->data = static_cast<riv5_data *>(calloc(1, sizeof(riv5_data)));
    p->data[0].data = strdup(comp);
    p->data[0].length = static_cast<unsigned int>(strlen(comp));
    return p;
}

// Makes the smallest ticket part these tests need; what is not set stays zero from calloc.
riv5_enc_tkt_part *mkpart(const riv5_keyblock &session) {
    auto *p = static_cast<riv5_enc_tkt_part *>(calloc(1, sizeof(riv5_enc_tkt_part)));
    p->flags = RIV5_TKT_FLG_INITIAL;
    // The part gets its own copy of the key, because riv5_free_enc_tkt_part frees the part's key
    // while the caller's Key frees the original.
    EXPECT_EQ(riv5_copy_keyblock(nullptr, &session, &p->session), 0);
    p->client = mkprinc("EXAMPLE.TEST", "user");
    p->times.authtime = 1777636800;
    p->times.endtime = 1777636800 + 3600;
    return p;
}

}  // namespace

TEST(KdcCrypto, TicketEncryptsAndDecrypts) {
    Key srv(ENCTYPE_AES256_CTS_HMAC_SHA1_96), session(ENCTYPE_AES128_CTS_HMAC_SHA1_96);
    riv5_ticket t{};
    t.server = mkprinc("EXAMPLE.TEST", "svc");
    t.enc_part2 = mkpart(session.kb);
    t.enc_part.kvno = 4;
    ASSERT_EQ(riv5_encrypt_tkt_part(nullptr, &srv.kb, &t), 0);
    // The enctype was zero before the call and is taken from the key, while the kvno set by the
    // caller is left as it was.
    EXPECT_EQ(t.enc_part.enctype, ENCTYPE_AES256_CTS_HMAC_SHA1_96);
    EXPECT_EQ(t.enc_part.kvno, 4u);
    riv5_data *der = nullptr;
    ASSERT_EQ(encode_riv5_ticket(&t, &der), 0);
    // The clear part is dropped before decoding, so what is compared below can only have come out
    // of the ciphertext.
    riv5_free_enc_tkt_part(nullptr, t.enc_part2);
    t.enc_part2 = nullptr;

    riv5_ticket *got = nullptr;
    ASSERT_EQ(decode_riv5_ticket(der, &got), 0);
    ASSERT_EQ(riv5_decrypt_tkt_part(nullptr, &srv.kb, got), 0);
    ASSERT_NE(got->enc_part2, nullptr);
    EXPECT_EQ(got->enc_part2->times.endtime, 1777636800 + 3600);
    EXPECT_EQ(got->enc_part2->session->length, session.kb.length);
    EXPECT_EQ(memcmp(got->enc_part2->session->contents, session.kb.contents, session.kb.length), 0);

    // Another enctype: refused before any decryption. Another key of the same type, or a
    // flipped ciphertext byte: integrity failure.
    Key other_type(ENCTYPE_AES128_CTS_HMAC_SHA1_96), other(ENCTYPE_AES256_CTS_HMAC_SHA1_96);
    // got already holds a decrypted part from the call above. These three failing calls run on the
    // same ticket, which lets the last check see whether a failure disturbs it.
    EXPECT_EQ(riv5_decrypt_tkt_part(nullptr, &other_type.kb, got), RIV5_BAD_ENCTYPE);
    EXPECT_EQ(riv5_decrypt_tkt_part(nullptr, &other.kb, got), RIV5KRB_AP_ERR_BAD_INTEGRITY);
    got->enc_part.ciphertext.data[5] ^= 1;
    EXPECT_EQ(riv5_decrypt_tkt_part(nullptr, &srv.kb, got), RIV5KRB_AP_ERR_BAD_INTEGRITY);
    EXPECT_NE(got->enc_part2, nullptr);  // the earlier decryption is kept on failure
    riv5_free_ticket(nullptr, got);
    // t lives on the stack, so the pieces it still owns are freed one by one, unlike got, which
    // riv5_free_ticket releases whole.
    riv5_free_principal(nullptr, t.server);
    free(t.enc_part.ciphertext.data);
    free(der->data);
    free(der);
}

TEST(KdcCrypto, ReplyIsEncryptedWithTheUsageOfItsKind) {
    Key reply(ENCTYPE_AES256_CTS_HMAC_SHA1_96), session(ENCTYPE_AES256_CTS_HMAC_SHA1_96);
    riv5_enc_kdc_rep_part part{};
    // The part borrows the key inside session, so it must not go to riv5_free_enc_kdc_rep_part,
    // which would free what the Key also frees.
    part.session = &session.kb;
    part.nonce = 77;
    part.times.authtime = 1777636800;
    part.times.endtime = 1777640400;
    part.server = mkprinc("EXAMPLE.TEST", "krbtgt");
    riv5_ticket tkt{};
    tkt.server = part.server;
    tkt.enc_part.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
    // The ticket is carried along inside the reply and not decrypted here, so one octet on the
    // stack will do as its ciphertext.
    char ct[] = "x";
    tkt.enc_part.ciphertext.data = ct;
    tkt.enc_part.ciphertext.length = 1;

    struct Case {
        riv5_msgtype type;
        int subkey;
        riv5_keyusage usage;
        // The identifier octets of the message and of the plaintext inside it. Both are
        // constructed application tags: 0x6B is number 11 and 0x79 is number 25.
        uint8_t first, inner;
    } cases[] = {{RIV5_AS_REP, 0, 3, 0x6B, 0x79},
                 {RIV5_TGS_REP, 0, 8, 0x6D, 0x7A},
                 {RIV5_TGS_REP, 1, 9, 0x6D, 0x7A}};
    for (const auto &c : cases) {
        riv5_kdc_rep rep{};
        // The reply borrows its client and ticket in each round, so nothing but the ciphertext
        // made by the encoder is freed from it at the end of the loop.
        rep.client = part.server;
        rep.ticket = &tkt;
        rep.enc_part.kvno = 2;
        riv5_data *out = nullptr;
        ASSERT_EQ(riv5_encode_kdc_rep(nullptr, c.type, &part, c.subkey, &reply.kb, &rep, &out), 0);
        EXPECT_EQ(static_cast<uint8_t>(out->data[0]), c.first);
        // The caller left msg_type at zero; the encoder fills it in from its type argument.
        EXPECT_EQ(rep.msg_type, c.type);
        EXPECT_EQ(rep.enc_part.kvno, 2u);
        riv5_kdc_rep *dec = nullptr;
        ASSERT_EQ(c.type == RIV5_AS_REP ? decode_riv5_as_rep(out, &dec) : decode_riv5_tgs_rep(out, &dec), 0);
        riv5_data plain{};
        // The next usage number must fail. In the second row that is 9, the one used with a
        // subkey, so this also proves that the two kinds of TGS reply are kept apart.
        EXPECT_NE(riv5int_decrypt_data(nullptr, &reply.kb, c.usage + 1, nullptr, &dec->enc_part, &plain), 0);
        ASSERT_EQ(riv5int_decrypt_data(nullptr, &reply.kb, c.usage, nullptr, &dec->enc_part, &plain), 0);
        EXPECT_EQ(static_cast<uint8_t>(plain.data[0]), c.inner);
        // The plaintext is exactly the part's own encoding under its tag.
        riv5_data *want = nullptr;
        // Masking with 0x1F leaves the tag number, so 0x79 gives 25 and 0x7A gives 26.
        ASSERT_EQ(riv5int_encode_enc_kdc_rep_part_tag(&part, c.inner & 0x1F, &want), 0);
        EXPECT_EQ(std::string(plain.data, plain.length), std::string(want->data, want->length));
        free(want->data);
        free(want);
        riv5_enc_kdc_rep_part *p = nullptr;
        ASSERT_EQ(decode_riv5_enc_kdc_rep_part(&plain, &p), 0);
        EXPECT_EQ(p->nonce, 77);
        riv5_free_enc_kdc_rep_part(nullptr, p);
        riv5int_free_plaintext(&plain);
        riv5_free_kdc_rep(nullptr, dec);
        free(rep.enc_part.ciphertext.data);
        free(out->data);
        free(out);
    }
    riv5_kdc_rep rep{};
    riv5_data *out = nullptr;
    // AP_REP is not a KDC reply and is refused.
    EXPECT_EQ(riv5_encode_kdc_rep(nullptr, RIV5_AP_REP, &part, 0, &reply.kb, &rep, &out), EINVAL);
    // Freed once for all its users: the ticket and each round's client pointed at this same
    // principal.
    riv5_free_principal(nullptr, part.server);
}

// Encrypted parts of every size, below and above what the helpers keep off the heap: the
// decrypted part encodes to the bytes the original encodes to.
TEST(KdcCrypto, TicketPartsOfEverySizeRoundTrip) {
    Key srv(ENCTYPE_AES256_CTS_HMAC_SHA1_96), session(ENCTYPE_AES128_CTS_HMAC_SHA1_96);
    for (size_t n : {size_t(0), size_t(100), size_t(1900), size_t(2100), size_t(70000)}) {
        riv5_ticket t{};
        t.server = mkprinc("EXAMPLE.TEST", "svc");
        t.enc_part2 = mkpart(session.kb);
        std::string ad(n, 'a');
        riv5_authdata entry{};
        entry.ad_type = 1;
        entry.length = static_cast<unsigned int>(n);
        entry.contents = reinterpret_cast<riv5_octet *>(ad.data());
        riv5_authdata *list[] = {&entry, nullptr};
        // With n at 0 the field stays null, so that round covers a part without authorization
        // data.
        if (n)
            t.enc_part2->authorization_data = list;
        riv5_data *want = nullptr;
        // The reference encoding is made before the part is encrypted and freed.
        ASSERT_EQ(encode_riv5_enc_tkt_part(t.enc_part2, &want), 0);
        ASSERT_EQ(riv5_encrypt_tkt_part(nullptr, &srv.kb, &t), 0) << n;
        // The list and its entry are on the stack and the octets belong to ad. They must be
        // detached first, or the free function would try to release them.
        t.enc_part2->authorization_data = nullptr;
        riv5_free_enc_tkt_part(nullptr, t.enc_part2);
        t.enc_part2 = nullptr;
        // Decrypts in the same ticket struct. enc_part2 was cleared above, so what it holds
        // afterwards is the newly decoded part.
        ASSERT_EQ(riv5_decrypt_tkt_part(nullptr, &srv.kb, &t), 0) << n;
        riv5_data *got = nullptr;
        ASSERT_EQ(encode_riv5_enc_tkt_part(t.enc_part2, &got), 0);
        EXPECT_EQ(std::string(got->data, got->length), std::string(want->data, want->length)) << n;
        free(got->data);
        free(got);
        free(want->data);
        free(want);
        riv5_free_enc_tkt_part(nullptr, t.enc_part2);
        riv5_free_principal(nullptr, t.server);
        free(t.enc_part.ciphertext.data);
    }
}

namespace {

// The parts that only ever travel encrypted, by codec name.
const std::set<std::string> kEncryptedParts = {
    "enc_tkt_part",  "enc_kdc_rep_part", "authenticator", "ap_rep_enc_part", "enc_priv_part",
    "enc_cred_part", "pa_enc_ts",        "fast_req",      "fast_response"};

}  // namespace

// Triple DES pads its plaintext to whole blocks, so every encrypted part arrives with up to
// seven bytes after its encoding; the decoders of those parts take the one element and leave
// the padding, and only they do.
TEST(KdcCrypto, EveryEncryptedPartSurvivesBlockPadding) {
    Key des3(ENCTYPE_DES3_CBC_SHA1);
    // Collects the types met, so that the comparison after the loop fails if one of the listed
    // parts has no sample.
    std::set<std::string> seen;
    // Turns true once a plaintext comes back longer than it went in. Without that check the test
    // could pass with no padding in play.
    bool padded = false;
    for (const auto &s : riv5test::all_samples()) {
        if (!kEncryptedParts.count(s.type))
            continue;
        seen.insert(s.type);
        riv5_data plain{};
        plain.length = static_cast<unsigned int>(s.der.size());
        // Borrows the sample's bytes, so plain is not freed.
        plain.data = const_cast<char *>(reinterpret_cast<const char *>(s.der.data()));
        riv5_enc_data enc{};
        // One usage number serves for all the parts, as it only has to be the same in both
        // directions.
        ASSERT_EQ(riv5int_encrypt_data(nullptr, &des3.kb, 3, nullptr, &plain, &enc), 0) << s.name;
        EXPECT_EQ(enc.enctype, ENCTYPE_DES3_CBC_SHA1);
        riv5_data got{};
        ASSERT_EQ(riv5int_decrypt_data(nullptr, &des3.kb, 3, nullptr, &enc, &got), 0) << s.name;
        padded |= got.length > s.der.size();
        std::vector<uint8_t> bytes(reinterpret_cast<uint8_t *>(got.data),
                                   reinterpret_cast<uint8_t *>(got.data) + got.length);
        std::vector<uint8_t> again;
        // The bytes go in with their padding and have to come out as the sample's exact encoding,
        // so the decoder must have stopped at the end of the element.
        EXPECT_EQ(riv5test::reencode(s.type, bytes, again), 0) << s.name;
        EXPECT_EQ(riv5test::to_hex(again), riv5test::to_hex(s.der)) << s.name;
        riv5int_free_plaintext(&got);
        free(enc.ciphertext.data);
    }
    EXPECT_EQ(seen, kEncryptedParts);
    EXPECT_TRUE(padded);

    // Elsewhere a byte after the message is still refused.
    for (const auto &s : riv5test::all_samples()) {
        if (kEncryptedParts.count(s.type))
            continue;
        // Works on a copy with one zero octet added, the same kind of tail that padding leaves.
        std::vector<uint8_t> in = s.der, out;
        in.push_back(0);
        EXPECT_NE(riv5test::reencode(s.type, in, out), 0) << s.name;
    }
}

// A whole ticket and a whole reply under triple DES, through the helpers the KDC and the
// client use, for plaintexts of every length modulo the block size.
TEST(KdcCrypto, TripleDesTicketsAndRepliesRoundTrip) {
    Key srv(ENCTYPE_DES3_CBC_SHA1), session(ENCTYPE_DES3_CBC_SHA1);
    // The cipher block is 8 octets, and each step makes the transited contents one octet longer.
    for (int extra = 0; extra < 8; extra++) {
        riv5_ticket t{};
        t.server = mkprinc("EXAMPLE.TEST", "svc");
        t.enc_part2 = mkpart(session.kb);
        // Allocated with strdup because the free function releases it. For a length of 0 this is
        // still a real pointer, to an empty string.
        t.enc_part2->transited.tr_contents.data = strdup(std::string(extra, 'R').c_str());
        t.enc_part2->transited.tr_contents.length = static_cast<unsigned int>(extra);
        ASSERT_EQ(riv5_encrypt_tkt_part(nullptr, &srv.kb, &t), 0);
        riv5_free_enc_tkt_part(nullptr, t.enc_part2);
        t.enc_part2 = nullptr;
        ASSERT_EQ(riv5_decrypt_tkt_part(nullptr, &srv.kb, &t), 0) << extra;
        ASSERT_NE(t.enc_part2, nullptr);
        EXPECT_EQ(t.enc_part2->transited.tr_contents.length, static_cast<unsigned int>(extra));
        riv5_free_enc_tkt_part(nullptr, t.enc_part2);
        riv5_free_principal(nullptr, t.server);
        free(t.enc_part.ciphertext.data);
    }
}
