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
#include "rpc_msg.h"

struct rpc_auth {
    virtual ~rpc_auth() = default;
    // Appends credential and verifier to a call whose header (xid through procedure) is in
    // x; the verifier may cover the bytes written so far.
    virtual bool marshal(RPC_XDR *x) {
        rpc::Auth none;
        return rpc::encode_auth(x, none) && rpc::encode_auth(x, none);
    }
    // Appends the arguments.
    virtual bool wrap_args(RPC_XDR *x, rpc_xdrproc_t xargs, void *args) { return xargs(x, args); }
    // Checks an accepted reply's verifier.
    virtual bool validate(const rpc::Auth &verf) { return true; }
    // Decodes the results from the reply body.
    virtual bool unwrap_results(RPC_XDR *x, rpc_xdrproc_t xres, void *res) { return xres(x, res); }
    // Runs before the client that carries it is destroyed (RPCSEC_GSS sends DESTROY).
    virtual void on_client_destroy(RPC_CLIENT *) {}
};

#endif
