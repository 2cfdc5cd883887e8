// iprop_probe SERVICE CLIENT PASSWORD: one full-resynchronisation request (procedure 3 with dump
// format 1) to regsrvd's propagation program as CLIENT, through the client administration
// library with the kiprop SERVICE; prints "resync: <status number>".
#include <stdio.h>

#include <riv5.h>
#include <riv5/kadm5_admin.h>
#include <riv5/kadm5_clnt.h>
#include <riv5/kadm5_iprop.h>
#include <riv5int/xdr.h>

#include "kadm5_probe_login.h"

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    riv5_context ctx = nullptr;
    void *h = nullptr;
    if (int rc = kadm5_probe_login(argv[1], argv[2], argv[3], &ctx, &h))
        return rc;
    kdb_fullresync_result_t r{};
    riv5_ui_4 vers = 1;
    struct timeval tv = {30, 0};
    RPC_CLIENT *c = static_cast<kadm5_client_handle_t>(h)->clnt;
    enum rpc_clnt_stat st =
        rpc_clnt_call(c, IPROP_FULL_RESYNC_EXT, riv5int::xdr_proc<rpc_xdr_u_int32>,
                      &vers, riv5int::xdr_proc<xdr_kdb_fullresync_result_t>, &r, tv);
    if (st == RPC_SUCCESS)
        printf("resync: %d\n", static_cast<int>(r.ret));
    else
        printf("%s\n", rpc_clnt_sperror(c, "resync"));
    kadm5_destroy(h);
    riv5_free_context(ctx);
    return st == RPC_SUCCESS ? 0 : 1;
}
