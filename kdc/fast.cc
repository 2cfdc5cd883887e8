// FAST: finding and unwrapping an armored request, the armor key, and wrapping the reply's
// pa-data and errors in the armored response. A request without PA-FX-FAST passes through
// unchanged (only its cookie is kept).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <riv5/ap.h>
#include <riv5/riv5_err.h>
#include <riv5int/asn1.h>
#include <riv5int/crypto.h>

#include "kdc_util.h"

namespace {

constexpr riv5_flags FAST_CRITICAL_OPTIONS = 0xFFFF0000;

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

riv5_data pa_contents(const riv5_pa_data *pa)
{
    riv5_data d{};
    d.length = pa->length;
    d.data = reinterpret_cast<char *>(pa->contents);
    return d;
}

// A new pa-data element of `type` that takes over the bytes of `der` (the holder is freed).
riv5_pa_data *pa_from_der(riv5_preauthtype type, riv5_data *der)
{
    auto *pa = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
    if (pa == nullptr)
        return nullptr;
    pa->pa_type = type;
    pa->length = der->length;
    pa->contents = reinterpret_cast<riv5_octet *>(der->data);
    der->data = nullptr;
    std::free(der);
    return pa;
}

void free_pa(riv5_pa_data *pa)
{
    if (pa != nullptr) {
        std::free(pa->contents);
        std::free(pa);
    }
}

struct ArmoredReqFree {
    void operator()(riv5_fast_armored_req *p) const { riv5_free_fast_armored_req(nullptr, p); }
};
struct FastReqFree {
    void operator()(riv5_fast_req *p) const { riv5_free_fast_req(nullptr, p); }
};
struct KeyFree {
    void operator()(riv5_keyblock *k) const { riv5_free_keyblock(nullptr, k); }
};
struct PlainFree {
    void operator()(riv5_data *d) const
    {
        riv5int_free_plaintext(d);
        std::free(d);
    }
};

// The armor key of an AP-REQ armor: the armor ticket must be one of this realm's
// ticket-granting tickets and its authenticator must carry a subkey.
riv5_error_code armor_ap_request(kdc_rstate *state, const riv5_fast_armor *armor)
{
    riv5_context ctx = state->realm->realm_context;
    riv5_auth_context ac = nullptr;
    riv5_error_code ret = riv5_auth_con_init(ctx, &ac);
    if (ret != 0)
        return ret;
    riv5_auth_con_setflags(ctx, ac, 0);
    riv5_ticket *ticket = nullptr;
    ret = riv5_rd_req(ctx, &ac, &armor->armor_value, nullptr, state->realm->realm_keytab,
                      nullptr, &ticket);
    if (ret != 0) {
        const char *msg = riv5_get_error_message(ctx, ret);
        riv5_set_error_message(ctx, ret, "%s while handling ap-request armor", msg);
        riv5_free_error_message(ctx, msg);
        riv5_auth_con_free(ctx, ac);
        return ret;
    }
    riv5_keyblock *subkey = nullptr;
    if (!riv5_principal_compare_flags(ctx, state->realm->realm_tgsprinc, ticket->server,
                                      RIV5_PRINCIPAL_COMPARE_IGNORE_REALM)) {
        ret = RIV5KDC_ERR_SERVER_NOMATCH;
        riv5_set_error_message(ctx, ret, "ap-request armor for something other than the local "
                                         "TGS");
    } else {
        ret = riv5_auth_con_getrecvsubkey(ctx, ac, &subkey);
        if (ret == 0 && subkey == nullptr) {
            ret = RIV5KDC_ERR_POLICY;
            riv5_set_error_message(ctx, ret, "ap-request armor without subkey");
        }
    }
    if (ret == 0)
        ret = riv5_c_fx_cf2_simple(ctx, subkey, "subkeyarmor", ticket->enc_part2->session,
                                   "ticketarmor", &state->armor_key);
    riv5_free_keyblock(ctx, subkey);
    riv5_free_ticket(ctx, ticket);
    riv5_auth_con_free(ctx, ac);
    return ret;
}

riv5_error_code copy_cookie(kdc_rstate *state, const riv5_pa_data *cookie)
{
    auto *copy = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
    if (copy == nullptr)
        return ENOMEM;
    copy->pa_type = RIV5_PADATA_FX_COOKIE;
    copy->length = cookie->length;
    if (cookie->length > 0) {
        copy->contents = static_cast<riv5_octet *>(std::malloc(cookie->length));
        if (copy->contents == nullptr) {
            std::free(copy);
            return ENOMEM;
        }
        std::memcpy(copy->contents, cookie->contents, cookie->length);
    }
    free_pa(state->cookie);
    state->cookie = copy;
    return 0;
}

// Decrypts and checks an armored request; on success *inner is the inner request.
riv5_error_code unwrap_fast(kdc_rstate *state, riv5_kdc_req *outer, const riv5_pa_data *fast,
                            const riv5_data *checksummed, riv5_keyblock *tgs_subkey,
                            riv5_keyblock *tgs_session, riv5_fast_req **inner_out,
                            riv5_data **inner_body_out)
{
    riv5_context ctx = state->realm->realm_context;
    const bool tgs = outer->msg_type == RIV5_TGS_REQ;
    riv5_data d = pa_contents(fast);
    riv5_fast_armored_req *raw = nullptr;
    riv5_error_code ret = decode_riv5_pa_fx_fast_request(&d, &raw);
    if (ret != 0)
        return ret;
    std::unique_ptr<riv5_fast_armored_req, ArmoredReqFree> armored(raw);

    if (armored->armor != nullptr) {
        if (armored->armor->armor_type != RIV5_FAST_ARMOR_AP_REQUEST) {
            riv5_set_error_message(ctx, RIV5KDC_ERR_PREAUTH_FAILED,
                                   "Unknown FAST armor type %d", armored->armor->armor_type);
            return RIV5KDC_ERR_PREAUTH_FAILED;
        }
        if (tgs) {
            riv5_set_error_message(ctx, RIV5KDC_ERR_PREAUTH_FAILED,
                                   "Ap-request armor not permitted with TGS");
            return RIV5KDC_ERR_PREAUTH_FAILED;
        }
        ret = armor_ap_request(state, armored->armor);
        if (ret != 0)
            return ret;
    }
    if (state->armor_key == nullptr) {
        if (tgs && tgs_subkey != nullptr && tgs_session != nullptr) {
            ret = riv5_c_fx_cf2_simple(ctx, tgs_subkey, "subkeyarmor", tgs_session,
                                       "ticketarmor", &state->armor_key);
            if (ret != 0)
                return ret;
        } else {
            riv5_set_error_message(ctx, RIV5KDC_ERR_PREAUTH_FAILED,
                                   "No armor key but FAST armored request present");
            return RIV5KDC_ERR_PREAUTH_FAILED;
        }
    }

    std::unique_ptr<riv5_data, PlainFree> plain(
        static_cast<riv5_data *>(std::calloc(1, sizeof(riv5_data))));
    if (plain == nullptr)
        return ENOMEM;
    ret = riv5int_decrypt_data(ctx, state->armor_key, RIV5_KEYUSAGE_FAST_ENC, nullptr,
                               &armored->enc_part, plain.get());
    if (ret != 0)
        return ret;
    riv5_fast_req *fr = nullptr;
    ret = decode_riv5_fast_req(plain.get(), &fr);
    if (ret != 0)
        return ret;
    std::unique_ptr<riv5_fast_req, FastReqFree> fast_req(fr);
    riv5_data *body_copy = nullptr;
    if (inner_body_out != nullptr) {
        riv5_data field{};
        ret = fetch_asn1_field(plain.get(), 1, 2, &field);
        if (ret == 0)
            ret = riv5_copy_data(ctx, &field, &body_copy);
        if (ret != 0)
            return ret;
    }
    std::unique_ptr<riv5_data, void (*)(riv5_data *)> body(
        body_copy, [](riv5_data *b) { riv5_free_data(nullptr, b); });

    if (!riv5_c_is_keyed_cksum(armored->req_checksum.checksum_type)) {
        riv5_set_error_message(ctx, RIV5KDC_ERR_POLICY, "Unkeyed checksum used in fast_req");
        return RIV5KDC_ERR_POLICY;
    }
    riv5_boolean valid = FALSE;
    ret = riv5_c_verify_checksum(ctx, state->armor_key, RIV5_KEYUSAGE_FAST_REQ_CHKSUM,
                                 checksummed, &armored->req_checksum, &valid);
    if (ret == 0 && !valid) {
        ret = RIV5KRB_AP_ERR_MODIFIED;
        riv5_set_error_message(ctx, ret, "FAST req_checksum invalid; request modified");
    }
    if (ret != 0)
        return ret;
    if (fast_req->fast_options & FAST_CRITICAL_OPTIONS) {
        riv5_set_error_message(ctx, RIV5KDC_ERR_UNKNOWN_CRITICAL_FAST_OPTIONS,
                               "Unknown critical FAST option 0x%08x",
                               unsigned(fast_req->fast_options & FAST_CRITICAL_OPTIONS));
        return RIV5KDC_ERR_UNKNOWN_CRITICAL_FAST_OPTIONS;
    }
    // The inner body carries no message type of its own: it is the outer request's.
    fast_req->req_body->msg_type = outer->msg_type;
    state->fast_options = fast_req->fast_options;
    *inner_out = fast_req.release();
    if (inner_body_out != nullptr)
        *inner_body_out = body.release();
    return 0;
}

// Encodes `resp`, encrypts it with the armor key and returns it as a PA-FX-FAST element.
riv5_error_code encrypt_fast_reply(kdc_rstate *state, const riv5_fast_response *resp,
                                   riv5_pa_data **out)
{
    *out = nullptr;
    riv5_context ctx = state->realm->realm_context;
    riv5_data *encoded = nullptr;
    riv5_error_code ret = encode_riv5_fast_response(resp, &encoded);
    if (ret != 0)
        return ret;
    riv5_enc_data enc{};
    ret = riv5int_encrypt_data(ctx, state->armor_key, RIV5_KEYUSAGE_FAST_REP, nullptr, encoded,
                               &enc);
    riv5int_free_plaintext(encoded);
    std::free(encoded);
    if (ret != 0)
        return ret;
    riv5_data *der = nullptr;
    ret = encode_riv5_pa_fx_fast_reply(&enc, &der);
    std::free(enc.ciphertext.data);
    if (ret != 0)
        return ret;
    *out = pa_from_der(RIV5_PADATA_FX_FAST, der);
    if (*out == nullptr) {
        riv5_free_data(ctx, der);
        return ENOMEM;
    }
    return 0;
}

riv5_pa_data **single_pa_list(riv5_pa_data *pa)
{
    auto **list = static_cast<riv5_pa_data **>(std::calloc(2, sizeof(riv5_pa_data *)));
    if (list != nullptr)
        list[0] = pa;
    return list;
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

void kdc_free_rstate(kdc_rstate *state)
{
    if (state == nullptr)
        return;
    riv5_free_keyblock(nullptr, state->armor_key);
    riv5_free_keyblock(nullptr, state->strengthen_key);
    free_pa(state->cookie);
    std::free(state);
}

riv5_error_code kdc_find_fast(riv5_kdc_req **requestptr, riv5_data *checksummed_data,
                              riv5_keyblock *tgs_subkey, riv5_keyblock *tgs_session,
                              kdc_rstate *state, riv5_data **inner_body_out)
{
    if (inner_body_out != nullptr)
        *inner_body_out = nullptr;
    riv5_kdc_req *request = *requestptr;
    riv5_context ctx = state->realm->realm_context;
    riv5_clear_error_message(ctx);

    riv5_pa_data *cookie = nullptr;
    riv5_data *inner_body = nullptr;
    riv5_pa_data *fast = find_pa(request->padata, RIV5_PADATA_FX_FAST);
    if (fast != nullptr) {
        riv5_fast_req *inner = nullptr;
        riv5_error_code ret = unwrap_fast(state, request, fast, checksummed_data, tgs_subkey,
                                          tgs_session, &inner, inner_body_out ? &inner_body
                                                                              : nullptr);
        if (ret != 0)
            return ret;
        riv5_free_kdc_req(ctx, request);
        *requestptr = request = inner->req_body;
        inner->req_body = nullptr;
        riv5_free_fast_req(ctx, inner);
    }
    cookie = find_pa(request->padata, RIV5_PADATA_FX_COOKIE);
    if (cookie != nullptr) {
        riv5_error_code ret = copy_cookie(state, cookie);
        if (ret != 0) {
            riv5_free_data(ctx, inner_body);
            return ret;
        }
    }
    if (inner_body_out != nullptr)
        *inner_body_out = inner_body;
    return 0;
}

riv5_error_code kdc_fast_response_handle_padata(kdc_rstate *state, riv5_kdc_req *request,
                                                riv5_kdc_rep *rep, riv5_enctype enctype)
{
    if (state == nullptr || state->armor_key == nullptr)
        return 0;
    riv5_context ctx = state->realm->realm_context;
    std::unique_ptr<riv5_keyblock, KeyFree> strengthen(
        static_cast<riv5_keyblock *>(std::calloc(1, sizeof(riv5_keyblock))));
    if (strengthen == nullptr)
        return ENOMEM;
    riv5_error_code ret = riv5_c_make_random_key(ctx, enctype, strengthen.get());
    if (ret != 0)
        return ret;
    riv5_free_keyblock(ctx, state->strengthen_key);
    state->strengthen_key = strengthen.release();

    riv5_pa_data *empty[1] = {nullptr};
    riv5_fast_finished finished{};
    riv5_fast_response resp{};
    resp.padata = rep->padata != nullptr ? rep->padata : empty;
    resp.strengthen_key = state->strengthen_key;
    resp.nonce = request->nonce;
    resp.finished = &finished;
    ret = riv5_us_timeofday(ctx, &finished.timestamp, &finished.usec);
    if (ret != 0)
        return ret;
    finished.client = rep->client;

    riv5_data *encoded_ticket = nullptr;
    ret = encode_riv5_ticket(rep->ticket, &encoded_ticket);
    if (ret != 0)
        return ret;
    riv5_cksumtype cksumtype = 0;
    ret = riv5int_c_mandatory_cksumtype(ctx, state->armor_key->enctype, &cksumtype);
    if (ret == 0)
        ret = riv5_c_make_checksum(ctx, cksumtype, state->armor_key,
                                   RIV5_KEYUSAGE_FAST_FINISHED, encoded_ticket,
                                   &finished.ticket_checksum);
    riv5_free_data(ctx, encoded_ticket);
    if (ret != 0)
        return ret;
    riv5_pa_data *pa = nullptr;
    ret = encrypt_fast_reply(state, &resp, &pa);
    riv5_free_checksum_contents(ctx, &finished.ticket_checksum);
    if (ret != 0)
        return ret;
    riv5_pa_data **list = single_pa_list(pa);
    if (list == nullptr) {
        free_pa(pa);
        return ENOMEM;
    }
    riv5_free_pa_data(ctx, rep->padata);
    rep->padata = list;
    return 0;
}

riv5_error_code kdc_fast_handle_reply_key(kdc_rstate *state, riv5_keyblock *existing_key,
                                          riv5_keyblock **out_key)
{
    *out_key = nullptr;
    if (state != nullptr && state->armor_key != nullptr) {
        if (state->strengthen_key == nullptr)
            return RIV5KDC_ERR_PREAUTH_FAILED;
        return riv5_c_fx_cf2_simple(state->realm->realm_context, state->strengthen_key,
                                    "strengthenkey", existing_key, "replykey", out_key);
    }
    return riv5_copy_keyblock(nullptr, existing_key, out_key);
}

riv5_error_code kdc_fast_handle_error(riv5_context ctx, kdc_rstate *state,
                                      riv5_kdc_req *request, riv5_pa_data **in_padata,
                                      riv5_error *err, riv5_data **fast_edata_out)
{
    *fast_edata_out = nullptr;
    if (state == nullptr || state->armor_key == nullptr)
        return 0;

    riv5_error copy = *err;
    copy.e_data = riv5_data{};
    riv5_data *encoded_err = nullptr;
    riv5_error_code ret = encode_riv5_error(&copy, &encoded_err);
    if (ret != 0)
        return ret;
    riv5_pa_data *fx_error = pa_from_der(RIV5_PADATA_FX_ERROR, encoded_err);
    if (fx_error == nullptr) {
        riv5_free_data(ctx, encoded_err);
        return ENOMEM;
    }
    std::unique_ptr<riv5_pa_data, void (*)(riv5_pa_data *)> fx_error_holder(fx_error, free_pa);
    riv5_pa_data *cookie = nullptr;
    if (find_pa(in_padata, RIV5_PADATA_FX_COOKIE) == nullptr) {
        ret = kdc_preauth_get_cookie(state, &cookie);
        if (ret != 0)
            return ret;
    }
    std::unique_ptr<riv5_pa_data, void (*)(riv5_pa_data *)> cookie_holder(cookie, free_pa);

    // The caller's elements are borrowed; only the error and the cookie are ours.
    size_t n = 0;
    while (in_padata != nullptr && in_padata[n] != nullptr)
        n++;
    std::unique_ptr<riv5_pa_data *[]> list(new (std::nothrow) riv5_pa_data *[n + 3]());
    if (list == nullptr)
        return ENOMEM;
    for (size_t i = 0; i < n; i++)
        list[i] = in_padata[i];
    list[n] = fx_error;
    list[n + 1] = cookie;

    riv5_fast_response resp{};
    resp.padata = list.get();
    resp.nonce = request != nullptr ? request->nonce : 0;
    riv5_pa_data *pa = nullptr;
    ret = encrypt_fast_reply(state, &resp, &pa);
    if (ret != 0)
        return ret;
    riv5_pa_data *outer[2] = {pa, nullptr};
    ret = encode_riv5_padata_sequence(outer, fast_edata_out);
    free_pa(pa);
    return ret;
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
