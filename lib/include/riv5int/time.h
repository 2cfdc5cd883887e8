/*
 * riv5int/time.h: helpers for the library's signed 32-bit timestamps. 0x7FFFFFFF is the end of
 * time; sums saturate there instead of wrapping.
 */
#ifndef RIV5INT_TIME_H
#define RIV5INT_TIME_H

#include <time.h>
#include <stdint.h>
#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

static inline time_t riv5int_ts2tt(riv5_timestamp ts) { return (time_t)ts; }

/* ts + delta, held within the signed 32-bit range (saturating at both ends). */
static inline riv5_timestamp riv5int_ts_incr(riv5_timestamp ts, riv5_deltat delta)
{
    int64_t v = (int64_t)ts + (int64_t)delta;
    if (v > INT32_MAX)
        return (riv5_timestamp)INT32_MAX;
    if (v < INT32_MIN)
        return (riv5_timestamp)INT32_MIN;
    return (riv5_timestamp)v;
}

/* a - b as a duration, saturating. */
static inline riv5_deltat riv5int_ts_delta(riv5_timestamp a, riv5_timestamp b)
{
    int64_t v = (int64_t)a - (int64_t)b;
    if (v > INT32_MAX)
        return (riv5_deltat)INT32_MAX;
    if (v < INT32_MIN)
        return (riv5_deltat)INT32_MIN;
    return (riv5_deltat)v;
}

/* |a - b| <= skew */
static inline riv5_boolean riv5int_ts_within(riv5_timestamp a, riv5_timestamp b,
                                             riv5_deltat skew)
{
    int64_t d = (int64_t)a - (int64_t)b;
    if (d < 0)
        d = -d;
    return d <= (int64_t)skew;
}

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_TIME_H */
