// TCP listeners and connections: one length-prefixed request per connection,
// one length-prefixed answer, then the connection is closed.
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include <riv5/klog.h>

#include "net_internal.h"
#include "riv5_inline.h"

namespace apputils {

namespace {

// Runs the TCP side of the server on the verto loop. Listeners are opened per configured port, and
// an accepted connection gets a read event that collects the length prefix and then the body. The
// complete request leaves the loop for dispatch, and its answer comes back through
// process_tcp_response, which puts the same connection under a write event until the reply is out.
// The connection record has one owner at a time: its event, or the tcp_request_state while a
// dispatch is pending. The shared counter of data connections decides when an old one is dropped
// for a new one.
constexpr auto tcp_listener_flags = static_cast<verto_ev_flag>(
    VERTO_EV_FLAG_PERSIST | VERTO_EV_FLAG_IO_READ | VERTO_EV_FLAG_REINITIABLE);
constexpr auto tcp_read_flags = static_cast<verto_ev_flag>(
    VERTO_EV_FLAG_PERSIST | VERTO_EV_FLAG_IO_READ);
constexpr auto tcp_write_flags = static_cast<verto_ev_flag>(
    VERTO_EV_FLAG_PERSIST | VERTO_EV_FLAG_IO_WRITE);

// Keeps a request alive between the read callback and its response. It owns the connection, whose
// buffer request.data points into, and holds the descriptor and loop because the read event is
// gone by then. local_saddr lives here since dispatch receives a pointer to it.
struct tcp_request_state {
    sockaddr_storage local_saddr{};
    std::unique_ptr<connection> conn;
    riv5_data request{};
    verto_ctx *ctx = nullptr;
    int sock = -1;
};

void process_tcp_connection_read(verto_ctx *ctx, verto_ev *ev);
void process_tcp_connection_write(verto_ctx *ctx, verto_ev *ev);

int setup_a_tcp_listener(socket_setup *data, struct sockaddr *addr)
{
    int sock = create_server_socket(data, addr, SOCK_STREAM);
    if (sock == -1)
        return -1;
    if (listen(sock, 5) < 0) {
        com_err(data->prog, errno,
                _("Cannot listen on TCP server socket on %s"), paddr(addr));
        close(sock);
        return -1;
    }
    // Non-blocking, so that accept cannot stall the loop when a client disappears between the
    // readiness report and the call.
    bool ok;
    set_nonblocking(sock, &ok);
    if (!ok) {
        com_err(data->prog, errno,
                _("cannot set listening tcp socket on %s non-blocking"),
                paddr(addr));
        close(sock);
        return -1;
    }
    // With lingering off, close returns at once and does not hold up the loop for unsent data.
    struct linger ling = {0, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &ling, sizeof(ling)) != 0) {
        com_err(data->prog, errno, _("disabling SO_LINGER on TCP socket on %s"),
                paddr(addr));
        close(sock);
        return -1;
    }
    return sock;
}

void watch_tcp_listener(socket_setup *data, int sock, struct sockaddr *addr)
{
    // Takes over sock: it ends up either watched by the loop or closed here, so the caller must
    // not close it.
    if (add_fd(data, sock, KIND_TCP_LISTENER, tcp_listener_flags,
               accept_tcp_connection, true) == nullptr) {
        close(sock);
        return;
    }
    riv5_klog_syslog(LOG_INFO, _("listening on fd %d: tcp %s"), sock,
                     paddr(addr));
}

// Takes the connection off the loop while the host works on its request.
tcp_request_state *prepare_for_dispatch(verto_ctx *ctx, verto_ev *ev)
{
    auto *st = new (std::nothrow) tcp_request_state();
    if (st == nullptr) {
        riv5_klog_syslog(LOG_ERR, "%s",
                         _("error allocating tcp dispatch private!"));
        // The event still holds its connection at this point, so the caller has to delete it.
        return nullptr;
    }
    st->conn.reset(conn_of(ev));
    st->sock = verto_get_fd(ev);
    st->ctx = ctx;
    // Detaching the record and its cleanup callback first keeps verto_del from destroying the
    // connection that st now owns. The descriptor was saved above because ev is unusable after the
    // delete.
    verto_set_private(ev, nullptr, nullptr);
    remove_event_from_set(ev);
    verto_del(ev);
    return st;
}

// Completion callback for dispatch, also called directly with the too-long reply. It consumes arg
// on every path and either starts the write or ends the connection.
void process_tcp_response(void *arg, riv5_error_code code,
                          riv5_data *response)
{
    std::unique_ptr<tcp_request_state> st(
        static_cast<tcp_request_state *>(arg));
    connection *conn = st->conn.get();

    // The connection owns the reply from now on, whatever the code.
    conn->response.reset(response);

    if (code != 0)
        com_err(conn->prog, code, "%s", _("while dispatching (tcp)"));

    if (code == 0 && response != nullptr) {
        // The prefix counts the body alone, in big-endian order: a 300-byte reply is preceded by
        // 00 00 01 2C.
        store_32_be(response->length, conn->lenbuf);
        conn->sgbuf[0].iov_base = conn->lenbuf;
        conn->sgbuf[0].iov_len = sizeof(conn->lenbuf);
        conn->sgbuf[1].iov_base = response->data;
        conn->sgbuf[1].iov_len = response->length;
        conn->sgidx = 0;
        conn->sgnum = 2;
        if (make_event(st->ctx, tcp_write_flags, process_tcp_connection_write,
                       st->sock, conn, true) != nullptr) {
            // Ownership is given up only once the write event exists, so a failed make_event
            // leaves the connection to be freed below.
            st->conn.release();
            return;
        }
    }

    // Reached on an error code, a missing reply or a failed make_event. No event holds the
    // connection now, so the count, the record and the descriptor are settled by hand.
    state().tcp_or_rpc_data_counter--;
    st->conn.reset();
    close(st->sock);
}

// Does at most one read per callback and keeps its progress in conn->offset, which counts the
// prefix bytes as well as the body.
void process_tcp_connection_read(verto_ctx *ctx, verto_ev *ev)
{
    connection *conn = conn_of(ev);
    int fd = verto_get_fd(ev);
    std::span<char> buf(conn->buffer.get(), conn->bufsiz);

    if (conn->offset < tcp_prefix_size) {
        // Asks for no more than the rest of the prefix, so body bytes stay in the socket for a
        // later callback.
        std::span<char> want =
            buf.subspan(conn->offset, tcp_prefix_size - conn->offset);
        ssize_t nread = read(fd, want.data(), want.size());
        // End of stream and a read error are treated alike: the connection is dropped without an
        // answer.
        if (nread <= 0) {
            verto_del(ev);
            return;
        }
        conn->offset += static_cast<size_t>(nread);
        if (conn->offset < tcp_prefix_size)
            return;

        conn->msglen = load_32_be(buf.first(tcp_prefix_size).data());
        // The prefix shares the buffer with the body, so a 1000-byte buffer with a 4-byte prefix
        // takes a body of up to 996 bytes. The body read below relies on this limit to stay inside
        // the buffer.
        if (conn->msglen > conn->bufsiz - tcp_prefix_size) {
            riv5_klog_syslog(LOG_ERR, _("TCP client %s wants %lu bytes, cap is %lu"),
                             conn->addrbuf,
                             static_cast<unsigned long>(conn->msglen),
                             static_cast<unsigned long>(conn->bufsiz -
                                                        tcp_prefix_size));
            riv5_data *reply = nullptr;
            riv5_error_code code = make_toolong_error(conn->handle, &reply);
            if (code != 0) {
                riv5_context kctx = get_context(conn->handle);
                const char *msg = riv5_get_error_message(kctx, code);
                riv5_klog_syslog(LOG_ERR,
                                 _("error constructing KRB_ERR_FIELD_TOOLONG error! %s"),
                                 msg);
                riv5_free_error_message(kctx, msg);
                verto_del(ev);
                return;
            }
            loop_handle handle = conn->handle;
            tcp_request_state *st = prepare_for_dispatch(ctx, ev);
            // Nothing was handed over, so the temporary reply_ptr frees the reply and deleting the
            // event ends the connection.
            if (st == nullptr) {
                reply_ptr(reply, reply_deleter{handle});
                verto_del(ev);
                return;
            }
            // The refusal goes out as an ordinary reply with code 0; the oversized body is not
            // read.
            process_tcp_response(st, 0, reply);
        }
        return;
    }

    // With a 4-byte prefix, msglen 10 and offset 7, 3 body bytes are in, and the read asks for the
    // other 7 at position 7.
    size_t have = conn->offset - tcp_prefix_size;
    std::span<char> rest = buf.subspan(conn->offset, conn->msglen - have);
    ssize_t nread = read(fd, rest.data(), rest.size());
    if (nread <= 0) {
        verto_del(ev);
        return;
    }
    conn->offset += static_cast<size_t>(nread);
    if (conn->offset - tcp_prefix_size < conn->msglen)
        return;

    // The read event must go before dispatch, or further input could be read into the buffer the
    // request points to.
    tcp_request_state *st = prepare_for_dispatch(ctx, ev);
    if (st == nullptr) {
        verto_del(ev);
        return;
    }
    // buf is still valid: the connection changed owner but did not move, and st keeps its buffer
    // alive.
    std::span<char> body = buf.subspan(tcp_prefix_size, conn->msglen);
    st->request.length = static_cast<unsigned int>(body.size());
    st->request.data = body.data();

    struct sockaddr *local = ss2sa(&st->local_saddr);
    socklen_t len = sizeof(st->local_saddr);
    // Without a local address the request is still dispatched, with a null pointer in its place.
    if (getsockname(st->sock, local, &len) < 0)
        local = nullptr;

    // The response callback deletes st and may free conn, so neither may be used after this call.
    dispatch(conn->handle, local, &conn->faddr, &st->request, 1, ctx,
             process_tcp_response, st);
}

void process_tcp_connection_write(verto_ctx *ctx, verto_ev *ev)
{
    connection *conn = conn_of(ev);
    ssize_t nwrote = writev(verto_get_fd(ev), &conn->sgbuf[conn->sgidx],
                            conn->sgnum);
    if (nwrote > 0) {
        // The pieces are advanced past what was written. With a 4-byte prefix and a 100-byte body,
        // a write of 50 uses up the prefix, then moves the body's base on by 46 and leaves 54 for
        // the next callback.
        size_t left = static_cast<size_t>(nwrote);
        while (left > 0 && conn->sgnum > 0) {
            iovec &v = conn->sgbuf[conn->sgidx];
            if (left >= v.iov_len) {
                left -= v.iov_len;
                v.iov_len = 0;
                conn->sgidx++;
                conn->sgnum--;
            } else {
                v.iov_base = static_cast<char *>(v.iov_base) + left;
                v.iov_len -= left;
                left = 0;
            }
        }
        // An empty reply leaves an empty pair behind; it needs no write.
        while (conn->sgnum > 0 && conn->sgbuf[conn->sgidx].iov_len == 0) {
            conn->sgidx++;
            conn->sgnum--;
        }
        if (conn->sgnum > 0)
            return;
    }
    // Both a finished reply and a failed write end here, which closes out the one exchange the
    // connection serves.
    verto_del(ev);
}

} // namespace

// Drops the data connection accepted longest ago, other than newev.
void kill_lru_tcp_or_rpc_connection(verto_ev *newev)
{
    riv5_klog_syslog(LOG_INFO, "%s", _("too many connections"));

    const auto &events = state().events;
    verto_ev *oldest_ev = nullptr;
    connection *oldest = nullptr;
    for (size_t i = events.size(); i-- > 0;) {
        verto_ev *ev = events[i];
        if (ev == newev)
            continue;
        connection *c = conn_of(ev);
        // Listeners and datagram sockets share this set and must not be chosen.
        if (c == nullptr || (c->kind != KIND_TCP_DATA && c->kind != KIND_RPC_DATA))
            continue;
        // The strict comparison means that, among equal start times, the candidate met first in
        // this backward scan is kept.
        if (oldest == nullptr || c->start_time < oldest->start_time) {
            oldest = c;
            oldest_ev = ev;
        }
    }
    if (oldest == nullptr)
        return;
    riv5_klog_syslog(LOG_INFO, _("dropping %s fd %d from %s"),
                     oldest->kind == KIND_RPC_DATA ? "rpc" : "tcp",
                     verto_get_fd(oldest_ev), oldest->addrbuf);
    // Set before the delete, since the record may no longer exist afterwards.
    if (oldest->kind == KIND_RPC_DATA)
        oldest->rpc_force_close = true;
    verto_del(oldest_ev);
}

int setup_tcp_listener_ports(socket_setup *data)
{
    const auto &ports = state().tcp_ports;
    for (size_t i = ports.size(); i-- > 0;) {
        struct sockaddr_in sin4 {};
        sin4.sin_family = AF_INET;
        sin4.sin_addr.s_addr = htonl(INADDR_ANY);
        sin4.sin_port = htons(ports[i]);
        struct sockaddr_in6 sin6 {};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = in6addr_any;
        sin6.sin6_port = htons(ports[i]);
        auto *a4 = reinterpret_cast<struct sockaddr *>(&sin4);
        auto *a6 = reinterpret_cast<struct sockaddr *>(&sin6);

        int s4 = -1, s6 = -1;
        // When IPv6 is available its listener is required, while a failing IPv4 one is tolerated
        // because the IPv6 socket may serve IPv4 clients as well. Without IPv6, the IPv4 listener
        // is the required one.
        if (ipv6_enabled()) {
            s6 = setup_a_tcp_listener(data, a6);
            if (s6 < 0)
                return -1;
            s4 = setup_a_tcp_listener(data, a4);
        } else {
            s4 = setup_a_tcp_listener(data, a4);
            if (s4 < 0)
                return -1;
        }

        if (s4 >= 0)
            watch_tcp_listener(data, s4, a4);
        if (s6 >= 0)
            watch_tcp_listener(data, s6, a6);
        if (s6 >= 0 && s4 < 0)
            riv5_klog_syslog(LOG_INFO, "%s",
                             _("assuming IPv6 socket accepts IPv4"));
    }
    return 0;
}

void accept_tcp_connection(verto_ctx *ctx, verto_ev *ev)
{
    connection *listener = conn_of(ev);
    sockaddr_storage addr_s{};
    socklen_t addrlen = sizeof(addr_s);

    int s = accept(verto_get_fd(ev), ss2sa(&addr_s), &addrlen);
    // A failed accept costs nothing but this callback: the listener's event is persistent and
    // fires again for the next client.
    if (s < 0)
        return;
    set_cloexec(s);
    if (s >= max_watched_fd) {
        close(s);
        return;
    }
    set_nonblocking(s);
    struct linger ling = {0, 0};
    (void)setsockopt(s, SOL_SOCKET, SO_LINGER, &ling, sizeof(ling));
    int one = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));

    // The new connection inherits the handle and program name from its listener.
    socket_setup sockdata;
    sockdata.ctx = ctx;
    sockdata.handle = listener->handle;
    sockdata.prog = listener->prog;
    sockdata.retval = 0;

    verto_ev *newev = add_fd(&sockdata, s, KIND_TCP_DATA, tcp_read_flags,
                             process_tcp_connection_read, true);
    if (newev == nullptr) {
        close(s);
        return;
    }
    connection *newconn = conn_of(newev);
    format_peer_text(addr_s, addrlen, newconn->addrbuf);
    newconn->addr_s = addr_s;
    newconn->addrlen = addrlen;
    newconn->bufsiz = tcp_buffer_size;
    newconn->buffer.reset(new (std::nothrow) char[tcp_buffer_size]);
    newconn->start_time = time(nullptr);

    // The count includes the new connection, so with a limit of 10 the eleventh makes an older one
    // give way; newev is passed so that it is not picked itself.
    if (++state().tcp_or_rpc_data_counter > max_tcp_or_rpc_data_connections)
        kill_lru_tcp_or_rpc_connection(newev);

    if (!newconn->buffer) {
        com_err(newconn->prog, ENOMEM,
                _("allocating buffer for new TCP session from %s"),
                newconn->addrbuf);
        verto_del(newev);
        return;
    }
    newconn->offset = 0;
    // The address pointer is aimed at storage inside the connection before init_addr runs, so
    // faddr stays usable as long as the record does.
    newconn->faddr.address = &newconn->kaddr_buf;
    init_addr(&newconn->faddr, ss2sa(&newconn->addr_s));
    newconn->sgbuf[0].iov_base = newconn->lenbuf;
    newconn->sgbuf[0].iov_len = sizeof(newconn->lenbuf);
    newconn->sgbuf[1].iov_base = nullptr;
    newconn->sgbuf[1].iov_len = 0;
}

} // namespace apputils
