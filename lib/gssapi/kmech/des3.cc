// Per-message tokens for triple-DES context keys: the token formats of the first Kerberos
// GSS-API mechanism with the triple-DES algorithms: MIC (01 01) and Wrap (02 01) inside the
// generic framing, the HMAC-SHA1 key-derivation checksum (type 12) under usage 23, and the
// sequence-number field and the data sealed with the raw key in CBC mode.
#include <openssl/evp.h>

#include <cstring>

#include "kctx.h"

namespace riv5gss {

namespace {

// Builds and opens triple-DES tokens with a fixed inner layout: header at octet 0, sealed sequence
// number at 8, checksum at 16 and, for Wrap, the body at 36. Makers compute the checksum first,
// because its leading octets serve as the IV for the number, and then finish assembles, frames and
// advances send_seq. Openers verify the checksum, then recover the number and its direction, and
// consult k.recv last.
constexpr size_t kHeader = 8, kSeq = 8, kCksum = 20, kConfounder = 8;
constexpr riv5_keyusage kSignUsage = 23;
constexpr riv5_cksumtype kHmacSha1Des3 = 12;

using Block = std::vector<uint8_t>;

// Raw DES-EDE3-CBC over whole blocks, in place.
bool des3_cbc(const KrbContext &k, const uint8_t iv[8], uint8_t *data, size_t n, bool encrypt) {
    // Three 8-octet DES keys are needed, and with padding turned off CBC can only handle whole
    // blocks.
    if (k.key.kb.length != 24 || n % 8)
        return false;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int len = 0;
    // With no padding and whole blocks, the update call yields all the output, so no final call is
    // needed. A zero length skips the update and succeeds.
    bool good = c && EVP_CipherInit_ex(c, EVP_des_ede3_cbc(), nullptr, k.key.kb.contents, iv,
                                       encrypt ? 1 : 0) &&
                EVP_CIPHER_CTX_set_padding(c, 0) &&
                (n == 0 || EVP_CipherUpdate(c, data, &len, data, static_cast<int>(n)));
    EVP_CIPHER_CTX_free(c);
    return good;
}

// Concatenates the parts in order, so makers and checkers must pass them in the same order.
// Callers test ret before using the result.
Block checksum(const KrbContext &k, std::initializer_list<Bytes> parts, riv5_error_code &ret) {
    Block all;
    for (Bytes p : parts)
        all.insert(all.end(), p.begin(), p.end());
    riv5_data d = data_view(all);
    riv5_checksum ck{};
    ret = riv5_c_make_checksum(k.ctx(), kHmacSha1Des3, &k.key.kb, kSignUsage, &d, &ck);
    Block out;
    if (!ret) {
        out.assign(ck.contents, ck.contents + ck.length);
        riv5_free_checksum_contents(k.ctx(), &ck);
        // The exact size matters: finish copies kCksum octets and seal_seq takes its IV from the
        // first eight.
        if (out.size() != kCksum)
            ret = RIV5_G_WEAK_ENCTYPE;
    }
    return out;
}

// SND_SEQ: the number least significant octet first, then four direction octets, sealed with
// the first eight checksum octets as IV.
bool seal_seq(const KrbContext &k, const Block &ck, uint8_t out[8]) {
    // Only the low 32 bits travel. Number 0x01020304 is laid out as 04 03 02 01, followed by four
    // 00 octets from an initiator or four FF octets from an acceptor.
    uint32_t s = static_cast<uint32_t>(k.send_seq);
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(s >> (8 * i));
    memset(out + 4, k.initiator ? 0x00 : 0xFF, 4);
    return des3_cbc(k, ck.data(), out, kSeq, true);
}

// Reverses seal_seq, taking the IV from the checksum inside the token. Callers verify that
// checksum beforehand.
Status open_seq(const KrbContext &k, Bytes inner, uint32_t *seq) {
    uint8_t plain[kSeq];
    memcpy(plain, inner.data() + kHeader, kSeq);
    if (!des3_cbc(k, inner.data() + kHeader + kSeq, plain, kSeq, false))
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    // The expected direction is the peer's, the opposite of what seal_seq writes on this side.
    uint8_t want = k.initiator ? 0xFF : 0x00;
    for (int i = 4; i < 8; i++)
        if (plain[i] != want)
            return fail(GSS_S_BAD_SIG, RIV5_G_BAD_DIRECTION);
    *seq = static_cast<uint32_t>(plain[0]) | static_cast<uint32_t>(plain[1]) << 8 |
           static_cast<uint32_t>(plain[2]) << 16 | static_cast<uint32_t>(plain[3]) << 24;
    return ok();
}

bool same(const Block &a, Bytes b) {
    // CRYPTO_memcmp takes the same time wherever the octets differ, so timing does not reveal how
    // much of a checksum matched.
    return b.size() == a.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Shared last step of MIC and Wrap; a null sealed means that no body follows the checksum. ck must
// hold kCksum octets, which checksum guarantees on success.
Status finish(KrbContext &k, const uint8_t *hdr, const Block &ck, const Block *sealed,
              gss_buffer_t out) {
    uint8_t seq[kSeq];
    if (!seal_seq(k, ck, seq))
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    Block inner(kHeader + kSeq + kCksum + (sealed ? sealed->size() : 0));
    memcpy(inner.data(), hdr, kHeader);
    memcpy(inner.data() + kHeader, seq, kSeq);
    memcpy(inner.data() + kHeader + kSeq, ck.data(), kCksum);
    if (sealed && !sealed->empty())
        memcpy(inner.data() + kHeader + kSeq + kCksum, sealed->data(), sealed->size());
    Status s = frame_token(k, inner, out);
    // The body may be plaintext when Wrap is used without confidentiality, so the assembled copy
    // is wiped whether or not framing worked.
    riv5int_zap(inner.data(), inner.size());
    if (!s.major)
        k.send_seq++;
    return s;
}

// The same eight octets open each MIC token and lead its checksum input, so making and verifying
// share one definition.
const uint8_t kMicHeader[kHeader] = {0x01, 0x01, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

Status des3_get_mic(KrbContext &k, Bytes msg, gss_buffer_t out) {
    riv5_error_code ret;
    Block ck = checksum(k, {Bytes(kMicHeader, kHeader), msg}, ret);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    return finish(k, kMicHeader, ck, nullptr, out);
}

Status des3_verify_mic(KrbContext &k, Bytes msg, Bytes token) {
    Bytes inner;
    Status s = unframe_token(token, kHeader + kSeq + kCksum, inner);
    if (s.major)
        return s;
    if (inner[0] != 0x01 || inner[1] != 0x01)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_TOKID);
    // A MIC has no body, so the inner token must be exactly 36 octets long.
    if (memcmp(inner.data(), kMicHeader, kHeader) != 0 || inner.size() != kHeader + kSeq + kCksum)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    riv5_error_code ret;
    Block ck = checksum(k, {Bytes(kMicHeader, kHeader), msg}, ret);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    // The checksum is checked before the sequence field, so open_seq works with an IV already
    // known to be genuine.
    if (!same(ck, inner.subspan(kHeader + kSeq, kCksum)))
        return fail(GSS_S_BAD_SIG, RIV5KRB_AP_ERR_BAD_INTEGRITY);
    uint32_t seq = 0;
    s = open_seq(k, inner, &seq);
    if (s.major)
        return s;
    return ok(k.recv.check(seq, k.flags));
}

Status des3_wrap(KrbContext &k, bool conf, Bytes msg, gss_buffer_t out) {
    const uint8_t hdr[kHeader] = {0x02, 0x01, 0x04, 0x00, static_cast<uint8_t>(conf ? 0x02 : 0xFF),
                                  static_cast<uint8_t>(conf ? 0x00 : 0xFF), 0xFF, 0xFF};
    // confounder | message | padding to a whole block (1 to 8 octets, each the count).
    size_t pad = 8 - (msg.size() % 8);
    // The whole buffer starts out filled with the pad count; the confounder and message then
    // overwrite the front, leaving the padding in place at the end.
    Block body(kConfounder + msg.size() + pad, static_cast<uint8_t>(pad));
    riv5_data cd{0, kConfounder, reinterpret_cast<char *>(body.data())};
    riv5_error_code ret = riv5_c_random_make_octets(k.ctx(), &cd);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    if (!msg.empty())
        memcpy(body.data() + kConfounder, msg.data(), msg.size());
    // The checksum covers the plaintext body, confounder and padding included, so it must be made
    // before the encryption below overwrites that body.
    Block ck = checksum(k, {Bytes(hdr, kHeader), Bytes(body)}, ret);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    // The IV is fixed at zero; the random confounder in the first block is what makes equal
    // messages encrypt differently.
    const uint8_t zero_iv[8] = {0};
    if (conf && !des3_cbc(k, zero_iv, body.data(), body.size(), true))
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    Status s = finish(k, hdr, ck, &body, out);
    riv5int_zap(body.data(), body.size());
    return s;
}

Status des3_unwrap(KrbContext &k, Bytes token, gss_buffer_t out, int *conf_state) {
    Bytes inner;
    constexpr size_t kFixed = kHeader + kSeq + kCksum;
    // The smallest Wrap token holds 52 octets: 36 fixed, a confounder, and one block that is all
    // padding for an empty message. This also guarantees that body.back() below has something to
    // read.
    Status s = unframe_token(token, kFixed + kConfounder + 8, inner);
    if (s.major)
        return s;
    bool sealed = false;
    if ((s = check_wrap_header(inner, 0x04, 0x02, &sealed)).major)
        return s;
    // Checked here so that a partial block is reported as a defective token and not as a cipher
    // failure, and so that it applies to unsealed tokens too.
    if ((inner.size() - kFixed) % 8)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    // A private copy is decrypted in place, leaving the caller's token untouched.
    Block body(inner.begin() + kFixed, inner.end());
    const uint8_t zero_iv[8] = {0};
    if (sealed && !des3_cbc(k, zero_iv, body.data(), body.size(), false))
        return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
    riv5_error_code ret;
    Block ck = checksum(k, {inner.first(kHeader), Bytes(body)}, ret);
    bool good = !ret && same(ck, inner.subspan(kHeader + kSeq, kCksum));
    size_t pad = body.back();
    size_t len = body.size() - kConfounder;
    // The padding is examined only once the checksum has matched. A body of 16 octets ending in 3
    // has len 8 and yields a 5-octet message.
    if (good && (pad < 1 || pad > 8 || pad > len))
        good = false;
    for (size_t i = 0; good && i < pad; i++)
        good = body[body.size() - 1 - i] == pad;
    if (!good) {
        riv5int_zap(body.data(), body.size());
        // A checksum that could not be computed is a general failure; a mismatch or wrong padding
        // is a bad signature.
        return ret ? fail(GSS_S_FAILURE, ret) : fail(GSS_S_BAD_SIG, RIV5KRB_AP_ERR_BAD_INTEGRITY);
    }
    uint32_t seq = 0;
    s = open_seq(k, inner, &seq);
    if (s.major) {
        riv5int_zap(body.data(), body.size());
        return s;
    }
    // Reached only after checksum, padding and direction have all passed, so a refused token
    // leaves out unwritten.
    set_buffer(out, Bytes(body).subspan(kConfounder, len - pad));
    riv5int_zap(body.data(), body.size());
    if (conf_state)
        *conf_state = sealed ? 1 : 0;
    return ok(k.recv.check(seq, k.flags));
}

// The order must match TokenForms, as with the other families' tables.
const TokenForms kDes3Forms = {des3_get_mic, des3_verify_mic, des3_wrap, des3_unwrap};

}  // namespace riv5gss
