// Policy checks of TGS requests: what the presented ticket allows, what the server entry
// allows, the ticket-granting ticket's server, user-to-user and the hooks. Each check answers a
// protocol error number (0 accepts) and a status text.
#include <cstring>

#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>

#include "kdc_tgs.h"

namespace {

// Decides whether a ticket-granting request may go ahead by running a fixed chain of checks that
// stops at the first refusal. validate_tgs_request drives the chain, and two rule tables hold the
// comparisons of request options with ticket flags and with server attributes. The helpers share
// no changeable state. They hand back an error number and write *status just when they refuse, so
// the order of the calls decides which error is reported when several apply. The ticket's
// enc_part2 must be filled in beforehand, because flags, times and client are read from it without
// a test.
struct tgsflagrule {
    riv5_flags reqflags;  // request options
    riv5_flags checkflag; // ticket flags or server attributes
    const char *status;
    int err;
};

// A rule fires when the request has one of its options and the ticket has none of its flags.
const tgsflagrule tgsflagrules[] = {
    {KDC_OPT_FORWARDABLE | KDC_OPT_FORWARDED, TKT_FLG_FORWARDABLE, "TGT NOT FORWARDABLE",
     KDC_ERR_BADOPTION},
    {KDC_OPT_PROXIABLE | KDC_OPT_PROXY, TKT_FLG_PROXIABLE, "TGT NOT PROXIABLE",
     KDC_ERR_BADOPTION},
    {KDC_OPT_ALLOW_POSTDATE | KDC_OPT_POSTDATED, TKT_FLG_MAY_POSTDATE, "TGT NOT POSTDATABLE",
     KDC_ERR_BADOPTION},
    {KDC_OPT_VALIDATE, TKT_FLG_INVALID, "VALIDATE VALID TICKET", KDC_ERR_BADOPTION},
    {KDC_OPT_RENEWABLE | KDC_OPT_RENEW, TKT_FLG_RENEWABLE, "TICKET NOT RENEWABLE",
     KDC_ERR_BADOPTION},
};

// A rule fires when the request has its option and the server entry has its attribute.
const tgsflagrule svcdenyrules[] = {
    {KDC_OPT_FORWARDABLE, RIV5_KDB_DISALLOW_FORWARDABLE, "NON-FORWARDABLE TICKET",
     KDC_ERR_POLICY},
    {KDC_OPT_RENEWABLE, RIV5_KDB_DISALLOW_RENEWABLE, "NON-RENEWABLE TICKET", KDC_ERR_POLICY},
    {KDC_OPT_PROXIABLE, RIV5_KDB_DISALLOW_PROXIABLE, "NON-PROXIABLE TICKET", KDC_ERR_POLICY},
    {KDC_OPT_ALLOW_POSTDATE, RIV5_KDB_DISALLOW_POSTDATED, "NON-POSTDATABLE TICKET",
     KDC_ERR_CANNOT_POSTDATE},
    {KDC_OPT_ENC_TKT_IN_SKEY, RIV5_KDB_DISALLOW_DUP_SKEY, "DUP_SKEY DISALLOWED",
     KDC_ERR_POLICY},
};

int check_tgs_opts(riv5_kdc_req *req, riv5_ticket *tkt, const char **status)
{
    // One option out of reqflags is enough to arm a rule, and one flag out of checkflag is enough
    // to satisfy it. A request with FORWARDED and RENEW on a ticket that has just the RENEWABLE
    // flag stops at the first row with "TGT NOT FORWARDABLE".
    for (const tgsflagrule &r : tgsflagrules) {
        if ((req->kdc_options & r.reqflags) && !(tkt->enc_part2->flags & r.checkflag)) {
            *status = r.status;
            return r.err;
        }
    }
    return 0;
}

int check_tgs_svc_deny_opts(riv5_kdc_req *req, riv5_db_entry server, riv5_ticket *,
                            riv5_timestamp, const char **status)
{
    // The flag test is the reverse of the one in check_tgs_opts: here a set bit refuses. Rows
    // therefore cannot be moved between the two tables.
    for (const tgsflagrule &r : svcdenyrules) {
        if ((req->kdc_options & r.reqflags) && (server.attributes & r.checkflag)) {
            *status = r.status;
            return r.err;
        }
    }
    return 0;
}

int check_tgs_svc_deny_all(riv5_kdc_req *, riv5_db_entry server, riv5_ticket *tkt,
                           riv5_timestamp, const char **status)
{
    // The full lockout is tested first so that it wins over the narrower attributes below, and it
    // answers as if the principal were unknown.
    if (server.attributes & RIV5_KDB_DISALLOW_ALL_TIX) {
        *status = "SERVER LOCKED OUT";
        return KDC_ERR_S_PRINCIPAL_UNKNOWN;
    }
    if (server.attributes & RIV5_KDB_DISALLOW_SVR) {
        *status = "SERVER NOT ALLOWED";
        return KDC_ERR_MUST_USE_USER2USER;
    }
    // This looks at the server of the presented ticket, not at the requested one: the service is
    // refused when the ticket used to ask for it is a ticket-granting ticket.
    if ((server.attributes & RIV5_KDB_DISALLOW_TGT_BASED) &&
        riv5_is_tgs_principal(tkt->server)) {
        *status = "TGT BASED NOT ALLOWED";
        return KDC_ERR_POLICY;
    }
    return 0;
}

int check_tgs_svc_reqd_flags(riv5_kdc_req *, riv5_db_entry server, riv5_ticket *tkt,
                             riv5_timestamp, const char **status)
{
    // Hardware authentication is tested before plain preauthentication, so a ticket with neither
    // flag, used for a server that requires both, reports "NO HW PREAUTH".
    if ((server.attributes & RIV5_KDB_REQUIRES_HW_AUTH) &&
        !(tkt->enc_part2->flags & TKT_FLG_HW_AUTH)) {
        *status = "NO HW PREAUTH";
        return KRB_ERR_GENERIC;
    }
    if ((server.attributes & RIV5_KDB_REQUIRES_PRE_AUTH) &&
        !(tkt->enc_part2->flags & TKT_FLG_PRE_AUTH)) {
        *status = "NO PREAUTH";
        return KRB_ERR_GENERIC;
    }
    return 0;
}

int check_tgs_svc_time(riv5_kdc_req *, riv5_db_entry server, riv5_ticket *,
                       riv5_timestamp kdc_time, const char **status)
{
    // An expiration of 0 means the entry does not expire. The comparison is strict: an entry
    // expiring at 1000 is still served at 1000 and refused at 1001.
    if (server.expiration != 0 && server.expiration < kdc_time) {
        *status = "SERVICE EXPIRED";
        return KDC_ERR_SERVICE_EXP;
    }
    return 0;
}

using svc_pol_fn = int (*)(riv5_kdc_req *, riv5_db_entry, riv5_ticket *, riv5_timestamp,
                           const char **);
// The order here is the order of the tests: a locked server that also forbids a requested option
// reports the option. Entries must share one signature, which is why the functions take parameters
// they leave unnamed.
const svc_pol_fn svc_pol_fns[] = {check_tgs_svc_deny_opts, check_tgs_svc_deny_all,
                                  check_tgs_svc_reqd_flags, check_tgs_svc_time};

int check_tgs_svc_policy(riv5_kdc_req *req, riv5_db_entry server, riv5_ticket *tkt,
                         riv5_timestamp kdc_time, const char **status)
{
    for (svc_pol_fn fn : svc_pol_fns) {
        int errcode = fn(req, server, tkt, kdc_time, status);
        if (errcode != 0)
            return errcode;
    }
    return 0;
}

int check_tgs_times(riv5_kdc_req *req, riv5_ticket_times *times, riv5_timestamp kdc_time,
                    const char **status)
{
    // A ticket can be validated from its start time on: with a start of 500, time 499 is refused
    // and 500 passes.
    if ((req->kdc_options & KDC_OPT_VALIDATE) && kdc_time < times->starttime) {
        *status = "NOT_YET_VALID";
        return KRB_AP_ERR_TKT_NYV;
    }
    // Only renew_till is compared here; the ticket's end time plays no part in this function.
    if ((req->kdc_options & KDC_OPT_RENEW) && times->renew_till < kdc_time) {
        *status = "TKT_EXPIRED";
        return KRB_AP_ERR_TKT_EXPIRED;
    }
    return 0;
}

int check_tgs_nontgt(realm_data *realm, riv5_kdc_req *req, riv5_ticket *tkt,
                     const char **status)
{
    // These options act on the presented ticket itself, so the request has to name the same server
    // as that ticket.
    if (!riv5_principal_compare(realm->realm_context, tkt->server, req->server)) {
        *status = "SERVER DIDN'T MATCH TICKET FOR RENEW/FORWARD/ETC";
        return KDC_ERR_SERVER_NOMATCH;
    }
    // The principals are known to match at this point, so testing the requested server also covers
    // the ticket's server.
    if ((req->kdc_options & KDC_OPT_PROXY) && riv5_is_tgs_principal(req->server)) {
        *status = "CAN'T PROXY TGT";
        return KDC_ERR_BADOPTION;
    }
    return 0;
}

int check_tgs_tgt(riv5_kdc_req *req, riv5_ticket *tkt, const char **status)
{
    if (!riv5_is_tgs_principal(tkt->server)) {
        *status = "BAD TGS SERVER NAME";
        return KRB_AP_ERR_NOT_US;
    }
    // The second name component is read only after the test above has accepted the name as a
    // ticket-granting one. It names the realm the ticket is good for: a ticket for instance B
    // serves only requests whose server is in realm B.
    const riv5_data &inst = tkt->server->data[1];
    const riv5_data &want = req->server->realm;
    // Lengths are compared first because the data is counted, and memcmp with unequal lengths
    // could read past the shorter one.
    if (inst.length != want.length || std::memcmp(inst.data, want.data, inst.length) != 0) {
        *status = "BAD TGS SERVER INSTANCE";
        return KRB_AP_ERR_NOT_US;
    }
    return 0;
}

int check_tgs_u2u(realm_data *realm, riv5_kdc_req *req, const char **status)
{
    if (!(req->kdc_options & KDC_OPT_ENC_TKT_IN_SKEY))
        return 0;
    // A null array and an array with a null first entry both mean that no ticket was sent. This
    // must come before the next test, which dereferences the first entry.
    if (req->second_ticket == nullptr || req->second_ticket[0] == nullptr) {
        *status = "NO_2ND_TKT";
        return KDC_ERR_BADOPTION;
    }
    // The second ticket must be for this realm's own ticket-granting principal; one issued for
    // another realm's is refused.
    if (!riv5_principal_compare(realm->realm_context, req->second_ticket[0]->server,
                                realm->realm_tgsprinc)) {
        *status = "2ND_TKT_NOT_TGS";
        return KDC_ERR_POLICY;
    }
    return 0;
}

int check_tgs_s4u2proxy(riv5_kdc_req *req, const char **status)
{
    // Only the presence of the second ticket is required here; nothing in it is examined.
    if ((req->kdc_options & KDC_OPT_CNAME_IN_ADDL_TKT) &&
        (req->second_ticket == nullptr || req->second_ticket[0] == nullptr)) {
        *status = "NO_2ND_TKT";
        return KDC_ERR_BADOPTION;
    }
    return 0;
}

// The local policy hook: accepts everything.
int against_local_policy_tgs(riv5_kdc_req *, riv5_db_entry, riv5_ticket *, const char **,
                             riv5_pa_data ***)
{
    return 0;
}

}  // namespace

int validate_tgs_request(realm_data *realm, riv5_kdc_req *request, riv5_db_entry server,
                         riv5_ticket *ticket, riv5_timestamp kdc_time, const char **status,
                         riv5_pa_data ***e_data)
{
    int errcode = check_tgs_opts(request, ticket, status);
    if (errcode != 0)
        return errcode;
    errcode = check_tgs_times(request, &ticket->enc_part2->times, kdc_time, status);
    if (errcode != 0)
        return errcode;
    errcode = check_tgs_svc_policy(request, server, ticket, kdc_time, status);
    if (errcode != 0)
        return errcode;
    // These four options rework the presented ticket, which may be for an ordinary service. Any
    // other request must present a ticket-granting ticket for the requested server's realm.
    if (request->kdc_options & (KDC_OPT_FORWARDED | KDC_OPT_PROXY | KDC_OPT_VALIDATE |
                                KDC_OPT_RENEW))
        errcode = check_tgs_nontgt(realm, request, ticket, status);
    else
        errcode = check_tgs_tgt(request, ticket, status);
    if (errcode != 0)
        return errcode;
    errcode = check_tgs_u2u(realm, request, status);
    if (errcode != 0)
        return errcode;
    errcode = check_tgs_s4u2proxy(request, status);
    if (errcode != 0)
        return errcode;
    if (check_anon(realm, ticket->enc_part2->client, request->server) != 0) {
        *status = "ANONYMOUS NOT ALLOWED";
        return KDC_ERR_POLICY;
    }

    // The database is asked last among the checks that can refuse. RIV5_PLUGIN_OP_NOTSUPP counts
    // as acceptance, and other failures are converted to protocol numbers. The address passed is
    // that of this function's own copy of the entry.
    riv5_error_code ret = riv5_db_check_policy_tgs(realm->realm_context, request, &server,
                                                   ticket, status, e_data);
    if (ret != 0 && ret != RIV5_PLUGIN_OP_NOTSUPP)
        return errcode_to_protocol(ret);

    return against_local_policy_tgs(request, server, ticket, status, e_data);
}
