// ONC RPC version 2 messages (RFC 5531 section 9): call headers and replies.
#ifndef RPC_MSG_H
#define RPC_MSG_H

#include <cstdint>
#include <string>
#include <vector>

#include "riv5/rpc.h"

namespace rpc {

// An authenticator owned by value.
struct Auth {
    int32_t flavor = RPC_AUTH_NONE;
    std::string body;
};

// A received call header; cred_end is the offset just past the credential body (the end of the
// part an RPCSEC_GSS verifier covers), args_off the offset of the procedure's arguments.
struct CallHeader {
    uint32_t xid = 0;
    uint32_t rpcvers = 0, prog = 0, vers = 0, proc = 0;
    Auth cred, verf;
    size_t cred_end = 0;
    size_t args_off = 0;
};

enum class DecodeResult { ok, drop };

// Decodes the call header of one record. drop: too short, a reply, or an undecodable header.
DecodeResult decode_call(const char *rec, size_t len, CallHeader *out);

// Reply bodies.
struct Reply {
    uint32_t xid = 0;
    bool accepted = true;
    Auth verf;
    uint32_t accept_stat = RPC_SUCCESS_ACCEPTED;
    uint32_t reject_stat = 0;
    uint32_t low = 0, high = 0;   // PROG_MISMATCH / RPC_MISMATCH
    uint32_t auth_stat = 0;       // AUTH_ERROR
};

// Encodes a reply header (for SUCCESS the results follow, written by the caller).
bool encode_reply_header(RPC_XDR *x, const Reply &r);
// Decodes a reply header; for accepted SUCCESS the stream is left at the results.
bool decode_reply_header(RPC_XDR *x, Reply *r);

bool encode_auth(RPC_XDR *x, const Auth &a);
bool decode_auth(RPC_XDR *x, Auth *a);

}  // namespace rpc

#endif
