// Initialisation on the local database, teardown and the permanent lock.
#include <cstdlib>

#include "riv5/crypto.h"
#include "riv5/kdb_log.h"
#include "server_int.h"
#include "versions.h"

using namespace kadm5srv;

namespace {

// Whether a handle of this process holds the process-wide database-keytab context.
bool g_ktkdb_taken = false;


// Expects a null-terminated array whose strings and array are both from the heap.
void free_args(char **args) {
    if (args == nullptr) return;
    for (char **a = args; *a != nullptr; a++) free(*a);
    free(args);
}

// A copy of a null-terminated list of texts; null when memory runs out.
char **copy_args(char **args) {
    size_t n = 0;
    while (args != nullptr && args[n] != nullptr) n++;
    char **out = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < n; i++) {
        out[i] = strdup(args[i]);
        if (out[i] == nullptr) {
            free_args(out);
            return nullptr;
        }
    }
    return out;
}

// Releases everything a handle holds, whatever stage its initialisation reached.
void release(kadm5_server_handle_t h) {
    if (h == nullptr) return;
    riv5_context ctx = h->context;
    if (h->priv != nullptr) {
        // The lock must go while the database is still open.
        if (h->priv->lock_held) riv5_db_unlock(ctx);
        if (h->priv->ktkdb_set) {
            // The keytab code must stop using this context before it is freed below; clearing the
            // flag lets a later handle take the role.
            riv5_ktkdb_set_context(nullptr);
            g_ktkdb_taken = false;
        }
        riv5_free_keyblock_contents(ctx, &h->priv->master_key);
        riv5_free_principal(ctx, h->priv->master_princ);
        delete h->priv;
    }
    // Closing the database needs the context, so the context goes last, after everything that was
    // allocated with it.
    if (ctx != nullptr) riv5_db_fini(ctx);
    riv5_free_principal(ctx, h->current_caller);
    kadm5_free_config_params(ctx, &h->params);
    free_args(h->db_args);
    if (ctx != nullptr) riv5_free_context(ctx);
    // Wipes the handle before its memory is returned, so the magic number and the pointers don't
    // linger there.
    explicit_bzero(h, sizeof(*h));
    free(h);
}

kadm5_ret_t init(riv5_context caller_ctx, char *client_name, kadm5_config_params *params,
                 riv5_ui_4 struct_version, riv5_ui_4 api_version, char **db_args,
                 void **server_handle) {
    if (server_handle == nullptr) return EINVAL;
    *server_handle = nullptr;
    kadm5int_init_error_tables();
    kadm5_ret_t ret = kadm5::check_versions(struct_version, api_version);
    if (ret != 0) return ret;
    if (params != nullptr && (params->mask & KADM5_CONFIG_ADMIN_SERVER)) return KADM5_BAD_SERVER_PARAMS;

    auto *h = static_cast<kadm5_server_handle_t>(calloc(1, sizeof(kadm5_server_handle_rec)));
    if (h == nullptr) return ENOMEM;
    struct Cleanup {
        kadm5_server_handle_t h;
        riv5_context caller;
        ~Cleanup() {
            // A failed start leaves its detailed message (the database's file, say) with the
            // caller, who reports it.
            if (h != nullptr && h->context != nullptr && caller != nullptr)
                riv5_copy_error_message(caller, h->context);
            release(h);
        }
    } cleanup{h, caller_ctx};
    h->magic_number = KADM5_SERVER_HANDLE_MAGIC;
    h->struct_version = struct_version;
    h->api_version = api_version;
    h->priv = new kadm5_server_private();
    h->priv->caller = caller_ctx;
    h->db_args = copy_args(db_args);
    if (h->db_args == nullptr) return ENOMEM;

    if ((ret = kadm5_init_riv5_context(&h->context)) != 0) return ret;
    riv5_context ctx = h->context;
    // The handle's context uses the parameters' realm, else the caller's default realm.
    const char *realm = params != nullptr && (params->mask & KADM5_CONFIG_REALM) ? params->realm : nullptr;
    char *caller_realm = nullptr;
    if (realm == nullptr && caller_ctx != nullptr && riv5_get_default_realm(caller_ctx, &caller_realm) == 0)
        realm = caller_realm;
    if (realm != nullptr) ret = riv5_set_default_realm(ctx, realm);
    riv5_free_default_realm(caller_ctx, caller_realm);
    if (ret != 0) return ret;

    kadm5_config_params given{};
    if (params != nullptr) given = *params;
    if ((ret = kadm5_get_config_params(ctx, 1, &given, &h->params)) != 0) return ret;
    if (!(h->params.mask & KADM5_CONFIG_REALM)) return KADM5_MISSING_CONF_PARAMS;
    if ((ret = riv5_set_default_realm(ctx, h->params.realm)) != 0) return ret;

    if ((ret = riv5_db_open(ctx, db_args, RIV5_KDB_OPEN_RW | RIV5_KDB_SRV_TYPE_ADMIN)) != 0) return ret;

    char *fullname = nullptr;
    ret = riv5_db_setup_mkey_name(ctx, h->params.mkey_name, h->params.realm, &fullname,
                                  &h->priv->master_princ);
    free(fullname);
    if (ret != 0) return ret;
    riv5_kvno mkvno = (h->params.mask & KADM5_CONFIG_KVNO) ? h->params.kvno : 0;
    ret = riv5_db_fetch_mkey(ctx, h->priv->master_princ, h->params.enctype,
                             h->params.mkey_from_kbd != 0, FALSE, h->params.stash_file, &mkvno,
                             nullptr, &h->priv->master_key);
    if (ret != 0) return ret;
    if ((ret = riv5_db_fetch_mkey_list(ctx, h->priv->master_princ, &h->priv->master_key)) != 0)
        return ret;

    // The caller: parsed with the realm of the parameters when it names none.
    if (client_name == nullptr) return EINVAL;
    const char *cname = client_name;
    if ((ret = riv5_parse_name(ctx, cname, &h->current_caller)) != 0) return ret;

    if (h->params.mask & KADM5_CONFIG_DICT_FILE) load_dictionary(h, h->params.dict_file);

    // "KDB:" keytabs resolved in a context without an open database use the first handle's.
    if (!g_ktkdb_taken && riv5_ktkdb_set_context(ctx) == 0) {
        g_ktkdb_taken = true;
        h->priv->ktkdb_set = true;
    }

    h->local_handle = h;
    cleanup.h = nullptr;
    *server_handle = h;
    return 0;
}

}  // namespace

extern "C" {

// The two unnamed arguments are ignored, so the caller's identity is whatever client_name says.
// The variants below all end here, whatever kind of credential they take.
kadm5_ret_t kadm5_init(riv5_context ctx, char *client_name, char *, char *,
                       kadm5_config_params *params, riv5_ui_4 struct_version,
                       riv5_ui_4 api_version, char **db_args, void **server_handle) {
    return guard([&] {
        return init(ctx, client_name, params, struct_version, api_version, db_args, server_handle);
    });
}

kadm5_ret_t kadm5_init_with_password(riv5_context ctx, char *client_name, char *pass,
                                     char *service_name, kadm5_config_params *params,
                                     riv5_ui_4 struct_version, riv5_ui_4 api_version,
                                     char **db_args, void **server_handle) {
    return kadm5_init(ctx, client_name, pass, service_name, params, struct_version, api_version,
                      db_args, server_handle);
}

kadm5_ret_t kadm5_init_with_creds(riv5_context ctx, char *client_name, riv5_ccache,
                                  char *service_name, kadm5_config_params *params,
                                  riv5_ui_4 struct_version, riv5_ui_4 api_version,
                                  char **db_args, void **server_handle) {
    return kadm5_init(ctx, client_name, nullptr, service_name, params, struct_version,
                      api_version, db_args, server_handle);
}

kadm5_ret_t kadm5_init_with_skey(riv5_context ctx, char *client_name, char *,
                                 char *service_name, kadm5_config_params *params,
                                 riv5_ui_4 struct_version, riv5_ui_4 api_version,
                                 char **db_args, void **server_handle) {
    return kadm5_init(ctx, client_name, nullptr, service_name, params, struct_version,
                      api_version, db_args, server_handle);
}

kadm5_ret_t kadm5_init_anonymous(riv5_context ctx, char *client_name, char *service_name,
                                 kadm5_config_params *params, riv5_ui_4 struct_version,
                                 riv5_ui_4 api_version, char **db_args, void **server_handle) {
    return kadm5_init(ctx, client_name, nullptr, service_name, params, struct_version,
                      api_version, db_args, server_handle);
}

kadm5_ret_t kadm5_init_iprop(void *server_handle, char **db_args) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (!h->params.iprop_enabled) return 0;
    // The role is set before the log is mapped, and a failure here leaves it unmapped. With iprop
    // disabled the call succeeds without doing anything.
    if ((ret = ulog_set_role(h->context, IPROP_MASTER)) != 0) return ret;
    // Arguments given to this call take precedence over those remembered at initialisation.
    return ulog_map(h->context, h->params.iprop_logfile, h->params.iprop_ulogsize, FKCOMMAND,
                    db_args != nullptr ? db_args : h->db_args);
}

kadm5_ret_t kadm5_destroy(void *server_handle) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    // A handle that doesn't refer to itself was not completed by init above, so it isn't released
    // here.
    if (h->local_handle != h) return KADM5_BAD_SERVER_HANDLE;
    release(h);
    return 0;
}

kadm5_ret_t kadm5_lock(void *server_handle) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    ret = riv5_db_lock(h->context, RIV5_DB_LOCKMODE_PERMANENT);
    // Remembered so that destroying the handle also gives up the lock.
    if (ret == 0) h->priv->lock_held = true;
    return ret;
}

kadm5_ret_t kadm5_unlock(void *server_handle) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    ret = riv5_db_unlock(h->context);
    // Cleared only on success; after a failed unlock, release still tries again.
    if (ret == 0) h->priv->lock_held = false;
    return ret;
}

}  // extern "C"
