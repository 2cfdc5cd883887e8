// The current time, through a context's offsets or raw.
#include <sys/time.h>
#include <time.h>

#include <mutex>

#include "core_int.h"

extern "C" {

// Takes no context, so the offsets that riv5_us_timeofday applies do not reach this value.
riv5_error_code riv5_crypto_us_timeofday(riv5_timestamp *sec, riv5_int32 *usec)
{
    if (sec == nullptr || usec == nullptr)
        return EINVAL;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return errno;
    long long now = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    // Strictly increasing within the process, so the value can name unique authenticators.
    static std::mutex lock;
    static long long last = 0;
    {
        // Compare and store share one lock; otherwise two threads could read the same last and
        // return equal times.
        std::lock_guard<std::mutex> g(lock);
        // A clock that stalls or steps back is overridden: with last at 5000000 and now at
        // 4999990, the caller gets second 5, microsecond 1.
        if (now <= last)
            now = last + 1;
        last = now;
    }
    *sec = static_cast<riv5_timestamp>(now / 1000000);
    *usec = static_cast<riv5_int32>(now % 1000000);
    return 0;
}

// A null ctx yields the raw clock. Nothing here forces successive results to differ or to
// increase.
riv5_error_code riv5_us_timeofday(riv5_context ctx, riv5_timestamp *sec, riv5_int32 *usec)
{
    if (sec == nullptr || usec == nullptr)
        return EINVAL;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return errno;
    long long s = ts.tv_sec;
    long long us = ts.tv_nsec / 1000;
    if (ctx != nullptr) {
        s += ctx->time_offset_sec;
        us += ctx->time_offset_usec;
        // Carry so that 0 <= us < 1000000.
        s += us / 1000000;
        us %= 1000000;
        // Division truncates toward zero, so a negative sum needs a borrow: 200000 plus an offset
        // of -500000 gives -300000, which becomes 700000 with one second less.
        if (us < 0) {
            us += 1000000;
            s -= 1;
        }
    }
    *sec = static_cast<riv5_timestamp>(s);
    *usec = static_cast<riv5_int32>(us);
    return 0;
}

riv5_error_code riv5_timeofday(riv5_context ctx, riv5_timestamp *now)
{
    if (now == nullptr)
        return EINVAL;
    riv5_int32 usec;
    return riv5_us_timeofday(ctx, now, &usec);
}

}  // extern "C"
