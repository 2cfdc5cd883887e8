// The module's operations table, its open and close, and the set-up calls of dirstoretool.
#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>

#include "ldap_int.h"

extern "C" void initialize_rivl_error_table(void);
extern "C" void initialize_rivd_error_table(void);

namespace kdbldap {

namespace {

riv5_ldap_context *as_lctx(void *modctx)
{
    return static_cast<riv5_ldap_context *>(modctx);
}

// Open arguments: "binddn=", "bindpwd=", "host=" (a server URI) and "sasl_mech=".
riv5_error_code parse_open_args(riv5_context ctx, char **db_args, riv5_ldap_context *lctx)
{
    std::string hosts;
    for (char **p = db_args; p != nullptr && *p != nullptr; p++) {
        std::string_view s(*p);
        char **field = nullptr;
        std::string_view v;
        if (s.starts_with("binddn=")) {
            field = &lctx->bind_dn;
            v = s.substr(7);
        } else if (s.starts_with("bindpwd=")) {
            field = &lctx->bind_pwd;
            v = s.substr(8);
        } else if (s.starts_with("sasl_mech=")) {
            field = &lctx->sasl_mech;
            v = s.substr(10);
        } else if (s == "temporary" || s == "merge_nra") {
            // No temporary databases in a directory: whole loads are refused, updates work.
            riv5_set_error_message(ctx, RIV5_PLUGIN_OP_NOTSUPP,
                                   _("The directory module has no temporary databases (\"%s\")"),
                                   *p);
            return RIV5_PLUGIN_OP_NOTSUPP;
        } else if (s.starts_with("host=")) {
            hosts += std::string(s.substr(5)) + " ";
            continue;
        } else {
            riv5_set_error_message(ctx, EINVAL, _("unsupported argument \"%s\""), *p);
            return EINVAL;
        }
        free(*field);
        if ((*field = dup_string(v)) == nullptr)
            return ENOMEM;
    }
    if (!hosts.empty()) {
        riv5_ldap_server_info **list = nullptr;
        std::vector<std::string> uris;
        std::string cur;
        for (char c : hosts) {
            if (c == ' ') {
                if (!cur.empty())
                    uris.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        list = static_cast<riv5_ldap_server_info **>(
            calloc(uris.size() + 1, sizeof(riv5_ldap_server_info *)));
        if (list == nullptr)
            return ENOMEM;
        lctx->server_info_list = list;
        for (size_t i = 0; i < uris.size(); i++) {
            list[i] =
                static_cast<riv5_ldap_server_info *>(calloc(1, sizeof(riv5_ldap_server_info)));
            if (list[i] == nullptr || (list[i]->server_name = dup_string(uris[i])) == nullptr)
                return ENOMEM;
            list[i]->server_status = RIV5_LDAP_SERVER_NOTSET;
        }
    }
    return 0;
}

riv5_error_code m_open(riv5_context ctx, const riv5_kdb_modconf *conf, char **db_args, int mode,
                       void **modctx)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_lib_init();
        auto *lctx = static_cast<riv5_ldap_context *>(calloc(1, sizeof(riv5_ldap_context)));
        if (lctx == nullptr)
            return ENOMEM;
        std::unique_ptr<riv5_ldap_context, void (*)(riv5_ldap_context *)> hold(lctx,
                                                                              free_context);
        lctx->kcontext = ctx;
        riv5_error_code code = parse_open_args(ctx, db_args, lctx);
        if (code == 0)
            code = read_server_params(ctx, lctx, conf->section, mode & 0xff00);
        if (code == 0)
            code = connect(ctx, lctx);
        if (code != 0)
            return code;
        conn_of(lctx)->attached = true;
        // The realm must exist in the directory.
        code = load_realm(ctx, lctx);
        if (code == RIV5_KDB_NOENTRY) {
            riv5_set_error_message(ctx, RIV5_KDB_DBNOTINITED,
                                   _("Realm %s is not in the directory"), conf->realm);
            return RIV5_KDB_DBNOTINITED;
        }
        if (code != 0)
            return code;
        *modctx = hold.release();
        return 0;
    });
}

riv5_error_code m_close(riv5_context, void *modctx)
{
    free_context(as_lctx(modctx));
    return 0;
}

riv5_error_code m_get_principal(riv5_context ctx, void *modctx, riv5_const_principal p,
                                unsigned int flags, riv5_db_entry **entry)
{
    return guard([&] { return get_principal(ctx, as_lctx(modctx), p, flags, entry); });
}

riv5_error_code m_put_principal(riv5_context ctx, void *modctx, riv5_db_entry *entry,
                                char **args)
{
    return guard([&] { return put_principal(ctx, as_lctx(modctx), entry, args); });
}

riv5_error_code m_delete_principal(riv5_context ctx, void *modctx, riv5_const_principal p)
{
    return guard([&] { return delete_principal(ctx, as_lctx(modctx), p); });
}

riv5_error_code m_rename_principal(riv5_context ctx, void *modctx, riv5_const_principal from,
                                   riv5_const_principal to, riv5_db_entry *entry)
{
    return guard([&] { return rename_principal(ctx, as_lctx(modctx), from, to, entry); });
}

riv5_error_code m_iterate(riv5_context ctx, void *modctx, const char *match,
                          riv5_error_code (*func)(riv5_pointer, riv5_db_entry *),
                          riv5_pointer arg, riv5_flags)
{
    return guard([&] { return iterate(ctx, as_lctx(modctx), match, func, arg); });
}

riv5_error_code m_put_lockout(riv5_context ctx, void *modctx, riv5_const_principal p,
                              riv5_timestamp ls, riv5_timestamp lf, riv5_kvno count)
{
    return guard([&] { return put_lockout(ctx, as_lctx(modctx), p, ls, lf, count); });
}

riv5_error_code m_create_policy(riv5_context ctx, void *modctx, riv5_db_policy *p)
{
    return guard([&] { return pw_policy_store(ctx, as_lctx(modctx), p, true); });
}

riv5_error_code m_put_policy(riv5_context ctx, void *modctx, riv5_db_policy *p)
{
    return guard([&] { return pw_policy_store(ctx, as_lctx(modctx), p, false); });
}

riv5_error_code m_get_policy(riv5_context ctx, void *modctx, const char *name,
                             riv5_db_policy **out)
{
    return guard([&] { return pw_policy_get(ctx, as_lctx(modctx), name, out); });
}

riv5_error_code m_delete_policy(riv5_context ctx, void *modctx, const char *name)
{
    return guard([&] { return pw_policy_delete(ctx, as_lctx(modctx), name); });
}

riv5_error_code m_iter_policy(riv5_context ctx, void *modctx, const char *match,
                              riv5_error_code (*func)(riv5_pointer, riv5_db_policy *),
                              riv5_pointer arg)
{
    return guard([&] { return pw_policy_iterate(ctx, as_lctx(modctx), match, func, arg); });
}

riv5_error_code m_check_policy_tgs(riv5_context, void *, struct _riv5_kdc_req *,
                                   riv5_db_entry *, struct _riv5_ticket *, const char **,
                                   riv5_pa_data ***)
{
    return 0;
}

// The directory has no lock that spans processes; the lock keeps the library's nesting rules
// within this process (administration writes rely on the directory's own atomic updates).
riv5_error_code m_lock(riv5_context, void *modctx, int mode)
{
    int kind = mode & (RIV5_DB_LOCKMODE_SHARED | RIV5_DB_LOCKMODE_EXCLUSIVE |
                       RIV5_DB_LOCKMODE_PERMANENT);
    if (kind == 0 || (mode & ~(kind | RIV5_DB_LOCKMODE_DONTBLOCK)) != 0)
        return RIV5_KDB_BADLOCKMODE;
    conn_of(as_lctx(modctx))->lock_count++;
    return 0;
}

riv5_error_code m_unlock(riv5_context, void *modctx)
{
    Conn *c = conn_of(as_lctx(modctx));
    if (c->lock_count == 0)
        return RIV5_KDB_NOTLOCKED;
    c->lock_count--;
    return 0;
}

riv5_error_code m_refresh(riv5_context, void *, const riv5_kdb_modconf *)
{
    return 0;
}

}  // namespace

}  // namespace kdbldap

using namespace kdbldap;

extern "C" {

// The table the database library finds with dlsym.
__attribute__((visibility("default"))) extern const riv5_kdb_module_ops riv5_kdb_ldap_module;
const riv5_kdb_module_ops riv5_kdb_ldap_module = {
    RIV5_KDB_MODULE_VERSION,
    "ldap",
    m_open,
    m_close,
    nullptr,  // create: realms are made with dirstoretool
    nullptr,  // destroy: dirstoretool destroy
    nullptr,  // promote: no temporary databases in the directory
    m_refresh,
    m_lock,
    m_unlock,
    m_get_principal,
    m_put_principal,
    m_delete_principal,
    m_rename_principal,
    m_iterate,
    m_put_lockout,
    m_create_policy,
    m_get_policy,
    m_put_policy,
    m_delete_policy,
    m_iter_policy,
    riv5int_kdb_lockout_check_as,
    riv5int_kdb_lockout_audit_as,
    m_check_policy_tgs,
    riv5int_kdb_delegation_check,
    nullptr,
    nullptr,
};

riv5_error_code riv5_ldap_lib_init(void)
{
    static const bool done = [] {
        initialize_rivd_error_table();
        initialize_rivl_error_table();
        return true;
    }();
    (void)done;
    return 0;
}

riv5_error_code riv5_ldap_read_server_params(riv5_context ctx, char *conf_section, int srv_type)
{
    return guard([&]() -> riv5_error_code {
        void *p = nullptr;
        if (ctx == nullptr || riv5_db_get_context(ctx, &p) != 0 || p == nullptr)
            return EINVAL;
        return read_server_params(ctx, as_lctx(p), conf_section, srv_type);
    });
}

riv5_error_code riv5_ldap_db_init(riv5_context ctx, riv5_ldap_context *lctx)
{
    return guard([&]() -> riv5_error_code {
        if (ctx == nullptr || lctx == nullptr)
            return EINVAL;
        riv5_ldap_lib_init();
        riv5_error_code code = connect(ctx, lctx);
        if (code != 0)
            return code;
        Conn *c = conn_of(lctx);
        if (c->attached)
            return 0;
        code = riv5int_kdb_attach_module(ctx, &riv5_kdb_ldap_module, lctx);
        if (code == 0)
            c->attached = true;
        return code;
    });
}

void riv5_ldap_free_server_context_params(riv5_ldap_context *lctx)
{
    free_context(lctx);
}

riv5_error_code riv5_ldap_close(riv5_context ctx)
{
    return guard([&]() -> riv5_error_code {
        if (ctx == nullptr)
            return 0;
        void *p = riv5int_kdb_module_context(ctx);
        if (p == nullptr)
            return 0;
        riv5_ldap_context *lctx = as_lctx(p);
        if (lctx->priv != nullptr && conn_of(lctx)->attached)
            return riv5_db_fini(ctx);  // closes through the table, freeing lctx
        riv5_db_set_context(ctx, nullptr);
        free_context(lctx);
        return 0;
    });
}

riv5_error_code riv5_ldap_put_principal(riv5_context ctx, riv5_db_entry *entry, char **db_args)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = context_of(ctx, &lctx);
        if (code != 0 || entry == nullptr)
            return code != 0 ? code : EINVAL;
        // Database-argument elements of the entry go with the given arguments.
        std::vector<std::string> args;
        for (char **a = db_args; a != nullptr && *a != nullptr; a++)
            args.emplace_back(*a);
        for (const riv5_tl_data *t = entry->tl_data; t != nullptr; t = t->tl_data_next) {
            if (t->tl_data_type != RIV5_TL_DB_ARGS || t->tl_data_contents == nullptr)
                continue;
            std::string s(reinterpret_cast<const char *>(t->tl_data_contents), t->tl_data_length);
            if (!s.empty() && s.back() == '\0')
                s.pop_back();
            args.push_back(s);
        }
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return put_principal(ctx, lctx, entry, argv.data());
    });
}

}  // extern "C"
