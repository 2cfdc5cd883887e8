// Server-side call state shared by the dispatcher and the authentication flavours.
#ifndef RPC_SVC_INTERNAL_H
#define RPC_SVC_INTERNAL_H

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record.h"
#include "riv5/rpc.h"
#include "rpc_msg.h"

namespace rpc {

struct Call;

// How one call's arguments are read and its results protected. The default (AUTH_NONE and
// AUTH_SYS) passes the bytes through and answers with an AUTH_NONE verifier; RPCSEC_GSS
// supplies its own. The defaults are written here so that a flavour in a library of its own
// derives from the class without needing any of this library's hidden symbols.
class CallSecurity {
  public:
    virtual ~CallSecurity() = default;
    // The plain argument bytes from the bytes that follow the call header.
    virtual bool unwrap_args(Call &c, const char *p, size_t n, std::vector<char> *plain) {
        plain->assign(p, p + n);
        return true;
    }
    // The bytes sent after an accepted SUCCESS header, from the encoded results.
    virtual bool wrap_results(Call &c, const std::vector<char> &plain, std::vector<char> *out) {
        *out = plain;
        return true;
    }
    // Verifier of accepted replies.
    virtual Auth reply_verifier(Call &c) { return Auth{}; }
    // Runs once the call is finished (after the reply, or without one).
    virtual void finish(Call &c) {}
};

struct ProgramTable {
    std::map<std::pair<uint32_t, uint32_t>, rpc_dispatch_fn> entries;
};

struct Transport : rpc_svcxprt {
    bool rendezvous = false;
    std::shared_ptr<ProgramTable> progs;
    sockaddr_storage peer{};
    dev_t dev = 0;
    ino_t ino = 0;
    RecordAssembler records{1u << 20};
    bool dispatching = false;
    bool destroy_pending = false;
    Call *call = nullptr;
};

struct Call {
    Transport *xprt = nullptr;
    const std::vector<char> *record = nullptr;
    CallHeader hdr;
    rpc_svc_req req{};
    rpc_msg msg{};
    rpc_authsys_parms sys{};
    bool replied = false;
    std::unique_ptr<CallSecurity> sec;
};

// What a flavour decided about a call.
enum class AuthOutcome { dispatch, answered, dropped };
using FlavorHandler = AuthOutcome (*)(Call &c);

// Installs the handler of a credential flavour (RPCSEC_GSS registers itself here).
void register_flavor(int32_t flavor, FlavorHandler h);

// Sends one reply for the call (header and already protected body). False when the transport
// failed; it is then destroyed (deferred while dispatching).
bool send_reply(Call &c, const Reply &r, const std::vector<char> &body);

// The lowest RPCSEC_GSS service a program version accepts.
uint32_t min_gss_service(uint32_t prog, uint32_t vers);

// Reports a miscellaneous RPCSEC_GSS-level failure through the administration server's hook.
void report_miscerr(Call &c, const char *text);

}  // namespace rpc

// The calls an authentication flavour kept in a library of its own makes into this one: the
// RPCSEC_GSS library, linked only by the programs that speak it, registers its handler when it
// is set up, so neither this library nor the programs without it load the GSS-API library. C
// names, exported like the rest of the interface; the types are those above.
extern "C" {
#pragma GCC visibility push(default)
void riv5int_rpc_register_flavor(int32_t flavor, rpc::FlavorHandler h);
bool riv5int_rpc_send_reply(rpc::Call &c, const rpc::Reply &r, const std::vector<char> &body);
uint32_t riv5int_rpc_min_gss_service(uint32_t prog, uint32_t vers);
void riv5int_rpc_report_miscerr(rpc::Call &c, const char *text);
#pragma GCC visibility pop
}

#endif
