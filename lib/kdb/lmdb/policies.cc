// The LMDB module: password policies.
#include "lmdb/walk.h"

namespace kdb::lmdb {

// Stores, reads, deletes and walks password policies, each kept as one encoded record under its
// name. Create and put share store_policy, which differs only in whether the name must be free or
// taken. Writers check the handle first and then work in a locked write transaction; the read
// decodes while its transaction is still open. Inside a write callback, a returned code is LMDB's
// own, while err carries a database error.
riv5_error_code check_policy_name(riv5_context ctx, const char *name)
{
    riv5_error_code code = riv5int_kdb_check_policy_name(ctx, name, 0);
    return code != 0 ? code : check_name(ctx, name);
}

riv5_error_code store_policy(riv5_context ctx, Db *db, riv5_db_policy *p, bool create)
{
    riv5_error_code code = writable(ctx, db);
    if (code == 0)
        code = check_policy_name(ctx, p->name);
    if (code != 0)
        return code;
    // Encoding happens before the transaction, so a policy that cannot be encoded fails without
    // taking the write lock.
    std::vector<uint8_t> rec;
    code = encode_policy(p, rec);
    if (code != 0)
        return code;
    std::string key = p->name;
    return locked_write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &err) {
        MDB_val k = val(key), v;
        int rc = mdb_get(txn, db->shared_env->policy, &k, &v);
        if (rc != 0 && rc != MDB_NOTFOUND)
            return rc;
        // Looking up and writing in one transaction means no other writer can add or remove the
        // name in between. Setting err and returning 0 aborts the transaction and gives err to the
        // caller.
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
        // LMDB refuses an empty key as a bad size, so such names are answered here as not found.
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
        // The value points into the memory map, so it is decoded before txn goes out of scope.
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
        std::string key = name;
        return locked_write_txn(ctx, db, [&](MDB_txn *txn, riv5_error_code &) {
            MDB_val k = val(key);
            // No lookup comes first: mdb_del itself returns MDB_NOTFOUND for an unknown name.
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
        // Holds a reference to cur, not a copy, so it frees whatever cur points to when the
        // function is left, also by an exception.
        struct Free {
            riv5_db_policy *&p;
            ~Free() { riv5_db_free_policy(nullptr, p); }
        } hold{cur};
        if (match != nullptr && strcmp(match, "*") == 0)
            match = nullptr;
        return walk(
            ctx, db, &Env::policy, nullptr, match,
            [&](const Item &it) -> riv5_error_code {
                // cur is still set here only if an earlier record was decoded but never handed to
                // func.
                riv5_db_free_policy(ctx, cur);
                cur = nullptr;
                return decode_policy(it.bytes, it.name, &cur);
            },
            [&]() -> riv5_error_code {
                // The policy is freed as soon as func returns, so func must copy what it wants to
                // keep. Its result goes back to walk.
                riv5_error_code r = func(arg, cur);
                riv5_db_free_policy(ctx, cur);
                cur = nullptr;
                return r;
            });
    });
}

}  // namespace kdb::lmdb
