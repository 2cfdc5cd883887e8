// Internal pieces of the client-side administration library.
#ifndef KADM5_CLIENT_INT_H
#define KADM5_CLIENT_INT_H

#include <sys/time.h>

#include "riv5/kadm5_clnt.h"
#include "riv5/kadm5_rpc.h"
#include "riv5int/barrier.h"
#include "riv5int/xdr.h"

namespace kadm5clnt {

// Administration calls may take long (a key change writes the database): two minutes.
constexpr long kCallTimeoutSec = 120;

// The handle of an administration (not propagation) connection, or a code.
kadm5_ret_t admin_handle(void *server_handle, kadm5_client_handle_t *out);

// One RPC call; KADM5_RPC_ERROR (with the RPC text as the context's message) when it fails at
// the RPC level.
kadm5_ret_t call(kadm5_client_handle_t h, uint32_t proc, rpc_xdrproc_t xargs, void *args,
                 rpc_xdrproc_t xres, void *res);

// The generic procedure of a typed XDR procedure, of the very type rpc_xdrproc_t names.
template <auto F>
constexpr rpc_xdrproc_t proc = riv5int::xdr_proc<F>;

template <typename F>
kadm5_ret_t guard(F &&f) noexcept
{
    return riv5int::barrier<kadm5_ret_t>(KADM5_FAILURE, std::forward<F>(f));
}

}  // namespace kadm5clnt

#endif
