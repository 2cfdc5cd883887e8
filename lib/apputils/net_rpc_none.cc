// Without the RPC library the loop serves no RPC services.
#include <riv5/klog.h>

#include "net_internal.h"

namespace apputils {

void transport_deleter::operator()(struct rpc_svcxprt *) const {}

int setup_rpc_listener_ports(socket_setup *)
{
    return 0;
}

void rpc_note_closed_fd(connection *, int) {}

} // namespace apputils
