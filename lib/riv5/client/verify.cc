// Verifying initial credentials: a ticket for a local service, made into an AP-REQ and read
// back with the service's key.
#include <cstring>

#include <riv5/ap.h>

#include "client_int.h"

extern "C" {

// Checks that freshly obtained credentials come from a KDC that shares a key with this host.
// riv5_verify_init_creds gets a ticket for a local service, builds a request from it and reads
// that request back with the key in the keytab, which a forged KDC reply would not survive. The
// option functions decide whether a missing key counts as a failure.
void riv5_verify_init_creds_opt_init(riv5_verify_init_creds_opt *opt) {
    if (opt)
        memset(opt, 0, sizeof(*opt));
}

// Records the flag as well as the value, so that an explicit 0 also overrides the configuration
// setting.
void riv5_verify_init_creds_opt_set_ap_req_nofail(riv5_verify_init_creds_opt *opt, int nofail) {
    if (!opt)
        return;
    opt->flags |= RIV5_VERIFY_INIT_CREDS_OPT_AP_REQ_NOFAIL;
    opt->ap_req_nofail = nofail;
}

riv5_error_code riv5_verify_init_creds(riv5_context ctx, riv5_creds *creds,
                                       riv5_principal server_in, riv5_keytab keytab_in,
                                       riv5_ccache *ccache_out, riv5_verify_init_creds_opt *opt) {
    if (!creds || !creds->client)
        return EINVAL;
    riv5_principal server = server_in;
    riv5_keytab keytab = keytab_in;
    riv5_error_code ret = 0;
    if (!server)
        RIV5_TRY(riv5_sname_to_principal(ctx, nullptr, "host", RIV5_NT_SRV_HST, &server));
    if (!keytab && (ret = riv5_kt_default(ctx, &keytab))) {
        if (!server_in)
            riv5_free_principal(ctx, server);
        return ret;
    }
    int nofail = 0;
    if (opt && (opt->flags & RIV5_VERIFY_INIT_CREDS_OPT_AP_REQ_NOFAIL))
        nofail = opt->ap_req_nofail;
    else
        riv5int_libdefault_boolean(ctx, &creds->client->realm, "verify_ap_req_nofail", &nofail);

    riv5_ccache mem = nullptr;
    riv5_creds *host = nullptr;
    riv5_auth_context cl = nullptr, sv = nullptr;
    riv5_data req{};
    // A key for the server (any kvno, any enctype) must be there.
    riv5_keytab_entry entry{};
    ret = riv5_kt_get_entry(ctx, keytab, server, 0, 0, &entry);
    if (ret) {
        if (!nofail)
            ret = 0;  // unverified, as asked
        goto done;
    }
    riv5_kt_free_entry(ctx, &entry);
    if (riv5_principal_compare(ctx, creds->server, server)) {
        ret = riv5_copy_creds(ctx, creds, &host);
    } else {
        ret = riv5_cc_new_unique(ctx, "MEMORY", nullptr, &mem);
        if (!ret)
            ret = riv5_cc_initialize(ctx, mem, creds->client);
        if (!ret)
            ret = riv5_cc_store_cred(ctx, mem, creds);
        riv5_creds want{};
        want.client = creds->client;
        want.server = server;
        if (!ret)
            ret = riv5_get_credentials(ctx, 0, mem, &want, &host);
    }
    if (!ret)
        ret = riv5_mk_req_extended(ctx, &cl, 0, nullptr, host, &req);
    // Flags 0: no replay cache is written.
    if (!ret)
        ret = riv5_auth_con_init(ctx, &sv);
    if (!ret)
        ret = riv5_auth_con_setflags(ctx, sv, 0);
    if (!ret)
        ret = riv5_rd_req(ctx, &sv, &req, server, keytab, nullptr, nullptr);
    if (!ret && ccache_out && !*ccache_out && mem) {
        *ccache_out = mem;
        mem = nullptr;
    }
done:
    free(req.data);
    riv5_auth_con_free(ctx, cl);
    riv5_auth_con_free(ctx, sv);
    riv5_free_creds(ctx, host);
    if (mem)
        riv5_cc_destroy(ctx, mem);
    if (!keytab_in)
        riv5_kt_close(ctx, keytab);
    if (!server_in)
        riv5_free_principal(ctx, server);
    return ret;
}

}  // extern "C"
