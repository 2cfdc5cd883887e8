/*
 * riv5/keytab.h: key tables (FILE, WRFILE, MEMORY, SRVTAB and registered types), their entries,
 * and the operations table through which a library adds a keytab type of its own.
 */
#ifndef RIV5_KEYTAB_H
#define RIV5_KEYTAB_H

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct _riv5_kt *riv5_keytab;
typedef void *riv5_kt_cursor;

typedef struct _riv5_keytab_entry {
    riv5_magic magic;
    riv5_principal principal;
    riv5_timestamp timestamp;
    riv5_kvno vno;
    riv5_keyblock key;
} riv5_keytab_entry;

/* The operations of one keytab type. Tables are registered once and must live for the process;
 * a null start_seq_get means the type cannot be scanned (EOPNOTSUPP), a null add or remove that
 * it cannot be written (RIV5_KT_NOWRITE). */
typedef struct _riv5_kt_ops {
    riv5_magic magic;
    const char *prefix; /* "FILE", "KDB", ... without the colon */
    riv5_error_code (*resolve)(riv5_context, const char *residual, riv5_keytab *out);
    riv5_error_code (*get_name)(riv5_context, riv5_keytab, char *name, unsigned int len);
    riv5_error_code (*close)(riv5_context, riv5_keytab);
    riv5_error_code (*get)(riv5_context, riv5_keytab, riv5_const_principal, riv5_kvno,
                           riv5_enctype, riv5_keytab_entry *);
    riv5_error_code (*start_seq_get)(riv5_context, riv5_keytab, riv5_kt_cursor *);
    riv5_error_code (*get_next)(riv5_context, riv5_keytab, riv5_keytab_entry *, riv5_kt_cursor *);
    riv5_error_code (*end_get)(riv5_context, riv5_keytab, riv5_kt_cursor *);
    riv5_error_code (*add)(riv5_context, riv5_keytab, riv5_keytab_entry *);
    riv5_error_code (*remove)(riv5_context, riv5_keytab, riv5_keytab_entry *);
} riv5_kt_ops;

/* A keytab handle. Its resolve operation allocates it and its close operation frees it. */
struct _riv5_kt {
    riv5_magic magic;
    const riv5_kt_ops *ops;
    void *data;
};

/* Names, defaults, handles. */
riv5_error_code riv5_kt_resolve(riv5_context ctx, const char *name, riv5_keytab *out);
riv5_error_code riv5_kt_default_name(riv5_context ctx, char *name, int len);
riv5_error_code riv5_kt_default(riv5_context ctx, riv5_keytab *out);
riv5_error_code riv5_kt_client_default(riv5_context ctx, riv5_keytab *out);
riv5_error_code riv5_kt_get_name(riv5_context ctx, riv5_keytab kt, char *name, unsigned int len);
const char *riv5_kt_get_type(riv5_context ctx, riv5_keytab kt);
riv5_error_code riv5_kt_close(riv5_context ctx, riv5_keytab kt);

/* Entries. */
riv5_error_code riv5_kt_get_entry(riv5_context ctx, riv5_keytab kt, riv5_const_principal princ,
                                  riv5_kvno vno, riv5_enctype enctype, riv5_keytab_entry *entry);
riv5_error_code riv5_kt_start_seq_get(riv5_context ctx, riv5_keytab kt, riv5_kt_cursor *cursor);
riv5_error_code riv5_kt_next_entry(riv5_context ctx, riv5_keytab kt, riv5_keytab_entry *entry,
                                   riv5_kt_cursor *cursor);
riv5_error_code riv5_kt_end_seq_get(riv5_context ctx, riv5_keytab kt, riv5_kt_cursor *cursor);
riv5_error_code riv5_kt_add_entry(riv5_context ctx, riv5_keytab kt, riv5_keytab_entry *entry);
riv5_error_code riv5_kt_remove_entry(riv5_context ctx, riv5_keytab kt, riv5_keytab_entry *entry);
riv5_error_code riv5_kt_free_entry(riv5_context ctx, riv5_keytab_entry *entry);

/* The type registry (process-wide). */
riv5_error_code riv5_kt_register(riv5_context ctx, const riv5_kt_ops *ops);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_KEYTAB_H */
