/*
 * Opens the memory-mapped database file, shares it within the process and starts transactions on
 * it. acquire_env looks the file up by device and inode in a table under shared_lock, and on a
 * miss opens a new Env and records it. The process id is kept beside each environment, because
 * after a fork the child must neither close nor reuse what its parent opened. When a write reports
 * a full map, the transaction is ended, the map grown and the work repeated. The superseded mark
 * and the timed path check tell a user of the environment when to compare the path with the open
 * file again.
 */
#include "lmdb/env.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "kdb_int.h"

namespace kdb::lmdb {

namespace {

// The ceiling for grow, 64 GiB; the cast is needed because the shift would overflow an int.
constexpr size_t kMaxMapSize = size_t(64) << 30;
const char kFormatKey[] = "format";
const char kSupersededKey[] = "superseded";
constexpr int64_t kPathCheckIntervalMs = 1000;
constexpr unsigned kMaxKeptSlots = 4;

int64_t coarse_now_ms()
{
    struct timespec ts;
    // The coarse clock is cheap to read and exact enough for a one-second interval, and a change
    // of the wall clock does not move it.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

namespace {

// 0 means not known yet.
std::atomic<pid_t> cached_pid{0};

void forget_pid() { cached_pid.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t current_pid()
{
    static std::once_flag once;
    // Registered once, the handler runs in the child after each fork, so the child's next call
    // asks getpid again. Threads racing to fill the cache store the same value.
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forget_pid); });
    pid_t p = cached_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        p = getpid();
        cached_pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

riv5_error_code map_error(int rc)
{
    switch (rc) {
    case 0:
        return 0;
    case MDB_NOTFOUND:
        return RIV5_KDB_NOENTRY;
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_INVALID:
        return RIV5_KDB_DB_CORRUPT;
    case MDB_VERSION_MISMATCH:
        return RIV5_KDB_BAD_VERSION;
    default:
        // LMDB's own codes are negative; a positive one is a system error (ENOSPC, EIO, ...)
        // and reaches the caller as it is.
        if (rc > 0)
            return rc;
        // LMDB codes without a case above, such as MDB_MAP_FULL, end here.
        return RIV5_KDB_ACCESS_ERROR;
    }
}

riv5_error_code Env::open(const std::string &path, const EnvSettings &s, bool create,
                          std::string &why)
{
    close();
    struct stat st;
    // mdb_env_open would create a missing file, so a plain open of a wrong path has to stop here
    // with ENOENT.
    if (stat(path.c_str(), &st) == 0) {
        if (create)
            return EEXIST;
    } else if (errno != ENOENT || !create) {
        return errno;
    }
    MDB_env *env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc != 0) {
        why = mdb_strerror(rc);
        return map_error(rc);
    }
    struct Guard {
        // A reference, so setting env to null at the end of open disarms the guard; every return
        // before that closes the environment.
        MDB_env *&e;
        ~Guard()
        {
            if (e != nullptr)
                mdb_env_close(e);
        }
    } guard{env};
    // LMDB takes the database and reader limits only before the environment is opened.
    mdb_env_set_maxdbs(env, 4);
    mdb_env_set_maxreaders(env, s.max_readers);
    mdb_env_set_mapsize(env, s.mapsize);
    // MDB_NOTLS ties a reader slot to its transaction instead of the thread, so a read transaction
    // can be kept and a thread can have several.
    unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | (s.nosync ? MDB_NOSYNC : 0);
    rc = mdb_env_open(env, path.c_str(), flags, 0600);
    if (rc != 0) {
        why = mdb_strerror(rc);
        return map_error(rc);
    }
    // A file cut short (a full disk during a copy, a truncated restore) would be mapped and
    // read past its end, which kills the process: refuse a file smaller than the pages its
    // meta page says are in use.
    {
        MDB_envinfo info{};
        MDB_stat est{};
        int fd = -1;
        if (mdb_env_info(env, &info) == 0 && mdb_env_stat(env, &est) == 0 &&
            mdb_env_get_fd(env, &fd) == 0 && fstat(fd, &st) == 0) {
            // Page numbers start at 0: a last page of 9 with 4096-byte pages needs 10 pages, 40960
            // bytes.
            uint64_t need = (static_cast<uint64_t>(info.me_last_pgno) + 1) * est.ms_psize;
            if (static_cast<uint64_t>(st.st_size) < need) {
                why = "Database format error: the file is shorter than the data it records";
                return RIV5_KDB_DB_CORRUPT;
            }
        }
    }
    int dead = 0;
    // Frees reader slots left by processes that died; their old snapshots would keep pages from
    // being reused.
    mdb_reader_check(env, &dead);

    MDB_txn *txn = nullptr;
    for (;;) {
        rc = mdb_txn_begin(env, nullptr, create ? 0 : MDB_RDONLY, &txn);
        if (rc != MDB_MAP_RESIZED)
            break;
        // Size 0 adopts the size another process has given the map; no transaction is open at this
        // point, as LMDB requires.
        mdb_env_set_mapsize(env, 0);
    }
    if (rc != 0) {
        why = mdb_strerror(rc);
        return map_error(rc);
    }
    unsigned dflags = create ? MDB_CREATE : 0;
    MDB_dbi dbis[4];
    const char *names[4] = {"meta", "principal", "policy", "lockout"};
    for (int i = 0; i < 4; i++) {
        rc = mdb_dbi_open(txn, names[i], dflags, &dbis[i]);
        if (rc != 0) {
            mdb_txn_abort(txn);
            why = rc == MDB_NOTFOUND ? "missing named database" : mdb_strerror(rc);
            // map_error would turn this into RIV5_KDB_NOENTRY, which reads as a missing record
            // rather than a damaged file.
            return rc == MDB_NOTFOUND ? RIV5_KDB_DB_CORRUPT : map_error(rc);
        }
    }
    MDB_val k{sizeof(kFormatKey) - 1, const_cast<char *>(kFormatKey)};
    MDB_val v;
    if (create) {
        unsigned char one[4] = {1, 0, 0, 0};
        v.mv_size = 4;
        v.mv_data = one;
        rc = mdb_put(txn, dbis[0], &k, &v, 0);
        // A commit frees the transaction even when it fails, so abort is called only if the put
        // failed.
        if (rc == 0)
            rc = mdb_txn_commit(txn);
        else
            mdb_txn_abort(txn);
        if (rc != 0) {
            why = mdb_strerror(rc);
            return map_error(rc);
        }
    } else {
        rc = mdb_get(txn, dbis[0], &k, &v);
        if (rc != 0) {
            mdb_txn_abort(txn);
            why = "missing format record";
            return RIV5_KDB_DB_CORRUPT;
        }
        const unsigned char *b = static_cast<const unsigned char *>(v.mv_data);
        // v points into the map and is valid only during the transaction, so it is judged before
        // the commit.
        bool ok = v.mv_size == 4 && b[0] == 1 && b[1] == 0 && b[2] == 0 && b[3] == 0;
        // Committed although nothing was written: an abort would close the database handles opened
        // in this transaction.
        rc = mdb_txn_commit(txn);
        if (!ok) {
            why = "unsupported format version";
            return RIV5_KDB_BAD_VERSION;
        }
        if (rc != 0) {
            why = mdb_strerror(rc);
            return map_error(rc);
        }
    }
    int fd = -1;
    // Identity is taken from the open descriptor, not the path, which may name another file by
    // now.
    if (mdb_env_get_fd(env, &fd) != 0 || fstat(fd, &st) != 0)
        return RIV5_KDB_ACCESS_ERROR;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    pid_ = getpid();
    next_path_check_ms_.store(coarse_now_ms() + kPathCheckIntervalMs, std::memory_order_relaxed);
    meta = dbis[0];
    principal = dbis[1];
    policy = dbis[2];
    lockout = dbis[3];
    env_ = env;
    env = nullptr;
    return 0;
}

void Env::close()
{
    // An environment inherited from a parent process is left alone.
    if (env_ != nullptr && pid_ == getpid())
        mdb_env_close(env_);
    env_ = nullptr;
}

namespace {

struct Shared {
    // Weak, so the table does not keep a file open: the last user's pointer closes it.
    std::weak_ptr<Env> env;
    pid_t pid;
};
std::mutex shared_lock;
std::map<std::pair<dev_t, ino_t>, Shared> &shared()
{
    static std::map<std::pair<dev_t, ino_t>, Shared> m;
    return m;
}

}  // namespace

riv5_error_code acquire_env(const std::string &path, const EnvSettings &s, bool create,
                            std::string &why, std::shared_ptr<Env> &out)
{
    // Held across the open, so two threads cannot both miss the table and open one file twice.
    std::lock_guard<std::mutex> g(shared_lock);
    out.reset();
    struct stat st;
    if (!create && stat(path.c_str(), &st) == 0) {
        auto it = shared().find({st.st_dev, st.st_ino});
        if (it != shared().end() && it->second.pid == getpid()) {
            // A shared environment keeps the settings it was opened with; s has no effect on this
            // path.
            out = it->second.env.lock();
            if (out && out->is_open())
                return 0;
        }
    }
    auto env = std::make_shared<Env>();
    riv5_error_code code = env->open(path, s, create, why);
    if (code != 0)
        return code;
    int fd = -1;
    if (mdb_env_get_fd(env->env(), &fd) == 0 && fstat(fd, &st) == 0) {
        for (auto it = shared().begin(); it != shared().end();) {
            // Drops entries whose environment is gone and those inherited from a parent process.
            if (it->second.env.expired() || it->second.pid != getpid())
                it = shared().erase(it);
            else
                ++it;
        }
        shared()[{st.st_dev, st.st_ino}] = Shared{env, getpid()};
    }
    out = std::move(env);
    return 0;
}

bool Env::same_file(const std::string &path, int *err) const
{
    struct stat st;
    *err = 0;
    if (stat(path.c_str(), &st) != 0) {
        *err = errno;
        return false;
    }
    return st.st_dev == dev_ && st.st_ino == ino_;
}

int Env::set_superseded(bool on)
{
    // Each round is a new transaction, since grow needs the full one ended first. Clearing a mark
    // that is not there counts as success.
    for (;;) {
        MDB_txn *txn = nullptr;
        int rc = begin(true, &txn);
        if (rc != 0)
            return rc;
        MDB_val k{sizeof(kSupersededKey) - 1, const_cast<char *>(kSupersededKey)};
        unsigned char one[4] = {1, 0, 0, 0};
        MDB_val v{sizeof(one), one};
        rc = on ? mdb_put(txn, meta, &k, &v, 0) : mdb_del(txn, meta, &k, nullptr);
        if (rc == MDB_NOTFOUND && !on) {
            mdb_txn_abort(txn);
            return 0;
        }
        if (rc == 0)
            rc = mdb_txn_commit(txn);
        else
            mdb_txn_abort(txn);
        if (rc == MDB_MAP_FULL && grow())
            continue;
        return rc;
    }
}

bool Env::superseded(MDB_txn *txn, bool write)
{
    // A write transaction works on the snapshot of the one before it; a snapshot never
    // changes, so one seen without the mark stays without it.
    size_t snapshot = mdb_txn_id(txn) - (write ? 1 : 0);
    if (snapshot == unmarked_snapshot_.load(std::memory_order_relaxed))
        return false;
    MDB_val k{sizeof(kSupersededKey) - 1, const_cast<char *>(kSupersededKey)};
    MDB_val v;
    if (mdb_get(txn, meta, &k, &v) == 0)
        return true;
    unmarked_snapshot_.store(snapshot, std::memory_order_relaxed);
    return false;
}

bool Env::take_kept_slot()
{
    // Adds first and undoes it on refusal: with 4 slots taken, the fifth caller sees 4, subtracts
    // again and gets false. Each success needs one give_kept_slot.
    if (kept_slots_.fetch_add(1, std::memory_order_relaxed) < kMaxKeptSlots)
        return true;
    kept_slots_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

// If the check is due at 5000 and two threads arrive at 5003, the first moves it to 6003; the
// other's exchange still expects 5000 and fails.
bool Env::path_check_due()
{
    int64_t now = coarse_now_ms();
    int64_t due = next_path_check_ms_.load(std::memory_order_relaxed);
    if (now < due)
        return false;
    // One caller wins the check; the others go on until the next interval.
    return next_path_check_ms_.compare_exchange_strong(due, now + kPathCheckIntervalMs,
                                                       std::memory_order_relaxed);
}

void Env::set_nosync(bool on) { mdb_env_set_flags(env_, MDB_NOSYNC, on ? 1 : 0); }

int Env::begin(bool write, MDB_txn **txn)
{
    for (int tries = 0;; tries++) {
        int rc = mdb_txn_begin(env_, nullptr, write ? 0 : MDB_RDONLY, txn);
        // The new size is adopted at most four times; the fifth attempt's result is returned as it
        // is.
        if (rc != MDB_MAP_RESIZED || tries > 3)
            return rc;
        mdb_env_set_mapsize(env_, 0);
    }
}

bool Env::grow()
{
    MDB_envinfo info;
    if (mdb_env_info(env_, &info) != 0)
        return false;
    size_t cur = info.me_mapsize;
    if (cur >= kMaxMapSize)
        return false;
    // 128 MiB becomes 256 MiB, while 48 GiB stops at the 64 GiB ceiling.
    size_t next = cur * 2 > kMaxMapSize ? kMaxMapSize : cur * 2;
    return mdb_env_set_mapsize(env_, next) == 0;
}

bool Env::file_system_full() const
{
    int fd = -1;
    struct statvfs vfs;
    // False also covers the case where the answer cannot be found out.
    if (env_ == nullptr || mdb_env_get_fd(env_, &fd) != 0 || fstatvfs(fd, &vfs) != 0)
        return false;
    return vfs.f_bavail == 0;
}

}  // namespace kdb::lmdb
