/*
 * riv5/klog.h: the administration library's logging facility.
 *
 * One process-wide facility. Destinations come from [logging] <facility>, else [logging] default,
 * else SYSLOG (facility AUTH). Callers never pass outside text as the format: it goes in as a "%s"
 * argument.
 */
#ifndef RIV5_KLOG_H
#define RIV5_KLOG_H

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

riv5_error_code riv5_klog_init(riv5_context ctx, const char *facility, const char *whoami,
                               riv5_boolean do_com_err);
void riv5_klog_syslog(int priority, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void riv5_klog_reopen(riv5_context ctx);
void riv5_klog_close(riv5_context ctx);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_KLOG_H */
