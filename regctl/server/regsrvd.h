// regsrvd's process-wide state and the entry points its services share.
#ifndef RIV5_REGSRVD_H
#define RIV5_REGSRVD_H

#include <sys/types.h>

#include <gssapi/gssapi.h>

#include <riv5.h>
#include <riv5/kadm5_srv.h>
#include <riv5/rpc.h>

// The server handle every request copies; its context is the one the database keytab and the
// update log use.
extern void *global_server_handle;
// regctl/changepw in the realm: calls accepted under it are limited to self-service.
extern gss_name_t gss_changepw_name;
// -nofork: stay in the foreground and print the propagation service's traces.
extern int nofork;
// The programs and file of a full resynchronisation.
extern const char *storetool_path;
extern const char *mirrorsend_path;
extern const char *dump_file;

// Has the event loop reap a resynchronisation child and log its exit status.
void watch_resync_child(pid_t pid);

// Program 2112 version 2 and program 100423 version 1.
void kadm_1(struct rpc_svc_req *rqstp, RPC_SVCXPRT *transp);
void kiprop_prog_1(struct rpc_svc_req *rqstp, RPC_SVCXPRT *transp);

// The RPC library's authentication-failure callbacks.
void log_badauth(OM_uint32 major, OM_uint32 minor, const struct sockaddr *peer, void *data);
void log_badverf(gss_name_t client_name, gss_name_t server_name, struct rpc_svc_req *rqst,
                 struct rpc_msg *msg, void *data);
void log_miscerr(struct rpc_svc_req *rqst, struct rpc_msg *msg, char *error, void *data);

// The password-change service.
riv5_error_code process_chpw_request(riv5_context context, void *server_handle, char *realm,
                                     riv5_keytab keytab, const riv5_fulladdr *local_faddr,
                                     const riv5_fulladdr *remote_faddr, riv5_data *req,
                                     riv5_data *rep);
riv5_error_code schpw_util_wrapper(void *server_handle, riv5_principal client,
                                   riv5_principal target, riv5_boolean initial_flag,
                                   char *new_pw, char **ret_pw, char *msg_ret,
                                   unsigned int msg_len);

#endif  // RIV5_REGSRVD_H
