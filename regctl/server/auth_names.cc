// Names and handles of administration calls.
#include "auth_names.h"

#include <stdlib.h>
#include <string.h>

#include <gssapi/gssapi_riv5.h>

#include "misc.h"
#include "regsrvd.h"

gss_name_t rqst2name(struct rpc_svc_req *rqstp)
{
    return static_cast<gss_name_t>(rqstp->rq_clntname);
}

gss_name_t acceptor_name(gss_ctx_id_t context)
{
    OM_uint32 minor;
    gss_name_t name = GSS_C_NO_NAME;
    if (gss_inquire_context(&minor, context, nullptr, &name, nullptr, nullptr, nullptr, nullptr,
                            nullptr) != GSS_S_COMPLETE)
        return GSS_C_NO_NAME;
    return name;
}

bool cmp_gss_names(gss_name_t a, gss_name_t b)
{
    OM_uint32 minor;
    int equal = 0;
    if (GSS_ERROR(gss_compare_name(&minor, a, b, &equal)))
        return false;
    return equal != 0;
}

bool cmp_gss_names_rel_1(gss_name_t a, gss_name_t b)
{
    bool ret = cmp_gss_names(a, b);
    OM_uint32 minor;
    if (a != GSS_C_NO_NAME)
        gss_release_name(&minor, &a);
    return ret;
}

bool gss_to_riv5_name(kadm5_server_handle_t handle, gss_name_t gss_name, riv5_principal *princ)
{
    OM_uint32 minor;
    gss_buffer_desc buf{};
    gss_OID type = GSS_C_NO_OID;
    OM_uint32 status = gss_display_name(&minor, gss_name, &buf, &type);
    if (status != GSS_S_COMPLETE || type == GSS_C_NO_OID || type->length != gss_nt_riv5_name->length ||
        memcmp(type->elements, gss_nt_riv5_name->elements, type->length) != 0) {
        gss_release_buffer(&minor, &buf);
        return false;
    }
    std::string text(static_cast<const char *>(buf.value), buf.length);
    gss_release_buffer(&minor, &buf);
    return riv5_parse_name(handle->context, text.c_str(), princ) == 0;
}

int gss_name_to_string(gss_name_t gss_name, gss_buffer_desc *str)
{
    OM_uint32 minor;
    gss_OID type = GSS_C_NO_OID;
    OM_uint32 status = gss_display_name(&minor, gss_name, str, &type);
    if (status != GSS_S_COMPLETE)
        return 1;
    if (type == GSS_C_NO_OID || type->length != gss_nt_riv5_name->length ||
        memcmp(type->elements, gss_nt_riv5_name->elements, type->length) != 0) {
        gss_release_buffer(&minor, str);
        return 1;
    }
    return 0;
}

bool cmp_gss_riv5_name(kadm5_server_handle_t handle, gss_name_t gss_name, riv5_principal princ)
{
    riv5_principal p = nullptr;
    if (!gss_to_riv5_name(handle, gss_name, &p))
        return false;
    bool equal = riv5_principal_compare(handle->context, p, princ) != 0;
    riv5_free_principal(handle->context, p);
    return equal;
}

int setup_gss_names(struct rpc_svc_req *rqstp, gss_buffer_desc *client_name,
                    gss_buffer_desc *server_name)
{
    OM_uint32 minor;
    *client_name = gss_buffer_desc{};
    *server_name = gss_buffer_desc{};
    if (gss_name_to_string(rqst2name(rqstp), client_name) != 0)
        return -1;
    gss_name_t server = acceptor_name(static_cast<gss_ctx_id_t>(rqstp->rq_gss_ctx));
    int bad = server == GSS_C_NO_NAME || gss_name_to_string(server, server_name) != 0;
    if (server != GSS_C_NO_NAME)
        gss_release_name(&minor, &server);
    if (bad) {
        gss_release_buffer(&minor, client_name);
        return -1;
    }
    return 0;
}

bool changepw_only(struct rpc_svc_req *rqstp)
{
    return cmp_gss_names_rel_1(acceptor_name(static_cast<gss_ctx_id_t>(rqstp->rq_gss_ctx)),
                               gss_changepw_name);
}

kadm5_ret_t new_server_handle(riv5_ui_4 api_version, struct rpc_svc_req *rqstp,
                              kadm5_server_handle_t *out_handle)
{
    *out_handle = nullptr;
    auto *handle = static_cast<kadm5_server_handle_t>(malloc(sizeof(kadm5_server_handle_rec)));
    if (handle == nullptr)
        return ENOMEM;
    *handle = *static_cast<kadm5_server_handle_t>(global_server_handle);
    handle->api_version = api_version;
    handle->current_caller = nullptr;
    if (!gss_to_riv5_name(handle, rqst2name(rqstp), &handle->current_caller)) {
        free(handle);
        return KADM5_FAILURE;
    }
    *out_handle = handle;
    return 0;
}

void free_server_handle(kadm5_server_handle_t handle)
{
    if (handle == nullptr)
        return;
    riv5_free_principal(handle->context, handle->current_caller);
    free(handle);
}

namespace {
constexpr riv5_ui_4 kVersionFamilyMask = 0xffffff00;
}  // namespace

kadm5_ret_t check_handle(kadm5_server_handle_t handle)
{
    if (handle == nullptr || handle->magic_number != KADM5_SERVER_HANDLE_MAGIC)
        return KADM5_BAD_SERVER_HANDLE;
    if ((handle->struct_version & kVersionFamilyMask) != KADM5_STRUCT_VERSION_MASK)
        return KADM5_BAD_STRUCT_VERSION;
    if (handle->struct_version < KADM5_STRUCT_VERSION_1)
        return KADM5_OLD_STRUCT_VERSION;
    if (handle->struct_version > KADM5_STRUCT_VERSION_1)
        return KADM5_NEW_STRUCT_VERSION;
    if ((handle->api_version & kVersionFamilyMask) != KADM5_API_VERSION_MASK)
        return KADM5_BAD_API_VERSION;
    if (handle->api_version < KADM5_API_VERSION_2)
        return KADM5_OLD_SERVER_API_VERSION;
    if (handle->api_version > KADM5_API_VERSION_4)
        return KADM5_NEW_SERVER_API_VERSION;
    if (handle->current_caller == nullptr || handle->local_handle == nullptr)
        return KADM5_BAD_SERVER_HANDLE;
    return 0;
}

std::string client_addr(RPC_SVCXPRT *xprt)
{
    return peer_text(rpc_svc_getcaller(xprt));
}
