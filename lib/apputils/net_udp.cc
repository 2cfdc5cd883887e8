// UDP requests: one datagram is one request, answered from the socket it
// arrived on.
#include <netdb.h>

#include <cerrno>
#include <new>
#include <span>

#include "net_internal.h"
#include "riv5_inline.h"

namespace apputils {

namespace {

struct udp_request_state {
    loop_handle handle = nullptr;
    const char *prog = nullptr;
    int port_fd = -1;
    std::shared_ptr<udp_socket_life> life;
    riv5_address remote_addr_buf{};
    riv5_fulladdr remote_addr{};
    socklen_t saddr_len = 0;
    socklen_t daddr_len = 0;
    sockaddr_storage saddr{};
    sockaddr_storage daddr{};
    unsigned char aux_addressing[4] = {};
    riv5_data request{};
    char pktbuf[udp_packet_size];
};

void process_packet_response(void *arg, riv5_error_code code,
                             riv5_data *response)
{
    std::unique_ptr<udp_request_state> st(
        static_cast<udp_request_state *>(arg));
    reply_ptr reply(response, reply_deleter{st->handle});

    if (code != 0) {
        com_err(st->prog, code, "%s", _("while dispatching (udp)"));
        return;
    }
    if (!reply)
        return;

    ssize_t cc;
    int err;
    if (st->life && !st->life->open) {
        // The socket was closed (by a reconfiguration) while the request was
        // under dispatch; its descriptor number may belong to another socket
        // by now, so nothing is sent.
        cc = -1;
        err = EBADF;
    } else {
        cc = sendto(st->port_fd, reply->data, reply->length, 0,
                    reinterpret_cast<struct sockaddr *>(&st->saddr),
                    st->saddr_len);
        err = errno;
    }
    if (cc == -1) {
        char addrbuf[1025], saddrbuf[1025], sportbuf[32];
        if (st->daddr_len == 0 ||
            getnameinfo(ss2sa(&st->daddr), st->daddr_len, addrbuf,
                        sizeof(addrbuf), nullptr, 0, NI_NUMERICHOST) != 0)
            snprintf(addrbuf, sizeof(addrbuf), "%s", "?");
        if (getnameinfo(ss2sa(&st->saddr), st->saddr_len, saddrbuf,
                        sizeof(saddrbuf), sportbuf, sizeof(sportbuf),
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            snprintf(saddrbuf, sizeof(saddrbuf), "%s", "?");
            snprintf(sportbuf, sizeof(sportbuf), "%s", "?");
        }
        com_err(st->prog, err, _("while sending reply to %s/%s from %s"),
                saddrbuf, sportbuf, addrbuf);
        return;
    }
    if (static_cast<size_t>(cc) != reply->length) {
        com_err(st->prog, 0, _("short reply write %d vs %d\n"),
                static_cast<int>(reply->length), static_cast<int>(cc));
    }
}

} // namespace

void process_packet(verto_ctx *ctx, verto_ev *ev)
{
    connection *conn = conn_of(ev);
    // Default-initialised: the 64 KiB packet buffer is not cleared for every datagram (only
    // the bytes received are ever read); the other members have their own initialisers.
    std::unique_ptr<udp_request_state> st(new (std::nothrow) udp_request_state);
    if (!st) {
        // The datagram stays queued and is read at the next callback.
        com_err(conn->prog, ENOMEM, "%s", _("while dispatching (udp)"));
        return;
    }
    st->handle = conn->handle;
    st->prog = conn->prog;
    st->port_fd = verto_get_fd(ev);
    st->life = conn->udp_life;

    st->saddr_len = sizeof(st->saddr);
    st->daddr_len = 0;
    ssize_t cc = recvfrom(st->port_fd, st->pktbuf, sizeof(st->pktbuf), 0,
                          ss2sa(&st->saddr), &st->saddr_len);
    if (cc == -1) {
        // ECONNREFUSED is how an earlier reply to a vanished client may come
        // back; it and the transient errors are not worth a report.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNREFUSED)
            com_err(st->prog, errno, "%s", _("while receiving from network"));
        return;
    }
    if (cc == 0)
        return;

    if (conn->kind == KIND_UDP) {
        socklen_t len = sizeof(st->daddr);
        if (getsockname(st->port_fd, ss2sa(&st->daddr), &len) == 0)
            st->daddr_len = len;
    }

    std::span<char> packet(st->pktbuf, static_cast<size_t>(cc));
    st->request.length = static_cast<unsigned int>(packet.size());
    st->request.data = packet.data();

    st->remote_addr.address = &st->remote_addr_buf;
    init_addr(&st->remote_addr, ss2sa(&st->saddr));

    udp_request_state *raw = st.release();
    dispatch(raw->handle,
             raw->daddr_len != 0 ? ss2sa(&raw->daddr) : nullptr,
             &raw->remote_addr, &raw->request, 0, ctx,
             process_packet_response, raw);
}

} // namespace apputils
