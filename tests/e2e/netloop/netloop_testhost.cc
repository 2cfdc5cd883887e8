// netloop_testhost PORT [routing]: serves PORT over UDP and TCP through the
// network loop, logging through the logging facility (configured by the
// library configuration named in RIV5_CONFIG, [logging] kdc).  dispatch
// echoes and logs one line per request; the SIGHUP reset callback logs a
// numbered line.  Prints "ready" once the sockets are open.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include <riv5/core.h>
#include <riv5/klog.h>

#include "net_server.h"

namespace {

riv5_context context;
int resets;

riv5_data *copy_of(const char *p, unsigned int n)
{
    auto *d = static_cast<riv5_data *>(calloc(1, sizeof(riv5_data)));
    if (d == nullptr)
        return nullptr;
    d->magic = 0x970EA702;
    d->data = static_cast<char *>(malloc(n == 0 ? 1 : n));
    if (d->data == nullptr) {
        free(d);
        return nullptr;
    }
    if (n != 0)
        memcpy(d->data, p, n);
    d->length = n;
    return d;
}

void count_reset(loop_handle)
{
    riv5_klog_syslog(LOG_INFO, "reset callback %d", ++resets);
}

} // namespace

extern "C" {

void dispatch(loop_handle, struct sockaddr *, const riv5_fulladdr *,
              riv5_data *request, int is_tcp, verto_ctx *,
              loop_respond_fn respond, void *arg)
{
    riv5_klog_syslog(LOG_INFO, "request of %u bytes over %s", request->length,
                     is_tcp ? "tcp" : "udp");
    respond(arg, 0, copy_of(request->data, request->length));
}

riv5_error_code make_toolong_error(loop_handle, riv5_data **out)
{
    *out = copy_of("TOOLONG", 7);
    return *out == nullptr ? ENOMEM : 0;
}

riv5_context get_context(loop_handle)
{
    return context;
}

} // extern "C"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s port [routing]\n", argv[0]);
        return 2;
    }
    const char *prog = "netloop_testhost";
    static int handle;
    if (riv5_init_context(&context) != 0) {
        fprintf(stderr, "%s: cannot make a context\n", prog);
        return 1;
    }
    riv5_klog_init(context, "kdc", prog, 1);
    verto_ctx *ctx = loop_init(0);
    if (ctx == nullptr || loop_add_udp_port(atoi(argv[1])) != 0 ||
        loop_add_tcp_port(atoi(argv[1])) != 0)
        return 1;
    if (argc > 2 && strcmp(argv[2], "routing") == 0)
        loop_setup_routing_socket(ctx, &handle, prog);
    if (loop_setup_signals(ctx, &handle, count_reset) != 0 ||
        loop_setup_network(ctx, &handle, prog) != 0)
        return 1;
    printf("ready\n");
    fflush(stdout);
    verto_run(ctx);
    loop_free(ctx);
    riv5_klog_syslog(LOG_INFO, "shutting down");
    riv5_klog_close(context);
    riv5_free_context(context);
    return 0;
}
