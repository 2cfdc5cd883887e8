// KRB-ERROR making and reading.
#include "ap_int.h"

extern "C" {

// Wraps the KRB-ERROR codec: the maker moves the encoded bytes into the caller's riv5_data and
// frees just the outer struct, while the reader checks the message type before decoding; both
// clear their output before coding starts.
riv5_error_code riv5_mk_error(riv5_context, const riv5_error *dec_err, riv5_data *enc_err) {
    if (!dec_err || !enc_err)
        return EINVAL;
    enc_err->length = 0;
    enc_err->data = nullptr;
    riv5_data *der = nullptr;
    RIV5_TRY(encode_riv5_error(dec_err, &der));
    *enc_err = *der;
    free(der);
    return 0;
}

riv5_error_code riv5_rd_error(riv5_context, const riv5_data *enc_errbuf, riv5_error **dec_error) {
    if (!dec_error)
        return EINVAL;
    *dec_error = nullptr;
    if (!enc_errbuf)
        return EINVAL;
    if (!riv5_is_krb_error(enc_errbuf))
        return RIV5KRB_AP_ERR_MSG_TYPE;
    return decode_riv5_error(enc_errbuf, dec_error);
}

}  // extern "C"
