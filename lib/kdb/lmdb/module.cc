// The built-in storage module "lmdb".
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "kdb_int.h"
#include "lockfile.h"
#include "lmdb/codec.h"
#include "lmdb/env.h"

namespace kdb {

// Stores principals, lockout attributes and policies in one LMDB data file and offers this as the
// operations table at the end. m_open and m_create hand out a Db as modctx, which m_close deletes.
// Reads go through begin_read and a ReadTxn. Stores of principals and policies take the exclusive
// file lock, let ensure check that the handle is on the file at the path, then run write_txn.
// Lockout writes skip that lock and look for the superseded mark, which promote and destroy set
// before replacing the file. After fork, ensure gives the child its own environment and lock
// descriptor.
riv5_error_code lockout_check_as(riv5_context, void *, struct _riv5_kdc_req *, riv5_db_entry *,
                                 riv5_db_entry *, riv5_timestamp, const char **,
                                 riv5_pa_data ***);
void lockout_audit_as(riv5_context, void *, struct _riv5_kdc_req *, riv5_db_entry *,
                      riv5_db_entry *, riv5_timestamp, riv5_error_code);
riv5_error_code delegation_check(riv5_context, void *, riv5_const_principal,
                                 const riv5_db_entry *, riv5_const_principal);

}  // namespace kdb

namespace kdb::lmdb {

namespace {

// The longest wait for the file lock, ten seconds in milliseconds.
constexpr int kLockWaitMs = 10000;
// Limits the records that walk and merge_nra read in one transaction. While a read snapshot is
// open, LMDB cannot reuse the pages freed since it was taken, so a long one makes the data file
// grow under concurrent writes.
constexpr size_t kBatch = 100;

struct Args {
    std::string dbname;
    bool temporary = false;
    bool merge_nra = false;
};

// Reads the null-terminated list db_args, which may itself be null. A repeated dbname= overrides
// the earlier one, and an empty value counts as not given in stem_of. hash=true is accepted
// without effect, while any other unknown word, hash=false included, ends the parse with EINVAL.
riv5_error_code parse_args(riv5_context ctx, char **db_args, Args &a)
{
    for (char **p = db_args; p != nullptr && *p != nullptr; p++) {
        std::string_view s(*p);
        if (s.starts_with("dbname="))
            a.dbname = std::string(s.substr(7));
        else if (s == "temporary")
            a.temporary = true;
        else if (s == "merge_nra")
            a.merge_nra = true;
        else if (s == "hash=true")
            continue;
        else {
            riv5_set_error_message(ctx, EINVAL, _("unsupported argument \"%s\""), *p);
            return EINVAL;
        }
    }
    return 0;
}

// The state of one open database, behind modctx. It cannot be copied, because its destructor
// aborts the kept transaction and gives back its slot, which must happen once.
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
    // reader belongs to this environment, so the environment is replaced only after drop_env has
    // ended reader. open_env keeps to that order.
    std::shared_ptr<Env> shared_env;
    OfdLock lock;
    // The process that opened the environment and the lock file. When it differs from the running
    // process, a fork has happened since, and both must be left alone until ensure has opened new
    // ones.
    pid_t pid = 0;
    // A read-only transaction of shared_env kept between lookups in the reset state (it
    // holds its reader slot but no snapshot, so it pins no pages); renewed for each lookup.
    MDB_txn *reader = nullptr;
    // True while a ReadTxn uses reader. A second ReadTxn then begins a transaction of its own,
    // because renewing or resetting the kept one would pull the snapshot away from the first.
    bool reader_busy = false;

    // Ends the kept transaction (giving its slot back to the environment's share).
    void drop_reader()
    {
        // A non-null reader stands for exactly one slot taken with take_kept_slot. Clearing the
        // pointer along with giving the slot back makes a second call harmless to the count.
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
        // The abort has to come before shared_env is released, as the transaction lives in that
        // environment.
        if (pid == getpid())
            drop_reader();
        reader = nullptr;
        reader_busy = false;
        shared_env.reset();
    }

    // With stem /var/p, a temporary database uses /var/p.temp.mdb and /var/p.temp.lock, a live one
    // /var/p.mdb and /var/p.lock. The paths are computed on each call, so m_promote moves the
    // handle to the live files just by clearing temporary.
    std::string base() const { return temporary ? stem + ".temp" : stem; }
    std::string data_path() const { return base() + ".mdb"; }
    std::string lock_path() const { return base() + ".lock"; }
};

// Builds the message for a failure on a file. A reason in why is shown after the path. Without
// one, a positive code is read as an errno value, so ENOENT adds the strerror text, and a negative
// library code leaves the path alone.
void set_why(riv5_context ctx, riv5_error_code code, const std::string &path,
             const std::string &why)
{
    if (code == 0)
        return;
    if (why.empty() && code > 0)
        riv5_set_error_message(ctx, code, "%s: %s", path.c_str(), strerror(code));
    else if (why.empty())
        riv5_set_error_message(ctx, code, "%s", path.c_str());
    else
        riv5_set_error_message(ctx, code, "%s: %s", path.c_str(), why.c_str());
}

// Fills the settings from the module's configuration section. Zero or negative numbers fall back
// to the same defaults as absent ones, 128 for mapsize and 126 for max_readers.
void read_settings(riv5_context ctx, const riv5_kdb_modconf *conf, EnvSettings &s)
{
    int mib = conf->get_integer(ctx, conf, "mapsize", 128);
    if (mib < 1)
        mib = 128;
    // Converts mebibytes to bytes: 128 becomes 134217728. The cast comes before the shift because
    // an int would overflow from 2048 on.
    s.mapsize = size_t(mib) << 20;
    int readers = conf->get_integer(ctx, conf, "max_readers", 126);
    s.max_readers = readers > 0 ? static_cast<unsigned>(readers) : 126;
    s.nosync = conf->get_boolean(ctx, conf, "nosync", 0) != 0;
}

// Finds the path without its suffix. The first source that has one wins: the dbname= argument,
// database_name in the module's section, the profile's name for the realm, and last the built-in
// default. Strings returned by the configuration calls are owned here and freed after copying.
std::string stem_of(riv5_context ctx, const riv5_kdb_modconf *conf, const Args &a)
{
    if (!a.dbname.empty())
        return a.dbname;
    char *v = conf->get_string(ctx, conf, "database_name");
    if (v != nullptr) {
        std::string s(v);
        free(v);
        return s;
    }
    profile_t prof = nullptr;
    std::string out = RIV5_KDB_DEFAULT_DBNAME;
    if (riv5_get_profile(ctx, &prof) == 0) {
        char *name = nullptr;
        if (riv5_db_get_dbname(prof, conf->realm, &name) == 0 && name != nullptr) {
            out = name;
            free(name);
        }
        profile_release(prof);
    }
    return out;
}

riv5_error_code open_env(riv5_context ctx, Db *db, bool create)
{
    std::string why;
    // The old environment is let go before the new one is acquired, so a failed open does not
    // leave the handle on it. ensure copes with a handle that has no environment and tries again
    // on the next operation.
    db->drop_env();
    riv5_error_code code = acquire_env(db->data_path(), db->settings, create, why, db->shared_env);
    if (code != 0) {
        set_why(ctx, code, db->data_path(), why);
        return code;
    }
    // A KDC handle turns nosync on whatever the configuration says. m_refresh applies the same
    // rule, and the two have to agree.
    if (db->kdc)
        db->shared_env->set_nosync(true);
    return 0;
}

// How ensure finds out whether the data file was replaced.
enum class Check {
    // Compare the file at the path with the open one (a stat).
    by_path,
    // Trust the open environment; the caller looks for the superseded mark in the
    // transaction it begins and asks again by_path when it is there. The path is still
    // compared about once a second.
    mark,
};

// Brings the environment up to date before an operation: a fresh one after fork, and a
// reopened one when the data file was replaced by a promote or a destroy and re-create.
riv5_error_code ensure(riv5_context ctx, Db *db, Check check = Check::by_path)
{
    if (db->pid != current_pid()) {
        // LMDB forbids using a parent's environment: forget it without closing it, and take
        // a descriptor of our own for the lock file.
        db->drop_env();
        db->lock.close();
        db->pid = current_pid();
        int e = db->lock.open(db->lock_path(), true);
        if (e != 0) {
            set_why(ctx, e, db->lock_path(), "");
            return e;
        }
        return open_env(ctx, db, false);
    }
    // The shortcut for reads and lockout writes: no stat is made while the environment is open and
    // no path check is due. Callers that pass Check::mark must look for the superseded mark in the
    // transaction they begin afterwards, or they could go on using a replaced file until the next
    // path check.
    if (check == Check::mark && db->shared_env && db->shared_env->is_open() &&
        !db->shared_env->path_check_due())
        return 0;
    // err stays zero when there is no open environment, for instance after a failed open_env.
    // Control then passes both tests below and reaches the reopening.
    int err = 0;
    if (db->shared_env && db->shared_env->is_open() && db->shared_env->same_file(db->data_path(), &err))
        return 0;
    // The data file is gone, as after a destroy. The handle keeps its old environment here, so a
    // later call can still notice a database created again at the same path and move to it.
    if (err == ENOENT) {
        set_why(ctx, ENOENT, db->data_path(), "");
        return ENOENT;
    }
    if (err != 0)
        return err;
    // Replaced underneath: reopen while no promote can be half-way through its renames.
    bool relock = db->lock.held() == 0;
    // A destroy unlinks the lock file too, so our descriptor may refer to a file no longer at the
    // path, and locking it would exclude nobody. The file is reopened only while no lock is held,
    // since a new descriptor would not carry the lock the caller relies on.
    if (relock) {
        int e = db->lock.open(db->lock_path(), true);
        if (e != 0)
            return e;
    }
    // A shared lock lets several processes reopen at once but waits for a promote, which holds the
    // lock exclusively across its renames. When the caller already holds the lock, this only adds
    // a level that unlock takes off again.
    riv5_error_code code = db->lock.lock(RIV5_DB_LOCKMODE_SHARED, kLockWaitMs);
    if (code != 0)
        return code;
    code = open_env(ctx, db, false);
    db->lock.unlock();
    return code;
}

// Holds the exclusive write lock for one store (nested inside a lock the caller holds).
class WriteLock {
public:
    explicit WriteLock(Db *db) : db_(db) {}
    ~WriteLock()
    {
        if (held_)
            db_->lock.unlock();
    }
    // held_ records whether this object added a level of locking. After a failed take the
    // destructor must not unlock, or it would remove a level that belongs to the caller, such as
    // one from m_lock.
    riv5_error_code take()
    {
        riv5_error_code code = db_->lock.lock(RIV5_DB_LOCKMODE_EXCLUSIVE, kLockWaitMs);
        held_ = code == 0;
        return code;
    }
    // Takes the lock, then makes sure the handle is on the live database file.
    riv5_error_code take_and_open(riv5_context ctx)
    {
        // The lock comes before the check. A promote needs the same lock to replace the file, so
        // what ensure finds under the lock still holds when the write begins. In the other order
        // the file could be replaced between the two.
        riv5_error_code code = take();
        return code != 0 ? code : ensure(ctx, db_);
    }

private:
    Db *db_;
    bool held_ = false;
};

// Owns one transaction and aborts it on destruction unless it was committed. write_txn depends on
// this to discard the work of a failed body when it returns.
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
        // mdb_txn_commit frees the transaction even when it fails, so the pointer is cleared
        // whatever the result. Otherwise the destructor would abort freed memory.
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
        // Only a transaction in the reset state can be renewed. That holds here because
        // reader_busy is false and end resets the kept transaction before clearing that flag.
        if (db_->reader != nullptr && mdb_txn_renew(db_->reader) != 0) {
            // A map grown elsewhere, for one: start over with a new transaction.
            db_->drop_reader();
        }
        if (db_->reader == nullptr) {
            // The environment hands out a limited share of slots for kept transactions. When none
            // is left, this lookup uses an ordinary transaction, which end aborts, so its reader
            // slot is not held between lookups.
            if (!env.take_kept_slot())
                return env.begin(false, &txn_);
            MDB_txn *t = nullptr;
            int rc = env.begin(false, &t);
            if (rc != 0) {
                // No transaction came of it, so the slot taken above goes back; reader is still
                // null and drop_reader would not return it.
                env.give_kept_slot();
                return rc;
            }
            db_->reader = t;
        }
        // From here until end, the kept transaction belongs to this object. kept_ tells end to
        // reset it rather than abort it, because db_->reader still points to it.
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

// The val overloads only point at the caller's bytes, which must outlive the LMDB call. The
// const_cast is needed because MDB_val has no const form; LMDB reads keys and values passed in
// this way without changing them.
MDB_val val(const std::string &s) { return MDB_val{s.size(), const_cast<char *>(s.data())}; }
MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char *>(s.data())}; }

// The unparsed name of a principal, used in place (no copy into a string).
class Name {
public:
    ~Name() { riv5_free_unparsed_name(nullptr, s_); }
    riv5_error_code unparse(riv5_context ctx, riv5_const_principal p)
    {
        // Frees the name of an earlier call, so one Name can be used again. The pointer is cleared
        // before the new call, and view and c_str have a meaning only after unparse returned zero.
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
MDB_val val(std::vector<uint8_t> &v) { return MDB_val{v.size(), v.data()}; }
std::span<const uint8_t> span(const MDB_val &v)
{
    return std::span<const uint8_t>(static_cast<const uint8_t *>(v.mv_data), v.mv_size);
}

// Turns an LMDB result into a library code and attaches LMDB's text. RIV5_KDB_NOENTRY gets no
// message, since a missing record is an ordinary answer to a lookup.
riv5_error_code report(riv5_context ctx, int rc)
{
    riv5_error_code code = map_error(rc);
    if (code != 0 && code != RIV5_KDB_NOENTRY)
        riv5_set_error_message(ctx, code, "%s", mdb_strerror(rc));
    return code;
}

// Runs one write transaction, growing the map and retrying when it fills up.
template <typename F> riv5_error_code write_txn(riv5_context ctx, Db *db, F &&body)
{
    // The body may run more than once: when the map fills up, all of its changes are undone and it
    // starts again in a new transaction. It must therefore work from its inputs and the
    // transaction alone, and must not accumulate results in captured variables.
    for (;;) {
        Txn txn;
        int rc = txn.begin(*db->shared_env, true);
        if (rc != 0)
            return report(ctx, rc);
        riv5_error_code code = 0;
        // The body has two ways to fail. It returns an LMDB result, which report translates, or
        // sets code to a library error and returns zero. Only when both are zero is the
        // transaction committed.
        rc = body(txn.get(), code);
        if (rc == 0 && code == 0)
            rc = txn.commit();
        // Both a put in the body and the commit can report a full map. LMDB allows the map size to
        // change only while the process has no active transaction on the environment, hence the
        // abort before grow. If grow refuses, the full map is reported as the error.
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

Db *as_db(void *p) { return static_cast<Db *>(p); }

// Brings the environment up to date and begins a read transaction on it. The superseded
// mark in the snapshot sends the check to the path (a stale mark, left by a replacement that
// failed half-way, only costs that check).
riv5_error_code begin_read(riv5_context ctx, Db *db, ReadTxn &txn)
{
    riv5_error_code code = ensure(ctx, db, Check::mark);
    if (code != 0)
        return code;
    int rc = txn.begin();
    if (rc != 0)
        return report(ctx, rc);
    // ensure ran before the snapshot was taken and may not have compared the path. The mark is
    // read inside the snapshot itself, so a replacement that set it in between is noticed.
    if (!db->shared_env->superseded(txn.get(), false))
        return 0;
    // The transaction must end before ensure runs, because ensure may drop the environment the
    // transaction belongs to.
    txn.end();
    code = ensure(ctx, db, Check::by_path);
    if (code != 0)
        return code;
    // The mark is not looked at a second time, as the path has just been compared. Repeating the
    // test would never end on a live file that carries a stale mark.
    rc = txn.begin();
    return rc != 0 ? report(ctx, rc) : 0;
}

// Sets the superseded mark in the live data file `path` (when there is one that opens) and
// hands back its environment, so that the mark can be cleared if the replacement fails.
std::shared_ptr<Env> mark_superseded(const std::string &path, const EnvSettings &s)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return nullptr;
    std::string why;
    std::shared_ptr<Env> env;
    // The environment is returned only when the mark was set, so a non-null result tells m_promote
    // that there is a mark to clear on failure. A null result does not stop the caller.
    if (acquire_env(path, s, false, why, env) != 0 || env->set_superseded(true) != 0)
        return nullptr;
    return env;
}

// Guards the keys that are about to be stored. Lookups and deletes answer RIV5_KDB_NOENTRY for an
// overlong name instead, since such a name cannot have been stored. The message shows at most the
// first 40 bytes.
riv5_error_code check_name(riv5_context ctx, const std::string &name)
{
    if (name.size() > RIV5_KDB_MAX_NAME_LENGTH) {
        riv5_set_error_message(ctx, RIV5_KDB_CONSTRAINT_VIOLATION,
                               _("Name longer than %d bytes: %.40s..."),
                               RIV5_KDB_MAX_NAME_LENGTH, name.c_str());
        return RIV5_KDB_CONSTRAINT_VIOLATION;
    }
    return 0;
}

riv5_error_code writable(riv5_context ctx, Db *db)
{
    if (db->readonly) {
        riv5_set_error_message(ctx, RIV5_KDB_UNAUTH, _("The database is open read-only"));
        return RIV5_KDB_UNAUTH;
    }
    return 0;
}

// ---- open, create, destroy, promote ------------------------------------------------------

riv5_error_code make_db(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args,
                        std::unique_ptr<Db> &db, Args &a)
{
    riv5_error_code code = parse_args(ctx, db_args, a);
    if (code != 0)
        return code;
    db = std::make_unique<Db>();
    db->stem = stem_of(ctx, conf, a);
    db->temporary = a.temporary;
    // Recorded before anything is opened: drop_env compares it, and ensure would otherwise take
    // the new handle for one inherited over a fork.
    db->pid = getpid();
    read_settings(ctx, conf, db->settings);
    return 0;
}

// Opens an existing database. The Db stays in the unique_ptr until everything is open, so each
// early return cleans up. On success ownership passes to the caller through modctx and ends in
// m_close.
riv5_error_code m_open(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args,
                       int mode, void **modctx)
{
    return guard([&]() -> riv5_error_code {
        std::unique_ptr<Db> db;
        Args a;
        riv5_error_code code = make_db(ctx, conf, db_args, db, a);
        if (code != 0)
            return code;
        db->readonly = (mode & RIV5_KDB_OPEN_RO) != 0;
        db->kdc = (mode & RIV5_KDB_SRV_TYPE_KDC) != 0;
        struct stat st;
        if (stat(db->data_path().c_str(), &st) != 0) {
            // errno is saved first, because building the path and the message can change it.
            int e = errno;
            set_why(ctx, e, db->data_path(), "");
            return e;
        }
        int e = db->lock.open(db->lock_path(), true);
        if (e != 0) {
            set_why(ctx, e, db->lock_path(), "");
            return e;
        }
        code = open_env(ctx, db.get(), false);
        if (code != 0)
            return code;
        *modctx = db.release();
        return 0;
    });
}

// Removes the data file, LMDB's lock file and the module's own lock file. Missing files are passed
// over, so a partly removed set can be cleaned up too. *any is only ever set to true, and the
// caller must initialise it.
void unlink_set(const std::string &base, bool *any)
{
    for (const char *suffix : {".mdb", ".mdb-lock", ".lock"}) {
        std::string p = base + suffix;
        if (unlink(p.c_str()) == 0)
            *any = true;
    }
}

// Flushes the directory that holds file, which makes a creation, rename or unlink in it survive a
// crash. For /var/db/p.mdb it opens /var/db, for /p.mdb the root, and for a bare p.mdb the current
// directory.
riv5_error_code fsync_dir(const std::string &file)
{
    std::string dir = ".";
    size_t slash = file.rfind('/');
    if (slash != std::string::npos)
        dir = slash == 0 ? "/" : file.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

riv5_error_code m_create(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args,
                         void **modctx)
{
    return guard([&]() -> riv5_error_code {
        std::unique_ptr<Db> db;
        Args a;
        riv5_error_code code = make_db(ctx, conf, db_args, db, a);
        if (code != 0)
            return code;
        // Files left by an earlier temporary database of this name are removed, so an interrupted
        // load does not block the next one. A live database is never cleared here and gives EEXIST
        // below.
        if (db->temporary) {
            bool any = false;
            unlink_set(db->base(), &any);
        }
        struct stat st;
        if (stat(db->data_path().c_str(), &st) == 0) {
            riv5_set_error_message(ctx, EEXIST, _("Database %s already exists"),
                                   db->data_path().c_str());
            return EEXIST;
        }
        int e = db->lock.open(db->lock_path(), true);
        if (e != 0) {
            set_why(ctx, e, db->lock_path(), "");
            return e;
        }
        code = db->lock.lock(RIV5_DB_LOCKMODE_EXCLUSIVE, kLockWaitMs);
        if (code != 0)
            return code;
        code = open_env(ctx, db.get(), true);
        db->lock.unlock();
        if (code != 0) {
            db->drop_env();
            bool any = false;
            // EEXIST means that the data file was there already and is not this call's to delete.
            // After another error the files are leftovers of the failed creation, and drop_env has
            // let go of the environment before they are removed.
            if (code != EEXIST)
                unlink_set(db->base(), &any);
            return code;
        }
        fsync_dir(db->data_path());
        *modctx = db.release();
        return 0;
    });
}

riv5_error_code m_destroy(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args)
{
    return guard([&]() -> riv5_error_code {
        std::unique_ptr<Db> db;
        Args a;
        riv5_error_code code = make_db(ctx, conf, db_args, db, a);
        if (code != 0)
            return code;
        struct stat st;
        bool exists = stat(db->data_path().c_str(), &st) == 0;
        // The lock file is looked at as well, since a partly removed database may have nothing
        // else left. The exclusive lock waits for stores and reopenings in progress.
        if (exists || stat(db->lock_path().c_str(), &st) == 0) {
            int e = db->lock.open(db->lock_path(), false);
            if (e == 0) {
                code = db->lock.lock(RIV5_DB_LOCKMODE_EXCLUSIVE, kLockWaitMs);
                if (code != 0)
                    return code;
            }
        }
        // The mark is set before the unlink. Handles that still have the file open would otherwise
        // keep reading and writing a file that no longer has a name; the mark sends them back to
        // the path.
        std::shared_ptr<Env> old;
        if (exists)
            old = mark_superseded(db->data_path(), db->settings);
        bool any = false;
        unlink_set(db->base(), &any);
        old.reset();
        db->lock.close();
        if (!any) {
            riv5_set_error_message(ctx, ENOENT, _("Database %s does not exist"),
                                   db->data_path().c_str());
            return ENOENT;
        }
        fsync_dir(db->data_path());
        return 0;
    });
}

// Copies the lockout rows of the live database into the temporary one, for principals that exist
// in both. A row from the live side replaces the temporary one, and a principal without a live row
// keeps what it has. The caller holds the write lock of the temporary database.
riv5_error_code merge_nra(riv5_context ctx, Db *db)
{
    Db live;
    // live keeps temporary at false, so the same stem gives the path of the live file.
    live.stem = db->stem;
    live.settings = db->settings;
    live.pid = getpid();
    struct stat st;
    if (stat(live.data_path().c_str(), &st) != 0)
        return 0;  // nothing to merge from
    riv5_error_code code = open_env(ctx, &live, false);
    if (code != 0)
        return code;
    // Copy in batches, so no read transaction of the live database spans a write.
    std::string resume;
    // resume holds the last key copied. MDB_SET_RANGE finds that key or, if it was deleted
    // meanwhile, the next greater one. The extra MDB_NEXT is therefore made only on an exact
    // match, so no row is skipped or copied twice.
    bool first = true;
    for (;;) {
        std::vector<std::pair<std::string, std::vector<uint8_t>>> batch;
        {
            Txn rt;
            int rc = rt.begin(*live.shared_env, false);
            if (rc != 0)
                return report(ctx, rc);
            MDB_cursor *cur = nullptr;
            rc = mdb_cursor_open(rt.get(), live.shared_env->lockout, &cur);
            if (rc != 0)
                return report(ctx, rc);
            MDB_val k = val(resume), v;
            rc = mdb_cursor_get(cur, &k, &v, first ? MDB_FIRST : MDB_SET_RANGE);
            if (rc == 0 && !first && std::string_view((char *)k.mv_data, k.mv_size) == resume)
                rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            while (rc == 0 && batch.size() < kBatch) {
                auto s = span(v);
                batch.emplace_back(std::string((char *)k.mv_data, k.mv_size),
                                   std::vector<uint8_t>(s.begin(), s.end()));
                rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            }
            // LMDB does not free the cursors of a read-only transaction when it ends, so the
            // cursor is closed by hand on the error path as well.
            mdb_cursor_close(cur);
            if (rc != 0 && rc != MDB_NOTFOUND)
                return report(ctx, rc);
        }
        // An empty batch is what ends the loop. With 250 rows the batches hold 100, 100, 50 and 0
        // rows.
        if (batch.empty())
            return 0;
        first = false;
        resume = batch.back().first;
        code = write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &) {
            for (auto &[name, bytes] : batch) {
                MDB_val k = val(name), v;
                int rc = mdb_get(txn, db->shared_env->principal, &k, &v);
                // The principal is not in the temporary database, so its row is left out; a
                // lockout row must not exist without its principal.
                if (rc == MDB_NOTFOUND)
                    continue;
                if (rc != 0)
                    return rc;
                MDB_val nv = val(bytes);
                rc = mdb_put(txn, db->shared_env->lockout, &k, &nv, 0);
                if (rc != 0)
                    return rc;
            }
            return 0;
        });
        if (code != 0)
            return code;
    }
}

riv5_error_code m_promote(riv5_context ctx, void *modctx, const riv5_kdb_modconf *conf,
                          char **db_args)
{
    return guard([&]() -> riv5_error_code {
        Db *db = as_db(modctx);
        Args a;
        riv5_error_code code = parse_args(ctx, db_args, a);
        if (code != 0)
            return code;
        // A live database has nothing to promote, and its source and target names would be the
        // same.
        if (!db->temporary) {
            riv5_set_error_message(ctx, EINVAL, _("Only a temporary database can be promoted"));
            return EINVAL;
        }
        code = ensure(ctx, db);
        if (code != 0)
            return code;
        // The merge writes to the temporary database and so takes that database's lock. It is
        // released before the live lock is taken below, so the two are not held together here.
        if (a.merge_nra) {
            WriteLock wl(db);
            code = wl.take();
            if (code == 0)
                code = merge_nra(ctx, db);
            if (code != 0)
                return code;
        }
        // This is the lock of the live name, separate from db->lock, which still belongs to the
        // temporary file. Holding it exclusively keeps out stores and also ensure, which reopens a
        // replaced file only under the shared lock.
        OfdLock live;
        std::string live_lock = db->stem + ".lock";
        int e = live.open(live_lock, true);
        if (e != 0) {
            set_why(ctx, e, live_lock, "");
            return e;
        }
        code = live.lock(RIV5_DB_LOCKMODE_EXCLUSIVE, kLockWaitMs);
        if (code != 0)
            return code;
        // Processes with the old live file open see this mark in their next transaction and look
        // at the path again. old keeps the environment at hand so that the mark can be cleared if
        // a rename fails. Our own environment is dropped before its files are renamed.
        std::shared_ptr<Env> old = mark_superseded(db->stem + ".mdb", db->settings);
        std::string tmp = db->base();
        db->drop_env();
        // The lock file first: a reader never pairs the new data file with the old lock
        // file. Each rename is atomic; a crash between them leaves the old data with a fresh
        // (unused) lock file, which LMDB initialises at the next open.
        if (rename((tmp + ".mdb-lock").c_str(), (db->stem + ".mdb-lock").c_str()) != 0 &&
            errno != ENOENT) {
            e = errno;
        } else if (rename((tmp + ".mdb").c_str(), (db->stem + ".mdb").c_str()) != 0) {
            e = errno;
        }
        // The live data file is still the old one, so its mark is cleared and the handle returns
        // to the temporary database. The rename's error is what the caller gets, whatever the
        // reopening does.
        if (e != 0) {
            set_why(ctx, e, tmp + ".mdb", "");
            if (old)
                old->set_superseded(false);
            db->temporary = true;
            open_env(ctx, db, false);
            return e;
        }
        old.reset();
        fsync_dir(db->stem + ".mdb");
        // The handle changes over to the live files: the temporary lock file is closed and
        // removed, and with temporary cleared the path methods give the live names.
        db->lock.close();
        unlink((tmp + ".lock").c_str());
        db->temporary = false;
        e = db->lock.open(db->lock_path(), true);
        if (e != 0)
            return e;
        // The live lock is still held during this open, so no other promote can replace the file
        // before the handle is on it.
        code = open_env(ctx, db, false);
        live.unlock();
        return code;
    });
}

riv5_error_code m_close(riv5_context, void *modctx)
{
    delete as_db(modctx);
    return 0;
}

// Only nosync is taken over while a database is open; a changed mapsize or max_readers has no
// effect on this handle. The environment is left alone in a forked child, where it is still the
// parent's.
riv5_error_code m_refresh(riv5_context ctx, void *modctx, const riv5_kdb_modconf *conf)
{
    Db *db = as_db(modctx);
    EnvSettings s;
    read_settings(ctx, conf, s);
    db->settings.nosync = s.nosync;
    if (db->shared_env && db->shared_env->is_open() && db->pid == getpid())
        db->shared_env->set_nosync(db->kdc || s.nosync);
    return 0;
}

riv5_error_code m_lock(riv5_context ctx, void *modctx, int mode)
{
    Db *db = as_db(modctx);
    int known = RIV5_DB_LOCKMODE_SHARED | RIV5_DB_LOCKMODE_EXCLUSIVE |
                RIV5_DB_LOCKMODE_DONTBLOCK | RIV5_DB_LOCKMODE_PERMANENT;
    // Unknown bits are refused before anything else. A read-only handle may take a shared lock,
    // with or without DONTBLOCK, but neither an exclusive nor a permanent one.
    if ((mode & ~known) != 0)
        return RIV5_KDB_BADLOCKMODE;
    if (db->readonly && (mode & (RIV5_DB_LOCKMODE_EXCLUSIVE | RIV5_DB_LOCKMODE_PERMANENT)))
        return RIV5_KDB_UNAUTH;
    // In a forked child, the lock file's descriptor shares its open file with the parent. ensure
    // opens a separate one first, so the child's locking does not change the parent's lock.
    if (db->pid != getpid()) {
        riv5_error_code code = ensure(ctx, db);
        if (code != 0)
            return code;
    }
    return db->lock.lock(mode, kLockWaitMs);
}

riv5_error_code m_unlock(riv5_context ctx, void *modctx)
{
    Db *db = as_db(modctx);
    // A child has taken no lock of its own until m_lock or another operation has run ensure.
    // Unlocking the inherited descriptor could release the parent's lock.
    if (db->pid != getpid())
        return RIV5_KDB_NOTLOCKED;
    return db->lock.unlock();
}

// ---- principals --------------------------------------------------------------------------

riv5_error_code read_entry(riv5_context ctx, Db *db, MDB_txn *txn, const Name &key,
                           riv5_db_entry **entry)
{
    MDB_val k = val(key.view()), v;
    int rc = mdb_get(txn, db->shared_env->principal, &k, &v);
    if (rc != 0)
        return report(ctx, rc);
    riv5_error_code code = decode_principal(span(v), entry);
    if (code != 0) {
        riv5_set_error_message(ctx, code, _("Stored record of %s cannot be read"), key.c_str());
        return code;
    }
    // The key is used again for the lockout database, where a missing row is normal: store_lockout
    // keeps none for all-zero attributes. The fields then stay as decode_principal set them.
    rc = mdb_get(txn, db->shared_env->lockout, &k, &v);
    if (rc == 0) {
        Lockout l;
        if (decode_lockout(span(v), l) == 0) {
            (*entry)->last_success = static_cast<riv5_timestamp>(l.last_success);
            (*entry)->last_failed = static_cast<riv5_timestamp>(l.last_failed);
            (*entry)->fail_auth_count = l.fail_auth_count;
        }
    } else if (rc != MDB_NOTFOUND) {
        // The principal was decoded already, but an error must not come with an entry that the
        // caller would not know to free.
        riv5_db_free_principal(ctx, *entry);
        *entry = nullptr;
        return report(ctx, rc);
    }
    return 0;
}

riv5_error_code lookup(riv5_context ctx, Db *db, riv5_const_principal p,
                       riv5_db_entry **entry)
{
    Name key;
    riv5_error_code code = key.unparse(ctx, p);
    if (code != 0)
        return code;
    // check_name keeps longer names from being stored, so the answer is known without a
    // transaction.
    if (key.view().size() > RIV5_KDB_MAX_NAME_LENGTH)
        return RIV5_KDB_NOENTRY;
    ReadTxn txn(db);
    code = begin_read(ctx, db, txn);
    if (code != 0)
        return code;
    return read_entry(ctx, db, txn.get(), key, entry);
}

// An enterprise name's single component parsed as a principal, the realm of `p` as default.
riv5_error_code enterprise_target(riv5_context ctx, riv5_const_principal p,
                                  riv5_principal *out)
{
    std::string text(p->data[0].data, p->data[0].length);
    // Looks for an @ that is not escaped; a backslash makes the loop skip the character after it.
    // For alice@CORP has_realm becomes true and the name is parsed as it is. For alice\@corp the @
    // is skipped, so the name counts as having no realm and gets the one of p.
    bool has_realm = false;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\')
            i++;
        else if (text[i] == '@')
            has_realm = true;
    }
    if (has_realm)
        return riv5_parse_name(ctx, text.c_str(), out);
    riv5_error_code code =
        riv5_parse_name_flags(ctx, text.c_str(), RIV5_PRINCIPAL_PARSE_NO_REALM, out);
    if (code != 0)
        return code;
    std::string realm(p->realm.data, p->realm.length);
    code = riv5_set_principal_realm(ctx, *out, realm.c_str());
    if (code != 0) {
        riv5_free_principal(ctx, *out);
        *out = nullptr;
    }
    return code;
}

riv5_error_code m_get_principal(riv5_context ctx, void *modctx, riv5_const_principal search_for,
                                unsigned int flags, riv5_db_entry **entry)
{
    return guard([&]() -> riv5_error_code {
        Db *db = as_db(modctx);
        *entry = nullptr;
        riv5_error_code code = ensure(ctx, db, Check::mark);
        if (code != 0)
            return code;
        code = lookup(ctx, db, search_for, entry);
        if (code != RIV5_KDB_NOENTRY)
            return code;
        // The second attempt is for enterprise names with a single component, and only if the
        // caller allows an answer under another name through one of the two flags. A component
        // that does not parse counts as not found.
        if (search_for->type != RIV5_NT_ENTERPRISE_PRINCIPAL || search_for->length != 1 ||
            (flags & (RIV5_KDB_FLAG_CANONICALIZE | RIV5_KDB_FLAG_ALIAS_OK)) == 0)
            return RIV5_KDB_NOENTRY;
        riv5_principal target = nullptr;
        if (enterprise_target(ctx, search_for, &target) != 0)
            return RIV5_KDB_NOENTRY;
        std::unique_ptr<riv5_principal_data, void (*)(riv5_principal)> hold(
            target, [](riv5_principal p) { riv5_free_principal(nullptr, p); });
        riv5_error_code r = RIV5_KDB_NOENTRY;
        DbHandle *h = handle_if(ctx);
        // The resolved name is looked up only in the realm this handle is configured for. For a
        // target in another realm, or without a library handle in ctx, the answer is
        // RIV5_KDB_NOENTRY.
        std::string_view realm(target->realm.data, target->realm.length);
        if (h != nullptr && realm == h->config.realm)
            r = lookup(ctx, db, target, entry);
        return r;
    });
}

Lockout lockout_of(const riv5_db_entry *e)
{
    Lockout l;
    l.last_success = static_cast<uint32_t>(e->last_success);
    l.last_failed = static_cast<uint32_t>(e->last_failed);
    l.fail_auth_count = e->fail_auth_count;
    return l;
}

// All-zero attributes are stored as the absence of a row, so an existing one is deleted and a
// missing one is fine. Readers must therefore treat a missing row as zeros.
int store_lockout(MDB_txn *txn, Db *db, MDB_val &k, const Lockout &l)
{
    if (l.zero()) {
        int rc = mdb_del(txn, db->shared_env->lockout, &k, nullptr);
        return rc == MDB_NOTFOUND ? 0 : rc;
    }
    auto b = lockout_bytes(l);
    MDB_val v{b.size(), b.data()};
    return mdb_put(txn, db->shared_env->lockout, &k, &v, 0);
}

// Stores a principal, new or existing, along with its lockout row in one transaction. Name and
// record are checked and encoded before the lock is taken, so bad input costs no waiting and the
// lock is held only for the write.
riv5_error_code m_put_principal(riv5_context ctx, void *modctx, riv5_db_entry *entry,
                                char **store_args)
{
    return guard([&]() -> riv5_error_code {
        Db *db = as_db(modctx);
        if (store_args != nullptr && store_args[0] != nullptr) {
            riv5_set_error_message(ctx, EINVAL, _("unsupported argument \"%s\""),
                                   store_args[0]);
            return EINVAL;
        }
        riv5_error_code code = writable(ctx, db);
        if (code != 0)
            return code;
        std::string key;
        code = unparse(ctx, entry->princ, key);
        if (code != 0)
            return code;
        code = check_name(ctx, key);
        if (code != 0)
            return code;
        std::vector<uint8_t> rec;
        code = encode_principal(entry, rec);
        if (code != 0)
            return code;
        WriteLock wl(db);
        code = wl.take();
        if (code != 0)
            return code;
        code = ensure(ctx, db);
        if (code != 0)
            return code;
        Lockout given = lockout_of(entry);
        uint32_t mask = entry->mask;
        return write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &) {
            MDB_val k = val(key), v;
            int rc = mdb_get(txn, db->shared_env->principal, &k, &v);
            if (rc != 0 && rc != MDB_NOTFOUND)
                return rc;
            bool is_new = rc == MDB_NOTFOUND;
            Lockout stored;
            // The row is decoded into stored at once, because v points into the database and is
            // valid only until the next write in this transaction.
            if (!is_new && mdb_get(txn, db->shared_env->lockout, &k, &v) == 0)
                decode_lockout(span(v), stored);
            // A new principal or a load takes all three attributes from the entry. Otherwise only
            // those named in the mask change, so an edit does not undo what the KDC recorded: with
            // a stored count of 3, an entry carrying 0 and no KADM5_FAIL_AUTH_COUNT in the mask,
            // the count stays 3.
            bool all = is_new || (mask & KADM5_LOAD) != 0;
            Lockout l = stored;
            if (all || (mask & KADM5_LAST_SUCCESS))
                l.last_success = given.last_success;
            if (all || (mask & KADM5_LAST_FAILED))
                l.last_failed = given.last_failed;
            if (all || (mask & KADM5_FAIL_AUTH_COUNT))
                l.fail_auth_count = given.fail_auth_count;
            MDB_val nv = val(rec);
            rc = mdb_put(txn, db->shared_env->principal, &k, &nv, 0);
            if (rc != 0)
                return rc;
            return store_lockout(txn, db, k, l);
        });
    });
}

riv5_error_code m_delete_principal(riv5_context ctx, void *modctx, riv5_const_principal princ)
{
    return guard([&]() -> riv5_error_code {
        Db *db = as_db(modctx);
        riv5_error_code code = writable(ctx, db);
        if (code != 0)
            return code;
        std::string key;
        code = unparse(ctx, princ, key);
        if (code != 0)
            return code;
        if (key.size() > RIV5_KDB_MAX_NAME_LENGTH)
            return RIV5_KDB_NOENTRY;
        WriteLock wl(db);
        code = wl.take_and_open(ctx);
        if (code != 0)
            return code;
        return write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &) {
            MDB_val k = val(key);
            int rc = mdb_del(txn, db->shared_env->principal, &k, nullptr);
            if (rc != 0)
                return rc;
            // The lockout row goes in the same transaction, or a principal created later under
            // this name could be found with old failures. Many principals have no such row, so not
            // finding one is a success.
            rc = mdb_del(txn, db->shared_env->lockout, &k, nullptr);
            return rc == MDB_NOTFOUND ? 0 : rc;
        });
    });
}

riv5_error_code m_rename_principal(riv5_context ctx, void *modctx, riv5_const_principal from,
                                   riv5_const_principal to, riv5_db_entry *entry)
{
    return guard([&]() -> riv5_error_code {
        Db *db = as_db(modctx);
        riv5_error_code code = writable(ctx, db);
        if (code != 0)
            return code;
        std::string kfrom, kto;
        code = unparse(ctx, from, kfrom);
        if (code == 0)
            code = unparse(ctx, to, kto);
        if (code == 0)
            code = check_name(ctx, kto);
        if (code != 0)
            return code;
        std::vector<uint8_t> rec;
        code = encode_principal(entry, rec);
        if (code != 0)
            return code;
        WriteLock wl(db);
        code = wl.take_and_open(ctx);
        if (code != 0)
            return code;
        return write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &err) {
            // Both tests run inside the write transaction, so no other writer can create the
            // target or delete the source before the change. An existing target gives
            // RIV5_KDB_INUSE even when the source is missing, and renaming a principal to its own
            // name gives the same.
            MDB_val kf = val(kfrom), kt = val(kto), v;
            int rc = mdb_get(txn, db->shared_env->principal, &kt, &v);
            if (rc == 0) {
                err = RIV5_KDB_INUSE;
                return 0;
            }
            if (rc != MDB_NOTFOUND)
                return rc;
            rc = mdb_get(txn, db->shared_env->principal, &kf, &v);
            if (rc == MDB_NOTFOUND) {
                err = RIV5_KDB_NOENTRY;
                return 0;
            }
            if (rc != 0)
                return rc;
            // The attributes are copied out before the deletes, which may invalidate v. They move
            // to the new name as they were stored; the lockout fields of entry are not used.
            Lockout l;
            if (mdb_get(txn, db->shared_env->lockout, &kf, &v) == 0)
                decode_lockout(span(v), l);
            if ((rc = mdb_del(txn, db->shared_env->principal, &kf, nullptr)) != 0)
                return rc;
            rc = mdb_del(txn, db->shared_env->lockout, &kf, nullptr);
            if (rc != 0 && rc != MDB_NOTFOUND)
                return rc;
            MDB_val nv = val(rec);
            if ((rc = mdb_put(txn, db->shared_env->principal, &kt, &nv, 0)) != 0)
                return rc;
            return store_lockout(txn, db, kt, l);
        });
    });
}

// Walks one named database in short read transactions, so the callback may write. With
// `extra`, the record of the same key in that database comes along (empty when absent).
struct Item {
    // The pointer and both spans lead into the Batch that made the item and are valid until it is
    // cleared or added to.
    const char *name;  // NUL-terminated
    std::span<const uint8_t> bytes;
    std::span<const uint8_t> extra;
};

// The records of one batch, copied out of the read transaction into one buffer (zeroed when
// done with, as the records hold key data).
class Batch {
public:
    ~Batch() { clear(); }
    // The bytes are wiped before the vector lets go of them. buf_.clear() alone would leave them
    // in memory. The capacity is kept, so walk can fill the same buffer again for the next batch.
    void clear()
    {
        if (!buf_.empty())
            riv5int_zap(buf_.data(), buf_.size());
        buf_.clear();
        spans_.clear();
    }
    void add(std::string_view name, std::span<const uint8_t> bytes,
             std::span<const uint8_t> extra)
    {
        Spans sp;
        sp.name = put(name.data(), name.size(), true);
        sp.bytes = put(bytes.data(), bytes.size(), false);
        sp.extra = put(extra.data(), extra.size(), false);
        spans_.push_back(sp);
    }
    size_t size() const { return spans_.size(); }
    Item operator[](size_t i) const
    {
        const Spans &sp = spans_[i];
        return Item{reinterpret_cast<const char *>(buf_.data() + sp.name.first),
                    std::span<const uint8_t>(buf_.data() + sp.bytes.first, sp.bytes.second),
                    std::span<const uint8_t>(buf_.data() + sp.extra.first, sp.extra.second)};
    }

private:
    using Range = std::pair<size_t, size_t>;
    // Offsets and lengths, not pointers, because buf_ may move each time it grows. Item pointers
    // are formed only when an element is asked for.
    struct Spans {
        Range name, bytes, extra;
    };
    // Appends the bytes and returns where they start and how long they are, without the
    // terminator. The name ab in an empty buffer gives {0, 2} and takes three bytes, so the record
    // begins at 3. An absent extra record gives length 0, which the reader sees as an empty span.
    Range put(const void *p, size_t n, bool nul)
    {
        size_t at = buf_.size();
        const uint8_t *b = static_cast<const uint8_t *>(p);
        if (n > 0)
            buf_.insert(buf_.end(), b, b + n);
        if (nul)
            buf_.push_back(0);
        return Range{at, n};
    }
    std::vector<uint8_t> buf_;
    std::vector<Spans> spans_;
};

// Reads a batch inside the inner block, then runs decode and call for each copied record after the
// block has ended its transaction. Any non-zero code from either stops the walk and is returned.
// Records the callback adds behind the resume key are not visited, while ones further on may be.
template <typename Decode, typename Call>
riv5_error_code walk(riv5_context ctx, Db *db, MDB_dbi Env::*which, MDB_dbi Env::*extra,
                     const char *match, Decode &&decode, Call &&call)
{
    std::string resume, name;
    bool first = true;
    Batch batch;
    for (;;) {
        batch.clear();
        bool more = false;
        {
            ReadTxn txn(db);
            // Each batch begins afresh, since the callback may have taken long enough for the file
            // to be replaced. The walk then goes on in the new file from the same key, so which
            // and extra are member pointers, resolved against the current environment each time.
            riv5_error_code code = begin_read(ctx, db, txn);
            if (code != 0)
                return code;
            MDB_cursor *cur = nullptr;
            int rc = mdb_cursor_open(txn.get(), (*db->shared_env).*which, &cur);
            if (rc != 0)
                return report(ctx, rc);
            MDB_val k = val(resume), v;
            rc = mdb_cursor_get(cur, &k, &v, first ? MDB_FIRST : MDB_SET_RANGE);
            // The resume key was handled in the last batch and is stepped over. If the callback
            // deleted it, MDB_SET_RANGE already stands on the next greater key, and a further step
            // would lose that record.
            if (rc == 0 && !first &&
                std::string_view(static_cast<char *>(k.mv_data), k.mv_size) == resume)
                rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            size_t seen = 0;
            // seen counts the records passed over as well as those that match, so a pattern with
            // few matches does not keep the snapshot open across the whole database.
            while (rc == 0 && seen < kBatch) {
                name.assign(static_cast<char *>(k.mv_data), k.mv_size);
                seen++;
                resume = name;
                more = true;
                if (match == nullptr || fnmatch(match, name.c_str(), 0) == 0) {
                    std::span<const uint8_t> es;
                    MDB_val ev;
                    if (extra != nullptr &&
                        mdb_get(txn.get(), (*db->shared_env).*extra, &k, &ev) == 0)
                        es = span(ev);
                    batch.add(name, span(v), es);
                }
                rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            }
            mdb_cursor_close(cur);
            if (rc != 0 && rc != MDB_NOTFOUND)
                return report(ctx, rc);
            // The end was reached, so no further batch is read. With 250 records the walk takes
            // three batches; with exactly 100 the step after the last one already reports the end,
            // and one batch is enough.
            if (rc == MDB_NOTFOUND)
                more = false;
        }
        first = false;
        for (size_t i = 0; i < batch.size(); i++) {
            riv5_error_code r = decode(batch[i]);
            if (r == 0)
                r = call();
            if (r != 0)
                return r;
        }
        if (!more)
            return 0;
    }
}

// Gives each matching principal to func together with its lockout attributes. The entry is freed
// after the call, so func must copy what it wants to keep.
riv5_error_code m_iterate(riv5_context ctx, void *modctx, const char *match,
                          riv5_error_code (*func)(riv5_pointer, riv5_db_entry *),
                          riv5_pointer arg, riv5_flags)
{
    return guard([&]() -> riv5_error_code {
        Db *db = as_db(modctx);
        riv5_db_entry *cur = nullptr;
        // Frees the entry that is current when the walk ends early or an exception passes through.
        // It holds a reference to cur, not a copy, so it sees the value cur has at that moment;
        // cur is therefore reset after each free.
        struct Free {
            riv5_db_entry *&e;
            ~Free() { riv5_db_free_principal(nullptr, e); }
        } hold{cur};
        return walk(
            ctx, db, &Env::principal, &Env::lockout, match,
            [&](const Item &it) -> riv5_error_code {
                riv5_db_free_principal(ctx, cur);
                cur = nullptr;
                riv5_error_code code = decode_principal(it.bytes, &cur);
                if (code != 0) {
                    riv5_set_error_message(ctx, code, _("Stored record of %s cannot be read"),
                                           it.name);
                    return code;
                }
                Lockout l;
                if (!it.extra.empty() && decode_lockout(it.extra, l) == 0) {
                    cur->last_success = static_cast<riv5_timestamp>(l.last_success);
                    cur->last_failed = static_cast<riv5_timestamp>(l.last_failed);
                    cur->fail_auth_count = l.fail_auth_count;
                }
                return 0;
            },
            [&]() -> riv5_error_code {
                riv5_error_code r = func(arg, cur);
                riv5_db_free_principal(ctx, cur);
                cur = nullptr;
                return r;
            });
    });
}

// Writes the lockout attributes of each named principal in one write transaction. A principal
// not stored is an error, or is skipped when skip_missing.
riv5_error_code put_lockout_rows(riv5_context ctx, void *modctx,
                                 const riv5int_lockout_update *updates, size_t count,
                                 bool skip_missing)
{
    return guard([&]() -> riv5_error_code {
        if (count == 0)
            return 0;
        Db *db = as_db(modctx);
        riv5_error_code code = writable(ctx, db);
        if (code != 0)
            return code;
        // Sized once and not grown afterwards, because a copied Name would share its string with
        // the first one. The names are unparsed before any transaction starts and are reused if
        // the transaction has to be repeated.
        std::vector<Name> keys(count);
        for (size_t i = 0; i < count; i++) {
            code = keys[i].unparse(ctx, updates[i].princ);
            if (code == 0 && keys[i].view().size() > RIV5_KDB_MAX_NAME_LENGTH)
                code = check_name(ctx, std::string(keys[i].view()));
            if (code != 0)
                return code;
        }
        // No database lock is taken here: the write transaction itself looks for the
        // superseded mark, and a promote or destroy sets that mark in a write transaction of
        // its own before it replaces the file, so this write either lands before the mark or
        // sees it and goes to the file at the path.
        for (Check check = Check::mark;; check = Check::by_path) {
            // The loop runs at most twice. The first pass trusts the open environment; if the mark
            // is found, the second compares the path and then writes without looking at the mark,
            // so a stale one cannot block the update.
            code = ensure(ctx, db, check);
            if (code != 0)
                return code;
            bool marked = false;
            code = write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &err) {
                if (check == Check::mark && db->shared_env->superseded(txn, true)) {
                    marked = true;
                    err = RIV5_KDB_INTERNAL_ERROR;  // aborts the transaction; not returned
                    return 0;
                }
                for (size_t i = 0; i < count; i++) {
                    MDB_val k = val(keys[i].view()), v;
                    int rc = mdb_get(txn, db->shared_env->principal, &k, &v);
                    // Only the batch operation skips missing principals. For m_put_lockout the
                    // missing record becomes the error, and the transaction is dropped. In both
                    // cases no row is written for a principal that is not stored.
                    if (rc == MDB_NOTFOUND && skip_missing)
                        continue;  // deleted meanwhile
                    if (rc != 0)
                        return rc;
                    Lockout l;
                    l.last_success = static_cast<uint32_t>(updates[i].last_success);
                    l.last_failed = static_cast<uint32_t>(updates[i].last_failed);
                    l.fail_auth_count = updates[i].fail_auth_count;
                    rc = store_lockout(txn, db, k, l);
                    if (rc != 0)
                        return rc;
                }
                return 0;
            });
            if (!marked)
                return code;
        }
    });
}

riv5_error_code m_put_lockout(riv5_context ctx, void *modctx, riv5_const_principal princ,
                              riv5_timestamp ls, riv5_timestamp lf, riv5_kvno count)
{
    riv5int_lockout_update u{const_cast<riv5_principal>(princ), ls, lf, count};
    return put_lockout_rows(ctx, modctx, &u, 1, false);
}

// One transaction for the whole list, so any error other than a missing principal leaves none of
// the updates stored.
riv5_error_code m_put_lockouts(riv5_context ctx, void *modctx,
                               const riv5int_lockout_update *updates, size_t count)
{
    return put_lockout_rows(ctx, modctx, updates, count, true);
}

// ---- policies ----------------------------------------------------------------------------

riv5_error_code check_policy_name(riv5_context ctx, const char *name)
{
    // A policy name must be non-empty, free of the six ASCII white space characters and within the
    // length limit for names. This applies when a policy is stored; lookups and deletes only test
    // for null, empty or too long.
    if (name == nullptr || *name == '\0') {
        riv5_set_error_message(ctx, EINVAL, _("Empty policy name"));
        return EINVAL;
    }
    for (const char *p = name; *p; p++)
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
            riv5_set_error_message(ctx, EINVAL, _("Policy name \"%s\" contains white space"),
                                   name);
            return EINVAL;
        }
    return check_name(ctx, name);
}

// Serves both creating and changing a policy, with create deciding which state of the key is an
// error: an existing one gives RIV5_KDB_INUSE, a missing one on change gives RIV5_KDB_NOENTRY. The
// test and the put share a write transaction, so two creators cannot both succeed.
riv5_error_code store_policy(riv5_context ctx, Db *db, riv5_db_policy *p, bool create)
{
    riv5_error_code code = writable(ctx, db);
    if (code == 0)
        code = check_policy_name(ctx, p->name);
    if (code != 0)
        return code;
    std::vector<uint8_t> rec;
    code = encode_policy(p, rec);
    if (code != 0)
        return code;
    WriteLock wl(db);
    code = wl.take_and_open(ctx);
    if (code != 0)
        return code;
    std::string key = p->name;
    return write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &err) {
        MDB_val k = val(key), v;
        int rc = mdb_get(txn, db->shared_env->policy, &k, &v);
        if (rc != 0 && rc != MDB_NOTFOUND)
            return rc;
        if (create && rc == 0) {
            err = RIV5_KDB_INUSE;
            return 0;
        }
        if (!create && rc == MDB_NOTFOUND) {
            err = RIV5_KDB_NOENTRY;
            return 0;
        }
        MDB_val nv = val(rec);
        return mdb_put(txn, db->shared_env->policy, &k, &nv, 0);
    });
}

riv5_error_code m_create_policy(riv5_context ctx, void *modctx, riv5_db_policy *p)
{
    return guard([&] { return store_policy(ctx, as_db(modctx), p, true); });
}

riv5_error_code m_put_policy(riv5_context ctx, void *modctx, riv5_db_policy *p)
{
    return guard([&] { return store_policy(ctx, as_db(modctx), p, false); });
}

riv5_error_code m_get_policy(riv5_context ctx, void *modctx, const char *name,
                             riv5_db_policy **out)
{
    return guard([&]() -> riv5_error_code {
        Db *db = as_db(modctx);
        *out = nullptr;
        // No policy can be stored under such a name, so the answer is not found and not an invalid
        // argument. *out is null by then, as it is on each return before the decoding.
        if (name == nullptr || strlen(name) > RIV5_KDB_MAX_NAME_LENGTH || *name == '\0')
            return RIV5_KDB_NOENTRY;
        ReadTxn txn(db);
        riv5_error_code code = begin_read(ctx, db, txn);
        if (code != 0)
            return code;
        std::string key = name;
        MDB_val k = val(key), v;
        int rc = mdb_get(txn.get(), db->shared_env->policy, &k, &v);
        if (rc != 0)
            return report(ctx, rc);
        // Decoding happens while the transaction is open, since v points into the snapshot.
        return decode_policy(span(v), key, out);
    });
}

riv5_error_code m_delete_policy(riv5_context ctx, void *modctx, const char *name)
{
    return guard([&]() -> riv5_error_code {
        Db *db = as_db(modctx);
        riv5_error_code code = writable(ctx, db);
        if (code != 0)
            return code;
        if (name == nullptr || strlen(name) > RIV5_KDB_MAX_NAME_LENGTH || *name == '\0')
            return RIV5_KDB_NOENTRY;
        WriteLock wl(db);
        code = wl.take_and_open(ctx);
        if (code != 0)
            return code;
        std::string key = name;
        // A policy that is not stored shows up as MDB_NOTFOUND from mdb_del, which write_txn
        // passes to report. Principals that still name the policy are not looked at here.
        return write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &) {
            MDB_val k = val(key);
            return mdb_del(txn, db->shared_env->policy, &k, nullptr);
        });
    });
}

riv5_error_code m_iter_policy(riv5_context ctx, void *modctx, const char *match,
                              riv5_error_code (*func)(riv5_pointer, riv5_db_policy *),
                              riv5_pointer arg)
{
    return guard([&]() -> riv5_error_code {
        Db *db = as_db(modctx);
        riv5_db_policy *cur = nullptr;
        // As in m_iterate, releases the policy left in cur when the walk stops early.
        struct Free {
            riv5_db_policy *&p;
            ~Free() { riv5_db_free_policy(nullptr, p); }
        } hold{cur};
        // The pattern * matches every name, so it is turned into no pattern and walk leaves out
        // the fnmatch call for each record.
        if (match != nullptr && strcmp(match, "*") == 0)
            match = nullptr;
        return walk(
            ctx, db, &Env::policy, nullptr, match,
            [&](const Item &it) -> riv5_error_code {
                riv5_db_free_policy(ctx, cur);
                cur = nullptr;
                // The policy's name is passed separately because it is the key of the record.
                return decode_policy(it.bytes, it.name, &cur);
            },
            [&]() -> riv5_error_code {
                riv5_error_code r = func(arg, cur);
                riv5_db_free_policy(ctx, cur);
                cur = nullptr;
                return r;
            });
    });
}

// Returns zero for each ticket request, so this module adds no restriction of its own.
riv5_error_code m_check_policy_tgs(riv5_context, void *, struct _riv5_kdc_req *,
                                   riv5_db_entry *, struct _riv5_ticket *, const char **,
                                   riv5_pa_data ***)
{
    return 0;
}

}  // namespace

}  // namespace kdb::lmdb

namespace kdb {

// The entries are matched by position, so their order must follow the declaration of
// riv5_kdb_module_ops. The lockout and delegation hooks are shared functions from namespace kdb,
// and the two null entries are operations this module does not provide.
const riv5_kdb_module_ops lmdb_module_ops = {
    RIV5_KDB_MODULE_VERSION,
    "lmdb",
    lmdb::m_open,
    lmdb::m_close,
    lmdb::m_create,
    lmdb::m_destroy,
    lmdb::m_promote,
    lmdb::m_refresh,
    lmdb::m_lock,
    lmdb::m_unlock,
    lmdb::m_get_principal,
    lmdb::m_put_principal,
    lmdb::m_delete_principal,
    lmdb::m_rename_principal,
    lmdb::m_iterate,
    lmdb::m_put_lockout,
    lmdb::m_create_policy,
    lmdb::m_get_policy,
    lmdb::m_put_policy,
    lmdb::m_delete_policy,
    lmdb::m_iter_policy,
    lockout_check_as,
    lockout_audit_as,
    lmdb::m_check_policy_tgs,
    delegation_check,
    nullptr,
    nullptr,
    lmdb::m_put_lockouts,
};

}  // namespace kdb
