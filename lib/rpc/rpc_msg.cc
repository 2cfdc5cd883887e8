// Call and reply headers, authenticators and the AUTH_SYS body.
#include "rpc_msg.h"

#include <cstring>

#include "xdr_internal.h"

namespace rpc {

// Writes flavor, body length, body, then padding to a multiple of four. An oversized body is
// refused before anything is written.
bool encode_auth(RPC_XDR *x, const Auth &a) {
    if (a.body.size() > RPC_MAX_AUTH_BYTES) return false;
    return xdr_put_u32(x, static_cast<uint32_t>(a.flavor)) &&
           xdr_put_u32(x, static_cast<uint32_t>(a.body.size())) &&
           xdr_put(x, a.body.data(), a.body.size()) && xdr_put_pad(x, a.body.size());
}

bool decode_auth(RPC_XDR *x, Auth *a) {
    uint32_t fl, n;
    if (!xdr_get_u32(x, &fl) || !xdr_get_u32(x, &n)) return false;
    // Checked before the resize, so a length field can't cause an allocation larger than the limit
    // or than the bytes left in the stream.
    if (n > RPC_MAX_AUTH_BYTES || n > xdr_remaining(x)) return false;
    a->flavor = static_cast<int32_t>(fl);
    a->body.resize(n);
    return xdr_get(x, a->body.data(), n) && xdr_get_pad(x, n);
}

DecodeResult decode_call(const char *rec, size_t len, CallHeader *out) {
    // The XDR memory stream takes an unsigned int length; a larger value would be cut short by the
    // cast.
    if (len > UINT32_MAX) return DecodeResult::drop;
    RPC_XDR x;
    rpc_xdrmem_create(&x, const_cast<char *>(rec), static_cast<unsigned int>(len),
                      RPC_XDR_DECODE);
    uint32_t dir;
    if (!xdr_get_u32(&x, &out->xid) || !xdr_get_u32(&x, &dir)) return DecodeResult::drop;
    if (dir != RPC_CALL) return DecodeResult::drop;
    // The RPC version is only stored, not judged, so that process_record can still answer a wrong
    // one with a mismatch reply.
    if (!xdr_get_u32(&x, &out->rpcvers) || !xdr_get_u32(&x, &out->prog) ||
        !xdr_get_u32(&x, &out->vers) || !xdr_get_u32(&x, &out->proc))
        return DecodeResult::drop;
    if (!decode_auth(&x, &out->cred)) return DecodeResult::drop;
    out->cred_end = rpc_xdr_getpos(&x) - xdr_pad_len(out->cred.body.size());
    if (!decode_auth(&x, &out->verf)) return DecodeResult::drop;
    // decode_auth has consumed the verifier's padding too, so the position is now at the first
    // argument byte.
    out->args_off = rpc_xdr_getpos(&x);
    return DecodeResult::ok;
}

bool encode_reply_header(RPC_XDR *x, const Reply &r) {
    if (!xdr_put_u32(x, r.xid) || !xdr_put_u32(x, RPC_REPLY)) return false;
    if (r.accepted) {
        if (!xdr_put_u32(x, RPC_MSG_ACCEPTED) || !encode_auth(x, r.verf) ||
            !xdr_put_u32(x, r.accept_stat))
            return false;
        // Only a version mismatch carries the low and high bounds; the other accepted states end
        // with the status word, and results, if any, are appended by the caller.
        if (r.accept_stat == RPC_PROG_MISMATCH_ACCEPT)
            return xdr_put_u32(x, r.low) && xdr_put_u32(x, r.high);
        return true;
    }
    if (!xdr_put_u32(x, RPC_MSG_DENIED) || !xdr_put_u32(x, r.reject_stat)) return false;
    if (r.reject_stat == RPC_MISMATCH_REJECT)
        return xdr_put_u32(x, r.low) && xdr_put_u32(x, r.high);
    return xdr_put_u32(x, r.auth_stat);
}

// Mirrors encode_reply_header. Fields that the received variant doesn't carry keep the value they
// had in *r, so pass a fresh Reply.
bool decode_reply_header(RPC_XDR *x, Reply *r) {
    uint32_t dir, stat;
    if (!xdr_get_u32(x, &r->xid) || !xdr_get_u32(x, &dir) || dir != RPC_REPLY) return false;
    if (!xdr_get_u32(x, &stat)) return false;
    if (stat == RPC_MSG_ACCEPTED) {
        r->accepted = true;
        if (!decode_auth(x, &r->verf) || !xdr_get_u32(x, &r->accept_stat)) return false;
        if (r->accept_stat == RPC_PROG_MISMATCH_ACCEPT)
            return xdr_get_u32(x, &r->low) && xdr_get_u32(x, &r->high);
        return true;
    }
    if (stat != RPC_MSG_DENIED) return false;
    r->accepted = false;
    if (!xdr_get_u32(x, &r->reject_stat)) return false;
    if (r->reject_stat == RPC_MISMATCH_REJECT)
        return xdr_get_u32(x, &r->low) && xdr_get_u32(x, &r->high);
    if (r->reject_stat == RPC_AUTH_ERROR) return xdr_get_u32(x, &r->auth_stat);
    // An unknown reject status has no known body layout, so the header counts as undecodable.
    return false;
}

}  // namespace rpc

// Unlike encode_auth and decode_auth, this works on the public C struct, and the stream's
// operation decides whether it encodes, decodes or frees.
extern "C" rpc_bool_t rpc_xdr_opaque_auth(RPC_XDR *x, struct rpc_opaque_auth *a) {
    return rpc_xdr_int32(x, &a->oa_flavor) &&
           rpc_xdr_bytes(x, &a->oa_base, &a->oa_length, RPC_MAX_AUTH_BYTES);
}

// rpc_xdr_array calls its element routine with a void pointer; calling rpc_xdr_u_int32 through a
// cast function pointer would be undefined behaviour.
static rpc_bool_t xdr_gid(RPC_XDR *x, void *p) {
    return rpc_xdr_u_int32(x, static_cast<uint32_t *>(p));
}

// A machine name over 255 bytes or more than 16 groups makes this fail. After a failed decode, the
// caller must still free the struct, since earlier fields may already be allocated; auth_sys does
// so.
extern "C" rpc_bool_t rpc_xdr_authsys_parms(RPC_XDR *x, struct rpc_authsys_parms *p) {
    return rpc_xdr_u_int32(x, &p->stamp) && rpc_xdr_string(x, &p->machinename, 255) &&
           rpc_xdr_u_int32(x, &p->uid) && rpc_xdr_u_int32(x, &p->gid) &&
           rpc_xdr_array(x, reinterpret_cast<char **>(&p->gids), &p->len, 16, sizeof(uint32_t),
                         xdr_gid);
}
