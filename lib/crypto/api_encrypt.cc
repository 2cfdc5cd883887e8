// Encryption and decryption entry points.
#include "api.h"

using namespace riv5c;

namespace {

// Checks the cipher state handed in: null, or exactly the enctype's state length (arcfour has
// none and ignores whatever it is given).
riv5_error_code check_state(const EncInfo &et, const riv5_data *state, uint8_t **out) {
    *out = nullptr;
    if (state == nullptr || et.state_len == 0)
        return 0;
    // The bytes behind a const riv5_data are not const themselves, so the profile gets a writable
    // pointer into the caller's buffer and can leave the next state there. A caller that chains
    // messages passes the same buffer again.
    if (state->length != et.state_len || state->data == nullptr)
        return RIV5_BAD_MSIZE;
    *out = reinterpret_cast<uint8_t *>(state->data);
    return 0;
}

} // namespace

// Checks everything before the profile runs, because the profile writes straight into out without
// knowing its size. out->ciphertext.length is the buffer's capacity on entry and the ciphertext's
// size on success; kvno is left as the caller set it.
riv5_error_code riv5c::encrypt_with(const riv5_keyblock *key, riv5_keyusage usage,
                                    const riv5_data *state, const riv5_data *conf,
                                    const riv5_data *input, riv5_enc_data *out) {
    const EncInfo *et = nullptr;
    riv5_error_code ret = check_key(key, &et);
    if (ret != 0)
        return ret;
    if (!data_ok(input) || out == nullptr || (out->ciphertext.length != 0 && out->ciphertext.data == nullptr))
        return EINVAL;
    // Keeps 64 bytes of headroom below the 32-bit limit for confounder, padding and checksum,
    // since need is narrowed to unsigned at the end.
    if (input->length > UINT32_MAX - 64)
        return RIV5_BAD_MSIZE;
    uint8_t *st = nullptr;
    if ((ret = check_state(*et, state, &st)) != 0)
        return ret;
    const size_t need = et->encrypt_len(input->length);
    if (out->ciphertext.length < need)
        return RIV5_BAD_MSIZE;
    // Fixed stack space for the confounder; the check below must stay ahead of both the copy and
    // the random fill, which write et->conf bytes.
    uint8_t confounder[16];
    if (et->conf > sizeof confounder)
        return RIV5_CRYPTO_INTERNAL;
    if (conf != nullptr) {
        if (conf->length != et->conf || !data_ok(conf))
            return RIV5_BAD_MSIZE;
        std::memcpy(confounder, conf->data, et->conf);
    } else {
        St s = random_bytes(confounder, et->conf);
        if (s != St::ok)
            return to_code(s);
    }
    // Straight into the caller's buffer (the profiles allow the input to share it); on failure
    // whatever plaintext went there is zeroed.
    auto *dst = reinterpret_cast<uint8_t *>(out->ciphertext.data);
    St s = et->prof->encrypt(*et, key_bv(key), usage, st, BV(confounder, et->conf), data_bv(input), dst);
    // Wiped before the status is looked at, so that success and failure both pass through it.
    riv5int_zap(confounder, sizeof confounder);
    if (s != St::ok) {
        // If the input shared this buffer, the caller's plaintext is gone after a failure too.
        riv5int_zap(dst, need);
        return to_code(s);
    }
    out->ciphertext.length = unsigned(need);
    out->enctype = key->enctype;
    out->magic = RV5M_ENC_DATA;
    return 0;
}


extern "C" {

riv5_error_code riv5_c_encrypt(riv5_context, const riv5_keyblock *key, riv5_keyusage usage,
                               const riv5_data *state, const riv5_data *input, riv5_enc_data *out) {
    return guard([&] { return encrypt_with(key, usage, state, nullptr, input, out); });
}

// On success out->length shrinks from the buffer's capacity to the plaintext's size. On failure it
// keeps its value, and once the profile has run the buffer behind it is zeroed, so no unverified
// plaintext reaches the caller.
riv5_error_code riv5_c_decrypt(riv5_context, const riv5_keyblock *key, riv5_keyusage usage,
                               const riv5_data *state, const riv5_enc_data *input, riv5_data *out) {
    return guard([&]() -> riv5_error_code {
        const EncInfo *et = nullptr;
        riv5_error_code ret = check_key(key, &et);
        if (ret != 0)
            return ret;
        if (input == nullptr || !data_ok(&input->ciphertext) || out == nullptr ||
            (out->length != 0 && out->data == nullptr))
            return EINVAL;
        // ENCTYPE_NULL and ENCTYPE_UNKNOWN count as an unlabelled ciphertext and the key's enctype
        // decides; any other label has to match the key.
        if (input->enctype != key->enctype && input->enctype != ENCTYPE_NULL &&
            input->enctype != ENCTYPE_UNKNOWN)
            return RIV5_BAD_ENCTYPE;
        uint8_t *st = nullptr;
        if ((ret = check_state(*et, state, &st)) != 0)
            return ret;
        BV ct = data_bv(&input->ciphertext);
        size_t n = 0;
        St s;
        if (out->length >= ct.size() && !ct.empty()) {
            // Room for the whole ciphertext: the profile works in the caller's buffer.
            s = et->prof->decrypt(*et, key_bv(key), usage, st, ct, reinterpret_cast<uint8_t *>(out->data), &n);
            if (s != St::ok) {
                riv5int_zap(out->data, out->length);
                return to_code(s);
            }
            out->length = unsigned(n);
            return 0;
        }
        // The caller's buffer is smaller than the ciphertext but may still hold the plaintext,
        // whose size is known only after decryption. With arcfour and its 8-byte confounder, 34
        // bytes of ciphertext carry 34 - 16 - 8 = 10 bytes of plaintext, so a 10-byte buffer comes
        // through here and succeeds. An empty ciphertext also lands here and is left to the
        // profile to judge.
        Bytes plain(ct.size(), 0);
        s = et->prof->decrypt(*et, key_bv(key), usage, st, ct, plain.data(), &n);
        if (s != St::ok) {
            if (out->data != nullptr)
                riv5int_zap(out->data, out->length);
            return to_code(s);
        }
        if (out->length < n) {
            riv5int_zap(out->data, out->length);
            return RIV5_BAD_MSIZE;
        }
        if (n != 0)
            std::memcpy(out->data, plain.data(), n);
        out->length = unsigned(n);
        return 0;
    });
}

// Sizes and allocates the ciphertext, then encrypts without cipher state. On success *out is
// overwritten as a whole, so anything it pointed to before is not freed, and the caller owns the
// malloc'd data. On failure *out is untouched.
riv5_error_code riv5int_c_encrypt_alloc(riv5_context ctx, const riv5_keyblock *key, riv5_keyusage usage,
                                        const riv5_data *plain, riv5_enc_data *out) {
    if (key == nullptr || plain == nullptr || out == nullptr)
        return EINVAL;
    size_t len = 0;
    riv5_error_code ret = riv5_c_encrypt_length(ctx, key->enctype, plain->length, &len);
    if (ret != 0)
        return ret;
    riv5_enc_data e{};
    e.ciphertext.data = static_cast<char *>(std::malloc(len));
    if (e.ciphertext.data == nullptr)
        return ENOMEM;
    e.ciphertext.length = unsigned(len);
    e.ciphertext.magic = RV5M_DATA;
    ret = riv5_c_encrypt(ctx, key, usage, nullptr, plain, &e);
    if (ret != 0) {
        zap_free(e.ciphertext.data, len);
        return ret;
    }
    e.kvno = 0;
    *out = e;
    return 0;
}

// Allocates as many bytes as the ciphertext has, which sends riv5_c_decrypt down its direct path
// without a scratch copy. A null key is caught there by check_key. *plain is written only on
// success and then owns its data.
riv5_error_code riv5int_c_decrypt_alloc(riv5_context ctx, const riv5_keyblock *key, riv5_keyusage usage,
                                        const riv5_enc_data *in, riv5_data *plain) {
    if (in == nullptr || plain == nullptr)
        return EINVAL;
    riv5_data d{};
    d.magic = RV5M_DATA;
    d.length = in->ciphertext.length;
    // malloc(0) may return null, which would be mistaken for lack of memory, so at least one byte
    // is requested.
    d.data = static_cast<char *>(std::malloc(d.length != 0 ? d.length : 1));
    if (d.data == nullptr)
        return ENOMEM;
    // riv5_c_decrypt may change d.length, so the allocated size is kept apart for wiping.
    const unsigned cap = d.length;
    riv5_error_code ret = riv5_c_decrypt(ctx, key, usage, nullptr, in, &d);
    if (ret != 0) {
        zap_free(d.data, cap);
        return ret;
    }
    // An empty plaintext is handed back as null data with length 0, so there is nothing for the
    // caller to free.
    if (d.length == 0) {
        std::free(d.data);
        d.data = nullptr;
    }
    *plain = d;
    return 0;
}

} // extern "C"
