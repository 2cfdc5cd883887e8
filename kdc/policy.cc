// Policy checks of initial-ticket requests.
#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>

#include "kdc_util.h"

namespace {

// Options an AS request must not carry: FORWARDED, PROXY, CNAME-IN-ADDL-TKT, ENC-TKT-IN-SKEY,
// RENEW, VALIDATE.
constexpr riv5_flags AS_INVALID_OPTIONS = 0x2802000B;

// Zero means no expiry, and the expiry second itself still counts as valid: with when at 1000, now
// at 1000 passes and 1001 is expired.
bool expired(riv5_timestamp when, riv5_timestamp now)
{
    return when != 0 && when < now;
}

bool has(const riv5_db_entry *e, riv5_flags bit) { return (e->attributes & bit) != 0; }

// Static data shared by every call of fetch_last_req_info, which hands out the array itself, so
// callers must neither free nor change it.
riv5_last_req_entry nolrentry = {0, RIV5_LRQ_NONE, 0};
riv5_last_req_entry *nolrarray[] = {&nolrentry, nullptr};

}  // namespace

// Protocol error numbers are offsets from the table base. Offsets 0 to 128 pass through and
// everything else, a plain errno such as ENOMEM included, turns into KRB_ERR_GENERIC.
int errcode_to_protocol(riv5_error_code code)
{
    long number = long(code) - ERROR_TABLE_BASE_riv5;
    return (number < 0 || number > 128) ? KRB_ERR_GENERIC : int(number);
}

// With the restriction on, an anonymous client may ask for the realm's own ticket-granting
// principal and nothing else. The client is compared without regard to its realm, and a null
// client passes. Returns -1 on refusal, which the caller turns into a protocol error.
int check_anon(realm_data *realm, riv5_const_principal client, riv5_const_principal server)
{
    if (!realm->realm_restrict_anon)
        return 0;
    if (client != nullptr &&
        riv5_principal_compare_any_realm(nullptr, client, riv5_anonymous_principal())) {
        if (!riv5_principal_compare(nullptr, server, realm->realm_tgsprinc))
            return -1;
    }
    return 0;
}

// The local policy hook: accepts everything.
riv5_error_code against_local_policy_as(riv5_kdc_req *, riv5_db_entry, riv5_db_entry,
                                        riv5_timestamp, const char **, riv5_pa_data ***)
{
    return 0;
}

// The first failing check decides both the returned protocol error and the status text, so
// reordering the checks changes what a client is told when several apply. The entry and option
// checks come first; the database hook sees the requests that passed them.
int validate_as_request(realm_data *realm, riv5_kdc_req *request, riv5_db_entry *client,
                        riv5_db_entry *server, riv5_timestamp kdc_time, const char **status,
                        riv5_pa_data ***e_data)
{
    const riv5_flags opts = request->kdc_options;
    if (opts & AS_INVALID_OPTIONS) {
        *status = "INVALID AS OPTIONS";
        return KDC_ERR_BADOPTION;
    }
    if (expired(client->expiration, kdc_time)) {
        *status = "CLIENT EXPIRED";
        return KDC_ERR_NAME_EXP;
    }
    // The password-change service is exempt here and in the REQUIRES_PWCHANGE check below; without
    // that, a client with an expired password could not get the ticket needed to change it.
    if (expired(client->pw_expiration, kdc_time) && !has(server, RIV5_KDB_PWCHANGE_SERVICE)) {
        *status = "CLIENT KEY EXPIRED";
        return KDC_ERR_KEY_EXPIRED;
    }
    if (expired(server->expiration, kdc_time)) {
        *status = "SERVICE EXPIRED";
        return KDC_ERR_SERVICE_EXP;
    }
    if (has(client, RIV5_KDB_REQUIRES_PWCHANGE) && !has(server, RIV5_KDB_PWCHANGE_SERVICE)) {
        *status = "REQUIRED PWCHANGE";
        return KDC_ERR_KEY_EXPIRED;
    }
    // For postdated, renewable and proxiable tickets a ban on either entry is enough to refuse,
    // but only if the request asks for that option.
    if ((opts & (KDC_OPT_ALLOW_POSTDATE | KDC_OPT_POSTDATED)) &&
        (has(client, RIV5_KDB_DISALLOW_POSTDATED) || has(server, RIV5_KDB_DISALLOW_POSTDATED))) {
        *status = "POSTDATE NOT ALLOWED";
        return KDC_ERR_CANNOT_POSTDATE;
    }
    if ((opts & KDC_OPT_RENEWABLE) &&
        (has(client, RIV5_KDB_DISALLOW_RENEWABLE) || has(server, RIV5_KDB_DISALLOW_RENEWABLE))) {
        *status = "RENEWABLE NOT ALLOWED";
        return KDC_ERR_POLICY;
    }
    if ((opts & KDC_OPT_PROXIABLE) &&
        (has(client, RIV5_KDB_DISALLOW_PROXIABLE) || has(server, RIV5_KDB_DISALLOW_PROXIABLE))) {
        *status = "PROXIABLE NOT ALLOWED";
        return KDC_ERR_POLICY;
    }
    if (has(client, RIV5_KDB_DISALLOW_ALL_TIX)) {
        *status = "CLIENT LOCKED OUT";
        return KDC_ERR_CLIENT_REVOKED;
    }
    if (has(server, RIV5_KDB_DISALLOW_ALL_TIX)) {
        *status = "SERVICE LOCKED OUT";
        return KDC_ERR_S_PRINCIPAL_UNKNOWN;
    }
    if (has(server, RIV5_KDB_DISALLOW_SVR)) {
        *status = "SERVICE NOT ALLOWED";
        return KDC_ERR_MUST_USE_USER2USER;
    }
    if (check_anon(realm, request->client, request->server) != 0) {
        *status = "ANONYMOUS NOT ALLOWED";
        return KDC_ERR_POLICY;
    }

    // The hooks get copies of the entries.
    riv5_db_entry client_copy = *client, server_copy = *server;
    // RIV5_PLUGIN_OP_NOTSUPP means the database has no policy check of its own and counts as
    // acceptance. Other failures are library codes, hence the mapping to protocol numbers.
    riv5_error_code ret = riv5_db_check_policy_as(realm->realm_context, request, &client_copy,
                                                  &server_copy, kdc_time, status, e_data);
    if (ret != 0 && ret != RIV5_PLUGIN_OP_NOTSUPP)
        return errcode_to_protocol(ret);

    // This result is returned unmapped, so a nonzero value from the local hook has to be a
    // protocol number already.
    int errcode = against_local_policy_as(request, *client, *server, kdc_time, status, e_data);
    if (errcode != 0)
        return errcode;
    return 0;
}

// Clears status first, so that text left from an earlier check cannot be taken for this one's
// result.
int validate_forwardable(riv5_kdc_req *request, riv5_db_entry *client, riv5_db_entry *server,
                         riv5_timestamp, const char **status)
{
    *status = nullptr;
    if ((request->kdc_options & KDC_OPT_FORWARDABLE) &&
        (has(client, RIV5_KDB_DISALLOW_FORWARDABLE) ||
         has(server, RIV5_KDB_DISALLOW_FORWARDABLE))) {
        *status = "FORWARDABLE NOT ALLOWED";
        return KDC_ERR_POLICY;
    }
    return 0;
}

riv5_error_code fetch_last_req_info(riv5_db_entry *, riv5_last_req_entry ***lrentry)
{
    *lrentry = nolrarray;
    return 0;
}
