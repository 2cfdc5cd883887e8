// Internals of the update log.
#ifndef KDB_ULOG_INT_H
#define KDB_ULOG_INT_H

#include <riv5/kdb_log.h>

#include <string>
#include <vector>

#include "kdb_int.h"
#include "lockfile.h"

namespace kdb {

// The log context behind the public kdb_log_context (which is its first member).
struct LogContext {
    kdb_log_context pub{IPROP_NULL_ROLE, nullptr, 0, -1};
    int refs = 1;
    int caller = 0;
    std::string path;
    unsigned char *map = nullptr;
    size_t map_size = 0;
    bool readonly = false;
    OfdLock lock;
    bool load_lock = false;  // the lock a FKLOAD map holds until the context goes away

    ulog_header *hdr() const { return reinterpret_cast<ulog_header *>(map); }
};

// Releases the log's lock at its end.
struct LogUnlock {
    LogContext *lc;
    ~LogUnlock() { lc->lock.unlock(); }
};

// A pending update: written to its slot, not yet committed.
struct UlogPending {
    LogContext *lc = nullptr;
    ulog_header saved{};
    kdb_sno_t serial = 0;
    kdbe_time_t time{};
    bool active = false;
};

LogContext *log_context(riv5_context ctx);

// True when stores on ctx are to be logged (primary role).
bool ulog_wants_update(riv5_context ctx);
// Adds an uncommitted update for a store (entry set) or a deletion (entry null) and keeps
// the log lock until ulog_finish_update. is_new: the stored entry did not exist.
riv5_error_code ulog_add_update(riv5_context ctx, riv5_db_entry *entry,
                                riv5_const_principal princ, bool deleted, bool is_new,
                                UlogPending &p);
void ulog_finish_update(riv5_context ctx, UlogPending &p, bool ok);

// ---- file layer (ulog_file.cc); every routine expects the log lock held ------------------

// Block size the header names, when valid; else ULOG_BLOCK.
uint32_t block_of(const ulog_header *h);
// Remaps when the file size changed. errno code on failure.
int remap(LogContext *lc);
// Repairs a broken or unstable header by re-initialising it (true when it did).
bool repair(LogContext *lc);
void reinit(LogContext *lc);
void sync_range(LogContext *lc, size_t off, size_t len);
void sync_header(LogContext *lc);
unsigned char *slot(LogContext *lc, kdb_sno_t serial);
// The valid committed slot of `serial`: its header and (when data is set) its XDR bytes.
bool slot_bytes(LogContext *lc, kdb_sno_t serial, ulog_entry_header &eh,
                std::vector<unsigned char> *data);
// Grows the slot size so `need` bytes fit (false when it cannot).
bool grow_block(LogContext *lc, size_t need);
// Changes the number of slots, keeping the newest entries.
int resize(LogContext *lc, uint32_t capacity);
// Writes an entry into its slot (uncommitted), with the header marked unstable.
void write_slot(LogContext *lc, kdb_sno_t serial, kdbe_time_t t,
                const std::vector<unsigned char> &xdr);
// Commits the slot of `serial` and advances the header to it.
void commit_slot(LogContext *lc, kdb_sno_t serial, kdbe_time_t t);
// Records a complete entry (replay): slot written, committed, header advanced.
riv5_error_code append(LogContext *lc, kdb_sno_t serial, kdbe_time_t t,
                       const kdb_incr_update_t &upd);

// XDR of one update (conv.cc).
riv5_error_code encode_update(const kdb_incr_update_t &upd, std::vector<unsigned char> &out);
riv5_error_code decode_update(const unsigned char *p, size_t n, kdb_incr_update_t *upd);
riv5_error_code conv_to_log(riv5_context ctx, riv5_db_entry *entry, bool nra,
                            kdb_incr_update_t *upd);

}  // namespace kdb

#endif
