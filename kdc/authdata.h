// The authorization-data chain's shared pieces: merging lists into a ticket, the tests for
// KDC-issued and AD-MANDATORY-FOR-KDC elements, and the signed delegation path's system.
#ifndef KDC_AUTHDATA_H
#define KDC_AUTHDATA_H

#include "kdc_util.h"

// Moves the elements of *in behind those of *out (copying them first with `copy`; freeing the
// KDC-issued ones instead with `drop_kdc_issued`). *in is consumed unless `copy` is set.
riv5_error_code merge_authdata(riv5_context ctx, riv5_authdata **in, riv5_authdata ***out,
                               bool copy, bool drop_kdc_issued);
// KDC-issued: of type 4, 128 or 512 (or an AD-IF-RELEVANT container of one); `wanted` 0 = any.
bool is_kdc_issued_authdatum(riv5_context ctx, const riv5_authdata *ad, riv5_authdatatype wanted);
bool has_kdc_issued_authdata(riv5_context ctx, riv5_authdata *const *list,
                             riv5_authdatatype wanted);
bool has_mandatory_for_kdc_authdata(riv5_context ctx, riv5_authdata *const *list);

// Whether the database module signed authorization data for the request in progress (its sign
// hook answered something other than "not supported"); the signed-path system trusts a lone PAC
// only then.
extern bool kdc_authdata_db_signs;

// The "signedpath" system: verifies the presented ticket's signed path and makes the reply's.
riv5_error_code handle_signedpath_authdata(riv5_context ctx, unsigned int flags,
                                           riv5_db_entry *client, riv5_db_entry *server,
                                           riv5_db_entry *krbtgt, riv5_keyblock *client_key,
                                           riv5_keyblock *server_key, riv5_keyblock *krbtgt_key,
                                           riv5_data *req_pkt, riv5_kdc_req *request,
                                           riv5_const_principal for_user_princ,
                                           riv5_enc_tkt_part *enc_tkt_request,
                                           riv5_enc_tkt_part *enc_tkt_reply);
// The delegation path of a ticket's signed path; *valid is false without exactly one valid path.
riv5_error_code verify_ad_signedpath(riv5_context ctx, riv5_db_entry *krbtgt,
                                     riv5_keyblock *krbtgt_key,
                                     const riv5_enc_tkt_part *enc_tkt_part,
                                     riv5_principal **delegated, bool *valid);
riv5_error_code make_ad_signedpath(riv5_context ctx, riv5_const_principal for_user_princ,
                                   riv5_const_principal append, riv5_db_entry *krbtgt,
                                   riv5_keyblock *krbtgt_key, riv5_principal *deleg_path,
                                   riv5_enc_tkt_part *enc_tkt_reply);

#endif
