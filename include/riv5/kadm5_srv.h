/*
 * riv5/kadm5_srv.h: the server-side administration library beyond the common interface: the
 * server handle, the access-control list, the key distribution centre's profile reader and
 * realm parameters.
 */
#ifndef RIV5_KADM5_SRV_H
#define RIV5_KADM5_SRV_H

#include "riv5/kadm5_admin.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Server handle ---------------------------------------------------------------------- */

struct kadm5_server_private;

/* A shallow copy of the record is a valid handle for every operation; only the original (its
 * local_handle is itself) can be destroyed. */
typedef struct kadm5_server_handle_rec {
    riv5_ui_4 magic_number;
    riv5_ui_4 struct_version;
    riv5_ui_4 api_version;
    riv5_context context;         /* the handle's own context: open database, master keys */
    riv5_principal current_caller;
    kadm5_config_params params;   /* completed copy */
    struct kadm5_server_handle_rec *local_handle;
    char **db_args;               /* copy of the database arguments, null-terminated */
    struct kadm5_server_private *priv;
} kadm5_server_handle_rec, *kadm5_server_handle_t;

/* ---- Access control --------------------------------------------------------------------- */

#define ACL_ADD 0x001
#define ACL_DELETE 0x002
#define ACL_MODIFY 0x004
#define ACL_CHANGEPW 0x008
#define ACL_INQUIRE 0x020
#define ACL_LIST 0x080
#define ACL_SETKEY 0x100
#define ACL_IPROP 0x200
#define ACL_ALL (ACL_ADD | ACL_DELETE | ACL_MODIFY | ACL_CHANGEPW | ACL_INQUIRE | ACL_LIST | \
                 ACL_SETKEY | ACL_IPROP)

typedef struct restriction_s {
    long mask; /* which of KADM5_POLICY, KADM5_POLICY_CLR, KADM5_PRINC_EXPIRE_TIME,
                  KADM5_PW_EXPIRATION, KADM5_MAX_LIFE, KADM5_MAX_RLIFE, KADM5_ATTRIBUTES apply */
    riv5_flags require_attrs;
    riv5_flags forbid_attrs;
    riv5_deltat princ_lifetime;
    riv5_deltat pw_lifetime;
    riv5_deltat max_life;
    riv5_deltat max_renewable_life;
    char *policy;
} restriction_t;

/* Reads the whole file into the process-wide rule list; a syntax error on any line loads
 * nothing (EINVAL with the line number in the extended message). */
riv5_error_code kadm5int_acl_init(riv5_context ctx, const char *acl_file);
void kadm5int_acl_finish(riv5_context ctx);
/* 1 when caller may perform right on target (null: a target-less check), else 0. When allowed
 * and rp is not null, *rp receives the deciding rule's restrictions (or null). */
int kadm5int_acl_check_krb(riv5_context ctx, riv5_const_principal caller, riv5_ui_4 right,
                           riv5_const_principal target, restriction_t **rp);
/* 1 when a rule list is loaded in this process. */
int kadm5int_acl_loaded(void);
riv5_error_code kadm5int_acl_impose_restrictions(riv5_context ctx, kadm5_principal_ent_rec *rec,
                                                 long *mask, restriction_t *r);

/* ---- The key distribution centre's profile ---------------------------------------------- */

riv5_error_code riv5_aprof_init(const char *fname, const char *envname, riv5_pointer *acontext);
riv5_error_code riv5_aprof_get_string(riv5_pointer acontext, const char **hierarchy,
                                      riv5_boolean uselast, char **out);
riv5_error_code riv5_aprof_get_string_all(riv5_pointer acontext, const char *name, char **out);
riv5_error_code riv5_aprof_get_int32(riv5_pointer acontext, const char **hierarchy,
                                     riv5_boolean uselast, riv5_int32 *out);
riv5_error_code riv5_aprof_get_boolean(riv5_pointer acontext, const char **hierarchy,
                                       riv5_boolean uselast, riv5_boolean *out);
riv5_error_code riv5_aprof_get_deltat(riv5_pointer acontext, const char **hierarchy,
                                      riv5_boolean uselast, riv5_deltat *out);
riv5_error_code riv5_aprof_getvals(riv5_pointer acontext, const char **hierarchy, char ***out);
void riv5_aprof_free_vals(char **vals);
riv5_error_code riv5_aprof_finish(riv5_pointer acontext);

/* ---- Realm parameters of the key distribution centre ------------------------------------ */

typedef struct riv5_realm_params {
    char *realm_profile;
    char *realm_mkey_name;
    char *realm_stash_file;
    char *realm_kdc_ports;
    char *realm_kdc_tcp_ports;
    char *realm_no_referral;
    char *realm_host_based_services;
    riv5_enctype realm_enctype;
    riv5_deltat realm_max_life;
    riv5_deltat realm_max_rlife;
    riv5_boolean realm_reject_bad_transit;
    riv5_boolean realm_restrict_anon;
    riv5_boolean realm_assume_des_crc_sess;
    unsigned int realm_enctype_valid : 1;
    unsigned int realm_max_life_valid : 1;
    unsigned int realm_max_rlife_valid : 1;
    unsigned int realm_reject_bad_transit_valid : 1;
    unsigned int realm_restrict_anon_valid : 1;
    unsigned int realm_assume_des_crc_sess_valid : 1;
} riv5_realm_params;

riv5_error_code riv5_read_realm_params(riv5_context ctx, const char *realm,
                                       riv5_realm_params **out);
riv5_error_code riv5_free_realm_params(riv5_context ctx, riv5_realm_params *p);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_KADM5_SRV_H */
