// Decryption into a buffer that is zeroed when it goes.
#include "plaintext.h"

#include "prim.h"

namespace riv5::asn1 {

riv5_error_code Plaintext::decrypt(riv5_context ctx, const riv5_keyblock *key,
                                   riv5_keyusage usage, const riv5_data *state,
                                   const riv5_enc_data *in) {
    // Clearing data_ first makes a reused object show an empty plaintext after a failure, not the
    // previous one.
    data_ = riv5_data{};
    data_.magic = kMagicData;
    if (!key || !in)
        return EINVAL;
    buf_.resize(static_cast<size_t>(in->ciphertext.length) + 1);
    riv5_data out{};
    out.magic = kMagicData;
    out.length = in->ciphertext.length;
    out.data = reinterpret_cast<char *>(buf_.data());
    riv5_error_code ret = riv5_c_decrypt(ctx, key, usage, state, in, &out);
    if (ret)
        return ret;
    out.data[out.length] = '\0';
    // Set only on success. It points into buf_, so it holds until the next decrypt() or the end of
    // this object.
    data_ = out;
    return 0;
}

}  // namespace riv5::asn1
