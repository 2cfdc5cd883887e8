// The LMDB module: open, create, destroy, promote, close, refresh and the database lock.
#include "lmdb/module_int.h"

namespace kdb::lmdb {

// Carries a database handle from opening or creation through locking and promotion to close, and
// removes databases. Open, create and destroy first build an unopened Db from the arguments and
// configuration, then deal with the lock file before the environment. Open and create give the
// finished Db to the caller as modctx; later calls work on that pointer until close deletes it.
// Promote marks the live environment superseded and renames the temporary files over the live
// ones, so handles still on the old file find out that they must reopen by path.
riv5_error_code make_db(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args,
                        std::unique_ptr<Db> &db, Args &a)
{
    riv5_error_code code = parse_args(ctx, db_args, a);
    if (code != 0)
        return code;
    db = std::make_unique<Db>();
    db->stem = stem_of(ctx, conf, a);
    db->temporary = a.temporary;
    // ensure, m_lock, m_unlock and m_refresh compare this with the running process to notice a
    // fork.
    db->pid = getpid();
    read_settings(ctx, conf, db->settings);
    return 0;
}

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
        // Checked before the lock file is touched, so a mistyped name ends here with the errno of
        // stat.
        if (stat(db->data_path().c_str(), &st) != 0) {
            int e = errno;
            set_why(ctx, e, db->data_path(), "");
            return e;
        }
        int e = db->lock.open(db->lock_path(), true);
        if (e != 0) {
            set_why(ctx, e, db->lock_path(), "");
            return e;
        }
        // Until this succeeds the unique_ptr still owns the Db, so each early return frees it;
        // release then passes ownership to the caller.
        code = open_env(ctx, db.get(), false);
        if (code != 0)
            return code;
        *modctx = db.release();
        return 0;
    });
}

// Sets any when at least one file was removed and never clears it, so the caller must start it at
// false. A file that is absent is passed over.
void unlink_set(const std::string &base, bool *any)
{
    for (const char *suffix : {".mdb", ".mdb-lock", ".lock"}) {
        std::string p = base + suffix;
        if (unlink(p.c_str()) == 0)
            *any = true;
    }
}

// A rename or a new file survives a crash only once its directory is synced. "/var/db/p.mdb" syncs
// "/var/db", "/p.mdb" syncs "/", and "p.mdb" syncs ".".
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
        // Files left under the temporary name by an earlier run would otherwise make the stat
        // below fail the create with EEXIST.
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
        // The environment is dropped before its files are unlinked. EEXIST is the exception: the
        // files then belong to another database, so they stay.
        if (code != 0) {
            db->drop_env();
            bool any = false;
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
        // A lock file without a data file still counts, so the remains of a half-removed database
        // are locked and cleared too.
        if (exists || stat(db->lock_path().c_str(), &st) == 0) {
            int e = db->lock.open(db->lock_path(), false);
            if (e == 0) {
                code = db->lock.lock(RIV5_DB_LOCKMODE_EXCLUSIVE, kLockWaitMs);
                if (code != 0)
                    return code;
            }
        }
        // The mark goes in while the data file is still at its path. Processes that have the file
        // mapped keep it after the unlink, and the mark is what tells them to look at the path
        // again.
        std::shared_ptr<Env> old;
        if (exists)
            old = mark_superseded(db->data_path(), db->settings);
        bool any = false;
        unlink_set(db->base(), &any);
        old.reset();
        db->lock.close();
        // Nothing was unlinked, so there was no database under this name, not even a stray lock
        // file.
        if (!any) {
            riv5_set_error_message(ctx, ENOENT, _("Database %s does not exist"),
                                   db->data_path().c_str());
            return ENOENT;
        }
        fsync_dir(db->data_path());
        return 0;
    });
}

// Copies lockout rows from the live database into the temporary one, for principals that the
// temporary one also holds. m_promote calls it with the write lock of the temporary database
// taken.
riv5_error_code merge_nra(riv5_context ctx, Db *db)
{
    // A second handle on the same stem. It is not marked temporary, so its paths are those of the
    // live files.
    Db live;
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
    bool first = true;
    // With a batch size of 2 and rows a, b, c, the first pass copies a and b, the second resumes
    // at b, steps past it and copies c, and the third finds nothing after c and returns.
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
            // MDB_SET_RANGE lands on the first key at or after resume. If that is resume itself it
            // was copied already; if the row has since been deleted, the cursor is already on the
            // next one and must not move.
            if (rc == 0 && !first && std::string_view((char *)k.mv_data, k.mv_size) == resume)
                rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            while (rc == 0 && batch.size() < kBatch) {
                auto s = span(v);
                // Name and value are copied because LMDB's pointers are valid only until the read
                // transaction ends, and the write comes after that.
                batch.emplace_back(std::string((char *)k.mv_data, k.mv_size),
                                   std::vector<uint8_t>(s.begin(), s.end()));
                rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            }
            mdb_cursor_close(cur);
            if (rc != 0 && rc != MDB_NOTFOUND)
                return report(ctx, rc);
        }
        if (batch.empty())
            return 0;
        first = false;
        resume = batch.back().first;
        code = write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &) {
            for (auto &[name, bytes] : batch) {
                MDB_val k = val(name), v;
                int rc = mdb_get(txn, db->shared_env->principal, &k, &v);
                // The principal is not in the new database, so a lockout row for it would belong
                // to nobody.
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
        if (!db->temporary) {
            riv5_set_error_message(ctx, EINVAL, _("Only a temporary database can be promoted"));
            return EINVAL;
        }
        code = ensure(ctx, db);
        if (code != 0)
            return code;
        if (a.merge_nra) {
            WriteLock wl(db);
            code = wl.take();
            if (code == 0)
                code = merge_nra(ctx, db);
            if (code != 0)
                return code;
        }
        // This is the lock of the live database, apart from db->lock, which is on the temporary
        // one's lock file.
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
        // The reference is kept so that the mark can be taken back if a rename fails. It is null
        // when there was no live database to mark.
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
        // The live file stays in service, so its mark is cleared, and the handle goes back to the
        // temporary database it had before.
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
        // The old lock file goes while temporary is still true; clearing the flag then makes
        // lock_path() name the live lock file, which is opened next.
        db->lock.close();
        unlink((tmp + ".lock").c_str());
        db->temporary = false;
        e = db->lock.open(db->lock_path(), true);
        if (e != 0)
            return e;
        // Opened before the live lock is released, so no other promote can swap the file in
        // between.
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

riv5_error_code m_refresh(riv5_context ctx, void *modctx, const riv5_kdb_modconf *conf)
{
    Db *db = as_db(modctx);
    EnvSettings s;
    read_settings(ctx, conf, s);
    // Only nosync is taken over; a changed map size or reader count is read and dropped. A KDC
    // handle stays at nosync whatever the configuration says, as in open_env.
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
    if ((mode & ~known) != 0)
        return RIV5_KDB_BADLOCKMODE;
    if (db->readonly && (mode & (RIV5_DB_LOCKMODE_EXCLUSIVE | RIV5_DB_LOCKMODE_PERMANENT)))
        return RIV5_KDB_UNAUTH;
    // After a fork, ensure gives the child its own lock descriptor before any lock is taken on it.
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
    // The child has taken no lock of its own yet, so the descriptor inherited from the parent is
    // left alone.
    if (db->pid != getpid())
        return RIV5_KDB_NOTLOCKED;
    return db->lock.unlock();
}

}  // namespace kdb::lmdb
