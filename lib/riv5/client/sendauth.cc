// The client side of sendauth, and AP-REQs made from a cache for service@host.
#include <unistd.h>

#include <cstring>

#include <riv5/client.h>

#include "../ap/ap_int.h"

extern "C" {

riv5_error_code riv5_mk_req(riv5_context ctx, riv5_auth_context *ac, riv5_flags ap_req_options,
                            const char *service, const char *hostname, riv5_data *in_data,
                            riv5_ccache ccache, riv5_data *outbuf) {
    if (!outbuf || !ccache)
        return EINVAL;
    riv5_creds in{};
    RIV5_TRY(riv5_sname_to_principal(ctx, hostname, service, RIV5_NT_SRV_HST, &in.server));
    riv5_error_code ret = riv5_cc_get_principal(ctx, ccache, &in.client);
    riv5_creds *creds = nullptr;
    if (!ret)
        ret = riv5_get_credentials(ctx, 0, ccache, &in, &creds);
    if (!ret)
        ret = riv5_mk_req_extended(ctx, ac, ap_req_options, in_data, creds, outbuf);
    riv5_free_creds(ctx, creds);
    riv5_free_principal(ctx, in.client);
    riv5_free_principal(ctx, in.server);
    return ret;
}

riv5_error_code riv5_sendauth(riv5_context ctx, riv5_auth_context *ac, riv5_pointer fdp,
                              const char *appl_version, riv5_principal client,
                              riv5_principal server, riv5_flags ap_req_options,
                              riv5_data *in_data, riv5_creds *in_creds, riv5_ccache ccache,
                              riv5_error **error, riv5_ap_rep_enc_part **rep_result,
                              riv5_creds **out_creds) {
    if (error)
        *error = nullptr;
    if (rep_result)
        *rep_result = nullptr;
    if (out_creds)
        *out_creds = nullptr;
    if (!ac || !fdp || !appl_version)
        return EINVAL;
    int fd = *static_cast<int *>(fdp);
    riv5_data v1{0, sizeof(RIV5_SENDAUTH_VERSION), const_cast<char *>(RIV5_SENDAUTH_VERSION)};
    riv5_data v2{0, static_cast<unsigned int>(strlen(appl_version) + 1),
                 const_cast<char *>(appl_version)};
    RIV5_TRY(riv5_write_message(ctx, fdp, &v1));
    RIV5_TRY(riv5_write_message(ctx, fdp, &v2));
    char answer = 0;
    int n = riv5_net_read(ctx, fd, &answer, 1);
    if (n < 0)
        return errno;
    if (n == 0)
        return ECONNABORTED;
    if (answer == 1)
        return RIV5_SENDAUTH_BADAUTHVERS;
    if (answer == 2)
        return RIV5_SENDAUTH_BADAPPLVERS;
    if (answer != 0)
        return RIV5_SENDAUTH_BADRESPONSE;

    // The credentials: as given when they hold a ticket, else from the cache (or the TGS).
    riv5_creds *creds = nullptr;
    riv5_error_code ret = 0;
    if (in_creds && in_creds->ticket.length) {
        ret = riv5_copy_creds(ctx, in_creds, &creds);
    } else {
        if (!ccache || !server)
            return EINVAL;
        riv5_creds want{};
        want.server = server;
        riv5_principal cp = nullptr;
        if (client) {
            want.client = client;
        } else {
            ret = riv5_cc_get_principal(ctx, ccache, &cp);
            want.client = cp;
        }
        if (!ret)
            ret = riv5_get_credentials(ctx, 0, ccache, &want, &creds);
        riv5_free_principal(ctx, cp);
    }
    if (ret)
        return ret;
    bool made = !*ac;
    riv5_data req{};
    ret = riv5_mk_req_extended(ctx, ac, ap_req_options, in_data, creds, &req);
    if (!ret)
        ret = riv5_write_message(ctx, fdp, &req);
    free(req.data);
    riv5_data reply{};
    if (!ret)
        ret = riv5_read_message(ctx, fdp, &reply);
    if (!ret && reply.length) {
        riv5_error *er = nullptr;
        if (decode_riv5_error(&reply, &er)) {
            ret = RIV5_SENDAUTH_BADRESPONSE;
        } else {
            ret = RIV5_SENDAUTH_REJECTED;
            if (error)
                *error = er;
            else
                riv5_free_error(ctx, er);
        }
    }
    free(reply.data);
    if (!ret && (ap_req_options & AP_OPTS_MUTUAL_REQUIRED)) {
        riv5_data rep{};
        ret = riv5_read_message(ctx, fdp, &rep);
        riv5_ap_rep_enc_part *part = nullptr;
        if (!ret)
            ret = riv5_rd_rep(ctx, *ac, &rep, &part);
        free(rep.data);
        if (!ret && rep_result)
            *rep_result = part;
        else
            riv5_free_ap_rep_enc_part(ctx, part);
    }
    if (!ret && out_creds) {
        *out_creds = creds;
        creds = nullptr;
    }
    riv5_free_creds(ctx, creds);
    if (ret && made) {
        riv5_auth_con_free(ctx, *ac);
        *ac = nullptr;
    }
    return ret;
}

}  // extern "C"
