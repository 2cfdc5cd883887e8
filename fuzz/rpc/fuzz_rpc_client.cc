// The client's reply path: a peer answers one call with the input (behind the call's xid, so
// the reply is taken); the client checks the header and verifier and decodes the results.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "riv5/rpc.h"
#include "riv5int/xdr.h"

namespace {

// Reads one record-marked message by joining its fragments until one has the top header bit set.
// End of stream or a read error at any point returns an empty string, dropping fragments already
// gathered.
std::string read_record(int fd) {
    std::string out;
    for (;;) {
        unsigned char h[4];
        size_t got = 0;
        while (got < 4) {
            ssize_t n = read(fd, h + got, 4 - got);
            if (n <= 0) return "";
            got += static_cast<size_t>(n);
        }
        // The header is big-endian: bytes 80 00 00 28 give a last fragment (top bit) of 0x28 = 40
        // bytes.
        uint32_t v = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
        std::string body(v & 0x7fffffffu, '\0');
        got = 0;
        while (got < body.size()) {
            ssize_t n = read(fd, body.data() + got, body.size() - got);
            if (n <= 0) return "";
            got += static_cast<size_t>(n);
        }
        out += body;
        if (v & 0x80000000u) return out;
    }
}

struct Pair {
    uint32_t a;
    char *s;
    unsigned int n;
    char *b;
};

// The bounds cap what a reply can make the client allocate: 100 for the string, 1000 for the
// bytes.
rpc_bool_t xdr_pair(RPC_XDR *x, Pair *p) {
    return rpc_xdr_u_int32(x, &p->a) && rpc_xdr_nullstring(x, &p->s, 100) &&
           rpc_xdr_bytes(x, &p->b, &p->n, 1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    // The peer needs its own thread because rpc_clnt_call blocks until a reply arrives.
    std::thread peer([&] {
        std::string call = read_record(sv[1]);
        if (call.size() >= 4) {
            // The first four bytes of a call are its xid. With a 20-byte input the body is 24
            // bytes and the header 0x80000018.
            std::string body = call.substr(0, 4) + input;
            uint32_t h = 0x80000000u | static_cast<uint32_t>(body.size());
            std::string framed = {static_cast<char>(h >> 24), static_cast<char>(h >> 16),
                                  static_cast<char>(h >> 8), static_cast<char>(h)};
            framed += body;
            size_t off = 0;
            while (off < framed.size()) {
                ssize_t n = write(sv[1], framed.data() + off, framed.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        }
        // Closing the write side lets the client see end of stream after a short reply instead of
        // waiting out its two seconds.
        shutdown(sv[1], SHUT_WR);
    });
    int sock = sv[0];
    RPC_CLIENT *c = rpc_clnttcp_create(nullptr, 0, 100, 1, &sock, 0, 0);
    if (c != nullptr) {
        Pair res{};
        uint32_t arg = 7;
        timeval tv = {2, 0};
        (void)rpc_clnt_call(c, 1, riv5int::xdr_proc<rpc_xdr_u_int32>, &arg,
                            riv5int::xdr_proc<xdr_pair>, &res, tv);
        (void)rpc_clnt_sperror(c, "fuzz");
        // res began zeroed, so it can be freed whether the call succeeded, failed or stopped
        // halfway.
        rpc_xdr_free(riv5int::xdr_proc<xdr_pair>, &res);
        rpc_clnt_destroy(c);
    }
    // The thread uses sv and input by reference, so it must finish before the descriptors are
    // closed and the locals go away.
    peer.join();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
