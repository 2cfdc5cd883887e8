// UDP requests: one datagram is one request, answered from the socket it
// arrived on.  On readiness the queued datagrams are read and dispatched one
// at a time, up to a bound, within one log batch.  A reply waits only until
// the next datagram has been read: when there is none, the batch's log lines
// are written first, so that on a quiet socket a request's lines are in the
// log before its reply reaches the client.  Reading one datagram at a time
// leaves the rest of the queue to the other workers sharing the socket.
#include <netdb.h>

#include <riv5int/klog_batch.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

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
    riv5_data request{};
    std::unique_ptr<char[]> packet;
};
using request_ptr = std::unique_ptr<udp_request_state>;

// A reply given while a batch is under way, sent once the next datagram has
// been read or, when there is none, after the batch's log lines.
struct held_reply {
    request_ptr st;
    reply_ptr reply;
};

// The batch under way, if any: replies given meanwhile (by its own requests
// or by any other) are held in it.
std::vector<held_reply> *held_replies = nullptr;

// What a batch needs of the socket's record.
struct udp_source {
    loop_handle handle;
    const char *prog;
    std::shared_ptr<udp_socket_life> life;
    sockaddr_storage local_addr;
    socklen_t local_len;
};

// Where datagrams are received before each is copied into its request.
struct receive_area {
    char buffer[udp_packet_size];
};

receive_area *the_area()
{
    // Default-initialised: the buffer is not cleared (only the bytes
    // received are ever read).
    static std::unique_ptr<receive_area> area;
    if (!area)
        area.reset(new (std::nothrow) receive_area);
    return area.get();
}

void report_send_failure(const udp_request_state &st, int err)
{
    char addrbuf[1025], saddrbuf[1025], sportbuf[32];
    if (st.daddr_len == 0 ||
        getnameinfo(reinterpret_cast<const sockaddr *>(&st.daddr),
                    st.daddr_len, addrbuf, sizeof(addrbuf), nullptr, 0,
                    NI_NUMERICHOST) != 0)
        snprintf(addrbuf, sizeof(addrbuf), "%s", "?");
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&st.saddr),
                    st.saddr_len, saddrbuf, sizeof(saddrbuf), sportbuf,
                    sizeof(sportbuf), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        snprintf(saddrbuf, sizeof(saddrbuf), "%s", "?");
        snprintf(sportbuf, sizeof(sportbuf), "%s", "?");
    }
    com_err(st.prog, err, _("while sending reply to %s/%s from %s"), saddrbuf,
            sportbuf, addrbuf);
}

bool socket_closed(const udp_request_state &st)
{
    // The socket was closed (by a reconfiguration) while the request was
    // under dispatch; its descriptor number may belong to another socket by
    // now, so nothing is sent.
    return st.life && !st.life->open;
}

void send_reply(const udp_request_state &st, const riv5_data &reply)
{
    if (socket_closed(st)) {
        report_send_failure(st, EBADF);
        return;
    }
    ssize_t cc = sendto(st.port_fd, reply.data, reply.length, 0,
                        reinterpret_cast<const sockaddr *>(&st.saddr),
                        st.saddr_len);
    if (cc == -1) {
        report_send_failure(st, errno);
        return;
    }
    if (static_cast<size_t>(cc) != reply.length) {
        com_err(st.prog, 0, _("short reply write %d vs %d\n"),
                static_cast<int>(reply.length), static_cast<int>(cc));
    }
}

// Sends the held replies in the order they were given.
void send_held_replies(std::vector<held_reply> &held)
{
    for (held_reply &h : held)
        send_reply(*h.st, *h.reply);
}

void process_packet_response(void *arg, riv5_error_code code,
                             riv5_data *response)
{
    request_ptr st(static_cast<udp_request_state *>(arg));
    reply_ptr reply(response, reply_deleter{st->handle});

    if (code != 0) {
        com_err(st->prog, code, "%s", _("while dispatching (udp)"));
        return;
    }
    if (!reply)
        return;
    if (held_replies != nullptr) {
        bool room = true;
        try {
            if (held_replies->size() == held_replies->capacity())
                held_replies->reserve(2 * held_replies->capacity() + 4);
        } catch (const std::bad_alloc &) {
            room = false;  // not held: sent at once
        }
        if (room) {
            held_replies->push_back({std::move(st), std::move(reply)});
            return;
        }
    }
    send_reply(*st, *reply);
}

// The next datagram of the socket as a request record of its own.  False
// when there is none (or on a reported error); true with a null record when
// a datagram was dropped for want of memory (reported) or was empty.
bool next_request(const udp_source &conn, int fd, receive_area &area,
                  request_ptr *out)
{
    out->reset();
    sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    ssize_t cc = recvfrom(fd, area.buffer, sizeof(area.buffer), MSG_DONTWAIT,
                          ss2sa(&peer), &peer_len);
    if (cc == -1) {
        // ECONNREFUSED is how an earlier reply to a vanished client may come
        // back; it and the transient errors are not worth a report.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNREFUSED)
            com_err(conn.prog, errno, "%s", _("while receiving from network"));
        return false;
    }
    if (cc == 0)
        return true;
    request_ptr st(new (std::nothrow) udp_request_state);
    if (st)
        st->packet.reset(new (std::nothrow) char[static_cast<size_t>(cc)]);
    if (!st || !st->packet) {
        com_err(conn.prog, ENOMEM, "%s", _("while dispatching (udp)"));
        return true;
    }
    st->handle = conn.handle;
    st->prog = conn.prog;
    st->port_fd = fd;
    st->life = conn.life;
    memcpy(st->packet.get(), area.buffer, static_cast<size_t>(cc));
    st->request.length = static_cast<unsigned int>(cc);
    st->request.data = st->packet.get();
    st->saddr_len = std::min<socklen_t>(peer_len, sizeof(peer));
    memcpy(&st->saddr, &peer, st->saddr_len);
    // The local address was read once, when the socket was bound.
    st->daddr_len = conn.local_len;
    st->daddr = conn.local_addr;
    st->remote_addr.address = &st->remote_addr_buf;
    init_addr(&st->remote_addr, ss2sa(&st->saddr));
    *out = std::move(st);
    return true;
}

} // namespace

void process_packet(verto_ctx *ctx, verto_ev *ev)
{
    connection *conn = conn_of(ev);
    int fd = verto_get_fd(ev);
    receive_area *area = the_area();
    if (area == nullptr) {
        // The datagrams stay queued and are read at the next callback.
        com_err(conn->prog, ENOMEM, "%s", _("while dispatching (udp)"));
        return;
    }
    // A dispatch may close this socket and free its record: what the batch
    // needs of it is copied first.
    const udp_source source{conn->handle, conn->prog, conn->udp_life,
                            conn->local_addr, conn->local_len};

    std::vector<held_reply> held;
    bool outermost = held_replies == nullptr;
    if (outermost) {
        try {
            held.reserve(4);
            held_replies = &held;
        } catch (const std::bad_alloc &) {
            // Replies go out at once.
        }
    }
    riv5int_klog_begin_batch();
    for (size_t i = 0; i < udp_batch_size; i++) {
        if (source.life && !source.life->open)
            break;
        request_ptr st;
        if (!next_request(source, fd, *area, &st))
            break;
        // More work was waiting: the replies so far go now, their log lines
        // with the batch's.
        send_held_replies(held);
        held.clear();
        if (!st)
            continue;
        udp_request_state *raw = st.release();
        dispatch(raw->handle,
                 raw->daddr_len != 0 ? ss2sa(&raw->daddr) : nullptr,
                 &raw->remote_addr, &raw->request, 0, ctx,
                 process_packet_response, raw);
    }
    if (outermost)
        held_replies = nullptr;
    // The batch's log lines first, then the replies still held.
    riv5int_klog_end_batch();
    send_held_replies(held);
}

} // namespace apputils
