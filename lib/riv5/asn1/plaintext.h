// A decrypted plaintext held only as long as it is read: the bytes live in a buffer that is
// zeroed when it goes, and small plaintexts never touch the heap.
#ifndef RIV5_ASN1_PLAINTEXT_H
#define RIV5_ASN1_PLAINTEXT_H

#include <riv5/crypto.h>

#include "der.h"

namespace riv5::asn1 {

class Plaintext {
public:
    // As riv5int_decrypt_data, into this buffer. May throw std::bad_alloc.
    riv5_error_code decrypt(riv5_context ctx, const riv5_keyblock *key, riv5_keyusage usage,
                            const riv5_data *state, const riv5_enc_data *in);
    // The plaintext after a successful decrypt(), with a hidden NUL after it.
    const riv5_data *data() const { return &data_; }

private:
    SmallBuf<uint8_t, 2048> buf_;
    riv5_data data_{};
};

}  // namespace riv5::asn1

#endif
