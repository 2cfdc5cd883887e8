// The event set and the connection records: every watched socket has one I/O
// event whose private data is its connection record, released together.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include <riv5/klog.h>

#include "net_internal.h"

namespace apputils {

loop_state &state()
{
    static loop_state s;
    return s;
}

connection *conn_of(verto_ev *ev)
{
    return static_cast<connection *>(verto_get_private(ev));
}

void reply_deleter::operator()(riv5_data *d) const
{
    if (d != nullptr)
        riv5_free_data(get_context(handle), d);
}

verto_ev *make_event(verto_ctx *ctx, verto_ev_flag flags,
                     verto_callback *callback, int sock, connection *conn,
                     bool addevent)
{
    verto_ev *ev = verto_add_io(ctx, flags, callback, sock);
    if (ev == nullptr) {
        com_err(conn->prog, ENOMEM, "%s", _("cannot create io event"));
        return nullptr;
    }
    if (addevent) {
        try {
            auto &events = state().events;
            // The set grows by ten entries at a time.
            if (events.size() == events.capacity())
                events.reserve(events.size() + 10);
            events.push_back(ev);
        } catch (const std::bad_alloc &) {
            com_err(conn->prog, ENOMEM, "%s", _("cannot save event"));
            verto_del(ev);
            return nullptr;
        }
    }
    verto_set_private(ev, conn, free_socket);
    return ev;
}

verto_ev *add_fd(socket_setup *data, int sock, conn_kind kind,
                 verto_ev_flag flags, verto_callback *callback,
                 bool addevent)
{
    if (sock >= max_watched_fd) {
        data->retval = EMFILE;
        com_err(data->prog, 0, _("file descriptor number %d too high"), sock);
        return nullptr;
    }
    std::unique_ptr<connection> conn(new (std::nothrow) connection());
    if (!conn) {
        data->retval = ENOMEM;
        com_err(data->prog, ENOMEM, "%s",
                _("cannot allocate storage for connection info"));
        return nullptr;
    }
    conn->handle = data->handle;
    conn->prog = data->prog;
    conn->kind = kind;
    conn->response = reply_ptr(nullptr, reply_deleter{data->handle});
    verto_ev *ev = make_event(data->ctx, flags, callback, sock, conn.get(),
                              addevent);
    if (ev != nullptr)
        conn.release();
    return ev;
}

void remove_event_from_set(verto_ev *ev)
{
    auto &events = state().events;
    // Removing an event moves the last one into its place.
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i] == ev) {
            events[i] = events.back();
            events.pop_back();
            return;
        }
    }
}

bool have_event_for_fd(int fd)
{
    const auto &events = state().events;
    return std::any_of(events.begin(), events.end(),
                       [fd](verto_ev *ev) { return verto_get_fd(ev) == fd; });
}

// The release routine of every socket event, run whenever the event is
// deleted, singly or by verto_free.
void free_socket(verto_ctx *ctx, verto_ev *ev)
{
    std::unique_ptr<connection> conn(conn_of(ev));
    int fd = verto_get_fd(ev);

    remove_event_from_set(ev);
    riv5_klog_syslog(LOG_INFO, _("closing down fd %d"), fd);

    if (conn->kind != KIND_RPC_DATA || conn->rpc_force_close)
        close(fd);

    if (conn->kind == KIND_TCP_DATA) {
        state().tcp_or_rpc_data_counter--;
    } else if (conn->kind == KIND_RPC_DATA) {
        if (conn->rpc_force_close)
            rpc_note_closed_fd(conn.get(), fd);
        state().tcp_or_rpc_data_counter--;
    } else if (conn->kind == KIND_UDP && conn->udp_life) {
        conn->udp_life->open = false;
    }
    // The connection's reply, buffer and RPC transport go with it.
}

} // namespace apputils
