/*
 * Works out ticket end and renewal times in 64-bit arithmetic, so that sums beyond the 32-bit
 * range are clamped on return instead of overflowing.
 */
#include "tktimes.h"

#include <algorithm>
#include <cstdint>

namespace {

riv5_timestamp clamp32(int64_t v)
{
    return riv5_timestamp(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

riv5_timestamp kdc_compute_endtime(riv5_timestamp start, riv5_timestamp ceiling,
                                   riv5_timestamp till, riv5_deltat client_max,
                                   riv5_deltat server_max, riv5_deltat realm_max)
{
    const riv5_timestamp until = std::min(till == 0 ? kdc_infinity : till, ceiling);
    int64_t life = int64_t(until) - int64_t(start);
    // With start 100, ceiling 1000, till 0 and maxima 500, 0 and 300, life goes from 900 to 500 to
    // 300, giving 400. An until before start leaves life negative, and the end then precedes the
    // start.
    for (riv5_deltat limit : {client_max, server_max, realm_max}) {
        if (limit != 0)
            life = std::min<int64_t>(life, limit);
    }
    return clamp32(int64_t(start) + life);
}

riv5_timestamp kdc_compute_renew_till(riv5_timestamp start, riv5_timestamp rtime,
                                      riv5_deltat client_max, riv5_deltat server_max,
                                      riv5_deltat realm_max)
{
    const riv5_timestamp r = rtime == 0 ? kdc_infinity : rtime;
    const int64_t life = std::min({int64_t(client_max), int64_t(server_max), int64_t(realm_max)});
    return clamp32(std::min<int64_t>(r, int64_t(start) + life));
}
