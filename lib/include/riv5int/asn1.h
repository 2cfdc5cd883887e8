/*
 * riv5int/asn1.h: message-codec routines shared by the project's own libraries and programs
 * (not part of the public interface).
 */
#ifndef RIV5INT_ASN1_H
#define RIV5INT_ASN1_H

#include <stddef.h>
#include <stdint.h>

#include <riv5/codec.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/*
 * The exact received bytes of field [tag] of the SEQUENCE (or [APPLICATION n] SEQUENCE) in
 * `der`, as a view into `der` (no copy): the contents of the explicit context tag, that is the
 * complete inner element. BER is read (indefinite and non-minimal lengths): the KDC checksums
 * request fields as the client sent them; for a tag with the indefinite length the field ends
 * before its end-of-contents octets. `level` must be 1. ASN1_BAD_ID when the field is absent,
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

/* ---- Pieces of the GSS-API mechanisms ------------------------------------------------- */

/*
 * OBJECT IDENTIFIER contents (the DER value octets, without identifier and length) from arcs
 * and back. Encoding: at least two arcs, the first 0-2, the second below 40 under 0 and 1;
 * EINVAL otherwise. Decoding refuses empty contents, a truncated last arc, non-minimal arcs
 * (a leading 0x80) and arcs above 2^64-1 (ASN1_BAD_FORMAT); *arcs is new memory (free).
 */
riv5_error_code riv5int_asn1_oid_encode(const uint64_t *arcs, size_t count, riv5_data *out);
riv5_error_code riv5int_asn1_oid_decode(const riv5_data *contents, uint64_t **arcs,
                                        size_t *count);

/*
 * The generic initial context token: 60 <length> 06 <length> <OID> <mechanism octets>, where
 * the mechanism octets are `prefix` followed by `body` (either may be empty). out->data is new
 * memory.
 */
riv5_error_code riv5int_asn1_gss_token_make(const riv5_data *mech_oid, const riv5_data *prefix,
                                            const riv5_data *body, riv5_data *out);
/*
 * Splits a generic initial context token into views of the OID contents and of the mechanism
 * octets. DER lengths only (definite, minimal), and the outer length must end exactly at the end
 * of `in`:
 * ASN1_BAD_ID when the first octet is not 0x60 or no OID follows, ASN1_BAD_LENGTH /
 * ASN1_OVERRUN / ASN1_BAD_FORMAT for lengths that do not fit.
 */
riv5_error_code riv5int_asn1_gss_token_read(const riv5_data *in, riv5_data *mech_oid,
                                            riv5_data *rest);

/*
 * Negotiation tokens (NegTokenInit under [0], NegTokenResp under [1]). Decoded fields are views
 * into the input; `mechs` alone is new memory (riv5int_asn1_free_negtoken).
 */
typedef struct riv5int_negtoken {
    int is_init;                 /* 1: NegTokenInit, 0: NegTokenResp */
    riv5_data mech_types_der;    /* init: the MechTypeList element as received (tag 30 on) */
    riv5_data *mechs;            /* init: the OID contents of each mechType */
    size_t nmechs;
    int neg_state;               /* resp: 0-3, or -1 when absent */
    riv5_data supported_mech;    /* resp: OID contents; length 0 when absent */
    int has_mech_token;          /* init mechToken / resp responseToken */
    riv5_data mech_token;
    int has_mic;
    riv5_data mic;
} riv5int_negtoken;

/* Decodes either token (after the generic framing for the initial token). Unknown context tags,
 * trailing bytes and BER lengths (indefinite or non-minimal): ASN1_BAD_FORMAT / ASN1_BAD_ID /
 * ASN1_BAD_LENGTH. */
riv5_error_code riv5int_asn1_decode_negtoken(const riv5_data *in, riv5int_negtoken *out);
void riv5int_asn1_free_negtoken(riv5int_negtoken *tok);
/* [0] NegTokenInit { mechTypes, mechToken (when has_mech_token) }; *mech_types_der gets a copy
 * of the MechTypeList DER (new memory) when not null. */
riv5_error_code riv5int_asn1_encode_negtoken_init(const riv5_data *mechs, size_t nmechs,
                                                  const riv5_data *mech_token,
                                                  riv5_data *mech_types_der, riv5_data *out);
/* [1] NegTokenResp; neg_state -1, a null supported_mech, token or mic leave the field out. */
riv5_error_code riv5int_asn1_encode_negtoken_resp(int neg_state,
                                                  const riv5_data *supported_mech,
                                                  const riv5_data *token, const riv5_data *mic,
                                                  riv5_data *out);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_ASN1_H */
