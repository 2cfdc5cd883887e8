// The hooks the administration server sets: acceptor, names of the older flavour, callbacks.
#include "svc_gss_hooks.h"

#include <cstring>
#include <vector>

#include "riv5/rpc_gss.h"
#include "riv5int/barrier.h"

namespace rpcgss {

namespace {

// Keeps the acceptor credential and the log callbacks that the RPCSEC_GSS server reads through
// acceptor_cred, report_badauth and report_badverf. The extern "C" setters change this
// process-wide state, and each setting holds until it is next set. The report functions hand the
// stored data pointer back as the last argument and do nothing while no callback is set. Names of
// the older flavour live in a list of their own and play no part in accepting contexts.
gss_cred_id_t g_acceptor = GSS_C_NO_CREDENTIAL;
gss_name_t g_acceptor_name = GSS_C_NO_NAME;
rpc_auth_log_badauth_fn g_badauth = nullptr;
void *g_badauth_data = nullptr;
rpc_auth_log_badverf_fn g_badverf = nullptr;
void *g_badverf_data = nullptr;

// The older flavour is not built: its names and credentials only prove that the keytab holds
// the acceptor keys, and its callbacks are kept but never called.
struct OldName {
    gss_name_t name = GSS_C_NO_NAME;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
};
std::vector<OldName> g_old_names;
rpc_auth_log_badauth_fn g_old_badauth = nullptr;
rpc_auth_log_badverf_fn g_old_badverf = nullptr;
rpc_auth_log_miscerr_fn g_old_miscerr = nullptr;
void *g_old_data[3] = {};

// Copes with an entry that has a name but no credential yet, and does nothing on an empty list, so
// the error paths can call it at any point.
void release_old()
{
    OM_uint32 minor;
    for (auto &n : g_old_names) {
        if (n.cred != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&minor, &n.cred);
        if (n.name != GSS_C_NO_NAME)
            gss_release_name(&minor, &n.name);
    }
    g_old_names.clear();
}

}  // namespace

gss_cred_id_t acceptor_cred() { return g_acceptor; }

void report_badauth(OM_uint32 major, OM_uint32 minor, const struct sockaddr *peer)
{
    if (g_badauth != nullptr)
        g_badauth(major, minor, peer, g_badauth_data);
}

void report_badverf(gss_name_t client, gss_name_t server, struct rpc_svc_req *rqst,
                    struct rpc_msg *msg)
{
    if (g_badverf != nullptr)
        g_badverf(client, server, rqst, msg, g_badverf_data);
}

}  // namespace rpcgss

using namespace rpcgss;

extern "C" {

rpc_bool_t rpc_svcauth_gssapi_set_names(rpc_svcauth_gssapi_name *names, int num)
{
    // The former names go first, so a failed call leaves none rather than the old set. With num 0
    // the call just empties the list and returns TRUE.
    release_old();
    return riv5int::barrier_or<rpc_bool_t>(
        FALSE,
        [&]() -> rpc_bool_t {
            for (int i = 0; i < num; i++) {
                OldName n;
                OM_uint32 minor;
                gss_buffer_desc buf{strlen(names[i].name), names[i].name};
                if (gss_import_name(&minor, &buf, names[i].type, &n.name) != GSS_S_COMPLETE) {
                    release_old();
                    return FALSE;
                }
                // Stored before its credential is acquired, so release_old also frees the name
                // when that fails. OldName has no destructor, so the copy left in n releases
                // nothing.
                g_old_names.push_back(n);
                if (gss_acquire_cred(&minor, n.name, 0, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                                     &g_old_names.back().cred, nullptr, nullptr) != GSS_S_COMPLETE) {
                    release_old();
                    return FALSE;
                }
            }
            return TRUE;
        },
        [](int) { release_old(); });
}

void rpc_svcauth_gssapi_unset_names(void) { release_old(); }

void rpc_svcauth_gssapi_set_log_badauth_func(rpc_auth_log_badauth_fn f, void *data)
{
    g_old_badauth = f;
    g_old_data[0] = data;
}

void rpc_svcauth_gssapi_set_log_badverf_func(rpc_auth_log_badverf_fn f, void *data)
{
    g_old_badverf = f;
    g_old_data[1] = data;
}

void rpc_svcauth_gssapi_set_log_miscerr_func(rpc_auth_log_miscerr_fn f, void *data)
{
    g_old_miscerr = f;
    g_old_data[2] = data;
}

void rpc_svcauth_gss_set_log_badauth_func(rpc_auth_log_badauth_fn f, void *data)
{
    g_badauth = f;
    g_badauth_data = data;
}

void rpc_svcauth_gss_set_log_badverf_func(rpc_auth_log_badverf_fn f, void *data)
{
    g_badverf = f;
    g_badverf_data = data;
}

rpc_bool_t rpc_svcauth_gss_set_svc_name(gss_name_t name)
{
    OM_uint32 minor;
    // The former credential and name are dropped before the new name is tried, and a failure below
    // does not bring them back.
    if (g_acceptor != GSS_C_NO_CREDENTIAL)
        gss_release_cred(&minor, &g_acceptor);
    if (g_acceptor_name != GSS_C_NO_NAME)
        gss_release_name(&minor, &g_acceptor_name);
    // Passing no name is a valid request: it clears the setting, and acceptor_cred then returns
    // GSS_C_NO_CREDENTIAL.
    if (name == GSS_C_NO_NAME)
        return TRUE;
    // Duplicated because the caller keeps its own name and may release it afterwards.
    if (gss_duplicate_name(&minor, name, &g_acceptor_name) != GSS_S_COMPLETE)
        return FALSE;
    if (gss_acquire_cred(&minor, g_acceptor_name, 0, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &g_acceptor,
                         nullptr, nullptr) != GSS_S_COMPLETE) {
        // This also resets g_acceptor_name to GSS_C_NO_NAME, so the next call does not release it
        // again.
        gss_release_name(&minor, &g_acceptor_name);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
