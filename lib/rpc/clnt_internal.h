// Client-side authenticators: how a call's credential, verifier and arguments are written and a
// reply's verifier and results are read. AUTH_NONE is built in; RPCSEC_GSS supplies its own from
// a library of its own (handed to rpc_clnt_set_auth), so the defaults are written here and a
// derived class needs none of this library's hidden symbols.
#ifndef RPC_CLNT_INTERNAL_H
#define RPC_CLNT_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "riv5/rpc.h"
#include "riv5int/xdr.h"
#include "rpc_msg.h"

struct rpc_auth {
    virtual ~rpc_auth() = default;
    // Appends credential and verifier to a call whose header (xid through procedure) is in
    // x; the verifier may cover the bytes written so far.
    virtual bool marshal(RPC_XDR *x) {
        // AUTH_NONE credential and verifier: flavour 0 and an empty body each. Written with the
        // XDR library's exported calls, so a derived class built elsewhere links without ours.
        return riv5int_xdr_put_u32(x, RPC_AUTH_NONE) && riv5int_xdr_put_u32(x, 0) &&
               riv5int_xdr_put_u32(x, RPC_AUTH_NONE) && riv5int_xdr_put_u32(x, 0);
    }
    // Appends the arguments.
    virtual bool wrap_args(RPC_XDR *x, rpc_xdrproc_t xargs, void *args) { return xargs(x, args); }
    // Checks an accepted reply's verifier.
    virtual bool validate(const rpc::Auth &verf) { return true; }
    // Decodes the results from the reply body.
    virtual bool unwrap_results(RPC_XDR *x, rpc_xdrproc_t xres, void *res) { return xres(x, res); }
    // Runs before the client that carries it is destroyed (RPCSEC_GSS sends DESTROY).
    virtual void on_client_destroy(RPC_CLIENT *) {}
    // After a call was refused with why: true when the authenticator made itself usable again
    // (RPCSEC_GSS establishes a new context), and the call is then sent once more.
    virtual bool refresh(RPC_CLIENT *, enum rpc_auth_stat) { return false; }
    // True when the authenticator can no longer protect a call (an expired context); the call
    // then refreshes it first, as after a credential problem.
    virtual bool expired() { return false; }
};

// Attaches a for the calls that establish it and returns the authenticator it replaces, which
// neither is destroyed nor stops being the client's once swapped back.
extern "C" {
#pragma GCC visibility push(default)
struct rpc_auth *riv5int_rpc_clnt_swap_auth(RPC_CLIENT *c, struct rpc_auth *a);
#pragma GCC visibility pop
}

#endif
