// The per-context database handle and the open/create/destroy/promote/close entry points.
#include "kdb_int.h"

#include <dlfcn.h>
#include <fnmatch.h>

#include <mutex>
#include <string_view>

namespace kdb {

// Called by release_handle when a context gives up its handle.
void ktkdb_forget(riv5_context ctx);

// Returns a malloc'd copy of n bytes plus a terminator, so the result works both as counted data
// and as a C string. A null p is allowed when n is 0, and bytes after an embedded NUL are kept.
// The caller frees it.
char *dup_bytes(const void *p, size_t n)
{
    char *out = static_cast<char *>(malloc(n + 1));
    if (out == nullptr)
        return nullptr;
    if (n > 0)
        memcpy(out, p, n);
    out[n] = '\0';
    return out;
}

void register_tables()
{
    // A function-local static: after the first call only its guard is looked at.
    static const bool registered = [] {
        // Runs once per process, even when two threads make the first call at the same time.
        riv5int_init_error_tables();
        initialize_rivd_error_table();
        return true;
    }();
    (void)registered;
}

// Wipes each key and then the node around it, since the node holds the key's description. The next
// link has to be read before the wipe.
void free_keylist(riv5_keylist_node *list)
{
    while (list != nullptr) {
        riv5_keylist_node *next = list->next;
        if (list->keyblock.contents != nullptr) {
            riv5int_zap(list->keyblock.contents, list->keyblock.length);
            free(list->keyblock.contents);
        }
        riv5int_zap(list, sizeof(*list));
        free(list);
        list = next;
    }
}

namespace {

void close_module(riv5_context ctx, DbHandle *h)
{
    // Nothing gathered is lost with the module.
    (void)flush_audit_batch(ctx, h);
    h->audit_batch = false;
    if (h->ops != nullptr && h->ops->close != nullptr && h->modctx != nullptr)
        h->ops->close(ctx, h->modctx);
    h->ops = nullptr;
    h->modctx = nullptr;
    free_keylist(h->mkeys);
    h->mkeys = nullptr;
}

// Cleanup callback registered by handle() along with the slot value. The module is closed first
// because its close function needs the context and modctx; the handle is deleted last.
void release_handle(riv5_context ctx, void *value)
{
    DbHandle *h = static_cast<DbHandle *>(value);
    if (h == nullptr)
        return;
    close_module(ctx, h);
    ktkdb_forget(ctx);
    delete h;
}

}  // namespace

// Looks the handle up without creating one. Callers that have nothing to do for an unused context,
// such as riv5_db_fini, use this rather than handle().
DbHandle *handle_if(riv5_context ctx)
{
    if (ctx == nullptr)
        return nullptr;
    return static_cast<DbHandle *>(riv5int_ctx_get(ctx, RIV5INT_SLOT_DB));
}

// Returns the context's handle, creating it on first use. Null means a null ctx or no memory, and
// callers tell the two apart by testing ctx again. Having a handle doesn't mean that a database is
// open; open_handle checks that.
DbHandle *handle(riv5_context ctx)
{
    register_tables();
    if (ctx == nullptr)
        return nullptr;
    DbHandle *h = handle_if(ctx);
    if (h != nullptr)
        return h;
    h = new (std::nothrow) DbHandle;
    if (h == nullptr)
        return nullptr;
    // The context owns the handle from here on and frees it through release_handle.
    riv5int_ctx_set(ctx, RIV5INT_SLOT_DB, h, release_handle);
    return h;
}

// Gate for operations that need an open database. Both ops and modctx must be set, so callers may
// use h->ops without a test, though single operations in the table can still be null. *code is set
// on every path.
DbHandle *open_handle(riv5_context ctx, riv5_error_code *code)
{
    DbHandle *h = handle(ctx);
    if (h == nullptr) {
        *code = ENOMEM;
        return nullptr;
    }
    if (h->ops == nullptr || h->modctx == nullptr) {
        *code = RIV5_KDB_DBNOTINITED;
        return nullptr;
    }
    *code = 0;
    return h;
}

riv5_error_code find_module(riv5_context ctx, const std::string &library,
                            const riv5_kdb_module_ops **ops)
{
    if (library == "lmdb") {
        *ops = &lmdb_module_ops;
        return 0;
    }
    if (library != "ldap") {
        riv5_set_error_message(ctx, RIV5_KDB_DBTYPE_NOTFOUND,
                               _("Unable to find requested database type \"%s\""),
                               library.c_str());
        return RIV5_KDB_DBTYPE_NOTFOUND;
    }
    // The directory module stays loaded for the life of the process. It is looked for beside
    // this library first (a sanitizer runtime that intercepts dlopen hides our own search
    // path), then by name.
    void *dl = nullptr;
    Dl_info self{};
    if (dladdr(reinterpret_cast<void *>(&riv5_db_open), &self) != 0 && self.dli_fname != nullptr) {
        std::string path = self.dli_fname;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            path = path.substr(0, slash + 1) + RIV5_KDB_LDAP_MODULE_SONAME;
            dl = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        }
    }
    if (dl == nullptr)
        dl = dlopen(RIV5_KDB_LDAP_MODULE_SONAME, RTLD_NOW | RTLD_GLOBAL);
    if (dl == nullptr) {
        const char *why = dlerror();
        riv5_set_error_message(ctx, RIV5_KDB_DBTYPE_NOSUP, _("Cannot load module %s: %s"),
                               RIV5_KDB_LDAP_MODULE_SONAME, why ? why : "");
        return RIV5_KDB_DBTYPE_NOSUP;
    }
    auto *found =
        static_cast<const riv5_kdb_module_ops *>(dlsym(dl, RIV5_KDB_LDAP_MODULE_SYMBOL));
    if (found == nullptr || found->version != RIV5_KDB_MODULE_VERSION) {
        riv5_set_error_message(ctx, RIV5_KDB_DBTYPE_NOSUP,
                               _("Module %s has no usable operations table"),
                               RIV5_KDB_LDAP_MODULE_SONAME);
        return RIV5_KDB_DBTYPE_NOSUP;
    }
    *ops = found;
    return 0;
}

namespace {

riv5_error_code select(riv5_context ctx, DbHandle *h, const riv5_kdb_module_ops **ops)
{
    // The configuration has to be loaded before db_library can be looked up, as load decides which
    // section is read. Without the relation the library is "lmdb".
    riv5_error_code code = h->config.load(ctx);
    if (code != 0)
        return code;
    return find_module(ctx, h->config.get_string(ctx, "db_library", "lmdb"), ops);
}

// Keeps both switches in the handle so that the lockout hooks needn't read the profile for each
// request. A changed setting takes effect at the next open or riv5_db_refresh_config.
void read_flags(riv5_context ctx, DbHandle *h)
{
    h->disable_lockout = h->config.get_boolean(ctx, "disable_lockout", false);
    h->disable_last_success = h->config.get_boolean(ctx, "disable_last_success", false);
}

// The start of a module for the handle through one of its starting operations (open or create):
// the error barrier, RIV5_KDB_DBINITED when one is already open, the realm's module selected,
// RIV5_PLUGIN_OP_NOTSUPP when it leaves the operation out; once start(ops, handle, &modctx)
// succeeds the module serves the handle in the given mode.
template <typename Op, typename Start>
riv5_error_code start_module(riv5_context ctx, Op riv5_kdb_module_ops::*op, int mode, Start &&start)
{
    return guard([&]() -> riv5_error_code {
        DbHandle *h = handle(ctx);
        if (h == nullptr)
            return ctx == nullptr ? EINVAL : ENOMEM;
        if (h->ops != nullptr)
            return RIV5_KDB_DBINITED;
        const riv5_kdb_module_ops *ops = nullptr;
        riv5_error_code code = select(ctx, h, &ops);
        if (code != 0)
            return code;
        if (ops->*op == nullptr)
            return RIV5_PLUGIN_OP_NOTSUPP;
        void *modctx = nullptr;
        code = start(ops, h, &modctx);
        if (code != 0)
            return code;
        h->ops = ops;
        h->modctx = modctx;
        h->mode = mode;
        read_flags(ctx, h);
        return 0;
    });
}

}  // namespace

}  // namespace kdb

using namespace kdb;

extern "C" {

// Returns the raw module context, or null without a handle. It creates nothing and reports no
// error.
void *riv5int_kdb_module_context(riv5_context ctx)
{
    DbHandle *h = handle_if(ctx);
    return h != nullptr ? h->modctx : nullptr;
}

// Installs a ready table and context in place of the one that riv5_db_open would select, ignoring
// db_library. Once attached, modctx is passed to the table's close function like that of an opened
// module. The mode is fixed to read-write.
riv5_error_code riv5int_kdb_attach_module(riv5_context ctx, const riv5_kdb_module_ops *ops,
                                          void *modctx)
{
    return guard([&]() -> riv5_error_code {
        DbHandle *h = handle(ctx);
        if (h == nullptr)
            return ctx == nullptr ? EINVAL : ENOMEM;
        if (ops == nullptr || ops->version != RIV5_KDB_MODULE_VERSION)
            return EINVAL;
        if (h->ops != nullptr)
            return RIV5_KDB_DBINITED;
        // Loaded even though no library is chosen, because read_flags and later calls to the
        // module use the configuration.
        riv5_error_code code = h->config.load(ctx);
        if (code != 0)
            return code;
        h->ops = ops;
        h->modctx = modctx;
        h->mode = RIV5_KDB_OPEN_RW | RIV5_KDB_SRV_TYPE_OTHER;
        read_flags(ctx, h);
        return 0;
    });
}

riv5_error_code riv5int_kdb_check_policy_name(riv5_context ctx, const char *name, size_t max)
{
    if (name == nullptr || *name == '\0') {
        riv5_set_error_message(ctx, EINVAL, _("Empty policy name"));
        return EINVAL;
    }
    if (max != 0 && strlen(name) > max) {
        riv5_set_error_message(ctx, EINVAL, _("Policy name is longer than %d bytes"),
                               static_cast<int>(max));
        return EINVAL;
    }
    for (const char *p = name; *p; p++)
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
            riv5_set_error_message(ctx, EINVAL, _("Policy name \"%s\" contains white space"),
                                   name);
            return EINVAL;
        }
    return 0;
}

// A null pattern matches every name. With no flags set, "*" also crosses a slash, so "host*"
// matches "host/a.example.com".
int riv5int_kdb_glob_match(const char *pattern, const char *name)
{
    return pattern == nullptr || fnmatch(pattern, name, 0) == 0;
}

riv5_error_code riv5int_kdb_enterprise_target(riv5_context ctx, riv5_const_principal p,
                                              riv5_principal *out)
{
    *out = nullptr;
    return guard([&]() -> riv5_error_code {
        std::string text(p->data[0].data, p->data[0].length);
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
    });
}

riv5_error_code riv5int_kdb_enterprise_retry(riv5_context ctx, riv5_const_principal search_for,
                                             unsigned int flags, const char *realm,
                                             riv5_principal *out)
{
    *out = nullptr;
    if (search_for->type != RIV5_NT_ENTERPRISE_PRINCIPAL || search_for->length != 1 ||
        (flags & (RIV5_KDB_FLAG_CANONICALIZE | RIV5_KDB_FLAG_ALIAS_OK)) == 0 || realm == nullptr)
        return RIV5_KDB_NOENTRY;
    riv5_principal target = nullptr;
    if (riv5int_kdb_enterprise_target(ctx, search_for, &target) != 0)
        return RIV5_KDB_NOENTRY;
    if (std::string_view(target->realm.data, target->realm.length) != realm) {
        riv5_free_principal(ctx, target);
        return RIV5_KDB_NOENTRY;
    }
    *out = target;
    return 0;
}

riv5_error_code riv5_db_setup_lib_handle(riv5_context ctx)
{
    if (ctx == nullptr)
        return EINVAL;
    return handle(ctx) != nullptr ? 0 : ENOMEM;
}

riv5_error_code riv5_db_set_context(riv5_context ctx, void *db_context)
{
    DbHandle *h = handle(ctx);
    if (h == nullptr)
        return ctx == nullptr ? EINVAL : ENOMEM;
    // Later operations, and the final close, receive this pointer. Storing null makes open_handle
    // report the database as not initialized.
    h->modctx = db_context;
    return 0;
}

riv5_error_code riv5_db_get_context(riv5_context ctx, void **db_context)
{
    DbHandle *h = handle(ctx);
    if (h == nullptr)
        return ctx == nullptr ? EINVAL : ENOMEM;
    // *db_context is left untouched when there is nothing to return.
    if (h->modctx == nullptr)
        return RIV5_KDB_DBNOTINITED;
    *db_context = h->modctx;
    return 0;
}

riv5_error_code riv5_db_open(riv5_context ctx, char **db_args, int mode)
{
    return start_module(ctx, &riv5_kdb_module_ops::open, mode,
                        [&](const riv5_kdb_module_ops *ops, DbHandle *h, void **modctx) {
                            return ops->open(ctx, &h->config.modconf, db_args, mode, modctx);
                        });
}

riv5_error_code riv5_db_create(riv5_context ctx, char **db_args)
{
    return start_module(ctx, &riv5_kdb_module_ops::create, RIV5_KDB_OPEN_RW | RIV5_KDB_SRV_TYPE_ADMIN,
                        [&](const riv5_kdb_module_ops *ops, DbHandle *h, void **modctx) {
                            return ops->create(ctx, &h->config.modconf, db_args, modctx);
                        });
}

// Works from a local configuration and leaves the context's handle alone, so no database has to be
// open and one that is stays recorded. The error tables are registered directly because handle()
// isn't called here.
riv5_error_code riv5_db_destroy(riv5_context ctx, char **db_args)
{
    return guard([&]() -> riv5_error_code {
        if (ctx == nullptr)
            return EINVAL;
        register_tables();
        DbConfig conf;
        riv5_error_code code = conf.load(ctx);
        if (code != 0)
            return code;
        const riv5_kdb_module_ops *ops = nullptr;
        code = find_module(ctx, conf.get_string(ctx, "db_library", "lmdb"), &ops);
        if (code != 0)
            return code;
        if (ops->destroy == nullptr)
            return RIV5_PLUGIN_OP_NOTSUPP;
        // modconf points into conf, so the module may use it only during this call.
        return ops->destroy(ctx, &conf.modconf, db_args);
    });
}

riv5_error_code riv5_db_promote(riv5_context ctx, char **db_args)
{
    return dispatch(ctx, true, &riv5_kdb_module_ops::promote, [&](DbHandle *h) {
        return h->ops->promote(ctx, h->modctx, &h->config.modconf, db_args);
    });
}

// Closes the module but leaves the handle with its context. Calling it twice, or without any
// handle, returns 0.
riv5_error_code riv5_db_fini(riv5_context ctx)
{
    return guard([&]() -> riv5_error_code {
        DbHandle *h = handle_if(ctx);
        if (h == nullptr)
            return 0;
        close_module(ctx, h);
        return 0;
    });
}

// Does nothing and returns 0 when no module is set. The realm and section stay as first loaded;
// only values inside them are read again.
riv5_error_code riv5_db_refresh_config(riv5_context ctx)
{
    return guard([&]() -> riv5_error_code {
        DbHandle *h = handle_if(ctx);
        if (h == nullptr || h->ops == nullptr)
            return 0;
        read_flags(ctx, h);
        if (h->ops->refresh_config != nullptr)
            return h->ops->refresh_config(ctx, h->modctx, &h->config.modconf);
        return 0;
    });
}

riv5_error_code riv5_db_lock(riv5_context ctx, int mode)
{
    return dispatch(ctx, true, &riv5_kdb_module_ops::lock,
                    [&](DbHandle *h) { return h->ops->lock(ctx, h->modctx, mode); });
}

riv5_error_code riv5_db_unlock(riv5_context ctx)
{
    return dispatch(ctx, true, &riv5_kdb_module_ops::unlock,
                    [&](DbHandle *h) { return h->ops->unlock(ctx, h->modctx); });
}

}  // extern "C"
