// Logging of stores made under the primary role.
#include "ulog/ulog_int.h"

namespace kdb {

namespace {

// Wraps a principal store in a two-step log write. ulog_add_update takes the exclusive lock,
// encodes the change under the next serial and writes it to a slot, then hands the lock and a copy
// of the earlier header to its caller in UlogPending. ulog_finish_update must follow once the
// outcome of the store is known: it commits the slot or puts the header back, and then releases
// the lock. Without the primary role nothing is locked or written.
constexpr int kLockWaitMs = 10000;

// Frees an update's contents when the holder goes away.
struct UpdateHolder {
    // Zeroed at the start, so a return before the conversion frees an empty update.
    kdb_incr_update_t u{};
    ~UpdateHolder() { ulog_free_update(&u); }
};

}  // namespace

bool ulog_wants_update(riv5_context ctx)
{
    LogContext *lc = log_context(ctx);
    return lc != nullptr && lc->pub.role == IPROP_MASTER;
}

riv5_error_code ulog_add_update(riv5_context ctx, riv5_db_entry *entry,
                                riv5_const_principal princ, bool deleted, bool is_new,
                                UlogPending &p)
{
    LogContext *lc = log_context(ctx);
    if (lc == nullptr || lc->pub.role != IPROP_MASTER)
        return 0;
    if (lc->map == nullptr || lc->readonly) {
        riv5_set_error_message(ctx, RIV5_LOG_NOTMAPPED,
                               _("The update log must be mapped to store as the primary"));
        return RIV5_LOG_NOTMAPPED;
    }
    riv5_error_code code = lc->lock.lock(RIV5_DB_LOCKMODE_EXCLUSIVE, kLockWaitMs);
    if (code != 0)
        return code;
    // Stays false on error paths so that the guard unlocks. It turns true when the lock must
    // outlive this call for ulog_finish_update.
    bool keep_lock = false;
    struct Unlock {
        LogContext *lc;
        bool &keep;
        ~Unlock()
        {
            if (!keep)
                lc->lock.unlock();
        }
    } unlock{lc, keep_lock};

    int e = remap(lc);
    if (e != 0)
        return e;
    repair(lc);
    ulog_header *h = lc->hdr();
    // The largest serial has no successor: adding 1 would wrap to 0, so the log is restarted
    // first.
    if (h->last_serial == 0xffffffffu)
        reinit(lc);

    UpdateHolder upd;
    if (deleted) {
        std::string name;
        if ((code = unparse(ctx, princ, name)) != 0)
            return code;
        upd.u.princ_name.val = dup_bytes(name.data(), name.size());
        if (upd.u.princ_name.val == nullptr)
            return ENOMEM;
        upd.u.princ_name.len = static_cast<uint32_t>(name.size());
        upd.u.deleted = TRUE;
    } else {
        bool nra = is_new || (entry->mask & (KADM5_LOAD | KADM5_LAST_SUCCESS |
                                             KADM5_LAST_FAILED | KADM5_FAIL_AUTH_COUNT));
        if ((code = conv_to_log(ctx, entry, nra, &upd.u)) != 0)
            return code;
    }
    riv5_timestamp sec = 0;
    riv5_int32 usec = 0;
    riv5_us_timeofday(ctx, &sec, &usec);
    h = lc->hdr();
    upd.u.entry_sno = h->last_serial + 1;
    upd.u.time.seconds = static_cast<uint32_t>(sec);
    upd.u.time.useconds = static_cast<uint32_t>(usec);
    std::vector<unsigned char> xdr;
    if ((code = encode_update(upd.u, xdr)) != 0)
        return code;
    if (xdr.size() + ULOG_ENTRY_HEADER_SIZE > block_of(h) &&
        !grow_block(lc, xdr.size() + ULOG_ENTRY_HEADER_SIZE)) {
        // Too large for any slot: the replicas resynchronise instead.
        reinit(lc);
        // p.active has not been set, so the store goes ahead unlogged and ulog_finish_update does
        // nothing, provided the caller passed an inactive p.
        return 0;
    }
    h = lc->hdr();
    p.lc = lc;
    // Copied after grow_block and before write_slot, so a rollback keeps a larger block but drops
    // what writing the slot did to the header.
    p.saved = *h;
    p.serial = upd.u.entry_sno;
    p.time = upd.u.time;
    write_slot(lc, p.serial, p.time, xdr);
    p.active = true;
    keep_lock = true;
    return 0;
}

void ulog_finish_update(riv5_context, UlogPending &p, bool ok)
{
    if (!p.active)
        return;
    LogContext *lc = p.lc;
    p.active = false;
    if (ok) {
        commit_slot(lc, p.serial, p.time);
    } else {
        ulog_header *h = lc->hdr();
        *h = p.saved;
        // With capacity 4 and entries 5 to 8, a failed update 9 has overwritten 5, which leaves 3
        // entries starting at serial 6. If the log was not full, restoring the header is enough.
        if (h->entry_count == lc->pub.capacity && h->entry_count > 0) {
            // The slot now holds the failed update instead of the oldest entry.
            h->entry_count--;
            if (h->entry_count == 0) {
                h->first_serial = 0;
                h->first_time = kdbe_time_t{0, 0};
            } else {
                h->first_serial++;
                ulog_entry_header eh;
                if (slot_bytes(lc, h->first_serial, eh, nullptr))
                    h->first_time = eh.time;
            }
        }
        h->state = KDB_STABLE;
        sync_header(lc);
    }
    lc->lock.unlock();
}

}  // namespace kdb
