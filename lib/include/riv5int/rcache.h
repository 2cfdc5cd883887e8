/*
 * riv5int/rcache.h: replay-cache tags, shared by the AP, KRB-SAFE and KRB-PRIV code.
 */
#ifndef RIV5INT_RCACHE_H
#define RIV5INT_RCACHE_H

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Length of a replay-cache tag. */
#define RIV5INT_RC_TAG_LENGTH 32

/* tag = SHA-256 of kind, NUL, server text, NUL, client text, NUL, the protected bytes. Kinds:
 * "AP" (the authenticator's ciphertext), "SAFE" (the checksum bytes), "PRIV" (the ciphertext).
 * server and client may be null (empty text). tag->data is allocated; free with
 * riv5_free_data_contents. */
riv5_error_code riv5int_rc_tag(const char *kind, const riv5_data *server, const riv5_data *client,
                               const riv5_data *cipher, riv5_data *tag);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_RCACHE_H */
