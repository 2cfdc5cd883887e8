// Raw primitives over OpenSSL 3 EVP: digests, HMAC, CMAC, block ciphers in ECB and CBC mode, RC4,
// PBKDF2 and the random generator. Everything runs in a private OpenSSL library context that holds
// the default provider and, when it loads, the legacy one (MD4 and RC4).
#pragma once

#include "secure.h"

#include <openssl/types.h>

#include <memory>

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

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const noexcept;
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const noexcept;
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX *c) const noexcept;
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A block cipher under one key in CBC mode without padding: in.size() a multiple of the block
// size; iv (block size) null for zeros, else used and replaced by the last ciphertext block.
// Single blocks under a zero vector are the raw block cipher.
class Cipher {
public:
    virtual ~Cipher() = default;
    virtual Blk blk() const noexcept = 0;
    virtual St cbc(bool encrypt, uint8_t *iv, BV in, uint8_t *out) = 0;
};

// The key in this thread's cipher contexts for the life of the object (its own contexts when
// the thread's are taken). The caller keeps the key bytes alive. When the object ends, the
// contexts it keyed are keyed again with zeros, so no key schedule stays behind.
class ScratchCipher final : public Cipher {
public:
    ScratchCipher(Blk b, BV key) noexcept : b_(b), key_(key) {}
    ~ScratchCipher() override;
    ScratchCipher(const ScratchCipher &) = delete;
    ScratchCipher &operator=(const ScratchCipher &) = delete;
    Blk blk() const noexcept override { return b_; }
    St cbc(bool encrypt, uint8_t *iv, BV in, uint8_t *out) override;

private:
    Blk b_;
    BV key_;
    EVP_CIPHER_CTX *ctx_[2] = {};  // [encrypt], keyed with key_
    uint8_t *chain_[2] = {};       // the last ciphertext block of each
    CipherCtx own_[2];             // when the thread's context was in use
    uint8_t own_chain_[2][16] = {};
};

// The key with cipher contexts of its own, each direction keyed on first use and kept; for keys
// used over and over. Not for use by two threads at once. Zeroed and freed with the object.
class OwnedCipher final : public Cipher {
public:
    OwnedCipher(Blk b, BV key);
    ~OwnedCipher() override;
    OwnedCipher(const OwnedCipher &) = delete;
    OwnedCipher &operator=(const OwnedCipher &) = delete;
    Blk blk() const noexcept override { return b_; }
    St cbc(bool encrypt, uint8_t *iv, BV in, uint8_t *out) override;

private:
    Blk b_;
    uint8_t key_[32] = {};
    size_t len_ = 0;
    CipherCtx ctx_[2];
    uint8_t chain_[2][16] = {};
};

// B1 = E(first), B(i+1) = E(Bi) into out (len a multiple of the block size).
St ecb_feedback_into(Cipher &c, BV first, uint8_t *out, size_t len);
St ecb_feedback_into(Blk b, BV key, BV first, uint8_t *out, size_t len);

// A message authentication code under one key: out gets size() bytes.
class Mac {
public:
    virtual ~Mac() = default;
    virtual size_t size() const noexcept = 0;
    virtual St mac(std::initializer_list<BV> parts, uint8_t *out) = 0;
};

// HMAC with a key used once or twice: computed in this thread's digest context, leaving no
// keyed state behind. The caller keeps the key bytes alive.
class HmacOnce final : public Mac {
public:
    HmacOnce(Md m, BV key) noexcept : m_(m), key_(key) {}
    size_t size() const noexcept override { return md_size(m_); }
    St mac(std::initializer_list<BV> parts, uint8_t *out) override;

private:
    Md m_;
    BV key_;
};

// HMAC with the key's inner and outer digest states computed once; each MAC starts from copies
// of them. Safe to use from several threads at once. Freed (and zeroed) with the object.
class HmacKeyed final : public Mac {
public:
    // status() tells whether the states could be set up.
    HmacKeyed(Md m, BV key);
    St status() const noexcept { return st_; }
    size_t size() const noexcept override { return md_size(m_); }
    St mac(std::initializer_list<BV> parts, uint8_t *out) override;

private:
    Md m_;
    St st_ = St::internal;
    MdCtx inner_, outer_;
};

// CMAC over Camellia (cam128 or cam256). The caller keeps the key bytes alive.
class CmacOnce final : public Mac {
public:
    CmacOnce(Blk b, BV key) noexcept : b_(b), key_(key) {}
    size_t size() const noexcept override { return 16; }
    St mac(std::initializer_list<BV> parts, uint8_t *out) override;

private:
    Blk b_;
    BV key_;
};

// CMAC over Camellia with a context keyed once and started afresh for each MAC; for keys used
// over and over. Not for use by two threads at once. Freed (and cleansed) with the object.
class CmacKeyed final : public Mac {
public:
    // status() tells whether the context could be set up.
    CmacKeyed(Blk b, BV key);
    St status() const noexcept { return st_; }
    size_t size() const noexcept override { return 16; }
    St mac(std::initializer_list<BV> parts, uint8_t *out) override;

private:
    St st_ = St::internal;
    MacCtx ctx_;
};

} // namespace riv5c
