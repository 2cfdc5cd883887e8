// A loopback harness for the server side: a listening transport, client sockets, and helpers
// to serve descriptors and read raw replies.
#ifndef RPC_TEST_SERVER_H
#define RPC_TEST_SERVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "riv5/rpc.h"

namespace rpctest {

struct Listener {
    RPC_SVCXPRT *xprt = nullptr;
    int port = 0;
};

// A listening transport on 127.0.0.1 with an ephemeral port.
Listener make_listener();
// A connected client socket (blocking).
int connect_to(int port);
// Serves one descriptor once.
void serve(int fd);
// Accepts pending connections on the listener; returns the new data descriptors.
std::vector<int> accept_pending(const Listener &l);
// Writes all bytes.
void write_all(int fd, const std::string &bytes);
// Reads one record (blocking, with a few seconds' bound); empty when the peer closed.
std::string read_record(int fd);
// Record framing of a body as one last fragment.
std::string frame(const std::string &body);

// Encoders for hand-built messages.
std::string be32(uint32_t v);
std::string call_header(uint32_t xid, uint32_t rpcvers, uint32_t prog, uint32_t vers,
                        uint32_t proc, int32_t flavor = 0, const std::string &cred = "",
                        int32_t vflavor = 0, const std::string &verf = "");
std::string opaque(const std::string &body);

}  // namespace rpctest

#endif
