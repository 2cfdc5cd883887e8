/*
 * riv5/crypto.h: the cryptography library (libriv5crypto): enctype and checksum queries,
 * keyblock, checksum and cipher-state helpers, encryption, checksums, string-to-key and
 * random-to-key, random numbers, PRF, PRF+ and KRB-FX-CF2, and the key usage numbers.
 *
 * Records passed in are never kept; everything returned is malloc memory, released with the
 * matching free routine, which zeroes it first.
 */
#ifndef RIV5_CRYPTO_H
#define RIV5_CRYPTO_H

#include <stddef.h>

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Key usages -------------------------------------------------------------------------- */

#define RIV5_KEYUSAGE_AS_REQ_PA_ENC_TS 1
#define RIV5_KEYUSAGE_KDC_REP_TICKET 2
#define RIV5_KEYUSAGE_AS_REP_ENCPART 3
#define RIV5_KEYUSAGE_TGS_REQ_AD_SESSKEY 4
#define RIV5_KEYUSAGE_TGS_REQ_AD_SUBKEY 5
#define RIV5_KEYUSAGE_TGS_REQ_AUTH_CKSUM 6
#define RIV5_KEYUSAGE_TGS_REQ_AUTH 7
#define RIV5_KEYUSAGE_TGS_REP_ENCPART_SESSKEY 8
#define RIV5_KEYUSAGE_TGS_REP_ENCPART_SUBKEY 9
#define RIV5_KEYUSAGE_AP_REQ_AUTH_CKSUM 10
#define RIV5_KEYUSAGE_AP_REQ_AUTH 11
#define RIV5_KEYUSAGE_AP_REP_ENCPART 12
#define RIV5_KEYUSAGE_KRB_PRIV_ENCPART 13
#define RIV5_KEYUSAGE_KRB_CRED_ENCPART 14
#define RIV5_KEYUSAGE_KRB_SAFE_CKSUM 15
#define RIV5_KEYUSAGE_APP_DATA_CKSUM 17
#define RIV5_KEYUSAGE_GSS_ACCEPTOR_SEAL 22
#define RIV5_KEYUSAGE_GSS_ACCEPTOR_SIGN 23
#define RIV5_KEYUSAGE_GSS_INITIATOR_SEAL 24
#define RIV5_KEYUSAGE_GSS_INITIATOR_SIGN 25
#define RIV5_KEYUSAGE_PA_S4U_X509_USER_REQUEST 26
#define RIV5_KEYUSAGE_PA_S4U_X509_USER_REPLY 27
#define RIV5_KEYUSAGE_FAST_REQ_CHKSUM 50
#define RIV5_KEYUSAGE_FAST_ENC 51
#define RIV5_KEYUSAGE_FAST_REP 52
#define RIV5_KEYUSAGE_FAST_FINISHED 53
#define RIV5_KEYUSAGE_ENC_CHALLENGE_CLIENT 54
#define RIV5_KEYUSAGE_ENC_CHALLENGE_KDC 55
#define RIV5_KEYUSAGE_AD_KDCISSUED_CKSUM 19
#define RIV5_KEYUSAGE_AS_REQ 56
#define RIV5_KEYUSAGE_CAMMAC 64
#define RIV5_KEYUSAGE_AD_SIGNEDPATH (-21)

/* ---- Enctype and checksum queries -------------------------------------------------------- */

/* TRUE for the enctypes this library can compute with: 16, 17, 18, 19, 20, 25, 26, and 23 when
 * MD4 and RC4 are available. FALSE for names-only (1, 2, 3, 6, 24) and unknown numbers. */
riv5_boolean riv5_c_valid_enctype(riv5_enctype);
/* TRUE for the weak enctypes 1, 2, 3, 6, 24. */
riv5_boolean riv5_c_weak_enctype(riv5_enctype);
/* *similar when equal or both single DES (1, 2, 3); unknown number: RIV5_BAD_ENCTYPE. */
riv5_error_code riv5_c_enctype_compare(riv5_context, riv5_enctype e1, riv5_enctype e2,
                                       riv5_boolean *similar);
riv5_boolean riv5_c_valid_cksumtype(riv5_cksumtype);
riv5_boolean riv5_c_is_keyed_cksum(riv5_cksumtype);
riv5_boolean riv5_c_is_coll_proof_cksum(riv5_cksumtype);
riv5_error_code riv5_c_keylengths(riv5_context, riv5_enctype, size_t *keybytes, size_t *keylength);
riv5_error_code riv5_c_block_size(riv5_context, riv5_enctype, size_t *blocksize);
riv5_error_code riv5_c_encrypt_length(riv5_context, riv5_enctype, size_t inputlen, size_t *length);
/* type: RIV5_CRYPTO_TYPE_HEADER, _PADDING, _TRAILER or _CHECKSUM. */
riv5_error_code riv5_c_crypto_length(riv5_context, riv5_enctype, int type, unsigned int *size);
riv5_error_code riv5_c_checksum_length(riv5_context, riv5_cksumtype, size_t *length);
riv5_error_code riv5_c_prf_length(riv5_context, riv5_enctype, size_t *length);

/* ---- Keyblock, checksum and cipher-state helpers ----------------------------------------- */

/* A keyblock with length zeroed bytes (0: the enctype's key length). */
riv5_error_code riv5_init_keyblock(riv5_context, riv5_enctype, size_t length, riv5_keyblock **out);
riv5_error_code riv5_copy_keyblock(riv5_context, const riv5_keyblock *from, riv5_keyblock **to);
riv5_error_code riv5_copy_keyblock_contents(riv5_context, const riv5_keyblock *from,
                                            riv5_keyblock *to);
void riv5_free_keyblock(riv5_context, riv5_keyblock *);
void riv5_free_keyblock_contents(riv5_context, riv5_keyblock *);
riv5_error_code riv5_copy_checksum(riv5_context, const riv5_checksum *from, riv5_checksum **to);
void riv5_free_checksum(riv5_context, riv5_checksum *);
void riv5_free_checksum_contents(riv5_context, riv5_checksum *);
void riv5_free_enc_data_contents(riv5_context, riv5_enc_data *);
/* A fresh cipher state for the key's enctype (16 zero bytes for 17-20, 25, 26; 8 for 16; empty
 * for 23). Release with riv5_c_free_state. */
riv5_error_code riv5_c_init_state(riv5_context, const riv5_keyblock *key, riv5_keyusage usage,
                                  riv5_data *state);
riv5_error_code riv5_c_free_state(riv5_context, const riv5_keyblock *key, riv5_data *state);

/* ---- Encryption --------------------------------------------------------------------------- */

/* out->ciphertext is caller-allocated: length in = capacity, out = used. state null: the
 * initial state; otherwise used and updated in place. */
riv5_error_code riv5_c_encrypt(riv5_context, const riv5_keyblock *key, riv5_keyusage usage,
                               const riv5_data *state, const riv5_data *input, riv5_enc_data *out);
/* out is caller-allocated with at least the ciphertext's length; out->length becomes the
 * plaintext length. Integrity failure: RIV5KRB_AP_ERR_BAD_INTEGRITY. */
riv5_error_code riv5_c_decrypt(riv5_context, const riv5_keyblock *key, riv5_keyusage usage,
                               const riv5_data *state, const riv5_enc_data *input, riv5_data *out);

/* ---- Checksums ---------------------------------------------------------------------------- */

/* type 0: the mandatory checksum of the key's enctype. cksum->contents is allocated. */
riv5_error_code riv5_c_make_checksum(riv5_context, riv5_cksumtype type, const riv5_keyblock *key,
                                     riv5_keyusage usage, const riv5_data *input,
                                     riv5_checksum *cksum);
riv5_error_code riv5_c_verify_checksum(riv5_context, const riv5_keyblock *key, riv5_keyusage usage,
                                       const riv5_data *data, const riv5_checksum *cksum,
                                       riv5_boolean *valid);

/* ---- String-to-key and random-to-key ------------------------------------------------------ */

riv5_error_code riv5_c_string_to_key(riv5_context, riv5_enctype, const riv5_data *password,
                                     const riv5_data *salt, riv5_keyblock *key);
riv5_error_code riv5_c_string_to_key_with_params(riv5_context, riv5_enctype,
                                                 const riv5_data *password, const riv5_data *salt,
                                                 const riv5_data *params, riv5_keyblock *key);
/* random->length must be the enctype's keybytes and key->length its key length, with contents
 * allocated by the caller. */
riv5_error_code riv5_c_random_to_key(riv5_context, riv5_enctype, riv5_data *random,
                                     riv5_keyblock *key);
riv5_error_code riv5_c_make_random_key(riv5_context, riv5_enctype, riv5_keyblock *key);

/* ---- Random numbers ----------------------------------------------------------------------- */

riv5_error_code riv5_c_random_make_octets(riv5_context, riv5_data *data);
/* Mixes the bytes into the generator; never replaces its state. */
riv5_error_code riv5_c_random_add_entropy(riv5_context, unsigned int source, const riv5_data *data);
riv5_error_code riv5_c_random_seed(riv5_context, riv5_data *data);
riv5_error_code riv5_c_random_os_entropy(riv5_context, int strong, int *success);

/* ---- PRF, PRF+ and KRB-FX-CF2 ------------------------------------------------------------- */

/* out->length must be riv5_c_prf_length; contents caller-allocated. */
riv5_error_code riv5_c_prf(riv5_context, const riv5_keyblock *key, const riv5_data *input,
                           riv5_data *out);
riv5_error_code riv5_c_prfplus(riv5_context, const riv5_keyblock *key, const riv5_data *input,
                               riv5_data *out);
riv5_error_code riv5_c_fx_cf2_simple(riv5_context, const riv5_keyblock *k1, const char *pepper1,
                                     const riv5_keyblock *k2, const char *pepper2,
                                     riv5_keyblock **out);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_CRYPTO_H */
