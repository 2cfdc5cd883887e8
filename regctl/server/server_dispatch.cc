// The dispatcher of the administration program (2112 version 2): the acceptor-name check, the
// procedure table, and the RPC library's authentication-failure log lines.
#include <string.h>
#include <syslog.h>

#include <string>

#include <gssapi/gssapi_riv5.h>
#include <riv5/kadm5_rpc.h>
#include <riv5/klog.h>
#include <riv5int/i18n.h>
#include <riv5int/xdr.h>

#include "auth_names.h"
#include "misc.h"
#include "regsrvd.h"
#include "server_procs.h"

namespace {

const char *const procedure_names[] = {
    "CREATE_PRINCIPAL", "DELETE_PRINCIPAL", "MODIFY_PRINCIPAL", "RENAME_PRINCIPAL",
    "GET_PRINCIPAL", "CHPASS_PRINCIPAL", "CHRAND_PRINCIPAL", "CREATE_POLICY", "DELETE_POLICY",
    "MODIFY_POLICY", "GET_POLICY", "GET_PRIVS", "INIT", "GET_PRINCS", "GET_POLS",
    "SETKEY_PRINCIPAL", "SETV4KEY_PRINCIPAL", "CREATE_PRINCIPAL3", "CHPASS_PRINCIPAL3",
    "CHRAND_PRINCIPAL3", "SETKEY_PRINCIPAL3", "PURGEKEYS", "GET_STRINGS", "SET_STRING",
};

// Every status text of one status value, one log line each.
bool log_status_texts(OM_uint32 value, int type)
{
    OM_uint32 msg_ctx = 0, minor;
    do {
        gss_buffer_desc text{};
        OM_uint32 major = gss_display_status(&minor, value, type, GSS_C_NO_OID, &msg_ctx, &text);
        if (major != GSS_S_COMPLETE) {
            // Show why the display failed, once.
            OM_uint32 msg2 = 0, minor2;
            gss_buffer_desc t2{};
            if (gss_display_status(&minor2, major, GSS_C_GSS_CODE, GSS_C_NO_OID, &msg2, &t2) ==
                    GSS_S_COMPLETE &&
                gss_display_status(&minor2, minor, GSS_C_MECH_CODE, GSS_C_NO_OID, &msg2, &t2) ==
                    GSS_S_COMPLETE) {
                riv5_klog_syslog(LOG_NOTICE, "%s %.*s", "   ", static_cast<int>(t2.length),
                                 static_cast<const char *>(t2.value));
            } else {
                riv5_klog_syslog(LOG_ERR, _("GSS-API authentication error %.*s: recursive failure!"),
                                 static_cast<int>(t2.length), static_cast<const char *>(t2.value));
            }
            gss_release_buffer(&minor2, &t2);
            return false;
        }
        riv5_klog_syslog(LOG_NOTICE, "%s %.*s", "   ", static_cast<int>(text.length),
                         static_cast<const char *>(text.value));
        gss_release_buffer(&minor, &text);
    } while (msg_ctx != 0);
    return true;
}

// Decodes the arguments with XArgs, runs Handler, sends its result with XRes and releases.
template <auto XArgs, auto XRes, auto Handler>
void serve(struct rpc_svc_req *rqstp, RPC_SVCXPRT *transp)
{
    typename riv5int::xdr_proc_arg<decltype(XArgs)>::type argument;
    memset(&argument, 0, sizeof(argument));
    if (!rpc_svc_getargs(transp, riv5int::xdr_proc<XArgs>, &argument)) {
        rpc_svcerr_decode(transp);
        return;
    }
    auto *result = Handler(&argument, rqstp);
    if (result != nullptr && !rpc_svc_sendreply(transp, riv5int::xdr_proc<XRes>, result)) {
        riv5_klog_syslog(LOG_ERR, _("WARNING! Unable to send function results, continuing."));
        rpc_svcerr_systemerr(transp);
    }
    if (!rpc_svc_freeargs(transp, riv5int::xdr_proc<XArgs>, &argument))
        riv5_klog_syslog(LOG_ERR, _("WARNING! Unable to free arguments, continuing."));
}

rpc_bool_t xdr_api_version(RPC_XDR *x, riv5_ui_4 *v) { return rpc_xdr_u_int32(x, v); }

}  // namespace

// The acceptor of an administration call must be regctl/<anything but history> in the realm.
bool check_rpcsec_auth(struct rpc_svc_req *rqstp, const char *required_first,
                       bool refuse_history)
{
    if (rqstp->rq_cred.oa_flavor != RPCSEC_GSS)
        return false;
    auto ctx = static_cast<gss_ctx_id_t>(rqstp->rq_gss_ctx);
    OM_uint32 minor;
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 major = gss_inquire_context(&minor, ctx, nullptr, &name, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    if (major != GSS_S_COMPLETE) {
        riv5_klog_syslog(LOG_ERR, _("check_rpcsec_auth: failed inquire_context, stat=%u"), major);
        log_badauth(major, minor, rpc_svc_getcaller(rqstp->rq_xprt), nullptr);
        return false;
    }
    auto handle = static_cast<kadm5_server_handle_t>(global_server_handle);
    gss_buffer_desc text{};
    gss_OID type = GSS_C_NO_OID;
    major = gss_display_name(&minor, name, &text, &type);
    bool ok = false;
    if (major != GSS_S_COMPLETE || type == GSS_C_NO_OID ||
        type->length != gss_nt_riv5_name->length ||
        memcmp(type->elements, gss_nt_riv5_name->elements, type->length) != 0) {
        riv5_klog_syslog(LOG_ERR, _("gss_to_riv5_name: failed display_name status %d"), major);
        log_badauth(major, minor, rpc_svc_getcaller(rqstp->rq_xprt), nullptr);
    } else {
        std::string s(static_cast<const char *>(text.value), text.length);
        riv5_principal princ = nullptr;
        if (riv5_parse_name(handle->context, s.c_str(), &princ) == 0) {
            const char *realm = handle->params.realm;
            ok = princ->length == 2 && realm != nullptr &&
                 princ->realm.length == strlen(realm) &&
                 memcmp(princ->realm.data, realm, princ->realm.length) == 0 &&
                 princ->data[0].length == strlen(required_first) &&
                 memcmp(princ->data[0].data, required_first, princ->data[0].length) == 0 &&
                 !(refuse_history && princ->data[1].length == 7 &&
                   memcmp(princ->data[1].data, "history", 7) == 0);
            riv5_free_principal(handle->context, princ);
            if (!ok) {
                size_t len = text.length;
                const char *dots;
                trunc_name(&len, &dots);
                riv5_klog_syslog(LOG_ERR, _("bad service principal %.*s%s"),
                                 static_cast<int>(len), static_cast<const char *>(text.value),
                                 dots);
            }
        }
    }
    gss_release_buffer(&minor, &text);
    gss_release_name(&minor, &name);
    return ok;
}

void kadm_1(struct rpc_svc_req *rqstp, RPC_SVCXPRT *transp)
{
    if (!check_rpcsec_auth(rqstp, "regctl", true)) {
        riv5_klog_syslog(LOG_ERR, _("Authentication attempt failed: %s, RPC authentication flavor %d"),
                         client_addr(transp).c_str(), static_cast<int>(rqstp->rq_cred.oa_flavor));
        rpc_svcerr_weakauth(transp);
        return;
    }
    switch (rqstp->rq_proc) {
    case 0:
        (void)rpc_svc_sendreply(transp, rpc_xdr_void, nullptr);
        return;
    case CREATE_PRINCIPAL: serve<xdr_cprinc_arg, xdr_generic_ret, create_principal_2_svc>(rqstp, transp); return;
    case DELETE_PRINCIPAL: serve<xdr_dprinc_arg, xdr_generic_ret, delete_principal_2_svc>(rqstp, transp); return;
    case MODIFY_PRINCIPAL: serve<xdr_mprinc_arg, xdr_generic_ret, modify_principal_2_svc>(rqstp, transp); return;
    case RENAME_PRINCIPAL: serve<xdr_rprinc_arg, xdr_generic_ret, rename_principal_2_svc>(rqstp, transp); return;
    case GET_PRINCIPAL: serve<xdr_gprinc_arg, xdr_gprinc_ret, get_principal_2_svc>(rqstp, transp); return;
    case CHPASS_PRINCIPAL: serve<xdr_chpass_arg, xdr_generic_ret, chpass_principal_2_svc>(rqstp, transp); return;
    case CHRAND_PRINCIPAL: serve<xdr_chrand_arg, xdr_chrand_ret, chrand_principal_2_svc>(rqstp, transp); return;
    case CREATE_POLICY: serve<xdr_cpol_arg, xdr_generic_ret, create_policy_2_svc>(rqstp, transp); return;
    case DELETE_POLICY: serve<xdr_dpol_arg, xdr_generic_ret, delete_policy_2_svc>(rqstp, transp); return;
    case MODIFY_POLICY: serve<xdr_mpol_arg, xdr_generic_ret, modify_policy_2_svc>(rqstp, transp); return;
    case GET_POLICY: serve<xdr_gpol_arg, xdr_gpol_ret, get_policy_2_svc>(rqstp, transp); return;
    case GET_PRIVS: serve<xdr_api_version, xdr_getprivs_ret, get_privs_2_svc>(rqstp, transp); return;
    case INIT: serve<xdr_api_version, xdr_generic_ret, init_2_svc>(rqstp, transp); return;
    case GET_PRINCS: serve<xdr_gprincs_arg, xdr_gprincs_ret, get_princs_2_svc>(rqstp, transp); return;
    case GET_POLS: serve<xdr_gpols_arg, xdr_gpols_ret, get_pols_2_svc>(rqstp, transp); return;
    case SETKEY_PRINCIPAL: serve<xdr_setkey_arg, xdr_generic_ret, setkey_principal_2_svc>(rqstp, transp); return;
    case SETV4KEY_PRINCIPAL: serve<xdr_setv4key_arg, xdr_generic_ret, setv4key_principal_2_svc>(rqstp, transp); return;
    case CREATE_PRINCIPAL3: serve<xdr_cprinc3_arg, xdr_generic_ret, create_principal3_2_svc>(rqstp, transp); return;
    case CHPASS_PRINCIPAL3: serve<xdr_chpass3_arg, xdr_generic_ret, chpass_principal3_2_svc>(rqstp, transp); return;
    case CHRAND_PRINCIPAL3: serve<xdr_chrand3_arg, xdr_chrand_ret, chrand_principal3_2_svc>(rqstp, transp); return;
    case SETKEY_PRINCIPAL3: serve<xdr_setkey3_arg, xdr_generic_ret, setkey_principal3_2_svc>(rqstp, transp); return;
    case PURGEKEYS: serve<xdr_purgekeys_arg, xdr_generic_ret, purgekeys_2_svc>(rqstp, transp); return;
    case GSTRINGS: serve<xdr_gstrings_arg, xdr_gstrings_ret, get_strings_2_svc>(rqstp, transp); return;
    case SSTRING: serve<xdr_sstring_arg, xdr_generic_ret, set_string_2_svc>(rqstp, transp); return;
    default:
        riv5_klog_syslog(LOG_ERR, _("Invalid KADM5 procedure number: %s, %d"),
                         client_addr(transp).c_str(), static_cast<int>(rqstp->rq_proc));
        rpc_svcerr_noproc(transp);
        return;
    }
}

void log_badauth(OM_uint32 major, OM_uint32 minor, const struct sockaddr *peer, void *data)
{
    (void)data;
    riv5_klog_syslog(LOG_NOTICE, _("Authentication attempt failed: %s, GSS-API error strings are:"),
                     peer_text(peer).c_str());
    if (log_status_texts(major, GSS_C_GSS_CODE))
        log_status_texts(minor, GSS_C_MECH_CODE);
    riv5_klog_syslog(LOG_NOTICE, "%s", _("   GSS-API error strings complete."));
}

void log_badverf(gss_name_t client_name, gss_name_t server_name, struct rpc_svc_req *rqst,
                 struct rpc_msg *msg, void *data)
{
    (void)msg;
    (void)data;
    OM_uint32 minor;
    gss_buffer_desc client{}, server{};
    gss_OID type;
    (void)gss_display_name(&minor, client_name, &client, &type);
    (void)gss_display_name(&minor, server_name, &server, &type);
    const char *ctext = client.value != nullptr ? static_cast<const char *>(client.value) : "(null)";
    size_t clen = client.value != nullptr ? client.length : 6;
    const char *stext = server.value != nullptr ? static_cast<const char *>(server.value) : "(null)";
    size_t slen = server.value != nullptr ? server.length : 6;
    const char *cdots, *sdots;
    trunc_name(&clen, &cdots);
    trunc_name(&slen, &sdots);
    std::string addr = client_addr(rqst->rq_xprt);
    uint32_t proc = rqst->rq_proc;
    if (proc >= 1 && proc <= sizeof(procedure_names) / sizeof(procedure_names[0])) {
        riv5_klog_syslog(LOG_NOTICE,
                         _("WARNING! Forged/garbled request: %s, claimed client = %.*s%s, "
                           "server = %.*s%s, addr = %s"),
                         procedure_names[proc - 1], static_cast<int>(clen), ctext, cdots,
                         static_cast<int>(slen), stext, sdots, addr.c_str());
    } else {
        riv5_klog_syslog(LOG_NOTICE,
                         _("WARNING! Forged/garbled request: %d, claimed client = %.*s%s, "
                           "server = %.*s%s, addr = %s"),
                         static_cast<int>(proc), static_cast<int>(clen), ctext, cdots,
                         static_cast<int>(slen), stext, sdots, addr.c_str());
    }
    gss_release_buffer(&minor, &client);
    gss_release_buffer(&minor, &server);
}

void log_miscerr(struct rpc_svc_req *rqst, struct rpc_msg *msg, char *error, void *data)
{
    (void)msg;
    (void)data;
    riv5_klog_syslog(LOG_NOTICE, _("Miscellaneous RPC error: %s, %s"),
                     client_addr(rqst->rq_xprt).c_str(), error);
}
