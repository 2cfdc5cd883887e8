// The LMDB module's shared parts: the database handle, its locks and transactions, and the
// helpers every concern of the module uses (open and promote, principals, iteration, policies).
// Internal to the database library.
#ifndef KDB_LMDB_MODULE_INT_H
#define KDB_LMDB_MODULE_INT_H

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "kdb_int.h"
#include "lockfile.h"
#include "lmdb/codec.h"
#include "entry_shelf.h"
#include "lmdb/env.h"

namespace kdb {

riv5_error_code lockout_check_as(riv5_context, void *, struct _riv5_kdc_req *, riv5_db_entry *,
                                 riv5_db_entry *, riv5_timestamp, const char **,
                                 riv5_pa_data ***);
void lockout_audit_as(riv5_context, void *, struct _riv5_kdc_req *, riv5_db_entry *,
                      riv5_db_entry *, riv5_timestamp, riv5_error_code);
riv5_error_code delegation_check(riv5_context, void *, riv5_const_principal,
                                 const riv5_db_entry *, riv5_const_principal);

}  // namespace kdb

namespace kdb::lmdb {

constexpr int kLockWaitMs = 10000;

constexpr size_t kBatch = 100;

struct Args {
    std::string dbname;
    bool temporary = false;
    bool merge_nra = false;
};

struct Db {
    Db() = default;
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    ~Db() { drop_env(); }

    std::string stem;
    bool temporary = false;
    bool readonly = false;
    bool kdc = false;
    EnvSettings settings;
    std::shared_ptr<Env> shared_env;
    OfdLock lock;
    pid_t pid = 0;
    // A read-only transaction of shared_env kept between lookups in the reset state (it
    // holds its reader slot but no snapshot, so it pins no pages); renewed for each lookup.
    MDB_txn *reader = nullptr;
    bool reader_busy = false;
    // KDC only: decoded entries kept while their records are unchanged.
    EntryShelf shelf;

    // Ends the kept transaction (giving its slot back to the environment's share).
    void drop_reader()
    {
        if (reader == nullptr)
            return;
        mdb_txn_abort(reader);
        reader = nullptr;
        shared_env->give_kept_slot();
    }
    // Ends the kept transaction and lets go of the environment. After fork both belong to
    // the parent: they are forgotten without being touched.
    void drop_env()
    {
        shelf.clear();
        if (pid == getpid())
            drop_reader();
        reader = nullptr;
        reader_busy = false;
        shared_env.reset();
    }

    std::string base() const { return temporary ? stem + ".temp" : stem; }
    std::string data_path() const { return base() + ".mdb"; }
    std::string lock_path() const { return base() + ".lock"; }
};

// How ensure finds out whether the data file was replaced.
enum class Check {
    // Compare the file at the path with the open one (a stat).
    by_path,
    // Trust the open environment; the caller looks for the superseded mark in the
    // transaction it begins and asks again by_path when it is there. The path is still
    // compared about once a second.
    mark,
};

riv5_error_code parse_args(riv5_context ctx, char **db_args, Args &a);

void set_why(riv5_context ctx, riv5_error_code code, const std::string &path,
             const std::string &why);

void read_settings(riv5_context ctx, const riv5_kdb_modconf *conf, EnvSettings &s);

std::string stem_of(riv5_context ctx, const riv5_kdb_modconf *conf, const Args &a);

riv5_error_code open_env(riv5_context ctx, Db *db, bool create);

// Brings the environment up to date before an operation: a fresh one after fork, and a
// reopened one when the data file was replaced by a promote or a destroy and re-create.
riv5_error_code ensure(riv5_context ctx, Db *db, Check check = Check::by_path);

riv5_error_code report(riv5_context ctx, int rc);

// Sets the superseded mark in the live data file `path` (when there is one that opens) and
// hands back its environment, so that the mark can be cleared if the replacement fails.
std::shared_ptr<Env> mark_superseded(const std::string &path, const EnvSettings &s);

riv5_error_code check_name(riv5_context ctx, const std::string &name);

riv5_error_code writable(riv5_context ctx, Db *db);

// Holds the exclusive write lock for one store (nested inside a lock the caller holds).
class WriteLock {
public:
    explicit WriteLock(Db *db) : db_(db) {}
    ~WriteLock()
    {
        if (held_)
            db_->lock.unlock();
    }
    riv5_error_code take()
    {
        riv5_error_code code = db_->lock.lock(RIV5_DB_LOCKMODE_EXCLUSIVE, kLockWaitMs);
        held_ = code == 0;
        return code;
    }
    // Takes the lock, then makes sure the handle is on the live database file.
    riv5_error_code take_and_open(riv5_context ctx)
    {
        riv5_error_code code = take();
        return code != 0 ? code : ensure(ctx, db_);
    }

private:
    Db *db_;
    bool held_ = false;
};

class Txn {
public:
    ~Txn() { abort(); }
    int begin(Env &env, bool write)
    {
        abort();
        return env.begin(write, &txn_);
    }
    int commit()
    {
        int rc = mdb_txn_commit(txn_);
        txn_ = nullptr;
        return rc;
    }
    void abort()
    {
        if (txn_ != nullptr)
            mdb_txn_abort(txn_);
        txn_ = nullptr;
    }
    MDB_txn *get() const { return txn_; }

private:
    MDB_txn *txn_ = nullptr;
};

// A read-only transaction for one lookup: the database's kept transaction renewed, or (when
// that one is in use further up the stack) a transaction of its own.
class ReadTxn {
public:
    explicit ReadTxn(Db *db) : db_(db) {}
    ~ReadTxn() { end(); }
    ReadTxn(const ReadTxn &) = delete;
    ReadTxn &operator=(const ReadTxn &) = delete;

    int begin()
    {
        end();
        Env &env = *db_->shared_env;
        if (db_->reader_busy)
            return env.begin(false, &txn_);
        if (db_->reader != nullptr && mdb_txn_renew(db_->reader) != 0) {
            // A map grown elsewhere, for one: start over with a new transaction.
            db_->drop_reader();
        }
        if (db_->reader == nullptr) {
            if (!env.take_kept_slot())
                return env.begin(false, &txn_);
            MDB_txn *t = nullptr;
            int rc = env.begin(false, &t);
            if (rc != 0) {
                env.give_kept_slot();
                return rc;
            }
            db_->reader = t;
        }
        db_->reader_busy = true;
        kept_ = true;
        txn_ = db_->reader;
        return 0;
    }
    // Releases the snapshot (the kept transaction goes back to the reset state).
    void end()
    {
        if (txn_ == nullptr)
            return;
        if (kept_) {
            mdb_txn_reset(txn_);
            db_->reader_busy = false;
        } else {
            mdb_txn_abort(txn_);
        }
        txn_ = nullptr;
        kept_ = false;
    }
    MDB_txn *get() const { return txn_; }

private:
    Db *db_;
    MDB_txn *txn_ = nullptr;
    bool kept_ = false;
};

inline MDB_val val(const std::string &s) { return MDB_val{s.size(), const_cast<char *>(s.data())}; }

inline MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char *>(s.data())}; }

// The unparsed name of a principal, used in place (no copy into a string).
class Name {
public:
    ~Name() { riv5_free_unparsed_name(nullptr, s_); }
    riv5_error_code unparse(riv5_context ctx, riv5_const_principal p)
    {
        riv5_free_unparsed_name(ctx, s_);
        s_ = nullptr;
        riv5_error_code code = riv5_unparse_name(ctx, p, &s_);
        if (code == 0)
            len_ = strlen(s_);
        return code;
    }
    std::string_view view() const { return std::string_view(s_, len_); }
    const char *c_str() const { return s_; }

private:
    char *s_ = nullptr;
    size_t len_ = 0;
};

inline MDB_val val(std::vector<uint8_t> &v) { return MDB_val{v.size(), v.data()}; }

inline std::span<const uint8_t> span(const MDB_val &v)
{
    return std::span<const uint8_t>(static_cast<const uint8_t *>(v.mv_data), v.mv_size);
}

// Runs one write transaction, growing the map and retrying when it fills up.
template <typename F> riv5_error_code write_txn(riv5_context ctx, Db *db, F &&body)
{
    for (;;) {
        Txn txn;
        int rc = txn.begin(*db->shared_env, true);
        if (rc != 0)
            return report(ctx, rc);
        riv5_error_code code = 0;
        rc = body(txn.get(), code);
        if (rc == 0 && code == 0)
            rc = txn.commit();
        // LMDB reports a short write as EIO; on a file system with no block left that is a
        // full disk, and the user is told so.
        if (rc == EIO && db->shared_env->file_system_full())
            rc = ENOSPC;
        if (rc == MDB_MAP_FULL) {
            txn.abort();
            if (db->shared_env->grow())
                continue;
        }
        if (code != 0)
            return code;
        return report(ctx, rc);
    }
}

// write_txn under the store's write lock, on the live database file.
template <typename F> riv5_error_code locked_write_txn(riv5_context ctx, Db *db, F &&body)
{
    WriteLock wl(db);
    riv5_error_code code = wl.take_and_open(ctx);
    if (code != 0)
        return code;
    return write_txn(ctx, db, std::forward<F>(body));
}

inline Db *as_db(void *p) { return static_cast<Db *>(p); }

// Brings the environment up to date and begins a read transaction on it. The superseded
// mark in the snapshot sends the check to the path (a stale mark, left by a replacement that
// failed half-way, only costs that check).
riv5_error_code begin_read(riv5_context ctx, Db *db, ReadTxn &txn);

// The module's operations (the table in ops.cc).
riv5_error_code m_open(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args,
                       int mode, void **modctx);
riv5_error_code m_create(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args,
                         void **modctx);
riv5_error_code m_destroy(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args);
riv5_error_code m_promote(riv5_context ctx, void *modctx, const riv5_kdb_modconf *conf,
                          char **db_args);
riv5_error_code m_close(riv5_context, void *modctx);
riv5_error_code m_refresh(riv5_context ctx, void *modctx, const riv5_kdb_modconf *conf);
riv5_error_code m_lock(riv5_context ctx, void *modctx, int mode);
riv5_error_code m_unlock(riv5_context ctx, void *modctx);
riv5_error_code m_get_principal(riv5_context ctx, void *modctx, riv5_const_principal search_for,
                                unsigned int flags, riv5_db_entry **entry);
riv5_error_code m_put_principal(riv5_context ctx, void *modctx, riv5_db_entry *entry,
                                char **store_args);
riv5_error_code m_delete_principal(riv5_context ctx, void *modctx, riv5_const_principal princ);
riv5_error_code m_rename_principal(riv5_context ctx, void *modctx, riv5_const_principal from,
                                   riv5_const_principal to, riv5_db_entry *entry);
riv5_error_code m_iterate(riv5_context ctx, void *modctx, const char *match,
                          riv5_error_code (*func)(riv5_pointer, riv5_db_entry *),
                          riv5_pointer arg, riv5_flags);
riv5_error_code m_put_lockout(riv5_context ctx, void *modctx, riv5_const_principal princ,
                              riv5_timestamp ls, riv5_timestamp lf, riv5_kvno count);
riv5_error_code m_put_lockouts(riv5_context ctx, void *modctx,
                               const riv5int_lockout_update *updates, size_t count);
riv5_error_code m_create_policy(riv5_context ctx, void *modctx, riv5_db_policy *p);
riv5_error_code m_put_policy(riv5_context ctx, void *modctx, riv5_db_policy *p);
riv5_error_code m_get_policy(riv5_context ctx, void *modctx, const char *name,
                             riv5_db_policy **out);
riv5_error_code m_delete_policy(riv5_context ctx, void *modctx, const char *name);
riv5_error_code m_iter_policy(riv5_context ctx, void *modctx, const char *match,
                              riv5_error_code (*func)(riv5_pointer, riv5_db_policy *),
                              riv5_pointer arg);
riv5_error_code m_check_policy_tgs(riv5_context, void *, struct _riv5_kdc_req *,
                                   riv5_db_entry *, struct _riv5_ticket *, const char **,
                                   riv5_pa_data ***);

}  // namespace kdb::lmdb

#endif
