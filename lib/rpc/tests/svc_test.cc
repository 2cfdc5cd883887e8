// Server dispatch over loopback connections, with hand-built calls and byte-exact replies.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_server.h"

using namespace rpctest;

namespace {

// Registered by the fixture at versions 1 and 2, which is the range a version mismatch reply has
// to report.
constexpr uint32_t kProg = 0x20000099;

// What the dispatcher saw in the latest call, plus a running count of calls. second_reply starts
// as true so that a false value proves procedure 2 ran and its second send was refused.
struct Seen {
    int calls = 0;
    int32_t flavor = -1;
    uint32_t proc = 0;
    uint32_t uid = 0;
    std::string machine;
    int family = -1;
    bool second_reply = true;
} g_seen;

// Filled by the miscerr hook. The fixture resets the count for each test, while the text keeps its
// last value.
int g_miscerr = 0;
std::string g_misctext;

rpc_bool_t xdr_u32(RPC_XDR *x, void *p) { return rpc_xdr_u_int32(x, static_cast<uint32_t *>(p)); }

// Records the call, then acts by procedure: 0 replies with nothing, 1 adds one to its argument, 2
// tries to reply twice, 3 destroys its own transport before replying, and others are refused.
void dispatch(struct rpc_svc_req *rq, RPC_SVCXPRT *x) {
    g_seen.calls++;
    g_seen.flavor = rq->rq_cred.oa_flavor;
    g_seen.proc = rq->rq_proc;
    g_seen.family = rpc_svc_getcaller(x)->sa_family;
    // The tests that get as far as this function send AUTH_NONE or AUTH_SYS, so a credential found
    // here is read as AUTH_SYS parameters.
    if (rq->rq_clntcred != nullptr) {
        auto *sys = static_cast<rpc_authsys_parms *>(rq->rq_clntcred);
        g_seen.uid = sys->uid;
        g_seen.machine = sys->machinename;
    }
    switch (rq->rq_proc) {
    case 0: rpc_svc_sendreply(x, rpc_xdr_void, nullptr); break;
    case 1: {
        uint32_t v = 0;
        if (!rpc_svc_getargs(x, xdr_u32, &v)) {
            rpc_svcerr_decode(x);
            break;
        }
        v += 1;
        rpc_svc_sendreply(x, xdr_u32, &v);
        break;
    }
    case 2: {
        uint32_t v = 5;
        EXPECT_TRUE(rpc_svc_sendreply(x, xdr_u32, &v));
        g_seen.second_reply = rpc_svc_sendreply(x, xdr_u32, &v);
        break;
    }
    // The reply is attempted on a transport already marked for destruction, so x must stay valid
    // until the dispatcher returns.
    case 3: rpc_svc_destroy(x); rpc_svc_sendreply(x, rpc_xdr_void, nullptr); break;
    default: rpc_svcerr_noproc(x); break;
    }
}

void miscerr(struct rpc_svc_req *, struct rpc_msg *msg, char *error, void *) {
    g_miscerr++;
    g_misctext = error;
    EXPECT_EQ(msg->cb_prog, kProg);
}

class SvcTest : public ::testing::Test {
  protected:
    // The client connects before accept_pending runs, so exactly one new descriptor is expected.
    // Everything happens on the test thread: nothing is served until a test calls serve.
    void SetUp() override {
        g_seen = Seen{};
        g_miscerr = 0;
        l_ = make_listener();
        ASSERT_TRUE(rpc_svc_register(l_.xprt, kProg, 1, dispatch, 0));
        ASSERT_TRUE(rpc_svc_register(l_.xprt, kProg, 2, dispatch, 0));
        rpc_svcauth_gss_set_log_miscerr_func(miscerr, nullptr);
        client_ = connect_to(l_.port);
        auto fds = accept_pending(l_);
        ASSERT_EQ(fds.size(), 1u);
        data_ = fds[0];
    }
    // Some tests have already closed client_ or lost the data transport. Closing -1 merely fails,
    // and destroying a descriptor without a transport does nothing, so the same teardown fits them
    // all.
    void TearDown() override {
        rpc_svcauth_gss_set_log_miscerr_func(nullptr, nullptr);
        close(client_);
        rpc_svc_fd_destroy(data_);
        rpc_svc_destroy(l_.xprt);
    }
    // One thread plays both sides, relying on the socket buffers to hold the call and the reply.
    // The call must produce a reply, otherwise read_record returns empty after its wait or when
    // the connection closes.
    std::string roundtrip(const std::string &call) {
        write_all(client_, frame(call));
        serve(data_);
        return read_record(client_);
    }
    Listener l_;
    int client_ = -1;
    int data_ = -1;
};

// The AUTH_NONE verifier in accepted replies: flavour 0, body length 0.
const std::string kNoVerf = be32(0) + be32(0);

TEST_F(SvcTest, RepliesByTable) {
    struct Case {
        const char *name;
        std::string call;
        std::string reply;
        int dispatched;
    } cases[] = {
        {"rpc version 3", call_header(1, 3, kProg, 1, 0),
         be32(1) + be32(1) + be32(1) + be32(0) + be32(2) + be32(2), 0},
        {"unknown program", call_header(2, 2, 77, 1, 0), be32(2) + be32(1) + be32(0) + kNoVerf + be32(1), 0},
        {"version 3 of 1..2", call_header(3, 2, kProg, 3, 0),
         be32(3) + be32(1) + be32(0) + kNoVerf + be32(2) + be32(1) + be32(2), 0},
        {"null procedure", call_header(4, 2, kProg, 2, 0), be32(4) + be32(1) + be32(0) + kNoVerf + be32(0), 1},
        {"arguments", call_header(5, 2, kProg, 1, 1) + be32(41),
         be32(5) + be32(1) + be32(0) + kNoVerf + be32(0) + be32(42), 1},
        {"garbage arguments", call_header(6, 2, kProg, 1, 1) + "xy",
         be32(6) + be32(1) + be32(0) + kNoVerf + be32(4), 1},
        {"no such procedure", call_header(7, 2, kProg, 1, 9), be32(7) + be32(1) + be32(0) + kNoVerf + be32(3), 1},
        {"AUTH_NONE with a body", call_header(8, 2, kProg, 1, 0, 0, "zz"),
         be32(8) + be32(1) + be32(1) + be32(1) + be32(1), 0},
        {"undecodable AUTH_SYS", call_header(9, 2, kProg, 1, 0, 1, "abc"),
         be32(9) + be32(1) + be32(1) + be32(1) + be32(1), 0},
    };
    // All cases share one connection and one counter, hence the difference. For "arguments", 41
    // goes in, 42 comes back and the count rises by 1. "garbage arguments" also counts 1, because
    // its two bytes fail to decode inside the dispatcher, while a bad credential is refused before
    // it and counts 0.
    for (auto &c : cases) {
        int before = g_seen.calls;
        EXPECT_EQ(roundtrip(c.call), c.reply) << c.name;
        EXPECT_EQ(g_seen.calls - before, c.dispatched) << c.name;
    }
}

TEST_F(SvcTest, UnknownFlavoursAreTooWeakAndReported) {
    // Neither number has a handler in this test, and each refusal must be reported exactly once,
    // so the counter restarts on each pass.
    for (int32_t fl : {300001, 7}) {
        g_miscerr = 0;
        std::string reply = roundtrip(call_header(10, 2, kProg, 1, 0, fl, "cred"));
        // Denied, authentication error, reason 5 (too weak).
        EXPECT_EQ(reply, be32(10) + be32(1) + be32(1) + be32(1) + be32(5));
        EXPECT_EQ(g_miscerr, 1);
        EXPECT_EQ(g_misctext, "unsupported authentication flavor " + std::to_string(fl));
    }
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(SvcTest, AuthSysReachesTheDispatcher) {
    // The fields are stamp, machine name, uid, gid and a counted list of two further groups. The
    // five letters of the name are padded to eight, as XDR requires.
    std::string body = be32(77) + opaque("hostx") + be32(1000) + be32(100) + be32(2) + be32(4) + be32(5);
    std::string reply = roundtrip(call_header(11, 2, kProg, 1, 0, 1, body));
    EXPECT_EQ(reply, be32(11) + be32(1) + be32(0) + kNoVerf + be32(0));
    EXPECT_EQ(g_seen.flavor, 1);
    EXPECT_EQ(g_seen.uid, 1000u);
    EXPECT_EQ(g_seen.machine, "hostx");
}

TEST_F(SvcTest, AtMostOneReplyPerCall) {
    // Procedure 2 sends the value 5 twice. A second record on the wire would be taken for the
    // answer to the next call, which is why call 13 follows.
    std::string reply = roundtrip(call_header(12, 2, kProg, 1, 2));
    EXPECT_EQ(reply, be32(12) + be32(1) + be32(0) + kNoVerf + be32(0) + be32(5));
    EXPECT_FALSE(g_seen.second_reply);
    // The connection is still in step: the next call gets its own reply.
    EXPECT_EQ(roundtrip(call_header(13, 2, kProg, 1, 0)), be32(13) + be32(1) + be32(0) + kNoVerf + be32(0));
}

TEST_F(SvcTest, BadRecordsAreDroppedAndTheConnectionStays) {
    write_all(client_, frame("abc"));                         // too short
    write_all(client_, frame(be32(1) + be32(1) + "zzzzzzzz")); // a reply
    // A credential body may hold at most 400 bytes, so 401 is one too many.
    write_all(client_, frame(call_header(14, 2, kProg, 1, 0, 0, std::string(401, 'c'))));
    write_all(client_, frame(call_header(15, 2, kProg, 1, 0)));
    // A single pass consumes all four records. Only the last is a valid call, so xid 15 is the
    // first reply the client can read.
    serve(data_);
    EXPECT_EQ(read_record(client_), be32(15) + be32(1) + be32(0) + kNoVerf + be32(0));
    EXPECT_EQ(g_seen.calls, 1);
}

TEST_F(SvcTest, TwoCallsInOneWriteAndPartialRecords) {
    std::string two = frame(call_header(16, 2, kProg, 1, 0)) + frame(call_header(17, 2, kProg, 1, 0));
    std::string third = frame(call_header(18, 2, kProg, 1, 0));
    // The five extra bytes are the fragment header of the third call and one byte of its xid, so
    // the server has to keep them until the rest arrives.
    write_all(client_, two + third.substr(0, 5));
    serve(data_);
    EXPECT_EQ(read_record(client_).substr(0, 4), be32(16));
    EXPECT_EQ(read_record(client_).substr(0, 4), be32(17));
    write_all(client_, third.substr(5));
    serve(data_);
    EXPECT_EQ(read_record(client_).substr(0, 4), be32(18));
}

TEST_F(SvcTest, DestroyDuringDispatchIsDeferred) {
    write_all(client_, frame(call_header(19, 2, kProg, 1, 3)));
    // Procedure 3 destroys the transport while its call is running. The transport has to survive
    // until the dispatcher returns and be gone once serve returns.
    serve(data_);
    EXPECT_FALSE(RPC_FD_ISSET(data_, &rpc_svc_fdset));
    EXPECT_EQ(read_record(client_), "");  // closed without a reply
}

TEST_F(SvcTest, PeerCloseDestroysTheTransport) {
    close(client_);
    // Reset so that the teardown does not close a number that may belong to another socket by
    // then.
    client_ = -1;
    serve(data_);
    EXPECT_FALSE(RPC_FD_ISSET(data_, &rpc_svc_fdset));
}

TEST_F(SvcTest, OversizedRecordDestroysTheTransport) {
    // Only the header is sent, announcing 1048577 bytes. The server must refuse it on the length
    // alone, without waiting for the body.
    write_all(client_, be32(0x80000000u | ((1u << 20) + 1)));
    serve(data_);
    EXPECT_FALSE(RPC_FD_ISSET(data_, &rpc_svc_fdset));
}

TEST_F(SvcTest, DescriptorClosedBehindTheLibraryIsNotClosedAgain) {
    // The loop closes the descriptor itself; the number is reused by another socket at once.
    close(data_);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // socketpair may have received the freed number itself, as the kernel hands out the lowest
    // free one. Otherwise dup2 moves one end onto it.
    if (pair[0] != data_) {
        ASSERT_EQ(dup2(pair[0], data_), data_);
        close(pair[0]);
    }
    // The library still lists data_, but the number now names a different socket. It must forget
    // its transport without closing the descriptor.
    serve(data_);
    EXPECT_FALSE(RPC_FD_ISSET(data_, &rpc_svc_fdset));
    // The reused descriptor is still open and untouched.
    EXPECT_EQ(fcntl(data_, F_GETFD) >= 0, true);
    // A byte travelling from pair[1] to data_ shows that the number still refers to the new socket
    // and that serving it consumed nothing.
    EXPECT_EQ(write(pair[1], "q", 1), 1);
    char c = 0;
    EXPECT_EQ(read(data_, &c, 1), 1);
    close(data_);
    close(pair[1]);
    rpc_svc_fd_destroy(data_);  // nothing left: harmless
}

TEST_F(SvcTest, CallerAddressIsThePeer) {
    roundtrip(call_header(20, 2, kProg, 1, 0));
    EXPECT_EQ(g_seen.family, AF_INET);
}

TEST(SvcRegistry, RegistrationRules) {
    Listener l = make_listener();
    EXPECT_TRUE(rpc_svc_register(l.xprt, 5, 1, dispatch, 0));
    // Registering the same function again for the same program and version succeeds; a different
    // function for that pair is refused next.
    EXPECT_TRUE(rpc_svc_register(l.xprt, 5, 1, dispatch, 0));
    EXPECT_FALSE(rpc_svc_register(l.xprt, 5, 1, [](struct rpc_svc_req *, RPC_SVCXPRT *) {}, 0));
    // The last argument is a protocol number, and 6 is refused where 0 is accepted.
    EXPECT_FALSE(rpc_svc_register(l.xprt, 6, 1, dispatch, 6));
    EXPECT_TRUE(RPC_FD_ISSET(l.xprt->xp_sock, &rpc_svc_fdset));
    // Saved now because the transport must not be read after it is destroyed.
    int fd = l.xprt->xp_sock;
    rpc_svc_destroy(l.xprt);
    EXPECT_FALSE(RPC_FD_ISSET(fd, &rpc_svc_fdset));
    EXPECT_LT(fcntl(fd, F_GETFD), 0);
}

TEST(SvcRegistry, DescriptorSetCoversSixtyFiveThousand) {
    rpc_fdset s;
    RPC_FD_ZERO(&s);
    // 65535 is the highest descriptor the set can hold.
    for (int fd : {0, 1500, 65535}) {
        RPC_FD_SET(fd, &s);
        EXPECT_TRUE(RPC_FD_ISSET(fd, &s));
    }
    // Numbers outside the range are ignored when set and read back as absent, so no memory beyond
    // the set is touched.
    RPC_FD_SET(65536, &s);
    RPC_FD_SET(-1, &s);
    EXPECT_FALSE(RPC_FD_ISSET(65536, &s));
    EXPECT_FALSE(RPC_FD_ISSET(-1, &s));
    RPC_FD_CLR(1500, &s);
    EXPECT_FALSE(RPC_FD_ISSET(1500, &s));

    // A listener on a high descriptor, when the process limit allows one.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // Only the soft limit is raised, and only if the hard limit permits. It stays raised for the
    // rest of the process.
    if (rl.rlim_cur < 2000 && rl.rlim_max >= 2000) {
        rl.rlim_cur = 2000;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur >= 2000) {
        int s0 = socket(AF_INET, SOCK_STREAM, 0);
        // dup2 gives the socket the wanted number directly, without opening 1500 files first.
        ASSERT_EQ(dup2(s0, 1500), 1500);
        close(s0);
        RPC_SVCXPRT *x = rpc_svctcp_create(1500, 0, 0);
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(RPC_FD_ISSET(1500, &rpc_svc_fdset));
        rpc_svc_destroy(x);
    }
    // One past the highest number the set covers, so no transport may be created for it.
    EXPECT_EQ(rpc_svctcp_create(65536, 0, 0), nullptr);
}

}  // namespace
