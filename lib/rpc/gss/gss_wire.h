// The RPCSEC_GSS wire records (RFC 2203 section 5) and the protection of call and reply
// bodies, shared by the server and the client side.
#ifndef RPC_GSS_WIRE_H
#define RPC_GSS_WIRE_H

#include <cstdint>
#include <string>
#include <vector>

#include <gssapi/gssapi.h>

#include "riv5/rpc.h"
#include "rpc_msg.h"

namespace rpcgss {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxSeq = 0x80000000u;
constexpr uint32_t kWindow = 128;
constexpr size_t kMaxToken = 64 * 1024;
constexpr size_t kMaxHandle = 400;

enum Proc : uint32_t { kProcData = 0, kProcInit = 1, kProcContinueInit = 2, kProcDestroy = 3 };

struct Cred {
    uint32_t version = kVersion;
    uint32_t proc = kProcData;
    uint32_t seq = 0;
    uint32_t service = rpc_gss_svc_none;
    std::string handle;
};

struct InitRes {
    std::string handle;
    uint32_t major = 0, minor = 0, window = 0;
    std::string token;
};

std::string encode_cred(const Cred &c);
// False for anything but a well-formed version-1 credential with a known procedure and service.
bool decode_cred(const std::string &body, Cred *out);

// rpc_gss_init_arg: one opaque token.
bool encode_init_arg(RPC_XDR *x, const std::string &token);
bool decode_init_arg(const char *p, size_t n, std::string *token);
std::vector<char> encode_init_res(const InitRes &r);
bool decode_init_res(RPC_XDR *x, InitRes *r);

// An opaque<> of at most max bytes.
bool put_opaque(RPC_XDR *x, const void *p, size_t n);
bool get_opaque(RPC_XDR *x, std::string *out, size_t max);

// An authenticator: flavour and opaque body.
bool encode_auth(RPC_XDR *x, int32_t flavor, const std::string &body);

// The 4-byte big-endian form of a number, the text a MIC is taken over for the window and for
// reply verifiers.
std::string be32(uint32_t v);

// MIC of data; empty on failure (major set).
std::string get_mic(gss_ctx_id_t ctx, const std::string &data, OM_uint32 *major);
bool verify_mic(gss_ctx_id_t ctx, const std::string &data, const std::string &mic);

// Protects seq_num || body for the service (none: the body as it is).
bool wrap_body(gss_ctx_id_t ctx, uint32_t service, uint32_t seq, const char *body, size_t n,
               std::vector<char> *out);
// The reverse: checks the protection and that the sequence number is seq.
bool unwrap_body(gss_ctx_id_t ctx, uint32_t service, uint32_t seq, const char *p, size_t n,
                 std::vector<char> *plain);

// Wipes and clears.
void zap(std::string &s);
void zap(std::vector<char> &v);

}  // namespace rpcgss

#endif
