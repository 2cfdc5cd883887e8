// Principal and policy entry points: checks, key ordering, the write lock and the update log
// around the module's stores.
#include "kdb_int.h"
#include "ulog/ulog_int.h"

namespace kdb {

namespace {

// Removes the database-argument elements from the entry; their texts go to the module.
riv5_error_code take_db_args(riv5_db_entry *e, std::vector<std::string> &args)
{
    // pp addresses the link that leads to the current element, either the list head or the
    // previous element's next field. Removal is then one assignment with no special case for the
    // head, and pp stays put so the following element is examined next.
    riv5_tl_data **pp = &e->tl_data;
    while (*pp != nullptr) {
        riv5_tl_data *t = *pp;
        if (t->tl_data_type != RIV5_TL_DB_ARGS) {
            pp = &t->tl_data_next;
            continue;
        }
        const char *c = reinterpret_cast<const char *>(t->tl_data_contents);
        size_t n = t->tl_data_length;
        // One trailing NUL is dropped if it was counted in the length: the 4 bytes "a=b\0" become
        // the 3-character text "a=b".
        if (n > 0 && c[n - 1] == '\0')
            n--;
        args.emplace_back(c != nullptr ? std::string(c, n) : std::string());
        *pp = t->tl_data_next;
        // The element is cut off from its successors first, so that free_tl_list releases this one
        // and not the rest of the entry's list.
        t->tl_data_next = nullptr;
        free_tl_list(t);
        e->n_tl_data--;
    }
    return 0;
}

// Write lock around one logical store (the module's lock; none for modules without one).
class StoreLock {
public:
    // Construction does not lock. The caller must call take() and check its result, since a
    // constructor has no way to return the error code.
    StoreLock(riv5_context ctx, DbHandle *h) : ctx_(ctx), h_(h) {}
    ~StoreLock()
    {
        // held_ is true only after a successful lock call, so a failed or unsupported lock is
        // never followed by an unlock.
        if (held_)
            h_->ops->unlock(ctx_, h_->modctx);
    }
    riv5_error_code take()
    {
        if (h_->ops->lock == nullptr)
            return 0;
        riv5_error_code code = h_->ops->lock(ctx_, h_->modctx, RIV5_DB_LOCKMODE_EXCLUSIVE);
        // A module may provide the function and still decline it. That counts as success with
        // held_ left false, the same as having no lock function.
        if (code == RIV5_PLUGIN_OP_NOTSUPP)
            return 0;
        held_ = code == 0;
        return code;
    }

private:
    riv5_context ctx_;
    DbHandle *h_;
    bool held_ = false;
};

// Whether the stored entry exists (for the update log's rule on non-replicated fields).
bool exists(riv5_context ctx, DbHandle *h, riv5_const_principal p)
{
    riv5_db_entry *old = nullptr;
    riv5_error_code code = h->ops->get_principal(ctx, h->modctx, p, 0, &old);
    riv5_db_free_principal(ctx, old);
    return code == 0;
}

// Salt computed from the old name, made explicit for the renamed entry.
riv5_error_code fix_salts(riv5_context ctx, riv5_db_entry *e, riv5_const_principal from)
{
    for (int i = 0; i < e->n_key_data; i++) {
        riv5_key_data &k = e->key_data[i];
        // Key data of version 1 has no salt slot, so it is treated as having the normal salt.
        riv5_int16 st = k.key_data_ver > 1 ? k.key_data_type[1] : RIV5_KDB_SALTTYPE_NORMAL;
        // The three types tested here are derived from the principal's name or realm, so after a
        // rename they would yield a different salt and password-derived keys would stop matching.
        // Other types do not need converting.
        if (st != RIV5_KDB_SALTTYPE_NORMAL && st != RIV5_KDB_SALTTYPE_NOREALM &&
            st != RIV5_KDB_SALTTYPE_ONLYREALM)
            continue;
        riv5_int16 type_out;
        riv5_data *salt = nullptr;
        // The salt must come from the old name. A failure at a later key leaves earlier keys
        // already converted, which is harmless to the database because the caller then discards
        // the entry unsaved.
        riv5_error_code code = riv5_dbe_compute_salt(ctx, &k, from, &type_out, &salt);
        if (code != 0)
            return code;
        riv5_octet *bytes = nullptr;
        // An empty salt is stored as a null pointer with length 0.
        if (salt->length > 0) {
            bytes = static_cast<riv5_octet *>(malloc(salt->length));
            if (bytes == nullptr) {
                riv5_free_data(ctx, salt);
                return ENOMEM;
            }
            memcpy(bytes, salt->data, salt->length);
        }
        // This test needs the old version number, so it has to run before key_data_ver is raised
        // to 2. Slot 1 holds an earlier salt only when the version was above 1.
        if (k.key_data_ver > 1 && k.key_data_contents[1] != nullptr)
            free(k.key_data_contents[1]);
        k.key_data_ver = 2;
        k.key_data_type[1] = RIV5_KDB_SALTTYPE_SPECIAL;
        k.key_data_length[1] = static_cast<riv5_ui_2>(salt->length);
        k.key_data_contents[1] = bytes;
        riv5_free_data(ctx, salt);
    }
    return 0;
}

}  // namespace

}  // namespace kdb

using namespace kdb;

extern "C" {

riv5_error_code riv5_db_get_principal(riv5_context ctx, riv5_const_principal search_for,
                                      unsigned int flags, riv5_db_entry **entry)
{
    return guard([&]() -> riv5_error_code {
        if (entry == nullptr || search_for == nullptr)
            return EINVAL;
        *entry = nullptr;
        return dispatch(ctx, true, &riv5_kdb_module_ops::get_principal, [&](DbHandle *h) {
            return h->ops->get_principal(ctx, h->modctx, search_for, flags, entry);
        });
    });
}

riv5_error_code riv5_db_put_principal(riv5_context ctx, riv5_db_entry *entry)
{
    auto op = [&](DbHandle *h) -> riv5_error_code {
        riv5_error_code code;
        if ((code = validate_entry(ctx, entry)) != 0)
            return code;
        sort_key_data(entry);
        std::vector<std::string> args;
        take_db_args(entry, args);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        StoreLock lock(ctx, h);
        if ((code = lock.take()) != 0)
            return code;
        UlogPending pending;
        if (ulog_wants_update(ctx)) {
            bool is_new = !exists(ctx, h, entry->princ);
            code = ulog_add_update(ctx, entry, entry->princ, false, is_new, pending);
            if (code != 0)
                return code;
        }
        code = h->ops->put_principal(ctx, h->modctx, entry, argv.data());
        ulog_finish_update(ctx, pending, code == 0);
        return code;
    };
    return dispatch(ctx, true, &riv5_kdb_module_ops::put_principal, op);
}

riv5_error_code riv5_db_delete_principal(riv5_context ctx, riv5_const_principal princ)
{
    auto op = [&](DbHandle *h) -> riv5_error_code {
        riv5_error_code code;
        StoreLock lock(ctx, h);
        if ((code = lock.take()) != 0)
            return code;
        UlogPending pending;
        if (ulog_wants_update(ctx)) {
            if (!exists(ctx, h, princ))
                return RIV5_KDB_NOENTRY;
            code = ulog_add_update(ctx, nullptr, princ, true, false, pending);
            if (code != 0)
                return code;
        }
        code = h->ops->delete_principal(ctx, h->modctx, princ);
        ulog_finish_update(ctx, pending, code == 0);
        return code;
    };
    return dispatch(ctx, princ != nullptr, &riv5_kdb_module_ops::delete_principal, op);
}

riv5_error_code riv5_db_rename_principal(riv5_context ctx, riv5_const_principal from,
                                         riv5_const_principal to)
{
    auto op = [&](DbHandle *h) -> riv5_error_code {
        riv5_error_code code;
        StoreLock lock(ctx, h);
        if ((code = lock.take()) != 0)
            return code;
        riv5_db_entry *e = nullptr;
        code = h->ops->get_principal(ctx, h->modctx, from, 0, &e);
        if (code != 0)
            return code;
        EntryHold hold{e};
        if (exists(ctx, h, to))
            return RIV5_KDB_INUSE;
        if ((code = fix_salts(ctx, e, from)) != 0)
            return code;
        riv5_principal copy = nullptr;
        if ((code = riv5_copy_principal(ctx, to, &copy)) != 0)
            return code;
        riv5_free_principal(ctx, e->princ);
        e->princ = copy;
        bool log = ulog_wants_update(ctx);
        UlogPending pending;
        if (log && (code = ulog_add_update(ctx, nullptr, from, true, false, pending)) != 0)
            return code;
        code = h->ops->rename_principal(ctx, h->modctx, from, to, e);
        ulog_finish_update(ctx, pending, code == 0);
        if (code != 0 || !log)
            return code;
        UlogPending second;
        e->mask |= KADM5_LOAD;
        if (ulog_add_update(ctx, e, to, false, true, second) == 0)
            ulog_finish_update(ctx, second, true);
        return 0;
    };
    return dispatch(ctx, from != nullptr && to != nullptr, &riv5_kdb_module_ops::rename_principal, op);
}

riv5_error_code riv5_db_iterate(riv5_context ctx, const char *match_expr,
                                riv5_error_code (*func)(riv5_pointer, riv5_db_entry *),
                                riv5_pointer arg, riv5_flags iterflags)
{
    return dispatch(ctx, func != nullptr, &riv5_kdb_module_ops::iterate, [&](DbHandle *h) {
        return h->ops->iterate(ctx, h->modctx, match_expr, func, arg, iterflags);
    });
}

riv5_error_code riv5_db_create_policy(riv5_context ctx, riv5_db_policy *policy)
{
    return dispatch(ctx, policy != nullptr, &riv5_kdb_module_ops::create_policy, [&](DbHandle *h) {
        return h->ops->create_policy(ctx, h->modctx, policy);
    });
}

riv5_error_code riv5_db_get_policy(riv5_context ctx, const char *name, riv5_db_policy **policy)
{
    return dispatch(ctx, policy != nullptr, &riv5_kdb_module_ops::get_policy, [&](DbHandle *h) {
        *policy = nullptr;
        return h->ops->get_policy(ctx, h->modctx, name, policy);
    });
}

riv5_error_code riv5_db_put_policy(riv5_context ctx, riv5_db_policy *policy)
{
    return dispatch(ctx, policy != nullptr, &riv5_kdb_module_ops::put_policy, [&](DbHandle *h) {
        return h->ops->put_policy(ctx, h->modctx, policy);
    });
}

riv5_error_code riv5_db_delete_policy(riv5_context ctx, const char *name)
{
    return dispatch(ctx, true, &riv5_kdb_module_ops::delete_policy, [&](DbHandle *h) {
        return h->ops->delete_policy(ctx, h->modctx, name);
    });
}

riv5_error_code riv5_db_iter_policy(riv5_context ctx, const char *match_expr,
                                    riv5_error_code (*func)(riv5_pointer, riv5_db_policy *),
                                    riv5_pointer arg)
{
    return dispatch(ctx, func != nullptr, &riv5_kdb_module_ops::iter_policy, [&](DbHandle *h) {
        return h->ops->iter_policy(ctx, h->modctx, match_expr, func, arg);
    });
}

}  // extern "C"
