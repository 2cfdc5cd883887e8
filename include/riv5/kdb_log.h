/*
 * riv5/kdb_log.h: the update log, a memory-mapped journal of principal changes that the
 * primary serves to replicas and replicas replay.
 *
 * File layout (host byte order): a 40-byte header, then `capacity` slots of `block_size`
 * bytes. The entry of serial n lives in slot (n - 1) mod capacity; capacity is
 * (file size - 40) / block_size. A slot starts with a 24-byte entry header followed by the
 * XDR of one kdb_incr_update_t.
 */
#ifndef RIV5_KDB_LOG_H
#define RIV5_KDB_LOG_H

#include <stdint.h>

#include <riv5/kadm5_iprop.h>
#include <riv5/kdb.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define KDB_ULOG_HDR_MAGIC 0x06662323u
#define KDB_ULOG_MAGIC 0x06661212u
#define KDB_VERSION 1
#define KDB_STABLE 1
#define KDB_UNSTABLE 2
#define KDB_CORRUPT 3
#define ULOG_BLOCK 2048
#define ULOG_MAX_BLOCK 32768
#define ULOG_DEFAULT_ENTRIES 1000
#define ULOG_HEADER_SIZE 40
#define ULOG_ENTRY_HEADER_SIZE 24

/* Caller kinds of ulog_map. */
#define FKADMINSRV 1 /* administration server (and a reset of the log) */
#define FKLOGVIEW 2  /* read-only viewer */
#define FKMIRRORD 3  /* replica daemon */
#define FKCOMMAND 4  /* a database command */
#define FKLOAD 5     /* a load of a dump received by incremental propagation */

typedef struct ulog_header {
    uint32_t magic;          /*  0: KDB_ULOG_HDR_MAGIC */
    uint16_t version;        /*  4: KDB_VERSION */
    uint16_t pad;            /*  6 */
    uint32_t entry_count;    /*  8: entries held */
    kdbe_time_t first_time;  /* 12 */
    kdbe_time_t last_time;   /* 20 */
    kdb_sno_t first_serial;  /* 28 */
    kdb_sno_t last_serial;   /* 32: 0 = no entries */
    uint16_t state;          /* 36: KDB_STABLE, KDB_UNSTABLE, KDB_CORRUPT */
    uint16_t block_size;     /* 38: slot size, a multiple of ULOG_BLOCK */
} ulog_header;

typedef struct ulog_entry_header {
    uint32_t magic;          /*  0: KDB_ULOG_MAGIC */
    kdb_sno_t serial;        /*  4 */
    kdbe_time_t time;        /*  8 */
    uint32_t committed;      /* 16: nonzero once the store succeeded */
    uint32_t size;           /* 20: bytes of XDR that follow */
} ulog_entry_header;

typedef enum { IPROP_NULL_ROLE = 0, IPROP_MASTER = 1, IPROP_REPLICA = 2 } iprop_role;
/* IPROP_NULL names both the role and procedure 0 of the propagation program (same value). */

/* The public part of a log context; private fields follow in the implementation. */
typedef struct kdb_log_context {
    iprop_role role;
    ulog_header *header; /* the mapped header, NULL until ulog_map succeeded */
    uint32_t capacity;   /* slots of the mapped file */
    int fd;              /* -1 when not mapped */
} kdb_log_context;

kdb_log_context *ulog_get_context(riv5_context ctx);
riv5_error_code ulog_set_role(riv5_context ctx, iprop_role role);
riv5_error_code ulog_share_context(riv5_context dst, riv5_context src);
riv5_error_code ulog_map(riv5_context ctx, const char *logname, uint32_t ulogentries, int caller,
                         char **db_args);
void ulog_sync_header(ulog_header *ulog);
riv5_error_code ulog_init_header(riv5_context ctx);
riv5_error_code ulog_lock(riv5_context ctx, int mode);
riv5_error_code ulog_unlock(riv5_context ctx);
riv5_error_code ulog_fini(riv5_context ctx);

riv5_error_code ulog_get_entries(riv5_context ctx, const kdb_last_t *last,
                                 kdb_incr_result_t *res);
void ulog_free_entries(kdb_incr_update_t *updates, int no_of_updates);
riv5_error_code ulog_replay(riv5_context ctx, kdb_incr_result_t *incr_ret, char **db_args);

riv5_error_code ulog_conv_2logentry(riv5_context ctx, riv5_db_entry *entry,
                                    kdb_incr_update_t *upd);
riv5_error_code ulog_conv_2dbentry(riv5_context ctx, riv5_db_entry **entry,
                                   kdb_incr_update_t *upd);
void ulog_free_update(kdb_incr_update_t *upd);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_KDB_LOG_H */
