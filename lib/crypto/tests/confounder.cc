// Encryption with a given confounder, for the published vectors: built into the tests only,
// from the crypto library's objects, so the production library has no such entry point.
#include "api.h"

extern "C" riv5_error_code riv5int_c_encrypt_with_confounder(riv5_context, const riv5_keyblock *key,
                                                             riv5_keyusage usage,
                                                             const riv5_data *state,
                                                             const riv5_data *confounder,
                                                             const riv5_data *input,
                                                             riv5_enc_data *out) {
    if (confounder == nullptr)
        return EINVAL;
    return riv5c::guard(
        [&] { return riv5c::encrypt_with(key, usage, state, confounder, input, out); });
}
