/*
 * The network service loop shared by the network daemons.
 *
 * The loop owns a daemon's UDP sockets (one per local address and port), its
 * TCP listeners, its RPC-over-TCP listeners and their connections, the routing
 * socket and the stop and hang-up signals, all as events of one libverto loop.
 * Every complete request goes to the host's dispatch(); the host answers it
 * exactly once through the respond callback it is given.
 */
#ifndef RIV5_APPUTILS_NET_SERVER_H
#define RIV5_APPUTILS_NET_SERVER_H

#include <sys/socket.h>
#include <verto.h>

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rpc_svc_req;
struct rpc_svcxprt;

/* The host's own handle; the loop hands it back unchanged and never looks
 * inside. */
typedef void *loop_handle;

/* Answer to one dispatched request.  code 0 with a reply sends the reply,
 * code 0 without one sends nothing, a nonzero code sends nothing and is
 * reported.  The reply (allocated like the protocol library allocates, freed
 * with riv5_free_data) belongs to the loop from this call on, in every case. */
typedef void (*loop_respond_fn)(void *arg, riv5_error_code code,
                                riv5_data *response);

/* Optional host callback run on SIGHUP after the log files were reopened. */
typedef void (*loop_reset_fn)(loop_handle handle);

/* Optional host callbacks around each batch of UDP datagrams. */
typedef void (*loop_batch_fn)(loop_handle handle);

/* The RPC library's service dispatch routine. */
typedef void (*loop_rpc_dispatch_fn)(struct rpc_svc_req *rqst,
                                     struct rpc_svcxprt *transp);

/* Creates the default event loop for I/O, timeout and signal events plus
 * the given extra types.  Null on failure. */
verto_ctx *loop_init(int types);

/* Add a port to the UDP or TCP set: 0, EINVAL (outside 0..65535) or ENOMEM.
 * A port already in the set is not added again. */
riv5_error_code loop_add_udp_port(int port);
riv5_error_code loop_add_tcp_port(int port);

/* Add an RPC-over-TCP service.  When the port is already in the RPC set the
 * result is 0 and nothing is added, whatever the program and version. */
riv5_error_code loop_add_rpc_service(int port, unsigned long prognum,
                                     unsigned long versnum,
                                     loop_rpc_dispatch_fn dispatchfn);

/* SIGINT, SIGTERM and SIGQUIT break the loop, SIGPIPE is ignored, SIGHUP
 * reopens the log files and then calls reset (which may be null).
 * 0 or ENOMEM. */
riv5_error_code loop_setup_signals(verto_ctx *ctx, loop_handle handle,
                                   loop_reset_fn reset);

/* Watches the host's addresses and rebuilds every socket when they change.
 * Failing to open the routing socket is only logged; the result is 0. */
riv5_error_code loop_setup_routing_socket(verto_ctx *ctx, loop_handle handle,
                                          const char *progname);

/* With n above 1, every UDP address and port gets n sockets bound together
 * with SO_REUSEPORT: the kernel spreads the datagrams sent to the address over
 * them by the sender's and the receiver's addresses, so that one sender's
 * datagrams keep reaching the same socket.  Takes effect at the next
 * loop_setup_network.  0, or EINVAL when n is below 1. */
riv5_error_code loop_set_udp_group_size(int n);

/* For a forked worker that serves member m (0 to n-1) of every UDP group:
 * closes its copies of the other members' sockets.  Nothing happens when the
 * groups have a single member. */
void loop_keep_udp_member(int m);

/* Host callbacks around each batch of UDP datagrams that one readiness brings: begin runs
 * before the first of them is dispatched, end after the last has been dispatched (before the
 * batch's log lines are written and its replies sent).  Either may be null. */
void loop_set_batch_hooks(loop_batch_fn begin, loop_batch_fn end);

/* Closes every socket the loop has open (but the routing socket), then opens
 * the UDP, TCP and RPC sockets of the three sets.  Returns the error of the
 * first UDP socket that could not be set up; ends the process with status 1
 * when not a single socket is open afterwards. */
riv5_error_code loop_setup_network(verto_ctx *ctx, loop_handle handle,
                                   const char *progname);

/* Frees the event loop (closing every socket still open) and empties the
 * port and service sets. */
void loop_free(verto_ctx *ctx);

/* Fills faddr (whose address pointer the caller has set) from sa, pointing
 * into sa's address bytes: valid only as long as sa. */
void init_addr(riv5_fulladdr *faddr, struct sockaddr *sa);

/*
 * Defined by the host program.
 */

/* One complete request.  The request bytes, the peer and the local address
 * stay valid until respond is called. */
void dispatch(loop_handle handle, struct sockaddr *local_addr,
              const riv5_fulladdr *remote_addr, riv5_data *request,
              int is_tcp, verto_ctx *vctx, loop_respond_fn respond,
              void *arg);

/* The reply to a TCP request longer than the loop accepts. */
riv5_error_code make_toolong_error(loop_handle handle, riv5_data **out);

/* The host's protocol-library context. */
riv5_context get_context(loop_handle handle);

#ifdef __cplusplus
}
#endif

#endif /* RIV5_APPUTILS_NET_SERVER_H */
