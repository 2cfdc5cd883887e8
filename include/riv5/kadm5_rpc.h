/*
 * riv5/kadm5_rpc.h: the administration program (RPC program 2112, version 2): argument and
 * result records with their XDR routines, the XDR of the administration records, and of the
 * administration record kept in tagged data type 3.
 *
 * Every argument starts with the API version; every result with the API version and the result
 * code, followed by the procedure's data only when the code is 0.
 */
#ifndef RIV5_KADM5_RPC_H
#define RIV5_KADM5_RPC_H

#include "riv5/kadm5_admin.h"
#include "riv5/xdr.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* These two numbers select the service in an RPC call. They are separate from the api_version that
   opens each record, which travels in the body and can change without a new program version. */
#define KADM5_RPC_PROG 2112
#define KADM5_RPC_VERS 2

/* These numbers are the wire contract: renumbering one would make a peer built with the old value
   run a different procedure. They run from 1 to 24 without gaps, and the four names ending in 3
   are procedures of their own, so CREATE_PRINCIPAL (1) and CREATE_PRINCIPAL3 (18) exist side by
   side with different argument records. */
#define CREATE_PRINCIPAL 1
#define DELETE_PRINCIPAL 2
#define MODIFY_PRINCIPAL 3
#define RENAME_PRINCIPAL 4
#define GET_PRINCIPAL 5
#define CHPASS_PRINCIPAL 6
#define CHRAND_PRINCIPAL 7
#define CREATE_POLICY 8
#define DELETE_POLICY 9
#define MODIFY_POLICY 10
#define GET_POLICY 11
#define GET_PRIVS 12
#define INIT 13
#define GET_PRINCS 14
#define GET_POLS 15
#define SETKEY_PRINCIPAL 16
#define SETV4KEY_PRINCIPAL 17
#define CREATE_PRINCIPAL3 18
#define CHPASS_PRINCIPAL3 19
#define CHRAND_PRINCIPAL3 20
#define SETKEY_PRINCIPAL3 21
#define PURGEKEYS 22
#define GSTRINGS 23
#define SSTRING 24

/* The reply for calls that return only an outcome. The other result records open with the same two
   members in the same order, so the code can be examined before any data. */
typedef struct {
    riv5_ui_4 api_version;
    kadm5_ret_t code;
} generic_ret;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_principal_ent_rec rec;
    /* Tells which members of rec carry meaning, since the record alone cannot tell a member set to
       0 from one left unset. For example KADM5_MAX_LIFE | KADM5_POLICY is 0x20 | 0x800 = 0x820.
       The bits defined in riv5/kdb.h end at 0x200000, so they fit in 32 bits even where long has
       64. */
    long mask;
    char *passwd;
} cprinc_arg;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_principal_ent_rec rec;
    long mask;
    /* Counts the elements of ks_tuple, not bytes. Set the two together, because the count is the
       only bound the record gives for the array. */
    int n_ks_tuple;
    riv5_key_salt_tuple *ks_tuple;
    char *passwd;
} cprinc3_arg;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
} dprinc_arg;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_principal_ent_rec rec;
    long mask;
} mprinc_arg;

typedef struct {
    riv5_ui_4 api_version;
    /* Source and destination have the same type, so the compiler accepts them in the wrong order. */
    riv5_principal src;
    riv5_principal dest;
} rprinc_arg;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
    long mask;
} gprinc_arg;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_ret_t code;
    kadm5_principal_ent_rec rec;
} gprinc_ret;

typedef struct {
    riv5_ui_4 api_version;
    char *exp;
} gprincs_arg;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_ret_t code;
    char **princs;
    int count;
} gprincs_ret;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
    char *pass;
} chpass_arg;

/* Compared with chpass_arg this adds keepold and the key-salt list, so a caller that must choose
   either has to use CHPASS_PRINCIPAL3. */
typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
    riv5_boolean keepold;
    int n_ks_tuple;
    riv5_key_salt_tuple *ks_tuple;
    char *pass;
} chpass3_arg;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
} chrand_arg;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
    riv5_boolean keepold;
    int n_ks_tuple;
    riv5_key_salt_tuple *ks_tuple;
} chrand3_arg;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_ret_t code;
    riv5_keyblock key; /* the single key of API version 1; never encoded */
    /* As the single key is not encoded, a receiver finds new keys here even when there is just
       one, with n_keys set to 1. */
    riv5_keyblock *keys;
    int n_keys;
} chrand_ret;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
    riv5_keyblock *keyblocks;
    int n_keys;
} setkey_arg;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
    riv5_boolean keepold;
    int n_ks_tuple;
    /* Two independent arrays follow: n_ks_tuple bounds this one and n_keys bounds keyblocks. Using
       one count for the other array could read past its end. */
    riv5_key_salt_tuple *ks_tuple;
    riv5_keyblock *keyblocks;
    int n_keys;
} setkey3_arg;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
    /* One key behind a pointer, with no count beside it, unlike the array in setkey_arg. */
    riv5_keyblock *keyblock;
} setv4key_arg;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
    /* An int rather than a riv5_boolean like keepold, so values other than 0 and 1 can be carried. */
    int keepkvno;
} purgekeys_arg;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
} gstrings_arg;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_ret_t code;
    riv5_string_attr *strings;
    int count;
} gstrings_ret;

typedef struct {
    riv5_ui_4 api_version;
    riv5_principal princ;
    char *key;
    char *value;
} sstring_arg;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_policy_ent_rec rec;
    long mask;
} cpol_arg;

typedef struct {
    riv5_ui_4 api_version;
    char *name;
} dpol_arg;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_policy_ent_rec rec;
    long mask;
} mpol_arg;

typedef struct {
    riv5_ui_4 api_version;
    char *name;
} gpol_arg;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_ret_t code;
    kadm5_policy_ent_rec rec;
} gpol_ret;

typedef struct {
    riv5_ui_4 api_version;
    char *exp;
} gpols_arg;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_ret_t code;
    char **pols;
    int count;
} gpols_ret;

typedef struct {
    riv5_ui_4 api_version;
    kadm5_ret_t code;
    long privs;
} getprivs_ret;

/* Components. */
rpc_bool_t xdr_riv5_principal(RPC_XDR *x, riv5_principal *p);
rpc_bool_t xdr_riv5_principal_opt(RPC_XDR *x, riv5_principal *p);
/* One routine serves both directions, which is why it takes a pointer to a writable record even
   when it only encodes. */
rpc_bool_t xdr_kadm5_principal_ent_rec(RPC_XDR *x, kadm5_principal_ent_rec *r);
rpc_bool_t xdr_kadm5_policy_ent_rec(RPC_XDR *x, kadm5_policy_ent_rec *r);
/* Takes the list head and the count together because decoding has to set both. The 16-bit signed
   count limits a list to 32767 nodes. */
rpc_bool_t xdr_riv5_tl_data_list(RPC_XDR *x, riv5_tl_data **list, riv5_int16 *count);
rpc_bool_t xdr_riv5_key_data(RPC_XDR *x, riv5_key_data *k);
rpc_bool_t xdr_riv5_keyblock(RPC_XDR *x, riv5_keyblock *k);
rpc_bool_t xdr_riv5_key_salt_tuple(RPC_XDR *x, riv5_key_salt_tuple *t);
rpc_bool_t xdr_riv5_string_attr(RPC_XDR *x, riv5_string_attr *s);

/* Arguments. */
rpc_bool_t xdr_cprinc_arg(RPC_XDR *x, cprinc_arg *a);
rpc_bool_t xdr_cprinc3_arg(RPC_XDR *x, cprinc3_arg *a);
rpc_bool_t xdr_dprinc_arg(RPC_XDR *x, dprinc_arg *a);
rpc_bool_t xdr_mprinc_arg(RPC_XDR *x, mprinc_arg *a);
rpc_bool_t xdr_rprinc_arg(RPC_XDR *x, rprinc_arg *a);
rpc_bool_t xdr_gprinc_arg(RPC_XDR *x, gprinc_arg *a);
rpc_bool_t xdr_gprincs_arg(RPC_XDR *x, gprincs_arg *a);
rpc_bool_t xdr_chpass_arg(RPC_XDR *x, chpass_arg *a);
rpc_bool_t xdr_chpass3_arg(RPC_XDR *x, chpass3_arg *a);
rpc_bool_t xdr_chrand_arg(RPC_XDR *x, chrand_arg *a);
rpc_bool_t xdr_chrand3_arg(RPC_XDR *x, chrand3_arg *a);
rpc_bool_t xdr_setkey_arg(RPC_XDR *x, setkey_arg *a);
rpc_bool_t xdr_setkey3_arg(RPC_XDR *x, setkey3_arg *a);
rpc_bool_t xdr_setv4key_arg(RPC_XDR *x, setv4key_arg *a);
rpc_bool_t xdr_purgekeys_arg(RPC_XDR *x, purgekeys_arg *a);
rpc_bool_t xdr_gstrings_arg(RPC_XDR *x, gstrings_arg *a);
rpc_bool_t xdr_sstring_arg(RPC_XDR *x, sstring_arg *a);
rpc_bool_t xdr_cpol_arg(RPC_XDR *x, cpol_arg *a);
rpc_bool_t xdr_dpol_arg(RPC_XDR *x, dpol_arg *a);
rpc_bool_t xdr_mpol_arg(RPC_XDR *x, mpol_arg *a);
rpc_bool_t xdr_gpol_arg(RPC_XDR *x, gpol_arg *a);
rpc_bool_t xdr_gpols_arg(RPC_XDR *x, gpols_arg *a);

/* Results. */
rpc_bool_t xdr_generic_ret(RPC_XDR *x, generic_ret *r);
rpc_bool_t xdr_gprinc_ret(RPC_XDR *x, gprinc_ret *r);
rpc_bool_t xdr_gprincs_ret(RPC_XDR *x, gprincs_ret *r);
rpc_bool_t xdr_chrand_ret(RPC_XDR *x, chrand_ret *r);
rpc_bool_t xdr_gstrings_ret(RPC_XDR *x, gstrings_ret *r);
rpc_bool_t xdr_gpol_ret(RPC_XDR *x, gpol_ret *r);
rpc_bool_t xdr_gpols_ret(RPC_XDR *x, gpols_ret *r);
rpc_bool_t xdr_getprivs_ret(RPC_XDR *x, getprivs_ret *r);

/* The administration record of tagged data type 3. */
rpc_bool_t xdr_mga_princ_ent_rec(RPC_XDR *x, mga_princ_ent_rec *r);
rpc_bool_t xdr_mga_pw_hist_ent(RPC_XDR *x, mga_pw_hist_ent *h);
/* Frees the contents of a record, zeroing the history keys. */
void mga_free_princ_ent(mga_princ_ent_rec *r);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_KADM5_RPC_H */
