// The pre-authentication framework: the table of systems (built-in rows and module rows), the
// module interface, the per-request records and the framework's entry points used by AS
// processing.
#ifndef KDC_PREAUTH_H
#define KDC_PREAUTH_H

#include "kdc_util.h"

#include <riv5int/plugin.h>

// ---- Module interface -------------------------------------------------------------------

struct preauth_rock;
typedef struct preauth_rock *riv5_kdcpreauth_rock;
typedef void *riv5_kdcpreauth_moddata;
typedef void *riv5_kdcpreauth_modreq;

struct riv5_kdcpreauth_callbacks_st;
typedef const struct riv5_kdcpreauth_callbacks_st *riv5_kdcpreauth_callbacks;

typedef void (*riv5_kdcpreauth_edata_respond_fn)(void *arg, riv5_error_code code,
                                                 riv5_pa_data *pa);
typedef void (*riv5_kdcpreauth_verify_respond_fn)(void *arg, riv5_error_code code,
                                                  riv5_kdcpreauth_modreq modreq,
                                                  riv5_pa_data **e_data,
                                                  riv5_authdata **authz_data);

typedef riv5_error_code (*riv5_kdcpreauth_init_fn)(riv5_context ctx,
                                                   riv5_kdcpreauth_moddata *moddata_out,
                                                   const char **realmnames);
typedef void (*riv5_kdcpreauth_fini_fn)(riv5_context ctx, riv5_kdcpreauth_moddata moddata);
typedef int (*riv5_kdcpreauth_flags_fn)(riv5_context ctx, riv5_preauthtype pa_type);
typedef void (*riv5_kdcpreauth_edata_fn)(riv5_context ctx, riv5_kdc_req *request,
                                         riv5_kdcpreauth_callbacks cb, riv5_kdcpreauth_rock rock,
                                         riv5_kdcpreauth_moddata moddata,
                                         riv5_preauthtype pa_type,
                                         riv5_kdcpreauth_edata_respond_fn respond, void *arg);
typedef void (*riv5_kdcpreauth_verify_fn)(riv5_context ctx, riv5_data *req_pkt,
                                          riv5_kdc_req *request,
                                          riv5_enc_tkt_part *enc_tkt_reply, riv5_pa_data *data,
                                          riv5_kdcpreauth_callbacks cb,
                                          riv5_kdcpreauth_rock rock,
                                          riv5_kdcpreauth_moddata moddata,
                                          riv5_kdcpreauth_verify_respond_fn respond, void *arg);
typedef riv5_error_code (*riv5_kdcpreauth_return_fn)(
    riv5_context ctx, riv5_pa_data *padata, riv5_data *req_pkt, riv5_kdc_req *request,
    riv5_kdc_rep *reply, riv5_keyblock *encrypting_key, riv5_pa_data **send_pa_out,
    riv5_kdcpreauth_callbacks cb, riv5_kdcpreauth_rock rock, riv5_kdcpreauth_moddata moddata,
    riv5_kdcpreauth_modreq modreq);
typedef void (*riv5_kdcpreauth_free_modreq_fn)(riv5_context ctx,
                                               riv5_kdcpreauth_moddata moddata,
                                               riv5_kdcpreauth_modreq modreq);
typedef riv5_error_code (*riv5_kdcpreauth_loop_fn)(riv5_context ctx,
                                                   riv5_kdcpreauth_moddata moddata,
                                                   verto_ctx *vctx);

// The operation table a module's init-vtable function fills (major version 1, minor 2).
struct riv5_kdcpreauth_vtable_st {
    const char *name;
    riv5_preauthtype *pa_type_list;
    riv5_kdcpreauth_init_fn init;
    riv5_kdcpreauth_fini_fn fini;
    riv5_kdcpreauth_flags_fn flags;
    riv5_kdcpreauth_edata_fn edata;
    riv5_kdcpreauth_verify_fn verify;
    riv5_kdcpreauth_return_fn return_padata;
    riv5_kdcpreauth_free_modreq_fn free_modreq;
    riv5_kdcpreauth_loop_fn loop;
};
typedef struct riv5_kdcpreauth_vtable_st *riv5_kdcpreauth_vtable;

// The callbacks through which modules reach request data (version 1).
struct riv5_kdcpreauth_callbacks_st {
    int vers;
    riv5_deltat (*max_time_skew)(riv5_context ctx, riv5_kdcpreauth_rock rock);
    riv5_error_code (*client_keys)(riv5_context ctx, riv5_kdcpreauth_rock rock,
                                   riv5_keyblock **keys_out);
    void (*free_keys)(riv5_context ctx, riv5_kdcpreauth_rock rock, riv5_keyblock *keys);
    riv5_data *(*request_body)(riv5_context ctx, riv5_kdcpreauth_rock rock);
    riv5_keyblock *(*fast_armor)(riv5_context ctx, riv5_kdcpreauth_rock rock);
    riv5_error_code (*get_string)(riv5_context ctx, riv5_kdcpreauth_rock rock, const char *key,
                                  char **value_out);
    void (*free_string)(riv5_context ctx, riv5_kdcpreauth_rock rock, char *string);
    void *(*client_entry)(riv5_context ctx, riv5_kdcpreauth_rock rock);
    verto_ctx *(*event_context)(riv5_context ctx, riv5_kdcpreauth_rock rock);
};

// Flag bits of a system.
inline constexpr int PREAUTH_FLAG_OFFER_TO_HW = 0x04;
inline constexpr int PREAUTH_FLAG_FAIL_FINAL = 0x08;
inline constexpr int PREAUTH_FLAG_PASS_FINAL = 0x10;
inline constexpr int PREAUTH_FLAG_SETS_REPLY_KEY = 0x20;
inline constexpr int PREAUTH_FLAG_NOT_OFFERED = 0x80;
inline constexpr int PREAUTH_FLAG_TYPED_EDATA = 0x100;

// ---- Per-request records ----------------------------------------------------------------

struct preauth_rock {
    riv5_kdc_req *request;
    riv5_data *inner_body;
    riv5_db_entry *client;
    riv5_key_data *client_key;
    kdc_rstate *rstate;
    verto_ctx *vctx;
    // A client key a mechanism decrypted while verifying, and the key data it came from; the
    // reply-key step takes it instead of decrypting the same key data again.
    const riv5_key_data *verified_key_data;
    riv5_keyblock verified_key;
};

// Hands a decrypted client key (its contents are taken) to the rest of the request.
void preauth_keep_client_key(riv5_context ctx, preauth_rock *rock, const riv5_key_data *kd,
                             riv5_keyblock *key);
// The kept key when it came from kd: moved into *out (true); otherwise false and *out untouched.
bool preauth_take_client_key(preauth_rock *rock, const riv5_key_data *kd, riv5_keyblock *out);
// Zeroes and frees a kept key.
void preauth_drop_client_key(riv5_context ctx, preauth_rock *rock);

struct padata_context;

// ---- Framework entry points -------------------------------------------------------------

void load_preauth_plugins(kdc_handle *handle, riv5_context ctx, verto_ctx *vctx);
void unload_preauth_plugins(riv5_context ctx);
// Whether the table is in place (start-up fails without it).
bool preauth_table_loaded();

riv5_error_code make_padata_context(riv5_context ctx, padata_context **out);
void free_padata_context(riv5_context ctx, padata_context *context);

using kdc_preauth_respond_fn = void (*)(void *arg, riv5_error_code code);
using kdc_hint_respond_fn = void (*)(void *arg);

void check_padata(riv5_context ctx, preauth_rock *rock, riv5_data *req_pkt,
                  riv5_kdc_req *request, riv5_enc_tkt_part *enc_tkt_reply,
                  padata_context **padata_context_slot, riv5_pa_data ***e_data,
                  riv5_boolean *typed_e_data, kdc_preauth_respond_fn respond, void *arg);
const char *missing_required_preauth(riv5_db_entry *client, riv5_db_entry *server,
                                     riv5_enc_tkt_part *enc_tkt_reply);
void get_preauth_hint_list(riv5_kdc_req *request, preauth_rock *rock, riv5_pa_data ***e_data_out,
                           kdc_hint_respond_fn respond, void *arg);
riv5_error_code return_padata(riv5_context ctx, preauth_rock *rock, riv5_data *req_pkt,
                              riv5_kdc_req *request, riv5_kdc_rep *reply,
                              riv5_keyblock *encrypting_key,
                              padata_context **padata_context_slot);
riv5_error_code return_enc_padata(riv5_context ctx, riv5_data *req_pkt, riv5_kdc_req *request,
                                  riv5_keyblock *reply_key, riv5_db_entry *server,
                                  riv5_enc_kdc_rep_part *reply_encpart, bool is_referral);
bool include_pac_p(riv5_context ctx, riv5_kdc_req *request);
riv5_error_code add_authorization_data(riv5_enc_tkt_part *enc_tkt_part, riv5_authdata **ad);

// The built-in modules.
riv5_error_code kdcpreauth_encrypted_challenge_initvt(riv5_context ctx, int maj_ver,
                                                      int min_ver, riv5_plugin_vtable vtable);
riv5_error_code kdcpreauth_encrypted_timestamp_initvt(riv5_context ctx, int maj_ver,
                                                      int min_ver, riv5_plugin_vtable vtable);

#endif
