// The primary's answer to a replica's position.
#include "ulog/ulog_int.h"

namespace kdb {

namespace {

bool same_time(const kdbe_time_t &a, const kdbe_time_t &b)
{
    return a.seconds == b.seconds && a.useconds == b.useconds;
}

}  // namespace

}  // namespace kdb

using namespace kdb;

extern "C" {

// The array itself is released with free, so it must come from the malloc family. A count of zero
// releases just the array.
void ulog_free_entries(kdb_incr_update_t *updates, int no_of_updates)
{
    if (updates == nullptr)
        return;
    for (int i = 0; i < no_of_updates; i++)
        ulog_free_update(&updates[i]);
    free(updates);
}

riv5_error_code ulog_get_entries(riv5_context ctx, const kdb_last_t *last,
                                 kdb_incr_result_t *res)
{
    if (res == nullptr || last == nullptr)
        return EINVAL;
    res->ret = UPDATE_ERROR;
    res->updates.len = 0;
    res->updates.val = nullptr;
    res->lastentry = kdb_last_t{};
    LogContext *lc = log_context(ctx);
    if (lc == nullptr || lc->map == nullptr)
        return RIV5_LOG_NOTMAPPED;
    riv5_error_code code =
        lc->lock.lock(RIV5_DB_LOCKMODE_EXCLUSIVE | RIV5_DB_LOCKMODE_DONTBLOCK, 0);
    if (code == RIV5_KDB_CANTLOCK_DB) {
        res->ret = UPDATE_BUSY;
        return 0;
    }
    if (code != 0)
        return code;
    LogUnlock unlock{lc};
    return guard([&]() -> riv5_error_code {
        int e = remap(lc);
        if (e != 0)
            return e;
        repair(lc);
        ulog_header *h = lc->hdr();
        if (!lc->readonly && h->last_serial == 0 && h->last_time.seconds == 0 &&
            h->last_time.useconds == 0) {
            // Seed the base position, so a replica that never loaded anything (0, 0) differs
            // from one that loaded a dump of this empty log (0, T).
            riv5_timestamp sec = 0;
            riv5_int32 usec = 0;
            riv5_us_timeofday(ctx, &sec, &usec);
            h->last_time.seconds = static_cast<uint32_t>(sec);
            h->last_time.useconds = static_cast<uint32_t>(usec);
            sync_header(lc);
        }
        kdb_sno_t L = h->last_serial, F = h->first_serial;
        kdbe_time_t Lt = h->last_time;
        uint32_t C = h->entry_count;
        res->lastentry.last_sno = L;
        res->lastentry.last_time = Lt;
        kdb_sno_t r = last->last_sno;
        if (r == L && same_time(last->last_time, Lt)) {
            res->ret = UPDATE_NIL;
            return 0;
        }
        res->ret = UPDATE_FULL_RESYNC_NEEDED;
        if (r == 0 || r > L || C == 0 || r < F)
            return 0;
        ulog_entry_header eh;
        if (!slot_bytes(lc, r, eh, nullptr) || !same_time(eh.time, last->last_time))
            return 0;
        // A result carries at most what a replica's decoder accepts; it asks again for more.
        uint32_t n = L - r;
        if (n > KDBE_MAX_UPDATES)
            n = KDBE_MAX_UPDATES;
        auto *ups = static_cast<kdb_incr_update_t *>(calloc(n, sizeof(kdb_incr_update_t)));
        if (ups == nullptr) {
            res->ret = UPDATE_ERROR;
            return ENOMEM;
        }
        std::vector<unsigned char> bytes;
        for (uint32_t i = 0; i < n; i++) {
            kdb_sno_t sn = r + 1 + i;
            riv5_error_code c = 0;
            if (!slot_bytes(lc, sn, eh, &bytes))
                c = RIV5_LOG_CORRUPT;
            else
                c = decode_update(bytes.data(), bytes.size(), &ups[i]);
            if (c == 0 && ups[i].entry_sno != sn)
                c = RIV5_LOG_CORRUPT;
            if (c != 0) {
                ulog_free_entries(ups, static_cast<int>(i + 1));
                reinit(lc);
                res->lastentry.last_sno = 0;
                res->lastentry.last_time = kdbe_time_t{0, 0};
                res->ret = UPDATE_FULL_RESYNC_NEEDED;
                return RIV5_LOG_CORRUPT;
            }
            // The slot's committed flag is what counts; the copy inside may predate it.
            ups[i].commit = TRUE;
        }
        res->updates.len = n;
        res->updates.val = ups;
        res->ret = UPDATE_OK;
        res->lastentry.last_sno = ups[n - 1].entry_sno;
        res->lastentry.last_time = ups[n - 1].time;
        return 0;
    });
}

}  // extern "C"
