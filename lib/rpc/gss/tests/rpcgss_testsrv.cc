// A test RPC program served over RPCSEC_GSS: procedure 1 echoes a string, procedure 2 returns
// the number of contexts the server holds. Program 0x2fffff01, version 1; data calls of
// version 2 require privacy. Serves until killed; prints "ready <port>" once listening.
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gssapi/gssapi_riv5.h>

#include "riv5/rpc.h"
#include "riv5/rpc_gss.h"
#include "svc_gss_hooks.h"

namespace {

constexpr uint32_t kProg = 0x2fffff01;

// The 4096 limit holds both ways, so a longer string fails to decode as an argument and fails to
// encode as a result.
rpc_bool_t xdr_str(RPC_XDR *x, void *p) { return rpc_xdr_string(x, static_cast<char **>(p), 4096); }
rpc_bool_t xdr_u32(RPC_XDR *x, void *p) { return rpc_xdr_u_int32(x, static_cast<uint32_t *>(p)); }

void log_miscerr(struct rpc_svc_req *, struct rpc_msg *, char *error, void *)
{
    fprintf(stderr, "miscerr: %s\n", error);
}

void log_badauth(OM_uint32 major, OM_uint32 minor, const struct sockaddr *, void *)
{
    fprintf(stderr, "badauth: %u %u\n", major, minor);
}

void log_badverf(gss_name_t, gss_name_t, struct rpc_svc_req *rq, struct rpc_msg *, void *)
{
    fprintf(stderr, "badverf: proc %u\n", rq->rq_proc);
}

// Registered for versions 1 and 2 alike. It doesn't look at the version, because the privacy rule
// of version 2 is set once in main.
void dispatch(struct rpc_svc_req *rq, RPC_SVCXPRT *x)
{
    switch (rq->rq_proc) {
    case 0:
        rpc_svc_sendreply(x, rpc_xdr_void, nullptr);
        return;
    case 1: {
        // Starting from null makes the string decoder allocate the buffer, which rpc_svc_freeargs
        // releases once the reply has been encoded from it.
        char *s = nullptr;
        if (!rpc_svc_getargs(x, xdr_str, &s)) {
            // No rpc_svc_freeargs here: when decoding fails, rpc_svc_getargs has already released
            // whatever was decoded.
            rpc_svcerr_decode(x);
            return;
        }
        rpc_svc_sendreply(x, xdr_str, &s);
        rpc_svc_freeargs(x, xdr_str, &s);
        return;
    }
    case 2: {
        uint32_t n = static_cast<uint32_t>(rpcgss::context_count());
        rpc_svc_sendreply(x, xdr_u32, &n);
        return;
    }
    default:
        rpc_svcerr_noproc(x);
    }
}

}  // namespace

int main()
{
    if (getenv("RPCGSS_KEYTAB") != nullptr)
        riv5_gss_register_acceptor_identity(getenv("RPCGSS_KEYTAB"));
    rpc_svcauth_gss_set_log_miscerr_func(log_miscerr, nullptr);
    rpc_svcauth_gss_set_log_badauth_func(log_badauth, nullptr);
    rpc_svcauth_gss_set_log_badverf_func(log_badverf, nullptr);
    rpc_svcauth_gss_set_svc_name(GSS_C_NO_NAME);
    // Version 1 gets no entry, so its minimum stays at none and all three services can be tried on
    // it.
    rpc_svcauth_gss_set_min_service(kProg, 2, rpc_gss_svc_privacy);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the kernel pick a free one; getsockname reads it back for
    // the ready line.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0)
        return 1;
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    RPC_SVCXPRT *x = rpc_svctcp_create(fd, 0, 0);
    if (x == nullptr || !rpc_svc_register(x, kProg, 1, dispatch, 0) ||
        !rpc_svc_register(x, kProg, 2, dispatch, 0))
        return 1;
    printf("ready %d\n", ntohs(sin.sin_port));
    // A pipe makes stdout fully buffered; without the flush, a parent waiting for the port would
    // wait forever.
    fflush(stdout);
    for (;;) {
        // Rebuilt every round, since serving a request can add descriptors to rpc_svc_fdset or
        // remove them.
        std::vector<pollfd> fds;
        for (int i = 0; i < RPC_FDSET_SIZE; i++)
            if (RPC_FD_ISSET(i, &rpc_svc_fdset))
                fds.push_back(pollfd{i, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        rpc_fdset ready;
        RPC_FD_ZERO(&ready);
        // Any event counts, not just POLLIN, so a hangup or error also reaches the library, whose
        // read then notices it.
        for (auto &p : fds)
            if (p.revents)
                RPC_FD_SET(p.fd, &ready);
        rpc_svc_getreqset(&ready);
    }
}
