// Internal records of the network service loop: one connection record per
// watched socket, the event set, the port and service sets, and the routines
// the socket, UDP, TCP, RPC, signal and routing files share.
#ifndef RIV5_APPUTILS_NET_INTERNAL_H
#define RIV5_APPUTILS_NET_INTERNAL_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include <riv5/core.h>
#include <riv5int/i18n.h>

#include "net_server.h"

extern "C" {
#include <et/com_err.h>
}

namespace apputils {

enum conn_kind {
    KIND_UDP = 0,
    // 1 would be a UDP socket with packet information; never opened.
    KIND_TCP_LISTENER = 2,
    KIND_TCP_DATA = 3,
    KIND_RPC_LISTENER = 4,
    KIND_RPC_DATA = 5,
    KIND_ROUTING = 6,
};

// Descriptors at or above this number are never watched.
constexpr int max_watched_fd = 65536;
// The receive buffer of a TCP connection, length prefix included.
constexpr size_t tcp_buffer_size = 1048576;
constexpr size_t tcp_prefix_size = 4;
constexpr int max_tcp_or_rpc_data_connections = 45;
constexpr size_t peer_text_size = 56;
// Largest datagram read from a UDP socket.
constexpr size_t udp_packet_size = 65536;
// Most datagrams read from one UDP socket per readiness callback, so that
// one busy socket does not hold up the others.
constexpr size_t udp_batch_size = 32;

// Frees a reply with the protocol library and the host's context.
struct reply_deleter {
    loop_handle handle = nullptr;
    void operator()(riv5_data *d) const;
};
using reply_ptr = std::unique_ptr<riv5_data, reply_deleter>;

// Destroys an RPC transport through the RPC library.
struct transport_deleter {
    void operator()(struct rpc_svcxprt *x) const;
};
using transport_ptr = std::unique_ptr<struct rpc_svcxprt, transport_deleter>;

// Whether a UDP socket is still the one a request arrived on.  The socket's
// record and every request read from it share one; closing the socket marks
// it, so a late reply never goes out through a reused descriptor number.
struct udp_socket_life {
    bool open = true;
};

struct connection {
    loop_handle handle = nullptr;
    const char *prog = nullptr;
    conn_kind kind = KIND_UDP;

    // TCP and RPC data connections: the peer.
    sockaddr_storage addr_s{};
    socklen_t addrlen = 0;
    char addrbuf[peer_text_size] = {};
    riv5_fulladdr faddr{};
    riv5_address kaddr_buf{};

    // TCP data connections.
    size_t bufsiz = 0;
    size_t offset = 0;
    std::unique_ptr<char[]> buffer;
    size_t msglen = 0;
    reply_ptr response;
    unsigned char lenbuf[4] = {};
    iovec sgbuf[2] = {};
    int sgidx = 0;
    int sgnum = 0;
    time_t start_time = 0;

    // RPC listeners: the transport made for the socket.
    transport_ptr transp;
    // RPC data connections: the loop closes the socket itself.
    bool rpc_force_close = false;

    // UDP sockets.
    std::shared_ptr<udp_socket_life> udp_life;
    // UDP sockets: the local address, read once after binding (length 0
    // when it could not be read).
    sockaddr_storage local_addr{};
    socklen_t local_len = 0;
    // UDP sockets: which member of its address's socket group it is (0
    // when every address has a single socket).
    int udp_member = 0;
};

// Carries the set-up of one network set-up or one acceptance.
struct socket_setup {
    verto_ctx *ctx = nullptr;
    loop_handle handle = nullptr;
    const char *prog = nullptr;
    int retval = 0;
    int udp_flags = 0;
};
constexpr int UDP_DO_IPV4 = 1;
constexpr int UDP_DO_IPV6 = 2;

struct rpc_svc_entry {
    uint16_t port;
    unsigned long prognum;
    unsigned long versnum;
    loop_rpc_dispatch_fn dispatch;
};

// Process-wide state, touched only from the loop's thread.
struct loop_state {
    std::vector<verto_ev *> events;
    std::vector<uint16_t> udp_ports;
    std::vector<uint16_t> tcp_ports;
    std::vector<rpc_svc_entry> rpc_svcs;
    int tcp_or_rpc_data_counter = 0;
    // Sockets opened per UDP address and port; above 1 they form a group
    // bound with SO_REUSEPORT.
    int udp_group_size = 1;
    // The host's callbacks around a batch of datagrams (either may be null).
    loop_batch_fn batch_begin = nullptr;
    loop_batch_fn batch_end = nullptr;
};
loop_state &state();

// Event set and records (net_events.cc).
verto_ev *add_fd(socket_setup *data, int sock, conn_kind kind,
                 verto_ev_flag flags, verto_callback *callback,
                 bool addevent);
verto_ev *make_event(verto_ctx *ctx, verto_ev_flag flags,
                     verto_callback *callback, int sock, connection *conn,
                     bool addevent);
void remove_event_from_set(verto_ev *ev);
bool have_event_for_fd(int fd);
void free_socket(verto_ctx *ctx, verto_ev *ev);
connection *conn_of(verto_ev *ev);

// Sockets (net_sockets.cc).
const char *paddr(const struct sockaddr *sa);
void set_sa_port(struct sockaddr *sa, uint16_t port_net);
int create_server_socket(socket_setup *data, struct sockaddr *addr,
                         int type, bool reuse_port = false);
bool ipv6_enabled();
void set_nonblocking(int fd, bool *ok = nullptr);
void set_cloexec(int fd);
// Peer text: numeric host and port joined by a full stop, "???" on failure.
void format_peer_text(const sockaddr_storage &ss, socklen_t len,
                      char (&out)[peer_text_size]);

// Listeners and connections.
void process_packet(verto_ctx *ctx, verto_ev *ev);
void accept_tcp_connection(verto_ctx *ctx, verto_ev *ev);
int setup_tcp_listener_ports(socket_setup *data);
int setup_rpc_listener_ports(socket_setup *data);
void rpc_note_closed_fd(connection *conn, int fd);
void kill_lru_tcp_or_rpc_connection(verto_ev *newev);
void install_debug_hook();

} // namespace apputils

#endif
