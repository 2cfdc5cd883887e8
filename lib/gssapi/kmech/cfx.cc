// Per-message tokens of RFC 4121: MIC (04 04) and Wrap (05 04), sealed or integrity only.
#include <cstdlib>
#include <cstring>

#include "kctx.h"

namespace riv5gss {

namespace {

// Makes and checks the RFC 4121 tokens, and routes the krb_ entry points to the token family that
// the context's key type selected. Each token starts with a 16-octet header holding the id, flags
// and a 64-bit sequence number, and that header is covered by the checksum or the encryption.
// Senders use send_seq and advance it only on success; receivers consult k.recv only after the
// cryptographic check has passed.
constexpr uint8_t kSentByAcceptor = 0x01;
constexpr uint8_t kSealed = 0x02;
constexpr uint8_t kAcceptorSubkey = 0x04;
constexpr size_t kHeader = 16;

// The argument names the sender, not this side: making a token passes k.initiator, checking one
// passes !k.initiator. Mixing them up would make every peer token fail.
riv5_keyusage sign_usage(bool sender_is_initiator) {
    return sender_is_initiator ? RIV5_KEYUSAGE_GSS_INITIATOR_SIGN : RIV5_KEYUSAGE_GSS_ACCEPTOR_SIGN;
}
riv5_keyusage seal_usage(bool sender_is_initiator) {
    return sender_is_initiator ? RIV5_KEYUSAGE_GSS_INITIATOR_SEAL : RIV5_KEYUSAGE_GSS_ACCEPTOR_SEAL;
}

// Fills from the last octet backwards, keeping the low n octets: the value 12 in two octets
// becomes 00 0C.
void put_be(uint8_t *p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}
uint64_t get_be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

uint8_t our_flags(const KrbContext &k) {
    return static_cast<uint8_t>((k.initiator ? 0 : kSentByAcceptor) |
                                (k.acceptor_subkey ? kAcceptorSubkey : 0));
}

// Direction and subkey flags of a received token.
Status check_flags(const KrbContext &k, uint8_t flags) {
    // An initiator accepts only tokens marked as sent by the acceptor, and an acceptor only
    // unmarked ones, so a token reflected to its sender is refused.
    bool from_acceptor = flags & kSentByAcceptor;
    if (from_acceptor != k.initiator)
        return fail(GSS_S_BAD_SIG, RIV5_G_BAD_DIRECTION);
    if (static_cast<bool>(flags & kAcceptorSubkey) != k.acceptor_subkey)
        return fail(GSS_S_BAD_SIG, RIV5KRB_AP_ERR_BAD_INTEGRITY);
    return ok();
}

// Computes over a followed by b. Type 0 lets the library pick the key's mandatory checksum. The
// result is empty on failure, so callers test ret first.
std::vector<uint8_t> checksum(const KrbContext &k, riv5_keyusage usage, Bytes a, Bytes b,
                              riv5_error_code &ret) {
    std::vector<uint8_t> in(a.begin(), a.end());
    in.insert(in.end(), b.begin(), b.end());
    riv5_data d = data_view(in);
    riv5_checksum ck{};
    ret = riv5_c_make_checksum(k.ctx(), 0, &k.key.kb, usage, &d, &ck);
    std::vector<uint8_t> out;
    if (!ret) {
        out.assign(ck.contents, ck.contents + ck.length);
        riv5_free_checksum_contents(k.ctx(), &ck);
    }
    return out;
}

bool verify(const KrbContext &k, riv5_keyusage usage, Bytes a, Bytes b, Bytes cksum) {
    std::vector<uint8_t> in(a.begin(), a.end());
    in.insert(in.end(), b.begin(), b.end());
    riv5_data d = data_view(in);
    riv5_checksum ck{};
    ck.checksum_type = 0;
    size_t len = 0;
    // The checksum type is the key's mandatory one; make it to learn the type, then compare
    // through the library's verifier.
    riv5_checksum made{};
    if (riv5_c_make_checksum(k.ctx(), 0, &k.key.kb, usage, &d, &made))
        return false;
    len = made.length;
    ck.checksum_type = made.checksum_type;
    riv5_free_checksum_contents(k.ctx(), &made);
    // The length is compared first, so a truncated or padded checksum is refused before the
    // verifier is called.
    if (cksum.size() != len)
        return false;
    ck.length = static_cast<unsigned int>(cksum.size());
    ck.contents = const_cast<uint8_t *>(cksum.data());
    riv5_boolean valid = 0;
    // Both results count: the call must succeed and must also report the checksum as valid.
    return !riv5_c_verify_checksum(k.ctx(), &k.key.kb, usage, &d, &ck, &valid) && valid;
}

void give(gss_buffer_t out, std::vector<uint8_t> &v) { set_buffer(out, Bytes(v)); }

// Passes the window's verdict on as the major status. Callers use it after verification, so a
// token that fails its check never reaches the window.
Status seq_status(KrbContext &k, uint64_t seq) { return ok(k.recv.check(seq, k.flags)); }

}  // namespace

Status cfx_get_mic(KrbContext &k, Bytes msg, gss_buffer_t out) {
    uint8_t hdr[kHeader] = {0x04, 0x04, our_flags(k), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    put_be(hdr + 8, k.send_seq, 8);
    riv5_error_code ret;
    // The message comes first and the header second in the checksum input, although the header
    // leads in the token.
    std::vector<uint8_t> ck = checksum(k, sign_usage(k.initiator), msg, Bytes(hdr, kHeader), ret);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    std::vector<uint8_t> tok(hdr, hdr + kHeader);
    tok.insert(tok.end(), ck.begin(), ck.end());
    give(out, tok);
    // Advanced only here, so a failed call does not use up a number.
    k.send_seq++;
    return ok();
}

Status cfx_verify_mic(KrbContext &k, Bytes msg, Bytes token) {
    if (token.size() < kHeader)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_TOK_TRUNC);
    if (token[0] != 0x04 || token[1] != 0x04)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_TOKID);
    for (size_t i = 3; i < 8; i++)
        if (token[i] != 0xFF)
            return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    // A MIC is never sealed, so this flag marks a malformed token.
    if (token[2] & kSealed)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    Status s = check_flags(k, token[2]);
    if (s.major)
        return s;
    if (!verify(k, sign_usage(!k.initiator), msg, token.first(kHeader), token.subspan(kHeader)))
        return fail(GSS_S_BAD_SIG, RIV5KRB_AP_ERR_BAD_INTEGRITY);
    return seq_status(k, get_be(token.data() + 8, 8));
}

Status cfx_wrap(KrbContext &k, bool conf, Bytes msg, gss_buffer_t out) {
    // Octets 4 to 7 are left zero by the initializer, giving the zero EC and RRC that the checksum
    // and the sealed header copy need.
    uint8_t hdr[kHeader] = {0x05, 0x04, static_cast<uint8_t>(our_flags(k) | (conf ? kSealed : 0)),
                            0xFF};
    put_be(hdr + 8, k.send_seq, 8);
    std::vector<uint8_t> tok;
    if (conf) {
        // plaintext | header (EC = RRC = 0), sealed.
        std::vector<uint8_t> plain(msg.begin(), msg.end());
        plain.insert(plain.end(), hdr, hdr + kHeader);
        size_t clen = 0;
        // The ciphertext is longer than its input, so the room is asked for first and the library
        // then writes directly behind the header in tok.
        riv5_error_code ret = riv5_c_encrypt_length(k.ctx(), k.key.kb.enctype, plain.size(), &clen);
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        tok.assign(hdr, hdr + kHeader);
        tok.resize(kHeader + clen);
        riv5_data in = data_view(plain);
        riv5_enc_data enc{};
        enc.ciphertext.length = static_cast<unsigned int>(clen);
        enc.ciphertext.data = reinterpret_cast<char *>(tok.data() + kHeader);
        ret = riv5_c_encrypt(k.ctx(), &k.key.kb, seal_usage(k.initiator), nullptr, &in, &enc);
        // The plaintext copy is wiped before ret is tested, so the failure path clears it too.
        riv5int_zap(plain.data(), plain.size());
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        // Trims the token to the length the library actually reports.
        tok.resize(kHeader + enc.ciphertext.length);
    } else {
        riv5_error_code ret;
        std::vector<uint8_t> ck =
            checksum(k, seal_usage(k.initiator), msg, Bytes(hdr, kHeader), ret);
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        // EC is filled in only after the checksum was made over zeros, and cfx_unwrap zeroes it
        // again before verifying. A 12-octet checksum gives 00 0C.
        put_be(hdr + 4, ck.size(), 2);
        tok.assign(hdr, hdr + kHeader);
        tok.insert(tok.end(), msg.begin(), msg.end());
        tok.insert(tok.end(), ck.begin(), ck.end());
    }
    give(out, tok);
    k.send_seq++;
    return ok();
}

// Returns the message and the sequence verdict together. The header checks come first, then the
// rotation is undone, and then the sealed or integrity-only branch authenticates the data before
// anything is written to out.
Status cfx_unwrap(KrbContext &k, Bytes token, gss_buffer_t out, int *conf_state) {
    if (token.size() < kHeader)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_TOK_TRUNC);
    if (token[0] != 0x05 || token[1] != 0x04)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_WRONG_TOKID);
    if (token[3] != 0xFF)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
    Status s = check_flags(k, token[2]);
    if (s.major)
        return s;
    bool sealed = token[2] & kSealed;
    size_t ec = get_be(token.data() + 4, 2), rrc = get_be(token.data() + 6, 2);
    uint64_t seq = get_be(token.data() + 8, 8);
    // Undo the right rotation of the data by RRC octets.
    Bytes rotated = token.subspan(kHeader);
    std::vector<uint8_t> data(rotated.size());
    if (!data.empty()) {
        // RRC may exceed the data length, hence the remainder, and the guard above avoids dividing
        // by zero. With 10 octets and RRC 12, r is 2: octets 2 to 9 move to the front and the
        // first two go to the end.
        size_t r = rrc % data.size();
        std::memcpy(data.data(), rotated.data() + r, data.size() - r);
        std::memcpy(data.data() + data.size() - r, rotated.data(), r);
    }
    std::vector<uint8_t> message;
    if (sealed) {
        std::vector<uint8_t> plain(data.size());
        riv5_enc_data enc{};
        enc.enctype = k.key.kb.enctype;
        enc.ciphertext = data_view(data);
        riv5_data pd{};
        pd.length = static_cast<unsigned int>(plain.size());
        pd.data = reinterpret_cast<char *>(plain.data());
        if (riv5_c_decrypt(k.ctx(), &k.key.kb, seal_usage(!k.initiator), nullptr, &enc, &pd))
            return fail(GSS_S_BAD_SIG, RIV5KRB_AP_ERR_BAD_INTEGRITY);
        plain.resize(pd.length);
        // The plaintext is message, EC filler octets, then the header copy. This test keeps the
        // length subtraction below from wrapping: 40 octets with EC 4 leave a message of 20.
        if (plain.size() < kHeader + ec)
            return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_TOK_TRUNC);
        // The sealed copy of the header has RRC 0; everything else must match.
        uint8_t want[kHeader];
        // The outer header travels in the clear, so comparing it with the sealed copy is what
        // authenticates its flags, EC and sequence number.
        std::memcpy(want, token.data(), kHeader);
        want[6] = want[7] = 0;
        bool same = std::memcmp(plain.data() + plain.size() - kHeader, want, kHeader) == 0;
        size_t len = plain.size() - kHeader - ec;
        message.assign(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(len));
        riv5int_zap(plain.data(), plain.size());
        if (!same)
            return fail(GSS_S_BAD_SIG, RIV5_G_BAD_TOK_HEADER);
    } else {
        // Without encryption EC is the length of the trailing checksum, so it must fit in the
        // data.
        if (data.size() < ec)
            return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_TOK_TRUNC);
        size_t len = data.size() - ec;
        uint8_t hdr[kHeader];
        std::memcpy(hdr, token.data(), kHeader);
        // EC and RRC were zero when the sender computed the checksum, so they are zeroed in this
        // copy as well.
        hdr[4] = hdr[5] = hdr[6] = hdr[7] = 0;
        if (!verify(k, seal_usage(!k.initiator), Bytes(data).first(len), Bytes(hdr, kHeader),
                    Bytes(data).subspan(len)))
            return fail(GSS_S_BAD_SIG, RIV5KRB_AP_ERR_BAD_INTEGRITY);
        message.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(len));
    }
    s = seq_status(k, seq);
    // The message is delivered whatever the sequence check reported; the caller learns of that
    // from the returned status.
    give(out, message);
    if (conf_state)
        *conf_state = sealed ? 1 : 0;
    return s;
}

// The entries are positional and must follow the member order of TokenForms.
const TokenForms kCfxForms = {cfx_get_mic, cfx_verify_mic, cfx_wrap, cfx_unwrap};

namespace {

// Any format other than the two named ones falls through to the RFC 4121 forms.
const TokenForms &forms(const KrbContext &k) {
    switch (k.format) {
    case TokenFormat::kRc4:
        return kRc4Forms;
    case TokenFormat::kDes3:
        return kDes3Forms;
    default:
        return kCfxForms;
    }
}

}  // namespace

// This and the next three functions only dispatch; k.format must already be set, as krb_accept
// does through token_format_for.
Status krb_get_mic(KrbContext &k, Bytes msg, gss_buffer_t out) {
    return forms(k).get_mic(k, msg, out);
}
Status krb_verify_mic(KrbContext &k, Bytes msg, Bytes token) {
    return forms(k).verify_mic(k, msg, token);
}
Status krb_wrap(KrbContext &k, bool conf, Bytes msg, gss_buffer_t out) {
    return forms(k).wrap(k, conf, msg, out);
}
Status krb_unwrap(KrbContext &k, Bytes token, gss_buffer_t out, int *conf_state) {
    return forms(k).unwrap(k, token, out, conf_state);
}

}  // namespace riv5gss
