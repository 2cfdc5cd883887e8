/*
 * riv5/ccache.h: credential caches (FILE, DIR collections, MEMORY), the collection cursor and
 * cache configuration entries.
 *
 * Handles keep no pointer to the context that made them: any live context may be passed to later
 * calls. Strings and records handed out are malloc'ed; their free routines are named below.
 */
#ifndef RIV5_CCACHE_H
#define RIV5_CCACHE_H

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Declares how callers reach credential caches through opaque handles, with most calls returning
   an error code and passing results through pointer arguments. A handle obtained by name, by
   default, as a new cache, by client match or from the collection cursor is passed to the content
   calls, then given up through close or destroy. Reading the credentials of one cache runs start,
   next, end on one cursor; walking the caches of a collection runs new, next, free on another. */
struct _riv5_ccache;
/* The typedef hides a pointer, so `const riv5_ccache` would make the handle constant, not the
   cache behind it. */
typedef struct _riv5_ccache *riv5_ccache;
typedef struct _riv5_cc_cursor *riv5_cc_cursor;
/* Distinct from riv5_cc_cursor, so the compiler can diagnose a credential cursor passed to a
   collection call. */
typedef struct _riv5_cccol_cursor *riv5_cccol_cursor;

/* Flags of riv5_cc_set_flags. */
#define RIV5_TC_OPENCLOSE 0x00000001

/* Match flags of riv5_cc_retrieve_cred and riv5_cc_remove_cred. */
#define RIV5_TC_MATCH_TIMES 0x00000001
/* Match flags are single bits to be ORed: 0x02 | 0x40 gives 0x42. RIV5_TC_OPENCLOSE shares the
   value 1 with RIV5_TC_MATCH_TIMES, so the two sets must stay in their own calls. */
#define RIV5_TC_MATCH_IS_SKEY 0x00000002
#define RIV5_TC_MATCH_FLAGS 0x00000004
/* A separate bit that does not contain RIV5_TC_MATCH_TIMES: 0x08 & 0x01 is 0, so code testing for
   one does not see the other. */
#define RIV5_TC_MATCH_TIMES_EXACT 0x00000008
#define RIV5_TC_MATCH_FLAGS_EXACT 0x00000010
#define RIV5_TC_MATCH_AUTHDATA 0x00000020
#define RIV5_TC_MATCH_SRV_NAMEONLY 0x00000040
#define RIV5_TC_MATCH_2ND_TKT 0x00000080
#define RIV5_TC_MATCH_KTYPE 0x00000100
#define RIV5_TC_SUPPORTED_KTYPES 0x00000200

/* Names and resolution. */
riv5_error_code riv5_cc_resolve(riv5_context ctx, const char *name, riv5_ccache *out);
const char *riv5_cc_default_name(riv5_context ctx);
riv5_error_code riv5_cc_default(riv5_context ctx, riv5_ccache *out);
riv5_error_code riv5_cc_new_unique(riv5_context ctx, const char *type, const char *hint,
                                   riv5_ccache *out);
const char *riv5_cc_get_name(riv5_context ctx, riv5_ccache cache);
const char *riv5_cc_get_type(riv5_context ctx, riv5_ccache cache);
riv5_error_code riv5_cc_get_full_name(riv5_context ctx, riv5_ccache cache, char **out);
/* The handle is passed by value, so the caller's variable still holds the old pointer afterwards. */
riv5_error_code riv5_cc_close(riv5_context ctx, riv5_ccache cache);
riv5_error_code riv5_cc_destroy(riv5_context ctx, riv5_ccache cache);

/* Contents. */
riv5_error_code riv5_cc_initialize(riv5_context ctx, riv5_ccache cache,
                                   riv5_const_principal client);
riv5_error_code riv5_cc_store_cred(riv5_context ctx, riv5_ccache cache, riv5_creds *creds);
riv5_error_code riv5_cc_get_principal(riv5_context ctx, riv5_ccache cache, riv5_principal *out);
riv5_error_code riv5_cc_start_seq_get(riv5_context ctx, riv5_ccache cache,
                                      riv5_cc_cursor *cursor);
/* The caller supplies the riv5_creds structure to be filled, while the cursor goes by address so
   that the call can update it. */
riv5_error_code riv5_cc_next_cred(riv5_context ctx, riv5_ccache cache, riv5_cc_cursor *cursor,
                                  riv5_creds *creds);
riv5_error_code riv5_cc_end_seq_get(riv5_context ctx, riv5_ccache cache,
                                    riv5_cc_cursor *cursor);
riv5_error_code riv5_cc_retrieve_cred(riv5_context ctx, riv5_ccache cache, riv5_flags which,
                                      riv5_creds *match, riv5_creds *out);
riv5_error_code riv5_cc_remove_cred(riv5_context ctx, riv5_ccache cache, riv5_flags which,
                                    riv5_creds *match);
riv5_error_code riv5_cc_set_flags(riv5_context ctx, riv5_ccache cache, riv5_flags flags);
riv5_error_code riv5_cc_get_flags(riv5_context ctx, riv5_ccache cache, riv5_flags *flags);

/* Collections. */
riv5_boolean riv5_cc_support_switch(riv5_context ctx, const char *type);
riv5_error_code riv5_cc_switch(riv5_context ctx, riv5_ccache cache);
riv5_error_code riv5_cc_cache_match(riv5_context ctx, riv5_const_principal client,
                                    riv5_ccache *out);
riv5_error_code riv5_cccol_cursor_new(riv5_context ctx, riv5_cccol_cursor *cursor);
riv5_error_code riv5_cccol_cursor_next(riv5_context ctx, riv5_cccol_cursor cursor,
                                       riv5_ccache *cache);
/* Takes the cursor's address, unlike riv5_cccol_cursor_next, so the caller's variable can be
   changed here. */
riv5_error_code riv5_cccol_cursor_free(riv5_context ctx, riv5_cccol_cursor *cursor);

/* Configuration entries. */
riv5_error_code riv5_cc_set_config(riv5_context ctx, riv5_ccache cache,
                                   riv5_const_principal principal, const char *key,
                                   riv5_data *data);
riv5_error_code riv5_cc_get_config(riv5_context ctx, riv5_ccache cache,
                                   riv5_const_principal principal, const char *key,
                                   riv5_data *data);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_CCACHE_H */
