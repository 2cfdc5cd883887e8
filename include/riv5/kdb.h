/*
 * riv5/kdb.h: the realm database library (libriv5kdb).
 *
 * Principal and policy entries, tagged data, key data and its master-key encryption, master
 * keys and the stash file, open/create/destroy/promote/lock/iterate, the KDC-facing hooks and
 * the database keytab type "KDB:". Everything handed out is allocated with malloc and may be
 * released with free; the named free routines also zero key and password bytes.
 */
#ifndef RIV5_KDB_H
#define RIV5_KDB_H

#include <stddef.h>
#include <riv5/types.h>
#include <riv5/core.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Records of other modules used here only through pointers. */
struct _riv5_kdc_req;
/* Declared at file scope because a struct tag first seen inside a parameter list would name a type
   local to that prototype, and callers' pointers would not match it. */
struct _riv5_ticket;
struct _riv5_kt;
struct _riv5_kt_ops;

/* ---- Records ---------------------------------------------------------------------------- */

typedef struct _riv5_tl_data {
    struct _riv5_tl_data *tl_data_next; /* singly linked */
    /* Signed 16 bits, so RIV5_TL_DB_ARGS (0x7fff, or 32767) is the largest positive type that
       fits. */
    riv5_int16 tl_data_type;
    /* Sixteen bits limit one item to 65535 bytes. The contents are raw octets, so take their size
       from here and not from a terminator. */
    riv5_ui_2 tl_data_length;
    riv5_octet *tl_data_contents; /* malloc'd, owned by the node */
} riv5_tl_data;

typedef struct _riv5_key_data {
    /* With 1 only slot [0] of the three arrays below is in use; with 2 slot [1] describes the salt
       as well. Check this before reading slot [1]. */
    riv5_int16 key_data_ver;          /* number of components: 1 or 2 */
    /* Only 16 bits wide, while other calls pass versions as int or riv5_kvno: 65535 fits, but
       65536 would be stored as 0. */
    riv5_ui_2 key_data_kvno;          /* key version */
    riv5_int16 key_data_type[2];      /* [0] enctype, [1] salt type */
    /* Slot [0] is the size of the encrypted form held in key_data_contents[0], which need not
       equal the size of the plain key. */
    riv5_ui_2 key_data_length[2];
    riv5_octet *key_data_contents[2]; /* [0] key under a master key, [1] salt bytes */
} riv5_key_data;

typedef struct _riv5_db_entry {
    riv5_magic magic;      /* RV5M_DB_ENTRY */
    /* This is not the size of the struct, which takes more than 38 bytes in memory, so it must not
       be used to allocate or copy an entry. */
    riv5_ui_2 len;         /* base length; 38 for every entry this library makes */
    /* Records which parts of the entry were changed. Changing max_life and expiration, for
       instance, calls for KADM5_MAX_LIFE | KADM5_PRINC_EXPIRE_TIME, which is 0x20 | 0x02 = 0x22. */
    riv5_ui_4 mask;        /* change mask, KADM5_* bits */
    riv5_flags attributes; /* RIV5_KDB_* attribute bits */
    riv5_deltat max_life;
    riv5_deltat max_renewable_life;
    riv5_timestamp expiration;    /* 0 = never */
    riv5_timestamp pw_expiration; /* 0 = never */
    riv5_timestamp last_success;  /* not replicated */
    riv5_timestamp last_failed;   /* not replicated */
    /* Since this count and the two times above stay with one copy of the database, two servers can
       hold different values for the same principal. */
    riv5_kvno fail_auth_count;    /* not replicated */
    /* Must equal the number of nodes linked from tl_data. Code that links or unlinks a node by
       hand has to adjust it. */
    riv5_int16 n_tl_data;
    /* Counts array elements, not key versions: three encryption types kept at two versions each
       make 6. The signed 16-bit type limits it to 32767. */
    riv5_int16 n_key_data;
    riv5_ui_2 e_length;
    riv5_octet *e_data; /* extra data, carried opaque */
    riv5_principal princ;
    riv5_tl_data *tl_data;
    riv5_key_data *key_data; /* n_key_data elements, newest key version first */
} riv5_db_entry;

typedef struct _riv5_db_policy {
    char *name; /* 1..511 bytes, no white space */
    riv5_ui_4 pw_min_life, pw_max_life, pw_min_length, pw_min_classes, pw_history_num,
        policy_refcnt;
    /* Zero means different things in these three fields: here it turns lockout off, while in the
       next two it means without end. With 5 failures, an interval of 600 and a duration of 0, old
       failures lapse after 600 seconds, but a principal that reaches five stays locked until an
       administrator acts. */
    riv5_ui_4 pw_max_fail;           /* 0 = no lockout */
    riv5_deltat pw_failcnt_interval; /* 0 = failures never expire */
    riv5_deltat pw_lockout_duration; /* 0 = locked until an administrator unlocks */
    riv5_ui_4 attributes;
    riv5_deltat max_life, max_renewable_life;
    char *allowed_keysalts; /* text, or NULL for no restriction */
    riv5_int16 n_tl_data;
    riv5_tl_data *tl_data;
} riv5_db_policy;

/* Pairs a master key with its version. The head is the newest key, which need not be the active
   one: riv5_dbe_find_act_mkey makes that choice from activation times. */
typedef struct _riv5_keylist_node {
    riv5_keyblock keyblock;
    riv5_kvno kvno;
    struct _riv5_keylist_node *next; /* newest first */
} riv5_keylist_node;

/* States from what time a master key version is to be used, so a new key can be stored before it
   takes effect. */
typedef struct _riv5_actkvno_node {
    struct _riv5_actkvno_node *next;
    riv5_kvno act_kvno;
    riv5_timestamp act_time;
} riv5_actkvno_node;

/* Lets a holder of an older master key reach the newest one. With versions 1, 2 and 3, the nodes
   for 1 and 2 each hold key 3, encrypted once under key 1 and once under key 2. */
typedef struct _riv5_mkey_aux_node {
    struct _riv5_mkey_aux_node *next;
    riv5_kvno mkey_kvno;       /* version of the older master key */
    riv5_key_data latest_mkey; /* the newest master key encrypted under that older key */
} riv5_mkey_aux_node;

typedef struct {
    char *key;
    char *value;
} riv5_string_attr;

/* The in-memory form of a salt. In a stored key the same two facts sit in slot [1] of the
   riv5_key_data arrays. */
typedef struct {
    riv5_int16 type; /* salt type */
    riv5_data data;  /* salt bytes */
} riv5_keysalt;

/* The administration record kept in tagged data type 3. */
typedef struct _mga_pw_hist_ent {
    int n_key_data;
    riv5_key_data *key_data;
} mga_pw_hist_ent;

typedef struct _mga_princ_ent_rec {
    riv5_int32 version; /* MGA_PRINC_VERSION_1 */
    char *policy;       /* NULL = none */
    long aux_attributes;
    unsigned int old_key_len;
    unsigned int old_key_next;
    riv5_kvno admin_history_kvno;
    /* Ownership is nested: each element has its own key_data array, and each key its own contents.
       Freeing this pointer alone would leak them and leave key bytes in memory; mga_free_princ_ent
       releases the record's contents. */
    mga_pw_hist_ent *old_keys;
} mga_princ_ent_rec;

#define MGA_PRINC_VERSION_1 1

/* ---- Entry attribute bits --------------------------------------------------------------- */

#define RIV5_KDB_DISALLOW_POSTDATED 0x00000001
/* Many of these bits forbid or require something, so a cleared bit is the permissive state. An
   attributes value of 0x82 is RIV5_KDB_REQUIRES_PRE_AUTH (0x80) plus RIV5_KDB_DISALLOW_FORWARDABLE
   (0x02). */
#define RIV5_KDB_DISALLOW_FORWARDABLE 0x00000002
#define RIV5_KDB_DISALLOW_TGT_BASED 0x00000004
#define RIV5_KDB_DISALLOW_RENEWABLE 0x00000008
#define RIV5_KDB_DISALLOW_PROXIABLE 0x00000010
#define RIV5_KDB_DISALLOW_DUP_SKEY 0x00000020
#define RIV5_KDB_DISALLOW_ALL_TIX 0x00000040
#define RIV5_KDB_REQUIRES_PRE_AUTH 0x00000080
#define RIV5_KDB_REQUIRES_HW_AUTH 0x00000100
#define RIV5_KDB_REQUIRES_PWCHANGE 0x00000200
#define RIV5_KDB_DISALLOW_SVR 0x00001000
#define RIV5_KDB_PWCHANGE_SERVICE 0x00002000
#define RIV5_KDB_SUPPORT_DESMD5 0x00004000
#define RIV5_KDB_NEW_PRINC 0x00008000
#define RIV5_KDB_OK_AS_DELEGATE 0x00100000
#define RIV5_KDB_OK_TO_AUTH_AS_DELEGATE 0x00200000
#define RIV5_KDB_NO_AUTH_DATA_REQUIRED 0x00400000

/* ---- Lookup flags (also the request flags of riv5_db_sign_authdata) --------------------- */

#define RIV5_KDB_FLAG_CANONICALIZE 0x00000010
/* These share numbers with the entry attributes but are a separate set. For example 0x80 is
   RIV5_KDB_FLAG_MAP_PRINCIPALS here and RIV5_KDB_REQUIRES_PRE_AUTH in attributes, so a value must
   not move from one field to the other. */
#define RIV5_KDB_FLAG_INCLUDE_PAC 0x00000020
#define RIV5_KDB_FLAG_CLIENT_REFERRALS_ONLY 0x00000040
#define RIV5_KDB_FLAG_MAP_PRINCIPALS 0x00000080
#define RIV5_KDB_FLAG_PROTOCOL_TRANSITION 0x00000100
#define RIV5_KDB_FLAG_CONSTRAINED_DELEGATION 0x00000200
#define RIV5_KDB_FLAG_CROSS_REALM 0x00001000
#define RIV5_KDB_FLAG_ALIAS_OK 0x00002000

/* ---- Open modes, server kinds, lock modes, iteration flags ------------------------------ */

#define RIV5_KDB_OPEN_RW 0
/* Read-write is 0 and cannot be tested with a bitwise AND; test for this bit instead. The server
   kinds start at 0x0100, so they combine with it: a read-only open by the KDC is 0x0001 | 0x0100 =
   0x0101. */
#define RIV5_KDB_OPEN_RO 1
#define RIV5_KDB_SRV_TYPE_KDC 0x0100
#define RIV5_KDB_SRV_TYPE_ADMIN 0x0200
#define RIV5_KDB_SRV_TYPE_OTHER 0x0400
#define RIV5_KDB_SRV_TYPE_REPLICATION 0x0800

#define RIV5_DB_LOCKMODE_SHARED 0x0001
#define RIV5_DB_LOCKMODE_EXCLUSIVE 0x0002
/* Combined with one of the two modes above: 0x0002 | 0x0004 = 0x0006 asks for an exclusive lock
   without waiting for it. */
#define RIV5_DB_LOCKMODE_DONTBLOCK 0x0004
#define RIV5_DB_LOCKMODE_PERMANENT 0x0008

#define RIV5_DB_ITER_REV 0x0001
#define RIV5_DB_ITER_RECURSE 0x0002

/* ---- Tagged-data types ------------------------------------------------------------------ */

#define RIV5_TL_LAST_PWD_CHANGE 0x0001
#define RIV5_TL_MOD_PRINC 0x0002
#define RIV5_TL_KADM_DATA 0x0003
#define RIV5_TL_USER_INFO 0x0007
/* Holds the version of the master key that protects the entry's keys, so entries under different
   master keys can coexist while keys are being changed over. */
#define RIV5_TL_MKVNO 0x0008
#define RIV5_TL_ACTKVNO 0x0009
#define RIV5_TL_MKEY_AUX 0x000a
#define RIV5_TL_STRING_ATTRS 0x000b
#define RIV5_TL_SVR_REFERRAL_DATA 0x0300
#define RIV5_TL_LAST_ADMIN_UNLOCK 0x0700
#define RIV5_TL_DB_ARGS 0x7fff

/* ---- Change-mask bits (entry mask) ------------------------------------------------------ */

#define KADM5_PRINCIPAL 0x000001
#define KADM5_PRINC_EXPIRE_TIME 0x000002
#define KADM5_PW_EXPIRATION 0x000004
#define KADM5_LAST_PWD_CHANGE 0x000008
#define KADM5_ATTRIBUTES 0x000010
#define KADM5_MAX_LIFE 0x000020
#define KADM5_MOD_TIME 0x000040
#define KADM5_MOD_NAME 0x000080
#define KADM5_KVNO 0x000100
#define KADM5_MKVNO 0x000200
#define KADM5_AUX_ATTRIBUTES 0x000400
#define KADM5_POLICY 0x000800
/* A bit of its own because removing a policy differs from leaving it untouched: with neither this
   nor KADM5_POLICY set, the mask says nothing about the policy. */
#define KADM5_POLICY_CLR 0x001000
#define KADM5_MAX_RLIFE 0x002000
#define KADM5_LAST_SUCCESS 0x004000
#define KADM5_LAST_FAILED 0x008000
#define KADM5_FAIL_AUTH_COUNT 0x010000
#define KADM5_KEY_DATA 0x020000
#define KADM5_TL_DATA 0x040000
/* Unlike the bits above, this one names no field of the entry. The values 0x080000 and 0x100000
   between it and KADM5_TL_DATA have no name in this list. */
#define KADM5_LOAD 0x200000

/* ---- Other constants -------------------------------------------------------------------- */

#define RIV5_KDB_M_NAME "K/M"
#define RIV5_KDB_DEFAULT_MKEY_ENCTYPE 18
#define RIV5_KDB_DEFAULT_DBNAME "/usr/local/var/ticketsrvd/principal"
#define RIV5_KDB_DEFAULT_STASH_DIR "/usr/local/var/ticketsrvd"
#define RIV5_KDB_STASH_PREFIX "stash."
#define RIV5_LDAP_DEFAULT_SERVICE_PASSWD_FILE "/usr/local/var/service_passwd"
/* Base length of every entry this library makes. */
#define RIV5_KDB_V1_BASE_LENGTH 38
/* Longest unparsed principal or policy name the LMDB module stores. */
#define RIV5_KDB_MAX_NAME_LENGTH 511

/* ---- Library handle, open, create, destroy, promote, close ------------------------------ */

riv5_error_code riv5_db_setup_lib_handle(riv5_context ctx);
riv5_error_code riv5_db_set_context(riv5_context ctx, void *db_context);
riv5_error_code riv5_db_get_context(riv5_context ctx, void **db_context);

/* The database name of a realm: [dbmodules] S database_name, [realms] R database_name,
 * [dbdefaults] database_name, then RIV5_KDB_DEFAULT_DBNAME. *out is new (free()). */
riv5_error_code riv5_db_get_dbname(profile_t profile, const char *realm, char **out);

/* The mode joins an open mode with a server kind. Here db_args is an array of strings, whereas
   riv5_db_fetch_mkey has a parameter of the same name that is a single string. */
riv5_error_code riv5_db_open(riv5_context ctx, char **db_args, int mode);
riv5_error_code riv5_db_create(riv5_context ctx, char **db_args);
/* Removes the database itself, whereas riv5_db_fini only closes what this context has open. */
riv5_error_code riv5_db_destroy(riv5_context ctx, char **db_args);
riv5_error_code riv5_db_promote(riv5_context ctx, char **db_args);
riv5_error_code riv5_db_fini(riv5_context ctx);
riv5_error_code riv5_db_refresh_config(riv5_context ctx);

/* ---- Locks ------------------------------------------------------------------------------ */

riv5_error_code riv5_db_lock(riv5_context ctx, int mode);
/* Takes no mode: it releases the lock held through ctx, so pair it with a successful riv5_db_lock
   on every path, error paths included. */
riv5_error_code riv5_db_unlock(riv5_context ctx);

/* ---- Principals ------------------------------------------------------------------------- */

riv5_error_code riv5_db_get_principal(riv5_context ctx, riv5_const_principal search_for,
                                      unsigned int flags, riv5_db_entry **entry);
void riv5_db_free_principal(riv5_context ctx, riv5_db_entry *entry);
/* The usual change runs in this order: riv5_db_get_principal, edit the entry, set the matching
   mask bits, store it here, then riv5_db_free_principal. */
riv5_error_code riv5_db_put_principal(riv5_context ctx, riv5_db_entry *entry);
riv5_error_code riv5_db_delete_principal(riv5_context ctx, riv5_const_principal princ);
riv5_error_code riv5_db_rename_principal(riv5_context ctx, riv5_const_principal from,
                                         riv5_const_principal to);
/* The arg pointer is handed on to func, which lets a callback collect results without global
   state. */
riv5_error_code riv5_db_iterate(riv5_context ctx, const char *match_expr,
                                riv5_error_code (*func)(riv5_pointer arg, riv5_db_entry *entry),
                                riv5_pointer arg, riv5_flags iterflags);

/* ---- Policies --------------------------------------------------------------------------- */

riv5_error_code riv5_db_create_policy(riv5_context ctx, riv5_db_policy *policy);
riv5_error_code riv5_db_get_policy(riv5_context ctx, const char *name, riv5_db_policy **policy);
riv5_error_code riv5_db_put_policy(riv5_context ctx, riv5_db_policy *policy);
riv5_error_code riv5_db_delete_policy(riv5_context ctx, const char *name);
riv5_error_code riv5_db_iter_policy(riv5_context ctx, const char *match_expr,
                                    riv5_error_code (*func)(riv5_pointer arg,
                                                            riv5_db_policy *policy),
                                    riv5_pointer arg);
void riv5_db_free_policy(riv5_context ctx, riv5_db_policy *policy);

/* ---- Memory helpers --------------------------------------------------------------------- */

void *riv5_db_alloc(riv5_context ctx, void *ptr, size_t size);
void riv5_db_free(riv5_context ctx, void *ptr);
/* Releases what the entry points to and leaves the struct to the caller, which suits an entry held
   in a local variable. An entry from riv5_db_get_principal goes to riv5_db_free_principal instead. */
void riv5_dbe_free_contents(riv5_context ctx, riv5_db_entry *entry);

/* ---- Key data --------------------------------------------------------------------------- */

riv5_error_code riv5_dbe_search_enctype(riv5_context ctx, riv5_db_entry *entry,
                                        riv5_int32 *start, riv5_int32 ktype, riv5_int32 stype,
                                        riv5_int32 kvno, riv5_key_data **kdatap);
/* Has no start position, so it yields a single match. To walk several matching keys use
   riv5_dbe_search_enctype, whose start argument carries the position from one call to the next. */
riv5_error_code riv5_dbe_find_enctype(riv5_context ctx, riv5_db_entry *entry, riv5_int32 ktype,
                                      riv5_int32 stype, riv5_int32 kvno,
                                      riv5_key_data **kdatap);
riv5_kvno riv5_db_get_key_data_kvno(riv5_context ctx, int count, const riv5_key_data *data);
/* Adds a slot to the contiguous key_data array, which can move it in memory. Fetch riv5_key_data
   pointers again after this call. */
riv5_error_code riv5_dbe_create_key_data(riv5_context ctx, riv5_db_entry *entry);
/* Needs the principal because a default Kerberos salt is derived from its name rather than stored:
   realm R with components host and a gives "Rhosta". Renaming such a principal would change the
   salt, and password-derived keys would stop matching unless the old salt was stored explicitly. */
riv5_error_code riv5_dbe_compute_salt(riv5_context ctx, const riv5_key_data *key,
                                      riv5_const_principal princ, riv5_int16 *salttype_out,
                                      riv5_data **salt_out);
/* The first key protects and the second is protected; both have the same type, so a swap compiles.
   The encrypted key goes to slot [0] of key_data, the salt to slot [1], and keyver to the 16-bit
   version field. */
riv5_error_code riv5_dbe_encrypt_key_data(riv5_context ctx, const riv5_keyblock *mkey,
                                          const riv5_keyblock *dbkey,
                                          const riv5_keysalt *keysalt, int keyver,
                                          riv5_key_data *key_data);
/* The reverse of riv5_dbe_encrypt_key_data. Afterwards dbkey holds plain key bytes, so zero them
   when releasing it. */
riv5_error_code riv5_dbe_decrypt_key_data(riv5_context ctx, const riv5_keyblock *mkey,
                                          const riv5_key_data *key_data, riv5_keyblock *dbkey,
                                          riv5_keysalt *keysalt);
/* Finds the master key that fits this entry among those loaded by riv5_db_fetch_mkey_list, so load
   the list first. The result is what riv5_dbe_decrypt_key_data needs as mkey. */
riv5_error_code riv5_dbe_find_mkey(riv5_context ctx, riv5_db_entry *entry,
                                   riv5_keyblock **mkey);
/* This call and the next two take a list of nks key-salt pairs and encrypt the resulting keys
   under mkey. This one has no keepold argument, and only riv5_dbe_cpw takes a password. */
riv5_error_code riv5_dbe_ark(riv5_context ctx, const riv5_keyblock *mkey,
                             const riv5_key_salt_tuple *ks, int nks, riv5_db_entry *entry);
/* Keeping old keys lets tickets issued under an earlier version still be decrypted, at the price
   of a longer array: an entry with 2 keys and a list of 2 pairs can grow to 4. */
riv5_error_code riv5_dbe_crk(riv5_context ctx, const riv5_keyblock *mkey,
                             const riv5_key_salt_tuple *ks, int nks, riv5_boolean keepold,
                             riv5_db_entry *entry);
riv5_error_code riv5_dbe_cpw(riv5_context ctx, const riv5_keyblock *mkey,
                             const riv5_key_salt_tuple *ks, int nks, const char *passwd,
                             int new_kvno, riv5_boolean keepold, riv5_db_entry *entry);
/* Zeroes and frees the contents of one key data (not the struct itself). */
void riv5_dbe_free_key_data_contents(riv5_context ctx, riv5_key_data *key);

/* ---- Tagged data and string attributes -------------------------------------------------- */

riv5_error_code riv5_dbe_lookup_tl_data(riv5_context ctx, riv5_db_entry *entry,
                                        riv5_tl_data *ret_tl);
/* The item is identified by new_tl->tl_data_type. Going through this call keeps the list and
   n_tl_data in step, which linking nodes by hand does not. */
riv5_error_code riv5_dbe_update_tl_data(riv5_context ctx, riv5_db_entry *entry,
                                        riv5_tl_data *new_tl);
riv5_error_code riv5_dbe_update_tl_data_new(riv5_context ctx, riv5_db_entry *entry,
                                            riv5_tl_data *new_tl);
riv5_error_code riv5_dbe_delete_tl_data(riv5_context ctx, riv5_db_entry *entry,
                                        riv5_int16 type);

riv5_error_code riv5_dbe_lookup_last_pwd_change(riv5_context ctx, riv5_db_entry *entry,
                                                riv5_timestamp *t);
riv5_error_code riv5_dbe_update_last_pwd_change(riv5_context ctx, riv5_db_entry *entry,
                                                riv5_timestamp t);
riv5_error_code riv5_dbe_lookup_mod_princ_data(riv5_context ctx, riv5_db_entry *entry,
                                               riv5_timestamp *t, riv5_principal *who);
/* Time and principal share one tagged item, RIV5_TL_MOD_PRINC, so they are written together. To
   change only one, look up both and pass the other back. */
riv5_error_code riv5_dbe_update_mod_princ_data(riv5_context ctx, riv5_db_entry *entry,
                                               riv5_timestamp t, riv5_const_principal who);
riv5_error_code riv5_dbe_update_mod_princ_data_new(riv5_context ctx, riv5_db_entry *entry,
                                                   riv5_timestamp t, riv5_const_principal who);
riv5_error_code riv5_dbe_lookup_last_admin_unlock(riv5_context ctx, riv5_db_entry *entry,
                                                  riv5_timestamp *t);
riv5_error_code riv5_dbe_get_mkvno(riv5_context ctx, riv5_db_entry *entry, riv5_kvno *mkvno);
riv5_error_code riv5_dbe_update_mkvno(riv5_context ctx, riv5_db_entry *entry, riv5_kvno mkvno);
riv5_error_code riv5_dbe_lookup_actkvno(riv5_context ctx, riv5_db_entry *entry,
                                        riv5_actkvno_node **list);
riv5_error_code riv5_dbe_update_actkvno(riv5_context ctx, riv5_db_entry *entry,
                                        const riv5_actkvno_node *list);
void riv5_dbe_free_actkvno_list(riv5_context ctx, riv5_actkvno_node *list);
riv5_error_code riv5_dbe_lookup_mkey_aux(riv5_context ctx, riv5_db_entry *entry,
                                         riv5_mkey_aux_node **list);
riv5_error_code riv5_dbe_update_mkey_aux(riv5_context ctx, riv5_db_entry *entry,
                                         riv5_mkey_aux_node *list);
/* Use this rather than free on the head, which would leak the remaining nodes and the key data
   inside each. */
void riv5_dbe_free_mkey_aux_list(riv5_context ctx, riv5_mkey_aux_node *list);

/* The attributes share one tagged item, RIV5_TL_STRING_ATTRS, so its 65535-byte limit applies to
   all keys and values together. Keep count, because riv5_dbe_free_strings needs it to release the
   array. */
riv5_error_code riv5_dbe_get_strings(riv5_context ctx, riv5_db_entry *entry,
                                     riv5_string_attr **strings, int *count);
void riv5_dbe_free_strings(riv5_context ctx, riv5_string_attr *strings, int count);
/* Returns a single value, to be released with riv5_dbe_free_string and not with the array routine
   of nearly the same name. */
riv5_error_code riv5_dbe_get_string(riv5_context ctx, riv5_db_entry *entry, const char *key,
                                    char **value);
void riv5_dbe_free_string(riv5_context ctx, char *value);
riv5_error_code riv5_dbe_set_string(riv5_context ctx, riv5_db_entry *entry, const char *key,
                                    const char *value);

/* ---- Master keys and the stash file ----------------------------------------------------- */

riv5_error_code riv5_db_setup_mkey_name(riv5_context ctx, const char *keyname,
                                        const char *realm, char **fullname,
                                        riv5_principal *principal);
/* The two booleans are adjacent and easy to swap: fromkeyboard asks for the password to be typed,
   and twice, which matters only then, has it typed again to catch mistakes. The version is passed
   by pointer so that the one found can be reported. */
riv5_error_code riv5_db_fetch_mkey(riv5_context ctx, riv5_principal mname, riv5_enctype etype,
                                   riv5_boolean fromkeyboard, riv5_boolean twice,
                                   char *db_args, riv5_kvno *kvno, riv5_data *salt,
                                   riv5_keyblock *key);
/* Starts from one known master key and makes the others available. If mkey is version 1 and the
   newest is 3, the riv5_mkey_aux_node for version 1 yields key 3, under which the stored master
   keys can then be read. */
riv5_error_code riv5_db_fetch_mkey_list(riv5_context ctx, riv5_principal mname,
                                        const riv5_keyblock *mkey);
/* Gives read access to the list loaded by riv5_db_fetch_mkey_list, so that call comes first. */
riv5_error_code riv5_db_get_mkey_list(riv5_context ctx, const riv5_keylist_node **list);
/* Chooses by activation time: with version 1 active from 1000 and version 2 from 5000, a current
   time of 3000 gives version 1 and 6000 gives version 2. The chosen version must also be among the
   loaded keys, or there is no key to return. */
riv5_error_code riv5_dbe_find_act_mkey(riv5_context ctx, riv5_actkvno_node *act_mkey_list,
                                       riv5_kvno *act_kvno, riv5_keyblock **act_mkey);
riv5_error_code riv5_db_store_master_key(riv5_context ctx, char *keyfile, riv5_principal mname,
                                         riv5_kvno kvno, riv5_keyblock *key, char *master_pwd);
/* Takes neither key nor version because it writes the context's loaded list, which must therefore
   be fetched first. riv5_db_store_master_key writes the one key it is given. */
riv5_error_code riv5_db_store_master_key_list(riv5_context ctx, char *keyfile,
                                              riv5_principal mname, char *master_pwd);

/* ---- KDC-facing hooks ------------------------------------------------------------------- */

riv5_error_code riv5_db_check_policy_as(riv5_context ctx, struct _riv5_kdc_req *request,
                                        riv5_db_entry *client, riv5_db_entry *server,
                                        riv5_timestamp kdc_time, const char **status,
                                        riv5_pa_data ***e_data);
void riv5_db_audit_as_req(riv5_context ctx, struct _riv5_kdc_req *request,
                          riv5_db_entry *client, riv5_db_entry *server, riv5_timestamp authtime,
                          riv5_error_code error_code);
/* Between these two calls the last-success writes of successful AS requests are gathered, and
 * the end writes them in one transaction (a failed request's write still goes at once, after
 * the ones gathered before it). The KDC brackets each batch of datagrams with them. */
void riv5_db_begin_audit_batch(riv5_context ctx);
riv5_error_code riv5_db_end_audit_batch(riv5_context ctx);
riv5_error_code riv5_db_check_policy_tgs(riv5_context ctx, struct _riv5_kdc_req *request,
                                         riv5_db_entry *server, struct _riv5_ticket *ticket,
                                         const char **status, riv5_pa_data ***e_data);
riv5_error_code riv5_db_check_allowed_to_delegate(riv5_context ctx, riv5_const_principal client,
                                                  const riv5_db_entry *server,
                                                  riv5_const_principal proxy);
riv5_error_code riv5_db_check_transited_realms(riv5_context ctx, const riv5_data *tr_contents,
                                               const riv5_data *client_realm,
                                               const riv5_data *server_realm);
riv5_error_code riv5_db_sign_authdata(riv5_context ctx, unsigned int flags,
                                      riv5_const_principal client_princ, riv5_db_entry *client,
                                      riv5_db_entry *server, riv5_db_entry *krbtgt,
                                      riv5_keyblock *client_key, riv5_keyblock *server_key,
                                      riv5_keyblock *krbtgt_key, riv5_keyblock *session_key,
                                      riv5_timestamp authtime, riv5_authdata **tgt_auth_data,
                                      riv5_authdata ***signed_auth_data);

/* ---- Administration record (tagged data type 3) ----------------------------------------- */

riv5_error_code riv5_dbe_lookup_kadm_data(riv5_context ctx, riv5_db_entry *entry,
                                          mga_princ_ent_rec *rec);
/* Writes the whole record, so change one member by reading it with riv5_dbe_lookup_kadm_data,
   editing it, storing it here and then calling mga_free_princ_ent. The encoded form, history keys
   included, must fit in the 65535 bytes of one tagged item. */
riv5_error_code riv5_dbe_update_kadm_data(riv5_context ctx, riv5_db_entry *entry,
                                          const mga_princ_ent_rec *rec);

/* ---- Database keytab "KDB:" ------------------------------------------------------------- */

extern const struct _riv5_kt_ops riv5_kt_kdb_ops;
riv5_error_code riv5_ktkdb_resolve(riv5_context ctx, const char *name, struct _riv5_kt **kt);
riv5_error_code riv5_ktkdb_set_context(riv5_context ctx);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_KDB_H */
