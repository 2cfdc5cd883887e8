// The client against the in-process server and against hand-driven peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "test_server.h"

using namespace rpctest;

namespace {

// Drives the TCP client against two kinds of loopback peer. ServerThread polls the real dispatcher
// on a thread of its own, while raw_peer hands one accepted socket to a lambda that writes reply
// bytes by hand, for replies with a foreign xid or an odd status, or for no reply at all. A test
// obtains a port first, connects through client_for, and destroys its client before joining a raw
// peer, because that peer ends in a read that waits for the connection to close.
constexpr uint32_t kProg = 0x20000098;

// Gives the typed filter the untyped signature the call functions take; p must point to a
// uint32_t.
rpc_bool_t xdr_u32(RPC_XDR *x, void *p) { return rpc_xdr_u_int32(x, static_cast<uint32_t *>(p)); }

// Procedure 1 doubles its argument. Other numbers, 0 included, are refused, which the test uses
// with procedure 3.
void dispatch(struct rpc_svc_req *rq, RPC_SVCXPRT *x) {
    if (rq->rq_proc == 1) {
        uint32_t v = 0;
        // Undecodable arguments are answered here and the function returns, so the call does not
        // get a second reply.
        if (!rpc_svc_getargs(x, xdr_u32, &v)) return rpc_svcerr_decode(x);
        v *= 2;
        rpc_svc_sendreply(x, xdr_u32, &v);
        return;
    }
    rpc_svcerr_noproc(x);
}

// Runs the server side on its own thread; the client runs on the test thread.
class ServerThread {
  public:
    ServerThread() {
        l_ = make_listener();
        rpc_svc_register(l_.xprt, kProg, 1, dispatch, 0);
        // The listener exists and the program is registered before the thread starts, so a client
        // may connect as soon as the constructor returns.
        th_ = std::thread([this] {
            while (!stop_) {
                // Rebuilt from rpc_svc_fdset on each round, because connections come and go as
                // requests are served.
                struct pollfd p[64];
                int n = 0;
                for (int fd = 0; fd < 4096 && n < 64; fd++)
                    if (RPC_FD_ISSET(fd, &rpc_svc_fdset)) p[n++] = {fd, POLLIN, 0};
                // The 50 ms limit bounds how long a set stop_ goes unnoticed. A timeout or an
                // error simply starts the next round.
                if (poll(p, n, 50) <= 0) continue;
                rpc_fdset s;
                RPC_FD_ZERO(&s);
                // Any revents bit counts, so hang-ups and errors reach the server as well as
                // readable data.
                for (int i = 0; i < n; i++)
                    if (p[i].revents) RPC_FD_SET(p[i].fd, &s);
                rpc_svc_getreqset(&s);
            }
        });
    }
    ~ServerThread() {
        // The join comes first so that the loop no longer uses the descriptor set while it is torn
        // down. Accepted connections go next, and the listener, skipped by its xp_sock, goes last.
        stop_ = true;
        th_.join();
        for (int fd = 0; fd < 4096; fd++)
            if (RPC_FD_ISSET(fd, &rpc_svc_fdset) && fd != l_.xprt->xp_sock) rpc_svc_fd_destroy(fd);
        rpc_svc_destroy(l_.xprt);
    }
    int port() const { return l_.port; }

  private:
    Listener l_;
    // Set by the destructor and read by the loop on the other thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// Port 0 lets bind pick a free port, which getsockname then reveals.
sockaddr_in loopback(int port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
}

RPC_CLIENT *client_for(int port, uint32_t prog = kProg) {
    sockaddr_in sin = loopback(port);
    // A negative descriptor asks the library to open and connect a socket itself.
    int sock = -1;
    return rpc_clnttcp_create(reinterpret_cast<sockaddr *>(&sin), sizeof(sin), prog, 1, &sock, 0, 0);
}

const timeval kTen = {10, 0};

TEST(Client, CallsAgainstTheServer) {
    ServerThread srv;
    RPC_CLIENT *c = client_for(srv.port());
    ASSERT_NE(c, nullptr);
    uint32_t in = 21, out = 0;
    EXPECT_EQ(rpc_clnt_call(c, 1, xdr_u32, &in, xdr_u32, &out, kTen), RPC_SUCCESS);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(rpc_clnt_call(c, 3, nullptr, nullptr, nullptr, nullptr, kTen), RPC_PROCUNAVAIL);
    EXPECT_STREQ(rpc_clnt_sperror(c, "mirrord"), "mirrord: RPC: Procedure unavailable");
    // The connection stays usable after an RPC-level refusal.
    in = 4;
    EXPECT_EQ(rpc_clnt_call(c, 1, xdr_u32, &in, xdr_u32, &out, kTen), RPC_SUCCESS);
    EXPECT_EQ(out, 8u);
    rpc_clnt_destroy(c);

    // The neighbouring program number is not registered: connecting still works, and the refusal
    // arrives with the first call.
    RPC_CLIENT *other = client_for(srv.port(), kProg + 1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(rpc_clnt_call(other, 0, nullptr, nullptr, nullptr, nullptr, kTen), RPC_PROGUNAVAIL);
    rpc_clnt_destroy(other);
}

// A peer driven by hand: accepts one connection and runs f on it.
template <typename F>
std::thread raw_peer(int *port, F f) {
    // Binding and listening happen before the thread exists, so *port is valid on return and a
    // client may connect before accept runs.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = loopback(0);
    bind(ls, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    listen(ls, 1);
    socklen_t len = sizeof(sin);
    getsockname(ls, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    // Both ls and f are captured by value, since the thread can outlive this function. The caller
    // must join it.
    return std::thread([ls, f] {
        int fd = accept(ls, nullptr, nullptr);
        close(ls);
        f(fd);
        close(fd);
    });
}

TEST(Client, MismatchedXidIsDiscarded) {
    int port = 0;
    std::thread peer = raw_peer(&port, [](int fd) {
        std::string call = read_record(fd);
        ASSERT_GE(call.size(), 4u);
        // The first word of a call is its xid, which the matching reply must repeat.
        std::string xid = call.substr(0, 4);
        std::string other = be32(0x12345678);
        // What follows the xid and the reply type 1: accepted, a verifier of flavour 0 and length
        // 0, success, and the result 99.
        std::string ok = be32(0) + be32(0) + be32(0) + be32(0) + be32(99);
        write_all(fd, frame(other + be32(1) + ok));
        write_all(fd, frame(xid + be32(1) + ok));
        // Holds the connection open until the client is done with it.
        read_record(fd);
    });
    RPC_CLIENT *c = client_for(port);
    ASSERT_NE(c, nullptr);
    uint32_t out = 0;
    EXPECT_EQ(rpc_clnt_call(c, 1, nullptr, nullptr, xdr_u32, &out, kTen), RPC_SUCCESS);
    EXPECT_EQ(out, 99u);
    rpc_clnt_destroy(c);
    peer.join();
}

TEST(Client, TimeOutAndDeniedReplies) {
    int port = 0;
    std::thread peer = raw_peer(&port, [](int fd) {
        std::string call = read_record(fd);  // never answered
        std::string call2 = read_record(fd);
        (void)call2;
    });
    RPC_CLIENT *c = client_for(port);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(rpc_clnt_call(c, 1, nullptr, nullptr, nullptr, nullptr, timeval{0, 300000}), RPC_TIMEDOUT);
    EXPECT_STREQ(rpc_clnt_sperror(c, "p"), "p: RPC: Timed out");
    // A transport failure leaves the client unusable.
    EXPECT_EQ(rpc_clnt_call(c, 1, nullptr, nullptr, nullptr, nullptr, kTen), RPC_CANTSEND);
    rpc_clnt_destroy(c);
    peer.join();

    std::thread peer2 = raw_peer(&port, [](int fd) {
        std::string call = read_record(fd);
        // Status 1 is a denial, reason 1 an authentication error, and code 5 is what the client
        // reports as RPC_AUTH_TOOWEAK.
        write_all(fd, frame(call.substr(0, 4) + be32(1) + be32(1) + be32(1) + be32(5)));
        call = read_record(fd);
        // A denial with reason 0, a version mismatch, carries the lowest and highest supported
        // versions, here both 2.
        write_all(fd, frame(call.substr(0, 4) + be32(1) + be32(1) + be32(0) + be32(2) + be32(2)));
        call = read_record(fd);
        // An authentication status no peer may send.
        write_all(fd, frame(call.substr(0, 4) + be32(1) + be32(1) + be32(1) + be32(0x12345678)));
        read_record(fd);
    });
    c = client_for(port);
    ASSERT_NE(c, nullptr);
    // Unlike a timeout, a denial leaves the connection usable, so three calls run on one client in
    // the order peer2 answers them.
    EXPECT_EQ(rpc_clnt_call(c, 1, nullptr, nullptr, nullptr, nullptr, kTen), RPC_AUTHERROR);
    struct rpc_err e;
    rpc_clnt_geterr(c, &e);
    EXPECT_EQ(e.re_why, RPC_AUTH_TOOWEAK);
    EXPECT_STREQ(rpc_clnt_sperror(c, "x"), "x: RPC: Authentication error; why = AUTH_TOOWEAK");
    EXPECT_EQ(rpc_clnt_call(c, 1, nullptr, nullptr, nullptr, nullptr, kTen), RPC_VERSMISMATCH);
    EXPECT_EQ(rpc_clnt_call(c, 1, nullptr, nullptr, nullptr, nullptr, kTen), RPC_CANTDECODERES);
    rpc_clnt_destroy(c);
    peer2.join();
}

TEST(Client, ConnectFailureSetsCreateError) {
    int port = 0;
    {
        // A port nobody listens on: bind and close to find one.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = loopback(0);
        bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        socklen_t len = sizeof(sin);
        getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
        port = ntohs(sin.sin_port);
        close(s);
    }
    EXPECT_EQ(client_for(port), nullptr);
    // No client exists to hold the error, so it is read from rpc_createerr, and rpc_clnt_sperror
    // must describe it when given a null client.
    EXPECT_EQ(rpc_createerr.re_status, RPC_CANTSEND);
    EXPECT_EQ(rpc_createerr.re_errno, ECONNREFUSED);
    std::string text = rpc_clnt_sperror(nullptr, "regctl");
    EXPECT_EQ(text, std::string("regctl: RPC: Unable to send; errno = ") + strerror(ECONNREFUSED));
}

}  // namespace
