// Raw primitives over OpenSSL 3 EVP: digests, HMAC, CMAC, block ciphers in ECB and CBC mode, RC4,
// PBKDF2 and the random generator. Everything runs in a private OpenSSL library context that holds
// the default provider and, when it loads, the legacy one (MD4 and RC4).
#pragma once

#include "secure.h"

namespace riv5c RIV5C_HIDDEN {

enum class Md { md4, md5, sha1, sha256, sha384 };
enum class Blk { des3, aes128, aes256, cam128, cam256 };

size_t md_size(Md) noexcept;
size_t blk_size(Blk) noexcept;
size_t blk_keylen(Blk) noexcept;

// True when MD4 and RC4 could be fetched (legacy provider loaded).
bool legacy_available() noexcept;

// out = digest of the concatenated parts.
St digest(Md, std::initializer_list<BV> parts, Bytes &out);
// out = HMAC(key, concatenated parts), full length.
St hmac(Md, BV key, std::initializer_list<BV> parts, Bytes &out);
// out = CMAC over Camellia (cam128 or cam256) with the key, 16 bytes.
St cmac(Blk, BV key, std::initializer_list<BV> parts, Bytes &out);

// Block encryption without padding; in.size() must be a multiple of the block size.
// cbc: iv (block size, may be null for zeros) is updated to the last ciphertext block.
St ecb(Blk, bool encrypt, BV key, BV in, uint8_t *out);
St cbc(Blk, bool encrypt, BV key, uint8_t *iv, BV in, uint8_t *out);

// Raw block encryption with feedback: B1 = E(key, first), B(i+1) = E(key, Bi); out is
// B1 | B2 | ... cut to outlen bytes. One key schedule for all blocks.
St ecb_feedback(Blk, BV key, BV first, size_t outlen, Bytes &out);

// RC4 keystream applied to in.
St rc4(BV key, BV in, uint8_t *out);

// PBKDF2 (PKCS#5 v2) with HMAC over the digest.
St pbkdf2(Md, BV password, BV salt, uint32_t iterations, uint8_t *out, size_t len);

// Random bytes from OpenSSL's default generator.
St random_bytes(uint8_t *out, size_t len);

} // namespace riv5c
