/*
 * riv5/rpc.h: ONC RPC version 2 messages and TCP record marking (RFC 5531), the server side used
 * by the network loop and the TCP client. The XDR streams and primitives it carries come from the
 * XDR library (riv5/xdr.h).
 *
 * The library keeps process-wide state (the transport table, the descriptor set, the hooks) and
 * is not thread-safe: the programs that use it are single-threaded.
 */
#ifndef RIV5_RPC_H
#define RIV5_RPC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "riv5/xdr.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Messages and constants -------------------------------------------------------------- */

#define RPC_MSG_VERSION 2
#define RPC_MAX_AUTH_BYTES 400

#define RPC_AUTH_NONE 0
#define RPC_AUTH_SYS 1
#define RPCSEC_GSS 6

#define RPC_CALL 0
#define RPC_REPLY 1
#define RPC_MSG_ACCEPTED 0
#define RPC_MSG_DENIED 1

#define RPC_SUCCESS_ACCEPTED 0
#define RPC_PROG_UNAVAIL_ACCEPT 1
#define RPC_PROG_MISMATCH_ACCEPT 2
#define RPC_PROC_UNAVAIL_ACCEPT 3
#define RPC_GARBAGE_ARGS 4
#define RPC_SYSTEM_ERR 5

#define RPC_MISMATCH_REJECT 0
#define RPC_AUTH_ERROR 1

enum rpc_auth_stat {
    RPC_AUTH_OK = 0,
    RPC_AUTH_BADCRED = 1,
    RPC_AUTH_REJECTEDCRED = 2,
    RPC_AUTH_BADVERF = 3,
    RPC_AUTH_REJECTEDVERF = 4,
    RPC_AUTH_TOOWEAK = 5,
    RPC_AUTH_INVALIDRESP = 6,
    RPC_AUTH_FAILED = 7,
    RPCSEC_GSS_CREDPROBLEM = 13,
    RPCSEC_GSS_CTXPROBLEM = 14
};

#define RPCSEC_GSS_VERS_1 1
#define RPCSEC_GSS_DATA 0
#define RPCSEC_GSS_INIT 1
#define RPCSEC_GSS_CONTINUE_INIT 2
#define RPCSEC_GSS_DESTROY 3
#define RPCSEC_GSS_MAXSEQ 0x80000000u
enum rpc_gss_service_t {
    rpc_gss_svc_none = 1,
    rpc_gss_svc_integrity = 2,
    rpc_gss_svc_privacy = 3
};

/* Client results; internal numbering, never on the wire. */
enum rpc_clnt_stat {
    RPC_SUCCESS = 0,
    RPC_CANTENCODEARGS = 1,
    RPC_CANTDECODERES = 2,
    RPC_CANTSEND = 3,
    RPC_CANTRECV = 4,
    RPC_TIMEDOUT = 5,
    RPC_VERSMISMATCH = 6,
    RPC_AUTHERROR = 7,
    RPC_PROGUNAVAIL = 8,
    RPC_PROGVERSMISMATCH = 9,
    RPC_PROCUNAVAIL = 10,
    RPC_CANTDECODEARGS = 11,
    RPC_SYSTEMERROR = 12,
    RPC_UNKNOWNHOST = 13,
    RPC_FAILED = 14
};

/* An authenticator: flavour and body (at most 400 bytes). */
struct rpc_opaque_auth {
    int32_t oa_flavor;
    char *oa_base;
    unsigned int oa_length;
};

/* The call header as received. */
struct rpc_msg {
    uint32_t rm_xid;
    uint32_t rm_direction;
    uint32_t cb_rpcvers, cb_prog, cb_vers, cb_proc;
    struct rpc_opaque_auth cb_cred, cb_verf;
};

/* AUTH_SYS credential body (RFC 5531 appendix A). */
struct rpc_authsys_parms {
    uint32_t stamp;
    char *machinename;
    uint32_t uid, gid;
    unsigned int len;
    uint32_t *gids;
};
rpc_bool_t rpc_xdr_opaque_auth(RPC_XDR *x, struct rpc_opaque_auth *a);
rpc_bool_t rpc_xdr_authsys_parms(RPC_XDR *x, struct rpc_authsys_parms *p);

/* ---- Server side ------------------------------------------------------------------------- */

/* A transport. xp_sock is readable; everything else belongs to the library. */
typedef struct rpc_svcxprt {
    int xp_sock;
} RPC_SVCXPRT;

/* The call being dispatched. Every field belongs to the library and is valid only during the
 * dispatch call. For RPCSEC_GSS calls rq_clntname and rq_gss_ctx carry the client's gss_name_t
 * and the call's gss_ctx_id_t (null for the other flavours); the dispatcher must not release
 * them. */
struct rpc_svc_req {
    uint32_t rq_prog, rq_vers, rq_proc;
    struct rpc_opaque_auth rq_cred;
    void *rq_clntcred;      /* AUTH_SYS: struct rpc_authsys_parms *; otherwise null */
    void *rq_clntname;      /* RPCSEC_GSS: gss_name_t of the initiator */
    void *rq_gss_ctx;       /* RPCSEC_GSS: gss_ctx_id_t of the call */
    uint32_t rq_gss_service;/* RPCSEC_GSS: rpc_gss_svc_* of the call */
    RPC_SVCXPRT *rq_xprt;
};

typedef void (*rpc_dispatch_fn)(struct rpc_svc_req *rqst, RPC_SVCXPRT *xprt);

/* Descriptor set of 65,536 bits (descriptors 0..65535); never a system fd_set. */
#define RPC_FDSET_SIZE 65536
typedef struct rpc_fdset {
    uint64_t bits[RPC_FDSET_SIZE / 64];
} rpc_fdset;
extern rpc_fdset rpc_svc_fdset;

static inline void RPC_FD_ZERO(rpc_fdset *s) {
    for (unsigned i = 0; i < RPC_FDSET_SIZE / 64; i++) s->bits[i] = 0;
}
static inline void RPC_FD_SET(int fd, rpc_fdset *s) {
    if (fd >= 0 && fd < RPC_FDSET_SIZE) s->bits[fd / 64] |= (uint64_t)1 << (fd % 64);
}
static inline void RPC_FD_CLR(int fd, rpc_fdset *s) {
    if (fd >= 0 && fd < RPC_FDSET_SIZE) s->bits[fd / 64] &= ~((uint64_t)1 << (fd % 64));
}
static inline int RPC_FD_ISSET(int fd, const rpc_fdset *s) {
    return fd >= 0 && fd < RPC_FDSET_SIZE && ((s->bits[fd / 64] >> (fd % 64)) & 1) != 0;
}

/* A listening transport on a bound TCP socket, which it takes over (listen, non-blocking,
 * close-on-exec). Null with errno set on failure. */
RPC_SVCXPRT *rpc_svctcp_create(int fd, unsigned int sendsz, unsigned int recvsz);
/* (prog, vers) -> d on this transport; protocol must be 0 (no port mapper). */
rpc_bool_t rpc_svc_register(RPC_SVCXPRT *x, uint32_t prog, uint32_t vers, rpc_dispatch_fn d,
                            int protocol);
/* Serves every descriptor of set that belongs to a transport: accepts, or reads once and
 * processes the complete calls. Never blocks on reading. */
void rpc_svc_getreqset(rpc_fdset *set);
void rpc_svc_destroy(RPC_SVCXPRT *x);
void rpc_svc_fd_destroy(int fd);
const struct sockaddr *rpc_svc_getcaller(RPC_SVCXPRT *x);
rpc_bool_t rpc_svc_getargs(RPC_SVCXPRT *x, rpc_xdrproc_t p, void *args);
rpc_bool_t rpc_svc_freeargs(RPC_SVCXPRT *x, rpc_xdrproc_t p, void *args);
rpc_bool_t rpc_svc_sendreply(RPC_SVCXPRT *x, rpc_xdrproc_t p, void *res);
void rpc_svcerr_weakauth(RPC_SVCXPRT *x);
void rpc_svcerr_noproc(RPC_SVCXPRT *x);
void rpc_svcerr_decode(RPC_SVCXPRT *x);
void rpc_svcerr_systemerr(RPC_SVCXPRT *x);
void rpc_svcerr_auth(RPC_SVCXPRT *x, enum rpc_auth_stat why);
void rpc_svcerr_noprog(RPC_SVCXPRT *x);
void rpc_svcerr_progvers(RPC_SVCXPRT *x, uint32_t low, uint32_t high);

/* Report of a call the library refused or could not protect (an unsupported credential flavour,
 * an RPCSEC_GSS wrap or unwrap failure, a protection level below the minimum). error is a
 * library-owned text valid during the call. A null function disables the report. */
typedef void (*rpc_auth_log_miscerr_fn)(struct rpc_svc_req *rqst, struct rpc_msg *msg,
                                        char *error, void *data);
void rpc_svcauth_gss_set_log_miscerr_func(rpc_auth_log_miscerr_fn f, void *data);

/* The lowest RPCSEC_GSS protection a program version accepts for data calls (default
 * rpc_gss_svc_none); calls below it are refused as too weak. */
rpc_bool_t rpc_svcauth_gss_set_min_service(uint32_t prog, uint32_t vers,
                                           enum rpc_gss_service_t svc);

/* ---- Client side ------------------------------------------------------------------------- */

typedef struct rpc_client RPC_CLIENT;
typedef struct rpc_auth RPC_AUTH;

struct rpc_err {
    enum rpc_clnt_stat re_status;
    int re_errno;
    enum rpc_auth_stat re_why;
    uint32_t re_low, re_high;
};
extern struct rpc_err rpc_createerr;

/* Connects (when *sockp < 0) or adopts *sockp; AUTH_NONE is attached. */
RPC_CLIENT *rpc_clnttcp_create(const struct sockaddr *addr, socklen_t len, uint32_t prog,
                               uint32_t vers, int *sockp, unsigned int sendsz,
                               unsigned int recvsz);
/* One call; res must be zeroed (or released with rpc_xdr_free) before it is reused. */
enum rpc_clnt_stat rpc_clnt_call(RPC_CLIENT *c, uint32_t proc, rpc_xdrproc_t xargs, void *args,
                                 rpc_xdrproc_t xres, void *res, struct timeval timeout);
void rpc_clnt_geterr(RPC_CLIENT *c, struct rpc_err *e);
const char *rpc_clnt_sperror(RPC_CLIENT *c, const char *prefix);
void rpc_clnt_perror(RPC_CLIENT *c, const char *prefix);
void rpc_clnt_set_auth(RPC_CLIENT *c, RPC_AUTH *a);
void rpc_clnt_destroy(RPC_CLIENT *c);

RPC_AUTH *rpc_authnone_create(void);
void rpc_auth_destroy(RPC_AUTH *a);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_RPC_H */
