// Pieces shared by several encryption profiles: n-fold, CBC with ciphertext stealing, and the
// simplified profile's DR/DK key derivation.
#pragma once

#include "prim.h"

namespace riv5c RIV5C_HIDDEN {

// n-fold of the input to outbytes bytes (RFC 3961 section 5.1).
Bytes nfold(BV in, size_t outbytes);

// CBC with ciphertext stealing over a 16-byte block cipher (the last two blocks swapped, the last
// one cut). in.size() >= 16. iv (16 bytes) is the cipher state: used as the initial vector and
// replaced by the last block CBC produced before the swap.
St cts_encrypt(Blk, BV key, uint8_t *iv, BV in, uint8_t *out);
St cts_decrypt(Blk, BV key, uint8_t *iv, BV in, uint8_t *out);
// The same under a cipher already holding its key; in and out may be the same buffer.
St cts_encrypt(Cipher &, uint8_t *iv, BV in, uint8_t *out);
St cts_decrypt(Cipher &, uint8_t *iv, BV in, uint8_t *out);

// DR(K, constant): constant n-folded to the block size, then repeated raw block encryption, cut
// to outlen bytes.
St derive_random(Blk, BV key, BV constant, size_t outlen, Bytes &out);
// DR under a cipher holding the key, into out (len a multiple of the block size).
St derive_random_into(Cipher &, BV constant, uint8_t *out, size_t len);

// 3DES random-to-key: 21 bytes to 24 with parity bits (and weak-key fix-up).
void des3_random_to_key(BV in21, uint8_t *out24);

} // namespace riv5c
