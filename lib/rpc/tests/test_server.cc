/*
 * Implements the harness with real loopback TCP sockets and calls into the RPC library on the
 * caller's thread. A test makes a listener, connects to it, picks up the accepted descriptor,
 * writes hand-built bytes, serves that descriptor and reads the raw reply. Waits for input are
 * bounded at 5 seconds each, so a missing reply shows up as an empty result and not as a hang. The
 * encoders build messages from big-endian words without using the library's own XDR code.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace rpctest {

Listener make_listener() {
    Listener l;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel assigns a free one, which getsockname reads back
    // below.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    l.xprt = rpc_svctcp_create(fd, 0, 0);
    EXPECT_NE(l.xprt, nullptr);
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    l.port = ntohs(sin.sin_port);
    return l;
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    return fd;
}

// Does not poll first: the descriptor is reported as ready whether or not it has input, so callers
// write their data beforehand.
void serve(int fd) {
    rpc_fdset s;
    RPC_FD_ZERO(&s);
    RPC_FD_SET(fd, &s);
    rpc_svc_getreqset(&s);
}

// New connections are found by comparing the library's descriptor set before and after serving the
// listener. Only numbers below 4096 are looked at.
std::vector<int> accept_pending(const Listener &l) {
    std::set<int> before;
    for (int fd = 0; fd < 4096; fd++)
        if (RPC_FD_ISSET(fd, &rpc_svc_fdset)) before.insert(fd);
    // Waits up to 5 seconds, because the connection may not be ready for accept yet.
    struct pollfd p = {l.xprt->xp_sock, POLLIN, 0};
    poll(&p, 1, 5000);
    serve(l.xprt->xp_sock);
    std::vector<int> out;
    for (int fd = 0; fd < 4096; fd++)
        if (RPC_FD_ISSET(fd, &rpc_svc_fdset) && !before.count(fd)) out.push_back(fd);
    return out;
}

// Loops because write may take only part of the data. The fatal assertion leaves just this
// function, so the calling test carries on.
void write_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
    }
}

// Gives false on timeout, close or error alike. The 5 seconds apply to each wait, not to the whole
// read.
static bool read_n(int fd, char *p, size_t n) {
    size_t off = 0;
    while (off < n) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0) return false;
        ssize_t r = read(fd, p + off, n - off);
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
    }
    return true;
}

// Joins fragments until one has the top bit set. A failure part way discards the fragments already
// read, and an empty record looks the same as a closed connection.
std::string read_record(int fd) {
    std::string out;
    for (;;) {
        unsigned char h[4];
        if (!read_n(fd, reinterpret_cast<char *>(h), 4)) return "";
        uint32_t v = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
        std::string body(v & 0x7fffffff, '\0');
        if (!read_n(fd, body.data(), body.size())) return "";
        out += body;
        if (v & 0x80000000u) return out;
    }
}

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

// The length word counts only the real bytes, while zeros fill up to a multiple of four: "hostx"
// becomes 4 + 5 + 3 = 12 bytes.
std::string opaque(const std::string &body) {
    std::string s = be32(static_cast<uint32_t>(body.size())) + body;
    while (s.size() % 4) s += '\0';
    return s;
}

// The body has to stay below 2^31 bytes, since the top bit of the word marks the last fragment.
std::string frame(const std::string &body) {
    return be32(0x80000000u | static_cast<uint32_t>(body.size())) + body;
}

std::string call_header(uint32_t xid, uint32_t rpcvers, uint32_t prog, uint32_t vers,
                        uint32_t proc, int32_t flavor, const std::string &cred, int32_t vflavor,
                        const std::string &verf) {
    // The second word, 0, marks the message as a call. Arguments, if any, are appended by the
    // caller.
    return be32(xid) + be32(0) + be32(rpcvers) + be32(prog) + be32(vers) + be32(proc) +
           be32(static_cast<uint32_t>(flavor)) + opaque(cred) + be32(static_cast<uint32_t>(vflavor)) +
           opaque(verf);
}

}  // namespace rpctest
