// The loop's life: creating it, the port and service sets, setting up every
// socket from those sets, and freeing it all.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include <riv5/klog.h>
#include <riv5int/support.h>

#include "net_internal.h"
#include "riv5_inline.h"

using namespace apputils;

namespace {

// Adds a port to a set unless it is there already; the set grows by ten
// entries at a time.
riv5_error_code add_port(std::vector<uint16_t> &set, int port)
{
    if (port < 0 || port > 65535)
        return EINVAL;
    for (uint16_t p : set) {
        if (p == port)
            return 0;
    }
    try {
        if (set.size() == set.capacity())
            set.reserve(set.size() + 10);
        set.push_back(static_cast<uint16_t>(port));
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

// Opens one UDP socket on one local address and port, member m of its
// group.  False (reported) when it could not be set up.
bool open_udp_socket(socket_setup *data, struct sockaddr *addr, int member,
                     bool grouped)
{
    int sock = create_server_socket(data, addr, SOCK_DGRAM, grouped);
    if (sock == -1)
        return false;
    set_nonblocking(sock);
    riv5_klog_syslog(LOG_INFO, _("listening on fd %d: udp %s%s"), sock,
                     paddr(addr), "");
    verto_ev *ev = add_fd(data, sock, KIND_UDP,
                          static_cast<verto_ev_flag>(
                              VERTO_EV_FLAG_PERSIST | VERTO_EV_FLAG_IO_READ |
                              VERTO_EV_FLAG_REINITIABLE),
                          process_packet, true);
    if (ev == nullptr) {
        close(sock);
        return false;
    }
    connection *conn = conn_of(ev);
    conn->udp_member = member;
    // The socket is bound to one address: requests arriving on it carry
    // this local address.
    socklen_t len = sizeof(conn->local_addr);
    if (getsockname(sock, ss2sa(&conn->local_addr), &len) == 0)
        conn->local_len = len;
    try {
        conn->udp_life = std::make_shared<udp_socket_life>();
    } catch (const std::bad_alloc &) {
        data->retval = ENOMEM;
        com_err(data->prog, ENOMEM, "%s",
                _("cannot allocate storage for connection info"));
        verto_del(ev);
        return false;
    }
    return true;
}

// Opens the UDP sockets of every UDP port on one local address; the callback of
// the local-address enumeration.  Nonzero stops the enumeration.
int setup_udp_port(void *p, struct sockaddr *addr)
{
    auto *data = static_cast<socket_setup *>(p);

    switch (addr->sa_family) {
    case AF_INET:
        if (!(data->udp_flags & UDP_DO_IPV4))
            return 0;
        break;
    case AF_INET6:
        if (!(data->udp_flags & UDP_DO_IPV6))
            return 0;
        break;
#ifdef AF_PACKET
    case AF_PACKET:
#endif
#ifdef AF_APPLETALK
    case AF_APPLETALK:
#endif
        // Link-level addresses are skipped silently.
        return 0;
    default:
        riv5_klog_syslog(LOG_INFO,
                         _("skipping unrecognized local address family %d"),
                         addr->sa_family);
        return 0;
    }

    const auto &ports = state().udp_ports;
    const int members = state().udp_group_size;
    for (size_t i = ports.size(); i-- > 0;) {
        set_sa_port(addr, htons(ports[i]));
        for (int m = 0; m < members; m++) {
            if (!open_udp_socket(data, addr, m, members > 1))
                return 1;
        }
    }
    return 0;
}

} // namespace

extern "C" {

verto_ctx *loop_init(int extra_types)
{
    auto types = static_cast<verto_ev_type>(extra_types | VERTO_EV_TYPE_IO |
                                            VERTO_EV_TYPE_TIMEOUT |
                                            VERTO_EV_TYPE_SIGNAL);
    // The libev module first: it serves every signal the loop watches.
    verto_ctx *ctx = verto_default("libev", types);
    if (ctx == nullptr)
        ctx = verto_default(nullptr, types);
    return ctx;
}

riv5_error_code loop_add_udp_port(int port)
{
    return add_port(state().udp_ports, port);
}

riv5_error_code loop_add_tcp_port(int port)
{
    return add_port(state().tcp_ports, port);
}

riv5_error_code loop_add_rpc_service(int port, unsigned long prognum,
                                     unsigned long versnum,
                                     loop_rpc_dispatch_fn dispatchfn)
{
    if (port < 0 || port > 65535)
        return EINVAL;
    auto &svcs = state().rpc_svcs;
    for (const auto &s : svcs) {
        if (s.port == port)
            return 0;
    }
    try {
        if (svcs.size() == svcs.capacity())
            svcs.reserve(svcs.size() + 10);
        svcs.push_back({static_cast<uint16_t>(port), prognum, versnum,
                        dispatchfn});
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

riv5_error_code loop_set_udp_group_size(int n)
{
    if (n < 1)
        return EINVAL;
    state().udp_group_size = n;
    return 0;
}

void loop_set_batch_hooks(loop_batch_fn begin, loop_batch_fn end)
{
    state().batch_begin = begin;
    state().batch_end = end;
}

void loop_keep_udp_member(int member)
{
    if (state().udp_group_size <= 1)
        return;
    // Deleting an event moves the set's last event into its place: walking
    // from the end, what moves has been looked at already.
    auto &events = state().events;
    for (size_t i = events.size(); i-- > 0;) {
        const connection *conn = conn_of(events[i]);
        if (conn->kind == KIND_UDP && conn->udp_member != member)
            verto_del(events[i]);
    }
}

riv5_error_code loop_setup_network(verto_ctx *ctx, loop_handle handle,
                                   const char *prog)
{
    install_debug_hook();

    // Close every socket of the event set; the routing socket and timers
    // are not in it and stay.
    auto &events = state().events;
    while (!events.empty())
        verto_del(events.back());

    socket_setup setup;
    setup.ctx = ctx;
    setup.handle = handle;
    setup.prog = prog;
    setup.retval = 0;
    setup.udp_flags = UDP_DO_IPV4 | UDP_DO_IPV6;

    riv5_klog_syslog(LOG_INFO, "%s", _("setting up network..."));

    int r = riv5int_foreach_localaddr(&setup, setup_udp_port, nullptr,
                                      nullptr);
    if (r != 0) {
        // A socket failure was reported where it happened; r is then the
        // callback's stop value and the set-up record holds the error.
        return setup.retval != 0 ? setup.retval : r;
    }
    (void)setup_tcp_listener_ports(&setup);
    (void)setup_rpc_listener_ports(&setup);

    riv5_klog_syslog(LOG_INFO, _("set up %d sockets"),
                     static_cast<int>(events.size()));
    if (events.empty()) {
        com_err(prog, 0, "%s", _("no sockets set up?"));
        exit(1);
    }
    return 0;
}

void loop_free(verto_ctx *ctx)
{
    // Freeing the loop deletes every event, which closes its socket.
    verto_free(ctx);
    auto &st = state();
    st.udp_ports.clear();
    st.udp_ports.shrink_to_fit();
    st.tcp_ports.clear();
    st.tcp_ports.shrink_to_fit();
    st.rpc_svcs.clear();
    st.rpc_svcs.shrink_to_fit();
    st.events.clear();
    st.events.shrink_to_fit();
    st.udp_group_size = 1;
    st.batch_begin = nullptr;
    st.batch_end = nullptr;
}

} // extern "C"
