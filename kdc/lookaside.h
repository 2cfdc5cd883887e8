// The lookaside cache: replies of recent requests, keyed by the exact request bytes, so that a
// retransmission is answered with the reply already made, and a retransmission of a request still
// being processed is recognised (its entry holds no reply yet).
#ifndef KDC_LOOKASIDE_H
#define KDC_LOOKASIDE_H

#include <cstddef>
#include <cstdint>

#include <riv5/types.h>

// The clock the cache reads when it inserts; a failure makes the insertion a no-op.
using kdc_clock_fn = riv5_error_code (*)(riv5_context, riv5_timestamp *);

// Empties the cache, draws a random hash seed and reads time from the context's clock.
riv5_error_code kdc_init_lookaside(riv5_context ctx);

// Where a request sits in the cache, worked out once per request by kdc_begin_lookaside and
// handed to the calls that finish the request (a key made before the cache was set up again is
// not used).
struct kdc_lookaside_key {
    uint32_t bucket;
    uint32_t generation;
};

// 1 on a hit, 0 on a miss. On a hit with a reply, *reply_out is a new copy of it (free with
// riv5_free_data); on a hit on an entry still in progress, and on a miss, it is null.
int kdc_check_lookaside(riv5_context ctx, const riv5_data *request, riv5_data **reply_out);

// kdc_check_lookaside, and on a miss an in-progress entry for the request as
// kdc_insert_lookaside with no reply makes; *key is filled in either case.
int kdc_begin_lookaside(riv5_context ctx, const riv5_data *request, riv5_data **reply_out,
                        kdc_lookaside_key *key);

// Adds an entry for the request; a null or empty reply makes an in-progress entry.
void kdc_insert_lookaside(riv5_context ctx, const riv5_data *request, const riv5_data *reply);

// Gives the reply to the newest entry of the request: the same as removing that entry and then
// inserting the request with the reply (without an entry it is an insertion).
void kdc_complete_lookaside(riv5_context ctx, const riv5_data *request, const riv5_data *reply,
                            const kdc_lookaside_key *key = nullptr);

// Removes the newest entry of the request, if any.
void kdc_remove_lookaside(riv5_context ctx, const riv5_data *request,
                          const kdc_lookaside_key *key = nullptr);

// Removes every entry.
void kdc_free_lookaside(riv5_context ctx);

// Sets the seed and the clock directly (the cache is emptied). Used by start-up and by tests.
void kdc_lookaside_setup(uint32_t seed, kdc_clock_fn clock);

// Number of entries and the accounted size of the cache.
size_t kdc_lookaside_count();
size_t kdc_lookaside_total_size();

// Limits of the cache.
inline constexpr unsigned kdc_lookaside_buckets = 16384;
inline constexpr riv5_timestamp kdc_lookaside_stale = 120;
inline constexpr size_t kdc_lookaside_max_size = 10 * 1024 * 1024;
inline constexpr size_t kdc_lookaside_entry_overhead = 72;

#endif
