/*
 * riv5/kadm5_iprop.h: the records of the incremental-propagation program (RPC program 100423,
 * version 1) and their XDR routines. Update entries in the update log use the same encoding.
 *
 * Every pointer in these records comes from malloc; rpc_xdr_free with the record's routine
 * releases a decoded or library-filled record (byte strings are zeroed first).
 */
#ifndef RIV5_KADM5_IPROP_H
#define RIV5_KADM5_IPROP_H

#include <stdint.h>

#include "riv5/xdr.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define RIV5_IPROP_PROG 100423
#define RIV5_IPROP_VERS 1
#define IPROP_NULL 0
#define IPROP_GET_UPDATES 1
#define IPROP_FULL_RESYNC 2
#define IPROP_FULL_RESYNC_EXT 3

/* Bounds enforced by the decoders. */
#define KDBE_MAX_COMPONENTS 256
#define KDBE_MAX_ATTRS 64
#define KDBE_MAX_KEYS 32767
#define KDBE_MAX_TL 32767
#define KDBE_MAX_OPAQUE 65535
#define KDBE_MAX_UPDATES 65535
#define KDBE_MAX_HIST 1024
#define KDBE_MAX_SEEN_BY 64

/* Magic carried with every principal component (the counted-data magic). */
#define KDBE_DATA_MAGIC 0x970EA702u

typedef uint32_t kdb_sno_t;

typedef struct {
    uint32_t seconds;
    uint32_t useconds;
} kdbe_time_t;

typedef struct {
    kdb_sno_t last_sno;
    kdbe_time_t last_time;
} kdb_last_t;

/* Counted bytes without a terminator. */
typedef struct {
    uint32_t len;
    char *val;
} kdbe_str_t;

typedef struct {
    uint32_t magic; /* KDBE_DATA_MAGIC when encoded by us; not checked on decode */
    kdbe_str_t data;
} kdbe_data_t;

/* A principal: realm and components; the name type is not carried. */
typedef struct {
    kdbe_str_t realm;
    struct {
        uint32_t len;
        kdbe_data_t *val;
    } components;
} kdbe_princ_t;

typedef struct {
    int32_t ver; /* number of components, 1 or 2 */
    int32_t kvno;
    struct {
        uint32_t len;
        int32_t *val;
    } enctypes; /* enctype, salt type */
    struct {
        uint32_t len;
        kdbe_str_t *val;
    } contents; /* key, salt */
} kdbe_key_t;

typedef struct {
    int32_t type; /* a 16-bit value */
    kdbe_str_t data;
} kdbe_tl_t;

/* The keys of one former password. */
typedef struct {
    uint32_t len;
    kdbe_key_t *val;
} kdbe_pw_hist_t;

/* Attribute types of an update (the discriminant of kdbe_val_t). */
typedef enum {
    KDBE_ATTR_FLAGS = 0,
    KDBE_MAX_LIFE = 1,
    KDBE_MAX_RENEW_LIFE = 2,
    KDBE_PRINC_EXPIRE = 3,
    KDBE_PW_EXPIRE = 4,
    KDBE_LAST_SUCCESS = 5,
    KDBE_LAST_FAILED = 6,
    KDBE_FAIL_AUTH_COUNT = 7,
    KDBE_PRINC = 8,
    KDBE_KEYDATA = 9,
    KDBE_TL_DATA = 10,
    KDBE_LEN = 11,
    KDBE_MOD_PRINC = 12,
    KDBE_MOD_TIME = 13,
    KDBE_MOD_WHERE = 14,
    KDBE_PW_LAST_CHANGE = 15,
    KDBE_PW_POLICY = 16,
    KDBE_PW_POLICY_SWITCH = 17,
    KDBE_PW_HIST_KVNO = 18,
    KDBE_PW_HIST = 19
} kdbe_attr_type_t;

/* One changed attribute. Types outside 0..19 carry no value. */
typedef struct {
    int32_t type;
    union {
        uint32_t flags;
        int32_t max_life;
        int32_t max_renew_life;
        uint32_t princ_expire;
        uint32_t pw_expire;
        uint32_t last_success;
        uint32_t last_failed;
        uint32_t fail_auth_count;
        kdbe_princ_t princ;
        struct {
            uint32_t len;
            kdbe_key_t *val;
        } keydata;
        struct {
            uint32_t len;
            kdbe_tl_t *val;
        } tldata;
        int32_t base_len;
        kdbe_princ_t mod_princ;
        uint32_t mod_time;
        kdbe_str_t mod_where;
        uint32_t pw_last_change;
        kdbe_str_t pw_policy;
        rpc_bool_t pw_policy_switch;
        uint32_t pw_hist_kvno;
        struct {
            uint32_t len;
            kdbe_pw_hist_t *val;
        } pw_hist;
    } u;
} kdbe_val_t;

typedef struct {
    uint32_t len;
    kdbe_val_t *val;
} kdbe_t;

typedef struct {
    kdbe_str_t princ_name; /* unparsed principal name */
    kdb_sno_t entry_sno;
    kdbe_time_t time;
    kdbe_t update;
    rpc_bool_t deleted;
    rpc_bool_t commit;
    struct {
        uint32_t len;
        kdbe_str_t *val;
    } kdcs_seen_by; /* neither filled nor read */
    kdbe_str_t futures; /* neither filled nor read */
} kdb_incr_update_t;

typedef struct {
    uint32_t len;
    kdb_incr_update_t *val;
} kdb_ulog_t;

typedef enum {
    UPDATE_OK = 0,
    UPDATE_ERROR = 1,
    UPDATE_FULL_RESYNC_NEEDED = 2,
    UPDATE_BUSY = 3,
    UPDATE_NIL = 4,
    UPDATE_PERM_DENIED = 5
} update_status_t;

typedef struct {
    kdb_last_t lastentry;
    kdb_ulog_t updates;
    update_status_t ret;
} kdb_incr_result_t;

typedef struct {
    kdb_last_t lastentry;
    update_status_t ret;
} kdb_fullresync_result_t;

rpc_bool_t xdr_kdb_sno_t(RPC_XDR *x, kdb_sno_t *v);
rpc_bool_t xdr_kdbe_time_t(RPC_XDR *x, kdbe_time_t *v);
rpc_bool_t xdr_kdb_last_t(RPC_XDR *x, kdb_last_t *v);
rpc_bool_t xdr_kdbe_str_t(RPC_XDR *x, kdbe_str_t *v);
rpc_bool_t xdr_kdbe_data_t(RPC_XDR *x, kdbe_data_t *v);
rpc_bool_t xdr_kdbe_princ_t(RPC_XDR *x, kdbe_princ_t *v);
rpc_bool_t xdr_kdbe_key_t(RPC_XDR *x, kdbe_key_t *v);
rpc_bool_t xdr_kdbe_tl_t(RPC_XDR *x, kdbe_tl_t *v);
rpc_bool_t xdr_kdbe_pw_hist_t(RPC_XDR *x, kdbe_pw_hist_t *v);
rpc_bool_t xdr_kdbe_val_t(RPC_XDR *x, kdbe_val_t *v);
rpc_bool_t xdr_kdbe_t(RPC_XDR *x, kdbe_t *v);
rpc_bool_t xdr_kdb_incr_update_t(RPC_XDR *x, kdb_incr_update_t *v);
rpc_bool_t xdr_kdb_ulog_t(RPC_XDR *x, kdb_ulog_t *v);
rpc_bool_t xdr_update_status_t(RPC_XDR *x, update_status_t *v);
rpc_bool_t xdr_kdb_incr_result_t(RPC_XDR *x, kdb_incr_result_t *v);
rpc_bool_t xdr_kdb_fullresync_result_t(RPC_XDR *x, kdb_fullresync_result_t *v);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_KADM5_IPROP_H */
