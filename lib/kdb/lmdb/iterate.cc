// The LMDB module: walking the principals in short read transactions.
#include "lmdb/walk.h"

namespace kdb::lmdb {

// Passes the stored principals whose names match to a callback, with their lockout attributes
// filled in. walk drives two lambdas for each record: the first decodes the copied bytes into cur,
// the second hands cur to func, frees it and returns func's code, which ends the walk when not
// zero. cur thus holds one entry at a time, valid for func only during its call.
riv5_error_code m_iterate(riv5_context ctx, void *modctx, const char *match,
                          riv5_error_code (*func)(riv5_pointer, riv5_db_entry *),
                          riv5_pointer arg, riv5_flags)
{
    return guard([&]() -> riv5_error_code {
        Db *db = as_db(modctx);
        riv5_db_entry *cur = nullptr;
        EntryHold hold{cur};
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
                // An absent or undecodable lockout record is no error: the three fields stay as
                // decode_principal set them.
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

}  // namespace kdb::lmdb
