// Per-message tokens for RC4-HMAC context keys (RFC 4757): MIC (01 01) and Wrap (02 01) inside
// the generic framing, HMAC-MD5 checksums, and the sequence number sealed with a key derived
// from the checksum.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>

#include <riv5int/asn1.h>

#include "kctx.h"

namespace riv5gss {

namespace {

constexpr size_t kHeader = 8, kSeq = 8, kCksum = 8, kConfounder = 8;
constexpr riv5_keyusage kMicUsage = 15, kWrapUsage = 13;

using Block = std::vector<uint8_t>;

// HMAC-MD5 of the concatenation of the parts; empty when the cryptography library fails.
Block hmac_md5(Bytes key, std::initializer_list<Bytes> parts) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char md[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, md, 0),
                           OSSL_PARAM_construct_end()};
    Block out(16);
    size_t n = 0;
    bool good = c && EVP_MAC_init(c, key.data(), key.size(), params);
    for (Bytes p : parts)
        good = good && EVP_MAC_update(c, p.data(), p.size());
    good = good && EVP_MAC_final(c, out.data(), &n, out.size()) && n == 16;
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    if (!good)
        return {};
    return out;
}

// OpenSSL's RC4 lives in its legacy provider: a library context of our own holds it, so the
// process's default context is left as it is. Released when the process ends.
class LegacyCiphers {
public:
    LegacyCiphers() {
        lib_ = OSSL_LIB_CTX_new();
        if (lib_) {
            legacy_ = OSSL_PROVIDER_load(lib_, "legacy");
            default_ = OSSL_PROVIDER_load(lib_, "default");
            rc4_ = EVP_CIPHER_fetch(lib_, "RC4", nullptr);
        }
    }
    ~LegacyCiphers() {
        EVP_CIPHER_free(rc4_);
        if (default_)
            OSSL_PROVIDER_unload(default_);
        if (legacy_)
            OSSL_PROVIDER_unload(legacy_);
        OSSL_LIB_CTX_free(lib_);
    }
    const EVP_CIPHER *rc4() const { return rc4_; }

private:
    OSSL_LIB_CTX *lib_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr, *default_ = nullptr;
    EVP_CIPHER *rc4_ = nullptr;
};

// RC4 applied to data in place.
bool rc4(Bytes key, uint8_t *data, size_t n) {
    static LegacyCiphers ciphers;
    const EVP_CIPHER *cipher = ciphers.rc4();
    EVP_CIPHER_CTX *c = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    int len = 0;
    unsigned int keylen = static_cast<unsigned int>(key.size());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_KEYLEN, &keylen),
                           OSSL_PARAM_construct_end()};
    bool good = c && EVP_EncryptInit_ex2(c, cipher, nullptr, nullptr, params) &&
                EVP_EncryptInit_ex2(c, nullptr, key.data(), nullptr, nullptr) &&
                (n == 0 || EVP_EncryptUpdate(c, data, &len, data, static_cast<int>(n)));
    EVP_CIPHER_CTX_free(c);
    return good;
}

Bytes key_of(const KrbContext &k) { return Bytes(k.key.kb.contents, k.key.kb.length); }

const uint8_t kZero[4] = {0, 0, 0, 0};

// The eight checksum octets: HMAC-MD5 with the signing key over MD5(usage | parts); empty when
// the cryptography library fails.
Block checksum(const KrbContext &k, riv5_keyusage usage, std::initializer_list<Bytes> parts) {
    static const char label[] = "signaturekey";  // with its NUL
    Block ksign = hmac_md5(key_of(k), {Bytes(reinterpret_cast<const uint8_t *>(label), sizeof label)});
    uint8_t u[4] = {static_cast<uint8_t>(usage), 0, 0, 0};
    Block all(u, u + 4);
    for (Bytes p : parts)
        all.insert(all.end(), p.begin(), p.end());
    uint8_t md[16];
    unsigned int n = 16;
    if (ksign.empty() || !EVP_Digest(all.data(), all.size(), md, &n, EVP_md5(), nullptr))
        return {};
    Block full = hmac_md5(ksign, {Bytes(md, 16)});
    if (full.empty())
        return {};
    return Block(full.begin(), full.begin() + kCksum);
}

// Seals or opens the sequence-number field in place.
bool crypt_seq(const KrbContext &k, Bytes cksum, uint8_t *seq) {
    Block kseq = hmac_md5(key_of(k), {Bytes(kZero, 4)});
    if (kseq.empty())
        return false;
    kseq = hmac_md5(kseq, {cksum});
    return !kseq.empty() && rc4(kseq, seq, kSeq);
}

// The key that seals a wrap token's confounder and data for the given sequence number; empty
// when the cryptography library fails.
Block seal_key(const KrbContext &k, const uint8_t seq_be[4]) {
    Block local(key_of(k).begin(), key_of(k).end());
    for (uint8_t &b : local)
        b ^= 0xF0;
    Block kcrypt = hmac_md5(local, {Bytes(kZero, 4)});
    if (kcrypt.empty())
        return {};
    return hmac_md5(kcrypt, {Bytes(seq_be, 4)});
}

// Seals or opens data in place with the key of the given sequence number.
bool seal(const KrbContext &k, const uint8_t seq_be[4], uint8_t *data, size_t n) {
    Block key = seal_key(k, seq_be);
    return !key.empty() && rc4(key, data, n);
}

void seq_plain(const KrbContext &k, uint8_t out[8], bool from_initiator) {
    uint32_t s = static_cast<uint32_t>(k.send_seq);
    out[0] = static_cast<uint8_t>(s >> 24);
    out[1] = static_cast<uint8_t>(s >> 16);
    out[2] = static_cast<uint8_t>(s >> 8);
    out[3] = static_cast<uint8_t>(s);
    memset(out + 4, from_initiator ? 0x00 : 0xFF, 4);
}

// Opens SND_SEQ and checks its direction octets; the sequence number in *seq.
Status open_seq(const KrbContext &k, Bytes inner, uint8_t plain[8], uint32_t *seq) {
    memcpy(plain, inner.data() + kHeader, kSeq);
    if (!crypt_seq(k, inner.subspan(kHeader + kSeq, kCksum), plain))
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    uint8_t want = k.initiator ? 0xFF : 0x00;  // the peer's direction
    for (int i = 4; i < 8; i++)
        if (plain[i] != want)
            return fail(GSS_S_BAD_SIG, RIV5_G_BAD_DIRECTION);
    *seq = static_cast<uint32_t>(plain[0]) << 24 | static_cast<uint32_t>(plain[1]) << 16 |
           static_cast<uint32_t>(plain[2]) << 8 | plain[3];
    return ok();
}

bool same(const Block &a, Bytes b) { return b.size() == a.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace

// Frames the mechanism octets with the context's OID.
Status frame_token(const KrbContext &k, const std::vector<uint8_t> &inner, gss_buffer_t out) {
    riv5_data oid{0, k.mech->length, static_cast<char *>(k.mech->elements)};
    riv5_data body = data_view(inner), tok{};
    riv5_error_code ret = riv5int_asn1_gss_token_make(&oid, nullptr, &body, &tok);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    set_buffer(out, bytes_of(tok));
    free(tok.data);
    return ok();
}

// The mechanism octets of a framed token of this context's mechanism, at least `min` of them.
Status unframe_token(Bytes token, size_t min, Bytes &inner) {
    riv5_data in = data_view(token), oid{}, rest{};
    if (riv5int_asn1_gss_token_read(&in, &oid, &rest))
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    gss_OID_desc got{oid.length, oid.data};
    if (!is_krb_oid(&got))
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_MECH);
    inner = bytes_of(rest);
    if (inner.size() < min)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_TOK_TRUNC);
    return ok();
}

// The header of a Wrap token of the older profiles: token id 02 01, the signing algorithm and
// 00, the sealing algorithm and 00 (sealed) or FF FF (not), filler FF FF.
Status check_wrap_header(Bytes inner, uint8_t sign_alg, uint8_t seal_alg, bool *sealed) {
    if (inner[0] != 0x02 || inner[1] != 0x01)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_TOKID);
    *sealed = inner[4] == seal_alg && inner[5] == 0x00;
    if (inner[2] != sign_alg || inner[3] != 0x00 ||
        (!*sealed && (inner[4] != 0xFF || inner[5] != 0xFF)) || inner[6] != 0xFF ||
        inner[7] != 0xFF)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    return ok();
}

Status rc4_get_mic(KrbContext &k, Bytes msg, gss_buffer_t out) {
    const uint8_t hdr[kHeader] = {0x01, 0x01, 0x11, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    Block ck = checksum(k, kMicUsage, {Bytes(hdr, kHeader), msg});
    if (ck.empty())
        return fail(GSS_S_FAILURE, RIV5_CRYPTO_INTERNAL);
    uint8_t seq[kSeq];
    seq_plain(k, seq, k.initiator);
    if (!crypt_seq(k, ck, seq))
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    Block inner(hdr, hdr + kHeader);
    inner.insert(inner.end(), seq, seq + kSeq);
    inner.insert(inner.end(), ck.begin(), ck.end());
    Status s = frame_token(k, inner, out);
    if (!s.major)
        k.send_seq++;
    return s;
}

Status rc4_verify_mic(KrbContext &k, Bytes msg, Bytes token) {
    Bytes inner;
    Status s = unframe_token(token, kHeader + kSeq + kCksum, inner);
    if (s.major)
        return s;
    const uint8_t hdr[kHeader] = {0x01, 0x01, 0x11, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    if (inner[0] != 0x01 || inner[1] != 0x01)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_TOKID);
    if (memcmp(inner.data(), hdr, kHeader) != 0)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    uint8_t plain[kSeq];
    uint32_t seq = 0;
    s = open_seq(k, inner, plain, &seq);
    if (s.major)
        return s;
    Block ck = checksum(k, kMicUsage, {Bytes(hdr, kHeader), msg});
    if (ck.empty())
        return fail(GSS_S_FAILURE, RIV5_CRYPTO_INTERNAL);
    if (!same(ck, inner.subspan(kHeader + kSeq, kCksum)))
        return fail(GSS_S_BAD_SIG, RIV5KRB_AP_ERR_BAD_INTEGRITY);
    return ok(k.recv.check(seq, k.flags));
}

Status rc4_wrap(KrbContext &k, bool conf, Bytes msg, gss_buffer_t out) {
    const uint8_t hdr[kHeader] = {0x02, 0x01, 0x11, 0x00, static_cast<uint8_t>(conf ? 0x10 : 0xFF),
                                  static_cast<uint8_t>(conf ? 0x00 : 0xFF), 0xFF, 0xFF};
    uint8_t confounder[kConfounder];
    riv5_data cd{0, kConfounder, reinterpret_cast<char *>(confounder)};
    riv5_error_code ret = riv5_c_random_make_octets(k.ctx(), &cd);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    // The data with one octet of padding (the stream cipher's block is one octet).
    Block data(msg.begin(), msg.end());
    data.push_back(0x01);
    Block ck = checksum(k, kWrapUsage, {Bytes(hdr, kHeader), Bytes(confounder, kConfounder), data});
    if (ck.empty()) {
        riv5int_zap(data.data(), data.size());
        return fail(GSS_S_FAILURE, RIV5_CRYPTO_INTERNAL);
    }
    uint8_t seq[kSeq];
    seq_plain(k, seq, k.initiator);
    Block sealed(confounder, confounder + kConfounder);
    sealed.insert(sealed.end(), data.begin(), data.end());
    riv5int_zap(data.data(), data.size());
    if (conf && !seal(k, seq, sealed.data(), sealed.size())) {
        riv5int_zap(sealed.data(), sealed.size());
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    }
    if (!crypt_seq(k, ck, seq))
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    Block inner(hdr, hdr + kHeader);
    inner.insert(inner.end(), seq, seq + kSeq);
    inner.insert(inner.end(), ck.begin(), ck.end());
    inner.insert(inner.end(), sealed.begin(), sealed.end());
    Status s = frame_token(k, inner, out);
    riv5int_zap(sealed.data(), sealed.size());
    if (!s.major)
        k.send_seq++;
    return s;
}

Status rc4_unwrap(KrbContext &k, Bytes token, gss_buffer_t out, int *conf_state) {
    Bytes inner;
    constexpr size_t kFixed = kHeader + kSeq + kCksum + kConfounder;
    Status s = unframe_token(token, kFixed + 1, inner);
    if (s.major)
        return s;
    bool sealed = false;
    if ((s = check_wrap_header(inner, 0x11, 0x10, &sealed)).major)
        return s;
    uint8_t plain[kSeq];
    uint32_t seq = 0;
    s = open_seq(k, inner, plain, &seq);
    if (s.major)
        return s;
    Block body(inner.begin() + kHeader + kSeq + kCksum, inner.end());
    if (sealed && !seal(k, plain, body.data(), body.size())) {
        riv5int_zap(body.data(), body.size());
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    }
    Block ck = checksum(k, kWrapUsage, {inner.first(kHeader), Bytes(body)});
    if (ck.empty()) {
        riv5int_zap(body.data(), body.size());
        return fail(GSS_S_FAILURE, RIV5_CRYPTO_INTERNAL);
    }
    if (!same(ck, inner.subspan(kHeader + kSeq, kCksum))) {
        riv5int_zap(body.data(), body.size());
        return fail(GSS_S_BAD_SIG, RIV5KRB_AP_ERR_BAD_INTEGRITY);
    }
    // Padding: the last octet counts the padding octets (1 to 8), each of that value.
    size_t pad = body.back();
    size_t len = body.size() - kConfounder;
    if (pad < 1 || pad > 8 || pad > len) {
        riv5int_zap(body.data(), body.size());
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    }
    for (size_t i = 0; i < pad; i++)
        if (body[body.size() - 1 - i] != pad) {
            riv5int_zap(body.data(), body.size());
            return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
        }
    set_buffer(out, Bytes(body).subspan(kConfounder, len - pad));
    riv5int_zap(body.data(), body.size());
    if (conf_state)
        *conf_state = sealed ? 1 : 0;
    return ok(k.recv.check(seq, k.flags));
}

const TokenForms kRc4Forms = {rc4_get_mic, rc4_verify_mic, rc4_wrap, rc4_unwrap};

}  // namespace riv5gss
