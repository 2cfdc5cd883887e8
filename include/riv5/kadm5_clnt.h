/*
 * riv5/kadm5_clnt.h: the client-side administration library (libkadm5clnt_qor). It offers the
 * administration interface of riv5/kadm5_admin.h over RPC program 2112 to regsrvd, protected
 * with RPCSEC_GSS privacy, and opens the incremental-propagation connection (program 100423)
 * that mirrord polls. It links neither the database library nor LMDB.
 */
#ifndef RIV5_KADM5_CLNT_H
#define RIV5_KADM5_CLNT_H

#include "riv5/kadm5_admin.h"
#include "riv5/rpc.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define KADM5_CLIENT_HANDLE_MAGIC 0x12345800

/* The handle of a client connection. mirrord reaches the RPC client of a propagation handle
 * (clnt) to make its calls; everything else belongs to the library. */
typedef struct kadm5_client_handle_rec {
    riv5_ui_4 magic_number;
    riv5_ui_4 struct_version;
    riv5_ui_4 api_version;
    riv5_context context;        /* the caller's; not freed by kadm5_destroy */
    riv5_principal current_caller;
    kadm5_config_params params;  /* completed copy */
    RPC_CLIENT *clnt;
    riv5_ccache cache;           /* the credentials the connection was made with */
    int destroy_cache;           /* 1: a private cache the library made */
    int is_iprop;                /* 1: program 100423, no administration calls */
    char *cache_name;
} kadm5_client_handle_rec, *kadm5_client_handle_t;

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_KADM5_CLNT_H */
