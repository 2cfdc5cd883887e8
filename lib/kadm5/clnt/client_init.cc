// Initialisation of the client-side administration library: the realm and server, the service
// principal candidates, credentials into a private cache (or the caller's), the connection and
// the RPCSEC_GSS context with privacy, then INIT. kadm5_destroy takes it all down.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_riv5.h>

#include "client_int.h"
#include "riv5.h"
#include "riv5/client.h"
#include "riv5/keytab.h"
#include "riv5/kadm5_iprop.h"
#include "riv5/rpc_gss.h"
#include "riv5int/gssapi.h"
#include "riv5int/support.h"
#include "versions.h"

namespace kadm5clnt {

namespace {

enum class Creds { password, keytab, cache, anonymous };

struct InitArgs {
    riv5_context ctx;
    const char *client_name;
    const char *pass;
    riv5_ccache ccache;
    const char *keytab_name;
    const char *service_name;
    kadm5_config_params *params;
    riv5_ui_4 struct_version, api_version;
    Creds kind;
};

// "host[:port]" into its parts (the common part's splitter).
kadm5_ret_t split_server(const std::string &s, std::string *host, int *port) {
    char *h = nullptr;
    RIV5_TRY(kadm5int_split_admin_server(s.c_str(), &h, port));
    *host = h;
    free(h);
    return 0;
}

void free_handle(kadm5_client_handle_t h)
{
    if (h == nullptr)
        return;
    if (h->clnt != nullptr)
        rpc_clnt_destroy(h->clnt);
    if (h->cache != nullptr) {
        if (h->destroy_cache)
            riv5_cc_destroy(h->context, h->cache);
        else
            riv5_cc_close(h->context, h->cache);
    }
    riv5_free_principal(h->context, h->current_caller);
    kadm5_free_config_params(h->context, &h->params);
    free(h->cache_name);
    explicit_bzero(h, sizeof(*h));
    free(h);
}

// Credentials for one service candidate into the handle's cache.
kadm5_ret_t get_creds(const InitArgs &a, kadm5_client_handle_t h, riv5_principal client,
                      const std::string &service, const std::string &password)
{
    riv5_context ctx = a.ctx;
    if (a.kind == Creds::cache) {
        riv5_creds in{}, *out = nullptr;
        in.client = client;
        RIV5_TRY(riv5_parse_name(ctx, service.c_str(), &in.server));
        kadm5_ret_t ret = riv5_get_credentials(ctx, 0, h->cache, &in, &out);
        riv5_free_principal(ctx, in.server);
        riv5_free_creds(ctx, out);
        return ret;
    }
    riv5_get_init_creds_opt *opt = nullptr;
    RIV5_TRY(riv5_get_init_creds_opt_alloc(ctx, &opt));
    struct OptFree {
        riv5_context c;
        riv5_get_init_creds_opt *o;
        ~OptFree() { riv5_get_init_creds_opt_free(c, o); }
    } optfree{ctx, opt};
    if (a.kind == Creds::anonymous)
        riv5_get_init_creds_opt_set_anonymous(opt, 1);
    riv5_creds creds{};
    kadm5_ret_t ret;
    if (a.kind == Creds::keytab) {
        riv5_keytab kt = nullptr;
        ret = a.keytab_name != nullptr ? riv5_kt_resolve(ctx, a.keytab_name, &kt)
                                       : riv5_kt_default(ctx, &kt);
        if (ret)
            return ret;
        ret = riv5_get_init_creds_keytab(ctx, &creds, client, kt, 0, service.c_str(), opt);
        riv5_kt_close(ctx, kt);
    } else {
        ret = riv5_get_init_creds_password(ctx, &creds, client, password.c_str(), nullptr,
                                           nullptr, 0, service.c_str(), opt);
    }
    if (ret == 0) {
        ret = riv5_cc_initialize(ctx, h->cache, creds.client);
        if (ret == 0)
            ret = riv5_cc_store_cred(ctx, h->cache, &creds);
    }
    riv5_free_cred_contents(ctx, &creds);
    return ret;
}

// Connects to host:port, trying each address in turn.
kadm5_ret_t connect_to(const std::string &host, int port, uint32_t prog, uint32_t vers,
                       RPC_CLIENT **out)
{
    struct addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    std::string portstr = std::to_string(port);
    if (riv5int_getaddrinfo(host.c_str(), portstr.c_str(), &hints, &res) != 0)
        return KADM5_CANT_RESOLVE;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        RPC_CLIENT *c = rpc_clnttcp_create(ai->ai_addr, ai->ai_addrlen, prog, vers, nullptr, 0, 0);
        if (c != nullptr) {
            riv5int_freeaddrinfo(res);
            *out = c;
            return 0;
        }
    }
    riv5int_freeaddrinfo(res);
    return KADM5_RPC_ERROR;
}

kadm5_ret_t init_any(const InitArgs &a, void **server_handle)
{
    riv5_context ctx = a.ctx;
    if (server_handle == nullptr || ctx == nullptr)
        return EINVAL;
    *server_handle = nullptr;
    kadm5int_init_error_tables();
    RIV5_TRY(kadm5::check_versions(a.struct_version, a.api_version));
    if (a.params != nullptr && (a.params->mask & KADM5_CONFIG_MKEY_FROM_KBD) &&
        a.params->mkey_from_kbd)
        return KADM5_BAD_CLIENT_PARAMS;

    auto *h = static_cast<kadm5_client_handle_t>(calloc(1, sizeof(kadm5_client_handle_rec)));
    if (h == nullptr)
        return ENOMEM;
    struct Cleanup {
        kadm5_client_handle_t h;
        ~Cleanup() { free_handle(h); }
    } cleanup{h};
    h->magic_number = KADM5_CLIENT_HANDLE_MAGIC;
    h->struct_version = a.struct_version;
    h->api_version = a.api_version;
    h->context = ctx;

    kadm5_config_params given{};
    if (a.params != nullptr)
        given = *a.params;
    if (!(given.mask & KADM5_CONFIG_REALM)) {
        char *def = nullptr;
        RIV5_TRY(riv5_get_default_realm(ctx, &def));
        std::string realm = def;
        riv5_free_default_realm(ctx, def);
        given.realm = strdup(realm.c_str());
        if (given.realm == nullptr)
            return ENOMEM;
        given.mask |= KADM5_CONFIG_REALM;
        kadm5_ret_t ret = kadm5_get_config_params(ctx, 0, &given, &h->params);
        free(given.realm);
        RIV5_TRY(ret);
    } else {
        RIV5_TRY(kadm5_get_config_params(ctx, 0, &given, &h->params));
    }
    const char *realm = h->params.realm;

    if (a.client_name == nullptr)
        return EINVAL;
    RIV5_TRY(riv5_parse_name(ctx, a.client_name, &h->current_caller));
    if (h->current_caller->realm.length == 0)
        RIV5_TRY(riv5_set_principal_realm(ctx, h->current_caller, realm));

    if (!(h->params.mask & KADM5_CONFIG_ADMIN_SERVER) || h->params.admin_server == nullptr)
        return KADM5_NO_SRV;
    std::string host;
    int port = h->params.admin_port;
    RIV5_TRY(split_server(h->params.admin_server, &host, &port));

    // A kiprop service name opens the propagation program instead of administration.
    uint32_t prog = KADM5_RPC_PROG, vers = KADM5_RPC_VERS;
    if (a.service_name != nullptr && strncmp(a.service_name, "kiprop/", 7) == 0) {
        h->is_iprop = 1;
        prog = RIV5_IPROP_PROG;
        vers = RIV5_IPROP_VERS;
        port = h->params.iprop_port;
    }

    std::vector<std::string> candidates;
    auto with_realm = [&](const std::string &n) {
        return n.find('@') == std::string::npos ? n + "@" + realm : n;
    };
    if (a.service_name != nullptr) {
        candidates.push_back(with_realm(a.service_name));
    } else {
        riv5_principal hb = nullptr;
        RIV5_TRY(riv5_sname_to_principal(ctx, host.c_str(), "regctl", RIV5_NT_SRV_HST, &hb));
        kadm5_ret_t r2 = riv5_set_principal_realm(ctx, hb, realm);
        char *text = nullptr;
        if (r2 == 0)
            r2 = riv5_unparse_name(ctx, hb, &text);
        riv5_free_principal(ctx, hb);
        RIV5_TRY(r2);
        candidates.push_back(text);
        riv5_free_unparsed_name(ctx, text);
        if (!(h->params.mask & KADM5_CONFIG_AUTH_NOFALLBACK))
            candidates.push_back(std::string("regctl/admin@") + realm);
    }

    if (a.kind == Creds::cache) {
        RIV5_TRY(riv5_cc_get_full_name(ctx, a.ccache, &h->cache_name));
        RIV5_TRY(riv5_cc_resolve(ctx, h->cache_name, &h->cache));
    } else {
        RIV5_TRY(riv5_cc_new_unique(ctx, "MEMORY", nullptr, &h->cache));
        h->destroy_cache = 1;
        RIV5_TRY(riv5_cc_get_full_name(ctx, h->cache, &h->cache_name));
    }

    // A password not given is read once, before the first attempt.
    std::string password;
    struct Zap {
        std::string &s;
        ~Zap()
        {
            if (!s.empty())
                riv5int_zap(s.data(), s.size());
        }
    } zap{password};
    if (a.kind == Creds::password) {
        if (a.pass != nullptr) {
            password = a.pass;
        } else {
            char *cname = nullptr;
            RIV5_TRY(riv5_unparse_name(ctx, h->current_caller, &cname));
            std::string prompt = std::string("Password for ") + cname;
            riv5_free_unparsed_name(ctx, cname);
            char buf[1024];
            unsigned int size = sizeof(buf);
            kadm5_ret_t ret = riv5_read_password(ctx, prompt.c_str(), nullptr, buf, &size);
            if (ret) {
                riv5int_zap(buf, sizeof(buf));
                return ret;
            }
            password.assign(buf, size);
            riv5int_zap(buf, sizeof(buf));
        }
    }

    kadm5_ret_t ret = KADM5_FAILURE;
    std::string service;
    for (const std::string &cand : candidates) {
        ret = get_creds(a, h, h->current_caller, cand, password);
        if (ret == 0) {
            service = cand;
            break;
        }
        // An unknown service (or, from a cache, one it holds no ticket for) moves on.
        if (ret != RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN && ret != RIV5_CC_NOTFOUND)
            return ret;
    }
    if (ret)
        return ret;

    RIV5_TRY(connect_to(host, port, prog, vers, &h->clnt));

    OM_uint32 minor = 0;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    if (riv5int_gss_cred_from_ccache(&minor, h->cache_name, &cred) != GSS_S_COMPLETE)
        return KADM5_GSS_ERROR;
    gss_name_t target = GSS_C_NO_NAME;
    gss_buffer_desc nbuf{service.size(), service.data()};
    if (gss_import_name(&minor, &nbuf, gss_nt_riv5_name, &target) != GSS_S_COMPLETE) {
        gss_release_cred(&minor, &cred);
        return KADM5_GSS_ERROR;
    }
    rpc_gss_sec sec{};
    sec.svc = rpc_gss_svc_privacy;
    sec.cred = cred;
    RPC_AUTH *auth = rpc_authgss_create(h->clnt, target, &sec);
    gss_release_name(&minor, &target);
    gss_release_cred(&minor, &cred);
    if (auth == nullptr) {
        OM_uint32 major = 0, mn = 0;
        rpc_authgss_get_status(&major, &mn);
        if (mn != 0)
            riv5_set_error_message(ctx, KADM5_GSS_ERROR, "%s", error_message(mn));
        return KADM5_GSS_ERROR;
    }
    rpc_clnt_set_auth(h->clnt, auth);

    if (!h->is_iprop) {
        generic_ret r{};
        riv5_ui_4 v = h->api_version;
        RIV5_TRY(call(h, INIT, proc<rpc_xdr_u_int32>, &v,
                      proc<xdr_generic_ret>, &r));
        RIV5_TRY(r.code);
    }
    cleanup.h = nullptr;
    *server_handle = h;
    return 0;
}

}  // namespace

kadm5_ret_t admin_handle(void *server_handle, kadm5_client_handle_t *out)
{
    auto h = static_cast<kadm5_client_handle_t>(server_handle);
    if (h == nullptr || h->magic_number != KADM5_CLIENT_HANDLE_MAGIC || h->is_iprop ||
        h->clnt == nullptr)
        return KADM5_BAD_SERVER_HANDLE;
    *out = h;
    return 0;
}

kadm5_ret_t call(kadm5_client_handle_t h, uint32_t procnum, rpc_xdrproc_t xargs, void *args,
                 rpc_xdrproc_t xres, void *res)
{
    struct timeval tv = {kCallTimeoutSec, 0};
    enum rpc_clnt_stat st = rpc_clnt_call(h->clnt, procnum, xargs, args, xres, res, tv);
    if (st == RPC_SUCCESS)
        return 0;
    riv5_set_error_message(h->context, KADM5_RPC_ERROR, "%s", rpc_clnt_sperror(h->clnt, "RPC"));
    return KADM5_RPC_ERROR;
}

}  // namespace kadm5clnt

using namespace kadm5clnt;

extern "C" {

kadm5_ret_t kadm5_init_with_password(riv5_context ctx, char *client_name, char *pass,
                                     char *service_name, kadm5_config_params *params,
                                     riv5_ui_4 struct_version, riv5_ui_4 api_version,
                                     char **db_args, void **server_handle)
{
    (void)db_args;
    return guard([&] {
        return init_any({ctx, client_name, pass, nullptr, nullptr, service_name, params,
                         struct_version, api_version, Creds::password},
                        server_handle);
    });
}

kadm5_ret_t kadm5_init(riv5_context ctx, char *client_name, char *pass, char *service_name,
                       kadm5_config_params *params, riv5_ui_4 struct_version,
                       riv5_ui_4 api_version, char **db_args, void **server_handle)
{
    return kadm5_init_with_password(ctx, client_name, pass, service_name, params, struct_version,
                                    api_version, db_args, server_handle);
}

kadm5_ret_t kadm5_init_with_creds(riv5_context ctx, char *client_name, riv5_ccache ccache,
                                  char *service_name, kadm5_config_params *params,
                                  riv5_ui_4 struct_version, riv5_ui_4 api_version,
                                  char **db_args, void **server_handle)
{
    (void)db_args;
    return guard([&] {
        return init_any({ctx, client_name, nullptr, ccache, nullptr, service_name, params,
                         struct_version, api_version, Creds::cache},
                        server_handle);
    });
}

kadm5_ret_t kadm5_init_with_skey(riv5_context ctx, char *client_name, char *keytab_name,
                                 char *service_name, kadm5_config_params *params,
                                 riv5_ui_4 struct_version, riv5_ui_4 api_version,
                                 char **db_args, void **server_handle)
{
    (void)db_args;
    return guard([&] {
        return init_any({ctx, client_name, nullptr, nullptr, keytab_name, service_name, params,
                         struct_version, api_version, Creds::keytab},
                        server_handle);
    });
}

kadm5_ret_t kadm5_init_anonymous(riv5_context ctx, char *client_name, char *service_name,
                                 kadm5_config_params *params, riv5_ui_4 struct_version,
                                 riv5_ui_4 api_version, char **db_args, void **server_handle)
{
    (void)db_args;
    return guard([&] {
        return init_any({ctx, client_name, nullptr, nullptr, nullptr, service_name, params,
                         struct_version, api_version, Creds::anonymous},
                        server_handle);
    });
}

kadm5_ret_t kadm5_init_iprop(void *, char **) { return 0; }

kadm5_ret_t kadm5_destroy(void *server_handle)
{
    auto h = static_cast<kadm5_client_handle_t>(server_handle);
    if (h == nullptr || h->magic_number != KADM5_CLIENT_HANDLE_MAGIC)
        return KADM5_BAD_SERVER_HANDLE;
    return guard([&] {
        free_handle(h);
        return kadm5_ret_t{0};
    });
}

kadm5_ret_t kadm5_lock(void *) { return EOPNOTSUPP; }
kadm5_ret_t kadm5_unlock(void *) { return EOPNOTSUPP; }

}  // extern "C"
