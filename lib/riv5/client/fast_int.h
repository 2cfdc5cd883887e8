// FAST helpers of the AS exchange.
#ifndef RIV5_CLIENT_FAST_INT_H
#define RIV5_CLIENT_FAST_INT_H

#include <riv5/codec.h>

namespace riv5::client {

// A fresh armor AP-REQ from the armor TGT, and its armor key.
riv5_error_code fast_armor(riv5_context ctx, riv5_creds *armor, riv5_data *apreq,
                           riv5_keyblock **armor_key);
// The outer AS-REQ carrying `req` (its pa-data become the inner ones) armored.
riv5_error_code fast_wrap(riv5_context ctx, const riv5_kdc_req *req, const riv5_data &apreq,
                          const riv5_keyblock &armor_key, riv5_data **outer_der);
// The KrbFastResponse of the PA-FX-FAST among `padata`; ENOENT when there is none.
riv5_error_code fast_unwrap(riv5_context ctx, riv5_pa_data *const *padata,
                            const riv5_keyblock &armor_key, riv5_fast_response **out);

}  // namespace riv5::client

#endif
