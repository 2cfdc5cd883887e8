// The context entry points: establishment, inquiry, lifetime, deletion, export and import, and
// the per-message calls, each dispatching to the Kerberos context (directly or under SPNEGO).
#include <cstdlib>
#include <cstring>

#include <riv5int/asn1.h>
#include <riv5int/support.h>

#include "kmech/kctx.h"
#include "spnego/spnego.h"

using namespace riv5gss;

// Owns all the state behind a gss_ctx_id_t, so deleting it frees both members. Under SPNEGO, krb
// is handed over empty for the negotiation to fill, so code must test it for null until complete()
// holds.
struct gss_ctx_id_struct {
    std::unique_ptr<KrbContext> krb;
    std::unique_ptr<SpnegoState> spnego;  // null for a plain Kerberos context

    // Under SPNEGO both layers must have finished, not just the Kerberos exchange. A true result
    // also proves krb is non-null, and callers dereference it on that basis.
    bool complete() const { return krb && krb->complete && (!spnego || spnego->complete); }
};

namespace {

// Fills whichever outputs the caller asked for, even from a context still being set up. Without
// krb only mech is written, so callers must zero flags and time_rec beforehand.
void report(const gss_ctx_id_struct &c, gss_OID *mech, OM_uint32 *flags, OM_uint32 *time_rec) {
    const KrbContext *k = c.krb.get();
    // An unfinished negotiation reports SPNEGO itself; once complete, the same context reports the
    // mechanism stored in its Kerberos context.
    if (mech)
        *mech = c.spnego && !c.complete() ? gss_mech_spnego : (k ? k->mech : gss_mech_riv5);
    if (!k)
        return;
    if (flags)
        *flags = c.complete() ? returned_flags(*k) : k->flags;
    if (time_rec)
        *time_rec = k->lifetime();
}

// A context that per-message calls may use.
Status usable(gss_ctx_id_t ctx, KrbContext *&k) {
    // A null handle gives minor code 0, an unfinished context RIV5_G_CONTEXT_INCOMPLETE. k is set
    // before the expiry test, so callers must go by the status, not by k being non-null.
    if (!ctx || !ctx->complete())
        return fail(GSS_S_NO_CONTEXT, ctx ? RIV5_G_CONTEXT_INCOMPLETE : 0);
    k = ctx->krb.get();
    if (k->expired())
        return fail(GSS_S_CONTEXT_EXPIRED, 0);
    return ok();
}

}  // namespace

extern "C" {

// The first call, with *ctx null, creates the context; later calls feed it the peer's tokens. The
// unnamed argument, the requested lifetime in the GSS-API, has no effect.
OM_uint32 gss_init_sec_context(OM_uint32 *minor_status, gss_cred_id_t cred, gss_ctx_id_t *ctx,
                               gss_name_t target, gss_OID mech, OM_uint32 req_flags, OM_uint32,
                               gss_channel_bindings_t cb, gss_buffer_t input,
                               gss_OID *actual_mech, gss_buffer_t output, OM_uint32 *ret_flags,
                               OM_uint32 *time_rec) {
    clear_buffer(output);
    if (actual_mech)
        *actual_mech = GSS_C_NO_OID;
    if (ret_flags)
        *ret_flags = 0;
    if (time_rec)
        *time_rec = 0;
    // Set once this call has stored a new context in *ctx. Cleanup deletes only such a context;
    // one from an earlier call stays with the caller even when this step fails.
    bool made = false;
    OM_uint32 major = barrier(minor_status, [&]() -> Status {
        if (!ctx || !output)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        bool spnego = false;
        if (mech && is_spnego_oid(mech))
            spnego = true;
        else if (mech && !is_krb_oid(mech))
            return fail(GSS_S_BAD_MECH, 0);
        Bytes in = bytes_of(input);
        Status s;
        if (!*ctx) {
            // The initiator speaks first, so a peer token without a context cannot belong to any
            // exchange.
            if (!in.empty())
                return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
            if (!target)
                return fail(GSS_S_BAD_NAME, 0);
            // Owns the default credential when the caller passes none. c merely borrows from it,
            // so own has to stay in scope until the mechanism call returns.
            std::unique_ptr<gss_cred_id_struct> own;
            const gss_cred_id_struct *c = cred;
            if (!c) {
                s = default_initiator_cred(own);
                if (s.major)
                    return s;
                c = own.get();
            }
            // The credential must both allow initiating and permit the requested mechanism:
            // allow_spnego for SPNEGO, allow_krb for plain Kerberos.
            if (!cred_initiates(*c) || (spnego ? !c->allow_spnego : !c->allow_krb))
                return fail(GSS_S_NO_CRED, RIV5_G_CRED_USAGE_MISMATCH);
            // Held by unique_ptr until the first step succeeds, so an early return frees it and
            // leaves *ctx null.
            auto nc = std::make_unique<gss_ctx_id_struct>();
            if (spnego) {
                nc->spnego = std::make_unique<SpnegoState>();
                s = spnego_init_first(*nc->spnego, nc->krb, *c, *target, req_flags, cb, output);
            } else {
                nc->krb = std::make_unique<KrbContext>();
                s = krb_init_first(*nc->krb, *c, *target, mech ? static_oid(mech) : gss_mech_riv5,
                                   req_flags, cb, output);
            }
            // GSS_ERROR looks only at the error bits, so GSS_S_CONTINUE_NEEDED passes and the
            // context is kept for the next token.
            if (GSS_ERROR(s.major))
                return s;
            *ctx = nc.release();
            made = true;
        } else {
            gss_ctx_id_t c = *ctx;
            if (c->complete() || !c->krb)
                return fail(GSS_S_FAILURE, RIV5_G_WRONG_TOKID);
            // From the second call on, the stored state picks the path; mech was checked above but
            // no longer selects anything.
            if (c->spnego)
                s = spnego_init_next(*c->spnego, *c->krb, in, output);
            else if (c->krb->initiator)
                s = krb_init_next(*c->krb, in);
            else
                return fail(GSS_S_NO_CONTEXT, 0);
            if (GSS_ERROR(s.major))
                return s;
        }
        report(**ctx, actual_mech, ret_flags, time_rec);
        return s;
    });
    if (GSS_ERROR(major)) {
        // A separate minor variable keeps this release from overwriting the code already reported
        // through minor_status.
        OM_uint32 m;
        gss_release_buffer(&m, output);
        if (made) {
            delete *ctx;
            *ctx = GSS_C_NO_CONTEXT;
        }
    }
    return major;
}

// The first token's header picks the mechanism and creates the context; only a SPNEGO context
// takes further tokens.
OM_uint32 gss_accept_sec_context(OM_uint32 *minor_status, gss_ctx_id_t *ctx,
                                 gss_cred_id_t cred, gss_buffer_t input,
                                 gss_channel_bindings_t cb, gss_name_t *src_name,
                                 gss_OID *mech, gss_buffer_t output, OM_uint32 *ret_flags,
                                 OM_uint32 *time_rec, gss_cred_id_t *delegated) {
    clear_buffer(output);
    if (src_name)
        *src_name = GSS_C_NO_NAME;
    if (mech)
        *mech = GSS_C_NO_OID;
    if (ret_flags)
        *ret_flags = 0;
    if (time_rec)
        *time_rec = 0;
    if (delegated)
        *delegated = GSS_C_NO_CREDENTIAL;
    // delegated_made is set through a pointer by the accept calls, so that a later failure
    // releases a delegated credential only if this call produced one.
    bool made = false, delegated_made = false;
    // Stands in when the caller passes no output buffer, so the mechanisms have somewhere to
    // write; its contents are dropped at the end.
    gss_buffer_desc scratch = GSS_C_EMPTY_BUFFER;
    gss_buffer_t outbuf = output ? output : &scratch;
    OM_uint32 major = barrier(minor_status, [&]() -> Status {
        if (!ctx)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        Bytes in = bytes_of(input);
        if (in.empty())
            return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_TOK_TRUNC);
        Status s;
        if (!*ctx) {
            riv5_data tok = data_view(in), oid{}, rest{};
            if (riv5int_asn1_gss_token_read(&tok, &oid, &rest))
                return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_TOK_HEADER);
            // The OID read from the token, not a caller's argument, decides between SPNEGO and
            // Kerberos. What follows the header, in rest, goes to the chosen mechanism.
            gss_OID_desc got{oid.length, oid.data};
            bool spnego = is_spnego_oid(&got);
            if (!spnego && !is_krb_oid(&got))
                return fail(GSS_S_BAD_MECH, RIV5_G_WRONG_MECH);
            std::unique_ptr<gss_cred_id_struct> own;
            const gss_cred_id_struct *c = cred;
            if (!c) {
                s = default_acceptor_cred(own);
                if (s.major)
                    return s;
                c = own.get();
            }
            if (!cred_accepts(*c))
                return fail(GSS_S_NO_CRED, RIV5_G_CRED_USAGE_MISMATCH);
            auto nc = std::make_unique<gss_ctx_id_struct>();
            if (spnego) {
                nc->spnego = std::make_unique<SpnegoState>();
                nc->spnego->initiator = false;
                s = spnego_accept(*nc->spnego, nc->krb, *c, bytes_of(rest), cb, outbuf,
                                  delegated, &delegated_made);
            } else {
                nc->krb = std::make_unique<KrbContext>();
                s = krb_accept(*nc->krb, *c, static_oid(&got), bytes_of(rest), cb, outbuf,
                               delegated, &delegated_made);
            }
            // A failed SPNEGO step that wrote a token does not return here: the context is stored
            // and made is set first, then the cleanup below deletes it. Either way the caller gets
            // no context.
            if (GSS_ERROR(s.major) && !(spnego && outbuf->length))
                return s;
            *ctx = nc.release();
            made = true;
            if (GSS_ERROR(s.major))
                return s;
        } else {
            gss_ctx_id_t c = *ctx;
            // Plain Kerberos contexts are refused on a second call, as are finished ones. Unlike
            // the first token, a later one reaches spnego_accept whole, with no header read here.
            if (!c->spnego || c->complete())
                return fail(GSS_S_FAILURE, RIV5_G_WRONG_TOKID);
            std::unique_ptr<gss_cred_id_struct> own;
            if (!cred) {
                s = default_acceptor_cred(own);
                if (s.major)
                    return s;
            }
            const gss_cred_id_struct *use = cred ? cred : own.get();
            s = spnego_accept(*c->spnego, c->krb, *use, in, cb, outbuf, delegated,
                              &delegated_made);
            if (GSS_ERROR(s.major))
                return s;
        }
        gss_ctx_id_t c = *ctx;
        // The initiator's name is given out only once the context is complete, so a call that
        // still needs another token leaves src_name empty.
        if (c->complete() && src_name)
            *src_name = make_mn(c->krb->initiator_name.get());
        report(*c, mech, ret_flags, time_rec);
        return s;
    });
    // Unlike gss_init_sec_context, this leaves output alone on failure, so an error token written
    // by spnego_accept can still be sent to the peer.
    if (GSS_ERROR(major)) {
        if (delegated_made && delegated) {
            OM_uint32 m;
            gss_release_cred(&m, delegated);
        }
        if (made) {
            delete *ctx;
            *ctx = GSS_C_NO_CONTEXT;
        }
    }
    // Runs on success and failure alike, since scratch may have been filled in both cases.
    if (!output) {
        OM_uint32 m;
        gss_release_buffer(&m, &scratch);
    }
    return major;
}

OM_uint32 gss_delete_sec_context(OM_uint32 *minor_status, gss_ctx_id_t *ctx,
                                 gss_buffer_t output) {
    clear_buffer(output);
    return barrier(minor_status, [&]() -> Status {
        if (!ctx)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!*ctx)
            return fail(GSS_S_NO_CONTEXT, 0);
        // Clearing the handle makes a second delete return GSS_S_NO_CONTEXT instead of touching
        // freed memory. No token is produced; output is just cleared.
        delete *ctx;
        *ctx = GSS_C_NO_CONTEXT;
        return ok();
    });
}

OM_uint32 gss_context_time(OM_uint32 *minor_status, gss_ctx_id_t ctx, OM_uint32 *time_rec) {
    if (time_rec)
        *time_rec = 0;
    return barrier(minor_status, [&]() -> Status {
        if (!ctx || !ctx->complete())
            return fail(GSS_S_NO_CONTEXT, ctx ? RIV5_G_CONTEXT_INCOMPLETE : 0);
        // A lifetime of 0 means expired: time_rec then gets 0 and the status is
        // GSS_S_CONTEXT_EXPIRED.
        OM_uint32 left = ctx->krb->lifetime();
        if (time_rec)
            *time_rec = left;
        return left ? ok() : fail(GSS_S_CONTEXT_EXPIRED, 0);
    });
}

// Unlike the per-message calls, this also answers for incomplete or expired contexts, as long as
// krb exists. The outputs are cleared first, so a failure leaves no stale values.
OM_uint32 gss_inquire_context(OM_uint32 *minor_status, gss_ctx_id_t ctx, gss_name_t *src,
                              gss_name_t *targ, OM_uint32 *lifetime, gss_OID *mech,
                              OM_uint32 *flags, int *locally_initiated, int *open) {
    if (src)
        *src = GSS_C_NO_NAME;
    if (targ)
        *targ = GSS_C_NO_NAME;
    if (lifetime)
        *lifetime = 0;
    if (mech)
        *mech = GSS_C_NO_OID;
    if (flags)
        *flags = 0;
    if (locally_initiated)
        *locally_initiated = 0;
    if (open)
        *open = 0;
    return barrier(minor_status, [&]() -> Status {
        if (!ctx || !ctx->krb)
            return fail(GSS_S_NO_CONTEXT, 0);
        const KrbContext &k = *ctx->krb;
        gss_name_t s = nullptr, t = nullptr;
        if (src && k.initiator_name)
            s = make_mn(k.initiator_name.get());
        // Keeps the first name owned while the second is made, so it is freed if that throws.
        // Neither output is assigned until both names exist.
        std::unique_ptr<gss_name_struct> hold_s(s);
        if (targ && k.acceptor_name)
            t = make_mn(k.acceptor_name.get());
        if (src)
            *src = hold_s.release();
        if (targ)
            *targ = t;
        report(*ctx, mech, flags, lifetime);
        if (locally_initiated)
            *locally_initiated = k.initiator ? 1 : 0;
        if (open)
            *open = ctx->complete() ? 1 : 0;
        return ok();
    });
}

// Export consumes the context: on success the caller holds the token and a null handle.
OM_uint32 gss_export_sec_context(OM_uint32 *minor_status, gss_ctx_id_t *ctx,
                                 gss_buffer_t token) {
    clear_buffer(token);
    return barrier(minor_status, [&]() -> Status {
        if (!ctx || !token)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!*ctx)
            return fail(GSS_S_NO_CONTEXT, 0);
        if (!(*ctx)->complete())
            return fail(GSS_S_UNAVAILABLE, RIV5_G_CONTEXT_INCOMPLETE);
        std::vector<uint8_t> bytes;
        // Only the Kerberos part is serialised. That suffices because the check above admits
        // finished contexts only, whose negotiation is over.
        riv5_error_code ret = krb_export(*(*ctx)->krb, bytes);
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        set_buffer(token, Bytes(bytes));
        // The temporary is wiped only after set_buffer has taken its contents. The context is
        // deleted last, so every error return above leaves it in place.
        riv5int_zap(bytes.data(), bytes.size());
        delete *ctx;
        *ctx = GSS_C_NO_CONTEXT;
        return ok();
    });
}

OM_uint32 gss_import_sec_context(OM_uint32 *minor_status, gss_buffer_t token,
                                 gss_ctx_id_t *ctx) {
    if (ctx)
        *ctx = GSS_C_NO_CONTEXT;
    return barrier(minor_status, [&]() -> Status {
        if (!ctx)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!token)
            return fail(GSS_S_CALL_INACCESSIBLE_READ, 0);
        // spnego stays null here, so a context set up through SPNEGO comes back as a plain
        // Kerberos one and complete() depends on krb alone.
        auto c = std::make_unique<gss_ctx_id_struct>();
        Status s = krb_import(bytes_of(token), c->krb);
        if (s.major)
            return s;
        *ctx = c.release();
        return ok();
    });
}

OM_uint32 gss_get_mic(OM_uint32 *minor_status, gss_ctx_id_t ctx, gss_qop_t qop,
                      gss_buffer_t message, gss_buffer_t token) {
    clear_buffer(token);
    return barrier(minor_status, [&]() -> Status {
        if (!token)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        // Only the default quality of protection is accepted. This is tested before the context,
        // so a bad qop with a null context yields GSS_S_BAD_QOP.
        if (qop != GSS_C_QOP_DEFAULT)
            return fail(GSS_S_BAD_QOP, 0);
        KrbContext *k = nullptr;
        Status s = usable(ctx, k);
        return s.major ? s : krb_get_mic(*k, bytes_of(message), token);
    });
}

OM_uint32 gss_verify_mic(OM_uint32 *minor_status, gss_ctx_id_t ctx, gss_buffer_t message,
                         gss_buffer_t token, gss_qop_t *qop_state) {
    // No other quality exists here, so the default is reported up front, whatever the verification
    // result.
    if (qop_state)
        *qop_state = GSS_C_QOP_DEFAULT;
    return barrier(minor_status, [&]() -> Status {
        KrbContext *k = nullptr;
        Status s = usable(ctx, k);
        return s.major ? s : krb_verify_mic(*k, bytes_of(message), bytes_of(token));
    });
}

OM_uint32 gss_wrap(OM_uint32 *minor_status, gss_ctx_id_t ctx, int conf_req, gss_qop_t qop,
                   gss_buffer_t in, int *conf_state, gss_buffer_t out) {
    clear_buffer(out);
    if (conf_state)
        *conf_state = 0;
    return barrier(minor_status, [&]() -> Status {
        if (!out)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (qop != GSS_C_QOP_DEFAULT)
            return fail(GSS_S_BAD_QOP, 0);
        KrbContext *k = nullptr;
        Status s = usable(ctx, k);
        if (s.major)
            return s;
        s = krb_wrap(*k, conf_req != 0, bytes_of(in), out);
        // conf_state is written only after full success and reduced to 0 or 1, so a conf_req of 5
        // reports 1.
        if (!s.major && conf_state)
            *conf_state = conf_req != 0;
        return s;
    });
}

OM_uint32 gss_unwrap(OM_uint32 *minor_status, gss_ctx_id_t ctx, gss_buffer_t in,
                     gss_buffer_t out, int *conf_state, gss_qop_t *qop_state) {
    clear_buffer(out);
    if (conf_state)
        *conf_state = 0;
    if (qop_state)
        *qop_state = GSS_C_QOP_DEFAULT;
    return barrier(minor_status, [&]() -> Status {
        if (!out)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        KrbContext *k = nullptr;
        Status s = usable(ctx, k);
        // Here krb_unwrap itself is given conf_state, since only the token can tell whether the
        // message was encrypted; the 0 stored above stands if usable() refuses the context.
        return s.major ? s : krb_unwrap(*k, bytes_of(in), out, conf_state);
    });
}

}  // extern "C"
