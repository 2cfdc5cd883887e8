// The administration server's hooks of the RPCSEC_GSS server: the acceptor credential and
// the log callbacks.
#ifndef RPC_SVC_GSS_HOOKS_H
#define RPC_SVC_GSS_HOOKS_H

#include <cstddef>

#include <gssapi/gssapi.h>

#include "riv5/rpc.h"

namespace rpcgss {

// The credential contexts are accepted with (none: any principal of the acceptor keytab).
gss_cred_id_t acceptor_cred();
void report_badauth(OM_uint32 major, OM_uint32 minor, const struct sockaddr *peer);
void report_badverf(gss_name_t client, gss_name_t server, struct rpc_svc_req *rqst,
                    struct rpc_msg *msg);
// Contexts in the table (for tests).
size_t context_count();

}  // namespace rpcgss

#endif
