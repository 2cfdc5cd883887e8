// The client side of RPCSEC_GSS: context establishment over an RPC client, protected calls,
// verified replies, a new context after a credential or context problem, and DESTROY.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <gssapi/gssapi_riv5.h>

#include "clnt_internal.h"
#include "gss_wire.h"
#include "riv5/rpc_gss.h"
#include "riv5int/barrier.h"
#include "riv5int/xdr.h"

namespace rpcgss {

namespace {

}  // namespace

// Implements an authenticator that protects RPC calls with a GSS-API context. rpc_authgss_create
// attaches it to the client for a while and runs establish, whose token exchange is itself made of
// RPC calls passing through marshal and validate; mode_ tells these methods which phase they
// serve. Afterwards each data call goes through marshal, wrap_args, validate and unwrap_results in
// that order, tied together by call_seq_. When the context expires or the server rejects it,
// refresh builds a new one. The two globals keep the last GSS status for rpc_authgss_get_status.
OM_uint32 g_last_major = 0, g_last_minor = 0;

namespace {

constexpr long kInitTimeoutSec = 120;
constexpr long kDestroyTimeoutSec = 5;

class GssAuth : public rpc_auth {
public:
    GssAuth(gss_name_t target, const rpc_gss_sec &sec) : sec_(sec)
    {
        OM_uint32 minor;
        // The object keeps its own copy of the name because refresh needs it long after the caller
        // may have released the original.
        if (gss_duplicate_name(&minor, target, &target_) != GSS_S_COMPLETE)
            target_ = GSS_C_NO_NAME;
    }

    ~GssAuth() override
    {
        drop_context();
        OM_uint32 minor;
        if (target_ != GSS_C_NO_NAME)
            gss_release_name(&minor, &target_);
    }

    // Runs the INIT/CONTINUE_INIT exchange over c. False on failure (status recorded).
    bool establish(RPC_CLIENT *c);

    bool marshal(RPC_XDR *x) override
    {
        Cred cred;
        cred.proc = mode_;
        cred.service = sec_.svc;
        cred.handle = handle_;
        if (mode_ == kProcData || mode_ == kProcDestroy) {
            // Sequence numbers must not repeat or run past the limit within a context, so the call
            // fails to encode instead.
            if (seq_ >= kMaxSeq - 1)
                return false;
            // The incremented number is used, so the first call of a context carries 1. call_seq_
            // remembers it for wrapping the arguments and checking the reply.
            cred.seq = call_seq_ = ++seq_;
        }
        std::string body = encode_cred(cred);
        if (body.empty() || !encode_auth(x, RPCSEC_GSS, body))
            return false;
        if (mode_ == kProcInit || mode_ == kProcContinueInit)
            return encode_auth(x, RPC_AUTH_NONE, {});
        // The verifier: MIC of the call header through the end of the credential.
        OM_uint32 major;
        std::span<const char> header = riv5int::xdr_written(x);
        std::string mic = get_mic(ctx_, std::string(header.begin(), header.end()), &major);
        return major == GSS_S_COMPLETE && encode_auth(x, RPCSEC_GSS, mic);
    }

    // Outside the data phase the arguments go out as they are. In it they are first encoded into a
    // scratch stream, since wrap_body needs the complete bytes together with the sequence number;
    // the wrapped copy is wiped after use.
    bool wrap_args(RPC_XDR *x, rpc_xdrproc_t xargs, void *args) override
    {
        if (mode_ != kProcData)
            return xargs(x, args);
        RPC_XDR plain;
        rpc_xdralloc_create(&plain, RPC_XDR_ENCODE);
        bool ok = xargs(&plain, args);
        std::vector<char> body;
        std::span<const char> args_bytes = riv5int::xdr_written(&plain);
        if (ok)
            ok = wrap_body(ctx_, sec_.svc, call_seq_, args_bytes.data(), args_bytes.size(), &body);
        rpc_xdr_destroy(&plain);
        ok = ok && riv5int_xdr_put(x, body.data(), body.size());
        zap(body);
        return ok;
    }

    bool validate(const rpc::Auth &verf) override
    {
        if (mode_ == kProcInit || mode_ == kProcContinueInit) {
            // The verifier covers the window, which is only decoded later from the results, and
            // the context may be unfinished. It is stored for establish to check at the end.
            init_verf_ = verf;
            return true;
        }
        // The MIC is over the sequence number of this very call, so a verifier from another call
        // does not match.
        return verf.flavor == RPCSEC_GSS && verify_mic(ctx_, be32(call_seq_), verf.body);
    }

    bool unwrap_results(RPC_XDR *x, rpc_xdrproc_t xres, void *res) override
    {
        if (mode_ != kProcData)
            return xres(x, res);
        // Everything left in the reply is one wrapped body. It is unwrapped into plain, decoded
        // from there by xres, and plain is wiped.
        size_t left = riv5int_xdr_remaining(x);
        const void *wrapped = nullptr;
        std::vector<char> plain;
        if (!riv5int_xdr_get_view(x, left, &wrapped) ||
            !unwrap_body(ctx_, sec_.svc, call_seq_, static_cast<const char *>(wrapped), left,
                         &plain))
            return false;
        RPC_XDR d;
        rpc_xdrmem_create(&d, plain.data(), static_cast<unsigned int>(plain.size()),
                          RPC_XDR_DECODE);
        bool ok = xres(&d, res);
        zap(plain);
        return ok;
    }

    // Replaces the context after a credential or context problem; other reasons are not curable
    // this way and return false.
    bool refresh(RPC_CLIENT *c, enum rpc_auth_stat why) override
    {
        if (refreshing_ || (why != RPCSEC_GSS_CREDPROBLEM && why != RPCSEC_GSS_CTXPROBLEM))
            return false;
        // establish makes calls through the same client, and an authentication error in one of
        // them would come back to refresh. The flag ends that recursion at the first level.
        refreshing_ = true;
        drop_context();
        bool ok = establish(c);
        refreshing_ = false;
        return ok;
    }

    bool expired() override
    {
        // Calls that set up or destroy a context must not be held up by an expiry check, so only
        // the data phase can report true.
        if (mode_ != kProcData || ctx_ == GSS_C_NO_CONTEXT)
            return false;
        OM_uint32 minor, lifetime = 0;
        return gss_context_time(&minor, ctx_, &lifetime) != GSS_S_COMPLETE;
    }

    void on_client_destroy(RPC_CLIENT *c) override
    {
        // Without a context or handle the server has nothing to be told about, and an expired
        // context could not sign the request.
        if (ctx_ == GSS_C_NO_CONTEXT || handle_.empty() || expired())
            return;
        mode_ = kProcDestroy;
        // DESTROY is a courtesy: the wait is limited to five seconds and the result is ignored.
        struct timeval tv = {kDestroyTimeoutSec, 0};
        (void)rpc_clnt_call(c, 0, rpc_xdr_void, nullptr,
                            rpc_xdr_void, nullptr, tv);
        mode_ = kProcData;
    }

private:
    void drop_context()
    {
        OM_uint32 minor;
        if (ctx_ != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
        zap(handle_);
        seq_ = 0;
    }

    static rpc_bool_t encode_token(RPC_XDR *x, void *arg)
    {
        return encode_init_arg(x, *static_cast<std::string *>(arg));
    }
    static rpc_bool_t decode_res(RPC_XDR *x, void *arg)
    {
        return decode_init_res(x, static_cast<InitRes *>(arg));
    }

    rpc_gss_sec sec_;
    gss_name_t target_ = GSS_C_NO_NAME;
    gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
    std::string handle_;
    uint32_t mode_ = kProcInit;
    uint32_t seq_ = 0, call_seq_ = 0;
    rpc::Auth init_verf_;
    bool refreshing_ = false;
};

// Alternates gss_init_sec_context with calls to the server until both sides are complete. In a
// two-step exchange, round one sends the first token and gets back a handle, a window, a token and
// completion; round two feeds that token in, completes locally without output, and the loop ends
// because server_done is still set.
bool GssAuth::establish(RPC_CLIENT *c)
{
    OM_uint32 minor = 0;
    gss_OID mech = sec_.mech != GSS_C_NO_OID ? sec_.mech : gss_mech_riv5;
    // Mutual authentication, integrity and confidentiality are requested whatever sec_.svc is, in
    // addition to the caller's flags.
    OM_uint32 flags = sec_.req_flags | GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG;
    std::string input;
    bool first = true, server_done = false;
    uint32_t window = 0;
    handle_.clear();
    auto fail = [&](OM_uint32 major, OM_uint32 min, enum rpc_auth_stat why) {
        g_last_major = major;
        g_last_minor = min;
        rpc_createerr.re_status = RPC_AUTHERROR;
        rpc_createerr.re_why = why;
        mode_ = kProcData;
        return false;
    };
    for (;;) {
        // in points into input, so input may change only after gss_init_sec_context has returned.
        gss_buffer_desc in{input.size(), input.data()};
        gss_buffer_desc out{};
        OM_uint32 major = gss_init_sec_context(&minor, sec_.cred, &ctx_, target_, mech, flags, 0,
                                               GSS_C_NO_CHANNEL_BINDINGS,
                                               first ? GSS_C_NO_BUFFER : &in, nullptr, &out,
                                               nullptr, nullptr);
        if (GSS_ERROR(major)) {
            gss_release_buffer(&minor, &out);
            return fail(major, minor, RPC_AUTH_FAILED);
        }
        bool local_done = major == GSS_S_COMPLETE;
        std::string token(static_cast<const char *>(out.value), out.length);
        gss_release_buffer(&minor, &out);
        if (!token.empty()) {
            // The mode must be set before the call, since marshal writes it into the credential
            // and validate uses it to store the verifier.
            mode_ = first ? kProcInit : kProcContinueInit;
            InitRes res;
            struct timeval tv = {kInitTimeoutSec, 0};
            enum rpc_clnt_stat st = rpc_clnt_call(c, 0, encode_token, &token, decode_res, &res, tv);
            mode_ = kProcData;
            first = false;
            if (st != RPC_SUCCESS) {
                struct rpc_err e;
                rpc_clnt_geterr(c, &e);
                // A failed call is not a GSS error: the client's own error is passed on, with a
                // generic major status.
                rpc_createerr = e;
                g_last_major = GSS_S_FAILURE;
                g_last_minor = 0;
                return false;
            }
            if (GSS_ERROR(res.major))
                return fail(res.major, res.minor, RPC_AUTH_FAILED);
            handle_ = res.handle;
            server_done = res.major == GSS_S_COMPLETE;
            window = res.window;
            input = res.token;
        } else if (!local_done) {
            return fail(GSS_S_DEFECTIVE_TOKEN, 0, RPC_AUTH_FAILED);
        }
        if (local_done && server_done)
            break;
        // The server still expects a token, but the local side has none left to give.
        if (local_done)
            return fail(GSS_S_DEFECTIVE_TOKEN, 0, RPC_AUTH_FAILED);
    }
    // The server proves the context with the MIC of the window it grants.
    if (init_verf_.flavor != RPCSEC_GSS || !verify_mic(ctx_, be32(window), init_verf_.body))
        return fail(GSS_S_BAD_SIG, 0, RPC_AUTH_INVALIDRESP);
    mode_ = kProcData;
    // Numbering starts afresh with each context.
    seq_ = 0;
    return true;
}

}  // namespace

}  // namespace rpcgss

using namespace rpcgss;

extern "C" {

RPC_AUTH *rpc_authgss_create(RPC_CLIENT *c, gss_name_t target, const struct rpc_gss_sec *sec)
{
    // Cleared first so that a status from an earlier attempt is not reported for this one.
    g_last_major = g_last_minor = 0;
    rpc_createerr = rpc_err{};
    if (c == nullptr || target == GSS_C_NO_NAME || sec == nullptr) {
        rpc_createerr.re_status = RPC_FAILED;
        return nullptr;
    }
    return riv5int::barrier_or<RPC_AUTH *>(
        nullptr,
        [&]() -> RPC_AUTH * {
            auto auth = std::make_unique<GssAuth>(target, *sec);
            // The exchange runs over c with this authenticator attached; the caller's is put back.
            struct rpc_auth *previous = riv5int_rpc_clnt_swap_auth(c, auth.get());
            bool ok = auth->establish(c);
            (void)riv5int_rpc_clnt_swap_auth(c, previous);
            // On failure the unique_ptr destroys the authenticator along with any partial context.
            if (!ok)
                return nullptr;
            // The caller now owns the result, which is not attached to c; rpc_clnt_set_auth does
            // that.
            return auth.release();
        },
        [](int err) {
            rpc_createerr.re_status = RPC_SYSTEMERROR;
            rpc_createerr.re_errno = err;
        });
}

void rpc_authgss_get_status(OM_uint32 *major, OM_uint32 *minor)
{
    if (major != nullptr)
        *major = g_last_major;
    if (minor != nullptr)
        *minor = g_last_minor;
}

}  // extern "C"
