// A one-procedure RPC program served through the loop: calls are written by
// hand (RFC 5531 call messages with TCP record marking, AUTH_NONE) so that
// only the server side of the RPC library is involved.
#include <arpa/inet.h>
#include <unistd.h>

#include <thread>

#include <riv5/rpc.h>

#include "loop_fixture.h"

using namespace looptest;

namespace {

// Serves a procedure that adds one to a 32-bit number from inside the loop and checks it from the
// client's end of a TCP connection. A test first registers the program on a port, then sets up the
// network, which opens the listeners. The client body passed to run_client builds records with
// call_message, sends them and decodes the answers with read_reply. Its results land in locals of
// the test, which are asserted once run_client has returned. Listeners and dropped descriptors are
// observed through the log lines.
constexpr uint32_t test_prog = 0x2000F00D;
constexpr uint32_t test_vers = 1;
constexpr uint32_t proc_increment = 1;

rpc_bool_t xdr_u32(RPC_XDR *x, void *p)
{
    return rpc_xdr_u_int32(x, static_cast<uint32_t *>(p));
}

// Dispatcher called once per request. Each branch sends one answer, either a result or an RPC
// error, so the client is not left waiting for a reply.
void test_program(struct rpc_svc_req *rq, RPC_SVCXPRT *xprt)
{
    switch (rq->rq_proc) {
    case 0:
        rpc_svc_sendreply(xprt, rpc_xdr_void, nullptr);
        return;
    case proc_increment: {
        uint32_t v = 0;
        if (!rpc_svc_getargs(xprt, xdr_u32,
                             &v)) {
            rpc_svcerr_decode(xprt);
            return;
        }
        // Unsigned arithmetic, so 0xFFFFFFFF would wrap to 0.
        v++;
        rpc_svc_sendreply(xprt, xdr_u32,
                          &v);
        return;
    }
    default:
        rpc_svcerr_noproc(xprt);
    }
}

void put32(std::string &s, uint32_t v)
{
    uint32_t n = htonl(v);
    s.append(reinterpret_cast<const char *>(&n), 4);
}

uint32_t get32(const std::string &s, size_t at)
{
    // Copied rather than cast because the bytes in the string need not be aligned for a uint32_t.
    // The caller must ensure that at + 4 does not pass the end.
    uint32_t n;
    memcpy(&n, s.data() + at, 4);
    return ntohl(n);
}

std::string call_message(uint32_t xid, uint32_t proc, uint32_t arg)
{
    std::string body;
    put32(body, xid);
    put32(body, 0);  // CALL
    put32(body, 2);  // RPC version
    put32(body, test_prog);
    put32(body, test_vers);
    put32(body, proc);
    put32(body, 0);  // AUTH_NONE credential
    put32(body, 0);
    put32(body, 0);  // AUTH_NONE verifier
    put32(body, 0);
    put32(body, arg);
    std::string rec;
    // The top bit marks the last fragment and the other 31 bits hold the length. The body is
    // eleven words, 44 bytes, so the mark is 0x8000002C.
    put32(rec, 0x80000000u | uint32_t(body.size()));
    return rec + body;
}

// Reads one reply record; the result after a SUCCESS accept, or -1.
long read_reply(int s, uint32_t xid)
{
    char hdr[4];
    if (recv(s, hdr, 4, MSG_WAITALL) != 4)
        return -1;
    uint32_t mark;
    memcpy(&mark, hdr, 4);
    // Drops the last-fragment bit; the reply is taken to be a single fragment.
    size_t len = ntohl(mark) & 0x7fffffffu;
    std::string body(len, '\0');
    // A result needs seven words, 28 bytes. An accepted error such as an unknown procedure has
    // only six, so it already ends here with -1.
    if (len < 28 || recv(s, body.data(), len, MSG_WAITALL) != ssize_t(len))
        return -1;
    // xid, REPLY, MSG_ACCEPTED, verifier (flavor, length 0), SUCCESS, result
    if (get32(body, 0) != xid || get32(body, 4) != 1 || get32(body, 8) != 0 ||
        get32(body, 16) != 0 || get32(body, 20) != 0)
        return -1;
    // Where long has 64 bits, a result of 0xFFFFFFFF stays positive and cannot be mistaken for the
    // -1 of a failure.
    return long(get32(body, 24));
}

class RpcTest : public LoopTest {
protected:
    void setup_rpc()
    {
        ASSERT_EQ(loop_add_rpc_service(port_, test_prog, test_vers,
                                       test_program),
                  0);
        ASSERT_EQ(loop_setup_network(ctx_, nullptr, "looptest"), 0);
    }
};

TEST_F(RpcTest, ProgramIsServedOverBothFamilies)
{
    setup_rpc();
    EXPECT_TRUE(log_has("rpc 0.0.0.0." + std::to_string(port_)));
    EXPECT_TRUE(log_has("rpc ::." + std::to_string(port_)));
    long r1 = -1, r2 = -1, r3 = -1;
    run_client([&] {
        int s = tcp_connect("127.0.0.1", port_);
        // Calls on one connection, which stays open between them.
        send_all(s, call_message(7, proc_increment, 41));
        r1 = read_reply(s, 7);
        send_all(s, call_message(8, proc_increment, 99));
        r2 = read_reply(s, 8);
        close(s);
        int t = tcp_connect("::1", port_);
        // The largest argument that does not wrap: the reply is 0xFFFFFFFF.
        send_all(t, call_message(9, proc_increment, 0xFFFFFFFEu));
        r3 = read_reply(t, 9);
        close(t);
    });
    EXPECT_EQ(r1, 42);
    EXPECT_EQ(r2, 100);
    EXPECT_EQ(r3, long(0xFFFFFFFFu));
}

TEST_F(RpcTest, ConnectionClosedByThePeerLeavesTheLoop)
{
    setup_rpc();
    run_client([&] {
        int s = tcp_connect("127.0.0.1", port_);
        send_all(s, call_message(1, proc_increment, 1));
        read_reply(s, 1);
        close(s);
        // The library notices the end of the connection and the loop drops
        // its event.
        eventually([&] {
            int n = 0;
            for (const auto &l : log_lines())
                n += l.find("closing down fd") != std::string::npos;
            return n >= 1;
        });
    });
    EXPECT_TRUE(log_has("closing down fd"));
    // The descriptor must have left the RPC library's own set as well as the loop.
    EXPECT_FALSE(log_has("still in svc_fdset"));
}

TEST_F(RpcTest, RpcConnectionsCountAgainstTheLimit)
{
    setup_rpc();
    bool oldest_closed = false;
    long later = -1;
    run_client([&] {
        std::vector<int> conns;
        conns.push_back(tcp_connect("127.0.0.1", port_));
        // Accepted by the library on the first call's arrival.
        send_all(conns[0], call_message(1, proc_increment, 1));
        read_reply(conns[0], 1);
        // Makes the first connection older than the rest by over two seconds, so that it is
        // clearly the oldest even if ages are kept in whole seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        // Opens 45 more connections, 46 in all. Waiting for each reply ensures that a connection
        // has been accepted before the next one starts.
        for (int i = 1; i < 46; i++) {
            int s = tcp_connect("127.0.0.1", port_);
            send_all(s, call_message(100 + i, proc_increment, i));
            read_reply(s, 100 + i);
            conns.push_back(s);
        }
        char c;
        // recv returns 0 only when the server has closed its end in an orderly way; an open
        // connection would block here.
        oldest_closed = recv(conns[0], &c, 1, 0) == 0;
        // The newest connection must still be served after the oldest was dropped.
        send_all(conns[45], call_message(500, proc_increment, 500));
        later = read_reply(conns[45], 500);
        for (int s : conns)
            close(s);
    });
    EXPECT_TRUE(oldest_closed);
    EXPECT_EQ(later, 501);
    EXPECT_TRUE(log_has("dropping rpc fd"));
    EXPECT_FALSE(log_has("still in svc_fdset"));
}

TEST_F(RpcTest, SecondServiceOnThePortIsNotRegistered)
{
    ASSERT_EQ(loop_add_rpc_service(port_, test_prog, test_vers, test_program),
              0);
    // A different program on the same port. Registration returns 0 here too, so the outcome shows
    // only in the number of listener lines.
    ASSERT_EQ(loop_add_rpc_service(port_, 100423, 1, test_program), 0);
    ASSERT_EQ(loop_setup_network(ctx_, nullptr, "looptest"), 0);
    int listeners = 0;
    for (const auto &l : log_lines())
        listeners += l.find(": rpc ") != std::string::npos;
    EXPECT_EQ(listeners, 2);  // one per address family, for the first only
}

TEST_F(RpcTest, PortTakenByAnotherProgramLeavesUdpAndTcpAlone)
{
    // Another program listens on the RPC port.
    int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // The neighbouring port is used so that port_ itself stays free for the plain UDP and TCP
    // listeners.
    a.sin_port = htons(port_ + 1);
    if (bind(other, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(other, 1) != 0) {
        close(other);
        GTEST_SKIP() << "the next port is not free";
    }
    ASSERT_EQ(loop_add_rpc_service(port_ + 1, test_prog, test_vers,
                                   test_program),
              0);
    setup_network();
    // Held open until setup is over, since the RPC bind has to meet a port in use.
    close(other);
    EXPECT_TRUE(errors_have("Cannot bind server socket on 0.0.0.0." +
                            std::to_string(port_ + 1)));
    // Neither family gets an RPC listener, although the other program holds only the IPv4 port.
    EXPECT_FALSE(log_has(": rpc "));
    EXPECT_TRUE(log_has("tcp 0.0.0.0." + std::to_string(port_)));
    std::string reply;
    run_client([&] {
        int s = udp_client(AF_INET);
        udp_send(s, "127.0.0.1", port_, "echo");
        udp_recv(s, &reply);
        close(s);
    });
    EXPECT_EQ(reply, "echo");
}

} // namespace
