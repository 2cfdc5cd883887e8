// Stop and hang-up signals as events of the loop.
#include <csignal>
#include <cerrno>
#include <new>

#include <riv5/klog.h>

#include "net_internal.h"

namespace {

// Delivers process signals as verto loop events: SIGINT, SIGTERM and SIGQUIT break out of the
// loop, SIGPIPE is ignored, and SIGHUP reopens the log and then runs the caller's reset hook, if
// one was given. The handle and the hook reach the SIGHUP callback through a heap record attached
// to the event, which is freed by the event's own cleanup callback.
struct sighup_context {
    loop_handle handle;
    loop_reset_fn reset;
};

void do_break(verto_ctx *ctx, verto_ev *ev)
{
    riv5_klog_syslog(LOG_DEBUG, "%s", _("Got signal to request exit"));
    verto_break(ctx);
}

void do_reset(verto_ctx *ctx, verto_ev *ev)
{
    auto *sc = static_cast<sighup_context *>(verto_get_private(ev));
    riv5_klog_syslog(LOG_DEBUG, "%s", _("Got signal to reset"));
    riv5_klog_reopen(get_context(sc->handle));
    if (sc->reset != nullptr)
        sc->reset(sc->handle);
}

void free_sighup_context(verto_ctx *ctx, verto_ev *ev)
{
    delete static_cast<sighup_context *>(verto_get_private(ev));
}

} // namespace

extern "C" riv5_error_code loop_setup_signals(verto_ctx *ctx,
                                              loop_handle handle,
                                              loop_reset_fn reset)
{
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
        if (verto_add_signal(ctx, VERTO_EV_FLAG_PERSIST, do_break, sig) ==
            nullptr)
            return ENOMEM;
    }
    // With SIGPIPE ignored, writing to a connection the peer has closed fails with EPIPE instead
    // of ending the process.
    if (verto_add_signal(ctx, VERTO_EV_FLAG_PERSIST, VERTO_SIG_IGN, SIGPIPE) ==
        nullptr)
        return ENOMEM;

    verto_ev *ev = verto_add_signal(ctx, VERTO_EV_FLAG_PERSIST, do_reset,
                                    SIGHUP);
    if (ev == nullptr)
        return ENOMEM;
    auto *sc = new (std::nothrow) sighup_context{handle, reset};
    if (sc == nullptr) {
        verto_del(ev);
        return ENOMEM;
    }
    verto_set_private(ev, sc, free_sighup_context);
    return 0;
}
