/*
 * riv5/authdata.h: authorization-data helpers: search, containers, KDC-issued elements, merge.
 */
#ifndef RIV5_AUTHDATA_H
#define RIV5_AUTHDATA_H

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Copies of every element of ad_type in either list, at top level or inside AD-IF-RELEVANT
 * containers up to 8 levels deep (containers that do not decode are skipped). *results is null
 * when nothing is found. */
riv5_error_code riv5_find_authdata(riv5_context ctx, riv5_authdata *const *ticket_authdata,
                                   riv5_authdata *const *ap_req_authdata,
                                   riv5_authdatatype ad_type, riv5_authdata ***results);
/* A one-element list holding an element of `type` whose contents are the DER of `authdata`. */
riv5_error_code riv5_encode_authdata_container(riv5_context ctx, riv5_authdatatype type,
                                               riv5_authdata *const *authdata,
                                               riv5_authdata ***container);
/* The inverse, for AD-IF-RELEVANT (1) and AD-MANDATORY-FOR-KDC (8); EINVAL for another type. */
riv5_error_code riv5_decode_authdata_container(riv5_context ctx, riv5_authdatatype type,
                                               const riv5_authdata *container,
                                               riv5_authdata ***authdata);
/* A deep copy of a, then b. */
riv5_error_code riv5_merge_authdata(riv5_context ctx, riv5_authdata *const *a,
                                    riv5_authdata *const *b, riv5_authdata ***out);
/* AD-KDCIssued with the key's mandatory checksum over the DER of the elements (usage 19). */
riv5_error_code riv5_make_authdata_kdc_issued(riv5_context ctx, const riv5_keyblock *key,
                                              riv5_const_principal issuer,
                                              riv5_authdata *const *authdata,
                                              riv5_authdata ***ad_kdcissued);
riv5_error_code riv5_verify_authdata_kdc_issued(riv5_context ctx, const riv5_keyblock *key,
                                                const riv5_authdata *ad_kdcissued,
                                                riv5_principal *issuer,
                                                riv5_authdata ***authdata);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_AUTHDATA_H */
