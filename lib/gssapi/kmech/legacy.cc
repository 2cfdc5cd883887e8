// Per-message tokens for the RC4-HMAC and triple-DES context keys. Contexts with such keys are
// refused at establishment (token_format_for), so these are never reached.
#include "kctx.h"

namespace riv5gss {

Status legacy_get_mic(KrbContext &, Bytes, gss_buffer_t) {
    return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
}
Status legacy_verify_mic(KrbContext &, Bytes, Bytes) {
    return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
}
Status legacy_wrap(KrbContext &, bool, Bytes, gss_buffer_t) {
    return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
}
Status legacy_unwrap(KrbContext &, Bytes, gss_buffer_t, int *) {
    return fail(GSS_S_FAILURE, RIV5_G_WEAK_ENCTYPE);
}

}  // namespace riv5gss
