// becomeuser: ticket authentication of the invoking user. A principal is accepted only with a
// ticket for the local host that the host's own key verifies: one already in the cache, one got
// from the KDC with a ticket-granting ticket, or one got after asking for the password.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "becomeuser.h"

namespace becomeuser {

namespace {

constexpr unsigned int kPasswordSize = 255;

// Verifies the host ticket against the host key of the default keytab (a missing key fails).
bool verify_host_ticket(riv5_creds *creds, riv5_principal server)
{
    riv5_verify_init_creds_opt vopt;
    riv5_verify_init_creds_opt_init(&vopt);
    riv5_verify_init_creds_opt_set_ap_req_nofail(&vopt, 1);
    riv5_error_code ret = riv5_verify_init_creds(ctx, creds, server, nullptr, nullptr, &vopt);
    if (ret) {
        com_err(prog_name, ret, "%s", _("while verifying ticket for server"));
        return false;
    }
    return true;
}

bool fast_auth(riv5_const_principal client, riv5_const_principal host, riv5_ccache cc)
{
    riv5_creds match = {}, tgt = {};
    riv5_error_code ret = riv5_copy_principal(ctx, client, &match.client);
    if (ret == 0)
        ret = riv5_copy_principal(ctx, host, &match.server);
    if (ret) {
        com_err(prog_name, ret, "%s", _("while copying client principal"));
        riv5_free_cred_contents(ctx, &match);
        return false;
    }
    ret = riv5_cc_retrieve_cred(ctx, cc, kMatchFlags, &match, &tgt);
    riv5_free_cred_contents(ctx, &match);
    if (ret)
        return false;
    bool ok = verify_host_ticket(&tgt, const_cast<riv5_principal>(host));
    riv5_free_cred_contents(ctx, &tgt);
    return ok;
}

}  // namespace

bool get_tkt_via_passwd(riv5_ccache cc, riv5_const_principal client, riv5_const_principal server,
                        const SwitchOptions &opts, bool &zero_password)
{
    zero_password = false;
    char *name = nullptr;
    riv5_error_code ret = riv5_unparse_name(ctx, client, &name);
    if (ret) {
        com_err(prog_name, ret, "%s", _("when unparsing name"));
        return false;
    }
    Unparsed client_name(name);

    riv5_creds creds = {};
    struct CredsContents {
        riv5_creds &c;
        ~CredsContents() { riv5_free_cred_contents(ctx, &c); }
    } creds_holder{creds};
    if ((ret = riv5_copy_principal(ctx, client, &creds.client)) != 0 ||
        (ret = riv5_copy_principal(ctx, server, &creds.server)) != 0) {
        com_err(prog_name, ret, "%s", _("while copying principal"));
        return false;
    }
    riv5_timestamp now;
    if ((ret = riv5_timeofday(ctx, &now)) != 0) {
        com_err(prog_name, ret, "%s", _("while getting time of day"));
        return false;
    }
    creds.times.starttime = 0;
    creds.times.endtime = now + opts.lifetime;
    creds.times.renew_till = (opts.opt & kOptRenewable) ? now + opts.rlife : 0;

    std::string prompt = xasprintf(_("Kerberos password for %s: "), name);
    if (prompt.size() >= kPasswordSize) {
        fprintf(stderr, _("principal name %s too long for internal buffer space\n"), name);
        return false;
    }

    char password[kPasswordSize + 1];
    struct Zap {
        char *p;
        ~Zap() { riv5int_zap(p, kPasswordSize + 1); }
    } zap{password};
    memset(password, 0, sizeof(password));
    unsigned int size = kPasswordSize;
    ret = riv5_read_password(ctx, prompt.c_str(), nullptr, password, &size);
    if (ret) {
        com_err(prog_name, ret, _("while reading password for '%s'\n"), name);
        return false;
    }
    if (size == 0) {
        fprintf(stderr, "%s", _("No password given\n"));
        zero_password = true;
        return false;
    }
    password[size < kPasswordSize ? size : kPasswordSize] = '\0';

    riv5_preauthtype no_preauth[1] = {0};
    ret = riv5_get_in_tkt_with_password(ctx, opts.opt, nullptr, nullptr, no_preauth, password, cc,
                                        &creds, nullptr);
    riv5int_zap(password, sizeof(password));
    if (ret == 0)
        return true;
    if (ret == RIV5KRB_AP_ERR_BAD_INTEGRITY)
        fprintf(stderr, _("%s: Password incorrect\n"), prog_name);
    else
        com_err(prog_name, ret, "%s", _("while getting initial credentials"));
    return false;
}

bool auth_check(riv5_const_principal client_in, const char *hostname, const SwitchOptions &opts,
                const std::string &target_user, riv5_ccache cc, bool &path_passwd,
                uid_t tgt_uid)
{
    path_passwd = false;
    riv5_principal c = nullptr;
    riv5_error_code ret = riv5_copy_principal(ctx, client_in, &c);
    if (ret) {
        com_err(prog_name, ret, "%s", _("while copying client principal"));
        return false;
    }
    Principal client(c);
    riv5_principal h = nullptr;
    ret = riv5_sname_to_principal(ctx, hostname, nullptr, RIV5_NT_SRV_HST, &h);
    if (ret) {
        com_err(prog_name, ret, _("while creating server %s principal name"),
                hostname != nullptr ? hostname : "");
        return false;
    }
    Principal host(h);

    if (fast_auth(client.get(), host.get(), cc))
        return true;

    Principal tgtname;
    ret = becomeuser_tgtname(client->realm, client->realm, tgtname);
    if (ret) {
        com_err(prog_name, ret, "%s", _("while creating tgt for local realm"));
        return false;
    }

    riv5_creds match = {}, tgt = {};
    match.client = client.get();
    match.server = tgtname.get();
    ret = riv5_cc_retrieve_cred(ctx, cc, kMatchFlags, &match, &tgt);
    if (ret == 0) {
        ret = check_exp(tgt.times);
        riv5_free_cred_contents(ctx, &tgt);
    }
    if (ret == RIV5_CC_NOTFOUND || ret == RIV5KRB_AP_ERR_TKT_EXPIRED) {
        int e = become_euid(tgt_uid);
        if (e) {
            com_err("becomeuser", e, "%s", _("while switching to target uid"));
            return false;
        }
        fprintf(stderr, "%s", _("WARNING: Your password may be exposed if you enter it here and are logged \n"));
        fprintf(stderr, "%s", _("         in remotely using an unsecure (non-encrypted) channel. \n"));
        bool zero = false;
        if (!get_tkt_via_passwd(cc, client.get(), tgtname.get(), opts, zero)) {
            (void)seteuid(0);
            return false;
        }
        path_passwd = true;
        if (seteuid(0) != 0) {
            com_err("becomeuser", errno, "%s", _("while reclaiming root uid"));
            return false;
        }
    } else if (ret) {
        com_err(prog_name, ret, "%s", _("while retrieving creds from cache"));
        return false;
    }

    riv5_creds in = {};
    riv5_creds *out = nullptr;
    in.client = client.get();
    in.server = host.get();
    ret = riv5_get_credentials(ctx, 0, cc, &in, &out);
    if (ret) {
        com_err(prog_name, ret, "%s", _("while getting credentials from kdc"));
        return false;
    }
    bool ok = verify_host_ticket(out, host.get());
    riv5_free_creds(ctx, out);
    return ok;
}

}  // namespace becomeuser
