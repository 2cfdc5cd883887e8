// Decryption of arbitrary ciphertexts under fixed keys: only error codes or success, and never a
// read outside the input. With the high bit of the first byte set the rest is a plaintext
// instead: it is encrypted and the ciphertext decrypted again, which must give it back, so the
// fuzzer works past the integrity check of every enctype (the seeds in corpus/ are one such
// plaintext per enctype).
#include <riv5/crypto.h>
#include <riv5/riv5_err.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const riv5_enctype types[] = {16, 17, 18, 19, 20, 23, 25, 26, 1, 0};
    if (size < 2)
        return 0;
    const riv5_enctype e = types[(data[0] & 0x7f) % (sizeof types / sizeof types[0])];
    const bool round_trip = (data[0] & 0x80) != 0;
    const bool with_state = (data[1] & 1) != 0;
    const riv5_keyusage usage = data[1] >> 1;
    std::vector<uint8_t> keybytes(32, 0x42);
    riv5_keyblock key{};
    key.enctype = e;
    size_t kb = 0, kl = 16;
    riv5_c_keylengths(nullptr, e, &kb, &kl);
    key.length = unsigned(kl);
    key.contents = keybytes.data();

    std::vector<uint8_t> ct(data + 2, data + size); // exact-size copy so ASan sees over-reads
    if (round_trip && !ct.empty()) {
        riv5_data plain{};
        plain.length = unsigned(ct.size());
        plain.data = reinterpret_cast<char *>(ct.data());
        size_t clen = 0;
        if (riv5_c_encrypt_length(nullptr, e, ct.size(), &clen) != 0)
            return 0;
        std::vector<uint8_t> sealed(clen);
        riv5_enc_data enc{};
        enc.ciphertext.length = unsigned(clen);
        enc.ciphertext.data = reinterpret_cast<char *>(sealed.data());
        if (riv5_c_encrypt(nullptr, &key, usage, nullptr, &plain, &enc) != 0)
            return 0;
        std::vector<uint8_t> back(enc.ciphertext.length);
        riv5_data b{};
        b.length = unsigned(back.size());
        b.data = reinterpret_cast<char *>(back.data());
        if (riv5_c_decrypt(nullptr, &key, usage, nullptr, &enc, &b) != 0 || b.length < ct.size() ||
            memcmp(back.data(), ct.data(), ct.size()) != 0)
            abort();
        return 0;
    }
    riv5_enc_data in{};
    in.enctype = e;
    in.ciphertext.length = unsigned(ct.size());
    in.ciphertext.data = reinterpret_cast<char *>(ct.data());
    std::vector<uint8_t> out(ct.size());
    riv5_data o{};
    o.length = unsigned(out.size());
    o.data = reinterpret_cast<char *>(out.data());
    riv5_data state{};
    if (with_state && riv5_c_init_state(nullptr, &key, usage, &state) != 0)
        state = riv5_data{};
    riv5_error_code r = riv5_c_decrypt(nullptr, &key, usage, with_state ? &state : nullptr, &in, &o);
    if (r == 0 && o.length > ct.size())
        abort();
    if (r != 0 && r != RIV5KRB_AP_ERR_BAD_INTEGRITY && r != RIV5_BAD_MSIZE && r != RIV5_BAD_ENCTYPE &&
        r != RIV5_BAD_KEYSIZE)
        abort();
    riv5_c_free_state(nullptr, &key, &state);
    return 0;
}
