// The loop serving a test host over loopback: UDP and TCP requests, the
// respond contract, framing, size and connection limits.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include "loop_fixture.h"

using namespace looptest;

// The protocol library's debug hook for KDC communication, which the loop fills in.
#include <riv5int/net.h>

namespace {

// One address to send a request to. name becomes the test name's suffix, so it has to be unique
// and made of letters, digits and underscores. needs_netns marks an address that exists only where
// the private namespace has set it up.
struct udp_case {
    const char *name;
    int family;
    const char *addr;
    bool needs_netns;
};

class UdpAddressTest : public LoopTest,
                       public ::testing::WithParamInterface<udp_case> {};

// The client compares the datagram's source address with the one it sent to, so a reply leaving
// through another socket fails even when its bytes are right. The local address passed to the
// dispatch is checked against the same value.
TEST_P(UdpAddressTest, AnsweredFromTheSocketItArrivedOn)
{
    const udp_case &c = GetParam();
    if (c.needs_netns && !private_netns())
        GTEST_SKIP() << "no private network namespace with 127.0.0.2";
    setup_network();
    // Results are carried out of the client function and asserted after run_client returns: a
    // fatal assertion inside the lambda would leave the lambda but not the test.
    std::string reply, from;
    bool got = false;
    run_client([&] {
        int s = udp_client(c.family);
        udp_send(s, c.addr, port_, "echo over udp");
        got = udp_recv(s, &reply, &from);
        close(s);
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(reply, "echo over udp");
    EXPECT_EQ(from, c.addr);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    // seen_request starts is_tcp at -1, so 0 shows that the host really recorded the transport.
    EXPECT_EQ(reqs[0].is_tcp, 0);
    EXPECT_EQ(reqs[0].local, c.addr);
    EXPECT_EQ(reqs[0].peer_type, c.family == AF_INET ? 2 : 24);
    // Address lengths in bytes: 4 for IPv4, 16 for IPv6.
    EXPECT_EQ(reqs[0].peer_len, c.family == AF_INET ? 4u : 16u);
    EXPECT_NE(reqs[0].peer_port, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, UdpAddressTest,
    ::testing::Values(udp_case{"v4", AF_INET, "127.0.0.1", false},
                      udp_case{"second_v4", AF_INET, "127.0.0.2", true},
                      udp_case{"v6", AF_INET6, "::1", false}),
    [](const auto &info) { return std::string(info.param.name); });

// The socket count depends on the addresses the machine has, so it can be fixed only in the
// private namespace, where the loopback addresses are known.
TEST_F(LoopTest, UdpSocketPerAddressAndPortIsLogged)
{
    if (!private_netns())
        GTEST_SKIP() << "no private network namespace";
    setup_network();
    // The log joins address and port with a dot: port 4000 would give "udp 127.0.0.1.4000" and
    // "tcp ::.4000".
    std::string p = "." + std::to_string(port_);
    EXPECT_TRUE(log_has("udp 127.0.0.1" + p));
    EXPECT_TRUE(log_has("udp 127.0.0.2" + p));
    EXPECT_TRUE(log_has("udp ::1" + p));
    EXPECT_TRUE(log_has("tcp ::" + p));
    EXPECT_TRUE(log_has("tcp 0.0.0.0" + p));
    // Three UDP sockets, one per loopback address, and two TCP listeners on the wildcard
    // addresses: 3 + 2 = 5.
    EXPECT_TRUE(log_has("set up 5 sockets"));
}

// The answers the respond contract defines, over both transports.
struct answer_case {
    // Its first word picks the host's behaviour and also names the test, so the first words must
    // differ between cases.
    const char *request;
    bool answered;       // the request comes back (datagram, framed reply)
    const char *report;  // an error report that must appear, or null
};

class AnswerTest : public LoopTest,
                   public ::testing::WithParamInterface<answer_case> {};

TEST_P(AnswerTest, OverUdpAndTcp)
{
    const answer_case &c = GetParam();
    setup_network();
    // tcp_timed_out starts as true, so a client that never got as far as reading fails the test
    // rather than passing by default.
    bool udp_got = false, tcp_timed_out = true;
    std::string udp_reply, tcp_reply;
    run_client([&] {
        // Where silence is expected the receive has to run into its time-out, so that case waits
        // half a second instead of ten.
        int s = udp_client(AF_INET, c.answered ? 10 : 0.5);
        udp_send(s, "127.0.0.1", port_, c.request);
        udp_got = udp_recv(s, &udp_reply);
        close(s);

        int t = tcp_connect("127.0.0.1", port_);
        send_all(t, frame(c.request));
        // Reading to end of file tells two kinds of silence apart: a connection closed without an
        // answer ends the read, one left open runs into the time-out.
        tcp_reply = read_to_eof(t, &tcp_timed_out);
        close(t);
    });
    EXPECT_EQ(udp_got, c.answered);
    EXPECT_FALSE(tcp_timed_out) << "the connection must be closed";
    if (c.answered) {
        EXPECT_EQ(udp_reply, c.request);
        EXPECT_EQ(tcp_reply, frame(c.request));
    } else {
        EXPECT_EQ(tcp_reply, "");
    }
    // On UDP, process_packet_response looks at the code before the reply: with a non-zero code it
    // reports and returns, so the reply given along with it is not sent. A null reply with code 0
    // returns without any report.
    if (c.report != nullptr) {
        EXPECT_TRUE(errors_have(std::string(c.report) + " (udp)"));
        EXPECT_TRUE(errors_have(std::string(c.report) + " (tcp)"));
    } else {
        EXPECT_FALSE(errors_have("while dispatching"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contract, AnswerTest,
    ::testing::Values(answer_case{"echo this", true, nullptr},
                      answer_case{"later, from a timer", true, nullptr},
                      answer_case{"fail with a reply", false,
                                  "while dispatching"},
                      answer_case{"none", false, nullptr}),
    [](const auto &info) {
        // Cuts at the first space or comma, as gtest names may hold neither: "later, from a timer"
        // becomes "later". "none" has no separator, so find_first_of gives npos and substr keeps
        // the whole string.
        std::string n = info.param.request;
        return n.substr(0, n.find_first_of(" ,"));
    });

// A reply of length 0 is not the same as no reply: the UDP path drops a null response only, so an
// empty one still goes out as a datagram without bytes.
TEST_F(LoopTest, EmptyReplyIsAnEmptyDatagramAndAZeroPrefix)
{
    setup_network();
    bool udp_got = false, timed_out = true;
    // Starts as "x", so the empty string expected below must have come from the receive.
    std::string udp_reply = "x", tcp_reply;
    run_client([&] {
        int s = udp_client(AF_INET);
        udp_send(s, "127.0.0.1", port_, "empty");
        udp_got = udp_recv(s, &udp_reply);
        close(s);
        int t = tcp_connect("127.0.0.1", port_);
        send_all(t, frame("empty"));
        tcp_reply = read_to_eof(t, &timed_out);
        close(t);
    });
    EXPECT_TRUE(udp_got);
    EXPECT_EQ(udp_reply, "");
    EXPECT_FALSE(timed_out);
    // The explicit length is needed: built from the literal alone, the string would stop at the
    // first zero byte and be empty.
    EXPECT_EQ(tcp_reply, std::string("\0\0\0\0", 4));
}

// process_packet skips a datagram of length 0 before making a request of it, so nothing is
// dispatched and nothing is reported.
TEST_F(LoopTest, EmptyDatagramGetsNoAnswerAndNoReport)
{
    setup_network();
    bool got = true;
    std::string reply;
    run_client([&] {
        int s = udp_client(AF_INET, 0.5);
        udp_send(s, "127.0.0.1", port_, "");
        got = udp_recv(s, &reply);
        close(s);
    });
    EXPECT_FALSE(got);
    EXPECT_TRUE(requests().empty());
    // "while" occurs in the receive, dispatch and send reports of the UDP code, so this one search
    // covers them.
    EXPECT_FALSE(errors_have("while"));
}

// A request record goes back to the pool only once its answer is given, so requests waiting at the
// same time must each have their own bytes and peer address. Shared storage would show here as
// repeated replies or wrong ports.
TEST_F(LoopTest, LateAnswersKeepTheirOwnRequestBytes)
{
    setup_network();
    std::vector<std::string> udp_replies, tcp_replies;
    std::vector<uint16_t> client_ports;
    // The client's own port in host order, the form in which the host records peer ports.
    auto local_port = [](int fd) {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        return ntohs(ss.ss_family == AF_INET6
                         ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    };
    run_client([&] {
        // Several requests under dispatch at once on one UDP socket and on
        // several TCP connections.
        int s = udp_client(AF_INET);
        std::vector<int> conns;
        for (int i = 0; i < 3; i++) {
            udp_send(s, "127.0.0.1", port_, "later #" + std::to_string(i));
            // Read after the send, because an unbound UDP socket gets its port at its first send.
            // The same UDP port is added three times, once per request.
            client_ports.push_back(local_port(s));
            int t = tcp_connect("::1", port_);
            send_all(t, frame("later tcp #" + std::to_string(i)));
            conns.push_back(t);
            client_ports.push_back(local_port(t));
        }
        for (int i = 0; i < 3; i++) {
            std::string r;
            if (udp_recv(s, &r))
                udp_replies.push_back(r);
        }
        for (int t : conns) {
            tcp_replies.push_back(read_to_eof(t));
            close(t);
        }
        close(s);
    });
    // Sorted because the order of late UDP answers is not part of the check. The TCP replies need
    // no sorting, since each is read from its own connection.
    std::sort(udp_replies.begin(), udp_replies.end());
    EXPECT_EQ(udp_replies,
              (std::vector<std::string>{"later #0", "later #1", "later #2"}));
    ASSERT_EQ(tcp_replies.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(tcp_replies[i], frame("later tcp #" + std::to_string(i)));
    // The peer addresses were intact when the answers came.
    std::vector<uint16_t> late = host().late_peer_ports;
    // Compared as sorted lists with repeats: the UDP port three times and one port for each TCP
    // connection, six entries in all.
    std::sort(late.begin(), late.end());
    std::sort(client_ports.begin(), client_ports.end());
    EXPECT_EQ(late, client_ports);
}

// A datagram sent to a closed port may come back to the sender as ECONNREFUSED on a later receive.
// receive_batch treats that as no datagrams and stays silent, and the socket must go on serving.
TEST_F(LoopTest, UdpClientGoneBeforeTheAnswerIsNotReported)
{
    setup_network();
    std::string reply;
    run_client([&] {
        int gone = udp_client(AF_INET);
        udp_send(gone, "127.0.0.1", port_, "later, to nobody");
        close(gone);
        // Leaves time for the late answer to go to the closed port before the next request
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int s = udp_client(AF_INET);
        udp_send(s, "127.0.0.1", port_, "echo after");
        udp_recv(s, &reply);
        close(s);
    });
    EXPECT_EQ(reply, "echo after");
    EXPECT_FALSE(errors_have("while receiving from network"));
    EXPECT_FALSE(errors_have("while sending reply"));
}

// Datagrams queued before the loop runs: each socket's are read in batches of
// at most 32 and the sockets take turns.  The reply to the last request of a
// batch leaves only after the batch's log lines.
TEST_F(LoopTest, QueuedDatagramsAreDrainedInBoundedBatches)
{
    setup_network();
    // 40 is more than one batch can take and 3 is less, so one socket needs a second turn and the
    // other does not.
    const int on_v4 = 40, on_v6 = 3;
    int s4 = udp_client(AF_INET), s6 = udp_client(AF_INET6);
    // The datagrams wait in the kernel's socket queues, as the loop is not running yet. Sent while
    // it ran, they could be taken in smaller batches and the counts below would not be fixed.
    for (int i = 0; i < on_v4; i++)
        ASSERT_TRUE(udp_send(s4, "127.0.0.1", port_, "echo v4 #" + std::to_string(i)));
    for (int i = 0; i < on_v6; i++)
        ASSERT_TRUE(udp_send(s6, "::1", port_, "echo v6 #" + std::to_string(i)));
    // Replies found on the client sockets when a batch ends were sent before
    // that end (loopback delivers at once, or else later, never earlier).
    host().drain_at_batch_end = {s4, s6};
    std::vector<std::string> replies;
    run_client([&] {
        // 32 + 8 from 127.0.0.1, 3 from ::1.
        eventually([] {
            // The loop's thread writes the host record while this client thread reads it, hence
            // the lock.
            std::lock_guard<std::mutex> g(host().lock);
            return host().batches_ended >= 3;
        });
        size_t early;
        {
            std::lock_guard<std::mutex> g(host().lock);
            // Stopping the draining and counting what was drained happen under one lock. From then
            // on the replies come to this client alone and early stays correct.
            host().drain_at_batch_end.clear();
            early = host().drained.size();
        }
        for (int s : {s4, s6}) {
            std::string r;
            // Stops once all 43 replies are accounted for; one more receive would sit out the
            // whole time-out.
            while (early + replies.size() < size_t(on_v4 + on_v6) && udp_recv(s, &r))
                replies.push_back(r);
        }
    });
    close(s4);
    close(s6);

    auto reqs = requests();
    ASSERT_EQ(reqs.size(), size_t(on_v4 + on_v6));
    std::map<std::string, int> batch_of;
    std::map<int, int> v4_per_batch;
    int v6_batch = -1;
    for (const auto &r : reqs) {
        ASSERT_NE(r.batch, 0) << r.bytes << ": dispatched outside a log batch";
        batch_of[r.bytes] = r.batch;
        if (r.bytes.find("v4") != std::string::npos) {
            v4_per_batch[r.batch]++;
        } else {
            // -1 means that no ::1 request has been seen yet; the first one sets the batch the
            // others must share.
            EXPECT_TRUE(v6_batch == -1 || v6_batch == r.batch) << "::1 in one batch";
            v6_batch = r.batch;
        }
    }
    // The 127.0.0.1 socket: 32 in one batch, the other 8 in a later one.
    ASSERT_EQ(v4_per_batch.size(), 2u);
    // The map is ordered by batch number, so begin() is the earlier batch and rbegin() the later
    // one.
    EXPECT_EQ(v4_per_batch.begin()->second, 32);
    EXPECT_EQ(v4_per_batch.rbegin()->second, on_v4 - 32);
    // The ::1 socket's turn came before the rest of 127.0.0.1's.
    EXPECT_LT(v6_batch, v4_per_batch.rbegin()->first);
    // The last request of each batch, in dispatch order.
    std::map<int, std::string> last_of;
    // Later requests overwrite earlier ones, leaving the last request of each batch.
    for (const auto &r : reqs)
        last_of[r.batch] = r.bytes;
    // Every request answered once; none after a later batch ended.
    std::vector<std::string> all = replies;
    // Each entry pairs a reply with the number of the batch that was ending when it was found on
    // the client socket.
    for (const auto &[bytes, ending] : host().drained) {
        all.push_back(bytes);
        EXPECT_LE(batch_of[bytes], ending) << bytes << ": found when an earlier batch ended";
        // The batch's last request is dispatched just before the batch ends. Finding its reply
        // already there would mean that it left before the log lines were written.
        EXPECT_NE(last_of[ending], bytes) << bytes << ": sent before its batch's log lines";
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> sent;
    for (const auto &r : reqs)
        sent.push_back(r.bytes);
    // Both lists are sorted, so a lost reply, or a second copy read in place of another, makes
    // them differ whatever the order of arrival.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(all, sent);
}

TEST_F(LoopTest, TcpPrefixByteByByteAndBodyInPieces)
{
    setup_network();
    std::string reply;
    const std::string body = "echo, sent in several pieces";
    run_client([&] {
        int t = tcp_connect("127.0.0.1", port_);
        std::string f = frame(body);
        // The four prefix bytes go out one at a time, with pauses so that the loop is likely to
        // read them separately.
        for (size_t i = 0; i < 4; i++) {
            send_all(t, f.data() + i, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // The body has 28 bytes, so with the prefix the frame has 32 and this loop sends four
        // pieces of 7, starting at 4, 11, 18 and 25.
        for (size_t i = 4; i < f.size(); i += 7) {
            send_all(t, f.substr(i, 7));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        reply = read_to_eof(t);
        close(t);
    });
    EXPECT_EQ(reply, frame(body));
    auto reqs = requests();
    // The pieces must be joined before dispatch: one request, not one per read.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].is_tcp, 1);
    EXPECT_EQ(reqs[0].local, "127.0.0.1");
}

TEST_F(LoopTest, LargestTcpRequestIsServed)
{
    setup_network();
    // "echo" and 1048568 filler bytes make exactly 1048572, the cap named in the log line of the
    // next test.
    const std::string body = "echo" + std::string(1048572 - 4, 'z');
    std::string reply;
    run_client([&] {
        int t = tcp_connect("127.0.0.1", port_);
        // Sending on a second thread lets the client read while its megabyte goes out. The thread
        // is joined before close, so the descriptor is not closed while it may still be writing.
        std::thread writer([&] { send_all(t, frame(body)); });
        reply = read_to_eof(t);
        writer.join();
        close(t);
    });
    EXPECT_EQ(reply.size(), body.size() + 4);
    // A plain comparison keeps a failure from printing two strings of a megabyte.
    EXPECT_TRUE(reply == frame(body));
    EXPECT_EQ(host().toolong_calls, 0);
}

TEST_F(LoopTest, TooLongTcpRequestGetsTheHostErrorWithoutItsBody)
{
    setup_network();
    std::string reply;
    bool timed_out = true;
    run_client([&] {
        int t = tcp_connect("127.0.0.1", port_);
        // Only the prefix: the answer must come without the body.
        uint32_t n = htonl(1048573);
        // One byte over the cap, so together with the test above this pins the limit from both
        // sides.
        send_all(t, &n, 4);
        reply = read_to_eof(t, &timed_out);
        close(t);
    });
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(reply, frame("TOOLONG"));
    EXPECT_EQ(host().toolong_calls, 1);
    // The length alone decides: the request never reaches the dispatch.
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(log_has("wants 1048573 bytes, cap is 1048572"));
}

TEST_F(LoopTest, TooLongErrorThatCannotBeBuiltClosesTheConnection)
{
    setup_network();
    // Set before the loop runs, so the failure is in place when the prefix arrives.
    host().toolong_fails = true;
    std::string reply = "x";
    bool timed_out = true;
    run_client([&] {
        int t = tcp_connect("127.0.0.1", port_);
        // The largest value the prefix can hold; taken as a signed 32-bit number it would be -1
        // and pass below the cap.
        uint32_t n = htonl(0xFFFFFFFFu);
        send_all(t, &n, 4);
        reply = read_to_eof(t, &timed_out);
        close(t);
    });
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(log_has("error constructing KRB_ERR_FIELD_TOOLONG error!"));
}

TEST_F(LoopTest, FortySixthConnectionDropsTheOldest)
{
    setup_network();
    bool oldest_closed = false;
    int still_open = 0;
    run_client([&] {
        std::vector<int> conns;
        conns.push_back(tcp_connect("127.0.0.1", port_));
        // Connections are accepted in order: once a later one is answered,
        // the first is in.
        int probe = tcp_connect("127.0.0.1", port_);
        // The probe is read to its end and closed, so it does not count among the 46 connections
        // held open.
        send_all(probe, frame("echo probe"));
        read_to_eof(probe);
        close(probe);
        // Start times are in seconds: make the first one clearly older.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        for (int i = 1; i < 46; i++) {
            // With conns[0] this makes 46. Alternating the families shows that the limit is shared
            // by both listeners rather than kept for each.
            conns.push_back(tcp_connect(i % 2 ? "::1" : "127.0.0.1", port_));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        char c;
        // Blocks until the loop closes the connection; 0 is an orderly end of file.
        oldest_closed = recv(conns[0], &c, 1, 0) == 0;
        // The loop has accepted the 46th by now; none of the others went.
        eventually([&] { return log_has("dropping tcp fd"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (size_t i = 1; i < conns.size(); i++) {
            // EAGAIN means open with nothing to read, whereas a connection closed by the loop
            // would give 0.
            if (recv(conns[i], &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN)
                still_open++;
        }
        for (int s : conns)
            close(s);
    });
    EXPECT_TRUE(oldest_closed);
    EXPECT_EQ(still_open, 45);
    EXPECT_TRUE(log_has("too many connections"));
    int drops = 0;
    for (const auto &l : log_lines())
        drops += l.find("dropping tcp fd") != std::string::npos;
    EXPECT_EQ(drops, 1);
}

// The request keeps a reference to its socket's life record. Once that says closed, the reply is
// reported with EBADF instead of being sent, since the descriptor number may already belong to a
// reopened socket.
TEST_F(LoopTest, LateUdpReplyAfterItsSocketWasClosedIsNotSent)
{
    setup_network();
    bool got = true;
    std::string reply;
    run_client([&] {
        int s = udp_client(AF_INET, 1.5);
        // The host reopens every socket before answering.
        udp_send(s, "127.0.0.1", port_, "stale");
        got = udp_recv(s, &reply);
        close(s);
    });
    EXPECT_FALSE(got);
    // The report names the client as address/port; the port differs from run to run, so the search
    // stops at the slash.
    EXPECT_TRUE(errors_have("while sending reply to 127.0.0.1/"));
    EXPECT_TRUE(log_has("closing down fd"));
}

TEST_F(LoopTest, SecondSetupReopensTheSameSockets)
{
    setup_network();
    auto count_lines = [](const char *needle) {
        int n = 0;
        for (const auto &l : log_lines())
            n += l.find(needle) != std::string::npos;
        return n;
    };
    int opened = count_lines("listening on fd");
    ASSERT_GT(opened, 0);
    ASSERT_EQ(loop_setup_network(ctx_, nullptr, "looptest"), 0);
    // The log still holds the first setup's lines, so equal numbers closed and reopened give a
    // doubled "listening" count.
    EXPECT_EQ(count_lines("closing down fd"), opened);
    EXPECT_EQ(count_lines("listening on fd"), 2 * opened);
    std::string reply;
    run_client([&] {
        int s = udp_client(AF_INET);
        udp_send(s, "127.0.0.1", port_, "echo again");
        udp_recv(s, &reply);
        close(s);
    });
    EXPECT_EQ(reply, "echo again");
}

// A socket group per UDP address: n sockets each, of which a worker keeps one
// (the TCP listeners stay whole).
TEST_F(LoopTest, UdpGroupsOpenOneSocketPerMemberAndAWorkerKeepsItsOwn)
{
    EXPECT_EQ(loop_set_udp_group_size(0), EINVAL);
    ASSERT_EQ(loop_set_udp_group_size(3), 0);
    setup_network();
    auto count_lines = [](const std::string &needle) {
        int n = 0;
        for (const auto &l : log_lines())
            n += l.find(needle) != std::string::npos;
        return n;
    };
    std::string p = "." + std::to_string(port_);
    EXPECT_EQ(count_lines("udp 127.0.0.1" + p), 3);
    EXPECT_EQ(count_lines("udp ::1" + p), 3);
    int udp_sockets = count_lines(": udp ");
    // Three sockets per UDP address, however many addresses the machine has.
    ASSERT_EQ(udp_sockets % 3, 0);
    EXPECT_EQ(count_lines("closing down fd"), 0);

    loop_keep_udp_member(1);
    // Two of the three members of each group are closed: with 9 UDP sockets, 9 / 3 * 2 = 6.
    EXPECT_EQ(count_lines("closing down fd"), udp_sockets / 3 * 2);
    std::string reply, tcp_reply;
    run_client([&] {
        // The kept member serves every sender, over both families.
        for (int i = 0; i < 8; i++) {
            // A new socket each time brings a new sender port, so the answers do not depend on one
            // lucky sender.
            int s = udp_client(i % 2 ? AF_INET6 : AF_INET, 5);
            udp_send(s, i % 2 ? "::1" : "127.0.0.1", port_, "echo member");
            std::string r;
            if (udp_recv(s, &r))
                reply += r.substr(0, 1);
            close(s);
        }
        int t = tcp_connect("127.0.0.1", port_);
        send_all(t, frame("echo tcp"));
        tcp_reply = read_to_eof(t);
        close(t);
    });
    // Each answer adds the first letter of "echo member", so eight answers give eight letters and
    // a lost one shortens the string.
    EXPECT_EQ(reply, "eeeeeeee");
    EXPECT_EQ(tcp_reply, frame("echo tcp"));
    // Freeing the loop ends the groups.
    loop_free(ctx_);
    ctx_ = verto_new("libev", static_cast<verto_ev_type>(VERTO_EV_TYPE_IO |
                                                         VERTO_EV_TYPE_TIMEOUT));
    ASSERT_NE(ctx_, nullptr);
    setup_network();
    // Three lines from the first setup and one new one: the group size is back to a single socket
    // per address.
    EXPECT_EQ(count_lines("udp 127.0.0.1" + p), 4);
}

TEST(LoopInit, MakesTheDefaultLoopForIoTimeoutsAndSignals)
{
    verto_ctx *ctx = loop_init(0);
    ASSERT_NE(ctx, nullptr);
    int want = VERTO_EV_TYPE_IO | VERTO_EV_TYPE_TIMEOUT | VERTO_EV_TYPE_SIGNAL;
    // Masked, so a loop that supports further event types passes too.
    EXPECT_EQ(verto_get_supported_types(ctx) & want, want);
    // The default loop is the process's for good: not freed here.
}

TEST_F(LoopTest, PortSets)
{
    // Port numbers run from 0 to 65535; these lie just outside either end.
    EXPECT_EQ(loop_add_udp_port(65536), EINVAL);
    EXPECT_EQ(loop_add_udp_port(-1), EINVAL);
    EXPECT_EQ(loop_add_tcp_port(70000), EINVAL);
    EXPECT_EQ(loop_add_rpc_service(-5, 1, 1, nullptr), EINVAL);
    EXPECT_EQ(loop_add_udp_port(0), 0);
    // The same port twice: one socket per address, not two.
    EXPECT_EQ(loop_add_udp_port(port_), 0);
    EXPECT_EQ(loop_add_udp_port(port_), 0);
    // Two services may name the same port.
    EXPECT_EQ(loop_add_rpc_service(port_, 2112, 2, nullptr), 0);
    EXPECT_EQ(loop_add_rpc_service(port_, 100423, 1, nullptr), 0);
}

TEST_F(LoopTest, SamePortTwiceOpensOneSocketPerAddress)
{
    if (!private_netns())
        GTEST_SKIP() << "no private network namespace";
    // Adds UDP ports directly, because setup_network would open TCP listeners too and change the
    // count below.
    ASSERT_EQ(loop_add_udp_port(port_), 0);
    ASSERT_EQ(loop_add_udp_port(port_), 0);
    ASSERT_EQ(loop_setup_network(ctx_, nullptr, "looptest"), 0);
    // 127.0.0.1, 127.0.0.2 and ::1.
    EXPECT_TRUE(log_has("set up 3 sockets"));
}

TEST_F(LoopTest, Ipv6ListenerAloneWhenTheIpv4PortIsTaken)
{
    int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port_);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    // Occupies the IPv4 wildcard address, so that the loop's own IPv4 listener cannot have the
    // port. It must stay open until the setup is done.
    ASSERT_EQ(listen(other, 1), 0);
    ASSERT_EQ(loop_add_tcp_port(port_), 0);
    ASSERT_EQ(loop_add_udp_port(port_), 0);
    ASSERT_EQ(loop_setup_network(ctx_, nullptr, "looptest"), 0);
    close(other);
    EXPECT_TRUE(log_has("assuming IPv6 socket accepts IPv4"));
    EXPECT_TRUE(log_has("tcp ::." + std::to_string(port_)));
    EXPECT_FALSE(log_has("tcp 0.0.0.0." + std::to_string(port_)));
}

TEST_F(LoopTest, DebugTextOfKdcCommunicationBecomesLogLines)
{
    // Cleared first, so that a handler found afterwards was installed by the setup.
    riv5int_sendtokdc_debug_handler = nullptr;
    setup_network();
    ASSERT_NE(riv5int_sendtokdc_debug_handler, nullptr);
    // Text without a newline is kept back. The next call completes that line and leaves "rest"
    // waiting in turn, until a newline ends it too.
    riv5int_sendtokdc_debug_handler("sendto_kdc: ", 12);
    EXPECT_FALSE(log_has("sendto_kdc"));
    riv5int_sendtokdc_debug_handler("no reply\nrest", 13);
    EXPECT_TRUE(log_has("sendto_kdc: no reply"));
    EXPECT_FALSE(log_has("rest"));
    riv5int_sendtokdc_debug_handler("\n", 1);
    EXPECT_TRUE(log_has("rest"));
}

// Timer callback that makes verto_run return, so the forked worker ends by itself.
void stop_child_loop(verto_ctx *ctx, verto_ev *)
{
    verto_break(ctx);
}

TEST_F(LoopTest, ForkedWorkerKeepsTheListenersAfterReinitialising)
{
    setup_network();
    int idle = tcp_connect("127.0.0.1", port_);
    ASSERT_GE(idle, 0);
    // Let the loop accept the idle connection before forking.
    run_client([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The worker: only the UDP sockets and listeners carry over.
        if (verto_reinitialize(ctx_) == 0)
            _exit(3);
        // The worker serves for three seconds, which has to cover both exchanges the parent makes
        // below.
        verto_add_timeout(ctx_, VERTO_EV_FLAG_NONE, stop_child_loop, 3000);
        verto_run(ctx_);
        // _exit ends the child without running the exit handlers or the rest of the test inherited
        // from the parent.
        _exit(0);
    }
    std::string udp_reply, tcp_reply;
    int s = udp_client(AF_INET);
    // The parent is not running its loop here, so the answers can come only from the worker.
    udp_send(s, "127.0.0.1", port_, "echo from the worker");
    udp_recv(s, &udp_reply);
    close(s);
    int t = tcp_connect("::1", port_);
    send_all(t, frame("echo tcp"));
    tcp_reply = read_to_eof(t);
    close(t);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(udp_reply, "echo from the worker");
    EXPECT_EQ(tcp_reply, frame("echo tcp"));
    // The data connection accepted before the fork is the parent's alone:
    // the worker closed its copy, the parent's is still open.
    char c;
    EXPECT_TRUE(recv(idle, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN);
    close(idle);
}

TEST_F(LoopTest, InitAddr)
{
    riv5_address a{};
    riv5_fulladdr fa{&a, 0};

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(88);
    inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
    init_addr(&fa, reinterpret_cast<sockaddr *>(&sin));
    EXPECT_EQ(a.addrtype, ADDRTYPE_INET);
    EXPECT_EQ(a.length, 4u);
    // contents points into the caller's socket address, not at a copy, so that address must
    // outlive the result. make_request meets this by keeping the peer address in the same record.
    EXPECT_EQ(a.contents, reinterpret_cast<riv5_octet *>(&sin.sin_addr));
    EXPECT_EQ(fa.port, htons(88));

    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(750);
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &sin6.sin6_addr);
    init_addr(&fa, reinterpret_cast<sockaddr *>(&sin6));
    EXPECT_EQ(a.addrtype, ADDRTYPE_INET);
    EXPECT_EQ(a.length, 4u);
    // An IPv4-mapped address is reported as plain IPv4: its four bytes are the last of the
    // sixteen, from offset 12, so contents[3] is the 7 of 192.0.2.7.
    EXPECT_EQ(a.contents, sin6.sin6_addr.s6_addr + 12);
    EXPECT_EQ(a.contents[3], 7);
    EXPECT_EQ(fa.port, htons(750));

    inet_pton(AF_INET6, "2001:db8::1", &sin6.sin6_addr);
    init_addr(&fa, reinterpret_cast<sockaddr *>(&sin6));
    EXPECT_EQ(a.addrtype, ADDRTYPE_INET6);
    EXPECT_EQ(a.length, 16u);
    EXPECT_EQ(a.contents, sin6.sin6_addr.s6_addr);

    sockaddr_storage other{};
    // a and fa still hold the IPv6 result, so the values below show that a family init_addr does
    // not handle clears the old address and port.
    other.ss_family = AF_UNIX;
    init_addr(&fa, reinterpret_cast<sockaddr *>(&other));
    EXPECT_EQ(a.addrtype, -1);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(a.contents, nullptr);
    EXPECT_EQ(fa.port, 0u);
}

} // namespace
