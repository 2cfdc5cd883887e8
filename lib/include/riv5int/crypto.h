/*
 * riv5int/crypto.h: internal entry points of the cryptography library for our own libraries,
 * programs and tests: allocating encrypt/decrypt, mandatory checksums, default string-to-key
 * parameters, raw hashes and HMAC, the enctype table, and the derived-key cache.
 */
#ifndef RIV5INT_CRYPTO_H
#define RIV5INT_CRYPTO_H

#include <stddef.h>

#include <riv5/crypto.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

riv5_error_code riv5int_c_mandatory_cksumtype(riv5_context, riv5_enctype, riv5_cksumtype *out);
/* The default string-to-key parameters (4 bytes for AES and Camellia, empty otherwise);
 * params->data allocated (null when empty). */
riv5_error_code riv5int_c_default_s2kparams(riv5_context, riv5_enctype, riv5_data *params);

/* Allocating forms: out->ciphertext (resp. plain) is allocated; enctype set, kvno 0. */
riv5_error_code riv5int_c_encrypt_alloc(riv5_context, const riv5_keyblock *key, riv5_keyusage usage,
                                        const riv5_data *plain, riv5_enc_data *out);
riv5_error_code riv5int_c_decrypt_alloc(riv5_context, const riv5_keyblock *key, riv5_keyusage usage,
                                        const riv5_enc_data *in, riv5_data *plain);

/* Encryption with a given confounder (its length the enctype's confounder length), so tests
 * can check published vectors byte for byte. Not in the library: the crypto tests build it
 * from the library's objects (lib/crypto/tests/confounder.cc). */
riv5_error_code riv5int_c_encrypt_with_confounder(riv5_context, const riv5_keyblock *key,
                                                  riv5_keyusage usage, const riv5_data *state,
                                                  const riv5_data *confounder,
                                                  const riv5_data *input, riv5_enc_data *out);

/* Raw hashes and HMAC. alg: one of the RIV5INT_HASH_* values. out->data is allocated with the
 * full digest length, then cut to n bytes when 0 < n < that length. */
#define RIV5INT_HASH_MD5 1
#define RIV5INT_HASH_SHA1 2
#define RIV5INT_HASH_SHA256 3
#define RIV5INT_HASH_SHA384 4
#define RIV5INT_HASH_MD4 5
riv5_error_code riv5int_hash(int alg, const riv5_data *in, size_t n, riv5_data *out);
riv5_error_code riv5int_hmac(int alg, const riv5_keyblock *key, const riv5_data *in, size_t n,
                             riv5_data *out);

/* TRUE when MD4 and RC4 could be loaded (OpenSSL's legacy provider). */
riv5_boolean riv5int_c_legacy_available(void);

/* The enctype table, names-only entries included, in enctype order. */
struct riv5int_enctype_info {
    riv5_enctype enctype;
    const char *name;        /* canonical name */
    size_t keybytes;         /* random-to-key input length */
    size_t keylength;        /* key length */
    riv5_boolean weak;       /* RFC 6649 */
    riv5_boolean names_only; /* known by name and size, no cryptography */
    riv5_cksumtype cksumtype;
};
const struct riv5int_enctype_info *riv5int_c_enctype_table(size_t *count);

/* Derived-key cache: keeps the keys derived from a base key per usage (Ke, Ki, Kc) for up to
 * `entries` derivations, least recently used dropped first; 0 turns it off and zeroes it.
 * Off by default. */
riv5_error_code riv5int_c_set_derived_key_cache(size_t entries);
void riv5int_c_clear_derived_key_cache(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_CRYPTO_H */
