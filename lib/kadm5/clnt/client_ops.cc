// The administration operations over program 2112: each fills its argument record, makes one
// call and hands the result data to the caller, who frees them with the kadm5_free_* routines.
#include <cstdlib>
#include <cstring>

#include "client_int.h"

using namespace kadm5clnt;

namespace {

// A call whose result is a generic_ret.
template <auto XArgs, typename Arg>
kadm5_ret_t simple(void *server_handle, uint32_t procnum, Arg &arg)
{
    kadm5_client_handle_t h;
    RIV5_TRY(admin_handle(server_handle, &h));
    arg.api_version = h->api_version;
    return guard([&]() -> kadm5_ret_t {
        generic_ret r{};
        RIV5_TRY(call(h, procnum, proc<XArgs>, &arg, proc<xdr_generic_ret>, &r));
        return r.code;
    });
}

// Moves a result's owned fields to the caller and leaves the record empty.
template <typename T>
T take(T &field)
{
    T v = field;
    field = T{};
    return v;
}

}  // namespace

extern "C" {

kadm5_ret_t kadm5_create_principal(void *server_handle, kadm5_principal_ent_t entry, long mask,
                                   char *password)
{
    if (entry == nullptr)
        return EINVAL;
    cprinc_arg arg{};
    arg.rec = *entry;
    arg.mask = mask;
    arg.passwd = password;
    return simple<xdr_cprinc_arg>(server_handle, CREATE_PRINCIPAL, arg);
}

kadm5_ret_t kadm5_create_principal_3(void *server_handle, kadm5_principal_ent_t entry, long mask,
                                     int n_ks_tuple, riv5_key_salt_tuple *ks_tuple,
                                     char *password)
{
    if (entry == nullptr)
        return EINVAL;
    cprinc3_arg arg{};
    arg.rec = *entry;
    arg.mask = mask;
    arg.n_ks_tuple = n_ks_tuple;
    arg.ks_tuple = ks_tuple;
    arg.passwd = password;
    return simple<xdr_cprinc3_arg>(server_handle, CREATE_PRINCIPAL3, arg);
}

kadm5_ret_t kadm5_delete_principal(void *server_handle, riv5_principal principal)
{
    if (principal == nullptr)
        return EINVAL;
    dprinc_arg arg{};
    arg.princ = principal;
    return simple<xdr_dprinc_arg>(server_handle, DELETE_PRINCIPAL, arg);
}

kadm5_ret_t kadm5_modify_principal(void *server_handle, kadm5_principal_ent_t entry, long mask)
{
    if (entry == nullptr)
        return EINVAL;
    mprinc_arg arg{};
    arg.rec = *entry;
    arg.mask = mask;
    return simple<xdr_mprinc_arg>(server_handle, MODIFY_PRINCIPAL, arg);
}

kadm5_ret_t kadm5_rename_principal(void *server_handle, riv5_principal source,
                                   riv5_principal target)
{
    if (source == nullptr || target == nullptr)
        return EINVAL;
    rprinc_arg arg{};
    arg.src = source;
    arg.dest = target;
    return simple<xdr_rprinc_arg>(server_handle, RENAME_PRINCIPAL, arg);
}

kadm5_ret_t kadm5_get_principal(void *server_handle, riv5_principal principal,
                                kadm5_principal_ent_t entry, long mask)
{
    if (principal == nullptr || entry == nullptr)
        return EINVAL;
    kadm5_client_handle_t h;
    RIV5_TRY(admin_handle(server_handle, &h));
    return guard([&]() -> kadm5_ret_t {
        gprinc_arg arg{};
        arg.api_version = h->api_version;
        arg.princ = principal;
        arg.mask = mask;
        gprinc_ret r{};
        RIV5_TRY(call(h, GET_PRINCIPAL, proc<xdr_gprinc_arg>, &arg, proc<xdr_gprinc_ret>, &r));
        if (r.code == 0)
            *entry = take(r.rec);
        rpc_xdr_free(proc<xdr_gprinc_ret>, &r);
        return r.code;
    });
}

kadm5_ret_t kadm5_get_principals(void *server_handle, char *exp, char ***princs, int *count)
{
    if (princs == nullptr || count == nullptr)
        return EINVAL;
    kadm5_client_handle_t h;
    RIV5_TRY(admin_handle(server_handle, &h));
    return guard([&]() -> kadm5_ret_t {
        gprincs_arg arg{};
        arg.api_version = h->api_version;
        arg.exp = exp;
        gprincs_ret r{};
        RIV5_TRY(call(h, GET_PRINCS, proc<xdr_gprincs_arg>, &arg, proc<xdr_gprincs_ret>, &r));
        if (r.code == 0) {
            *princs = take(r.princs);
            *count = take(r.count);
        }
        rpc_xdr_free(proc<xdr_gprincs_ret>, &r);
        return r.code;
    });
}

kadm5_ret_t kadm5_get_principal_keys(void *, riv5_principal, riv5_keyblock **, int *)
{
    return EOPNOTSUPP;
}

kadm5_ret_t kadm5_chpass_principal(void *server_handle, riv5_principal principal,
                                   char *password)
{
    if (principal == nullptr)
        return EINVAL;
    chpass_arg arg{};
    arg.princ = principal;
    arg.pass = password;
    return simple<xdr_chpass_arg>(server_handle, CHPASS_PRINCIPAL, arg);
}

kadm5_ret_t kadm5_chpass_principal_3(void *server_handle, riv5_principal principal,
                                     riv5_boolean keepold, int n_ks_tuple,
                                     riv5_key_salt_tuple *ks_tuple, char *password)
{
    if (principal == nullptr)
        return EINVAL;
    chpass3_arg arg{};
    arg.princ = principal;
    arg.keepold = keepold;
    arg.n_ks_tuple = n_ks_tuple;
    arg.ks_tuple = ks_tuple;
    arg.pass = password;
    return simple<xdr_chpass3_arg>(server_handle, CHPASS_PRINCIPAL3, arg);
}

kadm5_ret_t kadm5_randkey_principal_3(void *server_handle, riv5_principal principal,
                                      riv5_boolean keepold, int n_ks_tuple,
                                      riv5_key_salt_tuple *ks_tuple, riv5_keyblock **keyblocks,
                                      int *n_keys)
{
    if (principal == nullptr)
        return EINVAL;
    kadm5_client_handle_t h;
    RIV5_TRY(admin_handle(server_handle, &h));
    return guard([&]() -> kadm5_ret_t {
        chrand3_arg arg{};
        arg.api_version = h->api_version;
        arg.princ = principal;
        arg.keepold = keepold;
        arg.n_ks_tuple = n_ks_tuple;
        arg.ks_tuple = ks_tuple;
        chrand_ret r{};
        RIV5_TRY(call(h, CHRAND_PRINCIPAL3, proc<xdr_chrand3_arg>, &arg, proc<xdr_chrand_ret>, &r));
        if (r.code == 0) {
            if (keyblocks != nullptr) {
                *keyblocks = take(r.keys);
                if (n_keys != nullptr)
                    *n_keys = take(r.n_keys);
            }
        }
        rpc_xdr_free(proc<xdr_chrand_ret>, &r);
        return r.code;
    });
}

kadm5_ret_t kadm5_randkey_principal(void *server_handle, riv5_principal principal,
                                    riv5_keyblock **keyblocks, int *n_keys)
{
    if (principal == nullptr)
        return EINVAL;
    kadm5_client_handle_t h;
    RIV5_TRY(admin_handle(server_handle, &h));
    return guard([&]() -> kadm5_ret_t {
        chrand_arg arg{};
        arg.api_version = h->api_version;
        arg.princ = principal;
        chrand_ret r{};
        RIV5_TRY(call(h, CHRAND_PRINCIPAL, proc<xdr_chrand_arg>, &arg, proc<xdr_chrand_ret>, &r));
        if (r.code == 0 && keyblocks != nullptr) {
            *keyblocks = take(r.keys);
            if (n_keys != nullptr)
                *n_keys = take(r.n_keys);
        }
        rpc_xdr_free(proc<xdr_chrand_ret>, &r);
        return r.code;
    });
}

kadm5_ret_t kadm5_setkey_principal(void *server_handle, riv5_principal principal,
                                   riv5_keyblock *keyblocks, int n_keys)
{
    if (principal == nullptr)
        return EINVAL;
    setkey_arg arg{};
    arg.princ = principal;
    arg.keyblocks = keyblocks;
    arg.n_keys = n_keys;
    return simple<xdr_setkey_arg>(server_handle, SETKEY_PRINCIPAL, arg);
}

kadm5_ret_t kadm5_setkey_principal_3(void *server_handle, riv5_principal principal,
                                     riv5_boolean keepold, int n_ks_tuple,
                                     riv5_key_salt_tuple *ks_tuple, riv5_keyblock *keyblocks,
                                     int n_keys)
{
    if (principal == nullptr)
        return EINVAL;
    setkey3_arg arg{};
    arg.princ = principal;
    arg.keepold = keepold;
    arg.n_ks_tuple = n_ks_tuple;
    arg.ks_tuple = ks_tuple;
    arg.keyblocks = keyblocks;
    arg.n_keys = n_keys;
    return simple<xdr_setkey3_arg>(server_handle, SETKEY_PRINCIPAL3, arg);
}

kadm5_ret_t kadm5_setv4key_principal(void *server_handle, riv5_principal principal,
                                     riv5_keyblock *keyblock)
{
    if (principal == nullptr)
        return EINVAL;
    setv4key_arg arg{};
    arg.princ = principal;
    arg.keyblock = keyblock;
    return simple<xdr_setv4key_arg>(server_handle, SETV4KEY_PRINCIPAL, arg);
}

kadm5_ret_t kadm5_purgekeys(void *server_handle, riv5_principal principal, int keepkvno)
{
    if (principal == nullptr)
        return EINVAL;
    purgekeys_arg arg{};
    arg.princ = principal;
    arg.keepkvno = keepkvno;
    return simple<xdr_purgekeys_arg>(server_handle, PURGEKEYS, arg);
}

kadm5_ret_t kadm5_get_strings(void *server_handle, riv5_principal principal,
                              riv5_string_attr **strings, int *count)
{
    if (principal == nullptr || strings == nullptr || count == nullptr)
        return EINVAL;
    kadm5_client_handle_t h;
    RIV5_TRY(admin_handle(server_handle, &h));
    return guard([&]() -> kadm5_ret_t {
        gstrings_arg arg{};
        arg.api_version = h->api_version;
        arg.princ = principal;
        gstrings_ret r{};
        RIV5_TRY(call(h, GSTRINGS, proc<xdr_gstrings_arg>, &arg, proc<xdr_gstrings_ret>, &r));
        if (r.code == 0) {
            *strings = take(r.strings);
            *count = take(r.count);
        }
        rpc_xdr_free(proc<xdr_gstrings_ret>, &r);
        return r.code;
    });
}

kadm5_ret_t kadm5_set_string(void *server_handle, riv5_principal principal, const char *key,
                             const char *value)
{
    if (principal == nullptr || key == nullptr)
        return EINVAL;
    sstring_arg arg{};
    arg.princ = principal;
    arg.key = const_cast<char *>(key);
    arg.value = const_cast<char *>(value);
    return simple<xdr_sstring_arg>(server_handle, SSTRING, arg);
}

kadm5_ret_t kadm5_create_policy(void *server_handle, kadm5_policy_ent_t entry, long mask)
{
    if (entry == nullptr)
        return EINVAL;
    cpol_arg arg{};
    arg.rec = *entry;
    arg.mask = mask;
    return simple<xdr_cpol_arg>(server_handle, CREATE_POLICY, arg);
}

kadm5_ret_t kadm5_delete_policy(void *server_handle, kadm5_policy_t name)
{
    dpol_arg arg{};
    arg.name = name;
    return simple<xdr_dpol_arg>(server_handle, DELETE_POLICY, arg);
}

kadm5_ret_t kadm5_modify_policy(void *server_handle, kadm5_policy_ent_t entry, long mask)
{
    if (entry == nullptr)
        return EINVAL;
    mpol_arg arg{};
    arg.rec = *entry;
    arg.mask = mask;
    return simple<xdr_mpol_arg>(server_handle, MODIFY_POLICY, arg);
}

kadm5_ret_t kadm5_get_policy(void *server_handle, kadm5_policy_t name, kadm5_policy_ent_t ent)
{
    if (ent == nullptr)
        return EINVAL;
    kadm5_client_handle_t h;
    RIV5_TRY(admin_handle(server_handle, &h));
    return guard([&]() -> kadm5_ret_t {
        gpol_arg arg{};
        arg.api_version = h->api_version;
        arg.name = name;
        gpol_ret r{};
        RIV5_TRY(call(h, GET_POLICY, proc<xdr_gpol_arg>, &arg, proc<xdr_gpol_ret>, &r));
        if (r.code == 0)
            *ent = take(r.rec);
        rpc_xdr_free(proc<xdr_gpol_ret>, &r);
        return r.code;
    });
}

kadm5_ret_t kadm5_get_policies(void *server_handle, char *exp, char ***pols, int *count)
{
    if (pols == nullptr || count == nullptr)
        return EINVAL;
    kadm5_client_handle_t h;
    RIV5_TRY(admin_handle(server_handle, &h));
    return guard([&]() -> kadm5_ret_t {
        gpols_arg arg{};
        arg.api_version = h->api_version;
        arg.exp = exp;
        gpols_ret r{};
        RIV5_TRY(call(h, GET_POLS, proc<xdr_gpols_arg>, &arg, proc<xdr_gpols_ret>, &r));
        if (r.code == 0) {
            *pols = take(r.pols);
            *count = take(r.count);
        }
        rpc_xdr_free(proc<xdr_gpols_ret>, &r);
        return r.code;
    });
}

kadm5_ret_t kadm5_get_privs(void *server_handle, long *privs)
{
    if (privs == nullptr)
        return EINVAL;
    kadm5_client_handle_t h;
    RIV5_TRY(admin_handle(server_handle, &h));
    return guard([&]() -> kadm5_ret_t {
        riv5_ui_4 v = h->api_version;
        getprivs_ret r{};
        RIV5_TRY(call(h, GET_PRIVS, proc<rpc_xdr_u_int32>, &v,
                      proc<xdr_getprivs_ret>, &r));
        if (r.code == 0)
            *privs = r.privs;
        return r.code;
    });
}

}  // extern "C"
