// Following address changes: a netlink route socket reports link, address
// and route changes; each qualifying message schedules a rebuild of every
// socket of the loop from a zero-delay timer.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <riv5/klog.h>

#include "net_internal.h"
#include "net_routing.h"

namespace apputils {

namespace {

// One read from the routing socket.
constexpr size_t routing_read_size = 16384;

// Copies a T out of the bytes at offset at, or returns false and leaves *out untouched when fewer
// than sizeof(T) bytes remain. Testing at against the size first keeps the unsigned subtraction
// from wrapping, and memcpy avoids any alignment demand on the buffer.
template <typename T>
bool read_record(std::span<const uint8_t> bytes, size_t at, T *out)
{
    if (at > bytes.size() || bytes.size() - at < sizeof(T))
        return false;
    memcpy(out, bytes.subspan(at, sizeof(T)).data(), sizeof(T));
    return true;
}

// A route change: routes learnt from a redirect (the dynamic ones) and
// cloned cache entries say nothing about the local addresses.
route_decision route_change(std::span<const uint8_t> msg)
{
    struct rtmsg rtm;
    // The rtmsg follows the 16-byte netlink header and takes 12 bytes, so a route message under 28
    // bytes can't be classified. It counts as a change, since a needless rebuild costs less than a
    // missed one.
    if (!read_record(msg, NLMSG_HDRLEN, &rtm))
        return route_decision::reconfigure;
    if (rtm.rtm_protocol == RTPROT_REDIRECT || (rtm.rtm_flags & RTM_F_CLONED))
        return route_decision::ignore;
    return route_decision::reconfigure;
}

// Timer callback. The connection it reads is the routing socket's own record, which outlives the
// rebuild because that event is kept out of the event set loop_setup_network empties.
void do_network_reconfig(verto_ctx *ctx, verto_ev *ev)
{
    connection *conn = conn_of(ev);
    if (loop_setup_network(ctx, conn->handle, conn->prog) != 0) {
        riv5_klog_syslog(LOG_ERR, "%s",
                         _("Failed to reconfigure network, exiting"));
        // By now the old sockets have been deleted, so there is nothing to fall back on and the
        // loop is stopped.
        verto_break(ctx);
    }
}

// Deferring to a timer lets the drain loop finish before any socket is torn down. Calls are not
// merged: three qualifying messages add three timers and so three rebuilds.
void schedule_reconfig(verto_ctx *ctx, connection *conn)
{
    verto_ev *tev = verto_add_timeout(ctx, VERTO_EV_FLAG_NONE,
                                      do_network_reconfig, 0);
    if (tev == nullptr) {
        // Without a timer the old sockets keep serving.
        riv5_klog_syslog(LOG_ERR, "%s",
                         _("cannot create network reconfiguration timer; "
                           "keeping the current sockets"));
        return;
    }
    // The timer only borrows the record. With a null release routine its deletion frees nothing,
    // leaving free_socket on the routing event as the one owner.
    verto_set_private(tev, conn, nullptr);
}

void process_routing_update(verto_ctx *ctx, verto_ev *ev)
{
    connection *conn = conn_of(ev);
    int fd = verto_get_fd(ev);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[routing_read_size]);
    if (!buf)
        return;

    // The socket is non-blocking: drain it.
    for (;;) {
        struct iovec iov = {buf.get(), routing_read_size};
        struct msghdr mh {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        // recvmsg is used because it reports in msg_flags whether the datagram was cut to fit the
        // buffer.
        ssize_t n = recvmsg(fd, &mh, 0);
        if (n < 0 && errno == ENOBUFS) {
            // The kernel dropped notifications: the addresses may have
            // changed without our hearing of it.
            schedule_reconfig(ctx, conn);
            continue;
        }
        // The usual way out: once the queue is empty the non-blocking read fails with EAGAIN.
        if (n <= 0)
            return;
        std::span<const uint8_t> dgram(buf.get(),
                                       std::min<size_t>(size_t(n),
                                                        routing_read_size));
        if (dgram.size() < NLMSG_HDRLEN) {
            riv5_klog_syslog(LOG_ERR, _("short read (%d/%d) from routing socket"),
                             int(n), int(NLMSG_HDRLEN));
            return;
        }
        int count = routing_reconfigs_in(dgram, (mh.msg_flags & MSG_TRUNC) != 0);
        for (int i = 0; i < count; i++)
            schedule_reconfig(ctx, conn);
    }
}

} // namespace

// Judges a message by its type, looking into the body only for route changes. Without a complete
// header there is no type to go by, so the message is ignored.
route_decision routing_update_needed(std::span<const uint8_t> msg)
{
    struct nlmsghdr hdr;
    if (!read_record(msg, 0, &hdr))
        return route_decision::ignore;
    switch (hdr.nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWLINK:
    case RTM_DELLINK:
        return route_decision::reconfigure;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        return route_change(msg);
    case RTM_GETLINK:
    case RTM_GETADDR:
    case RTM_GETROUTE:
        return route_decision::ignore;
    default:
        return route_decision::unhandled;
    }
}

int routing_reconfigs_in(std::span<const uint8_t> datagram, bool truncated)
{
    int count = 0;
    size_t at = 0;
    while (datagram.size() - at >= NLMSG_HDRLEN) {
        struct nlmsghdr hdr;
        // The result needs no check, as the loop condition guarantees a full header at this
        // offset.
        read_record(datagram, at, &hdr);
        size_t left = datagram.size() - at;
        bool whole = hdr.nlmsg_len >= NLMSG_HDRLEN && hdr.nlmsg_len <= left;
        // With 100 bytes left and a stated length of 200, a truncated datagram passes silently and
        // any other is logged. A stated length below the header size is logged in both cases.
        if (!whole && !(truncated && hdr.nlmsg_len > left)) {
            riv5_klog_syslog(LOG_ERR,
                             _("read %d from routing socket but msglen is %d"),
                             int(datagram.size()), int(hdr.nlmsg_len));
        }
        // A message longer than what was read is judged by what is there.
        std::span<const uint8_t> msg =
            datagram.subspan(at, whole ? hdr.nlmsg_len : left);
        switch (routing_update_needed(msg)) {
        case route_decision::ignore:
            break;
        case route_decision::unhandled:
            riv5_klog_syslog(LOG_INFO,
                             _("unhandled routing message type %d, will "
                               "reconfigure just for the fun of it"),
                             int(hdr.nlmsg_type));
            count++;
            break;
        case route_decision::reconfigure:
            count++;
            break;
        }
        // Without a believable length the start of the next message is unknown, so the walk ends
        // here.
        if (!whole)
            break;
        // Messages start on 4-byte boundaries: a length of 45 advances 48. The last one may lack
        // its padding, so stopping when step reaches left keeps at below the datagram size and the
        // loop's unsigned subtraction from wrapping.
        size_t step = NLMSG_ALIGN(hdr.nlmsg_len);
        if (step >= left)
            break;
        at += step;
    }
    return count;
}

} // namespace apputils

extern "C" riv5_error_code loop_setup_routing_socket(verto_ctx *ctx,
                                                     loop_handle handle,
                                                     const char *progname)
{
    using namespace apputils;

    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) {
        riv5_klog_syslog(LOG_INFO, _("couldn't set up routing socket: %s"),
                         strerror(errno));
        return 0;
    }
    struct sockaddr_nl snl {};
    snl.nl_family = AF_NETLINK;
    snl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                    RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&snl), sizeof(snl)) <
        0) {
        riv5_klog_syslog(LOG_INFO, _("couldn't set up routing socket: %s"),
                         strerror(errno));
        close(sock);
        return 0;
    }

    riv5_klog_syslog(LOG_INFO, _("routing socket is fd %d"), sock);
    // process_routing_update reads until the socket has nothing more; on a blocking socket that
    // last read would stall the whole loop.
    set_nonblocking(sock);

    socket_setup data;
    data.ctx = ctx;
    data.handle = handle;
    data.prog = progname;
    data.retval = 0;
    // Passing false keeps this event out of the event set, so a rebuild doesn't delete the record
    // its own timer is using. The event owns the descriptor only on success, hence the close on
    // failure.
    if (add_fd(&data, sock, KIND_ROUTING,
               static_cast<verto_ev_flag>(VERTO_EV_FLAG_PERSIST |
                                          VERTO_EV_FLAG_IO_READ),
               process_routing_update, false) == nullptr)
        close(sock);
    return 0;
}
