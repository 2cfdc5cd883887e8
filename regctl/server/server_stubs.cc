// The handlers of the administration program's procedures: each checks the caller's right over
// its target, calls the administration library and writes the audit line.
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <functional>
#include <string>

#include <riv5/kadm5_rpc.h>
#include <riv5/klog.h>
#include <riv5int/i18n.h>
#include <riv5int/xdr.h>

#include "auth_names.h"
#include "misc.h"
#include "regsrvd.h"

namespace {

// The names and texts of one call, released at the end of the handler.
struct CallNames {
    gss_buffer_desc client{}, service{};
    bool ok = false;
    ~CallNames()
    {
        OM_uint32 minor;
        if (ok) {
            gss_release_buffer(&minor, &client);
            gss_release_buffer(&minor, &service);
        }
    }
};

struct HandleHolder {
    kadm5_server_handle_t h = nullptr;
    ~HandleHolder() { free_server_handle(h); }
};

void log_unauth(const char *op, const char *target, const gss_buffer_desc &client,
                const gss_buffer_desc &server, struct rpc_svc_req *rqstp)
{
    size_t tlen = strlen(target), clen = client.length, slen = server.length;
    const char *tdots, *cdots, *sdots;
    trunc_name(&tlen, &tdots);
    trunc_name(&clen, &cdots);
    trunc_name(&slen, &sdots);
    riv5_klog_syslog(LOG_NOTICE,
                     _("Unauthorized request: %s, %.*s%s, client=%.*s%s, service=%.*s%s, addr=%s"),
                     op, static_cast<int>(tlen), target, tdots, static_cast<int>(clen),
                     static_cast<const char *>(client.value), cdots, static_cast<int>(slen),
                     static_cast<const char *>(server.value), sdots,
                     client_addr(rqstp->rq_xprt).c_str());
}

void log_done(const char *op, const char *target, const char *errmsg,
              const gss_buffer_desc &client, const gss_buffer_desc &server,
              struct rpc_svc_req *rqstp)
{
    size_t tlen = strlen(target), clen = client.length, slen = server.length;
    const char *tdots, *cdots, *sdots;
    trunc_name(&tlen, &tdots);
    trunc_name(&clen, &cdots);
    trunc_name(&slen, &sdots);
    riv5_klog_syslog(LOG_NOTICE,
                     _("Request: %s, %.*s%s, %s, client=%.*s%s, service=%.*s%s, addr=%s"), op,
                     static_cast<int>(tlen), target, tdots,
                     errmsg != nullptr ? errmsg : _("success"), static_cast<int>(clen),
                     static_cast<const char *>(client.value), cdots, static_cast<int>(slen),
                     static_cast<const char *>(server.value), sdots,
                     client_addr(rqstp->rq_xprt).c_str());
}

bool acl_check(kadm5_server_handle_t handle, riv5_ui_4 right, riv5_const_principal target,
               restriction_t **rp)
{
    return kadm5int_acl_check_krb(handle->context, handle->current_caller, right, target, rp) != 0;
}

// One row of the principal-operation table.
struct PrincOp {
    const char *name;          // operation name in the log
    bool self_service;         // the target itself may do it without a right
    riv5_ui_4 right;           // the access-control right otherwise
    kadm5_ret_t refusal;       // the code of a refusal
    bool restrictions = false; // create and modify: the access file's restrictions apply
    bool log_refusal_code = true;  // change-password and set-key families skip the done line
                                   // when the library refused with the refusal code
};

// The common pattern: handle, names, target text, authorization, the call, the audit line.
// entry/mask are the create/modify argument's record (restrictions); set_version is false for
// modify, whose replies carry version 0.
template <typename Ret>
void run_princ_op(const PrincOp &op, riv5_ui_4 api_version, riv5_principal target,
                  struct rpc_svc_req *rqstp, Ret &ret,
                  const std::function<kadm5_ret_t(kadm5_server_handle_t)> &call,
                  kadm5_principal_ent_rec *entry = nullptr, long *mask = nullptr,
                  bool set_version = true, bool self_wrapper = false,
                  const std::function<kadm5_ret_t(kadm5_server_handle_t)> &self_call = {})
{
    HandleHolder handle;
    ret.code = new_server_handle(api_version, rqstp, &handle.h);
    if (ret.code)
        return;
    ret.code = check_handle(handle.h);
    if (ret.code)
        return;
    if (set_version)
        ret.api_version = handle.h->api_version;

    CallNames names;
    if (setup_gss_names(rqstp, &names.client, &names.service) < 0) {
        ret.code = KADM5_FAILURE;
        return;
    }
    names.ok = true;
    char *prime = nullptr;
    if (riv5_unparse_name(handle.h->context, target, &prime)) {
        ret.code = KADM5_BAD_PRINCIPAL;
        return;
    }
    std::string target_text(prime);
    riv5_free_unparsed_name(handle.h->context, prime);

    bool self = op.self_service && cmp_gss_riv5_name(handle.h, rqst2name(rqstp), target);
    bool allowed = self;
    if (!allowed && !changepw_only(rqstp)) {
        restriction_t *rp = nullptr;
        allowed = acl_check(handle.h, op.right, target, op.restrictions ? &rp : nullptr);
        if (allowed && op.restrictions && entry != nullptr &&
            kadm5int_acl_impose_restrictions(handle.h->context, entry, mask, rp) != 0)
            allowed = false;
    }
    if (!allowed) {
        ret.code = op.refusal;
        log_unauth(op.name, target_text.c_str(), names.client, names.service, rqstp);
        return;
    }
    ret.code = self && self_wrapper ? self_call(handle.h) : call(handle.h);
    if (!op.log_refusal_code && ret.code == op.refusal)
        return;
    const char *errmsg = ret.code ? riv5_get_error_message(handle.h->context, ret.code) : nullptr;
    log_done(op.name, target_text.c_str(), errmsg, names.client, names.service, rqstp);
    if (errmsg != nullptr)
        riv5_free_error_message(handle.h->context, errmsg);
}

// Policy and list operations: no principal target.
template <typename Ret>
void run_plain_op(const char *opname, riv5_ui_4 right, kadm5_ret_t refusal, riv5_ui_4 api_version,
                  const char *target_text, struct rpc_svc_req *rqstp, Ret &ret,
                  const std::function<kadm5_ret_t(kadm5_server_handle_t)> &call)
{
    HandleHolder handle;
    ret.code = new_server_handle(api_version, rqstp, &handle.h);
    if (ret.code)
        return;
    ret.code = check_handle(handle.h);
    if (ret.code)
        return;
    ret.api_version = handle.h->api_version;
    CallNames names;
    if (setup_gss_names(rqstp, &names.client, &names.service) < 0) {
        ret.code = KADM5_FAILURE;
        return;
    }
    names.ok = true;
    if (changepw_only(rqstp) || !acl_check(handle.h, right, nullptr, nullptr)) {
        ret.code = refusal;
        log_unauth(opname, target_text, names.client, names.service, rqstp);
        return;
    }
    ret.code = call(handle.h);
    const char *errmsg = ret.code ? riv5_get_error_message(handle.h->context, ret.code) : nullptr;
    log_done(opname, target_text, errmsg, names.client, names.service, rqstp);
    if (errmsg != nullptr)
        riv5_free_error_message(handle.h->context, errmsg);
}

template <auto XRes, typename T>
void release(T *rec)
{
    rpc_xdr_free(riv5int::xdr_proc<XRes>, rec);
    memset(rec, 0, sizeof(*rec));
}

kadm5_ret_t chpass_principal_wrapper_3(void *server_handle, riv5_principal principal,
                                       riv5_boolean keepold, int n_ks_tuple,
                                       riv5_key_salt_tuple *ks_tuple, char *password)
{
    kadm5_ret_t ret = check_min_life(server_handle, principal, nullptr, 0);
    if (ret)
        return ret;
    return kadm5_chpass_principal_3(server_handle, principal, keepold, n_ks_tuple, ks_tuple,
                                    password);
}

kadm5_ret_t randkey_principal_wrapper_3(void *server_handle, riv5_principal principal,
                                        riv5_boolean keepold, int n_ks_tuple,
                                        riv5_key_salt_tuple *ks_tuple, riv5_keyblock **keys,
                                        int *n_keys)
{
    kadm5_ret_t ret = check_min_life(server_handle, principal, nullptr, 0);
    if (ret)
        return ret;
    return kadm5_randkey_principal_3(server_handle, principal, keepold, n_ks_tuple, ks_tuple,
                                     keys, n_keys);
}

const PrincOp kCreate{"kadm5_create_principal", false, ACL_ADD, KADM5_AUTH_ADD, true};
const PrincOp kDelete{"kadm5_delete_principal", false, ACL_DELETE, KADM5_AUTH_DELETE};
const PrincOp kModify{"kadm5_modify_principal", false, ACL_MODIFY, KADM5_AUTH_MODIFY, true};
const PrincOp kGet{"kadm5_get_principal", true, ACL_INQUIRE, KADM5_AUTH_GET};
const PrincOp kChpass{"kadm5_chpass_principal", true, ACL_CHANGEPW, KADM5_AUTH_CHANGEPW, false,
                      false};
const PrincOp kRandkey{"kadm5_randkey_principal", true, ACL_CHANGEPW, KADM5_AUTH_CHANGEPW, false,
                       false};
const PrincOp kSetkey{"kadm5_setkey_principal", false, ACL_SETKEY, KADM5_AUTH_SETKEY, false, false};
const PrincOp kSetv4key{"kadm5_setv4key_principal", false, ACL_SETKEY, KADM5_AUTH_SETKEY, false,
                        false};
const PrincOp kPurge{"kadm5_purgekeys", false, ACL_MODIFY, KADM5_AUTH_MODIFY};
const PrincOp kGetStrings{"kadm5_get_strings", true, ACL_INQUIRE, KADM5_AUTH_GET};
const PrincOp kSetString{"kadm5_mod_strings", false, ACL_MODIFY, KADM5_AUTH_MODIFY};

}  // namespace

generic_ret *create_principal_2_svc(cprinc_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(kCreate, arg->api_version, arg->rec.principal, rqstp, ret,
                 [&](kadm5_server_handle_t h) {
                     return kadm5_create_principal(h, &arg->rec, arg->mask, arg->passwd);
                 },
                 &arg->rec, &arg->mask);
    return &ret;
}

generic_ret *create_principal3_2_svc(cprinc3_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(kCreate, arg->api_version, arg->rec.principal, rqstp, ret,
                 [&](kadm5_server_handle_t h) {
                     return kadm5_create_principal_3(h, &arg->rec, arg->mask, arg->n_ks_tuple,
                                                     arg->ks_tuple, arg->passwd);
                 },
                 &arg->rec, &arg->mask);
    return &ret;
}

generic_ret *delete_principal_2_svc(dprinc_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(kDelete, arg->api_version, arg->princ, rqstp, ret,
                 [&](kadm5_server_handle_t h) { return kadm5_delete_principal(h, arg->princ); });
    return &ret;
}

generic_ret *modify_principal_2_svc(mprinc_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(kModify, arg->api_version, arg->rec.principal, rqstp, ret,
                 [&](kadm5_server_handle_t h) {
                     return kadm5_modify_principal(h, &arg->rec, arg->mask);
                 },
                 &arg->rec, &arg->mask, false);
    return &ret;
}

generic_ret *rename_principal_2_svc(rprinc_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    HandleHolder handle;
    ret.code = new_server_handle(arg->api_version, rqstp, &handle.h);
    if (ret.code)
        return &ret;
    ret.code = check_handle(handle.h);
    if (ret.code)
        return &ret;
    CallNames names;
    if (setup_gss_names(rqstp, &names.client, &names.service) < 0) {
        ret.code = KADM5_FAILURE;
        return &ret;
    }
    names.ok = true;
    char *src = nullptr, *dst = nullptr;
    if (riv5_unparse_name(handle.h->context, arg->src, &src) ||
        riv5_unparse_name(handle.h->context, arg->dest, &dst)) {
        riv5_free_unparsed_name(handle.h->context, src);
        ret.code = KADM5_BAD_PRINCIPAL;
        return &ret;
    }
    size_t slen = strlen(src), dlen = strlen(dst), clen = names.client.length,
           vlen = names.service.length;
    const char *sdots, *ddots, *cdots, *vdots;
    trunc_name(&slen, &sdots);
    trunc_name(&dlen, &ddots);
    trunc_name(&clen, &cdots);
    trunc_name(&vlen, &vdots);

    ret.code = 0;
    if (changepw_only(rqstp)) {
        ret.code = KADM5_AUTH_INSUFFICIENT;
    } else {
        if (!acl_check(handle.h, ACL_DELETE, arg->src, nullptr))
            ret.code = KADM5_AUTH_DELETE;
        restriction_t *rp = nullptr;
        if (!acl_check(handle.h, ACL_ADD, arg->dest, &rp) || rp != nullptr)
            ret.code = ret.code == KADM5_AUTH_DELETE ? KADM5_AUTH_INSUFFICIENT : KADM5_AUTH_ADD;
    }
    std::string addr = client_addr(rqstp->rq_xprt);
    if (ret.code) {
        riv5_klog_syslog(LOG_NOTICE,
                         _("Unauthorized request: kadm5_rename_principal, %.*s%s to %.*s%s, "
                           "client=%.*s%s, service=%.*s%s, addr=%s"),
                         static_cast<int>(slen), src, sdots, static_cast<int>(dlen), dst, ddots,
                         static_cast<int>(clen), static_cast<const char *>(names.client.value),
                         cdots, static_cast<int>(vlen),
                         static_cast<const char *>(names.service.value), vdots, addr.c_str());
    } else {
        ret.code = kadm5_rename_principal(handle.h, arg->src, arg->dest);
        const char *errmsg =
            ret.code ? riv5_get_error_message(handle.h->context, ret.code) : nullptr;
        riv5_klog_syslog(LOG_NOTICE,
                         _("Request: kadm5_rename_principal, %.*s%s to %.*s%s, %s, "
                           "client=%.*s%s, service=%.*s%s, addr=%s"),
                         static_cast<int>(slen), src, sdots, static_cast<int>(dlen), dst, ddots,
                         errmsg != nullptr ? errmsg : _("success"), static_cast<int>(clen),
                         static_cast<const char *>(names.client.value), cdots,
                         static_cast<int>(vlen), static_cast<const char *>(names.service.value),
                         vdots, addr.c_str());
        if (errmsg != nullptr)
            riv5_free_error_message(handle.h->context, errmsg);
    }
    riv5_free_unparsed_name(handle.h->context, src);
    riv5_free_unparsed_name(handle.h->context, dst);
    return &ret;
}

gprinc_ret *get_principal_2_svc(gprinc_arg *arg, struct rpc_svc_req *rqstp)
{
    static gprinc_ret ret;
    release<xdr_gprinc_ret>(&ret);
    run_princ_op(kGet, arg->api_version, arg->princ, rqstp, ret, [&](kadm5_server_handle_t h) {
        return kadm5_get_principal(h, arg->princ, &ret.rec, arg->mask);
    });
    return &ret;
}

gprincs_ret *get_princs_2_svc(gprincs_arg *arg, struct rpc_svc_req *rqstp)
{
    static gprincs_ret ret;
    release<xdr_gprincs_ret>(&ret);
    run_plain_op("kadm5_get_principals", ACL_LIST, KADM5_AUTH_LIST, arg->api_version,
                 arg->exp != nullptr ? arg->exp : "*", rqstp, ret, [&](kadm5_server_handle_t h) {
                     return kadm5_get_principals(h, arg->exp, &ret.princs, &ret.count);
                 });
    return &ret;
}

generic_ret *chpass_principal_2_svc(chpass_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(
        kChpass, arg->api_version, arg->princ, rqstp, ret,
        [&](kadm5_server_handle_t h) { return kadm5_chpass_principal(h, arg->princ, arg->pass); },
        nullptr, nullptr, true, true, [&](kadm5_server_handle_t h) {
            return chpass_principal_wrapper_3(h, arg->princ, FALSE, 0, nullptr, arg->pass);
        });
    return &ret;
}

generic_ret *chpass_principal3_2_svc(chpass3_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(
        kChpass, arg->api_version, arg->princ, rqstp, ret,
        [&](kadm5_server_handle_t h) {
            return kadm5_chpass_principal_3(h, arg->princ, arg->keepold, arg->n_ks_tuple,
                                            arg->ks_tuple, arg->pass);
        },
        nullptr, nullptr, true, true, [&](kadm5_server_handle_t h) {
            return chpass_principal_wrapper_3(h, arg->princ, arg->keepold, arg->n_ks_tuple,
                                              arg->ks_tuple, arg->pass);
        });
    return &ret;
}

chrand_ret *chrand_principal_2_svc(chrand_arg *arg, struct rpc_svc_req *rqstp)
{
    static chrand_ret ret;
    release<xdr_chrand_ret>(&ret);
    riv5_keyblock *keys = nullptr;
    int n_keys = 0;
    run_princ_op(
        kRandkey, arg->api_version, arg->princ, rqstp, ret,
        [&](kadm5_server_handle_t h) {
            return kadm5_randkey_principal(h, arg->princ, &keys, &n_keys);
        },
        nullptr, nullptr, true, true, [&](kadm5_server_handle_t h) {
            return randkey_principal_wrapper_3(h, arg->princ, FALSE, 0, nullptr, &keys, &n_keys);
        });
    if (ret.code == 0) {
        ret.keys = keys;
        ret.n_keys = n_keys;
    }
    return &ret;
}

chrand_ret *chrand_principal3_2_svc(chrand3_arg *arg, struct rpc_svc_req *rqstp)
{
    static chrand_ret ret;
    release<xdr_chrand_ret>(&ret);
    riv5_keyblock *keys = nullptr;
    int n_keys = 0;
    run_princ_op(
        kRandkey, arg->api_version, arg->princ, rqstp, ret,
        [&](kadm5_server_handle_t h) {
            return kadm5_randkey_principal_3(h, arg->princ, arg->keepold, arg->n_ks_tuple,
                                             arg->ks_tuple, &keys, &n_keys);
        },
        nullptr, nullptr, true, true, [&](kadm5_server_handle_t h) {
            return randkey_principal_wrapper_3(h, arg->princ, arg->keepold, arg->n_ks_tuple,
                                               arg->ks_tuple, &keys, &n_keys);
        });
    if (ret.code == 0) {
        ret.keys = keys;
        ret.n_keys = n_keys;
    }
    return &ret;
}

generic_ret *setkey_principal_2_svc(setkey_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(kSetkey, arg->api_version, arg->princ, rqstp, ret, [&](kadm5_server_handle_t h) {
        return kadm5_setkey_principal(h, arg->princ, arg->keyblocks, arg->n_keys);
    });
    return &ret;
}

generic_ret *setkey_principal3_2_svc(setkey3_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(kSetkey, arg->api_version, arg->princ, rqstp, ret, [&](kadm5_server_handle_t h) {
        return kadm5_setkey_principal_3(h, arg->princ, arg->keepold, arg->n_ks_tuple,
                                        arg->ks_tuple, arg->keyblocks, arg->n_keys);
    });
    return &ret;
}

generic_ret *setv4key_principal_2_svc(setv4key_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(kSetv4key, arg->api_version, arg->princ, rqstp, ret,
                 [&](kadm5_server_handle_t h) {
                     return kadm5_setv4key_principal(h, arg->princ, arg->keyblock);
                 });
    return &ret;
}

generic_ret *purgekeys_2_svc(purgekeys_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(kPurge, arg->api_version, arg->princ, rqstp, ret, [&](kadm5_server_handle_t h) {
        return kadm5_purgekeys(h, arg->princ, arg->keepkvno);
    });
    return &ret;
}

gstrings_ret *get_strings_2_svc(gstrings_arg *arg, struct rpc_svc_req *rqstp)
{
    static gstrings_ret ret;
    release<xdr_gstrings_ret>(&ret);
    run_princ_op(kGetStrings, arg->api_version, arg->princ, rqstp, ret,
                 [&](kadm5_server_handle_t h) {
                     return kadm5_get_strings(h, arg->princ, &ret.strings, &ret.count);
                 });
    return &ret;
}

generic_ret *set_string_2_svc(sstring_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_princ_op(kSetString, arg->api_version, arg->princ, rqstp, ret,
                 [&](kadm5_server_handle_t h) {
                     return kadm5_set_string(h, arg->princ, arg->key, arg->value);
                 });
    return &ret;
}

generic_ret *create_policy_2_svc(cpol_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_plain_op("kadm5_create_policy", ACL_ADD, KADM5_AUTH_ADD, arg->api_version,
                 arg->rec.policy != nullptr ? arg->rec.policy : "(null)", rqstp, ret,
                 [&](kadm5_server_handle_t h) {
                     return kadm5_create_policy(h, &arg->rec, arg->mask);
                 });
    return &ret;
}

generic_ret *delete_policy_2_svc(dpol_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_plain_op("kadm5_delete_policy", ACL_DELETE, KADM5_AUTH_DELETE, arg->api_version,
                 arg->name != nullptr ? arg->name : "(null)", rqstp, ret,
                 [&](kadm5_server_handle_t h) { return kadm5_delete_policy(h, arg->name); });
    return &ret;
}

generic_ret *modify_policy_2_svc(mpol_arg *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    release<xdr_generic_ret>(&ret);
    run_plain_op("kadm5_modify_policy", ACL_MODIFY, KADM5_AUTH_MODIFY, arg->api_version,
                 arg->rec.policy != nullptr ? arg->rec.policy : "(null)", rqstp, ret,
                 [&](kadm5_server_handle_t h) {
                     return kadm5_modify_policy(h, &arg->rec, arg->mask);
                 });
    return &ret;
}

gpol_ret *get_policy_2_svc(gpol_arg *arg, struct rpc_svc_req *rqstp)
{
    static gpol_ret ret;
    release<xdr_gpol_ret>(&ret);
    HandleHolder handle;
    ret.code = new_server_handle(arg->api_version, rqstp, &handle.h);
    if (ret.code)
        return &ret;
    ret.code = check_handle(handle.h);
    if (ret.code)
        return &ret;
    ret.api_version = handle.h->api_version;
    CallNames names;
    if (setup_gss_names(rqstp, &names.client, &names.service) < 0) {
        ret.code = KADM5_FAILURE;
        return &ret;
    }
    names.ok = true;
    const char *target = arg->name != nullptr ? arg->name : "(null)";

    ret.code = KADM5_AUTH_GET;
    if (!changepw_only(rqstp) && acl_check(handle.h, ACL_INQUIRE, nullptr, nullptr)) {
        ret.code = 0;
    } else {
        // A caller may read the policy its own entry names.
        kadm5_principal_ent_rec caller{};
        ret.code = kadm5_get_principal(handle.h->local_handle, handle.h->current_caller, &caller,
                                       KADM5_PRINCIPAL_NORMAL_MASK);
        if (ret.code == 0) {
            ret.code = (caller.aux_attributes & KADM5_POLICY) && arg->name != nullptr &&
                               caller.policy != nullptr && strcmp(caller.policy, arg->name) == 0
                           ? 0
                           : KADM5_AUTH_GET;
            kadm5_ret_t r2 = kadm5_free_principal_ent(handle.h->local_handle, &caller);
            if (ret.code == 0)
                ret.code = r2;
        }
    }
    if (ret.code) {
        log_unauth("kadm5_get_policy", target, names.client, names.service, rqstp);
        return &ret;
    }
    ret.code = kadm5_get_policy(handle.h, arg->name, &ret.rec);
    const char *errmsg = ret.code ? riv5_get_error_message(handle.h->context, ret.code) : nullptr;
    log_done("kadm5_get_policy", target, errmsg, names.client, names.service, rqstp);
    if (errmsg != nullptr)
        riv5_free_error_message(handle.h->context, errmsg);
    return &ret;
}

gpols_ret *get_pols_2_svc(gpols_arg *arg, struct rpc_svc_req *rqstp)
{
    static gpols_ret ret;
    release<xdr_gpols_ret>(&ret);
    run_plain_op("kadm5_get_policies", ACL_LIST, KADM5_AUTH_LIST, arg->api_version,
                 arg->exp != nullptr ? arg->exp : "*", rqstp, ret, [&](kadm5_server_handle_t h) {
                     return kadm5_get_policies(h, arg->exp, &ret.pols, &ret.count);
                 });
    return &ret;
}

getprivs_ret *get_privs_2_svc(riv5_ui_4 *arg, struct rpc_svc_req *rqstp)
{
    static getprivs_ret ret;
    release<xdr_getprivs_ret>(&ret);
    HandleHolder handle;
    ret.code = new_server_handle(*arg, rqstp, &handle.h);
    if (ret.code)
        return &ret;
    ret.code = check_handle(handle.h);
    if (ret.code)
        return &ret;
    ret.api_version = handle.h->api_version;
    CallNames names;
    if (setup_gss_names(rqstp, &names.client, &names.service) < 0) {
        ret.code = KADM5_FAILURE;
        return &ret;
    }
    names.ok = true;
    ret.code = kadm5_get_privs(handle.h, &ret.privs);
    std::string client(static_cast<const char *>(names.client.value), names.client.length);
    const char *errmsg = ret.code ? riv5_get_error_message(handle.h->context, ret.code) : nullptr;
    log_done("kadm5_get_privs", client.c_str(), errmsg, names.client, names.service, rqstp);
    if (errmsg != nullptr)
        riv5_free_error_message(handle.h->context, errmsg);
    return &ret;
}

generic_ret *init_2_svc(riv5_ui_4 *arg, struct rpc_svc_req *rqstp)
{
    static generic_ret ret;
    // The version field keeps the previous init's value until a handle passes its check.
    riv5_ui_4 previous = ret.api_version;
    release<xdr_generic_ret>(&ret);
    ret.api_version = previous;
    HandleHolder handle;
    ret.code = new_server_handle(*arg, rqstp, &handle.h);
    if (ret.code)
        return &ret;
    ret.code = check_handle(handle.h);
    if (!ret.code)
        ret.api_version = handle.h->api_version;
    free_server_handle(handle.h);
    handle.h = nullptr;

    CallNames names;
    if (setup_gss_names(rqstp, &names.client, &names.service) < 0) {
        ret.code = KADM5_FAILURE;
        return &ret;
    }
    names.ok = true;
    const char *errmsg = ret.code ? error_message(ret.code) : _("success");
    size_t clen = names.client.length, slen = names.service.length;
    const char *cdots, *sdots;
    trunc_name(&clen, &cdots);
    trunc_name(&slen, &sdots);
    riv5_klog_syslog(LOG_NOTICE,
                     _("Request: kadm5_init, %.*s%s, %s, client=%.*s%s, service=%.*s%s, addr=%s, "
                       "vers=%d, flavor=%d"),
                     static_cast<int>(clen), static_cast<const char *>(names.client.value), cdots,
                     errmsg, static_cast<int>(clen), static_cast<const char *>(names.client.value),
                     cdots, static_cast<int>(slen), static_cast<const char *>(names.service.value),
                     sdots, client_addr(rqstp->rq_xprt).c_str(),
                     static_cast<int>(ret.api_version & ~KADM5_API_VERSION_MASK),
                     static_cast<int>(rqstp->rq_cred.oa_flavor));
    return &ret;
}
