// OpenSSL 3 primitives for the crypto library, all through EVP in a private library context.
#include "prim.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace riv5c {

void wipe(void *p, size_t n) noexcept {
    if (p != nullptr && n != 0)
        OPENSSL_cleanse(p, n);
}

Bytes concat(std::initializer_list<BV> parts) {
    size_t n = 0;
    for (BV p : parts)
        n += p.size();
    Bytes out;
    out.reserve(n);
    for (BV p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool ct_equal(BV a, BV b) noexcept {
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void CipherCtxFree::operator()(EVP_CIPHER_CTX *c) const noexcept { EVP_CIPHER_CTX_free(c); }
void MdCtxFree::operator()(EVP_MD_CTX *c) const noexcept { EVP_MD_CTX_free(c); }
void MacCtxFree::operator()(EVP_MAC_CTX *c) const noexcept { EVP_MAC_CTX_free(c); }

namespace {

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX *c) const noexcept { EVP_KDF_CTX_free(c); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// The algorithms, fetched once for the life of the process.
struct Ossl {
    OSSL_LIB_CTX *lib = nullptr;
    EVP_CIPHER *ecb[5] = {};
    EVP_CIPHER *cbc[5] = {};
    EVP_CIPHER *rc4 = nullptr;
    EVP_MD *md[5] = {};
    EVP_MAC *hmac = nullptr;
    EVP_MAC *cmac = nullptr;
    EVP_KDF *pbkdf2 = nullptr;
    bool legacy = false;
};

Ossl *load() {
    auto *o = new (std::nothrow) Ossl;
    if (o == nullptr)
        return nullptr;
    o->lib = OSSL_LIB_CTX_new();
    if (o->lib == nullptr)
        return o;
    OSSL_PROVIDER_load(o->lib, "default");
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(o->lib, "legacy");
    static const char *const ecb_names[5] = {"DES-EDE3-ECB", "AES-128-ECB", "AES-256-ECB",
                                             "CAMELLIA-128-ECB", "CAMELLIA-256-ECB"};
    static const char *const cbc_names[5] = {"DES-EDE3-CBC", "AES-128-CBC", "AES-256-CBC",
                                             "CAMELLIA-128-CBC", "CAMELLIA-256-CBC"};
    static const char *const md_names[5] = {"MD4", "MD5", "SHA1", "SHA256", "SHA384"};
    for (int i = 0; i < 5; i++) {
        o->ecb[i] = EVP_CIPHER_fetch(o->lib, ecb_names[i], nullptr);
        o->cbc[i] = EVP_CIPHER_fetch(o->lib, cbc_names[i], nullptr);
        o->md[i] = EVP_MD_fetch(o->lib, md_names[i], nullptr);
    }
    if (legacy != nullptr)
        o->rc4 = EVP_CIPHER_fetch(o->lib, "RC4", nullptr);
    o->hmac = EVP_MAC_fetch(o->lib, "HMAC", nullptr);
    o->cmac = EVP_MAC_fetch(o->lib, "CMAC", nullptr);
    o->pbkdf2 = EVP_KDF_fetch(o->lib, "PBKDF2", nullptr);
    o->legacy = legacy != nullptr && o->rc4 != nullptr && o->md[0] != nullptr;
    ERR_clear_error();
    return o;
}

const Ossl &ossl() {
    static std::once_flag once;
    static Ossl *o = nullptr;
    static Ossl empty;
    std::call_once(once, [] { o = load(); });
    return o != nullptr ? *o : empty;
}

const char *md_name(Md m) {
    static const char *const names[5] = {"MD4", "MD5", "SHA1", "SHA256", "SHA384"};
    return names[int(m)];
}

St fail() {
    ERR_clear_error();
    return St::internal;
}

} // namespace

size_t md_size(Md m) noexcept {
    switch (m) {
    case Md::md4:
    case Md::md5:
        return 16;
    case Md::sha1:
        return 20;
    case Md::sha256:
        return 32;
    case Md::sha384:
        return 48;
    }
    return 0;
}

size_t blk_size(Blk b) noexcept { return b == Blk::des3 ? 8 : 16; }

size_t blk_keylen(Blk b) noexcept {
    switch (b) {
    case Blk::des3:
        return 24;
    case Blk::aes128:
    case Blk::cam128:
        return 16;
    case Blk::aes256:
    case Blk::cam256:
        return 32;
    }
    return 0;
}

bool legacy_available() noexcept {
    try {
        return ossl().legacy;
    } catch (...) {
        return false;
    }
}

namespace {

size_t md_block(Md m) noexcept { return m == Md::sha384 ? 128 : 64; }

// This thread's digest context for each digest: digests and HMACs run in it from start to
// finish, so one per thread is enough. It ends holding only a digest output.
EVP_MD_CTX *thread_md_ctx(Md m) {
    thread_local MdCtx ctxs[5];
    MdCtx &c = ctxs[int(m)];
    if (!c)
        c.reset(EVP_MD_CTX_new());
    return c.get();
}

St digest_into(Md m, std::initializer_list<BV> parts, uint8_t *out) {
    const EVP_MD *md = ossl().md[int(m)];
    if (md == nullptr)
        return St::internal;
    EVP_MD_CTX *ctx = thread_md_ctx(m);
    if (ctx == nullptr)
        return St::nomem;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1)
        return fail();
    for (BV p : parts)
        if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1)
            return fail();
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, out, &n) != 1 || n != md_size(m))
        return fail();
    return St::ok;
}

// The HMAC key block xor-ed with the inner (0x36) or outer (0x5c) pad; keys longer than the
// digest's block are hashed first.
St hmac_pad(Md m, BV key, uint8_t pad, uint8_t *block) {
    const size_t bs = md_block(m);
    std::memset(block, 0, bs);
    if (key.size() > bs) {
        St s = digest_into(m, {key}, block);
        if (s != St::ok)
            return s;
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }
    for (size_t i = 0; i < bs; i++)
        block[i] ^= pad;
    return St::ok;
}

// Zeroes a stack buffer when the scope ends.
struct Wiper {
    void *p;
    size_t n;
    ~Wiper() { wipe(p, n); }
};

} // namespace

St digest(Md m, std::initializer_list<BV> parts, Bytes &out) {
    out.resize(md_size(m));
    return digest_into(m, parts, out.data());
}

St HmacOnce::mac(std::initializer_list<BV> parts, uint8_t *out) {
    const EVP_MD *md = ossl().md[int(m_)];
    if (md == nullptr)
        return St::internal;
    EVP_MD_CTX *ctx = thread_md_ctx(m_);
    if (ctx == nullptr)
        return St::nomem;
    const size_t bs = md_block(m_);
    uint8_t block[128], inner[64];
    Wiper w1{block, sizeof block}, w2{inner, sizeof inner};
    St s = hmac_pad(m_, key_, 0x36, block);
    if (s != St::ok)
        return s;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, block, bs) != 1)
        return fail();
    for (BV p : parts)
        if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1)
            return fail();
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, inner, &n) != 1 || n != md_size(m_))
        return fail();
    for (size_t i = 0; i < bs; i++)
        block[i] ^= 0x36 ^ 0x5c;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, block, bs) != 1 ||
        EVP_DigestUpdate(ctx, inner, n) != 1 || EVP_DigestFinal_ex(ctx, out, &n) != 1 || n != md_size(m_))
        return fail();
    return St::ok;
}

HmacKeyed::HmacKeyed(Md m, BV key) : m_(m) {
    const EVP_MD *md = ossl().md[int(m)];
    if (md == nullptr)
        return;
    inner_.reset(EVP_MD_CTX_new());
    outer_.reset(EVP_MD_CTX_new());
    if (!inner_ || !outer_) {
        st_ = St::nomem;
        return;
    }
    const size_t bs = md_block(m);
    uint8_t block[128];
    Wiper w{block, sizeof block};
    st_ = hmac_pad(m, key, 0x36, block);
    if (st_ != St::ok)
        return;
    if (EVP_DigestInit_ex2(inner_.get(), md, nullptr) != 1 || EVP_DigestUpdate(inner_.get(), block, bs) != 1) {
        st_ = fail();
        return;
    }
    for (size_t i = 0; i < bs; i++)
        block[i] ^= 0x36 ^ 0x5c;
    if (EVP_DigestInit_ex2(outer_.get(), md, nullptr) != 1 || EVP_DigestUpdate(outer_.get(), block, bs) != 1) {
        st_ = fail();
        return;
    }
    st_ = St::ok;
}

St HmacKeyed::mac(std::initializer_list<BV> parts, uint8_t *out) {
    if (st_ != St::ok)
        return st_;
    EVP_MD_CTX *ctx = thread_md_ctx(m_);
    if (ctx == nullptr)
        return St::nomem;
    uint8_t inner[64];
    Wiper w{inner, sizeof inner};
    if (EVP_MD_CTX_copy_ex(ctx, inner_.get()) != 1)
        return fail();
    for (BV p : parts)
        if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1)
            return fail();
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, inner, &n) != 1 || n != md_size(m_))
        return fail();
    if (EVP_MD_CTX_copy_ex(ctx, outer_.get()) != 1 || EVP_DigestUpdate(ctx, inner, n) != 1 ||
        EVP_DigestFinal_ex(ctx, out, &n) != 1 || n != md_size(m_))
        return fail();
    return St::ok;
}

St hmac(Md m, BV key, std::initializer_list<BV> parts, Bytes &out) {
    out.resize(md_size(m));
    HmacOnce h(m, key);
    return h.mac(parts, out.data());
}

namespace {

// An unkeyed CMAC context per Camellia size and thread with the cipher already chosen. Each
// MAC runs in a copy of it, which saves looking the cipher up by name every time; the copy,
// keyed, is freed (and cleansed) afterwards.
EVP_MAC_CTX *cmac_template(const Ossl &o, Blk b) {
    thread_local MacCtx templates[2];
    MacCtx &t = templates[b == Blk::cam128 ? 0 : 1];
    if (!t) {
        MacCtx c(EVP_MAC_CTX_new(o.cmac));
        if (!c)
            return nullptr;
        const char *cipher = b == Blk::cam128 ? "CAMELLIA-128-CBC" : "CAMELLIA-256-CBC";
        OSSL_PARAM params[2] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>(cipher), 0),
            OSSL_PARAM_construct_end()};
        // Keyed with zeros: only an initialised context can be copied.
        static const uint8_t zero[32] = {0};
        if (EVP_MAC_CTX_set_params(c.get(), params) != 1 ||
            EVP_MAC_init(c.get(), zero, blk_keylen(b), nullptr) != 1)
            return nullptr;
        t = std::move(c);
    }
    return t.get();
}

} // namespace

St CmacOnce::mac(std::initializer_list<BV> parts, uint8_t *out) {
    const Ossl &o = ossl();
    if (o.cmac == nullptr || (b_ != Blk::cam128 && b_ != Blk::cam256) || key_.size() != blk_keylen(b_))
        return St::internal;
    EVP_MAC_CTX *t = cmac_template(o, b_);
    if (t == nullptr)
        return fail();
    MacCtx ctx(EVP_MAC_CTX_dup(t));
    if (!ctx)
        return St::nomem;
    if (EVP_MAC_init(ctx.get(), key_.data(), key_.size(), nullptr) != 1)
        return fail();
    for (BV p : parts)
        if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1)
            return fail();
    size_t n = 0;
    if (EVP_MAC_final(ctx.get(), out, &n, 16) != 1 || n != 16)
        return fail();
    return St::ok;
}

CmacKeyed::CmacKeyed(Blk b, BV key) {
    const Ossl &o = ossl();
    if (o.cmac == nullptr || (b != Blk::cam128 && b != Blk::cam256) || key.size() != blk_keylen(b))
        return;
    EVP_MAC_CTX *t = cmac_template(o, b);
    if (t == nullptr) {
        st_ = fail();
        return;
    }
    ctx_.reset(EVP_MAC_CTX_dup(t));
    if (!ctx_) {
        st_ = St::nomem;
        return;
    }
    if (EVP_MAC_init(ctx_.get(), key.data(), key.size(), nullptr) != 1) {
        ctx_.reset();
        st_ = fail();
        return;
    }
    st_ = St::ok;
}

St CmacKeyed::mac(std::initializer_list<BV> parts, uint8_t *out) {
    if (st_ != St::ok)
        return st_;
    // Without a key, initialising starts a new MAC under the key the context has.
    if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1)
        return fail();
    for (BV p : parts)
        if (!p.empty() && EVP_MAC_update(ctx_.get(), p.data(), p.size()) != 1)
            return fail();
    size_t n = 0;
    if (EVP_MAC_final(ctx_.get(), out, &n, 16) != 1 || n != 16)
        return fail();
    return St::ok;
}

St cmac(Blk b, BV key, std::initializer_list<BV> parts, Bytes &out) {
    out.resize(16);
    CmacOnce c(b, key);
    return c.mac(parts, out.data());
}

namespace {

// A CBC context for the block cipher and direction, keyless, padding off, zero vector.
CipherCtx new_cbc_ctx(Blk b, bool encrypt) {
    static const uint8_t zero[16] = {0};
    const EVP_CIPHER *c = ossl().cbc[int(b)];
    if (c == nullptr)
        return nullptr;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return nullptr;
    if (EVP_CipherInit_ex2(ctx.get(), c, nullptr, zero, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

// Whether keying a CBC context without a vector puts back the vector it was first given, as
// OpenSSL 3 does: keying then skips OpenSSL's costly look-up of the vector length. Found out
// once, by trying.
bool probe_rekey_restores_iv() {
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const uint8_t zero[16] = {0};
    CipherCtx c = new_cbc_ctx(Blk::aes128, true);
    if (!c)
        return false;
    uint8_t a[16], b[16];
    int n = 0;
    bool ok = EVP_CipherInit_ex2(c.get(), nullptr, key, nullptr, 1, nullptr) == 1 &&
              EVP_CipherUpdate(c.get(), a, &n, zero, 16) == 1 && n == 16 &&
              EVP_CipherInit_ex2(c.get(), nullptr, key, nullptr, 1, nullptr) == 1 &&
              EVP_CipherUpdate(c.get(), b, &n, zero, 16) == 1 && n == 16 && std::memcmp(a, b, 16) == 0;
    ERR_clear_error();
    return ok;
}

bool rekey_restores_iv() {
    static const bool yes = probe_rekey_restores_iv();
    return yes;
}

// Keys ctx (a CBC context made by new_cbc_ctx); its vector is zero afterwards.
bool key_ctx(EVP_CIPHER_CTX *ctx, bool encrypt, const uint8_t *key) {
    static const uint8_t zero[16] = {0};
    if (EVP_CipherInit_ex2(ctx, nullptr, key, rekey_restores_iv() ? nullptr : zero, encrypt ? 1 : 0,
                           nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// CBC over a keyed context without setting its vector again (which costs OpenSSL a good deal
// per call): the context goes on from chain, the last ciphertext block it handled, and the
// first block is corrected by chain xor iv, since E(P1 xor chain) with P1 replaced by
// P1 xor chain xor iv is E(P1 xor iv), and likewise for decryption. chain is kept up to date.
St run_cbc(EVP_CIPHER_CTX *ctx, uint8_t *chain, Blk b, bool encrypt, uint8_t *iv, BV in, uint8_t *out) {
    const size_t bs = blk_size(b);
    const size_t len = in.size();
    if (len % bs != 0)
        return St::internal;
    if (len > size_t(INT32_MAX))
        return St::bad_msize;
    if (len == 0)
        return St::ok;
    uint8_t fix[16];
    for (size_t i = 0; i < bs; i++)
        fix[i] = uint8_t(chain[i] ^ (iv != nullptr ? iv[i] : 0));
    int n = 0;
    if (encrypt) {
        if (out != in.data())
            std::memmove(out, in.data(), len);
        for (size_t i = 0; i < bs; i++)
            out[i] ^= fix[i];
        if (EVP_CipherUpdate(ctx, out, &n, out, int(len)) != 1 || size_t(n) != len)
            return fail();
        std::memcpy(chain, out + len - bs, bs);
    } else {
        uint8_t last[16];
        std::memcpy(last, in.data() + len - bs, bs); // in and out may be the same buffer
        if (EVP_CipherUpdate(ctx, out, &n, in.data(), int(len)) != 1 || size_t(n) != len)
            return fail();
        for (size_t i = 0; i < bs; i++)
            out[i] ^= fix[i];
        std::memcpy(chain, last, bs);
    }
    if (iv != nullptr)
        std::memcpy(iv, chain, bs);
    return St::ok;
}

// This thread's CBC contexts per block cipher and direction, the chain of each, and whether a
// ScratchCipher holds each one.
struct ThreadCiphers {
    CipherCtx ctx[5][2];
    uint8_t chain[5][2][16] = {};
    bool busy[5][2] = {};
};

ThreadCiphers &thread_ciphers() {
    thread_local ThreadCiphers t;
    return t;
}

} // namespace

ScratchCipher::~ScratchCipher() {
    static const uint8_t zero[32] = {0};
    ThreadCiphers &t = thread_ciphers();
    for (int d = 0; d < 2; d++) {
        if (ctx_[d] == nullptr || own_[d])
            continue;
        // Replace the key schedule; should that fail, drop the context instead.
        if (!key_ctx(ctx_[d], d == 1, zero))
            t.ctx[int(b_)][d].reset();
        t.busy[int(b_)][d] = false;
    }
}

St ScratchCipher::cbc(bool encrypt, uint8_t *iv, BV in, uint8_t *out) {
    if (key_.size() != blk_keylen(b_))
        return St::internal;
    const int d = encrypt ? 1 : 0;
    ThreadCiphers &t = thread_ciphers();
    if (ctx_[d] == nullptr) {
        CipherCtx &slot = t.ctx[int(b_)][d];
        if (!t.busy[int(b_)][d]) {
            if (!slot)
                slot = new_cbc_ctx(b_, encrypt);
            if (!slot || !key_ctx(slot.get(), encrypt, key_.data())) {
                slot.reset();
                return St::internal;
            }
            t.busy[int(b_)][d] = true;
            ctx_[d] = slot.get();
            chain_[d] = t.chain[int(b_)][d];
        } else {
            own_[d] = new_cbc_ctx(b_, encrypt);
            if (!own_[d] || !key_ctx(own_[d].get(), encrypt, key_.data())) {
                own_[d].reset();
                return St::internal;
            }
            ctx_[d] = own_[d].get();
            chain_[d] = own_chain_[d];
        }
        std::memset(chain_[d], 0, 16);
    }
    St s = run_cbc(ctx_[d], chain_[d], b_, encrypt, iv, in, out);
    if (s != St::ok) {
        // The context's state is unknown now: give it up.
        if (own_[d])
            own_[d].reset();
        else {
            t.ctx[int(b_)][d].reset();
            t.busy[int(b_)][d] = false;
        }
        ctx_[d] = nullptr;
    }
    return s;
}

OwnedCipher::OwnedCipher(Blk b, BV key) : b_(b) {
    if (key.size() <= sizeof key_) {
        std::memcpy(key_, key.data(), key.size());
        len_ = key.size();
    }
}

OwnedCipher::~OwnedCipher() { wipe(key_, sizeof key_); }

St OwnedCipher::cbc(bool encrypt, uint8_t *iv, BV in, uint8_t *out) {
    if (len_ != blk_keylen(b_))
        return St::internal;
    const int d = encrypt ? 1 : 0;
    if (!ctx_[d]) {
        CipherCtx c = new_cbc_ctx(b_, encrypt);
        if (!c || !key_ctx(c.get(), encrypt, key_))
            return St::internal;
        ctx_[d] = std::move(c);
        std::memset(chain_[d], 0, sizeof chain_[d]);
    }
    St s = run_cbc(ctx_[d].get(), chain_[d], b_, encrypt, iv, in, out);
    if (s != St::ok)
        ctx_[d].reset(); // keyed afresh next time
    return s;
}

St ecb(Blk b, bool encrypt, BV key, BV in, uint8_t *out) {
    const size_t bs = blk_size(b);
    if (key.size() != blk_keylen(b) || in.size() % bs != 0)
        return St::internal;
    ScratchCipher c(b, key);
    for (size_t off = 0; off < in.size(); off += bs) {
        St s = c.cbc(encrypt, nullptr, in.subspan(off, bs), out + off);
        if (s != St::ok)
            return s;
    }
    return St::ok;
}

St cbc(Blk b, bool encrypt, BV key, uint8_t *iv, BV in, uint8_t *out) {
    if (key.size() != blk_keylen(b) || in.size() % blk_size(b) != 0)
        return St::internal;
    ScratchCipher c(b, key);
    return c.cbc(encrypt, iv, in, out);
}

St ecb_feedback(Blk b, BV key, BV first, size_t outlen, Bytes &out) {
    const size_t bs = blk_size(b);
    if (key.size() != blk_keylen(b) || first.size() != bs)
        return St::internal;
    const size_t nblocks = (outlen + bs - 1) / bs;
    out.assign(nblocks * bs, 0);
    St s = ecb_feedback_into(b, key, first, out.data(), out.size());
    if (s == St::ok)
        out.resize(outlen);
    return s;
}

St ecb_feedback_into(Cipher &c, BV first, uint8_t *out, size_t len) {
    // CBC over zero blocks with the first block as the vector: each block is the encryption of
    // the block before it.
    const size_t bs = blk_size(c.blk());
    if (first.size() != bs || len % bs != 0)
        return St::internal;
    uint8_t iv[16];
    std::memcpy(iv, first.data(), bs);
    std::memset(out, 0, len);
    return c.cbc(true, iv, BV(out, len), out);
}

St ecb_feedback_into(Blk b, BV key, BV first, uint8_t *out, size_t len) {
    ScratchCipher c(b, key);
    return ecb_feedback_into(c, first, out, len);
}

St rc4(BV key, BV in, uint8_t *out) {
    const Ossl &o = ossl();
    if (o.rc4 == nullptr)
        return St::bad_enctype;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return St::nomem;
    if (EVP_CipherInit_ex2(ctx.get(), o.rc4, nullptr, nullptr, 1, nullptr) != 1)
        return fail();
    if (EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key.size())) != 1)
        return fail();
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nullptr, 1, nullptr) != 1)
        return fail();
    int n1 = 0, n2 = 0;
    if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &n1, in.data(), int(in.size())) != 1)
        return fail();
    if (EVP_CipherFinal_ex(ctx.get(), out + n1, &n2) != 1)
        return fail();
    return size_t(n1 + n2) == in.size() ? St::ok : St::internal;
}

St pbkdf2(Md m, BV password, BV salt, uint32_t iterations, uint8_t *out, size_t len) {
    const Ossl &o = ossl();
    if (o.pbkdf2 == nullptr || iterations == 0)
        return St::internal;
    KdfCtx ctx(EVP_KDF_CTX_new(o.pbkdf2));
    if (!ctx)
        return St::nomem;
    static uint8_t empty[1] = {0};
    uint64_t iter = iterations;
    int pkcs5 = 1; // no SP 800-132 lower bounds on salt length and iterations
    OSSL_PARAM params[6] = {
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_PASSWORD,
            password.empty() ? empty : const_cast<uint8_t *>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          salt.empty() ? empty : const_cast<uint8_t *>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(md_name(m)), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end()};
    if (EVP_KDF_derive(ctx.get(), out, len, params) != 1)
        return fail();
    return St::ok;
}

namespace {

// Each RAND_bytes call costs OpenSSL about as much as generating a few hundred bytes (and a
// getpid for its fork check), and the library asks for 8 to 32 at a time (confounders, session
// keys): a KDC request takes about a hundred bytes. Short requests are served from a per-thread
// buffer that one RAND_bytes call fills for some forty requests; a byte handed out is zeroed in the
// buffer at once, and what is left is zeroed when the thread ends. A forked child must never
// hand out its parent's bytes: every fork moves the generation on, and a buffer filled in an
// older generation is dropped.
constexpr size_t random_buffer_size = 4096;
constexpr size_t random_buffered_max = 64;

std::atomic<uint64_t> fork_generation{0};

void random_after_fork() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomBuffer {
    uint8_t bytes[random_buffer_size] = {};
    size_t left = 0; // the unused bytes are the last `left`
    uint64_t generation = 0;
    ~RandomBuffer() { wipe(bytes, sizeof bytes); }
};

} // namespace

St random_bytes(uint8_t *out, size_t len) {
    if (len == 0)
        return St::ok;
    if (len > size_t(INT32_MAX))
        return St::inval;
    if (len > random_buffered_max) {
        if (RAND_bytes(out, int(len)) != 1)
            return fail();
        return St::ok;
    }
    static const bool registered = pthread_atfork(nullptr, nullptr, random_after_fork) == 0;
    thread_local RandomBuffer rb;
    const uint64_t g = fork_generation.load(std::memory_order_relaxed);
    if (!registered || rb.generation != g) {
        wipe(rb.bytes, sizeof rb.bytes);
        rb.left = 0;
        rb.generation = g;
    }
    if (!registered) {
        // Without a fork handler a buffer could outlive a fork: no buffering then.
        if (RAND_bytes(out, int(len)) != 1)
            return fail();
        return St::ok;
    }
    if (rb.left < len) {
        wipe(rb.bytes, sizeof rb.bytes);
        rb.left = 0;
        if (RAND_bytes(rb.bytes, int(sizeof rb.bytes)) != 1)
            return fail();
        rb.left = sizeof rb.bytes;
    }
    uint8_t *p = rb.bytes + sizeof rb.bytes - rb.left;
    std::memcpy(out, p, len);
    wipe(p, len);
    rb.left -= len;
    return St::ok;
}

} // namespace riv5c
