// Ticket end time from the requested till and the life limits.
#ifndef KDC_TKTIMES_H
#define KDC_TKTIMES_H

#include <riv5/types.h>

// The largest time value; stands for an open end.
inline constexpr riv5_timestamp kdc_infinity = RIV5_TIMESTAMP_MAX;

// until = min(till or kdc_infinity when 0, ceiling); the life until - start is bounded by each
// nonzero maximum (client, server, realm); the end is start + life.
riv5_timestamp kdc_compute_endtime(riv5_timestamp start, riv5_timestamp ceiling,
                                   riv5_timestamp till, riv5_deltat client_max,
                                   riv5_deltat server_max, riv5_deltat realm_max);

// min(rtime or kdc_infinity when 0, start + min(client, server, realm renewable maxima)); a
// maximum of 0 counts as 0.
riv5_timestamp kdc_compute_renew_till(riv5_timestamp start, riv5_timestamp rtime,
                                      riv5_deltat client_max, riv5_deltat server_max,
                                      riv5_deltat realm_max);

#endif
