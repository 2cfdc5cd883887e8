/*
 * riv5/rpc_gss.h: the RPCSEC_GSS authentication flavour (RFC 2203), in a library of its own
 * (librpcsec_gss) that registers itself with the RPC library when it is loaded. Only the
 * programs that speak it link it, so no other program loads the GSS-API library.
 *
 * Server side: contexts are established by INIT/CONTINUE_INIT calls and kept in a table of at
 * most 1,024 entries (the least recently used one is dropped to make room); data calls are
 * checked against the verifier and a sequence window of 128, and protected with the service
 * they name. The hooks below are the administration server's: the acceptor, the log callbacks
 * and the names of the older flavour 300001, which is not built (its calls are refused as too
 * weak before dispatch).
 *
 * Client side: an authenticator that establishes a context over a client, wraps every call
 * with the service asked for, checks every reply and establishes a new context once when the
 * server reports a credential or context problem.
 *
 * Not thread-safe: the processes are single-threaded.
 */
#ifndef RIV5_RPC_GSS_H
#define RIV5_RPC_GSS_H

#include <sys/socket.h>

#include <gssapi/gssapi.h>

#include "riv5/rpc.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Server side ------------------------------------------------------------------------- */

typedef struct rpc_svcauth_gssapi_name {
    char *name;
    gss_OID type;
} rpc_svcauth_gssapi_name;

typedef void (*rpc_auth_log_badauth_fn)(OM_uint32 major, OM_uint32 minor,
                                        const struct sockaddr *peer, void *data);
typedef void (*rpc_auth_log_badverf_fn)(gss_name_t client, gss_name_t server,
                                        struct rpc_svc_req *rqst, struct rpc_msg *msg,
                                        void *data);

/* Imports each name and acquires an acceptor credential for it; TRUE when all succeed (the
 * credentials are kept until unset). Replaces earlier names. */
rpc_bool_t rpc_svcauth_gssapi_set_names(rpc_svcauth_gssapi_name *names, int num);
void rpc_svcauth_gssapi_unset_names(void);
/* Callbacks of the older flavour; stored, never called. */
void rpc_svcauth_gssapi_set_log_badauth_func(rpc_auth_log_badauth_fn f, void *data);
void rpc_svcauth_gssapi_set_log_badverf_func(rpc_auth_log_badverf_fn f, void *data);
void rpc_svcauth_gssapi_set_log_miscerr_func(rpc_auth_log_miscerr_fn f, void *data);

/* Called on every failed context acceptance of an INIT or CONTINUE_INIT call. */
void rpc_svcauth_gss_set_log_badauth_func(rpc_auth_log_badauth_fn f, void *data);
/* Called when a data or DESTROY call's verifier fails; the names are the context's. */
void rpc_svcauth_gss_set_log_badverf_func(rpc_auth_log_badverf_fn f, void *data);
/* The acceptor: no name accepts a context for any principal of the acceptor keytab; a name
 * acquires an acceptor credential for it (FALSE when that fails). */
rpc_bool_t rpc_svcauth_gss_set_svc_name(gss_name_t name);

/* ---- Client side ------------------------------------------------------------------------- */

struct rpc_gss_sec {
    gss_OID mech;                  /* GSS_C_NO_OID: the Kerberos mechanism */
    OM_uint32 qop;                 /* 0 */
    enum rpc_gss_service_t svc;
    gss_cred_id_t cred;            /* GSS_C_NO_CREDENTIAL: the default initiator credential */
    OM_uint32 req_flags;           /* added to mutual, integrity and confidentiality */
};

/* Establishes a context over c with target and returns the authenticator, which the caller
 * attaches with rpc_clnt_set_auth. Null on failure: rpc_createerr and rpc_authgss_get_status
 * tell why. */
RPC_AUTH *rpc_authgss_create(RPC_CLIENT *c, gss_name_t target, const struct rpc_gss_sec *sec);
/* GSS status of the last failed rpc_authgss_create. */
void rpc_authgss_get_status(OM_uint32 *major, OM_uint32 *minor);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_RPC_GSS_H */
