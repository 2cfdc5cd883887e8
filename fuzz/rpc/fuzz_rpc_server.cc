// One received stream on a server connection: the bytes go through a loopback socket into the
// library, which reassembles records, decodes call headers and credentials (every flavour) and
// dispatches to a recording stub that decodes arguments. Each input has a fresh connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "riv5/rpc.h"

namespace {

// Sends each input over a loopback TCP connection to an RPC server living in the same thread, then
// runs the server by hand until it has handled the bytes or used up its passes. The listener is
// created once. The connection is kept across inputs while the library still lists its descriptor,
// and is otherwise replaced, so earlier input can affect how later bytes are read.
RPC_SVCXPRT *g_listener = nullptr;
int g_port = 0;
int g_client = -1;
int g_data = -1;

rpc_bool_t xdr_args(RPC_XDR *x, void *p) {
    auto *a = static_cast<rpc_authsys_parms *>(p);
    return rpc_xdr_authsys_parms(x, a);
}

void dispatch(struct rpc_svc_req *rq, RPC_SVCXPRT *x) {
    rpc_authsys_parms args{};
    // Only procedure 1 decodes arguments; for the others args stays zeroed, which the later free
    // accepts.
    if (rq->rq_proc == 1 && !rpc_svc_getargs(x, xdr_args, &args)) {
        rpc_svcerr_decode(x);
        return;
    }
    rpc_svc_freeargs(x, xdr_args, &args);
    if (rq->rq_proc == 2) rpc_svc_destroy(x);
    rpc_svc_sendreply(x, rpc_xdr_void, nullptr);
}

void setup() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is zero, so the system picks a free one; getsockname reads it back below for the
    // client to use.
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    g_listener = rpc_svctcp_create(fd, 0, 0);
    rpc_svc_register(g_listener, 100, 1, dispatch, 0);
    rpc_svc_register(g_listener, 100, 2, dispatch, 0);
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    g_port = ntohs(sin.sin_port);
}

// Makes one pass of the library's service loop with a single descriptor marked ready.
void serve(int fd) {
    rpc_fdset s;
    RPC_FD_ZERO(&s);
    RPC_FD_SET(fd, &s);
    rpc_svc_getreqset(&s);
}

void reconnect() {
    if (g_client >= 0) close(g_client);
    if (g_data >= 0) rpc_svc_fd_destroy(g_data);
    g_client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(g_port));
    // The kernel completes the handshake through the listen backlog, so this blocking connect
    // returns before the server has accepted.
    connect(g_client, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    // Set only after connecting; it lets the drain loop stop when no reply bytes are left.
    fcntl(g_client, F_SETFL, O_NONBLOCK);
    g_data = -1;
    for (int tries = 0; tries < 100 && g_data < 0; tries++) {
        serve(g_listener->xp_sock);
        // The accepted descriptor is not returned, so it is found as a member of the library's set
        // other than the listener.
        for (int fd = 0; fd < 4096; fd++)
            if (fd != g_listener->xp_sock && RPC_FD_ISSET(fd, &rpc_svc_fdset)) g_data = fd;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_listener == nullptr) setup();
    // Every input on a connection of its own: what one input leaves half-read never prefixes
    // the next, so a saved input replays as it ran.
    reconnect();
    if (g_data < 0) return 0;
    if (write(g_client, data, size) < 0) return 0;
    for (int i = 0; i < 4 && RPC_FD_ISSET(g_data, &rpc_svc_fdset); i++) serve(g_data);
    char drain[65536];
    while (read(g_client, drain, sizeof(drain)) > 0) {
    }
    return 0;
}
