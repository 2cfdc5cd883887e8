// UDP requests: one datagram is one request, answered from the socket it
// arrived on.  On readiness the queued datagrams are taken with one
// recvmmsg, up to a bound, and dispatched one after the other within one log
// batch.  The replies given meanwhile are held; when the batch ends its log
// lines are written first and then the held replies go out, in the order
// they were given, with one sendmmsg per socket run.  So a request's lines
// are in the log before its reply reaches the client.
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

// Datagrams up to this length are kept inside their request record, which
// is reused from a small pool; longer ones get a buffer of their own.
constexpr size_t inline_packet_size = 2048;
constexpr size_t request_pool_size = 64;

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
    std::unique_ptr<char[]> large;
    char packet[inline_packet_size];
};

// Request records given back, ready for the next datagrams.
struct request_pool {
    std::vector<udp_request_state *> free;
    ~request_pool()
    {
        for (udp_request_state *st : free)
            delete st;
    }
};
request_pool &the_pool()
{
    static request_pool pool;
    return pool;
}

struct request_releaser {
    void operator()(udp_request_state *st) const
    {
        st->life.reset();
        st->large.reset();
        request_pool &pool = the_pool();
        if (pool.free.size() < request_pool_size) {
            try {
                pool.free.push_back(st);
                return;
            } catch (const std::bad_alloc &) {
            }
        }
        delete st;
    }
};
using request_ptr = std::unique_ptr<udp_request_state, request_releaser>;

request_ptr new_request()
{
    request_pool &pool = the_pool();
    if (!pool.free.empty()) {
        udp_request_state *st = pool.free.back();
        pool.free.pop_back();
        return request_ptr(st);
    }
    // Default-initialised: the packet space is not cleared (only the bytes
    // received are ever read).
    return request_ptr(new (std::nothrow) udp_request_state);
}

// The requests of the batches under way, made from their datagrams before
// the first of them is dispatched.
std::vector<request_ptr> &pending_requests()
{
    static std::vector<request_ptr> pending;
    return pending;
}

// A reply given while a batch is under way, sent when the batch ends.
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

// Where one batch of datagrams is received before each is copied into its
// request, and where the headers of a batch of replies are built.
struct receive_area {
    char buffer[udp_batch_size][udp_packet_size];
    sockaddr_storage peer[udp_batch_size];
    iovec iov[udp_batch_size];
    mmsghdr msgs[udp_batch_size];
    std::vector<mmsghdr> out;
    std::vector<iovec> out_iov;
    std::vector<held_reply> held;
};

receive_area *the_area()
{
    // Default-initialised: the buffers are not cleared (only the bytes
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

void check_sent(const udp_request_state &st, const riv5_data &reply,
                ssize_t cc)
{
    if (static_cast<size_t>(cc) != reply.length) {
        com_err(st.prog, 0, _("short reply write %d vs %d\n"),
                static_cast<int>(reply.length), static_cast<int>(cc));
    }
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
    check_sent(st, reply, cc);
}

// Sends held[from, to), whose replies all leave through one open socket,
// with as few sendmmsg calls as the kernel allows.  False when the headers
// could not be built (nothing sent).
bool send_run(receive_area &area, std::vector<held_reply> &held, size_t from,
              size_t to)
{
    size_t n = to - from;
    try {
        area.out.resize(n);
        area.out_iov.resize(n);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        udp_request_state &st = *held[from + i].st;
        riv5_data &reply = *held[from + i].reply;
        area.out_iov[i] = {reply.data, reply.length};
        msghdr &h = area.out[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &st.saddr;
        h.msg_namelen = st.saddr_len;
        h.msg_iov = &area.out_iov[i];
        h.msg_iovlen = 1;
        area.out[i].msg_len = 0;
    }
    int fd = held[from].st->port_fd;
    size_t done = 0;
    while (done < n) {
        int cc = sendmmsg(fd, area.out.data() + done,
                          static_cast<unsigned int>(n - done), 0);
        if (cc == -1 && errno == EINTR)
            continue;
        if (cc <= 0) {
            // The first datagram not sent is the one that failed.
            report_send_failure(*held[from + done].st,
                                cc == -1 ? errno : EIO);
            done++;
            continue;
        }
        for (int i = 0; i < cc; i++) {
            const held_reply &h = held[from + done + static_cast<size_t>(i)];
            check_sent(*h.st, *h.reply,
                       area.out[done + static_cast<size_t>(i)].msg_len);
        }
        done += static_cast<size_t>(cc);
    }
    return true;
}

// Sends the held replies in the order they were given: each run of replies
// through one socket with sendmmsg.
void send_held_replies(receive_area &area, std::vector<held_reply> &held)
{
    size_t i = 0;
    while (i < held.size()) {
        const udp_request_state &st = *held[i].st;
        if (socket_closed(st)) {
            report_send_failure(st, EBADF);
            i++;
            continue;
        }
        size_t j = i + 1;
        while (j < held.size() && held[j].st->port_fd == st.port_fd &&
               held[j].st->life == st.life)
            j++;
        if (!send_run(area, held, i, j)) {
            for (size_t k = i; k < j; k++)
                send_reply(*held[k].st, *held[k].reply);
        }
        i = j;
    }
    held.clear();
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
            // Not held: sent at once.
        }
    }
    send_reply(*st, *reply);
}

// The request record of a received datagram; null when it was dropped for
// want of memory (reported).
request_ptr make_request(const udp_source &conn, int fd, const char *bytes,
                         size_t len, const sockaddr_storage &peer,
                         socklen_t peer_len)
{
    request_ptr st = new_request();
    if (st && len > inline_packet_size)
        st->large.reset(new (std::nothrow) char[len]);
    if (!st || (len > inline_packet_size && !st->large)) {
        com_err(conn.prog, ENOMEM, "%s", _("while dispatching (udp)"));
        return nullptr;
    }
    char *packet = len > inline_packet_size ? st->large.get() : st->packet;
    st->handle = conn.handle;
    st->prog = conn.prog;
    st->port_fd = fd;
    st->life = conn.life;
    memcpy(packet, bytes, len);
    st->request = riv5_data{};
    st->request.length = static_cast<unsigned int>(len);
    st->request.data = packet;
    st->saddr_len = std::min<socklen_t>(peer_len, sizeof(peer));
    memcpy(&st->saddr, &peer, st->saddr_len);
    // The local address was read once, when the socket was bound.
    st->daddr_len = conn.local_len;
    st->daddr = conn.local_addr;
    st->remote_addr_buf = riv5_address{};
    st->remote_addr = riv5_fulladdr{};
    st->remote_addr.address = &st->remote_addr_buf;
    init_addr(&st->remote_addr, ss2sa(&st->saddr));
    return st;
}

// Takes the datagrams that are ready, at most one batch: their count, 0
// when there are none (or on a reported error).
size_t receive_batch(const udp_source &conn, int fd, receive_area &area)
{
    for (size_t i = 0; i < udp_batch_size; i++) {
        area.iov[i] = {area.buffer[i], udp_packet_size};
        msghdr &h = area.msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &area.peer[i];
        h.msg_namelen = sizeof(area.peer[i]);
        h.msg_iov = &area.iov[i];
        h.msg_iovlen = 1;
        area.msgs[i].msg_len = 0;
    }
    int cc;
    do {
        cc = recvmmsg(fd, area.msgs, udp_batch_size, MSG_DONTWAIT, nullptr);
    } while (cc == -1 && errno == EINTR);
    if (cc == -1) {
        // ECONNREFUSED is how an earlier reply to a vanished client may come
        // back; it and the transient errors are not worth a report.
        if (errno != EAGAIN && errno != ECONNREFUSED)
            com_err(conn.prog, errno, "%s", _("while receiving from network"));
        return 0;
    }
    return static_cast<size_t>(cc);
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

    // The outermost batch holds the replies; one nested in a dispatch
    // (never done by the hosts, but harmless) adds to it.
    std::vector<held_reply> &held = area->held;
    bool outermost = held_replies == nullptr;
    if (outermost)
        held_replies = &held;
    riv5int_klog_begin_batch();
    size_t got = receive_batch(source, fd, *area);
    // A dispatch may receive datagrams of its own: the batch's are made
    // into requests before the first is dispatched.
    std::vector<request_ptr> &batch = pending_requests();
    size_t first = batch.size();
    for (size_t i = 0; i < got; i++) {
        size_t len = area->msgs[i].msg_len;
        if (len == 0)
            continue;
        request_ptr st = make_request(source, fd, area->buffer[i], len,
                                      area->peer[i],
                                      area->msgs[i].msg_hdr.msg_namelen);
        if (!st)
            continue;
        try {
            batch.push_back(std::move(st));
        } catch (const std::bad_alloc &) {
            com_err(source.prog, ENOMEM, "%s", _("while dispatching (udp)"));
        }
    }
    size_t last = batch.size();
    // The host's bracket of the batch: the datagrams are copied out, their requests not yet
    // dispatched.
    const loop_batch_fn batch_end = outermost && last > first ? state().batch_end : nullptr;
    if (outermost && last > first && state().batch_begin != nullptr)
        state().batch_begin(source.handle);
    for (size_t i = first; i < last; i++) {
        if (source.life && !source.life->open)
            break;
        // The vector may grow in a nested batch: the record is taken first.
        udp_request_state *raw = batch[i].release();
        dispatch(raw->handle,
                 raw->daddr_len != 0 ? ss2sa(&raw->daddr) : nullptr,
                 &raw->remote_addr, &raw->request, 0, ctx,
                 process_packet_response, raw);
    }
    // Requests left undispatched (their socket closed) are dropped.
    batch.resize(first);
    if (batch_end != nullptr)
        batch_end(source.handle);
    if (outermost)
        held_replies = nullptr;
    // The batch's log lines first, then the replies held.
    riv5int_klog_end_batch();
    if (outermost)
        send_held_replies(*area, held);
}

} // namespace apputils
