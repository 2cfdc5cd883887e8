// RPC-over-TCP listeners and connections.  The RPC library accepts, reads
// and answers; the loop only watches the descriptors and counts and limits
// the connections together with the TCP ones.
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <riv5/klog.h>
#include <riv5/rpc.h>

#include "net_internal.h"
#include "riv5_inline.h"

namespace apputils {

void transport_deleter::operator()(struct rpc_svcxprt *x) const
{
    if (x != nullptr)
        rpc_svc_destroy(x);
}

namespace {

constexpr auto rpc_listener_flags = static_cast<verto_ev_flag>(
    VERTO_EV_FLAG_PERSIST | VERTO_EV_FLAG_IO_READ | VERTO_EV_FLAG_REINITIABLE);
constexpr auto rpc_data_flags = static_cast<verto_ev_flag>(
    VERTO_EV_FLAG_PERSIST | VERTO_EV_FLAG_IO_READ);

// Lets the RPC library work on one descriptor: accept on a listener, read
// and answer on a connection.
void serve_one_fd(int fd)
{
    auto set = std::make_unique<rpc_fdset>();
    RPC_FD_ZERO(set.get());
    RPC_FD_SET(fd, set.get());
    rpc_svc_getreqset(set.get());
}

void process_rpc_connection(verto_ctx *ctx, verto_ev *ev)
{
    int fd = verto_get_fd(ev);
    try {
        serve_one_fd(fd);
    } catch (const std::bad_alloc &) {
        return;
    }
    // When the library has closed the connection, the event goes; the
    // descriptor is the library's and is not closed again here.
    if (!RPC_FD_ISSET(fd, &rpc_svc_fdset))
        verto_del(ev);
}

void kill_lru_if_needed(verto_ev *newev);

void accept_rpc_connection(verto_ctx *ctx, verto_ev *ev)
{
    connection *listener = conn_of(ev);
    try {
        serve_one_fd(verto_get_fd(ev));
    } catch (const std::bad_alloc &) {
        return;
    }

    socket_setup sockdata;
    sockdata.ctx = ctx;
    sockdata.handle = listener->handle;
    sockdata.prog = listener->prog;
    sockdata.retval = 0;

    // Every descriptor of the library's set without an event of ours is a
    // connection it has just accepted.
    for (int s = 0; s < max_watched_fd; s++) {
        if (!RPC_FD_ISSET(s, &rpc_svc_fdset) || have_event_for_fd(s))
            continue;
        verto_ev *newev = add_fd(&sockdata, s, KIND_RPC_DATA, rpc_data_flags,
                                 process_rpc_connection, true);
        if (newev == nullptr)
            continue;
        connection *newconn = conn_of(newev);
        set_cloexec(s);

        newconn->addrlen = sizeof(newconn->addr_s);
        if (getpeername(s, ss2sa(&newconn->addr_s), &newconn->addrlen) != 0) {
            newconn->addrlen = 0;
            snprintf(newconn->addrbuf, sizeof(newconn->addrbuf), "%s", "???");
        } else {
            format_peer_text(newconn->addr_s, newconn->addrlen,
                             newconn->addrbuf);
        }
        newconn->start_time = time(nullptr);
        kill_lru_if_needed(newev);
        newconn->faddr.address = &newconn->kaddr_buf;
        init_addr(&newconn->faddr, ss2sa(&newconn->addr_s));
    }
}

// add_rpc_listener_fd: watches an RPC listener and hands it to the RPC
// library with the service registered on it.  On failure the socket is
// closed and the result is null.
verto_ev *add_rpc_listener_fd(socket_setup *data, const rpc_svc_entry &svc,
                              int sock)
{
    verto_ev *ev = add_fd(data, sock, KIND_RPC_LISTENER, rpc_listener_flags,
                          accept_rpc_connection, true);
    if (ev == nullptr) {
        close(sock);
        return nullptr;
    }
    connection *conn = conn_of(ev);
    conn->transp.reset(rpc_svctcp_create(sock, 0, 0));
    if (!conn->transp) {
        riv5_klog_syslog(LOG_ERR, _("Cannot create RPC service: %s; continuing"),
                         strerror(errno));
        verto_del(ev);
        return nullptr;
    }
    if (!rpc_svc_register(conn->transp.get(),
                          static_cast<uint32_t>(svc.prognum),
                          static_cast<uint32_t>(svc.versnum), svc.dispatch,
                          0)) {
        riv5_klog_syslog(LOG_ERR, _("Cannot register RPC service: %s; continuing"),
                         strerror(errno));
        verto_del(ev);
        return nullptr;
    }
    return ev;
}

} // namespace

namespace {
void kill_lru_if_needed(verto_ev *newev)
{
    if (++state().tcp_or_rpc_data_counter > max_tcp_or_rpc_data_connections)
        kill_lru_tcp_or_rpc_connection(newev);
}
} // namespace

int setup_rpc_listener_ports(socket_setup *data)
{
    const auto &svcs = state().rpc_svcs;
    for (size_t i = svcs.size(); i-- > 0;) {
        const rpc_svc_entry &svc = svcs[i];

        struct sockaddr_in sin4 {};
        sin4.sin_family = AF_INET;
        sin4.sin_addr.s_addr = htonl(INADDR_ANY);
        sin4.sin_port = htons(svc.port);
        auto *a4 = reinterpret_cast<struct sockaddr *>(&sin4);
        int s4 = create_server_socket(data, a4, SOCK_STREAM);
        if (s4 < 0)
            return -1;
        if (add_rpc_listener_fd(data, svc, s4) != nullptr)
            riv5_klog_syslog(LOG_INFO, _("listening on fd %d: rpc %s"), s4,
                             paddr(a4));

        if (ipv6_enabled()) {
            struct sockaddr_in6 sin6 {};
            sin6.sin6_family = AF_INET6;
            sin6.sin6_addr = in6addr_any;
            sin6.sin6_port = htons(svc.port);
            auto *a6 = reinterpret_cast<struct sockaddr *>(&sin6);
            int s6 = create_server_socket(data, a6, SOCK_STREAM);
            if (s6 < 0)
                return -1;
            if (add_rpc_listener_fd(data, svc, s6) != nullptr)
                riv5_klog_syslog(LOG_INFO, _("listening on fd %d: rpc %s"), s6,
                                 paddr(a6));
        }
    }
    return 0;
}

// An RPC connection the loop closed itself (to make room): the RPC library
// is shown the closed descriptor so that it drops its transport.
void rpc_note_closed_fd(connection *conn, int fd)
{
    try {
        serve_one_fd(fd);
    } catch (const std::bad_alloc &) {
    }
    if (RPC_FD_ISSET(fd, &rpc_svc_fdset))
        riv5_klog_syslog(LOG_ERR, _("descriptor %d closed but still in svc_fdset"),
                         fd);
}

} // namespace apputils
