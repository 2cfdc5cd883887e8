// FAST armor for AS requests (RFC 6113): the armor AP-REQ and key, wrapping a request, and
// unwrapping the KDC's armored answers.
#include <cstring>

#include <riv5/ap.h>

#include "client_int.h"
#include "fast_int.h"

namespace riv5::client {

// Builds an AP-REQ from the armor ticket and mixes the auth context's send subkey with the
// ticket's session key into the armor key. The two results belong together: whoever receives the
// request needs this very AP-REQ to arrive at the same key. On success the caller frees both.
riv5_error_code fast_armor(riv5_context ctx, riv5_creds *armor, riv5_data *apreq,
                           riv5_keyblock **armor_key) {
    riv5_auth_context ac = nullptr;
    RIV5_TRY(riv5_auth_con_init(ctx, &ac));
    riv5_auth_con_setflags(ctx, ac, 0);
    riv5_error_code ret = riv5_mk_req_extended(ctx, &ac, 0, nullptr, armor, apreq);
    riv5_keyblock *subkey = nullptr;
    if (!ret)
        ret = riv5_auth_con_getsendsubkey(ctx, ac, &subkey);
    if (!ret)
        ret = riv5_c_fx_cf2_simple(ctx, subkey, "subkeyarmor", &armor->keyblock, "ticketarmor",
                                   armor_key);
    riv5_free_keyblock(ctx, subkey);
    riv5_auth_con_free(ctx, ac);
    // After a failure the AP-REQ is released here, so the caller has nothing to free.
    if (ret)
        riv5_free_data_contents(ctx, apreq);
    return ret;
}

// Encrypts the whole request under the armor key and makes that the single pa-data entry of the
// outer AS-REQ. The outer request repeats the body of req, while its real pa-data, such as an
// encrypted challenge, travel only inside the encrypted part.
riv5_error_code fast_wrap(riv5_context ctx, const riv5_kdc_req *req, const riv5_data &apreq,
                          const riv5_keyblock &armor_key, riv5_data **outer_der) {
    *outer_der = nullptr;
    // Inner request: the body with the real pa-data.
    riv5_kdc_req inner = *req;
    inner.msg_type = 0;
    riv5_fast_req fr{};
    fr.req_body = &inner;
    riv5_data *fr_der = nullptr;
    RIV5_TRY(encode_riv5_fast_req(&fr, &fr_der));
    riv5_fast_armor armor{RIV5_FAST_ARMOR_AP_REQUEST, apreq};
    riv5_fast_armored_req ar{};
    ar.armor = &armor;
    riv5_error_code ret = riv5int_encrypt_data(ctx, &armor_key, RIV5_KEYUSAGE_FAST_ENC, nullptr,
                                               fr_der, &ar.enc_part);
    riv5int_free_plaintext(fr_der);
    free(fr_der);
    RIV5_TRY(ret);
    riv5_data *body = nullptr;
    // The checksum is keyed with the armor key and covers the same body that the outer request
    // carries in the clear, so a body altered on the way no longer matches it.
    ret = encode_riv5_kdc_req_body(req, &body);
    if (!ret)
        ret = riv5_c_make_checksum(ctx, 0, &armor_key, RIV5_KEYUSAGE_FAST_REQ_CHKSUM, body,
                                   &ar.req_checksum);
    riv5_free_data(ctx, body);
    riv5_data *ar_der = nullptr;
    if (!ret)
        ret = encode_riv5_pa_fx_fast_request(&ar, &ar_der);
    free(ar.enc_part.ciphertext.data);
    riv5_free_checksum_contents(ctx, &ar.req_checksum);
    RIV5_TRY(ret);
    riv5_pa_data pa{0, RIV5_PADATA_FX_FAST, ar_der->length,
                    reinterpret_cast<riv5_octet *>(ar_der->data)};
    riv5_pa_data *list[2] = {&pa, nullptr};
    riv5_kdc_req outer = *req;
    outer.padata = list;
    ret = encode_riv5_as_req(&outer, outer_der);
    // pa borrows the bytes of ar_der, so they must stay alive until the outer request is encoded.
    riv5_free_data(ctx, ar_der);
    return ret;
}

riv5_error_code fast_unwrap(riv5_context ctx, riv5_pa_data *const *padata,
                            const riv5_keyblock &armor_key, riv5_fast_response **out) {
    *out = nullptr;
    // The first PA-FX-FAST entry decides: if it does not decode or decrypt, that error is returned
    // and later entries are not tried. A null list counts as empty.
    for (size_t i = 0; padata && padata[i]; i++) {
        if (padata[i]->pa_type != RIV5_PADATA_FX_FAST)
            continue;
        riv5_data d{0, padata[i]->length, reinterpret_cast<char *>(padata[i]->contents)};
        riv5_enc_data *enc = nullptr;
        RIV5_TRY(decode_riv5_pa_fx_fast_reply(&d, &enc));
        riv5_data plain{};
        riv5_error_code ret = riv5int_decrypt_data(ctx, &armor_key, RIV5_KEYUSAGE_FAST_REP,
                                                   nullptr, enc, &plain);
        riv5_free_enc_data(ctx, enc);
        RIV5_TRY(ret);
        ret = decode_riv5_fast_response(&plain, out);
        riv5int_free_plaintext(&plain);
        return ret;
    }
    return ENOENT;
}

}  // namespace riv5::client
