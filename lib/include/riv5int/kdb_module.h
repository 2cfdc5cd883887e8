/*
 * riv5int/kdb_module.h: the table of operations a storage module of the database library
 * provides. The built-in module "lmdb" and the loadable directory module "ldap" both fill one.
 *
 * The library does the argument checks, the entry validation, the key-data ordering, the
 * write lock around stores and the update log; a module only stores and reads. Every module
 * operation receives the module context its open (or create) returned. An operation a module
 * lacks is a null pointer: the library then answers RIV5_PLUGIN_OP_NOTSUPP.
 */
#ifndef RIV5INT_KDB_MODULE_H
#define RIV5INT_KDB_MODULE_H

#include <riv5/kdb.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define RIV5_KDB_MODULE_VERSION 1

/* How a module reads its configuration relations: the value of relation `name` from
 * [dbmodules] <section>, else [dbdefaults]; NULL when absent. The result is new (free()). */
/* One write of a principal's three non-replicated attributes. */
struct riv5int_lockout_update {
    riv5_principal princ;
    riv5_timestamp last_success;
    riv5_timestamp last_failed;
    riv5_kvno fail_auth_count;
};

typedef struct riv5_kdb_modconf {
    const char *section; /* [dbmodules] subsection name */
    const char *realm;   /* the realm served */
    char *(*get_string)(riv5_context ctx, const struct riv5_kdb_modconf *conf,
                        const char *name);
    int (*get_boolean)(riv5_context ctx, const struct riv5_kdb_modconf *conf,
                       const char *name, int default_value);
    int (*get_integer)(riv5_context ctx, const struct riv5_kdb_modconf *conf,
                       const char *name, int default_value);
} riv5_kdb_modconf;

typedef struct riv5_kdb_module_ops {
    int version; /* RIV5_KDB_MODULE_VERSION */
    const char *name;

    /* Opens the realm database; mode is the caller's open mode | server kind. db_args are
     * the open's arguments, already checked against nothing: a module refuses what it does
     * not know (EINVAL). */
    riv5_error_code (*open)(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args,
                            int mode, void **modctx);
    riv5_error_code (*close)(riv5_context ctx, void *modctx);
    /* Creates a new database and leaves it open (mode RW | ADMIN). */
    riv5_error_code (*create)(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args,
                              void **modctx);
    riv5_error_code (*destroy)(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args);
    /* Makes the temporary database open on modctx the live one; modctx stays usable and
     * addresses the live database afterwards. */
    riv5_error_code (*promote)(riv5_context ctx, void *modctx, const riv5_kdb_modconf *conf,
                               char **db_args);
    riv5_error_code (*refresh_config)(riv5_context ctx, void *modctx,
                                      const riv5_kdb_modconf *conf);

    /* The database lock (RIV5_DB_LOCKMODE_* bits) and its release. */
    riv5_error_code (*lock)(riv5_context ctx, void *modctx, int mode);
    riv5_error_code (*unlock)(riv5_context ctx, void *modctx);

    /* Exact lookup of one principal (name type ignored); aliases only with ALIAS_OK. */
    riv5_error_code (*get_principal)(riv5_context ctx, void *modctx,
                                     riv5_const_principal search_for, unsigned int flags,
                                     riv5_db_entry **entry);
    /* Stores the entry (create or replace). store_args are the texts of the entry's
     * database-argument tagged data, already removed from the entry. The non-replicated
     * attributes are written when the entry is new, or the mask holds KADM5_LOAD or the
     * attribute's own bit; otherwise the stored values are kept. */
    riv5_error_code (*put_principal)(riv5_context ctx, void *modctx, riv5_db_entry *entry,
                                     char **store_args);
    riv5_error_code (*delete_principal)(riv5_context ctx, void *modctx,
                                        riv5_const_principal princ);
    /* Renames: `entry` is the entry to store under `to` (salts already made explicit);
     * RIV5_KDB_INUSE when `to` exists, RIV5_KDB_NOENTRY when `from` does not. */
    riv5_error_code (*rename_principal)(riv5_context ctx, void *modctx,
                                        riv5_const_principal from, riv5_const_principal to,
                                        riv5_db_entry *entry);
    riv5_error_code (*iterate)(riv5_context ctx, void *modctx, const char *match_expr,
                               riv5_error_code (*func)(riv5_pointer, riv5_db_entry *),
                               riv5_pointer arg, riv5_flags iterflags);
    /* Writes only the three non-replicated attributes of a stored principal, without the
     * database lock (the KDC's lockout bookkeeping). */
    riv5_error_code (*put_lockout)(riv5_context ctx, void *modctx, riv5_const_principal princ,
                                   riv5_timestamp last_success, riv5_timestamp last_failed,
                                   riv5_kvno fail_auth_count);

    riv5_error_code (*create_policy)(riv5_context ctx, void *modctx, riv5_db_policy *policy);
    riv5_error_code (*get_policy)(riv5_context ctx, void *modctx, const char *name,
                                  riv5_db_policy **policy);
    riv5_error_code (*put_policy)(riv5_context ctx, void *modctx, riv5_db_policy *policy);
    riv5_error_code (*delete_policy)(riv5_context ctx, void *modctx, const char *name);
    riv5_error_code (*iter_policy)(riv5_context ctx, void *modctx, const char *match_expr,
                                   riv5_error_code (*func)(riv5_pointer, riv5_db_policy *),
                                   riv5_pointer arg);

    /* KDC hooks; null ones answer RIV5_PLUGIN_OP_NOTSUPP. A module may use the library's own
     * lockout and delegation logic (riv5int_kdb_lockout_*, riv5int_kdb_delegation_check
     * below), which work through its get_policy and put_lockout. */
    riv5_error_code (*check_policy_as)(riv5_context ctx, void *modctx,
                                       struct _riv5_kdc_req *request, riv5_db_entry *client,
                                       riv5_db_entry *server, riv5_timestamp kdc_time,
                                       const char **status, riv5_pa_data ***e_data);
    void (*audit_as_req)(riv5_context ctx, void *modctx, struct _riv5_kdc_req *request,
                         riv5_db_entry *client, riv5_db_entry *server,
                         riv5_timestamp authtime, riv5_error_code error_code);
    riv5_error_code (*check_policy_tgs)(riv5_context ctx, void *modctx,
                                        struct _riv5_kdc_req *request, riv5_db_entry *server,
                                        struct _riv5_ticket *ticket, const char **status,
                                        riv5_pa_data ***e_data);
    riv5_error_code (*check_allowed_to_delegate)(riv5_context ctx, void *modctx,
                                                 riv5_const_principal client,
                                                 const riv5_db_entry *server,
                                                 riv5_const_principal proxy);
    riv5_error_code (*check_transited_realms)(riv5_context ctx, void *modctx,
                                              const riv5_data *tr_contents,
                                              const riv5_data *client_realm,
                                              const riv5_data *server_realm);
    riv5_error_code (*sign_authdata)(riv5_context ctx, void *modctx, unsigned int flags,
                                     riv5_const_principal client_princ, riv5_db_entry *client,
                                     riv5_db_entry *server, riv5_db_entry *krbtgt,
                                     riv5_keyblock *client_key, riv5_keyblock *server_key,
                                     riv5_keyblock *krbtgt_key, riv5_keyblock *session_key,
                                     riv5_timestamp authtime, riv5_authdata **tgt_auth_data,
                                     riv5_authdata ***signed_auth_data);
    /* Writes several principals' non-replicated attributes in one transaction, as put_lockout
     * does one; a principal no longer stored is skipped. Optional: without it the library
     * calls put_lockout for each. */
    riv5_error_code (*put_lockouts)(riv5_context ctx, void *modctx,
                                    const struct riv5int_lockout_update *updates, size_t count);
} riv5_kdb_module_ops;

/* The symbol a loadable module exports (the directory module: "riv5_kdb_ldap_module"). */
#define RIV5_KDB_LDAP_MODULE_SYMBOL "riv5_kdb_ldap_module"
#define RIV5_KDB_LDAP_MODULE_SONAME "libriv5kdb_ldap.so.0"

/* For modules: the module context held by ctx's handle, or NULL. */
void *riv5int_kdb_module_context(riv5_context ctx);

/* Attaches an opened module to ctx's handle (a directory module set up by its own tool).
 * RIV5_KDB_DBINITED when a module is already attached. */
riv5_error_code riv5int_kdb_attach_module(riv5_context ctx, const riv5_kdb_module_ops *ops,
                                          void *modctx);

/* 0 when name can name a password policy: not empty, at most max bytes (0: no bound), no white
 * space; EINVAL with the message set otherwise. */
riv5_error_code riv5int_kdb_check_policy_name(riv5_context ctx, const char *name, size_t max);

/* Nonzero when the unparsed name matches the shell glob (NULL matches everything). */
int riv5int_kdb_glob_match(const char *pattern, const char *name);

/* The principal an enterprise name's single component names, with the realm of p when the
 * component carries none. */
riv5_error_code riv5int_kdb_enterprise_target(riv5_context ctx, riv5_const_principal p,
                                              riv5_principal *out);

/* After a lookup of search_for found nothing: the principal to look up again when search_for is
 * a one-component enterprise name, flags allow canonicalizing or aliases, and the name it carries
 * falls in realm (the caller frees *out). RIV5_KDB_NOENTRY when there is none. */
riv5_error_code riv5int_kdb_enterprise_retry(riv5_context ctx, riv5_const_principal search_for,
                                             unsigned int flags, const char *realm,
                                             riv5_principal *out);

/* The library's lockout check and bookkeeping and its delegation check, for a module's
 * table (they honour disable_lockout and disable_last_success of the realm's section). */
riv5_error_code riv5int_kdb_lockout_check_as(riv5_context ctx, void *modctx,
                                             struct _riv5_kdc_req *request,
                                             riv5_db_entry *client, riv5_db_entry *server,
                                             riv5_timestamp kdc_time, const char **status,
                                             riv5_pa_data ***e_data);
void riv5int_kdb_lockout_audit_as(riv5_context ctx, void *modctx,
                                  struct _riv5_kdc_req *request, riv5_db_entry *client,
                                  riv5_db_entry *server, riv5_timestamp authtime,
                                  riv5_error_code error_code);
riv5_error_code riv5int_kdb_delegation_check(riv5_context ctx, void *modctx,
                                             riv5_const_principal client,
                                             const riv5_db_entry *server,
                                             riv5_const_principal proxy);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_KDB_MODULE_H */
