// The names of an administration call: its client and acceptor, as GSS names, principals and
// log texts, and the per-request copy of the server handle.
#ifndef RIV5_REGSRVD_AUTH_NAMES_H
#define RIV5_REGSRVD_AUTH_NAMES_H

#include <gssapi/gssapi.h>

#include <string>

#include <riv5.h>
#include <riv5/kadm5_srv.h>
#include <riv5/rpc.h>

gss_name_t rqst2name(struct rpc_svc_req *rqstp);
gss_name_t acceptor_name(gss_ctx_id_t context);
bool cmp_gss_names(gss_name_t a, gss_name_t b);
bool cmp_gss_names_rel_1(gss_name_t a, gss_name_t b);
bool gss_to_riv5_name(kadm5_server_handle_t handle, gss_name_t gss_name, riv5_principal *princ);
int gss_name_to_string(gss_name_t gss_name, gss_buffer_desc *str);
bool cmp_gss_riv5_name(kadm5_server_handle_t handle, gss_name_t gss_name, riv5_principal princ);
int setup_gss_names(struct rpc_svc_req *rqstp, gss_buffer_desc *client_name,
                    gss_buffer_desc *server_name);
// True when the call came through the change-password service.
bool changepw_only(struct rpc_svc_req *rqstp);

kadm5_ret_t new_server_handle(riv5_ui_4 api_version, struct rpc_svc_req *rqstp,
                              kadm5_server_handle_t *out_handle);
void free_server_handle(kadm5_server_handle_t handle);
kadm5_ret_t check_handle(kadm5_server_handle_t handle);

// The caller's address as log text (numeric, either family).
std::string client_addr(RPC_SVCXPRT *xprt);

#endif  // RIV5_REGSRVD_AUTH_NAMES_H
