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

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const noexcept { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX *c) const noexcept { EVP_MAC_CTX_free(c); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX *c) const noexcept { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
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

St digest(Md m, std::initializer_list<BV> parts, Bytes &out) {
    const EVP_MD *md = ossl().md[int(m)];
    if (md == nullptr)
        return St::internal;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx)
        return St::nomem;
    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1)
        return fail();
    for (BV p : parts)
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1)
            return fail();
    out.resize(md_size(m));
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size())
        return fail();
    return St::ok;
}

namespace {

// An unkeyed HMAC context per digest and thread with the digest already chosen. Each MAC starts
// from a copy of it, which saves looking the digest up by name for every MAC.
EVP_MAC_CTX *hmac_template(const Ossl &o, Md m) {
    thread_local MacCtx templates[5];
    MacCtx &t = templates[int(m)];
    if (!t) {
        MacCtx c(EVP_MAC_CTX_new(o.hmac));
        if (!c)
            return nullptr;
        OSSL_PARAM params[2] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(md_name(m)), 0),
            OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(c.get(), params) != 1)
            return nullptr;
        t = std::move(c);
    }
    return t.get();
}

} // namespace

St hmac(Md m, BV key, std::initializer_list<BV> parts, Bytes &out) {
    const Ossl &o = ossl();
    if (o.hmac == nullptr || o.md[int(m)] == nullptr)
        return St::internal;
    EVP_MAC_CTX *t = hmac_template(o, m);
    if (t == nullptr)
        return fail();
    MacCtx ctx(EVP_MAC_CTX_dup(t));
    if (!ctx)
        return St::nomem;
    // OpenSSL refuses a null key pointer even for an empty key.
    static const uint8_t nokey[1] = {0};
    if (EVP_MAC_init(ctx.get(), key.empty() ? nokey : key.data(), key.size(), nullptr) != 1)
        return fail();
    for (BV p : parts)
        if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1)
            return fail();
    out.resize(md_size(m));
    size_t n = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size())
        return fail();
    return St::ok;
}

St cmac(Blk b, BV key, std::initializer_list<BV> parts, Bytes &out) {
    const Ossl &o = ossl();
    if (o.cmac == nullptr || (b != Blk::cam128 && b != Blk::cam256) || key.size() != blk_keylen(b))
        return St::internal;
    MacCtx ctx(EVP_MAC_CTX_new(o.cmac));
    if (!ctx)
        return St::nomem;
    const char *cipher = b == Blk::cam128 ? "CAMELLIA-128-CBC" : "CAMELLIA-256-CBC";
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>(cipher), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1)
        return fail();
    for (BV p : parts)
        if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1)
            return fail();
    out.resize(16);
    size_t n = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != 16)
        return fail();
    return St::ok;
}

namespace {

St run_cipher(const EVP_CIPHER *c, bool encrypt, BV key, const uint8_t *iv, BV in, uint8_t *out) {
    if (c == nullptr)
        return St::internal;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return St::nomem;
    if (EVP_CipherInit_ex2(ctx.get(), c, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1)
        return fail();
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n1 = 0, n2 = 0;
    if (!in.empty()) {
        if (in.size() > size_t(INT32_MAX))
            return St::bad_msize;
        if (EVP_CipherUpdate(ctx.get(), out, &n1, in.data(), int(in.size())) != 1)
            return fail();
    }
    if (EVP_CipherFinal_ex(ctx.get(), out + n1, &n2) != 1)
        return fail();
    if (size_t(n1 + n2) != in.size())
        return St::internal;
    return St::ok;
}

} // namespace

St ecb(Blk b, bool encrypt, BV key, BV in, uint8_t *out) {
    if (key.size() != blk_keylen(b) || in.size() % blk_size(b) != 0)
        return St::internal;
    return run_cipher(ossl().ecb[int(b)], encrypt, key, nullptr, in, out);
}

St cbc(Blk b, bool encrypt, BV key, uint8_t *iv, BV in, uint8_t *out) {
    size_t bs = blk_size(b);
    if (key.size() != blk_keylen(b) || in.size() % bs != 0)
        return St::internal;
    uint8_t zero[16] = {0};
    uint8_t next[16];
    if (iv != nullptr && !in.empty() && !encrypt)
        std::memcpy(next, in.data() + in.size() - bs, bs); // in and out may overlap
    St s = run_cipher(ossl().cbc[int(b)], encrypt, key, iv != nullptr ? iv : zero, in, out);
    if (s != St::ok)
        return s;
    if (iv != nullptr && !in.empty())
        std::memcpy(iv, encrypt ? out + in.size() - bs : next, bs);
    return St::ok;
}

St ecb_feedback(Blk b, BV key, BV first, size_t outlen, Bytes &out) {
    const size_t bs = blk_size(b);
    const EVP_CIPHER *c = ossl().ecb[int(b)];
    if (c == nullptr || key.size() != blk_keylen(b) || first.size() != bs)
        return St::internal;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return St::nomem;
    if (EVP_CipherInit_ex2(ctx.get(), c, key.data(), nullptr, 1, nullptr) != 1)
        return fail();
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    const size_t nblocks = (outlen + bs - 1) / bs;
    out.assign(nblocks * bs, 0);
    const uint8_t *in = first.data();
    for (size_t i = 0; i < nblocks; i++) {
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + i * bs, &n, in, int(bs)) != 1 || size_t(n) != bs)
            return fail();
        in = out.data() + i * bs;
    }
    out.resize(outlen);
    return St::ok;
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

St random_bytes(uint8_t *out, size_t len) {
    if (len == 0)
        return St::ok;
    if (len > size_t(INT32_MAX))
        return St::inval;
    if (RAND_bytes(out, int(len)) != 1)
        return fail();
    return St::ok;
}

} // namespace riv5c
