// A pre-authentication module for the KDC suites, installed as the dynamic module "pkinit": it
// answers pa-data of type 150 only after a delay on the daemon's event loop, accepting the
// contents "ok" and refusing anything else ("edata": refusing with e-data), so that the suites can watch an asynchronous AS
// request (and its retransmissions) while it waits.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <verto.h>

#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>

#include "kdc_preauth.h"

namespace {

// Verification runs in two halves around a timer. slow_verify judges the pa-data at once, keeps
// the verdict and the respond callback in a heap-allocated Pending, and returns to the event loop;
// fire later reports the verdict and frees the Pending. If the timer cannot be set up, slow_verify
// responds with ENOMEM itself, so a request is never answered by both halves.
// kdcpreauth_pkinit_initvt hands these functions to the daemon.
riv5_preauthtype slow_types[] = {150, 0};
int module_data = 0;

// The respond argument and the ticket part belong to the caller and must outlive the delay. The
// pa-data is not kept, only the two flags worked out from it.
struct Pending {
    riv5_kdcpreauth_verify_respond_fn respond;
    void *arg;
    riv5_enc_tkt_part *enc_tkt_reply;
    bool ok;
    bool with_edata;
};

riv5_error_code slow_init(riv5_context, riv5_kdcpreauth_moddata *moddata, const char **realms)
{
    if (realms == nullptr || realms[0] == nullptr)
        return EINVAL;
    *moddata = &module_data;
    return 0;
}

void slow_fini(riv5_context, riv5_kdcpreauth_moddata) {}

riv5_error_code slow_loop(riv5_context, riv5_kdcpreauth_moddata, verto_ctx *) { return 0; }

void slow_edata(riv5_context, riv5_kdc_req *, riv5_kdcpreauth_callbacks,
                riv5_kdcpreauth_rock, riv5_kdcpreauth_moddata, riv5_preauthtype,
                riv5_kdcpreauth_edata_respond_fn respond, void *arg)
{
    (*respond)(arg, 0, nullptr);
}

void fire(verto_ctx *, verto_ev *ev)
{
    // The flag has to be on the ticket before respond is called, because respond takes the request
    // further.
    auto *p = static_cast<Pending *>(verto_get_private(ev));
    if (p->ok)
        p->enc_tkt_reply->flags |= TKT_FLG_PRE_AUTH;
    // Copied out because p is freed before respond runs.
    riv5_kdcpreauth_verify_respond_fn respond = p->respond;
    void *arg = p->arg;
    bool ok = p->ok;
    riv5_pa_data **e_data = nullptr;
    // ok is false whenever this is true, since the two accepted lengths differ. The second zeroed
    // slot is the null that ends the list.
    if (p->with_edata) {
        // A failure that carries e-data of its own.
        e_data = static_cast<riv5_pa_data **>(std::calloc(2, sizeof(riv5_pa_data *)));
        if (e_data != nullptr) {
            e_data[0] = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
            if (e_data[0] != nullptr)
                e_data[0]->pa_type = 9999;
        }
    }
    std::free(p);
    (*respond)(arg, ok ? 0 : RIV5KDC_ERR_PREAUTH_FAILED, nullptr, e_data, nullptr);
}

void slow_verify(riv5_context ctx, riv5_data *, riv5_kdc_req *, riv5_enc_tkt_part *enc_tkt_reply,
                 riv5_pa_data *data, riv5_kdcpreauth_callbacks cb, riv5_kdcpreauth_rock rock,
                 riv5_kdcpreauth_moddata, riv5_kdcpreauth_verify_respond_fn respond, void *arg)
{
    auto *p = static_cast<Pending *>(std::calloc(1, sizeof(Pending)));
    verto_ctx *vctx = cb->event_context(ctx, rock);
    if (p == nullptr || vctx == nullptr) {
        std::free(p);
        (*respond)(arg, ENOMEM, nullptr, nullptr, nullptr);
        return;
    }
    p->respond = respond;
    p->arg = arg;
    p->enc_tkt_reply = enc_tkt_reply;
    // The length is compared first, so memcmp stays inside the contents and "ok!" is refused.
    p->ok = data->length == 2 && std::memcmp(data->contents, "ok", 2) == 0;
    p->with_edata = data->length == 5 && std::memcmp(data->contents, "edata", 5) == 0;
    // The delay is in milliseconds, so 3 seconds; without a persist flag the timer fires once.
    verto_ev *ev = verto_add_timeout(vctx, VERTO_EV_FLAG_NONE, fire, 3000);
    if (ev == nullptr) {
        std::free(p);
        (*respond)(arg, ENOMEM, nullptr, nullptr, nullptr);
        return;
    }
    // fire cannot run before this function returns to the loop, so setting p after adding the
    // timer is in time. No destructor is given because fire frees p.
    verto_set_private(ev, p, nullptr);
}

}  // namespace

extern "C" riv5_error_code kdcpreauth_pkinit_initvt(riv5_context, int maj_ver, int,
                                                    riv5_plugin_vtable vtable)
{
    // Checked before the table is touched, as its layout depends on the major version.
    if (maj_ver != 1)
        return RIV5_PLUGIN_VER_NOTSUPP;
    auto *vt = reinterpret_cast<riv5_kdcpreauth_vtable>(vtable);
    vt->name = "slow";
    vt->pa_type_list = slow_types;
    vt->init = slow_init;
    vt->fini = slow_fini;
    vt->loop = slow_loop;
    vt->edata = slow_edata;
    vt->verify = slow_verify;
    return 0;
}
