/*
 * riv5/kdb_ldap.h: the directory database module "ldap" (libriv5kdb_ldap).
 *
 * The database library loads the module by name for a realm whose db_library is "ldap"; the
 * directory utility dirstoretool links it and calls the realm-container, realm and
 * ticket-policy operations below directly. Every function finds its context as
 * riv5_db_get_context(ctx). Lists are NULL-terminated arrays of malloc'd strings; the caller
 * frees each string and the array.
 */
#ifndef RIV5_KDB_LDAP_H
#define RIV5_KDB_LDAP_H

#include <riv5/kdb.h>
#include <riv5/kdb_ldap_err.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef enum {
    RIV5_LDAP_SERVER_OFF = 0,
    RIV5_LDAP_SERVER_ON = 1,
    RIV5_LDAP_SERVER_NOTSET = 2
} riv5_ldap_server_status;

typedef struct riv5_ldap_server_info {
    char *server_name; /* URI: ldap://, ldaps:// or ldapi:// */
    riv5_ldap_server_status server_status;
    void *priv; /* module state, NULL when set up by a caller */
} riv5_ldap_server_info;

typedef struct riv5_ldap_krbcontainer_params {
    char *DN;
} riv5_ldap_krbcontainer_params;

#define RIV5_LDAP_MAX_SUBTREES 63

typedef struct riv5_ldap_realm_params {
    char *realm_name;
    char **subtree; /* up to 63 DNs followed by NULL */
    int subtreecount;
    char *containerref; /* DN for new principals */
    int search_scope;   /* 1 one level, 2 subtree */
    int max_life, max_renewable_life, tktflags;
    char **kdcservers, **adminservers, **passwdservers; /* NULL-terminated, may be NULL */
} riv5_ldap_realm_params;

typedef struct riv5_ldap_policy_params {
    char *policy;
    int maxtktlife;
    int maxrenewlife;
    int tktflags;
} riv5_ldap_policy_params;

typedef struct riv5_ldap_context {
    riv5_context kcontext;
    char *bind_dn;
    char *bind_pwd; /* zeroed on free */
    char *sasl_mech; /* NULL or "EXTERNAL" */
    char *service_password_file;
    riv5_ldap_server_info **server_info_list; /* NULL-terminated */
    int max_server_conns;
    int service_kind; /* 0 = configured service, 1 = utility */
    int srv_type;     /* RIV5_KDB_SRV_TYPE_* */
    char *conf_section;
    riv5_ldap_krbcontainer_params *container_params;
    riv5_ldap_realm_params *lrparams;
    void *priv; /* connection and module state */
} riv5_ldap_context;

/* Realm mask bits. */
#define RIV5_LDAP_REALM_SUBTREE 0x0001
#define RIV5_LDAP_REALM_SEARCHSCOPE 0x0002
#define RIV5_LDAP_REALM_KDCSERVERS 0x0020
#define RIV5_LDAP_REALM_ADMINSERVERS 0x0040
#define RIV5_LDAP_REALM_PASSWDSERVERS 0x0080
#define RIV5_LDAP_REALM_MAXTICKETLIFE 0x0100
#define RIV5_LDAP_REALM_MAXRENEWLIFE 0x0200
#define RIV5_LDAP_REALM_TICKETFLAGS 0x0400
#define RIV5_LDAP_REALM_CONTREF 0x0800

/* Ticket-policy mask bits. */
#define RIV5_LDAP_POLICY_MAXTKTLIFE 0x1
#define RIV5_LDAP_POLICY_MAXRENEWLIFE 0x2
#define RIV5_LDAP_POLICY_TKTFLAGS 0x4

/* Set-up, connection, bind. */
riv5_error_code riv5_ldap_lib_init(void);
riv5_error_code riv5_ldap_read_server_params(riv5_context ctx, char *conf_section, int srv_type);
riv5_error_code riv5_ldap_db_init(riv5_context ctx, riv5_ldap_context *lctx);
void riv5_ldap_free_server_context_params(riv5_ldap_context *lctx);
riv5_error_code riv5_ldap_close(riv5_context ctx);

/* The Kerberos container and realms. */
riv5_error_code riv5_ldap_read_krbcontainer_params(riv5_context ctx,
                                                   riv5_ldap_krbcontainer_params **out);
riv5_error_code riv5_ldap_create_krbcontainer(riv5_context ctx,
                                              const riv5_ldap_krbcontainer_params *p);
void riv5_ldap_free_krbcontainer_params(riv5_ldap_krbcontainer_params *p);
riv5_error_code riv5_ldap_create_realm(riv5_context ctx, riv5_ldap_realm_params *rp, int mask);
riv5_error_code riv5_ldap_read_realm_params(riv5_context ctx, char *realm,
                                            riv5_ldap_realm_params **rp, int *mask);
riv5_error_code riv5_ldap_modify_realm(riv5_context ctx, riv5_ldap_realm_params *rp, int mask);
riv5_error_code riv5_ldap_delete_realm(riv5_context ctx, char *realm);
riv5_error_code riv5_ldap_list_realm(riv5_context ctx, char ***realms);
void riv5_ldap_free_realm_params(riv5_ldap_realm_params *rp);

/* Principals stored directly (not through the update log). */
riv5_error_code riv5_ldap_put_principal(riv5_context ctx, riv5_db_entry *entry, char **db_args);

/* Ticket policies. */
riv5_error_code riv5_ldap_create_policy(riv5_context ctx, riv5_ldap_policy_params *p, int mask);
riv5_error_code riv5_ldap_read_policy(riv5_context ctx, char *name, riv5_ldap_policy_params **p,
                                      int *mask);
riv5_error_code riv5_ldap_modify_policy(riv5_context ctx, riv5_ldap_policy_params *p, int mask);
riv5_error_code riv5_ldap_delete_policy(riv5_context ctx, char *name);
riv5_error_code riv5_ldap_list_policy(riv5_context ctx, char *containerdn, char ***policies);
void riv5_ldap_free_policy(riv5_context ctx, riv5_ldap_policy_params *p);

/* Lower-case hexadecimal of in, two digits per byte; out->data is new and NUL-terminated. */
riv5_error_code tohex(riv5_data in, riv5_data *out);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_KDB_LDAP_H */
