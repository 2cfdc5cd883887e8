// Internals of the database library shared by its files.
#ifndef KDB_INT_H
#define KDB_INT_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <riv5/kdb.h>
#include <riv5/kdb_err.h>
#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>
#include <riv5/rv5m_err.h>

#include "riv5int/barrier.h"
#include "riv5int/context.h"
#include "riv5int/i18n.h"
#include "riv5int/kdb_module.h"
#include "riv5int/support.h"

namespace kdb {

// Settings read from the profile for the default realm of a context.
struct DbConfig {
    std::string realm;
    std::string section;
    riv5_kdb_modconf modconf{};

    // Fills realm, section and the modconf callbacks. Code on failure.
    riv5_error_code load(riv5_context ctx);
    std::string get_string(riv5_context ctx, const char *name, const char *dflt) const;
    bool get_boolean(riv5_context ctx, const char *name, bool dflt) const;
    int get_integer(riv5_context ctx, const char *name, int dflt) const;
};

// The database handle kept in a context's DB slot.
struct DbHandle {
    const riv5_kdb_module_ops *ops = nullptr;
    void *modctx = nullptr;
    DbConfig config;
    int mode = 0;
    riv5_keylist_node *mkeys = nullptr;
    std::string mkey_name; // the master principal the list was loaded for
    bool disable_lockout = false;
    bool disable_last_success = false;
    // Between riv5_db_begin_audit_batch and riv5_db_end_audit_batch: the last-success writes
    // of successful AS requests, written together when the batch ends.
    bool audit_batch = false;
    std::vector<riv5int_lockout_update> pending;
};

// Writes the gathered last-success writes of h in one transaction and forgets them.
riv5_error_code flush_audit_batch(riv5_context ctx, DbHandle *h);

// The handle of ctx, created when absent (null only on allocation failure).
DbHandle *handle(riv5_context ctx);
// The handle of ctx when one exists, else null (never creates).
DbHandle *handle_if(riv5_context ctx);
// The handle with an open database, or null after setting RIV5_KDB_DBNOTINITED's message.
DbHandle *open_handle(riv5_context ctx, riv5_error_code *code);
void register_tables();

// Reloads the master-key list from the master entry with the newest loaded key, for an entry
// protected by a master key added since the list was loaded. True when the list changed.
bool refresh_mkeys(riv5_context ctx, DbHandle *h);

// Releases the master-key list (zeroing the keys).
void free_keylist(riv5_keylist_node *list);

// Module lookup for a db_library value.
riv5_error_code find_module(riv5_context ctx, const std::string &library,
                            const riv5_kdb_module_ops **ops);
extern const riv5_kdb_module_ops lmdb_module_ops;

// Entry helpers.
riv5_error_code validate_entry(riv5_context ctx, const riv5_db_entry *entry);
void sort_key_data(riv5_db_entry *entry);
void free_tl_list(riv5_tl_data *tl);
riv5_error_code copy_entry(riv5_context ctx, const riv5_db_entry *in, riv5_db_entry **out);
riv5_error_code copy_key_data(const riv5_key_data &in, riv5_key_data &out);

// Unparsed name of a principal as a string.
riv5_error_code unparse(riv5_context ctx, riv5_const_principal p, std::string &out);

// malloc copy of bytes plus a NUL (not counted); null on failure.
char *dup_bytes(const void *p, size_t n);

// The database library's error barrier.
template <typename F> riv5_error_code guard(F &&f) noexcept
{
    return riv5int::barrier<riv5_error_code>(RIV5_KDB_INTERNAL_ERROR, std::forward<F>(f));
}

// Frees the entry held in the variable at its end (a null one is left alone); the variable may
// be given a new entry meanwhile, the old one freed by whoever replaces it.
struct EntryHold {
    riv5_db_entry *&e;
    ~EntryHold() { riv5_db_free_principal(nullptr, e); }
};

// The one module-dispatch wrapper of the library's calls: the error barrier, the realm's open
// handle, then EINVAL unless args_ok, RIV5_PLUGIN_OP_NOTSUPP when the module leaves the
// operation out, and otherwise call(handle).
template <typename Op, typename Call>
riv5_error_code dispatch(riv5_context ctx, bool args_ok, Op riv5_kdb_module_ops::*op,
                         Call &&call) noexcept
{
    return guard([&]() -> riv5_error_code {
        riv5_error_code code;
        DbHandle *h = open_handle(ctx, &code);
        if (h == nullptr)
            return code;
        if (!args_ok)
            return EINVAL;
        if (h->ops->*op == nullptr)
            return RIV5_PLUGIN_OP_NOTSUPP;
        return call(h);
    });
}

}  // namespace kdb

#endif
