// Per-request FAST state. Armored requests are unwrapped by the FAST road; a request without
// PA-FX-FAST passes through unchanged (only its cookie is kept).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5/riv5_err.h>

#include "kdc_util.h"

namespace {

// Walks a null-terminated pointer array; a null list counts as empty, and with duplicates the
// first entry wins. The result points into the list itself, so callers must not free it.
riv5_pa_data *find_pa(riv5_pa_data **list, riv5_preauthtype type)
{
    for (riv5_pa_data **p = list; p != nullptr && *p != nullptr; p++) {
        if ((*p)->pa_type == type)
            return *p;
    }
    return nullptr;
}

}  // namespace

// The zeroed allocation matters: kdc_free_rstate and the armor_key tests below read fields that
// are not set here. The realm pointer is borrowed, not copied.
riv5_error_code kdc_make_rstate(realm_data *realm, kdc_rstate **out)
{
    *out = static_cast<kdc_rstate *>(std::calloc(1, sizeof(kdc_rstate)));
    if (*out == nullptr)
        return ENOMEM;
    (*out)->realm = realm;
    return 0;
}

// Accepts null and a state at any stage of filling. The realm is left alone because the state does
// not own it.
void kdc_free_rstate(kdc_rstate *state)
{
    if (state == nullptr)
        return;
    riv5_free_keyblock(nullptr, state->armor_key);
    riv5_free_keyblock(nullptr, state->strengthen_key);
    if (state->cookie != nullptr) {
        std::free(state->cookie->contents);
        std::free(state->cookie);
    }
    std::free(state);
}

// Checks for armor first and stores a cookie only when there is none. It expects state->cookie to
// be still null, as kdc_make_rstate leaves it, because the pointer is overwritten without a look
// at its old value.
riv5_error_code kdc_find_fast(riv5_kdc_req **requestptr, riv5_data *, riv5_keyblock *,
                              riv5_keyblock *, kdc_rstate *state, riv5_data **inner_body_out)
{
    if (inner_body_out != nullptr)
        *inner_body_out = nullptr;
    riv5_kdc_req *request = *requestptr;
    riv5_context ctx = state->realm->realm_context;
    riv5_clear_error_message(ctx);

    riv5_pa_data *fast = find_pa(request->padata, RIV5_PADATA_FX_FAST);
    if (fast != nullptr) {
        // Borrows the padata bytes for the decoder, so d itself needs no freeing.
        riv5_data d{};
        d.length = fast->length;
        d.data = reinterpret_cast<char *>(fast->contents);
        riv5_fast_armored_req *armored = nullptr;
        // Decoding separates two failures: malformed data returns the decoder's own error, while a
        // well-formed armored request gets the preauth error with a message.
        riv5_error_code ret = decode_riv5_pa_fx_fast_request(&d, &armored);
        if (ret != 0)
            return ret;
        riv5_free_fast_armored_req(ctx, armored);
        riv5_set_error_message(ctx, RIV5KDC_ERR_PREAUTH_FAILED,
                               "No armor key but FAST armored request present");
        return RIV5KDC_ERR_PREAUTH_FAILED;
    }

    riv5_pa_data *cookie = find_pa(request->padata, RIV5_PADATA_FX_COOKIE);
    if (cookie != nullptr) {
        // A deep copy lets the cookie outlive the request's padata; kdc_free_rstate frees both
        // allocations.
        auto *copy = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
        if (copy == nullptr)
            return ENOMEM;
        copy->pa_type = RIV5_PADATA_FX_COOKIE;
        copy->length = cookie->length;
        // An empty cookie keeps null contents. Calling malloc(0) could return null and be mistaken
        // for running out of memory.
        if (cookie->length > 0) {
            copy->contents = static_cast<riv5_octet *>(std::malloc(cookie->length));
            if (copy->contents == nullptr) {
                std::free(copy);
                return ENOMEM;
            }
            std::memcpy(copy->contents, cookie->contents, cookie->length);
        }
        state->cookie = copy;
    }
    return 0;
}

riv5_error_code kdc_fast_response_handle_padata(kdc_rstate *state, riv5_kdc_req *,
                                                riv5_kdc_rep *, riv5_enctype)
{
    if (state == nullptr || state->armor_key == nullptr)
        return 0;
    return RIV5KDC_ERR_PREAUTH_FAILED;
}

// On success the caller owns a separate copy of existing_key. With an armor key present the call
// is refused and *out_key stays null.
riv5_error_code kdc_fast_handle_reply_key(kdc_rstate *state, riv5_keyblock *existing_key,
                                          riv5_keyblock **out_key)
{
    *out_key = nullptr;
    if (state != nullptr && state->armor_key != nullptr)
        return RIV5KDC_ERR_PREAUTH_FAILED;
    return riv5_copy_keyblock(nullptr, existing_key, out_key);
}

riv5_error_code kdc_fast_handle_error(riv5_context, kdc_rstate *state, riv5_kdc_req *,
                                      riv5_pa_data **, riv5_error *, riv5_data **fast_edata_out)
{
    *fast_edata_out = nullptr;
    (void)state;
    return 0;
}

riv5_error_code kdc_preauth_get_cookie(kdc_rstate *, riv5_pa_data **cookie)
{
    *cookie = nullptr;
    auto *pa = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
    if (pa == nullptr)
        return ENOMEM;
    // Three bytes without a terminator, so readers must go by pa->length and not treat contents as
    // a C string.
    pa->contents = static_cast<riv5_octet *>(std::malloc(3));
    if (pa->contents == nullptr) {
        std::free(pa);
        return ENOMEM;
    }
    std::memcpy(pa->contents, "VPO", 3);
    pa->length = 3;
    pa->pa_type = RIV5_PADATA_FX_COOKIE;
    *cookie = pa;
    return 0;
}
