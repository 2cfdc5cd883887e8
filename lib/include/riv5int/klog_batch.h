/*
 * riv5int/klog_batch.h: gathering the logging facility's file lines while a
 * network daemon's service loop works through a batch of requests.
 *
 * Between riv5int_klog_begin_batch and riv5int_klog_end_batch, lines for FILE
 * destinations are collected in memory and written together; end_batch writes
 * them out.  Outside a batch every line goes out at once.  Lines collected are
 * also written when the buffer fills, before a fork, on a reopen, on close and
 * at exit.  Syslog, console, device and standard error destinations are never
 * gathered.  Batches nest: the outermost end writes the lines.
 */
#ifndef RIV5INT_KLOG_BATCH_H
#define RIV5INT_KLOG_BATCH_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

void riv5int_klog_begin_batch(void);
void riv5int_klog_end_batch(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_KLOG_BATCH_H */
