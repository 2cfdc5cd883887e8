// kadm5_probe SERVICE CLIENT PASSWORD OP TARGET [ARG]: one administration call through the
// client library with the given service principal; prints the result code's text.
//   OP: cpw (ARG the new password), cpwutil (the same through kadm5_chpass_principal_util,
//   printing its text too), getprinc, delprinc, getprivs
// kadm5_probe weak HOST PORT SERVICE [PROC [privacy [APIVERSION]]]: procedure PROC (default
// GET_PRIVS; GET_PRIVS and INIT take only the API version, default 4) over RPCSEC_GSS with
// integrity only (or privacy), with the default credentials (a cached ticket for SERVICE); prints
// the RPC result, and on success the result code ("success: TEXT").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <netdb.h>

#include <gssapi/gssapi_riv5.h>
#include <riv5.h>
#include <riv5/kadm5_admin.h>
#include <riv5/kadm5_rpc.h>
#include <riv5/rpc_gss.h>
#include <riv5int/xdr.h>

#include "kadm5_probe_login.h"

namespace {

int weak_call(const char *host, const char *port, const char *service, uint32_t procnum,
              bool privacy, riv5_ui_4 api_version)
{
    kadm5int_init_error_tables();
    struct addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &res) != 0)
        return 2;
    RPC_CLIENT *c = rpc_clnttcp_create(res->ai_addr, res->ai_addrlen, KADM5_RPC_PROG,
                                       KADM5_RPC_VERS, nullptr, 0, 0);
    freeaddrinfo(res);
    if (c == nullptr)
        return 2;
    OM_uint32 minor;
    gss_name_t target = GSS_C_NO_NAME;
    gss_buffer_desc n{strlen(service), const_cast<char *>(service)};
    gss_import_name(&minor, &n, gss_nt_riv5_name, &target);
    rpc_gss_sec sec{};
    sec.svc = privacy ? rpc_gss_svc_privacy : rpc_gss_svc_integrity;
    RPC_AUTH *a = rpc_authgss_create(c, target, &sec);
    if (a == nullptr) {
        printf("authgss_create failed\n");
        return 1;
    }
    rpc_clnt_set_auth(c, a);
    riv5_ui_4 v = api_version;
    // INIT answers a generic result; every other probe reads the privileges' layout, which is the
    // same as a generic result when the code is not 0.
    getprivs_ret r{};
    generic_ret g{};
    bool init = procnum == INIT;
    struct timeval tv = {30, 0};
    enum rpc_clnt_stat st = rpc_clnt_call(
        c, procnum, riv5int::xdr_proc<rpc_xdr_u_int32>, &v,
        init ? riv5int::xdr_proc<xdr_generic_ret>
             : riv5int::xdr_proc<xdr_getprivs_ret>,
        init ? static_cast<void *>(&g) : static_cast<void *>(&r), tv);
    kadm5_ret_t code = init ? g.code : r.code;
    if (st == RPC_SUCCESS)
        printf("success: %s\n", code == 0 ? "ok" : error_message(code));
    else
        printf("%s\n", rpc_clnt_sperror(c, "getprivs"));
    rpc_clnt_destroy(c);
    gss_release_name(&minor, &target);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "weak") == 0)
        return weak_call(argv[2], argv[3], argv[4],
                         argc >= 6 ? static_cast<uint32_t>(strtoul(argv[5], nullptr, 10)) : GET_PRIVS,
                         argc >= 7 && strcmp(argv[6], "privacy") == 0,
                         argc >= 8 ? static_cast<riv5_ui_4>(strtoul(argv[7], nullptr, 0))
                                   : KADM5_API_VERSION_4);
    if (argc < 6)
        return 2;
    riv5_context ctx = nullptr;
    void *h = nullptr;
    if (int rc = kadm5_probe_login(argv[1], argv[2], argv[3], &ctx, &h))
        return rc;
    kadm5_ret_t ret = 0;
    std::string op = argv[4];
    riv5_principal target = nullptr;
    riv5_parse_name(ctx, argv[5], &target);
    if (op == "cpw" && argc >= 7) {
        ret = kadm5_chpass_principal(h, target, argv[6]);
    } else if (op == "cpwutil" && argc >= 7) {
        char msg[1024] = "";
        ret = kadm5_chpass_principal_util(h, target, argv[6], nullptr, msg, sizeof(msg));
        printf("text: %s\n", msg);
    } else if (op == "getprinc") {
        kadm5_principal_ent_rec ent{};
        ret = kadm5_get_principal(h, target, &ent, KADM5_PRINCIPAL_NORMAL_MASK);
        if (ret == 0)
            kadm5_free_principal_ent(h, &ent);
    } else if (op == "delprinc") {
        ret = kadm5_delete_principal(h, target);
    } else if (op == "getprivs") {
        long privs = 0;
        ret = kadm5_get_privs(h, &privs);
        if (ret == 0)
            printf("privs %ld\n", privs);
    } else {
        return 2;
    }
    printf("%s: %s\n", op.c_str(), ret ? error_message(ret) : "ok");
    riv5_free_principal(ctx, target);
    kadm5_destroy(h);
    riv5_free_context(ctx);
    return ret ? 1 : 0;
}
