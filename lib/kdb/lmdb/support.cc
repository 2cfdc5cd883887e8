// The LMDB module: arguments, settings, opening the environment and keeping it current,
// error reports and the checks every writer makes.
#include "lmdb/module_int.h"

namespace kdb::lmdb {

// Turns arguments and configuration into settings, and keeps a handle on the right file. ensure is
// the centre: it handles a fork and a replaced data file, reopening through open_env. begin_read
// calls it before each read and again when the transaction finds the superseded mark that
// mark_superseded set. The remaining helpers turn LMDB codes into database errors and hold the
// checks writers make first.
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

void set_why(riv5_context ctx, riv5_error_code code, const std::string &path,
             const std::string &why)
{
    if (code == 0)
        return;
    // Positive codes are taken as errno values and get the system's text; others get the path
    // alone unless why explains them.
    if (why.empty() && code > 0)
        riv5_set_error_message(ctx, code, "%s: %s", path.c_str(), strerror(code));
    else if (why.empty())
        riv5_set_error_message(ctx, code, "%s", path.c_str());
    else
        riv5_set_error_message(ctx, code, "%s: %s", path.c_str(), why.c_str());
}

void read_settings(riv5_context ctx, const riv5_kdb_modconf *conf, EnvSettings &s)
{
    int mib = conf->get_integer(ctx, conf, "mapsize", 128);
    if (mib < 1)
        mib = 128;
    // The setting is in MiB: 128 becomes 134217728 bytes. The cast comes before the shift because
    // 4096 << 20 does not fit in a 32-bit int.
    s.mapsize = size_t(mib) << 20;
    int readers = conf->get_integer(ctx, conf, "max_readers", 126);
    s.max_readers = readers > 0 ? static_cast<unsigned>(readers) : 126;
    s.nosync = conf->get_boolean(ctx, conf, "nosync", 0) != 0;
}

// The first source that answers wins: the dbname argument, the module's database_name, the realm's
// name in the profile, and last the built-in default. Strings from the configuration calls are
// freed here after copying.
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
    db->drop_env();
    riv5_error_code code = acquire_env(db->data_path(), db->settings, create, why, db->shared_env);
    if (code != 0) {
        set_why(ctx, code, db->data_path(), why);
        return code;
    }
    // Set on each open, so a KDC keeps nosync after ensure has moved it to a new file.
    if (db->kdc)
        db->shared_env->set_nosync(true);
    return 0;
}

riv5_error_code ensure(riv5_context ctx, Db *db, Check check)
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
    // The quick way for most calls: the path is not looked at until the next check is due.
    // Check::by_path always goes on to compare the files.
    if (check == Check::mark && db->shared_env && db->shared_env->is_open() &&
        !db->shared_env->path_check_due())
        return 0;
    int err = 0;
    if (db->shared_env && db->shared_env->is_open() && db->shared_env->same_file(db->data_path(), &err))
        return 0;
    // The path is empty, so the database was destroyed or moved; the handle does not go on serving
    // the old file.
    if (err == ENOENT) {
        set_why(ctx, ENOENT, db->data_path(), "");
        return ENOENT;
    }
    if (err != 0)
        return err;
    // Replaced underneath: reopen while no promote can be half-way through its renames.
    bool relock = db->lock.held() == 0;
    if (relock) {
        int e = db->lock.open(db->lock_path(), true);
        if (e != 0)
            return e;
    }
    riv5_error_code code = db->lock.lock(RIV5_DB_LOCKMODE_SHARED, kLockWaitMs);
    if (code != 0)
        return code;
    code = open_env(ctx, db, false);
    db->lock.unlock();
    return code;
}

riv5_error_code report(riv5_context ctx, int rc)
{
    riv5_error_code code = map_error(rc);
    // A missing entry is an ordinary answer, so it leaves no message behind.
    if (code != 0 && code != RIV5_KDB_NOENTRY)
        riv5_set_error_message(ctx, code, "%s", mdb_strerror(rc));
    return code;
}

riv5_error_code begin_read(riv5_context ctx, Db *db, ReadTxn &txn)
{
    riv5_error_code code = ensure(ctx, db, Check::mark);
    if (code != 0)
        return code;
    int rc = txn.begin();
    if (rc != 0)
        return report(ctx, rc);
    // Looked up inside the read transaction, so the mark and the data come from the same snapshot.
    if (!db->shared_env->superseded(txn.get(), false))
        return 0;
    // Must end first, since ensure may drop the environment this transaction belongs to.
    txn.end();
    code = ensure(ctx, db, Check::by_path);
    if (code != 0)
        return code;
    // The mark is not tested again: if the path still leads to the same file, the replacement is
    // not in place yet and the old data is still current.
    rc = txn.begin();
    return rc != 0 ? report(ctx, rc) : 0;
}

// Returns null when there is no file, or when it cannot be opened or marked. Otherwise the caller
// gets the environment and can clear the mark again, as m_promote does after a failed rename.
std::shared_ptr<Env> mark_superseded(const std::string &path, const EnvSettings &s)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return nullptr;
    std::string why;
    std::shared_ptr<Env> env;
    if (acquire_env(path, s, false, why, env) != 0 || env->set_superseded(true) != 0)
        return nullptr;
    return env;
}

riv5_error_code check_name(riv5_context ctx, const std::string &name)
{
    // A name of exactly the maximum length passes. The message shows only its first 40 bytes.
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
    // Tests only how the handle was opened, not the permissions of the file.
    if (db->readonly) {
        riv5_set_error_message(ctx, RIV5_KDB_UNAUTH, _("The database is open read-only"));
        return RIV5_KDB_UNAUTH;
    }
    return 0;
}

}  // namespace kdb::lmdb
