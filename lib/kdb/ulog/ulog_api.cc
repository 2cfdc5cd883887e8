// Log contexts on library contexts, mapping, roles, header helpers and the log lock.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "ulog/ulog_int.h"

namespace kdb {

namespace {

// Wait limit in milliseconds for an ordinary lock attempt. FKLOAD in ulog_map uses the longer
// limit below.
constexpr int kLockWaitMs = 10000;
constexpr int kLoadLockWaitMs = 60000;

// Mapped headers → their contexts, for ulog_sync_header.
std::mutex registry_lock;
// Built on first use. Callers hold registry_lock for as long as they use the map or an iterator
// into it.
std::map<const void *, LogContext *> &registry()
{
    static std::map<const void *, LogContext *> r;
    return r;
}

// Takes lc back to the unmapped state but keeps its role and reference count, so ulog_map can use
// it again. The registry entry goes first, so that no later lookup finds an address whose pages
// are gone. Erasing a null map is harmless, as note_mapping stores no null key.
void unmap(LogContext *lc)
{
    {
        std::lock_guard<std::mutex> g(registry_lock);
        registry().erase(lc->map);
    }
    if (lc->map != nullptr)
        munmap(lc->map, lc->map_size);
    lc->map = nullptr;
    lc->map_size = 0;
    lc->lock.close();
    if (lc->pub.fd >= 0)
        close(lc->pub.fd);
    lc->pub.fd = -1;
    lc->pub.header = nullptr;
    lc->pub.capacity = 0;
    lc->load_lock = false;
    lc->path.clear();
}

// Runs once per library context holding lc. With two holders refs is 2: the first call lowers it
// to 1 and returns, the second reaches 0 and unmaps and frees.
void release(riv5_context, void *value)
{
    auto *lc = static_cast<LogContext *>(value);
    if (lc == nullptr || --lc->refs > 0)
        return;
    unmap(lc);
    delete lc;
}

// Returns the existing context or creates one whose initial refs of 1 belongs to ctx's slot. Null
// means the allocation failed.
LogContext *make_context(riv5_context ctx)
{
    LogContext *lc = log_context(ctx);
    if (lc != nullptr)
        return lc;
    lc = new (std::nothrow) LogContext;
    if (lc == nullptr)
        return nullptr;
    riv5int_ctx_set(ctx, RIV5INT_SLOT_ULOG, lc, release);
    return lc;
}

// Must follow whatever may move the mapping. The old address is no longer known by then, so stale
// entries are found by their context, not by key.
void note_mapping(LogContext *lc)
{
    std::lock_guard<std::mutex> g(registry_lock);
    for (auto it = registry().begin(); it != registry().end();) {
        if (it->second == lc)
            it = registry().erase(it);
        else
            ++it;
    }
    if (lc->map != nullptr)
        registry()[lc->map] = lc;
}

// Holds the log lock for one operation.
class LogLock {
public:
    explicit LogLock(LogContext *lc) : lc_(lc) {}
    ~LogLock()
    {
        if (held_)
            lc_->lock.unlock();
    }
    riv5_error_code take(int mode, int wait_ms)
    {
        riv5_error_code code = lc_->lock.lock(mode, wait_ms);
        // Only a lock that was really taken may be released by the destructor.
        held_ = code == 0;
        return code;
    }

private:
    LogContext *lc_;
    bool held_ = false;
};

}  // namespace

// Looks up without creating, so null also means that no role, share or map call has set a context
// up yet.
LogContext *log_context(riv5_context ctx)
{
    if (ctx == nullptr)
        return nullptr;
    return static_cast<LogContext *>(riv5int_ctx_get(ctx, RIV5INT_SLOT_ULOG));
}

}  // namespace kdb

using namespace kdb;

extern "C" {

kdb_log_context *ulog_get_context(riv5_context ctx)
{
    LogContext *lc = log_context(ctx);
    return lc != nullptr ? &lc->pub : nullptr;
}

// Works before ulog_map: the role is stored in a context without a mapping, and unmap leaves it
// alone.
riv5_error_code ulog_set_role(riv5_context ctx, iprop_role role)
{
    if (ctx == nullptr)
        return EINVAL;
    register_tables();
    LogContext *lc = make_context(ctx);
    if (lc == nullptr)
        return ENOMEM;
    lc->pub.role = role;
    return 0;
}

riv5_error_code ulog_share_context(riv5_context dst, riv5_context src)
{
    if (dst == nullptr || src == nullptr)
        return EINVAL;
    LogContext *lc = make_context(src);
    if (lc == nullptr)
        return ENOMEM;
    // Also covers dst and src being the same context.
    if (log_context(dst) == lc)
        return 0;
    // The slot in dst becomes one more holder, whose release will take this count back.
    lc->refs++;
    riv5int_ctx_set(dst, RIV5INT_SLOT_ULOG, lc, release);
    return 0;
}

riv5_error_code ulog_map(riv5_context ctx, const char *logname, uint32_t ulogentries, int caller,
                         char **)
{
    return guard([&]() -> riv5_error_code {
        if (ctx == nullptr || logname == nullptr || caller < FKADMINSRV || caller > FKLOAD)
            return EINVAL;
        register_tables();
        LogContext *lc = make_context(ctx);
        if (lc == nullptr)
            return ENOMEM;
        // A repeated map of the same path keeps the present mapping. Another path drops the old
        // one first.
        if (lc->map != nullptr && lc->path == logname)
            return 0;
        unmap(lc);
        bool ro = caller == FKLOGVIEW;
        // A log viewer neither creates nor writes the file. Other callers create it if absent,
        // accessible to its owner only.
        int fd = open(logname, (ro ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Saved at once, because the calls that follow may change errno.
            int e = errno;
            riv5_set_error_message(ctx, e, "%s: %s", logname, strerror(e));
            return e;
        }
        lc->pub.fd = fd;
        lc->readonly = ro;
        lc->caller = caller;
        lc->path = logname;
        lc->lock.attach(fd);
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int e = errno;
            unmap(lc);
            return e;
        }
        if (!ro && static_cast<size_t>(st.st_size) < ULOG_HEADER_SIZE) {
            // A new log: sized for its slots, the header written at the first locked
            // operation.
            uint32_t cap = ulogentries != 0 ? ulogentries : ULOG_DEFAULT_ENTRIES;
            // The cast to size_t keeps the product from wrapping in 32 bits.
            if (ftruncate(fd, static_cast<off_t>(ULOG_HEADER_SIZE + size_t(cap) * ULOG_BLOCK)) !=
                0) {
                int e = errno;
                unmap(lc);
                return e;
            }
        }
        int e = remap(lc);
        if (e != 0) {
            unmap(lc);
            riv5_set_error_message(ctx, e, "%s: %s", logname, strerror(e));
            return e;
        }
        note_mapping(lc);
        // A load keeps this lock after returning. If it cannot get it, the mapping is undone, so
        // no half-prepared context remains.
        if (caller == FKLOAD) {
            riv5_error_code code = lc->lock.lock(RIV5_DB_LOCKMODE_EXCLUSIVE, kLoadLockWaitMs);
            if (code != 0) {
                unmap(lc);
                return code;
            }
            lc->load_lock = true;
        }
        // Zero entries means keep the size the file has.
        if (!ro && ulogentries != 0 && ulogentries != lc->pub.capacity) {
            LogLock l(lc);
            riv5_error_code code = l.take(RIV5_DB_LOCKMODE_EXCLUSIVE, kLockWaitMs);
            if (code != 0)
                return code;
            // resize trusts the header's count and serials to find the slots it copies, so a
            // broken header has to be reset first.
            repair(lc);
            e = resize(lc, ulogentries);
            // Comes before the error check, since a failed resize may already have dropped the old
            // mapping.
            note_mapping(lc);
            if (e != 0)
                return e;
        }
        return 0;
    });
}

// Finds the context from the header address alone, and ignores an address that is not registered.
void ulog_sync_header(ulog_header *ulog)
{
    if (ulog == nullptr)
        return;
    LogContext *lc = nullptr;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        auto it = registry().find(ulog);
        if (it != registry().end())
            lc = it->second;
    }
    if (lc == nullptr || lc->readonly)
        return;
    bool held = lc->lock.lock(RIV5_DB_LOCKMODE_EXCLUSIVE, kLockWaitMs) == 0;
    sync_header(lc);
    if (held)
        lc->lock.unlock();
}

riv5_error_code ulog_init_header(riv5_context ctx)
{
    LogContext *lc = log_context(ctx);
    if (lc == nullptr || lc->map == nullptr)
        return RIV5_LOG_NOTMAPPED;
    if (lc->readonly)
        return EACCES;
    LogLock l(lc);
    riv5_error_code code = l.take(RIV5_DB_LOCKMODE_EXCLUSIVE, kLockWaitMs);
    if (code != 0)
        return code;
    // Another process may have changed the file size, and reinit works from map_size.
    int e = remap(lc);
    if (e != 0)
        return e;
    reinit(lc);
    note_mapping(lc);
    return 0;
}

// The lock outlives the call and is given back by ulog_unlock. An open descriptor is enough; no
// mapping is required.
riv5_error_code ulog_lock(riv5_context ctx, int mode)
{
    LogContext *lc = log_context(ctx);
    if (lc == nullptr || lc->pub.fd < 0)
        return RIV5_LOG_NOTMAPPED;
    return lc->lock.lock(mode, kLockWaitMs);
}

riv5_error_code ulog_unlock(riv5_context ctx)
{
    LogContext *lc = log_context(ctx);
    if (lc == nullptr || lc->pub.fd < 0)
        return RIV5_LOG_NOTMAPPED;
    return lc->lock.unlock();
}

riv5_error_code ulog_fini(riv5_context ctx)
{
    if (ctx == nullptr)
        return 0;
    riv5int_ctx_set(ctx, RIV5INT_SLOT_ULOG, nullptr, nullptr);
    return 0;
}

}  // extern "C"
