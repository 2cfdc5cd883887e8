// RPCSEC_GSS records and body protection.
#include "gss_wire.h"

#include <cstring>

#include "riv5int/support.h"
#include "riv5int/xdr.h"

namespace rpcgss {

// Encodes and decodes the RPCSEC_GSS records as XDR, and signs, encrypts, checks and opens call
// and reply bodies. The record functions build on put_opaque and get_opaque, so length limits and
// padding are checked in one place. wrap_body puts the sequence number in front of the body before
// protecting it, and unwrap_body compares that number once the token has verified, which ties a
// body to its call. No state is kept here between calls: it lies in the caller's GSS context and
// XDR stream. Failures come back as false or as an empty value.
void zap(std::string &s)
{
    if (!s.empty())
        riv5int_zap(s.data(), s.size());
    s.clear();
}

void zap(std::vector<char> &v)
{
    if (!v.empty())
        riv5int_zap(v.data(), v.size());
    v.clear();
}

bool put_opaque(RPC_XDR *x, const void *p, size_t n)
{
    // The length travels as 32 bits, so a larger n is refused before the cast could cut it. Five
    // bytes take 4 of length, 5 of data and 3 of padding, 12 in all.
    return n <= 0xffffffffu && riv5int_xdr_put_u32(x, static_cast<uint32_t>(n)) &&
           riv5int_xdr_put(x, p, n) && riv5int_xdr_put_pad(x, n);
}

bool get_opaque(RPC_XDR *x, std::string *out, size_t max)
{
    uint32_t n;
    // The length comes from the peer, so it is held against max and against the bytes left before
    // out is resized: a huge length in a short record allocates nothing.
    if (!riv5int_xdr_get_u32(x, &n) || n > max || n > riv5int_xdr_remaining(x))
        return false;
    out->resize(n);
    return riv5int_xdr_get(x, out->data(), n) && riv5int_xdr_get_pad(x, n);
}

bool encode_auth(RPC_XDR *x, int32_t flavor, const std::string &body)
{
    return riv5int_xdr_put_u32(x, static_cast<uint32_t>(flavor)) &&
           put_opaque(x, body.data(), body.size());
}

std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

std::string encode_cred(const Cred &c)
{
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    bool ok = riv5int_xdr_put_u32(&x, c.version) && riv5int_xdr_put_u32(&x, c.proc) &&
              riv5int_xdr_put_u32(&x, c.seq) && riv5int_xdr_put_u32(&x, c.service) &&
              put_opaque(&x, c.handle.data(), c.handle.size());
    std::span<const char> written = riv5int::xdr_written(&x);
    // The bytes are copied out before the stream that holds them is destroyed; a failed put gives
    // an empty string.
    std::string out = ok ? std::string(written.begin(), written.end()) : std::string();
    rpc_xdr_destroy(&x);
    return out;
}

bool decode_cred(const std::string &body, Cred *out)
{
    RPC_XDR x;
    rpc_xdrmem_create(&x, const_cast<char *>(body.data()), static_cast<unsigned int>(body.size()),
                      RPC_XDR_DECODE);
    // Decoded into a local, so *out keeps its old value when the credential is refused.
    Cred c;
    if (!riv5int_xdr_get_u32(&x, &c.version) || !riv5int_xdr_get_u32(&x, &c.proc) ||
        !riv5int_xdr_get_u32(&x, &c.seq) || !riv5int_xdr_get_u32(&x, &c.service) ||
        !get_opaque(&x, &c.handle, kMaxHandle) || riv5int_xdr_remaining(&x) != 0)
        return false;
    // The service range starts at rpc_gss_svc_none, which is 1, so both 0 and 4 are refused.
    if (c.version != kVersion || c.proc > kProcDestroy || c.service < rpc_gss_svc_none ||
        c.service > rpc_gss_svc_privacy)
        return false;
    *out = std::move(c);
    return true;
}

bool encode_init_arg(RPC_XDR *x, const std::string &token)
{
    return put_opaque(x, token.data(), token.size());
}

bool decode_init_arg(const char *p, size_t n, std::string *token)
{
    RPC_XDR x;
    rpc_xdrmem_create(&x, const_cast<char *>(p), static_cast<unsigned int>(n), RPC_XDR_DECODE);
    // On failure token may already hold data, since padding and trailing bytes are checked after
    // it is filled.
    return get_opaque(&x, token, kMaxToken) && riv5int_xdr_remaining(&x) == 0;
}

std::vector<char> encode_init_res(const InitRes &r)
{
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    // An empty handle, as in the reply to a failed negotiation, still takes its four length bytes.
    bool ok = put_opaque(&x, r.handle.data(), r.handle.size()) &&
              riv5int_xdr_put_u32(&x, r.major) && riv5int_xdr_put_u32(&x, r.minor) &&
              riv5int_xdr_put_u32(&x, r.window) && put_opaque(&x, r.token.data(), r.token.size());
    std::vector<char> out;
    std::span<const char> written = riv5int::xdr_written(&x);
    if (ok)
        out.assign(written.begin(), written.end());
    rpc_xdr_destroy(&x);
    return out;
}

bool decode_init_res(RPC_XDR *x, InitRes *r)
{
    // Reads the fields in the order encode_init_res writes them; on failure r may be partly
    // filled.
    return get_opaque(x, &r->handle, kMaxHandle) && riv5int_xdr_get_u32(x, &r->major) &&
           riv5int_xdr_get_u32(x, &r->minor) && riv5int_xdr_get_u32(x, &r->window) &&
           get_opaque(x, &r->token, kMaxToken);
}

// A token that verifies is good even when the mechanism flags it as duplicate, old, early or
// late: a peer that asked for replay or sequence detection still orders its tokens by creation
// (a call's body is wrapped before its header is signed, calls may be sent out of order), and
// the RPCSEC_GSS sequence window, covered by the header's MIC, decides which calls are served.
static bool token_ok(OM_uint32 major)
{
    // GSS_ERROR looks at the calling and routine errors in the upper bits; GSS_S_DUPLICATE_TOKEN,
    // GSS_S_OLD_TOKEN and the like are supplementary bits in the lower half, so they pass.
    return !GSS_ERROR(major);
}

std::string get_mic(gss_ctx_id_t ctx, const std::string &data, OM_uint32 *major)
{
    OM_uint32 minor;
    gss_buffer_desc in{data.size(), const_cast<char *>(data.data())};
    gss_buffer_desc mic{};
    *major = gss_get_mic(&minor, ctx, GSS_C_QOP_DEFAULT, &in, &mic);
    if (*major != GSS_S_COMPLETE)
        return {};
    // Copied so that the mechanism's buffer can be released here and the caller gets an ordinary
    // string.
    std::string out(static_cast<const char *>(mic.value), mic.length);
    gss_release_buffer(&minor, &mic);
    return out;
}

bool verify_mic(gss_ctx_id_t ctx, const std::string &data, const std::string &mic)
{
    OM_uint32 minor;
    gss_buffer_desc in{data.size(), const_cast<char *>(data.data())};
    gss_buffer_desc tok{mic.size(), const_cast<char *>(mic.data())};
    gss_qop_t qop = 0;
    return token_ok(gss_verify_mic(&minor, ctx, &in, &tok, &qop));
}

bool wrap_body(gss_ctx_id_t ctx, uint32_t service, uint32_t seq, const char *body, size_t n,
               std::vector<char> *out)
{
    out->clear();
    // No GSS call is made for this service, so ctx may be GSS_C_NO_CONTEXT, and seq does not
    // travel in the body.
    if (service == rpc_gss_svc_none) {
        out->assign(body, body + n);
        return true;
    }
    // With seq 7 and body "hi" this is 00 00 00 07 68 69.
    std::string databody = be32(seq);
    databody.append(body, n);
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    bool ok;
    // Integrity sends databody readable, followed by its MIC, as two opaques; privacy sends a
    // single opaque holding the encrypted token.
    if (service == rpc_gss_svc_integrity) {
        OM_uint32 major;
        std::string mic = get_mic(ctx, databody, &major);
        ok = major == GSS_S_COMPLETE && put_opaque(&x, databody.data(), databody.size()) &&
             put_opaque(&x, mic.data(), mic.size());
    } else {
        OM_uint32 minor;
        gss_buffer_desc in{databody.size(), databody.data()};
        gss_buffer_desc wrapped{};
        int conf = 0;
        // conf reports whether the mechanism really encrypted; a token with integrity alone counts
        // as a failure.
        ok = gss_wrap(&minor, ctx, 1, GSS_C_QOP_DEFAULT, &in, &conf, &wrapped) ==
                 GSS_S_COMPLETE &&
             conf != 0 && put_opaque(&x, wrapped.value, wrapped.length);
        gss_release_buffer(&minor, &wrapped);
    }
    std::span<const char> written = riv5int::xdr_written(&x);
    if (ok)
        out->assign(written.begin(), written.end());
    rpc_xdr_destroy(&x);
    // databody holds the body in clear, so it is wiped on success and failure alike.
    zap(databody);
    return ok;
}

bool unwrap_body(gss_ctx_id_t ctx, uint32_t service, uint32_t seq, const char *p, size_t n,
                 std::vector<char> *plain)
{
    // Cleared first, so plain is empty whenever the call fails.
    plain->clear();
    if (service == rpc_gss_svc_none) {
        plain->assign(p, p + n);
        return true;
    }
    RPC_XDR x;
    rpc_xdrmem_create(&x, const_cast<char *>(p), static_cast<unsigned int>(n), RPC_XDR_DECODE);
    std::string databody;
    if (service == rpc_gss_svc_integrity) {
        std::string mic;
        if (!get_opaque(&x, &databody, n) || !get_opaque(&x, &mic, n) ||
            !verify_mic(ctx, databody, mic)) {
            zap(databody);
            return false;
        }
    } else {
        std::string wrapped;
        if (!get_opaque(&x, &wrapped, n))
            return false;
        OM_uint32 minor;
        gss_buffer_desc in{wrapped.size(), wrapped.data()};
        gss_buffer_desc out{};
        int conf = 0;
        gss_qop_t qop = 0;
        // A token that verifies but was not encrypted has conf 0 and is refused, as the caller
        // asked for privacy.
        if (!token_ok(gss_unwrap(&minor, ctx, &in, &out, &conf, &qop)) || conf == 0) {
            gss_release_buffer(&minor, &out);
            return false;
        }
        databody.assign(static_cast<const char *>(out.value), out.length);
        gss_release_buffer(&minor, &out);
    }
    // The size test comes first because begin() + 4 needs four bytes. A body wrapped for sequence
    // number 7 fails here when seq is 8, even though its token verified.
    bool ok = databody.size() >= 4 && databody.compare(0, 4, be32(seq)) == 0;
    if (ok)
        plain->assign(databody.begin() + 4, databody.end());
    zap(databody);
    return ok;
}

}  // namespace rpcgss
