// KDC-facing hooks: account lockout, last-success tracking, constrained delegation, and the
// operations answered as not supported.
#include <ctype.h>

#include <riv5/kadm5_rpc.h>

#include "kdb_int.h"

namespace kdb {

namespace {

// The policy in force named by the administration record, if any.
bool policy_of(const riv5_db_entry *e, std::string &name)
{
    // A policy counts only when its name is present and the KADM5_POLICY bit is set; a name left
    // behind without the bit is ignored. The name is copied out because the record's memory is
    // freed before returning.
    mga_princ_ent_rec rec;
    if (riv5_dbe_lookup_kadm_data(nullptr, const_cast<riv5_db_entry *>(e), &rec) != 0)
        return false;
    bool found = rec.policy != nullptr && (rec.aux_attributes & KADM5_POLICY) != 0;
    if (found)
        name = rec.policy;
    mga_free_princ_ent(&rec);
    return found;
}

// The client's lockout policy, when one applies.
riv5_db_policy *lockout_policy(riv5_context ctx, DbHandle *h, const riv5_db_entry *client)
{
    // The caller owns the returned policy. Null covers every case in which lockout doesn't apply:
    // no client, no policy named, a module without get_policy, a failed lookup, or a policy with
    // no failure limit.
    std::string name;
    if (client == nullptr || !policy_of(client, name) || h->ops->get_policy == nullptr)
        return nullptr;
    riv5_db_policy *p = nullptr;
    if (h->ops->get_policy(ctx, h->modctx, name.c_str(), &p) != 0)
        return nullptr;
    // A limit of 0 switches lockout off. The policy is freed here because the caller sees only
    // null.
    if (p->pw_max_fail == 0) {
        riv5_db_free_policy(ctx, p);
        return nullptr;
    }
    return p;
}

// Frees the policy at the end of the scope, whichever return is taken. Null is fine, as
// riv5_db_free_policy ignores it. Don't copy a holder: both copies would free the same policy.
struct PolicyHolder {
    riv5_db_policy *p;
    ~PolicyHolder() { riv5_db_free_policy(nullptr, p); }
};

// Decides from the client's counters whether the account is locked at now, without changing them.
// It takes at least pw_max_fail failures, a lockout period that hasn't run out, and no
// administrator unlock since the last failure.
bool is_locked(riv5_context ctx, riv5_db_entry *client, const riv5_db_policy *p,
               riv5_timestamp now)
{
    if (p == nullptr || p->pw_max_fail == 0 || client->fail_auth_count < p->pw_max_fail)
        return false;
    // With last_failed 1000 and a duration of 300 the account is locked at 1299 and free at 1300.
    // A duration of 0 means that the lock doesn't expire by time. The sum is made in 64 bits so
    // that a late timestamp can't wrap around.
    if (p->pw_lockout_duration != 0 &&
        int64_t(client->last_failed) + p->pw_lockout_duration <= int64_t(now))
        return false;
    riv5_timestamp unlock = 0;
    riv5_dbe_lookup_last_admin_unlock(ctx, client, &unlock);
    // An unlock in the same second as the last failure already frees the account: 1000 < 1000 is
    // false.
    return unlock < client->last_failed;
}

}  // namespace

// Refuses a locked client and lets the others pass. It only reads the counters; lockout_audit_as
// maintains them. The policy comes from the context's own handle, so the module context argument
// is ignored, and with no module or with lockout disabled the answer is 0.
riv5_error_code lockout_check_as(riv5_context ctx, void *, struct _riv5_kdc_req *,
                                 riv5_db_entry *client, riv5_db_entry *, riv5_timestamp kdc_time,
                                 const char **status, riv5_pa_data ***e_data)
{
    return guard([&]() -> riv5_error_code {
        if (e_data != nullptr)
            *e_data = nullptr;
        DbHandle *h = handle_if(ctx);
        if (h == nullptr || h->ops == nullptr || h->disable_lockout || client == nullptr ||
            client->princ == nullptr)
            return 0;
        PolicyHolder p{lockout_policy(ctx, h, client)};
        if (!is_locked(ctx, client, p.p, kdc_time))
            return 0;
        // status is optional and is set only on refusal. The text is a literal, so it must not be
        // freed.
        if (status != nullptr)
            *status = "LOCKED_OUT";
        return RIV5KDC_ERR_CLIENT_REVOKED;
    });
}

namespace {

// Gathers a success's write for the batch under way (the latest for a principal wins).
riv5_error_code gather(riv5_context ctx, DbHandle *h, const riv5_db_entry *client,
                       riv5_timestamp ls, riv5_timestamp lf, riv5_kvno count)
{
    for (riv5int_lockout_update &u : h->pending) {
        if (riv5_principal_compare(ctx, u.princ, client->princ)) {
            u.last_success = ls;
            u.last_failed = lf;
            u.fail_auth_count = count;
            return 0;
        }
    }
    riv5int_lockout_update u{};
    RIV5_TRY(riv5_copy_principal(ctx, client->princ, &u.princ));
    u.last_success = ls;
    u.last_failed = lf;
    u.fail_auth_count = count;
    try {
        h->pending.push_back(u);
    } catch (...) {
        riv5_free_principal(ctx, u.princ);
        throw;
    }
    return 0;
}

}  // namespace

riv5_error_code flush_audit_batch(riv5_context ctx, DbHandle *h)
{
    if (h->pending.empty())
        return 0;
    riv5_error_code code = 0;
    if (h->ops != nullptr && h->modctx != nullptr) {
        if (h->ops->put_lockouts != nullptr) {
            code = h->ops->put_lockouts(ctx, h->modctx, h->pending.data(), h->pending.size());
        } else if (h->ops->put_lockout != nullptr) {
            for (const riv5int_lockout_update &u : h->pending) {
                riv5_error_code c = h->ops->put_lockout(ctx, h->modctx, u.princ,
                                                        u.last_success, u.last_failed,
                                                        u.fail_auth_count);
                if (code == 0)
                    code = c;
            }
        }
    }
    for (riv5int_lockout_update &u : h->pending)
        riv5_free_principal(ctx, u.princ);
    h->pending.clear();
    return code;
}

void lockout_audit_as(riv5_context ctx, void *, struct _riv5_kdc_req *, riv5_db_entry *client,
                      riv5_db_entry *, riv5_timestamp authtime, riv5_error_code error_code)
{
    guard([&]() -> riv5_error_code {
        DbHandle *h = handle_if(ctx);
        if (h == nullptr || h->ops == nullptr || h->ops->put_lockout == nullptr ||
            client == nullptr || client->princ == nullptr)
            return 0;
        riv5_timestamp ls = client->last_success, lf = client->last_failed;
        riv5_kvno count = client->fail_auth_count;
        if (error_code == 0) {
            if (!h->disable_last_success)
                ls = authtime;
            if (count != 0 && !h->disable_lockout) {
                PolicyHolder p{lockout_policy(ctx, h, client)};
                if (p.p != nullptr)
                    count = 0;
            }
        } else if (error_code == RIV5KDC_ERR_PREAUTH_FAILED ||
                   error_code == RIV5KRB_AP_ERR_BAD_INTEGRITY) {
            if (h->disable_lockout)
                return 0;
            PolicyHolder p{lockout_policy(ctx, h, client)};
            if (p.p == nullptr || is_locked(ctx, client, p.p, authtime))
                return 0;
            riv5_timestamp unlock = 0;
            riv5_dbe_lookup_last_admin_unlock(ctx, client, &unlock);
            if ((p.p->pw_failcnt_interval != 0 &&
                 int64_t(lf) + p.p->pw_failcnt_interval <= int64_t(authtime)) ||
                unlock > lf)
                count = 0;
            count++;
            lf = authtime;
        } else {
            return 0;
        }
        if (ls == client->last_success && lf == client->last_failed &&
            count == client->fail_auth_count)
            return 0;
        if (error_code == 0 && h->audit_batch) {
            RIV5_TRY(gather(ctx, h, client, ls, lf, count));
            client->last_success = ls;
            client->fail_auth_count = count;
            return 0;
        }
        // A failure counts at once, after the successes gathered before it.
        (void)flush_audit_batch(ctx, h);
        riv5_error_code code =
            h->ops->put_lockout(ctx, h->modctx, client->princ, ls, lf, count);
        if (code == 0) {
            client->last_success = ls;
            client->last_failed = lf;
            client->fail_auth_count = count;
        }
        return code;
    });
}

// Allows delegation only if proxy matches a name in the server entry's "allowed_to_delegate_to"
// string. Refusal is the default: a missing entry, a missing list and a list without a match all
// give RIV5KDC_ERR_BADOPTION. The client principal isn't considered.
riv5_error_code delegation_check(riv5_context ctx, void *, riv5_const_principal,
                                 const riv5_db_entry *server, riv5_const_principal proxy)
{
    return guard([&]() -> riv5_error_code {
        if (server == nullptr || proxy == nullptr || server->princ == nullptr)
            return RIV5KDC_ERR_BADOPTION;
        char *list = nullptr;
        riv5_error_code code = riv5_dbe_get_string(ctx, const_cast<riv5_db_entry *>(server),
                                                   "allowed_to_delegate_to", &list);
        if (code != 0 || list == nullptr)
            return RIV5KDC_ERR_BADOPTION;
        std::string text(list);
        free(list);
        // The realm is counted data and may lack a terminator; the std::string supplies one for
        // riv5_set_principal_realm below.
        std::string realm(server->princ->realm.data, server->princ->realm.length);
        size_t i = 0;
        while (i < text.size()) {
            // Commas and white space both separate names, in runs of any length, so "host/a,
            // host/b@R" gives "host/a" and "host/b@R". The cast is needed because isspace is
            // undefined for negative char values.
            while (i < text.size() && (text[i] == ',' || isspace((unsigned char)text[i])))
                i++;
            size_t j = i;
            while (j < text.size() && text[j] != ',' && !isspace((unsigned char)text[j]))
                j++;
            // An empty name occurs only when separators end the text, so nothing is left to read.
            if (j == i)
                break;
            std::string name = text.substr(i, j - i);
            // The position moves on before the name is parsed, so each continue below goes to the
            // next name and can't repeat this one.
            i = j;
            riv5_principal p = nullptr;
            bool has_realm = false;
            for (size_t k = 0; k < name.size(); k++) {
                // A backslash escapes the character after it, so both are skipped. Thus "a\@b" has
                // no realm, while "a@b" has one.
                if (name[k] == '\\')
                    k++;
                else if (name[k] == '@')
                    has_realm = true;
            }
            if (has_realm) {
                if (riv5_parse_name(ctx, name.c_str(), &p) != 0)
                    continue;
            } else {
                // A name without a realm is taken to be in the server's own realm, which is filled
                // in after parsing. A name that can't be parsed is skipped and the rest of the
                // list still counts.
                if (riv5_parse_name_flags(ctx, name.c_str(), RIV5_PRINCIPAL_PARSE_NO_REALM,
                                          &p) != 0)
                    continue;
                if (riv5_set_principal_realm(ctx, p, realm.c_str()) != 0) {
                    // The principal was already allocated when setting the realm failed, so it has
                    // to be freed before moving on.
                    riv5_free_principal(ctx, p);
                    continue;
                }
            }
            bool match = riv5_principal_compare(ctx, p, proxy);
            // Freed before the result is tested, so that both the return and the next round leave
            // nothing behind.
            riv5_free_principal(ctx, p);
            if (match)
                return 0;
        }
        return RIV5KDC_ERR_BADOPTION;
    });
}

}  // namespace kdb

using namespace kdb;

extern "C" {

// Gives lockout_check_as a C name. modctx is passed along for the signature's sake and isn't used.
riv5_error_code riv5int_kdb_lockout_check_as(riv5_context ctx, void *modctx,
                                             struct _riv5_kdc_req *request,
                                             riv5_db_entry *client, riv5_db_entry *server,
                                             riv5_timestamp kdc_time, const char **status,
                                             riv5_pa_data ***e_data)
{
    return lockout_check_as(ctx, modctx, request, client, server, kdc_time, status, e_data);
}

// C entry to lockout_audit_as. It needs the same client entry that was checked, because the
// counters are read from it and updated in it.
void riv5int_kdb_lockout_audit_as(riv5_context ctx, void *modctx,
                                  struct _riv5_kdc_req *request, riv5_db_entry *client,
                                  riv5_db_entry *server, riv5_timestamp authtime,
                                  riv5_error_code error_code)
{
    lockout_audit_as(ctx, modctx, request, client, server, authtime, error_code);
}

void riv5_db_begin_audit_batch(riv5_context ctx)
{
    DbHandle *h = handle_if(ctx);
    if (h != nullptr)
        h->audit_batch = true;
}

riv5_error_code riv5_db_end_audit_batch(riv5_context ctx)
{
    return guard([&]() -> riv5_error_code {
        DbHandle *h = handle_if(ctx);
        if (h == nullptr)
            return 0;
        h->audit_batch = false;
        return flush_audit_batch(ctx, h);
    });
}

// C entry to delegation_check, which uses neither modctx nor client.
riv5_error_code riv5int_kdb_delegation_check(riv5_context ctx, void *modctx,
                                             riv5_const_principal client,
                                             const riv5_db_entry *server,
                                             riv5_const_principal proxy)
{
    return delegation_check(ctx, modctx, client, server, proxy);
}

// Hands the check to the open module. This doesn't fall back to lockout_check_as: a module without
// the operation gives RIV5_PLUGIN_OP_NOTSUPP, which the caller must tell apart from a refusal. In
// that case, and with no open database, status and e_data are left unset.
riv5_error_code riv5_db_check_policy_as(riv5_context ctx, struct _riv5_kdc_req *request,
                                        riv5_db_entry *client, riv5_db_entry *server,
                                        riv5_timestamp kdc_time, const char **status,
                                        riv5_pa_data ***e_data)
{
    riv5_error_code code;
    DbHandle *h = open_handle(ctx, &code);
    if (h == nullptr)
        return code;
    if (h->ops->check_policy_as == nullptr)
        return RIV5_PLUGIN_OP_NOTSUPP;
    return h->ops->check_policy_as(ctx, h->modctx, request, client, server, kdc_time, status,
                                   e_data);
}

// Auditing has no way to report trouble, so with no open database or no such operation the call
// just returns.
void riv5_db_audit_as_req(riv5_context ctx, struct _riv5_kdc_req *request,
                          riv5_db_entry *client, riv5_db_entry *server, riv5_timestamp authtime,
                          riv5_error_code error_code)
{
    riv5_error_code code;
    DbHandle *h = open_handle(ctx, &code);
    if (h == nullptr || h->ops->audit_as_req == nullptr)
        return;
    h->ops->audit_as_req(ctx, h->modctx, request, client, server, authtime, error_code);
}

// Ticket-granting counterpart of riv5_db_check_policy_as, with the ticket in place of a client
// entry and the same error cases.
riv5_error_code riv5_db_check_policy_tgs(riv5_context ctx, struct _riv5_kdc_req *request,
                                         riv5_db_entry *server, struct _riv5_ticket *ticket,
                                         const char **status, riv5_pa_data ***e_data)
{
    riv5_error_code code;
    DbHandle *h = open_handle(ctx, &code);
    if (h == nullptr)
        return code;
    if (h->ops->check_policy_tgs == nullptr)
        return RIV5_PLUGIN_OP_NOTSUPP;
    return h->ops->check_policy_tgs(ctx, h->modctx, request, server, ticket, status, e_data);
}

riv5_error_code riv5_db_check_allowed_to_delegate(riv5_context ctx, riv5_const_principal client,
                                                  const riv5_db_entry *server,
                                                  riv5_const_principal proxy)
{
    riv5_error_code code;
    DbHandle *h = open_handle(ctx, &code);
    if (h == nullptr)
        return code;
    // Not supported is a different answer from the RIV5KDC_ERR_BADOPTION with which
    // delegation_check refuses.
    if (h->ops->check_allowed_to_delegate == nullptr)
        return RIV5_PLUGIN_OP_NOTSUPP;
    return h->ops->check_allowed_to_delegate(ctx, h->modctx, client, server, proxy);
}

riv5_error_code riv5_db_check_transited_realms(riv5_context ctx, const riv5_data *tr_contents,
                                               const riv5_data *client_realm,
                                               const riv5_data *server_realm)
{
    riv5_error_code code;
    DbHandle *h = open_handle(ctx, &code);
    if (h == nullptr)
        return code;
    // A module without this check gives no verdict on the realms; RIV5_PLUGIN_OP_NOTSUPP must not
    // be read as approval.
    if (h->ops->check_transited_realms == nullptr)
        return RIV5_PLUGIN_OP_NOTSUPP;
    return h->ops->check_transited_realms(ctx, h->modctx, tr_contents, client_realm,
                                          server_realm);
}

// Passes entries, keys and authorization data to the module unchanged. When it returns before
// reaching the module, signed_auth_data hasn't been written, so the caller should set it
// beforehand or test the code first.
riv5_error_code riv5_db_sign_authdata(riv5_context ctx, unsigned int flags,
                                      riv5_const_principal client_princ, riv5_db_entry *client,
                                      riv5_db_entry *server, riv5_db_entry *krbtgt,
                                      riv5_keyblock *client_key, riv5_keyblock *server_key,
                                      riv5_keyblock *krbtgt_key, riv5_keyblock *session_key,
                                      riv5_timestamp authtime, riv5_authdata **tgt_auth_data,
                                      riv5_authdata ***signed_auth_data)
{
    riv5_error_code code;
    DbHandle *h = open_handle(ctx, &code);
    if (h == nullptr)
        return code;
    if (h->ops->sign_authdata == nullptr)
        return RIV5_PLUGIN_OP_NOTSUPP;
    return h->ops->sign_authdata(ctx, h->modctx, flags, client_princ, client, server, krbtgt,
                                 client_key, server_key, krbtgt_key, session_key, authtime,
                                 tgt_auth_data, signed_auth_data);
}

}  // extern "C"
