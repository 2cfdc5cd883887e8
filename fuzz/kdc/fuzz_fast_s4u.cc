// Feeds arbitrary bytes to the KDC's FAST unwrapping and S4U2Self processing, over a stub
// database. The first byte chooses the road; the rest is sealed or re-signed here with fixed
// keys so that the decoders' output reaches the checks behind them:
//   0: the plaintext of an implicitly armored TGS request (KrbFastReq), then an armored error;
//   1: the contents of PA-FX-FAST as they stand (no armor key can be made);
//   2: a PA-FOR-USER, its checksum made afresh when it decodes;
//   3: a PA-S4U-X509-USER, its nonce and checksum made afresh when it decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <riv5/core.h>
#include <riv5int/asn1.h>

#include "fuzz_input.h"
#include "kdc_tgs.h"
#include "kdc_util.h"
#include "stub_db.h"

// Wraps one input as the only pa-data element of a TGS request and drives it through FAST
// unwrapping or S4U2Self processing, then through the matching error or reply builder. Set-up runs
// once and leaves a realm, a service principal and two keys that all runs share. Each run builds
// its own request and frees it at the end.
kdc_handle shandle;
const char *kdc_progname = "fuzz_kdc_fast_s4u";
int time_offset = 0;
int max_dgram_reply_size = 1500;

void kdc_err(riv5_context, riv5_error_code, const char *, ...) {}

namespace {

// Goes into the request and into the re-signed X509 user id, so the two agree whatever nonce the
// input carried.
constexpr riv5_int32 NONCE = 0x1234567;

realm_data realm;
realm_data *realms[1] = {&realm};
// Filled with different bytes in setup, so a checksum made under one key does not verify under the
// other.
riv5_keyblock subkey{}, session{};
riv5_principal service = nullptr;

void fixed_key(riv5_keyblock &k, unsigned char fill)
{
    k.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
    k.length = 32;
    k.contents = static_cast<riv5_octet *>(std::malloc(32));
    if (k.contents == nullptr)
        std::abort();
    std::memset(k.contents, fill, 32);
}

// The stub realm comes first because parsing the service name needs its context. The name is one
// that the stub database holds.
void setup()
{
    stub_realm_setup(&realm, &shandle, realms);
    if (riv5_parse_name(realm.realm_context, "user@FUZZ.REALM", &service) != 0)
        std::abort();
    fixed_key(subkey, 0x5a);
    fixed_key(session, 0xa5);
}

riv5_pa_data *new_pa(riv5_preauthtype type, riv5_data *der)
{
    auto *pa = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
    if (pa == nullptr)
        return nullptr;
    pa->pa_type = type;
    pa->length = der->length;
    pa->contents = reinterpret_cast<riv5_octet *>(der->data);
    // The bytes now belong to pa. With the pointer cleared, freeing der releases only the
    // structure and not the contents pa points to.
    der->data = nullptr;
    riv5_free_data(nullptr, der);
    return pa;
}

// A TGS request (as the road holds it after its header) carrying one pa-data element.
riv5_kdc_req *request_with(riv5_context ctx, riv5_pa_data *pa)
{
    auto *req = static_cast<riv5_kdc_req *>(std::calloc(1, sizeof(riv5_kdc_req)));
    // Two slots: the element, and the null that ends the list, already there from calloc.
    auto **list = static_cast<riv5_pa_data **>(std::calloc(2, sizeof(riv5_pa_data *)));
    // A null pa is caught here, so callers can pass the result of new_pa straight in. The function
    // owns pa even when it fails, and then frees it with its contents.
    if (req == nullptr || list == nullptr || pa == nullptr ||
        riv5_copy_principal(ctx, service, &req->server) != 0) {
        std::free(req);
        std::free(list);
        if (pa != nullptr) {
            std::free(pa->contents);
            std::free(pa);
        }
        return nullptr;
    }
    list[0] = pa;
    req->padata = list;
    req->msg_type = RIV5_TGS_REQ;
    req->nonce = NONCE;
    return req;
}

void run_fast(riv5_context ctx, const riv5_data &input, bool sealed)
{
    // Stands for the bytes the FAST checksum covers. The same five bytes go to kdc_find_fast
    // below, so the checksum made here holds there.
    riv5_data checksummed = riv5_data{0, 5, const_cast<char *>("apreq")};
    riv5_data *der = nullptr;
    if (sealed) {
        riv5_keyblock *armor = nullptr;
        // Implicit armor combines the subkey and the ticket's session key under these two fixed
        // strings. The KDC side derives the same key from the same pair, so it can open what is
        // sealed here.
        if (riv5_c_fx_cf2_simple(ctx, &subkey, "subkeyarmor", &session, "ticketarmor", &armor))
            return;
        riv5_fast_armored_req ar{};
        riv5_error_code ret = riv5int_encrypt_data(ctx, armor, RIV5_KEYUSAGE_FAST_ENC, nullptr,
                                                   &input, &ar.enc_part);
        // Checksum type 0 picks the mandatory type for the armor key's enctype.
        if (ret == 0)
            ret = riv5_c_make_checksum(ctx, 0, armor, RIV5_KEYUSAGE_FAST_REQ_CHKSUM,
                                       &checksummed, &ar.req_checksum);
        if (ret == 0)
            ret = encode_riv5_pa_fx_fast_request(&ar, &der);
        // Runs after success and failure alike; ar starts zeroed, so a step that was not reached
        // leaves nothing to free.
        std::free(ar.enc_part.ciphertext.data);
        riv5_free_checksum_contents(ctx, &ar.req_checksum);
        riv5_free_keyblock(ctx, armor);
        if (ret != 0)
            return;
    } else if (riv5_copy_data(ctx, &input, &der) != 0) {
        return;
    }
    riv5_kdc_req *req = request_with(ctx, new_pa(RIV5_PADATA_FX_FAST, der));
    kdc_rstate *state = nullptr;
    if (req == nullptr || kdc_make_rstate(&realm, &state) != 0) {
        riv5_free_kdc_req(ctx, req);
        return;
    }
    riv5_data *inner_body = nullptr;
    // Takes req by address, so the request used and freed from here on is whichever one the call
    // leaves there.
    if (kdc_find_fast(&req, &checksummed, &subkey, &session, state, &inner_body) == 0) {
        riv5_error err{};
        err.error = 25;
        // Borrowed from req, so err must not be freed on its own.
        err.server = req->server;
        riv5_data *edata = nullptr;
        if (kdc_fast_handle_error(ctx, state, req, req->padata, &err, &edata) == 0)
            riv5_free_data(ctx, edata);
    }
    riv5_free_data(ctx, inner_body);
    kdc_free_rstate(state);
    riv5_free_kdc_req(ctx, req);
}

// Re-signs a decodable S4U element so that its checksum holds; otherwise passes it as it is.
riv5_data *resign(riv5_context ctx, int mode, const riv5_data &input)
{
    // Stays null until an element has been encoded again, which is how the end of the function
    // knows whether to fall back to the input.
    riv5_data *der = nullptr;
    if (mode == 2) {
        riv5_pa_for_user *fu = nullptr;
        if (decode_riv5_pa_for_user(&input, &fu) == 0) {
            riv5_data bytes{};
            if (riv5int_s4u_for_user_bytes(fu->user, &fu->auth_package, &bytes) == 0) {
                riv5_free_checksum_contents(ctx, &fu->cksum);
                // Keyed with the session key, because run_s4u passes no subkey in mode 2.
                if (riv5_c_make_checksum(ctx, CKSUMTYPE_HMAC_MD5_ARCFOUR, &session,
                                         RIV5_KEYUSAGE_APP_DATA_CKSUM, &bytes, &fu->cksum) == 0)
                    encode_riv5_pa_for_user(fu, &der);
                std::free(bytes.data);
            }
            riv5_free_pa_for_user(ctx, fu);
        }
    } else {
        riv5_pa_s4u_x509_user *xu = nullptr;
        if (decode_riv5_pa_s4u_x509_user(&input, &xu) == 0) {
            // Set before the user id is encoded, since the checksum covers that encoding; a later
            // change would break it.
            xu->user_id.nonce = NONCE;
            riv5_data *uid = nullptr;
            if (encode_riv5_s4u_userid(&xu->user_id, &uid) == 0) {
                riv5_free_checksum_contents(ctx, &xu->cksum);
                if (riv5_c_make_checksum(ctx, 0, &subkey,
                                         RIV5_KEYUSAGE_PA_S4U_X509_USER_REQUEST, uid,
                                         &xu->cksum) == 0)
                    encode_riv5_pa_s4u_x509_user(xu, &der);
                riv5_free_data(ctx, uid);
            }
            riv5_free_pa_s4u_x509_user(ctx, xu);
        }
    }
    // Reached with null when the input did not decode or a signing step failed. The copy gives the
    // caller a buffer it owns in either case.
    if (der == nullptr && riv5_copy_data(ctx, &input, &der) != 0)
        return nullptr;
    return der;
}

void run_s4u(riv5_context ctx, int mode, const riv5_data &input)
{
    riv5_data *der = resign(ctx, mode, input);
    if (der == nullptr)
        return;
    riv5_preauthtype type = mode == 2 ? RIV5_PADATA_FOR_USER : RIV5_PADATA_S4U_X509_USER;
    riv5_kdc_req *req = request_with(ctx, new_pa(type, der));
    if (req == nullptr)
        return;
    riv5_db_entry server{};
    riv5_pa_s4u_x509_user *s4u = nullptr;
    riv5_db_entry *user = nullptr;
    const char *status = nullptr;
    riv5_timestamp now = 0;
    riv5_timeofday(ctx, &now);
    // Matches the keys used in resign: the subkey signs mode 3, the session key mode 2.
    riv5_keyblock *sk = mode == 3 ? &subkey : nullptr;
    // Success with a null s4u means there is no S4U request to answer, so no reply is built.
    if (kdc_process_s4u2self_req(&realm, req, service, &server, sk, &session, now, &s4u, &user,
                                 &status) == 0 &&
        s4u != nullptr) {
        riv5_kdc_rep reply{};
        riv5_enc_kdc_rep_part encpart{};
        kdc_make_s4u2self_rep(ctx, sk, &session, s4u, &reply, &encpart);
        riv5_free_pa_data(ctx, reply.padata);
        riv5_free_pa_data(ctx, encpart.enc_padata);
    }
    riv5_free_pa_s4u_x509_user(ctx, s4u);
    riv5_db_free_principal(ctx, user);
    riv5_free_kdc_req(ctx, req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t road = 0;
    riv5_data input{};
    if (!fuzz_input<setup>(data, size, &road, &input))
        return 0;
    riv5_context ctx = realm.realm_context;
    // Only the low two bits count: a first byte of 6 gives 2 and takes the PA-FOR-USER road.
    switch (road & 3) {
    case 0:
        run_fast(ctx, input, true);
        break;
    case 1:
        run_fast(ctx, input, false);
        break;
    default:
        run_s4u(ctx, road & 3, input);
        break;
    }
    // The context outlives the run, so a message left in it would carry over into the next input.
    riv5_clear_error_message(ctx);
    return 0;
}
