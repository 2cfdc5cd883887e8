/*
 * riv5/kadm5_admin.h: the administration interface: records, constants and every kadm5_*
 * operation. The server-side library (on the local database) and the client library (over the
 * network) export the same names.
 *
 * Memory: records filled by a kadm5_* call are released with the matching kadm5_free_* routine;
 * the XDR routines of riv5/kadm5_rpc.h free the same records interchangeably. Secrets are zeroed
 * before their memory is released. The library keeps process-wide state and is not thread-safe.
 */
#ifndef RIV5_KADM5_ADMIN_H
#define RIV5_KADM5_ADMIN_H

#include <riv5/ccache.h>
#include <riv5/core.h>
#include <riv5/kdb.h>
#include <riv5/types.h>

#include "riv5/chpass_util_err.h"
#include "riv5/kadm5_err.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The width of long varies between platforms, so print these values with %ld and do not pass them
   where an int is expected in variable arguments. */
typedef long kadm5_ret_t;

/* ---- Versions --------------------------------------------------------------------------- */

#define KADM5_STRUCT_VERSION_MASK 0x12345600
/* The family mask 0x12345600 with the version in the low byte. Masking off that byte tells a
   structure version (0x123456xx) from an API version (0x123457xx), which matters because the init
   routines take both as adjacent arguments of one type. */
#define KADM5_STRUCT_VERSION_1 0x12345601
#define KADM5_STRUCT_VERSION KADM5_STRUCT_VERSION_1
#define KADM5_API_VERSION_MASK 0x12345700
#define KADM5_API_VERSION_2 0x12345702
#define KADM5_API_VERSION_3 0x12345703
#define KADM5_API_VERSION_4 0x12345704
/* Continues the same number pattern with 0x58 in the third byte, so it equals neither a structure
   version nor an API version. */
#define KADM5_SERVER_HANDLE_MAGIC 0x12345800

/* ---- Principal mask bits beyond the database change mask (riv5/kdb.h) ------------------- */

#define KADM5_KEY_HIST 0x400000
/* Equals KADM5_KEY_HIST (0x400000) plus the low 17 bits (0x01ffff). A new principal bit above
   0x010000 is therefore left out until this value is widened as well. */
#define KADM5_PRINCIPAL_NORMAL_MASK 0x41ffff

/* ---- Policy mask bits ------------------------------------------------------------------- */

#define KADM5_PW_MAX_LIFE 0x004000
#define KADM5_PW_MIN_LIFE 0x008000
/* Policy and principal masks reuse the same numbers. This bit, 0x010000, also lies inside
   KADM5_PRINCIPAL_NORMAL_MASK, so a mask has meaning only together with the kind of record it was
   made for. */
#define KADM5_PW_MIN_LENGTH 0x010000
#define KADM5_PW_MIN_CLASSES 0x020000
#define KADM5_PW_HISTORY_NUM 0x040000
#define KADM5_REF_COUNT 0x080000
#define KADM5_PW_MAX_FAILURE 0x100000
#define KADM5_PW_FAILURE_COUNT_INTERVAL 0x200000
/* Has the same value as KADM5_KEY_HIST, 0x400000. Tested against a principal mask it would answer
   for key history instead of lockout. */
#define KADM5_PW_LOCKOUT_DURATION 0x400000
#define KADM5_POLICY_ATTRIBUTES 0x800000
#define KADM5_POLICY_MAX_LIFE 0x1000000
#define KADM5_POLICY_MAX_RLIFE 0x2000000
#define KADM5_POLICY_ALLOWED_KEYSALTS 0x4000000
#define KADM5_POLICY_TL_DATA 0x8000000

/* ---- Privilege word of kadm5_get_privs -------------------------------------------------- */

#define KADM5_PRIV_GET 0x01
#define KADM5_PRIV_ADD 0x02
#define KADM5_PRIV_MODIFY 0x04
/* Each privilege is one bit, so they combine with OR: 0x05 is get plus modify, and 0x0f is all
   four. */
#define KADM5_PRIV_DELETE 0x08

/* ---- Configuration parameter bits ------------------------------------------------------- */

#define KADM5_CONFIG_REALM 0x00000001
#define KADM5_CONFIG_DBNAME 0x00000002
#define KADM5_CONFIG_MKEY_NAME 0x00000004
#define KADM5_CONFIG_MAX_LIFE 0x00000008
#define KADM5_CONFIG_MAX_RLIFE 0x00000010
#define KADM5_CONFIG_EXPIRATION 0x00000020
#define KADM5_CONFIG_FLAGS 0x00000040
#define KADM5_CONFIG_STASH_FILE 0x00000100
/* One letter away from KADM5_CONFIG_ENCTYPES (0x8000) but a different bit. This one goes with the
   single enctype field. */
#define KADM5_CONFIG_ENCTYPE 0x00000200
#define KADM5_CONFIG_ACL_FILE 0x00002000
#define KADM5_CONFIG_ADMIN_PORT 0x00004000
/* The record has no field called enctypes; in the matching place, between admin_port and
   admin_server, it holds keysalts with its count num_keysalts. */
#define KADM5_CONFIG_ENCTYPES 0x00008000
#define KADM5_CONFIG_ADMIN_SERVER 0x00010000
#define KADM5_CONFIG_DICT_FILE 0x00020000
/* The mask bit and the mkey_from_kbd field are separate things: the field can be zero while the
   bit is set, so check both and do not read the bit as the answer. */
#define KADM5_CONFIG_MKEY_FROM_KBD 0x00040000
#define KADM5_CONFIG_KPASSWD_PORT 0x00080000
/* Neither this bit nor KADM5_CONFIG_AUTH_NOFALLBACK has a field in kadm5_config_params, so its
   presence in the mask is all that the record can say about it. */
#define KADM5_CONFIG_OLD_AUTH_GSSAPI 0x00100000
#define KADM5_CONFIG_AUTH_NOFALLBACK 0x00400000
#define KADM5_CONFIG_IPROP_ENABLED 0x01000000
#define KADM5_CONFIG_ULOG_SIZE 0x02000000
#define KADM5_CONFIG_POLL_TIME 0x04000000
#define KADM5_CONFIG_IPROP_LOGFILE 0x08000000
#define KADM5_CONFIG_IPROP_PORT 0x10000000
#define KADM5_CONFIG_KVNO 0x20000000
/* The highest bit in use. The next one, 0x80000000, would be the sign bit of mask where long has
   32 bits. Unused values remain lower down, such as 0x00000080 and 0x00200000. */
#define KADM5_CONFIG_IPROP_RESYNC_TIMEOUT 0x40000000

/* ---- Records ---------------------------------------------------------------------------- */

typedef struct _kadm5_principal_ent_t {
    /* The record holds no mask of its own. Which fields count is said by the mask argument of the
       create, modify and get calls, so record and mask have to travel together. */
    riv5_principal principal;
    riv5_timestamp princ_expire_time;
    riv5_timestamp last_pwd_change;
    riv5_timestamp pw_expiration;
    riv5_deltat max_life;
    riv5_principal mod_name;
    riv5_timestamp mod_date;
    riv5_flags attributes;
    riv5_kvno kvno;
    riv5_kvno mkvno;
    char *policy;
    long aux_attributes;
    riv5_deltat max_renewable_life;
    riv5_timestamp last_success;
    riv5_timestamp last_failed;
    riv5_kvno fail_auth_count;
    /* The counts are 16 bits wide, so 32767 is the largest number of entries, while the key
       routines below count in int. Check the range before storing such a count here. */
    riv5_int16 n_key_data;
    riv5_int16 n_tl_data;
    /* The pointers follow in the opposite order to their counts: n_key_data, n_tl_data, then
       tl_data, key_data. An initialiser that relies on position can easily pair them wrongly. */
    riv5_tl_data *tl_data;
    riv5_key_data *key_data;
} kadm5_principal_ent_rec, *kadm5_principal_ent_t;

typedef struct _kadm5_policy_ent_t {
    /* The policy's name, and the same kind of string that the principal record holds in its own
       policy field; the link between the two is this text, not a pointer to the record. */
    char *policy;
    long pw_min_life;
    long pw_max_life;
    long pw_min_length;
    long pw_min_classes;
    long pw_history_num;
    long policy_refcnt;
    riv5_kvno pw_max_fail;
    riv5_deltat pw_failcnt_interval;
    riv5_deltat pw_lockout_duration;
    riv5_flags attributes;
    /* Uses riv5_deltat, as does the field below, while pw_min_life and pw_max_life are long. The
       two sets of lifetimes also have separate mask bits: KADM5_POLICY_MAX_LIFE is not
       KADM5_PW_MAX_LIFE. */
    riv5_deltat max_life;
    riv5_deltat max_renewable_life;
    char *allowed_keysalts; /* null: no restriction */
    riv5_int16 n_tl_data;
    riv5_tl_data *tl_data;
} kadm5_policy_ent_rec, *kadm5_policy_ent_t;

/* Only a name, despite its likeness to kadm5_policy_ent_t, which is a pointer to the whole record. */
typedef char *kadm5_policy_t;

typedef struct _kadm5_config_params {
    /* Made of KADM5_CONFIG_* bits. Unlike the principal and policy records, this one carries its
       mask inside, so a caller that fills in a field must set the bit here too. */
    long mask;
    char *realm;
    char *dbname;
    char *mkey_name;
    riv5_deltat max_life;
    riv5_deltat max_rlife;
    riv5_timestamp expiration;
    riv5_flags flags;
    char *stash_file;
    riv5_enctype enctype;
    char *acl_file;
    int admin_port;
    riv5_key_salt_tuple *keysalts;
    /* Length of the keysalts array. Change the two together, since the array is a bare pointer. */
    riv5_int32 num_keysalts;
    char *admin_server;
    char *dict_file;
    int mkey_from_kbd;
    int kpasswd_port;
    riv5_boolean iprop_enabled;
    riv5_ui_4 iprop_ulogsize;
    riv5_deltat iprop_poll_time;
    char *iprop_logfile;
    int iprop_port;
    riv5_kvno kvno;
    int iprop_resync_timeout;
} kadm5_config_params;

/* ---- Configuration and contexts --------------------------------------------------------- */

/* Completes *in into *out (they may be the same record). use_kdc_config 1: the server form (KDC
 * profile, then the library configuration); 0: the client form (library configuration, five
 * fields). Input strings are never freed; output strings are fresh copies. */
/* The administration server relation "host[:port]" (an IPv6 literal in brackets) split into a new
 * host text (free()) and, when present, the port. */
kadm5_ret_t kadm5int_split_admin_server(const char *text, char **host, int *port);
kadm5_ret_t kadm5_get_config_params(riv5_context ctx, int use_kdc_config,
                                    kadm5_config_params *in, kadm5_config_params *out);
kadm5_ret_t kadm5_free_config_params(riv5_context ctx, kadm5_config_params *p);
/* A context over the KDC profile followed by the library configuration. */
riv5_error_code kadm5_init_riv5_context(riv5_context *ctx);
/* Registers the administration error tables (done by every initialisation as well). */
void kadm5int_init_error_tables(void);

/* ---- Initialisation --------------------------------------------------------------------- */

kadm5_ret_t kadm5_init(riv5_context ctx, char *client_name, char *pass, char *service_name,
                       kadm5_config_params *params, riv5_ui_4 struct_version,
                       riv5_ui_4 api_version, char **db_args, void **server_handle);
/* Has the same parameter list as kadm5_init, so one can stand in for the other at a call without
   any change to the arguments. */
kadm5_ret_t kadm5_init_with_password(riv5_context ctx, char *client_name, char *pass,
                                     char *service_name, kadm5_config_params *params,
                                     riv5_ui_4 struct_version, riv5_ui_4 api_version,
                                     char **db_args, void **server_handle);
kadm5_ret_t kadm5_init_with_creds(riv5_context ctx, char *client_name, riv5_ccache ccache,
                                  char *service_name, kadm5_config_params *params,
                                  riv5_ui_4 struct_version, riv5_ui_4 api_version,
                                  char **db_args, void **server_handle);
/* The third argument names a keytab, yet has the same type as the password in
   kadm5_init_with_password. A mix-up between these two calls compiles. */
kadm5_ret_t kadm5_init_with_skey(riv5_context ctx, char *client_name, char *keytab_name,
                                 char *service_name, kadm5_config_params *params,
                                 riv5_ui_4 struct_version, riv5_ui_4 api_version,
                                 char **db_args, void **server_handle);
/* Takes no credential argument, so service_name moves up to third place. Calls converted from the
   other forms must drop an argument, not pass an empty one. */
kadm5_ret_t kadm5_init_anonymous(riv5_context ctx, char *client_name, char *service_name,
                                 kadm5_config_params *params, riv5_ui_4 struct_version,
                                 riv5_ui_4 api_version, char **db_args, void **server_handle);
/* Works on an existing handle, so one of the initialisation calls above has to succeed first. */
kadm5_ret_t kadm5_init_iprop(void *server_handle, char **db_args);
/* Takes the handle itself, not its address. Because the parameter is void *, passing &handle by
   mistake also compiles. */
kadm5_ret_t kadm5_destroy(void *server_handle);
kadm5_ret_t kadm5_lock(void *server_handle);
kadm5_ret_t kadm5_unlock(void *server_handle);

/* ---- Principals ------------------------------------------------------------------------- */

kadm5_ret_t kadm5_create_principal(void *server_handle, kadm5_principal_ent_t ent, long mask,
                                   char *pass);
/* The tuple count comes before its array, and both stand between the mask and the password. */
kadm5_ret_t kadm5_create_principal_3(void *server_handle, kadm5_principal_ent_t ent, long mask,
                                     int n_ks_tuple, riv5_key_salt_tuple *ks_tuple, char *pass);
kadm5_ret_t kadm5_delete_principal(void *server_handle, riv5_principal principal);
kadm5_ret_t kadm5_modify_principal(void *server_handle, kadm5_principal_ent_t ent, long mask);
/* Both names have the same type, so the order matters: the existing principal first, the new name
   second. */
kadm5_ret_t kadm5_rename_principal(void *server_handle, riv5_principal source,
                                   riv5_principal target);
/* The caller supplies the record and this fills it, with mask choosing the fields. Its contents
   are released with kadm5_free_principal_ent. */
kadm5_ret_t kadm5_get_principal(void *server_handle, riv5_principal principal,
                                kadm5_principal_ent_t ent, long mask);
/* The names come with a count, and kadm5_free_name_list asks for that count again, so keep it
   unchanged until the list is released. */
kadm5_ret_t kadm5_get_principals(void *server_handle, char *exp, char ***princs, int *count);
kadm5_ret_t kadm5_get_principal_keys(void *server_handle, riv5_principal principal,
                                     riv5_keyblock **keyblocks, int *n_keys);

/* ---- Passwords and keys ----------------------------------------------------------------- */

kadm5_ret_t kadm5_chpass_principal(void *server_handle, riv5_principal principal, char *pass);
kadm5_ret_t kadm5_chpass_principal_3(void *server_handle, riv5_principal principal,
                                     riv5_boolean keepold, int n_ks_tuple,
                                     riv5_key_salt_tuple *ks_tuple, char *pass);
kadm5_ret_t kadm5_randkey_principal(void *server_handle, riv5_principal principal,
                                    riv5_keyblock **keyblocks, int *n_keys);
kadm5_ret_t kadm5_randkey_principal_3(void *server_handle, riv5_principal principal,
                                      riv5_boolean keepold, int n_ks_tuple,
                                      riv5_key_salt_tuple *ks_tuple, riv5_keyblock **keyblocks,
                                      int *n_keys);
kadm5_ret_t kadm5_setkey_principal(void *server_handle, riv5_principal principal,
                                   riv5_keyblock *keyblocks, int n_keys);
/* Two arrays with a count each, placed differently: n_ks_tuple stands before ks_tuple, while
   n_keys follows keyblocks. Both counts are int, so exchanging them compiles. */
kadm5_ret_t kadm5_setkey_principal_3(void *server_handle, riv5_principal principal,
                                     riv5_boolean keepold, int n_ks_tuple,
                                     riv5_key_salt_tuple *ks_tuple, riv5_keyblock *keyblocks,
                                     int n_keys);
/* Takes exactly one key, hence no count, unlike the other setkey calls. */
kadm5_ret_t kadm5_setv4key_principal(void *server_handle, riv5_principal principal,
                                     riv5_keyblock *keyblock);
kadm5_ret_t kadm5_purgekeys(void *server_handle, riv5_principal principal, int keepkvno);
kadm5_ret_t kadm5_chpass_principal_util(void *server_handle, riv5_principal princ,
                                        char *new_pw, char **ret_pw, char *msg_ret,
                                        unsigned int msg_len);

/* ---- String attributes ------------------------------------------------------------------ */

kadm5_ret_t kadm5_get_strings(void *server_handle, riv5_principal principal,
                              riv5_string_attr **strings_out, int *count_out);
kadm5_ret_t kadm5_set_string(void *server_handle, riv5_principal principal, const char *key,
                             const char *value);
/* Needs the count that kadm5_get_strings stored in *count_out, since the array is passed as a bare
   pointer. */
kadm5_ret_t kadm5_free_strings(void *server_handle, riv5_string_attr *strings, int count);

/* ---- Policies --------------------------------------------------------------------------- */

kadm5_ret_t kadm5_create_policy(void *server_handle, kadm5_policy_ent_t ent, long mask);
kadm5_ret_t kadm5_delete_policy(void *server_handle, kadm5_policy_t policy);
kadm5_ret_t kadm5_modify_policy(void *server_handle, kadm5_policy_ent_t ent, long mask);
/* policy is the name to look up and ent the caller's record to be filled; release the contents
   with kadm5_free_policy_ent. No mask is taken, unlike kadm5_get_principal. */
kadm5_ret_t kadm5_get_policy(void *server_handle, kadm5_policy_t policy, kadm5_policy_ent_t ent);
kadm5_ret_t kadm5_get_policies(void *server_handle, char *exp, char ***pols, int *count);

/* ---- Privileges and frees --------------------------------------------------------------- */

kadm5_ret_t kadm5_get_privs(void *server_handle, long *privs);
kadm5_ret_t kadm5_free_principal_ent(void *server_handle, kadm5_principal_ent_t ent);
kadm5_ret_t kadm5_free_policy_ent(void *server_handle, kadm5_policy_ent_t ent);
kadm5_ret_t kadm5_free_name_list(void *server_handle, char **names, int count);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_KADM5_ADMIN_H */
