// Call points of S4U2Self and S4U2Proxy in the TGS road. Protocol transition and constrained
// delegation are not served yet: a request that asks for either is refused rather than answered
// with a ticket in the requesting service's own name.
#include <riv5/riv5_err.h>

#include "kdc_tgs.h"

namespace {

bool has_padata(riv5_pa_data **list, riv5_preauthtype type)
{
    for (riv5_pa_data **p = list; p != nullptr && *p != nullptr; p++) {
        if ((*p)->pa_type == type)
            return true;
    }
    return false;
}

}  // namespace

riv5_error_code kdc_process_s4u2self_req(realm_data *, riv5_kdc_req *request,
                                         const char **status)
{
    if (has_padata(request->padata, RIV5_PADATA_FOR_USER) ||
        has_padata(request->padata, RIV5_PADATA_S4U_X509_USER)) {
        *status = "S4U2SELF NOT SUPPORTED";
        return RIV5KDC_ERR_PADATA_TYPE_NOSUPP;
    }
    return 0;
}

riv5_error_code kdc_process_s4u2proxy_req(realm_data *, riv5_kdc_req *, const char **status)
{
    *status = "S4U2PROXY NOT SUPPORTED";
    return RIV5KDC_ERR_BADOPTION;
}
