/*
 * riv5int/keytab.h: a whole keytab file written through a descriptor the caller opened, for
 * files that must be created exclusively (the master-key stash).
 */
#ifndef RIV5INT_KEYTAB_H
#define RIV5INT_KEYTAB_H

#include <stddef.h>

#include <riv5/keytab.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Writes the file header and the n entries, in order, to fd from its current offset (the
 * caller syncs and closes it). The encoding is wiped from memory before returning. EINVAL when
 * an entry does not fit the format, an errno value when a write fails. */
riv5_error_code riv5int_kt_write_fd(int fd, const riv5_keytab_entry *entries, size_t n);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_KEYTAB_H */
