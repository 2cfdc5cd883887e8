// The procedure handlers of the administration program. Each owns its result record, which
// stays until the handler's next call.
#ifndef RIV5_REGSRVD_SERVER_PROCS_H
#define RIV5_REGSRVD_SERVER_PROCS_H

#include <riv5/kadm5_rpc.h>
#include <riv5/rpc.h>

generic_ret *create_principal_2_svc(cprinc_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *create_principal3_2_svc(cprinc3_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *delete_principal_2_svc(dprinc_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *modify_principal_2_svc(mprinc_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *rename_principal_2_svc(rprinc_arg *arg, struct rpc_svc_req *rqstp);
gprinc_ret *get_principal_2_svc(gprinc_arg *arg, struct rpc_svc_req *rqstp);
gprincs_ret *get_princs_2_svc(gprincs_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *chpass_principal_2_svc(chpass_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *chpass_principal3_2_svc(chpass3_arg *arg, struct rpc_svc_req *rqstp);
chrand_ret *chrand_principal_2_svc(chrand_arg *arg, struct rpc_svc_req *rqstp);
chrand_ret *chrand_principal3_2_svc(chrand3_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *setkey_principal_2_svc(setkey_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *setkey_principal3_2_svc(setkey3_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *setv4key_principal_2_svc(setv4key_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *purgekeys_2_svc(purgekeys_arg *arg, struct rpc_svc_req *rqstp);
gstrings_ret *get_strings_2_svc(gstrings_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *set_string_2_svc(sstring_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *create_policy_2_svc(cpol_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *delete_policy_2_svc(dpol_arg *arg, struct rpc_svc_req *rqstp);
generic_ret *modify_policy_2_svc(mpol_arg *arg, struct rpc_svc_req *rqstp);
gpol_ret *get_policy_2_svc(gpol_arg *arg, struct rpc_svc_req *rqstp);
gpols_ret *get_pols_2_svc(gpols_arg *arg, struct rpc_svc_req *rqstp);
getprivs_ret *get_privs_2_svc(riv5_ui_4 *arg, struct rpc_svc_req *rqstp);
generic_ret *init_2_svc(riv5_ui_4 *arg, struct rpc_svc_req *rqstp);

// The acceptor check of a call: RPCSEC_GSS, two components, the configured realm, the given
// first component (and, for administration, not the history principal).
bool check_rpcsec_auth(struct rpc_svc_req *rqstp, const char *required_first,
                       bool refuse_history);

#endif  // RIV5_REGSRVD_SERVER_PROCS_H
