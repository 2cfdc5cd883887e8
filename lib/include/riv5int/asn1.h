/*
 * riv5int/asn1.h: message-codec routines shared by the project's own libraries and programs
 * (not part of the public interface).
 */
#ifndef RIV5INT_ASN1_H
#define RIV5INT_ASN1_H

#include <riv5/codec.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/*
 * The exact received bytes of field [tag] of the SEQUENCE (or [APPLICATION n] SEQUENCE) in
 * `der`, as a view into `der` (no copy): the contents of the explicit context tag, that is the
 * complete inner element. `level` must be 1. ASN1_BAD_ID when the field is absent,
 * ASN1_MISPLACED_FIELD when the tags before it are not ascending, ASN1_BAD_FORMAT for a
 * primitive element where a constructed one belongs, ASN1_OVERRUN / ASN1_BAD_LENGTH /
 * ASN1_MISSING_EOC for lengths that do not fit the buffer.
 */
riv5_error_code riv5int_asn1_find_field(const riv5_data *der, int level, int tag,
                                        riv5_data *field);

/*
 * The bytes the PA-FOR-USER checksum covers: the name type as 4 bytes least significant first,
 * each component, the realm, the auth-package text. out->data is new memory.
 */
riv5_error_code riv5int_s4u_for_user_bytes(riv5_const_principal user,
                                           const riv5_data *auth_package, riv5_data *out);

/* The DER of an EncKDCRepPart under the given application tag (25 or 26). */
riv5_error_code riv5int_encode_enc_kdc_rep_part_tag(const riv5_enc_kdc_rep_part *rep,
                                                    int app_tag, riv5_data **code);

/*
 * Encrypts `plain` with `key` under `usage` into out->ciphertext (new memory; a previous
 * ciphertext is freed) and sets out->enctype; out->kvno is left alone. `state` may be null.
 */
riv5_error_code riv5int_encrypt_data(riv5_context ctx, const riv5_keyblock *key,
                                     riv5_keyusage usage, const riv5_data *state,
                                     const riv5_data *plain, riv5_enc_data *out);

/*
 * Decrypts `in` with `key` under `usage` into `plain` (new memory with a hidden NUL after it;
 * zero it before release). Integrity failure: RIV5KRB_AP_ERR_BAD_INTEGRITY.
 */
riv5_error_code riv5int_decrypt_data(riv5_context ctx, const riv5_keyblock *key,
                                     riv5_keyusage usage, const riv5_data *state,
                                     const riv5_enc_data *in, riv5_data *plain);

/* The count and the types of the direct elements of an AD-IF-RELEVANT element (free the array
 * with free). */
riv5_error_code riv5int_get_authdata_containee_types(riv5_context ctx,
                                                     const riv5_authdata *container,
                                                     unsigned int *nad_types,
                                                     riv5_authdatatype **ad_types);

/* Zeroes and releases the bytes of a decrypted plaintext. */
void riv5int_free_plaintext(riv5_data *plain);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_ASN1_H */
