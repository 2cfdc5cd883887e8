// Request dispatch: the network loop's host interface, the lookaside cache around every request,
// the RESPONSE_TOO_BIG replacement of oversized UDP replies and the random reseeding.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <syslog.h>

#include <riv5/klog.h>
#include <riv5/riv5_err.h>

#include "kdc_tgs.h"
#include "kdc_util.h"
#include "lookaside.h"

namespace {

// State of one request from dispatch until its reply is handed back. It is zeroed when allocated,
// so active_realm is null until a realm is found. The request packet is borrowed and must stay
// valid until completion, when the cache is given it again.
struct dispatch_context {
    loop_respond_fn respond;
    void *arg;
    riv5_data *request;
    int is_tcp;
    realm_data *active_realm;
    riv5_context context;
    kdc_lookaside_key lookaside_key;
};

riv5_timestamp last_os_random = 0;
riv5_int32 last_usec = 0;

// Last step of every request that got a state: swaps an oversized datagram reply for a short
// error, frees the state and calls the responder. The state must not be touched after this call.
void finish_dispatch(void *arg, riv5_error_code code, riv5_data *response)
{
    auto *state = static_cast<dispatch_context *>(arg);
    // Copied out first because the state is freed before the responder runs.
    loop_respond_fn oldrespond = state->respond;
    void *oldarg = state->arg;

    if (state->is_tcp == 0 && response != nullptr &&
        response->length > static_cast<unsigned int>(max_dgram_reply_size)) {
        riv5_free_data(state->context, response);
        response = nullptr;
        // An answer from the cache carries no realm: the first realm builds it.
        realm_data *realm = state->active_realm;
        if (realm == nullptr && shandle.kdc_numrealms > 0)
            realm = shandle.kdc_realmlist[0];
        code = make_too_big_error(realm, &response);
        if (code != 0) {
            riv5_klog_syslog(LOG_ERR, "error constructing KRB_ERR_RESPONSE_TOO_BIG error: %s",
                             riv5_get_error_message(state->context, code));
        }
    }
    std::free(state);
    (*oldrespond)(oldarg, code, response);
}

void finish_dispatch_cache(void *arg, riv5_error_code code, riv5_data *response)
{
    auto *state = static_cast<dispatch_context *>(arg);
    // The cache gets the reply as built, ahead of the size check in finish_dispatch. A failed
    // request has its entry removed so that a retry is processed anew, while a discarded one
    // leaves its entry in place.
    if (code == 0 && response != nullptr)
        kdc_complete_lookaside(state->context, state->request, response, &state->lookaside_key);
    else if (code != kdc_discard_code)
        kdc_remove_lookaside(state->context, state->request, &state->lookaside_key);
    finish_dispatch(state, code, response);
}

// KRB-ERROR 52 or 61 naming the given TGS principal as server.
riv5_error_code make_sized_error(riv5_context ctx, riv5_const_principal server, int number,
                                 riv5_data **out)
{
    *out = nullptr;
    riv5_error err{};
    riv5_error_code ret = riv5_us_timeofday(ctx, &err.stime, &err.susec);
    if (ret != 0)
        return ret;
    err.error = static_cast<riv5_ui_4>(number);
    err.server = const_cast<riv5_principal>(server);
    // Passes to the caller on success; if building the error fails it is freed here and *out stays
    // null.
    auto *d = static_cast<riv5_data *>(std::calloc(1, sizeof(riv5_data)));
    if (d == nullptr)
        return ENOMEM;
    ret = kdc_mk_error(ctx, &err, d);
    if (ret != 0) {
        std::free(d);
        return ret;
    }
    *out = d;
    return 0;
}

}  // namespace

riv5_error_code make_too_big_error(realm_data *realm, riv5_data **out)
{
    *out = nullptr;
    // With no realm there is no server name to put in the error, so the code itself is returned
    // and *out stays null.
    if (realm == nullptr)
        return RIV5KRB_ERR_RESPONSE_TOO_BIG;
    return make_sized_error(realm->realm_context, realm->realm_tgsprinc, 52, out);
}

riv5_error_code make_toolong_error(loop_handle handle, riv5_data **out)
{
    auto *h = static_cast<kdc_handle *>(handle);
    *out = nullptr;
    if (h->kdc_numrealms == 0)
        return RIV5KRB_ERR_FIELD_TOOLONG;
    return make_sized_error(h->kdc_err_context, h->kdc_realmlist[0]->realm_tgsprinc, 61, out);
}

// Mixes timing into the generator on every call and asks for operating system entropy at most once
// in 3600 seconds. The first call only starts that clock.
void reseed_random(riv5_context ctx)
{
    riv5_timestamp now;
    riv5_int32 now_usec;
    if (riv5_crypto_us_timeofday(&now, &now_usec) != 0)
        return;
    // Only the microsecond parts are compared, so the value can be negative: 900000 followed by
    // 100000 gives -800000. It serves as raw bytes and not as a duration.
    riv5_int32 usec_difference = now_usec - last_usec;
    if (last_os_random == 0)
        last_os_random = now;
    // Widened before subtracting so that the difference cannot overflow a narrower timestamp type.
    if (int64_t(now) - int64_t(last_os_random) >= 3600) {
        riv5_c_random_os_entropy(ctx, 0, nullptr);
        last_os_random = now;
    }
    riv5_data data{};
    data.length = sizeof(usec_difference);
    data.data = reinterpret_cast<char *>(&usec_difference);
    riv5_c_random_add_entropy(ctx, RIV5_C_RANDSOURCE_TIMING, &data);
    last_usec = now_usec;
}

void dispatch(loop_handle handle, struct sockaddr *, const riv5_fulladdr *from,
              riv5_data *pkt, int is_tcp, verto_ctx *vctx, loop_respond_fn respond, void *arg)
{
    auto *h = static_cast<kdc_handle *>(handle);
    auto *state = static_cast<dispatch_context *>(std::calloc(1, sizeof(dispatch_context)));
    if (state == nullptr) {
        (*respond)(arg, ENOMEM, nullptr);
        return;
    }
    state->respond = respond;
    state->arg = arg;
    state->request = pkt;
    state->is_tcp = is_tcp;
    state->context = h->kdc_err_context;
    riv5_context ctx = state->context;

    riv5_data *response = nullptr;
    // True means the packet is already known, either answered (response set) or still in progress
    // (response null). Both cases end in finish_dispatch and not finish_dispatch_cache, so the
    // existing entry is neither overwritten nor removed.
    if (kdc_begin_lookaside(ctx, pkt, &response, &state->lookaside_key)) {
        char addrbuf[46];
        if (!kdc_addr_text(from != nullptr ? from->address : nullptr, addrbuf, sizeof(addrbuf)))
            std::strcpy(addrbuf, "[unknown address type]");
        if (response != nullptr) {
            riv5_klog_syslog(LOG_INFO,
                             "DISPATCH: repeated (retransmitted?) request from %s, resending "
                             "previous response",
                             addrbuf);
            finish_dispatch(state, 0, response);
        } else {
            riv5_klog_syslog(LOG_INFO,
                             "DISPATCH: repeated (retransmitted?) request from %s during "
                             "request processing, dropping repeated request",
                             addrbuf);
            finish_dispatch(state, kdc_discard_code, nullptr);
        }
        return;
    }

    reseed_random(ctx);

    // Clears the constructed bit of the leading DER tag, so 0x6C becomes 0x4C (TGS request) and
    // 0x6A becomes 0x4A (AS request). An empty packet gives -1, matches neither and is answered as
    // a wrong message type.
    const int first = pkt->length > 0 ? (static_cast<unsigned char>(pkt->data[0]) & ~0x20) : -1;
    if (first == 0x4C) {
        riv5_data *tgs_response = nullptr;
        riv5_error_code ret =
            process_tgs_req(h, pkt, from, &tgs_response, &state->active_realm);
        finish_dispatch_cache(state, ret, tgs_response);
    } else if (first == 0x4A) {
        riv5_kdc_req *as_req = nullptr;
        riv5_error_code ret = decode_riv5_as_req(pkt, &as_req);
        if (ret != 0) {
            finish_dispatch_cache(state, ret, nullptr);
            return;
        }
        state->active_realm = setup_server_realm(h, as_req->server);
        if (state->active_realm != nullptr) {
            // The request and the state are handed over here, and finish_dispatch_cache ends the
            // work as a callback that frees the state, so nothing may use either of them after
            // this call.
            process_as_req(as_req, pkt, from, state->active_realm, vctx, finish_dispatch_cache,
                           state);
        } else {
            // No realm serves the named principal, so the decoded request was not handed on and
            // has to be released here.
            riv5_free_kdc_req(ctx, as_req);
            finish_dispatch_cache(state, RIV5KDC_ERR_WRONG_REALM, nullptr);
        }
    } else {
        finish_dispatch_cache(state, RIV5KRB_AP_ERR_MSG_TYPE, nullptr);
    }
}
