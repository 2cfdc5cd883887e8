// Behaviour of the C interface beyond the published vectors: round trips, integrity failures,
// argument checks, cipher-state chaining, checksum key rules, string-to-key parameters, random
// numbers and the helpers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>

#include "entropy.h"
#include "etypes.h"
#include "helpers.h"

namespace {

// Enctype 23 needs the legacy OpenSSL provider, so loops over this list ask have() first. The
// other seven are expected to be valid everywhere, as the Properties test checks.
const riv5_enctype kImplemented[] = {16, 17, 18, 19, 20, 23, 25, 26};
// The round-trip test also expects that usage u + 1 cannot decrypt what usage u encrypted. A usage
// whose successor leads to the same key must therefore stay out: with enctype 23, usages 8 and 9
// give the same ciphertext (see UsageTranslation), so 8 would fail here. The negative value covers
// the sign handling.
const riv5_keyusage kUsages[] = {1, 3, 11, 13, 17, 22, -21};
// The lengths sit on both sides of one and two 16-byte blocks (15, 16, 17 and 31, 32, 33), where
// padding and ciphertext stealing change course. 0 covers an empty message.
const size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 64};

// Whether the enctype can be used in this process; the answer for 23 changes with the provider
// configuration.
bool have(riv5_enctype e) { return riv5_c_valid_enctype(e) != FALSE; }

// Owns a fresh random key and frees its contents on every way out of a test, including a failed
// ASSERT. Must not be copied: a copy would hold the same contents pointer, and both destructors
// would free it.
struct Key {
    riv5_keyblock kb{};
    // EXPECT and not ASSERT, because a fatal assertion returns from the enclosing function and
    // does not compile in a constructor. The same holds for the helpers below that return a value.
    explicit Key(riv5_enctype e) { EXPECT_EQ(riv5_c_make_random_key(nullptr, e, &kb), 0); }
    ~Key() { riv5_free_keyblock_contents(nullptr, &kb); }
};

// Asks the library for the exact ciphertext length, encrypts into a buffer of that size and checks
// that the call reports the same length and fills in the enctype. A non-null state is read and
// then replaced, so passing it again chains messages.
std::vector<unsigned char> encrypt(const riv5_keyblock &k, riv5_keyusage u, const std::vector<unsigned char> &plain,
                                   riv5_data *state = nullptr) {
    size_t len = 0;
    EXPECT_EQ(riv5_c_encrypt_length(nullptr, k.enctype, plain.size(), &len), 0);
    std::vector<unsigned char> buf(len), p = plain;
    riv5_data in = as_data(p);
    riv5_enc_data out{};
    out.ciphertext = as_data(buf);
    EXPECT_EQ(riv5_c_encrypt(nullptr, &k, u, state, &in, &out), 0);
    EXPECT_EQ(out.ciphertext.length, len);
    EXPECT_EQ(out.enctype, k.enctype);
    return buf;
}

// Takes the ciphertext by value, so the caller's copy stays usable for further attempts. With the
// default enctype the library goes by the key alone. Returns the error code instead of checking
// it, since many callers expect a failure.
riv5_error_code decrypt(const riv5_keyblock &k, riv5_keyusage u, std::vector<unsigned char> ct,
                        std::vector<unsigned char> *plain, riv5_data *state = nullptr,
                        riv5_enctype et = ENCTYPE_NULL) {
    riv5_enc_data in{};
    in.enctype = et;
    in.ciphertext = as_data(ct);
    // The plaintext is never longer than the ciphertext, so a buffer of that size is enough. On
    // success the call lowers out.length to the real plaintext length, which is what gets copied
    // to the caller.
    std::vector<unsigned char> buf(ct.size());
    riv5_data out = as_data(buf);
    riv5_error_code ret = riv5_c_decrypt(nullptr, &k, u, state, &in, &out);
    if (ret == 0 && plain != nullptr)
        *plain = std::vector<unsigned char>(buf.begin(), buf.begin() + out.length);
    return ret;
}

// Deterministic bytes 3, 10, 17 and so on, modulo 256. The first zero byte comes at index 219, so
// in the short messages of the round-trip test zero padding cannot be mistaken for data.
std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

// Encrypts and decrypts each combination of enctype, usage and length, then tries the next usage,
// which must fail the integrity check because the keys are derived from the usage.
TEST(Encrypt, RoundTripsOverUsagesAndLengths) {
    for (riv5_enctype e : kImplemented) {
        if (!have(e))
            continue;
        // One key serves all usages and lengths of an enctype, so a mix-up between the keys
        // derived for different usages would show up here.
        Key k(e);
        for (riv5_keyusage u : kUsages) {
            for (size_t n : kLengths) {
                auto plain = pattern(n);
                auto ct = encrypt(k.kb, u, plain);
                std::vector<unsigned char> back;
                // Fatal, because the comparisons below make no sense without a plaintext. The
                // streamed values name the failing combination.
                ASSERT_EQ(decrypt(k.kb, u, ct, &back), 0) << e << " " << u << " " << n;
                if (e == 16) {
                    // 3DES keeps its zero padding to the block size.
                    ASSERT_GE(back.size(), n);
                    // With n = 1 the 8-byte confounder and one data byte are padded from 9 to 16
                    // bytes, so 8 bytes come back: the data byte and seven zeros. The format does
                    // not record the original length, so the test cuts the result to n itself.
                    EXPECT_TRUE(std::all_of(back.begin() + long(n), back.end(), [](unsigned char c) { return c == 0; }));
                    back.resize(n);
                }
                EXPECT_EQ(back, plain) << e << " " << u << " " << n;
                // Another usage does not decrypt it.
                EXPECT_EQ(decrypt(k.kb, u + 1, ct, nullptr), RIV5KRB_AP_ERR_BAD_INTEGRITY) << e << " " << u;
            }
        }
    }
}

// Flips the lowest bit of one byte at a time, through confounder, data and trailer. The length
// stays right, so the integrity check is what has to refuse each variant.
TEST(Encrypt, EveryByteIsCovered) {
    for (riv5_enctype e : kImplemented) {
        if (!have(e))
            continue;
        Key k(e);
        auto ct = encrypt(k.kb, 3, pattern(20));
        for (size_t i = 0; i < ct.size(); i++) {
            // A fresh copy for each position; otherwise the flips would add up and a byte that is
            // not covered could hide behind an earlier one.
            auto bad = ct;
            bad[i] ^= 0x01;
            EXPECT_EQ(decrypt(k.kb, 3, bad, nullptr), RIV5KRB_AP_ERR_BAD_INTEGRITY) << e << " byte " << i;
        }
    }
}

TEST(Encrypt, ConfoundersDiffer) {
    Key k(18);
    // Key, usage and plaintext are the same in both calls, so only the random confounder can make
    // the ciphertexts differ.
    EXPECT_NE(encrypt(k.kb, 2, pattern(10)), encrypt(k.kb, 2, pattern(10)));
}

TEST(Decrypt, LengthAndEnctypeErrors) {
    for (riv5_enctype e : kImplemented) {
        if (!have(e))
            continue;
        Key k(e);
        size_t minlen = 0;
        // The length for an empty plaintext is the smallest valid ciphertext: 16 + 0 + 12 = 28
        // bytes for enctype 17. Anything shorter must be refused for its size, not reported as an
        // integrity failure.
        ASSERT_EQ(riv5_c_encrypt_length(nullptr, e, 0, &minlen), 0);
        for (size_t n = 0; n < minlen; n++)
            EXPECT_EQ(decrypt(k.kb, 1, std::vector<unsigned char>(n, 0x42), nullptr), RIV5_BAD_MSIZE) << e << " " << n;
        auto ct = encrypt(k.kb, 1, pattern(5));
        // Picks an enctype that is sure to differ from the key's: 18 when the key is 17, otherwise
        // 17. The ciphertext itself is valid, so only the label can cause the error.
        EXPECT_EQ(decrypt(k.kb, 1, ct, nullptr, nullptr, e == 17 ? 18 : 17), RIV5_BAD_ENCTYPE);
        // ENCTYPE_UNKNOWN in the message matches any key, just as the ENCTYPE_NULL default of the
        // helper does.
        EXPECT_EQ(decrypt(k.kb, 1, ct, nullptr, nullptr, ENCTYPE_UNKNOWN), 0);
        EXPECT_EQ(decrypt(k.kb, 1, ct, nullptr, nullptr, e), 0);
    }
    // 3DES ciphertext that is not a whole number of blocks.
    Key k(16);
    // The valid ciphertext is 8 + 8 + 20 = 36 bytes. With one byte more, 17 bytes stand in front
    // of the 20-byte trailer, which is not a multiple of the 8-byte block, so the size error must
    // come before any integrity check.
    auto ct = encrypt(k.kb, 1, pattern(8));
    ct.push_back(0);
    EXPECT_EQ(decrypt(k.kb, 1, ct, nullptr), RIV5_BAD_MSIZE);
}

TEST(Decrypt, FailureZeroesOutput) {
    Key k(17);
    auto ct = encrypt(k.kb, 1, pattern(40));
    // The confounder of enctype 17 takes 16 bytes, so byte 20 lies in the encrypted data and the
    // length stays valid.
    ct[20] ^= 0x80;
    riv5_enc_data in{};
    in.ciphertext = as_data(ct);
    // Filled with 0xee so that zeroed bytes can be told from bytes the call never touched. The
    // check below covers the whole buffer, not just the plaintext's part of it.
    std::vector<unsigned char> buf(ct.size(), 0xee);
    riv5_data out = as_data(buf);
    EXPECT_EQ(riv5_c_decrypt(nullptr, &k.kb, 1, nullptr, &in, &out), RIV5KRB_AP_ERR_BAD_INTEGRITY);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char c) { return c == 0; }));
}

TEST(Encrypt, ArgumentErrors) {
    Key k(18);
    auto plain = pattern(10);
    riv5_data in = as_data(plain);
    // Ten bytes hold the plaintext but not the ciphertext, which takes 16 + 10 + 12 = 38 for
    // enctype 18.
    std::vector<unsigned char> small(10);
    riv5_enc_data out{};
    out.ciphertext = as_data(small);
    EXPECT_EQ(riv5_c_encrypt(nullptr, &k.kb, 1, nullptr, &in, &out), RIV5_BAD_MSIZE);

    std::vector<unsigned char> buf(100);
    out.ciphertext = as_data(buf);
    // A shallow copy that shares the contents pointer with k. It is never freed here; k's
    // destructor does that once. The same goes for the copies in the loop below.
    riv5_keyblock shortkey = k.kb;
    shortkey.length = 16;
    EXPECT_EQ(riv5_c_encrypt(nullptr, &shortkey, 1, nullptr, &in, &out), RIV5_BAD_KEYSIZE);
    // 1, 2, 3, 6 and 24 are known to the library as weak enctypes but cannot encrypt; 0 and 99 are
    // not enctypes it can use at all. Both groups must give the same error.
    for (riv5_enctype e : {1, 2, 3, 6, 24, 0, 99}) {
        riv5_keyblock other = k.kb;
        other.enctype = e;
        EXPECT_EQ(riv5_c_encrypt(nullptr, &other, 1, nullptr, &in, &out), RIV5_BAD_ENCTYPE) << e;
    }
    // Enctype 18 keeps a 16-byte state, so 8 bytes are refused. The output buffer is large enough
    // by now, which leaves the state as the cause of the size error.
    std::vector<unsigned char> st(8);
    riv5_data state = as_data(st);
    EXPECT_EQ(riv5_c_encrypt(nullptr, &k.kb, 1, &state, &in, &out), RIV5_BAD_MSIZE);
    EXPECT_EQ(riv5_c_encrypt(nullptr, nullptr, 1, nullptr, &in, &out), EINVAL);
}

// Passing the cipher state on by hand gives the same result as chained calls, and each
// message decrypts with the state that preceded it.
TEST(CipherState, ChainingMatchesTheStatePassedByHand) {
    // Enctype 23 is left out because its state is empty: there would be nothing to chain, and the
    // check that the state changes after a message could not hold.
    for (riv5_enctype e : {16, 17, 18, 19, 20, 25, 26}) {
        Key k(e);
        riv5_data st{};
        ASSERT_EQ(riv5_c_init_state(nullptr, &k.kb, 13, &st), 0);
        // The calls overwrite st in place, so its value is copied out at each stage: before the
        // first message, after the first and after the second.
        const std::vector<unsigned char> zero(st.data, st.data + st.length);
        auto c1 = encrypt(k.kb, 13, pattern(40), &st);
        const std::vector<unsigned char> after1(st.data, st.data + st.length);
        EXPECT_NE(after1, zero) << e;
        auto c2 = encrypt(k.kb, 13, pattern(23), &st);
        const std::vector<unsigned char> after2(st.data, st.data + st.length);

        // Decryption starts from these copies, not from st. s1 begins as the initial state and
        // must end as after1, and s2 begins as after1 and must end as after2, so both directions
        // move the state in the same way.
        std::vector<unsigned char> s1 = zero, s2 = after1;
        riv5_data d1 = as_data(s1), d2 = as_data(s2);
        std::vector<unsigned char> p1, p2;
        ASSERT_EQ(decrypt(k.kb, 13, c1, &p1, &d1), 0) << e;
        EXPECT_EQ(s1, after1) << e;
        ASSERT_EQ(decrypt(k.kb, 13, c2, &p2, &d2), 0) << e;
        EXPECT_EQ(s2, after2) << e;
        // The second message does not decrypt with the initial state.
        std::vector<unsigned char> s3 = zero;
        riv5_data d3 = as_data(s3);
        // Any error will do here; what matters is that the second message depends on the state the
        // first one left.
        EXPECT_NE(decrypt(k.kb, 13, c2, nullptr, &d3), 0) << e;
        riv5_c_free_state(nullptr, &k.kb, &st);
        EXPECT_EQ(st.data, nullptr);
    }
}

TEST(CipherState, Sizes) {
    // The state is one cipher block, 8 bytes for 3DES and 16 for AES and Camellia. Enctype 23 has
    // none, and setting up and freeing a state of length 0 must still succeed.
    const std::pair<riv5_enctype, unsigned> cases[] = {{16, 8}, {17, 16}, {20, 16}, {26, 16}, {23, 0}};
    for (auto [e, n] : cases) {
        if (!have(e))
            continue;
        Key k(e);
        riv5_data st{};
        ASSERT_EQ(riv5_c_init_state(nullptr, &k.kb, 1, &st), 0);
        EXPECT_EQ(st.length, n) << e;
        riv5_c_free_state(nullptr, &k.kb, &st);
    }
}

// Three outcomes are kept apart: an error for a key that does not fit or a type that is unknown,
// success with valid set to FALSE for a checksum that does not match, and success with valid set
// to TRUE.
TEST(Checksum, KeyRules) {
    Key aes128(17), aes256(18), des3(16);
    const std::string text = "some data";
    riv5_data d = as_data(text);
    riv5_checksum ck{};
    // Keyed type with a key of another enctype.
    EXPECT_EQ(riv5_c_make_checksum(nullptr, 16, &aes128.kb, 6, &d, &ck), RIV5KRB_AP_ERR_INAPP_CKSUM);
    EXPECT_EQ(riv5_c_make_checksum(nullptr, 15, nullptr, 6, &d, &ck), RIV5KRB_AP_ERR_INAPP_CKSUM);
    EXPECT_EQ(riv5_c_make_checksum(nullptr, 2, &aes128.kb, 6, &d, &ck), RIV5_PROG_SUMTYPE_NOSUPP);
    // Type 0 means the default of the key's enctype, so without a key there is nothing to choose
    // by.
    EXPECT_EQ(riv5_c_make_checksum(nullptr, 0, nullptr, 6, &d, &ck), EINVAL);
    // Type 0: the mandatory checksum of the key's enctype.
    ASSERT_EQ(riv5_c_make_checksum(nullptr, 0, &aes256.kb, 6, &d, &ck), 0);
    EXPECT_EQ(ck.checksum_type, 16);
    EXPECT_EQ(ck.length, 12u);
    riv5_boolean valid = FALSE;
    EXPECT_EQ(riv5_c_verify_checksum(nullptr, &aes128.kb, 6, &d, &ck, &valid), RIV5KRB_AP_ERR_INAPP_CKSUM);
    // The key fits but the usage is 7 instead of 6. That is a mismatch, not an error: the call
    // returns 0 and clears valid, so callers have to look at both.
    EXPECT_EQ(riv5_c_verify_checksum(nullptr, &aes256.kb, 7, &d, &ck, &valid), 0);
    EXPECT_FALSE(valid);
    ck.length = 11; // a wrong length is "not valid", not an error
    // Key and usage are the right ones again, so the length is the only thing that can make the
    // result invalid.
    EXPECT_EQ(riv5_c_verify_checksum(nullptr, &aes256.kb, 6, &d, &ck, &valid), 0);
    EXPECT_FALSE(valid);
    // The real length goes back in before the contents are released.
    ck.length = 12;
    riv5_free_checksum_contents(nullptr, &ck);
    // HMAC-MD5 takes any key, including usage -21.
    for (riv5_keyblock *kb : {&aes128.kb, &aes256.kb, &des3.kb}) {
        ASSERT_EQ(riv5_c_make_checksum(nullptr, CKSUMTYPE_HMAC_MD5_ARCFOUR, kb, -21, &d, &ck), 0);
        EXPECT_EQ(ck.length, 16u);
        EXPECT_EQ(riv5_c_verify_checksum(nullptr, kb, -21, &d, &ck, &valid), 0);
        EXPECT_TRUE(valid);
        riv5_free_checksum_contents(nullptr, &ck);
    }
    // Unkeyed types ignore the key.
    for (riv5_cksumtype t : {CKSUMTYPE_CRC32, CKSUMTYPE_RSA_MD5}) {
        // Made without a key at usage 0 and verified with a key at usage 5: it still matches, so
        // neither plays a part for these types.
        ASSERT_EQ(riv5_c_make_checksum(nullptr, t, nullptr, 0, &d, &ck), 0);
        EXPECT_EQ(riv5_c_verify_checksum(nullptr, &aes128.kb, 5, &d, &ck, &valid), 0);
        EXPECT_TRUE(valid);
        riv5_free_checksum_contents(nullptr, &ck);
    }
}

TEST(Checksum, EveryImplementedTypeVerifiesAndRejectsChanges) {
    // Pairs of checksum type and the enctype of the key it needs; enctype 0 marks the types that
    // take no key.
    const std::pair<riv5_cksumtype, riv5_enctype> cases[] = {
        {1, 0}, {7, 0}, {12, 16}, {15, 17}, {16, 18}, {17, 25}, {18, 26}, {19, 19}, {20, 20}, {-138, 23}};
    for (auto [t, e] : cases) {
        if (e != 0 && !have(e))
            continue;
        riv5_keyblock kb{};
        if (e != 0) {
            ASSERT_EQ(riv5_c_make_random_key(nullptr, e, &kb), 0);
        }
        std::string text = "checksummed text";
        riv5_data d = as_data(text);
        riv5_checksum ck{};
        ASSERT_EQ(riv5_c_make_checksum(nullptr, t, e != 0 ? &kb : nullptr, 50, &d, &ck), 0) << t;
        size_t len = 0;
        ASSERT_EQ(riv5_c_checksum_length(nullptr, t, &len), 0);
        EXPECT_EQ(ck.length, len) << t;
        riv5_boolean valid = FALSE;
        // For the types without a key, kb is still a zeroed keyblock here. Verification must
        // accept it and ignore it, and releasing it at the end of the loop must do no harm.
        EXPECT_EQ(riv5_c_verify_checksum(nullptr, &kb, 50, &d, &ck, &valid), 0);
        EXPECT_TRUE(valid) << t;
        // d points into text, so this change reaches the next verification without building d
        // again.
        text[0] ^= 1;
        EXPECT_EQ(riv5_c_verify_checksum(nullptr, &kb, 50, &d, &ck, &valid), 0);
        EXPECT_FALSE(valid) << t;
        riv5_free_checksum_contents(nullptr, &ck);
        riv5_free_keyblock_contents(nullptr, &kb);
    }
}

TEST(Queries, Properties) {
    // Enctype 23 is missing on purpose: its answer depends on the legacy provider and is checked
    // in the LegacyProvider tests.
    for (riv5_enctype e : {16, 17, 18, 19, 20, 25, 26})
        EXPECT_TRUE(riv5_c_valid_enctype(e)) << e;
    for (riv5_enctype e : {0, 1, 2, 3, 6, 24, 511, 21, -1})
        EXPECT_FALSE(riv5_c_valid_enctype(e)) << e;
    // The weak test also answers for enctypes that the loop above found not valid; being known and
    // being usable are separate questions.
    for (riv5_enctype e : {1, 2, 3, 6, 24})
        EXPECT_TRUE(riv5_c_weak_enctype(e));
    for (riv5_enctype e : {16, 17, 23})
        EXPECT_FALSE(riv5_c_weak_enctype(e));
    riv5_boolean sim = FALSE;
    // 1 and 3 count as similar although their numbers differ, while 17 and 18 do not. A number
    // that is not in the table is an error, not "different".
    EXPECT_EQ(riv5_c_enctype_compare(nullptr, 1, 3, &sim), 0);
    EXPECT_TRUE(sim);
    EXPECT_EQ(riv5_c_enctype_compare(nullptr, 17, 18, &sim), 0);
    EXPECT_FALSE(sim);
    EXPECT_EQ(riv5_c_enctype_compare(nullptr, 17, 17, &sim), 0);
    EXPECT_TRUE(sim);
    EXPECT_EQ(riv5_c_enctype_compare(nullptr, 17, 99, &sim), RIV5_BAD_ENCTYPE);
    for (riv5_cksumtype t : {1, 7, 12, 15, 16, 17, 18, 19, 20, -138})
        EXPECT_TRUE(riv5_c_valid_cksumtype(t)) << t;
    for (riv5_cksumtype t : {2, 3, 4, 8, 0})
        EXPECT_FALSE(riv5_c_valid_cksumtype(t)) << t;
    // Keyed and collision-proof are independent properties: type 1 has neither, and type 7 is
    // collision-proof without a key.
    EXPECT_FALSE(riv5_c_is_keyed_cksum(1));
    EXPECT_FALSE(riv5_c_is_keyed_cksum(7));
    EXPECT_TRUE(riv5_c_is_keyed_cksum(-138));
    EXPECT_FALSE(riv5_c_is_coll_proof_cksum(1));
    EXPECT_TRUE(riv5_c_is_coll_proof_cksum(7));
    EXPECT_TRUE(riv5_c_is_coll_proof_cksum(12));
}

// The expected sizes of one enctype. The order of the fields matters, because the table below
// fills them by position.
struct SizeCase {
    riv5_enctype e;
    // keybytes counts the random input and keylength the finished key; they differ for 3DES, 21
    // against 24. enc10 is the ciphertext length of 10 plaintext bytes: 16 + 10 + 12 = 38 for
    // enctype 17, and for 3DES 8 + 10 padded to 24, plus 20, which makes 44.
    size_t keybytes, keylength, block, prf, enc10, header, padding, trailer, cksum;
    riv5_cksumtype mandatory;
};

TEST(Queries, Sizes) {
    const SizeCase cases[] = {
        {16, 21, 24, 8, 16, 44, 8, 8, 20, 20, 12}, {17, 16, 16, 16, 16, 38, 16, 1, 12, 12, 15},
        {18, 32, 32, 16, 16, 38, 16, 1, 12, 12, 16}, {19, 16, 16, 16, 32, 42, 16, 1, 16, 16, 19},
        {20, 32, 32, 16, 48, 50, 16, 1, 24, 24, 20}, {23, 16, 16, 1, 20, 34, 24, 1, 0, 16, -138},
        {25, 16, 16, 16, 16, 42, 16, 1, 16, 16, 17}, {26, 32, 32, 16, 16, 42, 16, 1, 16, 16, 18},
    };
    for (const auto &c : cases) {
        if (!have(c.e))
            continue;
        size_t kb = 0, kl = 0, bs = 0, prf = 0, enc = 0;
        unsigned h = 0, p = 0, t = 0, ck = 0;
        riv5_cksumtype m = 0;
        ASSERT_EQ(riv5_c_keylengths(nullptr, c.e, &kb, &kl), 0);
        ASSERT_EQ(riv5_c_block_size(nullptr, c.e, &bs), 0);
        ASSERT_EQ(riv5_c_prf_length(nullptr, c.e, &prf), 0);
        ASSERT_EQ(riv5_c_encrypt_length(nullptr, c.e, 10, &enc), 0);
        ASSERT_EQ(riv5_c_crypto_length(nullptr, c.e, RIV5_CRYPTO_TYPE_HEADER, &h), 0);
        ASSERT_EQ(riv5_c_crypto_length(nullptr, c.e, RIV5_CRYPTO_TYPE_PADDING, &p), 0);
        ASSERT_EQ(riv5_c_crypto_length(nullptr, c.e, RIV5_CRYPTO_TYPE_TRAILER, &t), 0);
        ASSERT_EQ(riv5_c_crypto_length(nullptr, c.e, RIV5_CRYPTO_TYPE_CHECKSUM, &ck), 0);
        ASSERT_EQ(riv5int_c_mandatory_cksumtype(nullptr, c.e, &m), 0);
        // Comparing the sizes as one list prints them together when one is wrong. The order must
        // stay the same in both lists.
        EXPECT_EQ(std::vector<size_t>({kb, kl, bs, prf, enc, h, p, t, ck}),
                  std::vector<size_t>({c.keybytes, c.keylength, c.block, c.prf, c.enc10, c.header, c.padding,
                                       c.trailer, c.cksum}))
            << c.e;
        EXPECT_EQ(m, c.mandatory) << c.e;
    }
    size_t kb = 0, kl = 0, n = 0;
    EXPECT_EQ(riv5_c_keylengths(nullptr, 3, &kb, &kl), 0); // names-only entries keep their sizes
    EXPECT_EQ(kl, 8u);
    // Key sizes can be asked for enctype 3, but a ciphertext length needs an implementation, so
    // the same enctype is refused here.
    EXPECT_EQ(riv5_c_encrypt_length(nullptr, 3, 10, &n), RIV5_BAD_ENCTYPE);
    EXPECT_EQ(riv5_c_checksum_length(nullptr, 4, &n), RIV5_PROG_SUMTYPE_NOSUPP);
    riv5_cksumtype m = 0;
    EXPECT_EQ(riv5int_c_mandatory_cksumtype(nullptr, 1, &m), RIV5_BAD_ENCTYPE);
}

TEST(StringToKey, Parameters) {
    const std::string pw = "secret", salt = "EXAMPLE.ORGuser";
    riv5_data p = as_data(pw), s = as_data(salt);
    // Derives a key from the fixed password and salt with the given parameter bytes. Returns the
    // error code, and on success the caller must release kb's contents.
    auto s2k = [&](riv5_enctype e, std::vector<unsigned char> params, riv5_keyblock *kb) {
        riv5_data pd = as_data(params);
        return riv5_c_string_to_key_with_params(nullptr, e, &p, &s, &pd, kb);
    };
    riv5_keyblock a{}, b{};
    // The default parameters give the same key as none.
    for (riv5_enctype e : {17, 18, 19, 20, 25, 26}) {
        riv5_data def{};
        ASSERT_EQ(riv5int_c_default_s2kparams(nullptr, e, &def), 0);
        ASSERT_EQ(def.length, 4u);
        // The default parameters are the iteration count as four big-endian bytes. They are copied
        // so that the buffer, which the library allocated for the caller, can be freed with free()
        // at once.
        std::vector<unsigned char> dv(def.data, def.data + 4);
        free(def.data);
        ASSERT_EQ(s2k(e, dv, &a), 0);
        ASSERT_EQ(riv5_c_string_to_key(nullptr, e, &p, &s, &b), 0);
        EXPECT_EQ(hex(a.contents, a.length), hex(b.contents, b.length)) << e;
        riv5_free_keyblock_contents(nullptr, &a);
        riv5_free_keyblock_contents(nullptr, &b);
    }
    EXPECT_EQ(s2k(17, {0, 0, 0, 0}, &a), RIV5_ERR_BAD_S2K_PARAMS);        // 2^32
    EXPECT_EQ(s2k(17, {0x01, 0x00, 0x00, 0x01}, &a), RIV5_ERR_BAD_S2K_PARAMS); // above 2^24
    // Three bytes cannot be a four-byte count, and enctype 16 below takes no parameters at all, so
    // a count that would suit an AES enctype is refused there.
    EXPECT_EQ(s2k(17, {0, 0, 0x10}, &a), RIV5_ERR_BAD_S2K_PARAMS);
    EXPECT_EQ(s2k(16, {0, 0, 0x10, 0}, &a), RIV5_ERR_BAD_S2K_PARAMS);
    // Counts 2 and 3 must give different keys, which shows that the parameter really reaches the
    // derivation.
    ASSERT_EQ(s2k(18, {0, 0, 0, 2}, &a), 0);
    ASSERT_EQ(s2k(18, {0, 0, 0, 3}, &b), 0);
    EXPECT_NE(hex(a.contents, a.length), hex(b.contents, b.length));
    riv5_free_keyblock_contents(nullptr, &a);
    riv5_free_keyblock_contents(nullptr, &b);
    EXPECT_EQ(riv5_c_string_to_key(nullptr, 3, &p, &s, &a), RIV5_BAD_ENCTYPE);
    if (have(23)) {
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. Enctype 23
        // has to decode the password, so it reports the error.
        const std::string badpw = "\xc3\x28";
        riv5_data bp = as_data(badpw);
        EXPECT_EQ(riv5_c_string_to_key(nullptr, 23, &bp, &s, &a), RIV5_ERR_INVALID_UTF8);
        // The salt is ignored.
        ASSERT_EQ(riv5_c_string_to_key(nullptr, 23, &p, &s, &a), 0);
        ASSERT_EQ(riv5_c_string_to_key(nullptr, 23, &p, nullptr, &b), 0);
        EXPECT_EQ(hex(a.contents, a.length), hex(b.contents, b.length));
        riv5_free_keyblock_contents(nullptr, &a);
        riv5_free_keyblock_contents(nullptr, &b);
    }
}

TEST(RandomToKey, SizesAndDesParity) {
    std::vector<unsigned char> r(21, 0xff), k(24);
    riv5_data rd = as_data(r);
    riv5_keyblock kb{};
    // The caller supplies the key buffer and states its size beforehand. contents points into the
    // vector k, so the keyblock must not be freed.
    kb.length = 24;
    kb.contents = k.data();
    ASSERT_EQ(riv5_c_random_to_key(nullptr, 16, &rd, &kb), 0);
    EXPECT_EQ(kb.enctype, 16);
    // DES keeps a parity bit in each byte, set so that the number of one bits is odd. 0xff has
    // eight of them, so copying the input as it is would fail here.
    for (unsigned char c : k)
        EXPECT_EQ(__builtin_popcount(c) % 2, 1);
    // All-zero input makes the weak DES key 0101..01 in every third; its last byte gets 0xF0.
    std::fill(r.begin(), r.end(), 0);
    ASSERT_EQ(riv5_c_random_to_key(nullptr, 16, &rd, &kb), 0);
    // Seven zero bytes become eight bytes of 01 once parity is set. That is a weak DES key, so its
    // last byte is XORed with F0: 01 becomes f1. This happens in each of the three parts on its
    // own.
    EXPECT_EQ(hex(k), "01010101010101f101010101010101f101010101010101f1");
    kb.length = 23;
    EXPECT_EQ(riv5_c_random_to_key(nullptr, 16, &rd, &kb), RIV5_BAD_KEYSIZE);
    // The key length is put right again before the input is cut to 20 bytes, so that each call has
    // a single wrong size.
    kb.length = 24;
    rd.length = 20;
    EXPECT_EQ(riv5_c_random_to_key(nullptr, 16, &rd, &kb), RIV5_BAD_KEYSIZE);
}

TEST(Prf, PlusAndCf2) {
    Key k(18);
    const std::string input = "input";
    riv5_data in = as_data(input);
    // 40 bytes take two full 16-byte PRF blocks and half of a third, so the output is cut inside a
    // block as well.
    std::vector<unsigned char> one(16), plus(40);
    riv5_data o = as_data(one), po = as_data(plus);
    // PRF+ puts a one-byte counter in front of the input, starting at 1. The PRF over 01 | input
    // must therefore equal the first 16 bytes of the PRF+ output.
    std::vector<unsigned char> in1 = {0x01};
    in1.insert(in1.end(), input.begin(), input.end());
    riv5_data in1d = as_data(in1);
    ASSERT_EQ(riv5_c_prf(nullptr, &k.kb, &in1d, &o), 0);
    ASSERT_EQ(riv5_c_prfplus(nullptr, &k.kb, &in, &po), 0);
    EXPECT_EQ(std::vector<unsigned char>(plus.begin(), plus.begin() + 16), one);
    // The PRF output must have exactly the enctype's length, 16 bytes for enctype 18; one byte
    // less is refused rather than filled in part.
    std::vector<unsigned char> wrong(15);
    riv5_data wo = as_data(wrong);
    EXPECT_EQ(riv5_c_prf(nullptr, &k.kb, &in, &wo), RIV5_CRYPTO_INTERNAL);
    // The one-byte counter runs from 1 to 255, which allows at most 255 * 16 = 4080 bytes. 4096
    // would need a 256th block.
    std::vector<unsigned char> huge(16 * 256);
    riv5_data ho = as_data(huge);
    EXPECT_EQ(riv5_c_prfplus(nullptr, &k.kb, &in, &ho), RIV5_CRYPTO_INTERNAL);

    // CF2 with keys of two different enctypes takes the first key's enctype.
    Key other(17);
    riv5_keyblock *out = nullptr;
    ASSERT_EQ(riv5_c_fx_cf2_simple(nullptr, &k.kb, "kdcchallengearmor", &other.kb, "challengelongterm", &out), 0);
    EXPECT_EQ(out->enctype, 18);
    EXPECT_EQ(out->length, 32u);
    riv5_free_keyblock(nullptr, out);
    // The same two keys in the other order: now the 16-byte key comes first and sets both the
    // enctype and the length of the result.
    ASSERT_EQ(riv5_c_fx_cf2_simple(nullptr, &other.kb, "a", &k.kb, "b", &out), 0);
    EXPECT_EQ(out->enctype, 17);
    EXPECT_EQ(out->length, 16u);
    riv5_free_keyblock(nullptr, out);
}

TEST(Keyblocks, Helpers) {
    riv5_keyblock *kb = nullptr;
    // Length 0 asks for the key length of the enctype, 32 bytes for 18.
    ASSERT_EQ(riv5_init_keyblock(nullptr, 18, 0, &kb), 0);
    EXPECT_EQ(kb->length, 32u);
    EXPECT_EQ(kb->magic, RV5M_KEYBLOCK);
    kb->contents[0] = 7;
    riv5_keyblock *copy = nullptr;
    ASSERT_EQ(riv5_copy_keyblock(nullptr, kb, &copy), 0);
    EXPECT_EQ(copy->contents[0], 7);
    // The copy has memory of its own, so the two keyblocks can be released independently, as
    // happens next.
    EXPECT_NE(copy->contents, kb->contents);
    riv5_free_keyblock(nullptr, copy);
    riv5_free_keyblock(nullptr, kb);
    // Enctype 3 has a known key length of 8, yet length 0 is refused for it because it is not
    // implemented.
    EXPECT_EQ(riv5_init_keyblock(nullptr, 3, 0, &kb), RIV5_BAD_ENCTYPE);
    ASSERT_EQ(riv5_init_keyblock(nullptr, 3, 8, &kb), 0); // explicit length: any enctype
    riv5_free_keyblock(nullptr, kb);
    // The free functions must accept null pointers and zeroed structures, so that cleanup code can
    // call them without checking first.
    riv5_free_keyblock(nullptr, nullptr);
    riv5_keyblock zero{};
    riv5_free_keyblock_contents(nullptr, &zero);
    riv5_free_checksum(nullptr, nullptr);
    riv5_enc_data ed{};
    riv5_free_enc_data_contents(nullptr, &ed);

    riv5_checksum ck{};
    ck.checksum_type = 15;
    // These bytes live on the stack, so ck itself must never be released; only the copy owns
    // memory from the library.
    unsigned char bytes[3] = {1, 2, 3};
    ck.length = 3;
    ck.contents = bytes;
    riv5_checksum *cc = nullptr;
    ASSERT_EQ(riv5_copy_checksum(nullptr, &ck, &cc), 0);
    EXPECT_EQ(cc->checksum_type, 15);
    EXPECT_EQ(hex(cc->contents, cc->length), "010203");
    riv5_free_checksum(nullptr, cc);
}

TEST(Alloc, EncryptAndDecrypt) {
    Key k(19);
    const std::string text = "allocated";
    riv5_data p = as_data(text);
    riv5_enc_data enc{};
    ASSERT_EQ(riv5int_c_encrypt_alloc(nullptr, &k.kb, 51, &p, &enc), 0);
    EXPECT_EQ(enc.enctype, 19);
    // The allocating variant has no key version to record and leaves it at 0.
    EXPECT_EQ(enc.kvno, 0u);
    riv5_data back{};
    ASSERT_EQ(riv5int_c_decrypt_alloc(nullptr, &k.kb, 51, &enc, &back), 0);
    // The length is given explicitly because decrypted data need not end in a zero byte. It must
    // be exactly the length of the text, without padding.
    EXPECT_EQ(std::string(back.data, back.length), text);
    free(back.data);
    riv5_free_enc_data_contents(nullptr, &enc);
}

// The two 32-byte draws could be equal only by a chance of 1 in 2^256. RANDSOURCE_MAX marks the
// end of the valid sources and is itself refused.
TEST(Random, OctetsAndEntropy) {
    std::vector<unsigned char> a(32), b(32);
    riv5_data da = as_data(a), db = as_data(b);
    ASSERT_EQ(riv5_c_random_make_octets(nullptr, &da), 0);
    ASSERT_EQ(riv5_c_random_make_octets(nullptr, &db), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(riv5_c_random_add_entropy(nullptr, RIV5_C_RANDSOURCE_MAX, &da), EINVAL);
    EXPECT_EQ(riv5_c_random_add_entropy(nullptr, RIV5_C_RANDSOURCE_TIMING, &da), 0);
    int ok = 0;
    EXPECT_EQ(riv5_c_random_os_entropy(nullptr, 1, &ok), 0);
    EXPECT_EQ(ok, 1);
}

// Two processes that seed the generator with the same bytes still draw different output: the
// seed is mixed in, it does not replace the state.
TEST(Random, SeedOnlyMixes) {
    int fds[2][2];
    pid_t pids[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(pipe(fds[i]), 0);
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            // Both children seed with the same 64 bytes, so if the seed replaced the generator's
            // state they would draw the same output.
            std::string seed(64, 'S');
            riv5_data s = as_data(seed);
            riv5_c_random_seed(nullptr, &s);
            unsigned char out[16];
            riv5_data o{};
            o.length = 16;
            o.data = reinterpret_cast<char *>(out);
            riv5_c_random_make_octets(nullptr, &o);
            ssize_t w = write(fds[i][1], out, 16);
            // _exit skips the exit handlers and the flushing of output buffers copied from the
            // parent, so the child cannot repeat the parent's test output. The status tells
            // whether the 16 bytes were written.
            _exit(w == 16 ? 0 : 1);
        }
        // The parent must close its write end: if the child ends without writing, the read below
        // then returns 0 instead of waiting forever.
        close(fds[i][1]);
    }
    unsigned char got[2][16];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(read(fds[i][0], got[i], 16), 16);
        close(fds[i][0]);
        int st = 0;
        waitpid(pids[i], &st, 0);
    }
    EXPECT_NE(std::memcmp(got[0], got[1], 16), 0);
}

// Small inputs wait in the pool and reach the generator together; long ones go at once and take
// the pool along; fresh operating-system entropy empties it too.
TEST(Random, SmallInputsArePooled) {
    using riv5c::entropy_pending;
    // Earlier tests may have left bytes in the pool, and the counts below are exact, so the test
    // begins by emptying it.
    riv5c::entropy_flush();
    ASSERT_EQ(entropy_pending(), 0u);
    struct Step {
        size_t length;   // 0: riv5_c_random_os_entropy
        size_t repeat;   // times in a row
        size_t pending;  // bytes in the pool afterwards
    };
    // The steps build on one another, because the pool is not emptied between them. 59 + 49 * 4 =
    // 255 still waits, and one byte more makes 256 and flushes. Later 4 + 8 * 31 = 252 waits and
    // another 31 crosses the limit. An input of 31 bytes is pooled, while one of 32 goes straight
    // through.
    const Step steps[] = {
        {4, 1, 4}, {4, 1, 8}, {20, 1, 28}, {31, 1, 59},
        {4, 49, 255}, {1, 1, 0},                      // exactly the flush size
        {4, 1, 4}, {31, 8, 252}, {31, 1, 0},          // crossing it
        {7, 1, 7}, {32, 1, 0}, {100, 1, 0},           // long inputs go at once, with the pool
        {5, 1, 5}, {0, 1, 0},
    };
    // As long as the longest step; shorter steps use the front of it.
    std::vector<unsigned char> bytes(100, 0x42);
    for (const Step &s : steps) {
        for (size_t i = 0; i < s.repeat; i++) {
            if (s.length == 0) {
                int ok = 0;
                ASSERT_EQ(riv5_c_random_os_entropy(nullptr, 0, &ok), 0);
            } else {
                riv5_data d{};
                d.length = unsigned(s.length);
                d.data = reinterpret_cast<char *>(bytes.data());
                ASSERT_EQ(riv5_c_random_add_entropy(nullptr, RIV5_C_RANDSOURCE_TIMING, &d), 0);
            }
        }
        // Checked after the last repetition of a step, not after each one.
        EXPECT_EQ(entropy_pending(), s.pending) << "after " << s.repeat << " x " << s.length << " bytes";
    }
}

// The pool is handed over before a fork: parent and child both go on from an empty pool.
TEST(Random, ForkHandsThePoolOver) {
    // Starts from a known pool, so that exactly 4 bytes are waiting when the process forks.
    riv5c::entropy_flush();
    std::vector<unsigned char> four(4, 1);
    riv5_data d = as_data(four);
    ASSERT_EQ(riv5_c_random_add_entropy(nullptr, RIV5_C_RANDSOURCE_TIMING, &d), 0);
    ASSERT_EQ(riv5c::entropy_pending(), 4u);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child collects its findings in a bool and reports them by exit status, because a
        // gtest failure recorded in the child would never reach the parent. It must find an empty
        // pool and be able to fill it again.
        bool good = riv5c::entropy_pending() == 0;
        good = good && riv5_c_random_add_entropy(nullptr, RIV5_C_RANDSOURCE_TIMING, &d) == 0;
        good = good && riv5c::entropy_pending() == 4;
        _exit(good ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The parent's pool is empty as well, so the same waiting bytes are not handed over once by
    // each process.
    EXPECT_EQ(riv5c::entropy_pending(), 0u);
}

// Random bytes drawn in the parent before and after a fork never repeat in the child, whatever
// the parent had drawn (and so buffered) before.
TEST(Random, ForkedChildDrawsOtherBytes) {
    // Short and long requests are both tried, since a generator may serve small ones from a buffer
    // and large ones directly.
    for (size_t len : {size_t(8), size_t(16), size_t(32), size_t(100)}) {
        std::vector<unsigned char> warm(len), mine(len), theirs(len);
        riv5_data w = as_data(warm);
        // This draw comes before the fork so that any output buffered for later is already there
        // when the child receives its copy of the memory.
        ASSERT_EQ(riv5_c_random_make_octets(nullptr, &w), 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            riv5_data d = as_data(theirs);
            bool good = riv5_c_random_make_octets(nullptr, &d) == 0;
            good = good && write(fds[1], theirs.data(), len) == ssize_t(len);
            _exit(good ? 0 : 1);
        }
        // Without this the read loop would never see the end of the pipe if the child failed to
        // write.
        close(fds[1]);
        riv5_data m = as_data(mine);
        ASSERT_EQ(riv5_c_random_make_octets(nullptr, &m), 0);
        size_t got = 0;
        // A read from a pipe may return fewer bytes than asked for, so it goes on until len bytes
        // have come in, the pipe ends or an error occurs.
        while (got < len) {
            ssize_t n = read(fds[0], theirs.data() + got, len - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        close(fds[0]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        ASSERT_EQ(got, len);
        EXPECT_NE(mine, theirs) << len << " bytes";
        // The child must not repeat what the parent drew before the fork either.
        EXPECT_NE(warm, theirs) << len << " bytes";
    }
}

TEST(Hash, RawDigestsAndHmac) {
    const std::string abc = "abc";
    riv5_data in = as_data(abc), out{};
    // The third argument is the length to cut the digest to, and 0 asks for the full length. The
    // MD5 call below asks for 4 bytes and gets the first four. The result is allocated for the
    // caller, who frees it with free().
    ASSERT_EQ(riv5int_hash(RIV5INT_HASH_SHA256, &in, 0, &out), 0);
    EXPECT_EQ(hex(reinterpret_cast<unsigned char *>(out.data), out.length),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    free(out.data);
    ASSERT_EQ(riv5int_hash(RIV5INT_HASH_MD5, &in, 4, &out), 0);
    EXPECT_EQ(hex(reinterpret_cast<unsigned char *>(out.data), out.length), "90015098");
    free(out.data);
    std::vector<unsigned char> kbytes(20, 0x0b);
    riv5_keyblock kb{};
    // Only length and contents are set: the HMAC takes the raw key bytes and does not look for a
    // valid enctype.
    kb.length = 20;
    kb.contents = kbytes.data();
    const std::string hi = "Hi There";
    riv5_data hd = as_data(hi);
    ASSERT_EQ(riv5int_hmac(RIV5INT_HASH_SHA256, &kb, &hd, 0, &out), 0); // RFC 4231 case 1
    EXPECT_EQ(hex(reinterpret_cast<unsigned char *>(out.data), out.length),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    free(out.data);
    EXPECT_EQ(riv5int_hash(99, &in, 0, &out), EINVAL);
}

// HMAC keys shorter than, as long as, and longer than the digest's block (64 bytes, 128 for
// SHA-384): long keys are hashed first (the 131-byte cases are RFC 4231 case 6).
TEST(Hash, HmacKeyLengths) {
    // The key is keylen bytes of 0xaa. A length of 64 fills the block of MD5, SHA-1 and SHA-256
    // exactly, 128 is over it for those but fills the block of SHA-384, and 131 is too long for
    // all four.
    struct Case {
        int alg;
        size_t keylen;
        const char *mac;
    };
    const Case cases[] = {
        {RIV5INT_HASH_MD5, 0, "647df53417e4e001cbd1842fb13c9ae2"},
        {RIV5INT_HASH_MD5, 64, "cfa7cadd3e5538d2567116f061e0c424"},
        {RIV5INT_HASH_MD5, 128, "eaef054bb1ccd67ba7fd47af9ac64dd4"},
        {RIV5INT_HASH_MD5, 131, "bfecaf4efff90a3a668f3922fec3762d"},
        {RIV5INT_HASH_SHA1, 0, "061b442bbd9aac68e1ac811edd8ca83d0586c766"},
        {RIV5INT_HASH_SHA1, 64, "070a98992c4c1a83474cb780fc564608df3cf503"},
        {RIV5INT_HASH_SHA1, 128, "aba6914d8dc44e2689d5bddac0ae076b715e4947"},
        {RIV5INT_HASH_SHA1, 131, "90d0dace1c1bdc957339307803160335bde6df2b"},
        {RIV5INT_HASH_SHA256, 0, "79e2a6536cb16b4a1e9c2af81759764afd026173526f79f7816e9a3bc5fbaba8"},
        {RIV5INT_HASH_SHA256, 64, "84332a7580ed3cf75de83c644c8d2c1c262ad90e0190e5c5ae4b82b2102e8e75"},
        {RIV5INT_HASH_SHA256, 128, "f4c628398866742a99f3e2550d7f6ca135a8995a3940a190d75636a4fe27d788"},
        {RIV5INT_HASH_SHA256, 131, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {RIV5INT_HASH_SHA384, 0, "77f1f643b8a25cb64d6391ee146e23afd3de77574300e47ede21b60e07c56b9742c35ddf7ae4debb05b1d158fe547224"},
        {RIV5INT_HASH_SHA384, 64, "306792dd87e99a24d7fd2f8fee2950f9725f6bb1c76363dc027765ab8ecf0e22498cbc4d618f8b7f1edee08c37522cc7"},
        {RIV5INT_HASH_SHA384, 128, "d46cb7fc966871f46e151ab056e572d1dd8e829dfd994f59046118c881fbd58439d9b3098725cd8570c4d361b7b4772c"},
        {RIV5INT_HASH_SHA384, 131, "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    };
    const std::string msg = "Test Using Larger Than Block-Size Key - Hash Key First";
    for (const Case &c : cases) {
        std::vector<unsigned char> kbytes(c.keylen, 0xaa);
        riv5_keyblock kb{};
        kb.length = unsigned(c.keylen);
        // For length 0 the vector is empty and data() may be null, so this also covers an empty
        // key without a buffer.
        kb.contents = kbytes.data();
        riv5_data in = as_data(msg), out{};
        ASSERT_EQ(riv5int_hmac(c.alg, &kb, &in, 0, &out), 0);
        EXPECT_EQ(hex(reinterpret_cast<unsigned char *>(out.data), out.length), c.mac)
            << "alg " << c.alg << " key " << c.keylen;
        free(out.data);
    }
}

// Decrypts the same ciphertext with the cache on, under pressure, cleared and switched off. The
// result must not depend on any of it.
TEST(DerivedKeyCache, SameResultsOnAndOff) {
    Key k(18);
    auto ct = encrypt(k.kb, 2, pattern(30));
    ASSERT_EQ(riv5int_c_set_derived_key_cache(4), 0);
    std::vector<unsigned char> back;
    // The rounds after the first can find their keys in the cache, so both a miss and a hit are
    // covered.
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(decrypt(k.kb, 2, ct, &back), 0);
        EXPECT_EQ(back, pattern(30));
    }
    // More base keys and usages than entries: evictions keep results right.
    for (riv5_keyusage u = 1; u < 8; u++) {
        Key other(17);
        auto c2 = encrypt(other.kb, u, pattern(3));
        ASSERT_EQ(decrypt(other.kb, u, c2, &back), 0);
        // The same usage with another base key must fail. An entry found by usage alone would
        // wrongly decrypt this.
        EXPECT_EQ(decrypt(k.kb, u, c2, nullptr), RIV5KRB_AP_ERR_BAD_INTEGRITY);
    }
    ASSERT_EQ(decrypt(k.kb, 2, ct, &back), 0);
    riv5int_c_clear_derived_key_cache();
    ASSERT_EQ(riv5int_c_set_derived_key_cache(0), 0);
    ASSERT_EQ(decrypt(k.kb, 2, ct, &back), 0);
}

// Encryption with a given confounder, so that runs can be compared byte for byte.
std::vector<unsigned char> encrypt_fixed(const riv5_keyblock &k, riv5_keyusage u, const std::vector<unsigned char> &plain,
                                         riv5_data *state = nullptr) {
    size_t len = 0;
    unsigned int conflen = 0;
    EXPECT_EQ(riv5_c_encrypt_length(nullptr, k.enctype, plain.size(), &len), 0);
    EXPECT_EQ(riv5_c_crypto_length(nullptr, k.enctype, RIV5_CRYPTO_TYPE_HEADER, &conflen), 0);
    std::vector<unsigned char> conf(conflen, 0x5c), buf(len), p = plain;
    riv5_data c = as_data(conf), in = as_data(p);
    riv5_enc_data out{};
    out.ciphertext = as_data(buf);
    EXPECT_EQ(riv5int_c_encrypt_with_confounder(nullptr, &k, u, state, &c, &in, &out), 0);
    return buf;
}

// Type 0 picks the mandatory checksum of the key's enctype. The result is copied into a vector so
// that the library's buffer can be released here.
std::vector<unsigned char> checksum_of(const riv5_keyblock &k, riv5_keyusage u, const std::vector<unsigned char> &data) {
    std::vector<unsigned char> d = data;
    riv5_data in = as_data(d);
    riv5_checksum ck{};
    EXPECT_EQ(riv5_c_make_checksum(nullptr, 0, &k, u, &in, &ck), 0);
    std::vector<unsigned char> out(ck.contents, ck.contents + ck.length);
    riv5_free_checksum_contents(nullptr, &ck);
    return out;
}

// Keys used over and over go from derived keys in this thread's contexts to contexts of the
// cache entry's own (from the third use): every use, with and without cipher state, gives
// what the uncached computation gives, and decryption takes back what was encrypted.
TEST(DerivedKeyCache, EveryUseMatchesTheUncachedResult) {
    for (riv5_enctype e : kImplemented) {
        // Enctype 23 is skipped because encrypt_fixed cannot supply its confounder.
        if (!have(e) || e == 23)
            continue;
        Key k(e);
        struct Want {
            std::vector<unsigned char> plain, ct, ct_chained, cksum;
        };
        std::vector<Want> wants;
        // The reference values are computed with the cache off and compared later with the cache
        // on. Both runs use the same key and confounder, so any difference comes from the cache.
        ASSERT_EQ(riv5int_c_set_derived_key_cache(0), 0);
        for (size_t len : {size_t(0), size_t(1), size_t(16), size_t(17), size_t(100), size_t(500)}) {
            Want w;
            w.plain = pattern(len);
            w.ct = encrypt_fixed(k.kb, 3, w.plain);
            riv5_data st{};
            ASSERT_EQ(riv5_c_init_state(nullptr, &k.kb, 3, &st), 0);
            // The result is dropped; the call is there to move the state on, so that the next one
            // starts from a state that is not the initial one.
            encrypt_fixed(k.kb, 3, w.plain, &st);
            w.ct_chained = encrypt_fixed(k.kb, 3, w.plain, &st); // second message of a chain
            riv5_c_free_state(nullptr, &k.kb, &st);
            w.cksum = checksum_of(k.kb, 3, w.plain);
            wants.push_back(w);
        }
        ASSERT_EQ(riv5int_c_set_derived_key_cache(8), 0);
        // Each message encrypts three times under this key and usage, so the third use is reached
        // early and the later rounds run on the entry's own contexts.
        for (int round = 0; round < 5; round++) {
            for (const Want &w : wants) {
                EXPECT_EQ(encrypt_fixed(k.kb, 3, w.plain), w.ct) << e << " round " << round;
                riv5_data st{};
                ASSERT_EQ(riv5_c_init_state(nullptr, &k.kb, 3, &st), 0);
                encrypt_fixed(k.kb, 3, w.plain, &st);
                EXPECT_EQ(encrypt_fixed(k.kb, 3, w.plain, &st), w.ct_chained) << e << " round " << round;
                riv5_c_free_state(nullptr, &k.kb, &st);
                EXPECT_EQ(checksum_of(k.kb, 3, w.plain), w.cksum) << e << " round " << round;
                std::vector<unsigned char> back;
                ASSERT_EQ(decrypt(k.kb, 3, w.ct, &back), 0) << e << " round " << round;
                // des3-cbc-sha1 hands back its padding too.
                ASSERT_GE(back.size(), w.plain.size());
                if (e != 16) {
                    EXPECT_EQ(back.size(), w.plain.size());
                }
                back.resize(w.plain.size());
                EXPECT_EQ(back, w.plain);
                auto bad = w.ct;
                // The damaged message also shows that a failed decryption leaves the cached
                // contexts usable: the messages and rounds that follow must still match the
                // reference.
                bad[bad.size() / 2] ^= 1;
                EXPECT_EQ(decrypt(k.kb, 3, bad, nullptr), RIV5KRB_AP_ERR_BAD_INTEGRITY);
            }
        }
        ASSERT_EQ(riv5int_c_set_derived_key_cache(0), 0);
    }
}

// A capacity the cache cannot index is refused with ENOMEM and leaves the cache as it was.
TEST(DerivedKeyCache, CapacityBeyondItsIndexIsRefused) {
    // 5 is neither 0 nor a size set by the other tests, so finding it again after the refused call
    // shows that the old capacity was really kept.
    ASSERT_EQ(riv5int_c_set_derived_key_cache(5), 0);
    EXPECT_EQ(riv5int_c_set_derived_key_cache(SIZE_MAX), ENOMEM);
    EXPECT_EQ(riv5c::keycache_capacity(), 5u);
    ASSERT_EQ(riv5int_c_set_derived_key_cache(0), 0);
}

// A cache larger than the number of entries that may hold contexts: the keys past that number
// keep their derived keys only, every result stays right, and evicted entries give their
// contexts' places back.
TEST(DerivedKeyCache, BoundedNumberOfEntriesWithContexts) {
    // Capacity 0 drops what earlier tests cached, so that the count of entries with contexts
    // starts from 0.
    ASSERT_EQ(riv5int_c_set_derived_key_cache(0), 0);
    ASSERT_EQ(riv5c::keycache_entries_with_contexts(), 0u);
    // Room for 700 entries and only 600 keys: nothing is evicted during the rounds, and the limit
    // on contexts is the only one that takes effect.
    ASSERT_EQ(riv5int_c_set_derived_key_cache(700), 0);
    std::deque<Key> keys;  // never moved: a Key owns its contents
    std::vector<std::vector<unsigned char>> cts;
    for (int i = 0; i < 600; i++) {
        keys.emplace_back(18);
        cts.push_back(encrypt(keys.back().kb, 2, pattern(20)));
    }
    // One encryption and four decryptions make five uses per key, past the third use at which an
    // entry may get contexts of its own.
    for (int round = 0; round < 4; round++) {
        for (size_t i = 0; i < keys.size(); i++) {
            std::vector<unsigned char> back;
            ASSERT_EQ(decrypt(keys[i].kb, 2, cts[i], &back), 0) << i;
            EXPECT_EQ(back, pattern(20)) << i;
        }
    }
    // 512 of the 600 keys got contexts; the other 88 were decrypted from their derived keys alone,
    // with the same results.
    EXPECT_EQ(riv5c::keycache_entries_with_contexts(), 512u);
    ASSERT_EQ(riv5int_c_set_derived_key_cache(0), 0);
    EXPECT_EQ(riv5c::keycache_entries_with_contexts(), 0u);
}

// The least recently used entry goes first; a hit makes an entry the most recent.
TEST(DerivedKeyCache, EvictsTheLeastRecentlyUsed) {
    ASSERT_EQ(riv5int_c_set_derived_key_cache(3), 0);
    Key a(18), b(18), c(18), d(17);
    // Encrypts and decrypts under one key and usage, so the entry is touched twice in a row, which
    // leaves the order of the others as it was.
    auto use = [](const Key &k, riv5_keyusage u) {
        std::vector<unsigned char> back;
        EXPECT_EQ(decrypt(k.kb, u, encrypt(k.kb, u, pattern(20)), &back), 0);
    };
    // The lookup must not count as a use. After step 4 the test asks for a/2 before a/3, so if
    // asking refreshed entries, a/2 would be the oldest and go in step 5, where a/3 is expected to
    // go.
    auto holds = [](const Key &k, riv5_keyusage u) {
        return riv5c::keycache_holds(k.kb.enctype, riv5c::BV(k.kb.contents, k.kb.length), u);
    };
    // One use, followed by the entries that must be present and those that must be absent. The
    // lists need not be complete.
    struct Step {
        const Key *key;
        riv5_keyusage usage;
        std::vector<std::pair<const Key *, riv5_keyusage>> held, gone;
    };
    // With three places the order after the fourth step is a/2, a/3, b/2, newest first. c/2 then
    // pushes out b/2, d/2 pushes out a/3, and b/2 coming back pushes out a/2. Without the hit in
    // the fourth step, a/2 would have gone first.
    const Step steps[] = {
        {&a, 2, {{&a, 2}}, {{&a, 3}}},
        {&b, 2, {{&a, 2}, {&b, 2}}, {}},
        {&a, 3, {{&a, 2}, {&b, 2}, {&a, 3}}, {}},   // another usage is another entry
        {&a, 2, {{&a, 2}}, {}},                     // a hit: a/2 is the most recent now
        {&c, 2, {{&a, 2}, {&a, 3}, {&c, 2}}, {{&b, 2}}},
        {&d, 2, {{&a, 2}, {&c, 2}, {&d, 2}}, {{&a, 3}, {&b, 2}}},
        {&b, 2, {{&b, 2}, {&c, 2}, {&d, 2}}, {{&a, 2}}},
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        use(*steps[i].key, steps[i].usage);
        for (auto [k, u] : steps[i].held)
            EXPECT_TRUE(holds(*k, u)) << "step " << i;
        for (auto [k, u] : steps[i].gone)
            EXPECT_FALSE(holds(*k, u)) << "step " << i;
    }
    // Clearing removes the entries but keeps the capacity, so the next use is stored again.
    // Setting the capacity to 0 removes them and switches the cache off.
    riv5int_c_clear_derived_key_cache();
    EXPECT_FALSE(holds(b, 2));
    use(b, 2);
    EXPECT_TRUE(holds(b, 2));
    ASSERT_EQ(riv5int_c_set_derived_key_cache(0), 0);
    EXPECT_FALSE(holds(b, 2));
}

TEST(EnctypeTable, ListsEveryKnownEnctype) {
    size_t n = 0;
    const riv5int_enctype_info *t = riv5int_c_enctype_table(&n);
    // 13 entries: the eight implemented enctypes and the five that are there by name only. The
    // count has to change along with the table.
    ASSERT_EQ(n, 13u);
    int names_only = 0;
    for (size_t i = 0; i < n; i++) {
        names_only += t[i].names_only ? 1 : 0;
        // Enctype 23 is excused because it is in the table even when the missing legacy provider
        // makes it invalid.
        if (!t[i].names_only && t[i].enctype != 23) {
            EXPECT_TRUE(riv5_c_valid_enctype(t[i].enctype));
        }
    }
    EXPECT_EQ(names_only, 5);
    EXPECT_STREQ(t[0].name, "des-cbc-crc");
}

// Run by a second CTest entry with OPENSSL_MODULES pointing at an empty directory.
TEST(LegacyProvider, AbsentMakesArcfourInvalid) {
    // The variable tells the two test runs apart. Without it the legacy provider is expected to
    // load and this test skips; PresentHere does the opposite.
    if (getenv("RIV5_TEST_NO_LEGACY") == nullptr)
        GTEST_SKIP() << "only with the legacy provider hidden";
    EXPECT_FALSE(riv5int_c_legacy_available());
    EXPECT_FALSE(riv5_c_valid_enctype(23));
    // HMAC-MD5 needs only MD5 and keeps working.
    Key k(18);
    const std::string text = "data";
    riv5_data d = as_data(text);
    riv5_checksum ck{};
    ASSERT_EQ(riv5_c_make_checksum(nullptr, -138, &k.kb, 17, &d, &ck), 0);
    riv5_free_checksum_contents(nullptr, &ck);
    riv5_keyblock kb{};
    // The text serves as both password and salt. The enctype is refused because it is unavailable,
    // not because of the input.
    EXPECT_EQ(riv5_c_string_to_key(nullptr, 23, &d, &d, &kb), RIV5_BAD_ENCTYPE);
}

TEST(LegacyProvider, PresentHere) {
    if (getenv("RIV5_TEST_NO_LEGACY") != nullptr)
        GTEST_SKIP();
    EXPECT_TRUE(riv5int_c_legacy_available());
    EXPECT_TRUE(riv5_c_valid_enctype(23));
}

} // namespace

namespace {

// RFC 4757 key usage translation: 3 and 9 become 8, 23 becomes 13.
TEST(Arcfour, UsageTranslation) {
    if (!have(23))
        GTEST_SKIP() << "no legacy provider";
    Key k(23);
    // Encrypts with a fixed 8-byte confounder, so that for one key the ciphertexts of two usages
    // are equal exactly when the usages are treated alike. The buffer of 40 bytes exceeds the 24 +
    // 12 = 36 needed and is cut to the reported length.
    auto with_conf = [&](riv5_keyusage u) {
        std::vector<unsigned char> conf(8, 0x11), plain = pattern(12), buf(40);
        riv5_data c = as_data(conf), p = as_data(plain);
        riv5_enc_data out{};
        out.ciphertext = as_data(buf);
        EXPECT_EQ(riv5int_c_encrypt_with_confounder(nullptr, &k.kb, u, nullptr, &c, &p, &out), 0);
        buf.resize(out.ciphertext.length);
        return buf;
    };
    EXPECT_EQ(with_conf(3), with_conf(8));
    EXPECT_EQ(with_conf(9), with_conf(8));
    EXPECT_EQ(with_conf(23), with_conf(13));
    // The counter-check: usages that are not merged must differ, otherwise the equalities above
    // would also hold if the usage were ignored.
    EXPECT_NE(with_conf(4), with_conf(5));
}

} // namespace
