// The server of a TGS request: a direct lookup, else the nearest ticket-granting principal on
// the realm path for a cross-realm one, else a referral for a host-based service whose host the
// domain-to-realm mapping places in another realm.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5/riv5_err.h>
#if __has_include(<riv5/kdb_err.h>)
#include <riv5/kdb_err.h>
#endif

#include "kdc_tgs.h"

namespace {

// Looks up one principal and sets status on any failure. On success the caller owns the entry in
// server.
riv5_error_code db_get_svc_princ(riv5_context ctx, riv5_const_principal princ,
                                 unsigned int flags, riv5_db_entry **server,
                                 const char **status)
{
    riv5_error_code ret = riv5_db_get_principal(ctx, princ, flags, server);
    // A locked database is a passing condition, so it gets a code of its own that search_sprinc
    // lets through instead of reporting an unknown server.
    if (ret == RIV5_KDB_CANTLOCK_DB)
        ret = RIV5KDC_ERR_SVC_UNAVAILABLE;
    if (ret != 0)
        *status = "LOOKING_UP_SERVER";
    return ret;
}

// Finds the ticket-granting entry closest to the target realm, named in princ's second component,
// that this database holds. The client can then continue from that realm. Fails with
// RIV5_KDB_NOENTRY if no hop is known.
riv5_error_code find_alternate_tgs(realm_data *realm, riv5_const_principal princ,
                                   riv5_db_entry **server_ptr, const char **status)
{
    riv5_context ctx = realm->realm_context;
    *server_ptr = nullptr;
    if (!is_cross_tgs_principal(princ)) {
        *status = "UNKNOWN_SERVER";
        return RIV5_KDB_NOENTRY;
    }
    riv5_principal *plist = nullptr;
    riv5_error_code ret = riv5_walk_realm_tree(ctx, &princ->realm, &princ->data[1], &plist, '.');
    if (ret != 0) {
        *status = "UNKNOWN_SERVER";
        return ret;
    }
    size_t count = 0;
    while (plist[count] != nullptr)
        count++;
    // The result when the path holds nothing besides the realm's own TGS and the loop body does
    // not run.
    ret = RIV5_KDB_NOENTRY;
    // The first element is the realm's own TGS; try the farthest hop first.
    for (size_t i = count; i-- > 1;) {
        riv5_principal elem = plist[i];
        // Each hop is looked up as a principal of the local realm. With a path of A, B and C
        // served in realm A, the loop tries C, then B, both under A. The swap copies just the
        // pointer, so the saved realm must be back before the tree is freed, or the free would hit
        // realm_tgsprinc's data.
        riv5_data saved = elem->realm;
        elem->realm = realm->realm_tgsprinc->realm;
        riv5_db_entry *server = nullptr;
        ret = db_get_svc_princ(ctx, elem, 0, &server, status);
        elem->realm = saved;
        if (ret == RIV5_KDB_NOENTRY)
            continue;
        if (ret == 0) {
            log_tgs_alt_tgt(ctx, server->princ);
            *server_ptr = server;
        }
        // Both a hit and a real database error end the walk; a missing entry alone moves on to the
        // next nearer hop.
        break;
    }
    if (ret != 0)
        *status = "UNKNOWN_SERVER";
    riv5_free_realm_tree(ctx, plist);
    return ret;
}

}  // namespace

// Decides whether a request may be answered with a referral: the client must ask for
// canonicalization, must not use ENC-TKT-IN-SKEY, and must name a two-part server. Running out of
// memory counts as no.
bool is_referral_req(realm_data *realm, riv5_kdc_req *request)
{
    if (!(request->kdc_options & KDC_OPT_CANONICALIZE) ||
        (request->kdc_options & KDC_OPT_ENC_TKT_IN_SKEY))
        return false;
    riv5_principal server = request->server;
    if (server->length != 2)
        return false;
    char *stype = data2string(&server->data[0]);
    if (stype == nullptr)
        return false;
    bool ret = false;
    switch (server->type) {
    // A name of unknown type qualifies only if its service is on the host-based list or the list
    // is "*". The two service types need no such entry, but the no-referral list can veto all
    // three.
    case RIV5_NT_UNKNOWN:
        if (realm->realm_hostbased == nullptr ||
            (!riv5_match_config_pattern(realm->realm_hostbased, stype) &&
             !riv5_match_config_pattern(realm->realm_hostbased, "*")))
            break;
        [[fallthrough]];
    case RIV5_NT_SRV_INST:
    case RIV5_NT_SRV_HST:
        ret = !(realm->realm_no_referral != nullptr &&
                (riv5_match_config_pattern(realm->realm_no_referral, stype) ||
                 riv5_match_config_pattern(realm->realm_no_referral, "*")));
        break;
    default:
        break;
    }
    std::free(stype);
    return ret;
}

// On success krbtgt_princ is a new principal that the caller frees; on failure before the build it
// stays null.
riv5_error_code find_referral_tgs(realm_data *realm, riv5_kdc_req *request,
                                  riv5_principal *krbtgt_princ)
{
    riv5_context ctx = realm->realm_context;
    *krbtgt_princ = nullptr;
    if (!is_referral_req(realm, request))
        return RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN;
    char *hostname = data2string(&request->server->data[1]);
    if (hostname == nullptr)
        return ENOMEM;
    // A host name without a dot is not put to the domain mapping.
    if (std::strchr(hostname, '.') == nullptr) {
        std::free(hostname);
        return RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN;
    }
    char **realms = nullptr;
    riv5_error_code ret = riv5_get_host_realm(ctx, hostname, &realms);
    std::free(hostname);
    if (ret != 0) {
        kdc_err(ctx, ret, "unable to find realm of host");
        return ret;
    }
    // No mapping, an empty realm name or the server's own realm all mean there is nowhere else to
    // send the client.
    const riv5_data &own = request->server->realm;
    if (realms == nullptr || realms[0] == nullptr || *realms[0] == '\0' ||
        (std::strlen(realms[0]) == own.length &&
         std::memcmp(realms[0], own.data, own.length) == 0)) {
        riv5_free_host_realm(ctx, realms);
        return RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN;
    }
    // For host/h.example@A with the host mapped to realm B, this builds krbtgt/B@A.
    ret = riv5_build_principal(ctx, krbtgt_princ, own.length, own.data, "krbtgt", realms[0],
                               static_cast<char *>(nullptr));
    riv5_free_host_realm(ctx, realms);
    return ret;
}

// Tries the requested name, then for a cross-realm TGS the nearest hop on its path. For other
// names it builds a referral TGS, looks that up directly, and falls back to the nearest hop
// towards it. The caller can tell a substitute by comparing the entry's principal with the
// requested one.
riv5_error_code search_sprinc(realm_data *realm, riv5_kdc_req *req, unsigned int flags,
                              riv5_db_entry **server, const char **status)
{
    riv5_context ctx = realm->realm_context;
    riv5_principal reftgs = nullptr;
    *server = nullptr;

    riv5_error_code ret = db_get_svc_princ(ctx, req->server, flags, server, status);
    // Only a missing entry leads to the alternatives; a failing database ends the search at once.
    if (ret == 0 || ret != RIV5_KDB_NOENTRY)
        goto cleanup;
    *status = nullptr;

    if (is_cross_tgs_principal(req->server)) {
        ret = find_alternate_tgs(realm, req->server, server, status);
    } else {
        ret = find_referral_tgs(realm, req, &reftgs);
        if (ret != 0)
            goto cleanup;
        ret = db_get_svc_princ(ctx, reftgs, flags, server, status);
        if (ret == 0 || ret != RIV5_KDB_NOENTRY)
            goto cleanup;
        *status = nullptr;
        ret = find_alternate_tgs(realm, reftgs, server, status);
    }

cleanup:
    // Everything but an unavailable database becomes an unknown server, ENOMEM included. The
    // status text from the failing step is kept if there is one.
    if (ret != 0 && ret != RIV5KDC_ERR_SVC_UNAVAILABLE) {
        ret = RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN;
        if (*status == nullptr)
            *status = "LOOKING_UP_SERVER";
    }
    // reftgs is null unless a referral was built, and all paths meet here so that it is released
    // once.
    riv5_free_principal(ctx, reftgs);
    return ret;
}
