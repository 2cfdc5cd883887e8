// UDP requests: one datagram is one request, answered from the socket it
// arrived on.  On readiness a bounded batch of the queued datagrams is read
// and dispatched; the replies given during the batch leave together once the
// batch's log lines are written, so that a request's lines are in the log
// before its reply reaches the client.
#include <netdb.h>

#include <riv5int/klog_batch.h>

#include <algorithm>
#include <array>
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

// A reply given while a batch is under way, sent at its end.
struct held_reply {
    request_ptr st;
    reply_ptr reply;
};

// The batch under way, if any: replies given meanwhile (by its own requests
// or by any other) are held in it.
std::vector<held_reply> *held_replies = nullptr;

// Where one batch is received: a datagram buffer, a peer address and a
// message header per datagram.
struct receive_area {
    std::array<mmsghdr, udp_batch_size> msgs{};
    std::array<iovec, udp_batch_size> iov{};
    std::array<sockaddr_storage, udp_batch_size> peers{};
    char buffers[udp_batch_size][udp_packet_size];
};

receive_area *the_area()
{
    static std::unique_ptr<receive_area> area;
    if (!area) {
        // Default-initialised: the buffers are not cleared (only the bytes
        // received are ever read).
        area.reset(new (std::nothrow) receive_area);
        if (area) {
            for (size_t i = 0; i < udp_batch_size; i++) {
                area->iov[i].iov_base = area->buffers[i];
                area->iov[i].iov_len = udp_packet_size;
                area->msgs[i].msg_hdr.msg_iov = &area->iov[i];
                area->msgs[i].msg_hdr.msg_iovlen = 1;
                area->msgs[i].msg_hdr.msg_name = &area->peers[i];
            }
        }
    }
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

void check_sent_length(const udp_request_state &st, const riv5_data &reply,
                       size_t sent)
{
    if (sent != reply.length) {
        com_err(st.prog, 0, _("short reply write %d vs %d\n"),
                static_cast<int>(reply.length), static_cast<int>(sent));
    }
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
    check_sent_length(st, reply, static_cast<size_t>(cc));
}

// Sends the held replies in order, those for one socket together.
void send_held_replies(std::vector<held_reply> &held)
{
    std::array<mmsghdr, udp_batch_size> msgs;
    std::array<iovec, udp_batch_size> iov;
    size_t i = 0;
    while (i < held.size()) {
        const udp_request_state &first = *held[i].st;
        if (socket_closed(first)) {
            report_send_failure(first, EBADF);
            i++;
            continue;
        }
        // A run of replies through the same open socket.
        size_t k = 0;
        while (i + k < held.size() && k < udp_batch_size &&
               held[i + k].st->port_fd == first.port_fd &&
               held[i + k].st->life == first.life) {
            udp_request_state &st = *held[i + k].st;
            riv5_data &r = *held[i + k].reply;
            iov[k].iov_base = r.data;
            iov[k].iov_len = r.length;
            msgs[k] = mmsghdr{};
            msgs[k].msg_hdr.msg_name = &st.saddr;
            msgs[k].msg_hdr.msg_namelen = st.saddr_len;
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
            k++;
        }
        size_t done = 0;
        while (done < k) {
            int r = sendmmsg(first.port_fd, msgs.data() + done,
                             static_cast<unsigned int>(k - done), 0);
            if (r <= 0) {
                // The reply at done failed; the ones after it are tried.
                report_send_failure(*held[i + done].st, r < 0 ? errno : EIO);
                done++;
                continue;
            }
            for (size_t j = done; j < done + static_cast<size_t>(r); j++)
                check_sent_length(*held[i + j].st, *held[i + j].reply,
                                  msgs[j].msg_len);
            done += static_cast<size_t>(r);
        }
        i += k;
    }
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
        try {
            held_replies->push_back({std::move(st), std::move(reply)});
            return;
        } catch (const std::bad_alloc &) {
            // Not held: sent at once below.
        }
    }
    send_reply(*st, *reply);
}

// One received datagram as a request record of its own; null (reported)
// when out of memory.
request_ptr make_request(const connection &conn, int fd, const mmsghdr &m)
{
    request_ptr st(new (std::nothrow) udp_request_state);
    size_t cc = m.msg_len;
    if (st)
        st->packet.reset(new (std::nothrow) char[cc]);
    if (!st || !st->packet) {
        com_err(conn.prog, ENOMEM, "%s", _("while dispatching (udp)"));
        return nullptr;
    }
    st->handle = conn.handle;
    st->prog = conn.prog;
    st->port_fd = fd;
    st->life = conn.udp_life;
    memcpy(st->packet.get(), m.msg_hdr.msg_iov->iov_base, cc);
    st->request.length = static_cast<unsigned int>(cc);
    st->request.data = st->packet.get();
    st->saddr_len = m.msg_hdr.msg_namelen;
    memcpy(&st->saddr, m.msg_hdr.msg_name,
           std::min<size_t>(st->saddr_len, sizeof(st->saddr)));
    // The local address was read once, when the socket was bound.
    st->daddr_len = conn.local_len;
    st->daddr = conn.local_addr;
    st->remote_addr.address = &st->remote_addr_buf;
    init_addr(&st->remote_addr, ss2sa(&st->saddr));
    return st;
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
    for (auto &m : area->msgs)
        m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    int n = recvmmsg(fd, area->msgs.data(), udp_batch_size, MSG_DONTWAIT,
                     nullptr);
    if (n == -1) {
        // ECONNREFUSED is how an earlier reply to a vanished client may come
        // back; it and the transient errors are not worth a report.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNREFUSED)
            com_err(conn->prog, errno, "%s", _("while receiving from network"));
        return;
    }

    // Every datagram becomes a request of its own before any is dispatched:
    // a dispatch may close this socket (and free its record).
    std::array<request_ptr, udp_batch_size> reqs;
    for (int i = 0; i < n; i++) {
        if (area->msgs[i].msg_len != 0)
            reqs[i] = make_request(*conn, fd, area->msgs[i]);
    }

    std::vector<held_reply> held;
    bool outermost = held_replies == nullptr;
    if (outermost) {
        try {
            held.reserve(static_cast<size_t>(n));
            held_replies = &held;
        } catch (const std::bad_alloc &) {
            // Replies go out at once.
        }
    }
    riv5int_klog_begin_batch();
    for (int i = 0; i < n; i++) {
        if (!reqs[i])
            continue;
        udp_request_state *raw = reqs[i].release();
        dispatch(raw->handle,
                 raw->daddr_len != 0 ? ss2sa(&raw->daddr) : nullptr,
                 &raw->remote_addr, &raw->request, 0, ctx,
                 process_packet_response, raw);
    }
    if (outermost)
        held_replies = nullptr;
    // The batch's log lines first, then its replies.
    riv5int_klog_end_batch();
    send_held_replies(held);
}

} // namespace apputils
