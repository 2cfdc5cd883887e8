// A replica applies the primary's updates and records them with the primary's serials.
#include "ulog/ulog_int.h"

using namespace kdb;

// Replays a batch of the primary's updates into the local database and log under one exclusive
// lock. Updates must be in rising serial order: ones already logged are skipped, and each
// remaining one must be exactly one above the last logged serial. Each update is applied to the
// database first and appended to the log second, so a failure in between leaves the serial
// unadvanced and the same update is applied again on the next call.
extern "C" riv5_error_code ulog_replay(riv5_context ctx, kdb_incr_result_t *incr_ret,
                                       char **db_args)
{
    if (incr_ret == nullptr)
        return EINVAL;
    if (incr_ret->updates.len == 0)
        return 0;
    LogContext *lc = log_context(ctx);
    if (lc == nullptr || lc->map == nullptr || lc->readonly)
        return RIV5_LOG_NOTMAPPED;
    return guard([&]() -> riv5_error_code {
        DbHandle *h = handle(ctx);
        if (h == nullptr)
            return ENOMEM;
        riv5_error_code code;
        if (h->ops == nullptr) {
            code = riv5_db_open(ctx, db_args,
                                RIV5_KDB_OPEN_RW | RIV5_KDB_SRV_TYPE_REPLICATION);
            if (code != 0)
                return code;
        }
        // DONTBLOCK makes a busy lock an immediate error for the caller instead of a wait.
        code = lc->lock.lock(RIV5_DB_LOCKMODE_EXCLUSIVE | RIV5_DB_LOCKMODE_DONTBLOCK, 0);
        if (code != 0)
            return code;
        LogUnlock unlock{lc};
        int e = remap(lc);
        if (e != 0)
            return e;
        repair(lc);
        for (uint32_t i = 0; i < incr_ret->updates.len; i++) {
            kdb_incr_update_t &u = incr_ret->updates.val[i];
            // Read anew on each pass, because append moves the log forward. With a last serial of
            // 7, updates 6 and 7 are skipped, 8 is applied, and 10 right after 8 is a gap.
            kdb_sno_t L = lc->hdr()->last_serial;
            if (u.entry_sno <= L)
                continue;
            if (u.entry_sno != L + 1) {
                reinit(lc);
                riv5_set_error_message(ctx, RIV5_LOG_GAP,
                                       _("Update %u does not follow the last update %u"),
                                       u.entry_sno, L);
                return RIV5_LOG_GAP;
            }
            if (u.deleted) {
                std::string name(u.princ_name.val != nullptr ? u.princ_name.val : "",
                                 u.princ_name.len);
                riv5_principal p = nullptr;
                if (name.find('\0') != std::string::npos ||
                    riv5_parse_name(ctx, name.c_str(), &p) != 0)
                    return RIV5_LOG_CONV;
                code = riv5_db_delete_principal(ctx, p);
                riv5_free_principal(ctx, p);
                // A missing principal counts as deleted, which lets a delete be replayed after an
                // append that failed.
                if (code != 0 && code != RIV5_KDB_NOENTRY)
                    return code;
            } else {
                riv5_db_entry *entry = nullptr;
                code = ulog_conv_2dbentry(ctx, &entry, &u);
                if (code != 0)
                    return code;
                code = riv5_db_put_principal(ctx, entry);
                riv5_db_free_principal(ctx, entry);
                if (code != 0)
                    return code;
            }
            code = append(lc, u.entry_sno, u.time, u);
            if (code != 0)
                return code;
        }
        return 0;
    });
}
