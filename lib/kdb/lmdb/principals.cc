// The LMDB module: reading, writing, deleting and renaming principals, and their lockout
// attributes.
#include "lmdb/module_int.h"

namespace kdb::lmdb {

// Keeps each principal as two rows under the same name: the encoded entry, and a small lockout row
// that can change without rewriting the entry. Reads fetch both rows in one transaction and merge
// them, with a shelf of ready entries for the KDC. Writers encode outside the transaction and then
// change both rows in one, so neither is left without the other's update. Lockout-only updates
// skip the database lock and rely on the superseded mark, retrying by path when they find it.
riv5_error_code read_entry(riv5_context ctx, Db *db, MDB_txn *txn, const Name &key,
                           riv5_db_entry **entry)
{
    MDB_val k = val(key.view()), v, lv{};
    int rc = mdb_get(txn, db->shared_env->principal, &k, &v);
    if (rc != 0)
        return report(ctx, rc);
    int lrc = mdb_get(txn, db->shared_env->lockout, &k, &lv);
    // No lockout row is normal: store_lockout removes the row when its values are zero.
    if (lrc != 0 && lrc != MDB_NOTFOUND)
        return report(ctx, lrc);
    // Stays empty when there is no row, so the shelf comparison also notices a lockout row that
    // appears or goes away.
    const std::span<const uint8_t> lock = lrc == 0 ? span(lv) : std::span<const uint8_t>();
    // A KDC reuses the entries it keeps while both records are byte for byte the same.
    if (db->kdc) {
        *entry = db->shelf.take(key.view(), span(v), lock);
        if (*entry != nullptr)
            return 0;
    }
    riv5_error_code code = decode_principal(span(v), entry);
    if (code != 0) {
        riv5_set_error_message(ctx, code, _("Stored record of %s cannot be read"), key.c_str());
        return code;
    }
    if (lrc == 0) {
        Lockout l;
        // The values of the lockout row replace whatever the decoded entry carried. If the row
        // cannot be decoded, the entry is returned with its own values.
        if (decode_lockout(lock, l) == 0) {
            (*entry)->last_success = static_cast<riv5_timestamp>(l.last_success);
            (*entry)->last_failed = static_cast<riv5_timestamp>(l.last_failed);
            (*entry)->fail_auth_count = l.fail_auth_count;
        }
    }
    // Offered only after the lockout values are filled in, since a later take returns the entry as
    // it is. The flag marks ticket-granting principals, such as "krbtgt/REALM@REALM".
    if (db->kdc)
        db->shelf.offer(key.view(), span(v), lock, key.view().starts_with("krbtgt/"), *entry);
    return 0;
}

riv5_error_code lookup(riv5_context ctx, Db *db, riv5_const_principal p,
                       riv5_db_entry **entry)
{
    Name key;
    riv5_error_code code = key.unparse(ctx, p);
    if (code != 0)
        return code;
    // check_name keeps longer names out of the database, so the answer is known without a
    // transaction.
    if (key.view().size() > RIV5_KDB_MAX_NAME_LENGTH)
        return RIV5_KDB_NOENTRY;
    ReadTxn txn(db);
    code = begin_read(ctx, db, txn);
    if (code != 0)
        return code;
    return read_entry(ctx, db, txn.get(), key, entry);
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
        // Only a missing entry leads to the second try; success and other errors return at once.
        if (code != RIV5_KDB_NOENTRY)
            return code;
        DbHandle *h = handle_if(ctx);
        riv5_principal target = nullptr;
        // A result other than 0 means there is no other name to try, and the caller gets the first
        // answer, not found.
        if (riv5int_kdb_enterprise_retry(ctx, search_for, flags,
                                         h != nullptr ? h->config.realm.c_str() : nullptr,
                                         &target) != 0)
            return RIV5_KDB_NOENTRY;
        // target is owned here and must be freed on each way out, including an exception from
        // lookup.
        std::unique_ptr<riv5_principal_data, void (*)(riv5_principal)> hold(
            target, [](riv5_principal p) { riv5_free_principal(nullptr, p); });
        return lookup(ctx, db, target, entry);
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

// Zero values are stored as no row at all, which read_entry treats the same way. Deleting a row
// that was never there therefore counts as success. Must run inside the caller's write
// transaction, so that the lockout row changes together with the principal.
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
        // The key and the record live outside the callback because MDB_val only points at their
        // bytes.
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
        Lockout given = lockout_of(entry);
        uint32_t mask = entry->mask;
        return locked_write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &) {
            MDB_val k = val(key), v;
            int rc = mdb_get(txn, db->shared_env->principal, &k, &v);
            if (rc != 0 && rc != MDB_NOTFOUND)
                return rc;
            bool is_new = rc == MDB_NOTFOUND;
            // Decoded into a copy before the first put, because LMDB's pointers into the map are
            // not valid after a write in the same transaction.
            Lockout stored;
            if (!is_new && mdb_get(txn, db->shared_env->lockout, &k, &v) == 0)
                decode_lockout(span(v), stored);
            // A new principal or a load takes the three values from the entry. Otherwise only
            // those named in the mask change: with 100, 200 and 3 stored, an entry of zeros and
            // only KADM5_FAIL_AUTH_COUNT set, the result is 100, 200 and 0.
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
            // If this fails, its code is returned and the put above is rolled back with it.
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
        return locked_write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &) {
            MDB_val k = val(key);
            int rc = mdb_del(txn, db->shared_env->principal, &k, nullptr);
            // An unknown principal stops here with MDB_NOTFOUND. For the lockout row below the
            // same code is no error, since many principals have none.
            if (rc != 0)
                return rc;
            rc = mdb_del(txn, db->shared_env->lockout, &k, nullptr);
            return rc == MDB_NOTFOUND ? 0 : rc;
        });
    });
}

// The new record comes from the caller's entry, not from the stored one; the stored record is only
// checked for existence. The lockout values do come from the database and move to the new name.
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
        return locked_write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &err) {
            MDB_val kf = val(kfrom), kt = val(kto), v;
            // Both names are checked before anything is deleted. The target comes first, so
            // renaming an existing principal to its own name gives RIV5_KDB_INUSE.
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
            // Read before the deletes, which would take the row away. Without a row it stays at
            // its defaults.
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
            // Lockout state follows the principal, so a rename does not reset its count of
            // failures.
            return store_lockout(txn, db, kt, l);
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
        // Answered before the read-only check, so an empty update succeeds on any handle.
        if (count == 0)
            return 0;
        Db *db = as_db(modctx);
        riv5_error_code code = writable(ctx, db);
        if (code != 0)
            return code;
        std::vector<Name> keys(count);
        // Names are resolved before the transaction, so one that is too long fails the call before
        // any row is written. The strings in keys must outlive the callback, which points at them.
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
            code = ensure(ctx, db, check);
            if (code != 0)
                return code;
            // Tells the abort caused by the mark from a real failure, since both come back as an
            // error code.
            bool marked = false;
            code = write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &err) {
                if (check == Check::mark && db->shared_env->superseded(txn, true)) {
                    marked = true;
                    err = RIV5_KDB_INTERNAL_ERROR;  // aborts the transaction; not returned
                    return 0;
                }
                // One transaction covers the batch, so an error on a later row also undoes the
                // earlier ones. If a principal is listed twice, the last update stays.
                for (size_t i = 0; i < count; i++) {
                    MDB_val k = val(keys[i].view()), v;
                    int rc = mdb_get(txn, db->shared_env->principal, &k, &v);
                    if (rc == MDB_NOTFOUND && skip_missing)
                        continue;  // deleted meanwhile
                    if (rc != 0)
                        return rc;
                    // The three values replace the row as a whole; unlike m_put_principal, no mask
                    // is used and nothing stored is kept.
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
    // The cast only fits the field's type; the principal is just read, to build the key.
    riv5int_lockout_update u{const_cast<riv5_principal>(princ), ls, lf, count};
    return put_lockout_rows(ctx, modctx, &u, 1, false);
}

riv5_error_code m_put_lockouts(riv5_context ctx, void *modctx,
                               const riv5int_lockout_update *updates, size_t count)
{
    // With a batch, a principal deleted since the update was gathered must not cost the others
    // their update, so it is skipped.
    return put_lockout_rows(ctx, modctx, updates, count, true);
}

}  // namespace kdb::lmdb
