/*
 * Small routines of the database utility that other administration programs share: the
 * update-log header reset and taking a secret from the command line.
 */
#ifndef RIV5_DBUTIL_MISC_H
#define RIV5_DBUTIL_MISC_H

#include <riv5/kdb_log.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Resets a mapped update-log header: every field 0, then the magic, version 1, state stable and
 * a 2048-byte block size. The caller writes it back with ulog_sync_header. */
void zov5_reset_ulog_header(ulog_header *hdr);

/* Copies a secret given on the command line and overwrites the argument in place, so that it no
 * longer shows in the process list. Returns the copy (malloc'd; the caller zeroes and frees it)
 * or null when memory runs out (the argument is overwritten all the same). */
char *zov5_take_arg_secret(char *arg);

#ifdef __cplusplus
}
#endif

#endif
