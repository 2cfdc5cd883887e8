// Shared pieces of the AS and TGS exchanges: the options object, small helpers and the
// conversion of a KDC reply into credentials.
#ifndef RIV5_CLIENT_CLIENT_INT_H
#define RIV5_CLIENT_CLIENT_INT_H

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <riv5/client.h>
#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/riv5_err.h>
#include <riv5int/asn1.h>
#include <riv5int/barrier.h>
#include <riv5int/net.h>
#include <riv5int/support.h>

struct _riv5_get_init_creds_opt {
    bool set_life = false, set_renew = false, set_forwardable = false, set_proxiable = false,
         set_canonicalize = false, set_addresses = false;
    riv5_deltat tkt_life = 0, renew_life = 0;
    bool forwardable = false, proxiable = false, canonicalize = false, anonymous = false;
    riv5_address **addresses = nullptr;
    std::vector<riv5_enctype> etypes;
    std::string fast_ccache_name;
    riv5_ccache fast_ccache = nullptr;
    riv5_flags fast_flags = 0;
    bool fast_required = false;
    riv5_ccache in_ccache = nullptr;
    riv5_ccache out_ccache = nullptr;
    std::vector<std::pair<std::string, std::string>> pa;
    bool change_password_prompt = true;
};

namespace riv5::client {

struct PrincipalFree {
    void operator()(riv5_principal p) const { riv5_free_principal(nullptr, p); }
};
struct KdcRepFree {
    void operator()(riv5_kdc_rep *r) const { riv5_free_kdc_rep(nullptr, r); }
};

riv5_error_code unparse(riv5_context ctx, riv5_const_principal p, std::string &out);
// The message of a KDC's refusal: the error table's text for the code, with the KDC's e-text
// after it when the e-text adds something ("Server not found in Kerberos database
// (LOOKING_UP_SERVER)").
void set_kdc_error_message(riv5_context ctx, riv5_error_code code, const riv5_error *er);
void set_prompt_types(riv5_context ctx, riv5_prompt_type *types);
riv5_timestamp sat_add(riv5_timestamp t, riv5_deltat d);
void libdefault_deltat(riv5_context ctx, const riv5_data *realm, const char *name,
                       riv5_deltat *out);
riv5_error_code random_nonce(riv5_context ctx, riv5_int32 *out);
// Replaces the request's pa-data by the given (type, bytes) list.
riv5_error_code set_padata(riv5_kdc_req *req,
                           std::vector<std::pair<riv5_preauthtype, std::string>> items);
bool etype_requested(const std::vector<riv5_enctype> &list, riv5_enctype e);
bool within_skew(riv5_context ctx, riv5_timestamp t);
// krbtgt/R@R.
riv5_error_code tgs_principal(riv5_context ctx, const riv5_data *realm, riv5_principal *out);
// krbtgt/R@R of the client realm, or the named service (without "@": the client's realm).
riv5_error_code service_principal(riv5_context ctx, riv5_const_principal client,
                                  const char *service, riv5_principal *out);
// Credentials from a decrypted reply; `ticket` holds the Ticket bytes as received.
riv5_error_code creds_from_reply(riv5_context ctx, const riv5_kdc_rep *rep,
                                 const riv5_enc_kdc_rep_part *part, const riv5_data *ticket,
                                 riv5_creds *creds);

}  // namespace riv5::client

#endif
