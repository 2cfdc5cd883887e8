/*
 * riv5/authdata_plugin.h: the interface of ticketsrvd's authorization-data plug-ins.
 *
 * A plug-in is a shared object in the "authdata" folder under the plug-in base directory
 * (libdefaults plugin_base_dir). It exports an operation table under the symbol
 * "authdata_server_2" (current interface) or "authdata_server_0" (legacy interface); the key
 * distribution centre calls init once at start-up, handle for every ticket it issues (the legacy
 * handle for initial tickets only) and fini at shutdown. A handle adds elements to the reply
 * ticket's authorization data (enc_tkt_reply->authorization_data, malloc memory that the key
 * distribution centre frees); a failure of a plug-in is logged and the ticket is issued anyway.
 */
#ifndef RIV5_AUTHDATA_PLUGIN_H
#define RIV5_AUTHDATA_PLUGIN_H

#include <riv5/codec.h>
#include <riv5/kdb.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef riv5_error_code (*riv5_authdata_init_fn)(riv5_context ctx, void **plugin_context);
typedef void (*riv5_authdata_fini_fn)(riv5_context ctx, void *plugin_context);

/* Current interface. flags: the request flags RIV5_KDB_FLAG_INCLUDE_PAC,
 * RIV5_KDB_FLAG_PROTOCOL_TRANSITION, RIV5_KDB_FLAG_CONSTRAINED_DELEGATION and
 * RIV5_KDB_FLAG_CROSS_REALM. for_user_princ and enc_tkt_request are null for initial tickets;
 * client may be null for a client of another realm. */
typedef riv5_error_code (*riv5_authdata_handle_fn)(
    riv5_context ctx, unsigned int flags, riv5_db_entry *client, riv5_db_entry *server,
    riv5_db_entry *tgs, riv5_keyblock *client_key, riv5_keyblock *server_key,
    riv5_keyblock *tgs_key, riv5_data *req_pkt, riv5_kdc_req *request,
    riv5_const_principal for_user_princ, riv5_enc_tkt_part *enc_tkt_request,
    riv5_enc_tkt_part *enc_tkt_reply);

typedef struct riv5_authdata_server_ftable_v2 {
    const char *name;
    riv5_authdata_init_fn init;
    riv5_authdata_fini_fn fini;
    riv5_authdata_handle_fn handle;
} riv5_authdata_server_ftable_v2;

/* Legacy interface, called for AS requests only. */
typedef riv5_error_code (*riv5_authdata_handle_v0_fn)(riv5_context ctx, riv5_db_entry *client,
                                                      riv5_data *req_pkt, riv5_kdc_req *request,
                                                      riv5_enc_tkt_part *enc_tkt_reply);

typedef struct riv5_authdata_server_ftable_v0 {
    const char *name;
    riv5_authdata_init_fn init;
    riv5_authdata_fini_fn fini;
    riv5_authdata_handle_v0_fn handle;
} riv5_authdata_server_ftable_v0;

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_AUTHDATA_PLUGIN_H */
