// The authorization-data chain of the request roads: the built-in systems (the TGS request's
// own authorization data, the presented ticket's, what the database module signs, the signed
// delegation path) and the plug-ins found in the "authdata" plug-in folder, run in a fixed order
// over every ticket the key distribution centre issues.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <syslog.h>
#include <type_traits>
#include <vector>

#include <riv5/authdata_plugin.h>
#include <riv5/klog.h>
#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>
#include <riv5int/asn1.h>
#include <riv5int/context.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "authdata.h"

namespace {

// A row with this flag ends the chain on failure, and its error becomes the result of
// handle_authdata. Plug-in rows carry no flags, so their failures are logged and the chain goes
// on.
constexpr riv5_flags AUTHDATA_FLAG_FAILURE_FATAL = 0x1;
// Splits the built-in rows around the plug-ins: add_builtin_rows runs once for the rows with this
// flag and once for those without it.
constexpr riv5_flags AUTHDATA_FLAG_BEFORE_PLUGINS = 0x2;
// Rows without this flag are skipped when the reply ticket has TKT_FLG_ANONYMOUS set. That leaves
// out the database and signed-path rows as well as the plug-ins.
constexpr riv5_flags AUTHDATA_FLAG_FOR_ANONYMOUS = 0x4;

// The interface type decides which handler pointer of a row is called: handle for the current one,
// handle_v0 for the legacy one. A row fills just the pointer that matches its type.
constexpr int AUTHDATA_IFACE_CURRENT = 2;
constexpr int AUTHDATA_IFACE_LEGACY = 0;

// One link of the chain. Built-in rows have no context, init or fini; plug-in rows keep the
// context their init returned so that fini can be given it at unload.
struct authdata_system {
    const char *name;
    int type;
    riv5_flags flags;
    void *plugin_context;
    riv5_authdata_init_fn init;
    riv5_authdata_fini_fn fini;
    riv5_authdata_handle_fn handle;
    riv5_authdata_handle_v0_fn handle_v0;
};

bool is_tgs_request(const riv5_kdc_req *request)
{
    return request->msg_type == RIV5_TGS_REQ;
}

// Decrypts the authorization data sent inside a TGS request, leaves the decoded list on the
// request and merges a copy into the reply ticket. KDC-issued elements are dropped in the merge,
// since here they come from the requester and not from this service.
riv5_error_code handle_request_authdata(riv5_context ctx, unsigned int, riv5_db_entry *,
                                        riv5_db_entry *, riv5_db_entry *,
                                        riv5_keyblock *client_key, riv5_keyblock *,
                                        riv5_keyblock *, riv5_data *, riv5_kdc_req *request,
                                        riv5_const_principal, riv5_enc_tkt_part *enc_tkt_request,
                                        riv5_enc_tkt_part *enc_tkt_reply)
{
    if (!is_tgs_request(request) || request->authorization_data.ciphertext.length == 0)
        return 0;
    riv5_data plain{};
    // Preset to a failure so that a request with neither a session key nor a client key ends as an
    // integrity error, and so that the second attempt runs when there is no session key to try.
    riv5_error_code ret = RIV5KRB_AP_ERR_BAD_INTEGRITY;
    if (enc_tkt_request != nullptr && enc_tkt_request->session != nullptr)
        ret = riv5int_decrypt_data(ctx, enc_tkt_request->session,
                                   RIV5_KEYUSAGE_TGS_REQ_AD_SESSKEY, nullptr,
                                   &request->authorization_data, &plain);
    // The data may be encrypted under the ticket's session key or under a subkey, each with its
    // own key usage, so the second key is tried only after the first has failed.
    if (ret != 0 && client_key != nullptr)
        ret = riv5int_decrypt_data(ctx, client_key, RIV5_KEYUSAGE_TGS_REQ_AD_SUBKEY, nullptr,
                                   &request->authorization_data, &plain);
    if (ret != 0)
        return ret;
    riv5_authdata **list = nullptr;
    ret = decode_riv5_authdata(&plain, &list);
    riv5int_free_plaintext(&plain);
    if (ret != 0)
        return ret;
    // The request takes ownership of the decoded list, replacing what it held before. That is why
    // the merge below must copy: moving the elements would leave the request and the ticket owning
    // the same memory.
    riv5_free_authdata(ctx, request->unenc_authdata);
    request->unenc_authdata = list;
    // An element marked mandatory for the KDC must not be ignored by one that does not act on it,
    // so the request is refused rather than the element passed on.
    if (has_mandatory_for_kdc_authdata(ctx, list))
        return RIV5KDC_ERR_POLICY;
    return merge_authdata(ctx, list, &enc_tkt_reply->authorization_data, true, true);
}

// Carries the presented ticket's authorization data over to the reply. KDC-issued elements are
// left out because the rows after this one make fresh ones for the new ticket; the copy leaves the
// presented ticket intact for those rows to read.
riv5_error_code handle_tgt_authdata(riv5_context ctx, unsigned int, riv5_db_entry *,
                                    riv5_db_entry *, riv5_db_entry *, riv5_keyblock *,
                                    riv5_keyblock *, riv5_keyblock *, riv5_data *,
                                    riv5_kdc_req *request, riv5_const_principal,
                                    riv5_enc_tkt_part *enc_tkt_request,
                                    riv5_enc_tkt_part *enc_tkt_reply)
{
    if (!is_tgs_request(request) || enc_tkt_request == nullptr)
        return 0;
    if (has_mandatory_for_kdc_authdata(ctx, enc_tkt_request->authorization_data))
        return RIV5KDC_ERR_POLICY;
    return merge_authdata(ctx, enc_tkt_request->authorization_data,
                          &enc_tkt_reply->authorization_data, true, true);
}

// Asks the database module for signed authorization data and moves it into the reply. It has to
// run before the signed-path row, which reads kdc_authdata_db_signs and whose checksum covers what
// is added here.
riv5_error_code handle_kdb_authdata(riv5_context ctx, unsigned int flags, riv5_db_entry *client,
                                    riv5_db_entry *server, riv5_db_entry *krbtgt,
                                    riv5_keyblock *client_key, riv5_keyblock *server_key,
                                    riv5_keyblock *krbtgt_key, riv5_data *,
                                    riv5_kdc_req *request, riv5_const_principal for_user_princ,
                                    riv5_enc_tkt_part *enc_tkt_request,
                                    riv5_enc_tkt_part *enc_tkt_reply)
{
    riv5_authdata **tgt_authdata = nullptr;
    if (is_tgs_request(request)) {
        if (server->attributes & RIV5_KDB_NO_AUTH_DATA_REQUIRED)
            return 0;
        tgt_authdata = enc_tkt_request != nullptr ? enc_tkt_request->authorization_data
                                                  : nullptr;
        const unsigned int wants = RIV5_KDB_FLAG_PROTOCOL_TRANSITION |
                                   RIV5_KDB_FLAG_CONSTRAINED_DELEGATION |
                                   RIV5_KDB_FLAG_CROSS_REALM;
        // A TGS request whose ticket carries no authorization data is worth signing only for
        // protocol transition, constrained delegation or a cross-realm request. An AS request is
        // signed only when the caller asked for a PAC.
        if (tgt_authdata == nullptr && !(flags & wants))
            return 0;
    } else if (!(flags & RIV5_KDB_FLAG_INCLUDE_PAC)) {
        return 0;
    }
    // Under protocol transition the data must describe the user being impersonated, not the client
    // named in the reply ticket.
    riv5_const_principal cprinc =
        (flags & RIV5_KDB_FLAG_PROTOCOL_TRANSITION) ? for_user_princ : enc_tkt_reply->client;
    riv5_authdata **signed_ad = nullptr;
    riv5_error_code ret = riv5_db_sign_authdata(
        ctx, flags, cprinc, client, server, krbtgt, client_key, server_key, krbtgt_key,
        enc_tkt_reply->session, enc_tkt_reply->times.authtime, tgt_authdata, &signed_ad);
    // A module without signing support is no error: the chain goes on with kdc_authdata_db_signs
    // still false, so the signed-path row will not accept a lone PAC.
    if (ret == RIV5_PLUGIN_OP_NOTSUPP)
        return 0;
    if (ret != 0)
        return ret;
    kdc_authdata_db_signs = true;
    // KDC-issued elements must be kept here, as the module's PAC is itself of such a type and
    // would otherwise be dropped at once.
    ret = merge_authdata(ctx, signed_ad, &enc_tkt_reply->authorization_data, false, false);
    if (ret != 0)
        riv5_free_authdata(ctx, signed_ad);
    return ret;
}

// Order matters. With plug-ins loaded the chain runs tgs_req, plug-ins, tgt, kdb, signedpath. The
// signed path comes last because its checksum covers the other elements of the reply; anything
// added after it would make the path fail to verify later.
const authdata_system static_authdata_systems[] = {
    {"tgs_req", AUTHDATA_IFACE_CURRENT,
     AUTHDATA_FLAG_FAILURE_FATAL | AUTHDATA_FLAG_BEFORE_PLUGINS | AUTHDATA_FLAG_FOR_ANONYMOUS,
     nullptr, nullptr, nullptr, handle_request_authdata, nullptr},
    {"tgt", AUTHDATA_IFACE_CURRENT, AUTHDATA_FLAG_FAILURE_FATAL | AUTHDATA_FLAG_FOR_ANONYMOUS,
     nullptr, nullptr, nullptr, handle_tgt_authdata, nullptr},
    {"kdb", AUTHDATA_IFACE_CURRENT, AUTHDATA_FLAG_FAILURE_FATAL, nullptr, nullptr, nullptr,
     handle_kdb_authdata, nullptr},
    {"signedpath", AUTHDATA_IFACE_CURRENT, AUTHDATA_FLAG_FAILURE_FATAL, nullptr, nullptr,
     nullptr, handle_signedpath_authdata, nullptr},
};

// The live chain: built-in rows always, the plug-ins between them once loaded.
std::vector<authdata_system> *authdata_systems;
// Stays open for as long as the chain exists, because plug-in rows hold pointers to functions
// inside the loaded libraries.
plugin_dir_handle authdata_plugins;

void add_builtin_rows(std::vector<authdata_system> &rows, bool before_plugins)
{
    for (const authdata_system &s : static_authdata_systems) {
        if (((s.flags & AUTHDATA_FLAG_BEFORE_PLUGINS) != 0) == before_plugins)
            rows.push_back(s);
    }
}

void log_init_failure(riv5_context ctx, const char *name, riv5_error_code code)
{
    const char *emsg = riv5_get_error_message(ctx, code);
    riv5_klog_syslog(LOG_ERR, _("authdata %s failed to initialize: %s"), name, emsg);
    riv5_free_error_message(ctx, emsg);
}

// Appends a row for each plug-in table of the symbol that has a handle and initialises.
template <typename Table>
void add_plugin_rows(riv5_context ctx, std::vector<authdata_system> &rows, void **tables,
                     int type)
{
    for (void **t = tables; t != nullptr && *t != nullptr; t++) {
        const Table *ft = static_cast<const Table *>(*t);
        // A table without a handler is passed over before its init runs, so nothing is set up that
        // would need a fini.
        if (ft->handle == nullptr)
            continue;
        void *pctx = nullptr;
        if (ft->init != nullptr) {
            riv5_error_code ret = ft->init(ctx, &pctx);
            if (ret != 0) {
                log_init_failure(ctx, ft->name != nullptr ? ft->name : "(unnamed)", ret);
                // A plug-in that fails to initialise gets no row, so neither its handler nor its
                // fini is ever called.
                continue;
            }
        }
        // Zeroed, so flags stays 0: the plug-in is skipped for anonymous tickets and its failure
        // does not stop the request.
        authdata_system row{};
        row.name = ft->name != nullptr ? ft->name : "(unnamed)";
        row.type = type;
        row.plugin_context = pctx;
        row.init = ft->init;
        row.fini = ft->fini;
        // The two table versions have handlers of different signatures, so the choice is made at
        // compile time and only the matching assignment is compiled for each table type.
        if constexpr (std::is_same_v<Table, riv5_authdata_server_ftable_v2>)
            row.handle = ft->handle;
        else
            row.handle_v0 = ft->handle;
        rows.push_back(row);
    }
}

// Reads the plug-in folder; a folder that cannot be read contributes no plug-in.
void load_plugin_rows(riv5_context ctx, std::vector<authdata_system> &rows)
{
    const char *base = ctx->plugin_base_dir != nullptr ? ctx->plugin_base_dir
                                                       : RIV5_PLUGIN_BASE_DIR;
    const std::string dir = std::string(base) + "/authdata";
    const char *dirs[] = {dir.c_str(), nullptr};
    PLUGIN_DIR_INIT(&authdata_plugins);
    if (riv5int_open_plugin_dirs(dirs, nullptr, &authdata_plugins, nullptr) != 0)
        return;
    void **v2 = nullptr, **v0 = nullptr;
    if (riv5int_get_plugin_dir_data(&authdata_plugins, "authdata_server_2", &v2, nullptr) == 0)
        add_plugin_rows<riv5_authdata_server_ftable_v2>(ctx, rows, v2, AUTHDATA_IFACE_CURRENT);
    if (riv5int_get_plugin_dir_data(&authdata_plugins, "authdata_server_0", &v0, nullptr) == 0)
        add_plugin_rows<riv5_authdata_server_ftable_v0>(ctx, rows, v0, AUTHDATA_IFACE_LEGACY);
    // Only the arrays of table pointers are released. The rows have already copied the function
    // pointers, and the libraries remain open through authdata_plugins.
    riv5int_free_plugin_dir_data(v2);
    riv5int_free_plugin_dir_data(v0);
}

}  // namespace

bool kdc_authdata_db_signs = false;

// Tests the element's own type, or for an AD-IF-RELEVANT container the types inside it, where one
// match is enough. A container holding type 512 matches `wanted` 0 or 512 but not 128.
bool is_kdc_issued_authdatum(riv5_context ctx, const riv5_authdata *ad, riv5_authdatatype wanted)
{
    riv5_authdatatype own = ad->ad_type;
    riv5_authdatatype *types = &own;
    unsigned int count = 1;
    riv5_authdatatype *contained = nullptr;
    if (ad->ad_type == RIV5_AUTHDATA_IF_RELEVANT) {
        if (riv5int_get_authdata_containee_types(ctx, ad, &count, &contained) != 0)
            return false;
        types = contained;
    }
    bool issued = false;
    for (unsigned int i = 0; i < count && !issued; i++) {
        const riv5_authdatatype t = types[i];
        const bool kdc_type = t == RIV5_AUTHDATA_KDC_ISSUED || t == RIV5_AUTHDATA_WIN2K_PAC ||
                              t == RIV5_AUTHDATA_SIGNTICKET;
        issued = kdc_type && (wanted == 0 || wanted == t);
    }
    // Null unless the element was a container, in which case it is the type list allocated for it;
    // freeing null does nothing.
    std::free(contained);
    return issued;
}

bool has_kdc_issued_authdata(riv5_context ctx, riv5_authdata *const *list,
                             riv5_authdatatype wanted)
{
    for (riv5_authdata *const *p = list; p != nullptr && *p != nullptr; p++) {
        if (is_kdc_issued_authdatum(ctx, *p, wanted))
            return true;
    }
    return false;
}

bool has_mandatory_for_kdc_authdata(riv5_context, riv5_authdata *const *list)
{
    for (riv5_authdata *const *p = list; p != nullptr && *p != nullptr; p++) {
        if ((*p)->ad_type == RIV5_AUTHDATA_MANDATORY_FOR_KDC)
            return true;
    }
    return false;
}

// On failure the caller still owns `in`, even without `copy`, and *out is still a valid list.
// Example: one element in *out and three in `in`, one of them KDC-issued and dropped, reserves
// five pointers and ends with three elements and a null.
riv5_error_code merge_authdata(riv5_context ctx, riv5_authdata **in, riv5_authdata ***out,
                               bool copy, bool drop_kdc_issued)
{
    if (in == nullptr || in[0] == nullptr)
        return 0;
    size_t nout = 0, nin = 0;
    while (*out != nullptr && (*out)[nout] != nullptr)
        nout++;
    while (in[nin] != nullptr)
        nin++;
    auto **grown = static_cast<riv5_authdata **>(
        std::realloc(*out, (nout + nin + 1) * sizeof(riv5_authdata *)));
    if (grown == nullptr)
        return ENOMEM;
    // The old array may have moved, so the new one is stored at once. It is terminated at its old
    // length first, so that *out stays a proper list if the copy below fails.
    grown[nout] = nullptr;
    *out = grown;
    riv5_authdata **src = in;
    if (copy) {
        riv5_error_code ret = riv5_copy_authdata(ctx, in, &src);
        if (ret != 0)
            return ret;
    }
    size_t n = nout;
    for (size_t i = 0; i < nin; i++) {
        if (drop_kdc_issued && is_kdc_issued_authdatum(ctx, src[i], 0)) {
            std::free(src[i]->contents);
            std::free(src[i]);
        } else {
            grown[n++] = src[i];
        }
    }
    grown[n] = nullptr;
    // Releases the array alone; its elements now belong to *out or were freed in the loop.
    std::free(src);
    // Reached when *out was empty and every incoming element was dropped. The ticket then gets a
    // null list, which handle_kdb_authdata tells apart from a list that is present.
    if (n == 0) {
        std::free(grown);
        *out = nullptr;
    }
    return 0;
}

// Builds the chain once; a further call while it is loaded does nothing.
riv5_error_code load_authdata_plugins(riv5_context ctx)
{
    if (authdata_systems != nullptr)
        return 0;
    auto *rows = new (std::nothrow) std::vector<authdata_system>();
    if (rows == nullptr)
        return ENOMEM;
    try {
        rows->reserve(std::size(static_authdata_systems) + 8);
        add_builtin_rows(*rows, true);
        load_plugin_rows(ctx, *rows);
        add_builtin_rows(*rows, false);
    } catch (const std::bad_alloc &) {
        delete rows;
        return ENOMEM;
    }
    // Published only when complete, so handle_authdata never sees a chain with some of its rows
    // missing.
    authdata_systems = rows;
    return 0;
}

riv5_error_code unload_authdata_plugins(riv5_context ctx)
{
    if (authdata_systems == nullptr)
        return 0;
    // Each fini must run before the plug-in folder is closed, since its code lives in a library
    // that closing may unload.
    for (authdata_system &s : *authdata_systems) {
        if (s.fini != nullptr)
            s.fini(ctx, s.plugin_context);
    }
    delete authdata_systems;
    // Back to null, so a second unload does nothing and a later load builds a new chain.
    authdata_systems = nullptr;
    if (PLUGIN_DIR_OPEN(&authdata_plugins))
        riv5int_close_plugin_dirs(&authdata_plugins);
    return 0;
}

riv5_error_code handle_authdata(riv5_context ctx, unsigned int flags, riv5_db_entry *client,
                                riv5_db_entry *server, riv5_db_entry *krbtgt,
                                riv5_keyblock *client_key, riv5_keyblock *server_key,
                                riv5_keyblock *krbtgt_key, riv5_data *req_pkt,
                                riv5_kdc_req *request, riv5_const_principal for_user_princ,
                                riv5_enc_tkt_part *enc_tkt_request,
                                riv5_enc_tkt_part *enc_tkt_reply)
{
    // The flag belongs to one request. Left over from the one before, it could make the
    // signed-path row accept a PAC although the database module signed nothing this time.
    kdc_authdata_db_signs = false;
    riv5_error_code code = 0;
    if (authdata_systems == nullptr)
        return 0;
    for (const authdata_system &s : *authdata_systems) {
        if ((enc_tkt_reply->flags & TKT_FLG_ANONYMOUS) && !(s.flags & AUTHDATA_FLAG_FOR_ANONYMOUS))
            continue;
        if (s.type == AUTHDATA_IFACE_CURRENT) {
            code = s.handle(ctx, flags, client, server, krbtgt, client_key, server_key,
                            krbtgt_key, req_pkt, request, for_user_princ, enc_tkt_request,
                            enc_tkt_reply);
        } else if (s.type == AUTHDATA_IFACE_LEGACY) {
            // The legacy handler gets neither the presented ticket nor any keys, and is called for
            // AS requests only.
            if (request->msg_type != RIV5_AS_REQ)
                continue;
            code = s.handle_v0(ctx, client, req_pkt, request, enc_tkt_reply);
        } else {
            code = 0;
        }
        if (code != 0) {
            const char *emsg = riv5_get_error_message(ctx, code);
            riv5_klog_syslog(LOG_INFO, _("authdata (%s) handling failure: %s"), s.name, emsg);
            riv5_free_error_message(ctx, emsg);
            if (s.flags & AUTHDATA_FLAG_FAILURE_FATAL)
                break;
        }
    }
    // Either the error of the fatal row that stopped the chain or the result of the last row run.
    // A plug-in's error does not survive, because the tgt row always runs after it and overwrites
    // the code.
    return code;
}
