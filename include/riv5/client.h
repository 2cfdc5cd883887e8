/*
 * riv5/client.h: initial credentials (the AS exchange) with their options, and service
 * tickets through the TGS.
 */
#ifndef RIV5_CLIENT_H
#define RIV5_CLIENT_H

#include <riv5/ccache.h>
#include <riv5/codec.h>
#include <riv5/keytab.h>
#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* riv5_get_credentials options. */
#define RIV5_GC_USER_USER 1
#define RIV5_GC_CACHED 2
#define RIV5_GC_CANONICALIZE 4
#define RIV5_GC_NO_STORE 8
#define RIV5_GC_FORWARDABLE 16
#define RIV5_GC_NO_TRANSIT_CHECK 32
#define RIV5_GC_CONSTRAINED_DELEGATION 64

/* Options-object FAST flag. */
#define RIV5_GIC_OPT_FAST_REQUIRED 0x0001 /* RIV5_FAST_REQUIRED is an error code */

typedef struct _riv5_get_init_creds_opt riv5_get_init_creds_opt;

riv5_error_code riv5_get_init_creds_opt_alloc(riv5_context ctx, riv5_get_init_creds_opt **opt);
void riv5_get_init_creds_opt_free(riv5_context ctx, riv5_get_init_creds_opt *opt);
void riv5_get_init_creds_opt_set_tkt_life(riv5_get_init_creds_opt *opt, riv5_deltat life);
void riv5_get_init_creds_opt_set_renew_life(riv5_get_init_creds_opt *opt, riv5_deltat life);
void riv5_get_init_creds_opt_set_forwardable(riv5_get_init_creds_opt *opt, int forwardable);
void riv5_get_init_creds_opt_set_proxiable(riv5_get_init_creds_opt *opt, int proxiable);
void riv5_get_init_creds_opt_set_canonicalize(riv5_get_init_creds_opt *opt, int canonicalize);
void riv5_get_init_creds_opt_set_anonymous(riv5_get_init_creds_opt *opt, int anonymous);
void riv5_get_init_creds_opt_set_address_list(riv5_get_init_creds_opt *opt,
                                              riv5_address **addresses);
void riv5_get_init_creds_opt_set_etype_list(riv5_get_init_creds_opt *opt,
                                            riv5_enctype *etype_list, int etype_list_length);
void riv5_get_init_creds_opt_set_change_password_prompt(riv5_get_init_creds_opt *opt,
                                                        int prompt);
riv5_error_code riv5_get_init_creds_opt_set_fast_ccache_name(riv5_context ctx,
                                                             riv5_get_init_creds_opt *opt,
                                                             const char *name);
riv5_error_code riv5_get_init_creds_opt_set_fast_ccache(riv5_context ctx,
                                                        riv5_get_init_creds_opt *opt,
                                                        riv5_ccache ccache);
riv5_error_code riv5_get_init_creds_opt_set_fast_flags(riv5_context ctx,
                                                       riv5_get_init_creds_opt *opt,
                                                       riv5_flags flags);
riv5_error_code riv5_get_init_creds_opt_set_in_ccache(riv5_context ctx,
                                                      riv5_get_init_creds_opt *opt,
                                                      riv5_ccache ccache);
riv5_error_code riv5_get_init_creds_opt_set_out_ccache(riv5_context ctx,
                                                       riv5_get_init_creds_opt *opt,
                                                       riv5_ccache ccache);
riv5_error_code riv5_get_init_creds_opt_set_pa(riv5_context ctx, riv5_get_init_creds_opt *opt,
                                               const char *attr, const char *value);

riv5_error_code riv5_get_init_creds_password(riv5_context ctx, riv5_creds *creds,
                                             riv5_principal client, const char *password,
                                             riv5_prompter_fct prompter, void *data,
                                             riv5_deltat start_time,
                                             const char *in_tkt_service,
                                             riv5_get_init_creds_opt *opt);
riv5_error_code riv5_get_init_creds_keytab(riv5_context ctx, riv5_creds *creds,
                                           riv5_principal client, riv5_keytab keytab,
                                           riv5_deltat start_time, const char *in_tkt_service,
                                           riv5_get_init_creds_opt *opt);
riv5_error_code riv5_get_in_tkt_with_password(riv5_context ctx, riv5_flags options,
                                              riv5_address *const *addrs, riv5_enctype *ktypes,
                                              riv5_preauthtype *pre_auth_types,
                                              const char *password, riv5_ccache ccache,
                                              riv5_creds *creds, riv5_kdc_rep **ret_as_reply);
riv5_error_code riv5_get_in_tkt_with_keytab(riv5_context ctx, riv5_flags options,
                                            riv5_address *const *addrs, riv5_enctype *ktypes,
                                            riv5_preauthtype *pre_auth_types,
                                            riv5_keytab keytab, riv5_ccache ccache,
                                            riv5_creds *creds, riv5_kdc_rep **ret_as_reply);
/* The types of the prompts of the prompter call in progress; null outside one. */
riv5_prompt_type *riv5_get_prompt_types(riv5_context ctx);

riv5_error_code riv5_get_credentials(riv5_context ctx, riv5_flags options, riv5_ccache ccache,
                                     riv5_creds *in_creds, riv5_creds **out_creds);
/* S4U2Self: a ticket for in_creds->client (the user) to in_creds->server (the service, normally
 * the cache's principal) from the service's TGT. subject_cert must be null. */
riv5_error_code riv5_get_credentials_for_user(riv5_context ctx, riv5_flags options,
                                              riv5_ccache ccache, riv5_creds *in_creds,
                                              riv5_data *subject_cert, riv5_creds **out_creds);
/* S4U2Proxy: a ticket for the evidence ticket's client (in_creds->client) to in_creds->server. */
riv5_error_code riv5_get_credentials_for_proxy(riv5_context ctx, riv5_flags options,
                                               riv5_ccache ccache, riv5_creds *in_creds,
                                               riv5_ticket *evidence_tkt,
                                               riv5_creds **out_creds);
/* A forwarded TGT of the client realm (FORWARDED, and FORWARDABLE when asked) wrapped in a
 * KRB-CRED under `ac`. The auth-context type comes from riv5/ap.h. */
struct _riv5_auth_context;
riv5_error_code riv5_fwd_tgt_creds(riv5_context ctx, struct _riv5_auth_context *ac,
                                   const char *rhost, riv5_principal client,
                                   riv5_principal server, riv5_ccache cc, int forwardable,
                                   riv5_data *outbuf);
riv5_error_code riv5_get_renewed_creds(riv5_context ctx, riv5_creds *creds,
                                       riv5_principal client, riv5_ccache ccache,
                                       const char *in_tkt_service);
riv5_error_code riv5_get_validated_creds(riv5_context ctx, riv5_creds *creds,
                                         riv5_principal client, riv5_ccache ccache,
                                         const char *in_tkt_service);

/* Password change (RFC 3244 framing). creds: a ticket for regctl/changepw@R. Returns 0 whenever
 * a well-formed reply arrived, whatever its result code. */
riv5_error_code riv5_change_password(riv5_context ctx, riv5_creds *creds, const char *newpw,
                                     int *result_code, riv5_data *result_code_string,
                                     riv5_data *result_string);
riv5_error_code riv5_set_password(riv5_context ctx, riv5_creds *creds, const char *newpw,
                                  riv5_principal change_password_for, int *result_code,
                                  riv5_data *result_code_string, riv5_data *result_string);
/* A static, translated text for a result code (do not free). */
riv5_error_code riv5_chpw_result_code_string(riv5_context ctx, int result_code,
                                             char **result_codestr);
/* A displayable copy of the server's text (free it): EINVAL unless non-empty valid UTF-8
 * without NUL; control characters other than newline and tab become '?'. */
riv5_error_code riv5_chpw_message(riv5_context ctx, const riv5_data *server_string,
                                  char **message_out);

/* Verifying initial credentials against a service key. */
#define RIV5_VERIFY_INIT_CREDS_OPT_AP_REQ_NOFAIL 0x0001
typedef struct _riv5_verify_init_creds_opt {
    riv5_flags flags;
    int ap_req_nofail;
} riv5_verify_init_creds_opt;

void riv5_verify_init_creds_opt_init(riv5_verify_init_creds_opt *opt);
void riv5_verify_init_creds_opt_set_ap_req_nofail(riv5_verify_init_creds_opt *opt, int nofail);
riv5_error_code riv5_verify_init_creds(riv5_context ctx, riv5_creds *creds,
                                       riv5_principal server, riv5_keytab keytab,
                                       riv5_ccache *ccache, riv5_verify_init_creds_opt *opt);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_CLIENT_H */
