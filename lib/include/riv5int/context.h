/*
 * riv5int/context.h: the library context's layout and its extension points, for the project's
 * own libraries and programs (not installed for outside users).
 */
#ifndef RIV5INT_CONTEXT_H
#define RIV5INT_CONTEXT_H

#include <riv5/types.h>
#include <riv5/profile.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Extension slots. Release routines run last slot first when the context is freed. */
#define RIV5INT_SLOT_DB 0      /* database handle with its master-key list */
#define RIV5INT_SLOT_ULOG 1    /* update-log context (reference counted by its owner) */
#define RIV5INT_SLOT_CCNAME 2  /* default credential cache name (a C string) */
#define RIV5INT_SLOT_SPARE3 3
#define RIV5INT_SLOT_SPARE4 4
#define RIV5INT_SLOT_SPARE5 5
#define RIV5INT_SLOT_SPARE6 6
#define RIV5INT_SLOT_SPARE7 7
#define RIV5INT_NSLOTS 8

typedef void (*riv5int_slot_release_fn)(riv5_context ctx, void *value);

struct riv5int_slot {
    void *value;
    riv5int_slot_release_fn release;
};

/* The extended error message: the text stored for exactly one code. */
struct riv5int_errstate {
    riv5_error_code code;
    char *msg;
};

struct riv5int_plugin_registry;

struct _riv5_context {
    riv5_magic magic;
    profile_t profile;
    char *default_realm;               /* explicitly set; else read from the profile */
    riv5_timestamp time_offset_sec;    /* added to every time read through this context */
    riv5_int32 time_offset_usec;
    riv5_boolean time_offset_valid;    /* set by every offset setter */
    riv5_deltat clockskew;
    riv5_enctype *permitted_enctypes;  /* zero-terminated, parsed once */
    riv5_enctype *tkt_enctypes;
    riv5_enctype *tgs_enctypes;
    riv5_boolean allow_weak_crypto;
    riv5_boolean dns_canonicalize_hostname;
    riv5_boolean rdns;
    char *plugin_base_dir;
    struct riv5int_plugin_registry *plugins;
    struct riv5int_errstate err;
    riv5_boolean secure;               /* no environment variable is honoured */
    riv5_boolean kdc_profile;          /* the profile includes the KDC profile files */
    struct riv5int_slot slots[RIV5INT_NSLOTS];
};

/* Extension slots: setting a slot releases its previous value. */
void *riv5int_ctx_get(riv5_context ctx, int slot);
void riv5int_ctx_set(riv5_context ctx, int slot, void *value, riv5int_slot_release_fn release);

/* An environment variable, or null in a secure context (secure_getenv otherwise). */
const char *riv5int_getenv(riv5_context ctx, const char *name);

/* True when the context is a secure one. */
riv5_boolean riv5int_is_secure_context(riv5_context ctx);

/* True when the context's profile already includes the KDC profile files (a context made by
 * riv5int_init_context_kdc). The administration libraries ask this instead of reading the
 * context's layout. */
riv5_boolean riv5int_context_has_kdc_profile(riv5_context ctx);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_CONTEXT_H */
