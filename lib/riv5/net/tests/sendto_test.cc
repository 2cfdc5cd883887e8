// The sending engine against scripted KDCs on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/riv5_err.h>
#include <riv5int/net.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes error_reply(riv5_ui_4 code) {
    riv5_error er{};
    er.error = code;
    er.stime = 1000;
    riv5_data *d = nullptr;
    EXPECT_EQ(encode_riv5_error(&er, &d), 0);
    Bytes b(reinterpret_cast<uint8_t *>(d->data), reinterpret_cast<uint8_t *>(d->data) + d->length);
    free(d->data);
    free(d);
    return b;
}

// A KDC on 127.0.0.1 with a UDP socket and a TCP listener on one port. `answer` gets each
// request and its transport and returns the replies to send (none: stay silent).
class FakeKdc {
public:
    using Answer = std::function<std::vector<Bytes>(const Bytes &, bool tcp)>;
    // With listen_tcp false, tcp_ stays -1, which loop() and the destructor take to mean that
    // there is no listener.
    explicit FakeKdc(Answer answer, bool tcp_bytewise = false, bool listen_tcp = true)
        : answer_(std::move(answer)), bytewise_(tcp_bytewise) {
        // A port free for both transports: the UDP port the system picks may be in use over
        // TCP (an outgoing connection of a test running beside this one), so try again then.
        for (int tries = 0; tries < 100; tries++) {
            udp_ = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The zeroed port lets the system choose one. getsockname() writes the choice back
            // into the same address, so the TCP bind below asks for that very number.
            bind(udp_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            socklen_t len = sizeof(a);
            getsockname(udp_, reinterpret_cast<sockaddr *>(&a), &len);
            port_ = ntohs(a.sin_port);
            if (!listen_tcp)
                break;
            tcp_ = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            if (bind(tcp_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(tcp_, 4) == 0)
                break;
            // Both sockets are given up, not just the TCP one, so that the next round asks the
            // system for a new UDP port.
            close(tcp_);
            close(udp_);
            tcp_ = udp_ = -1;
        }
        // Started last: loop() reads the sockets without a lock, so they must be final by now.
        thread_ = std::thread([this] { loop(); });
    }
    // The join comes before the closes, or loop() could poll descriptors that are already closed
    // or reused. An idle loop() sees stop_ within about 50 ms.
    ~FakeKdc() {
        stop_ = true;
        thread_.join();
        close(udp_);
        if (tcp_ >= 0)
            close(tcp_);
    }
    int port() const { return port_; }
    // Raised on the server thread before the answer is sent, so a test that holds the reply also
    // sees its request counted.
    std::atomic<int> udp_requests{0}, tcp_requests{0};

private:
    void loop() {
        while (!stop_) {
            struct pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            // Without a listener only the UDP entry is polled. The 50 ms limit is what lets an
            // idle loop look at stop_ again.
            if (poll(p, tcp_ >= 0 ? 2 : 1, 50) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                // Larger than any UDP payload, so a request is not cut short.
                Bytes buf(65536);
                struct sockaddr_storage from;
                socklen_t flen = sizeof(from);
                ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &flen);
                if (n > 0) {
                    udp_requests++;
                    buf.resize(static_cast<size_t>(n));
                    // Each reply leaves as a datagram of its own, in the order the answer function
                    // lists them.
                    for (const Bytes &r : answer_(buf, false))
                        sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
                }
            }
            if (tcp_ >= 0 && (p[1].revents & POLLIN)) {
                // One connection is served at a time and carries one request; it is closed after
                // the replies.
                int c = accept(tcp_, nullptr, nullptr);
                if (c < 0)
                    continue;
                uint8_t l[4];
                // TCP may deliver the prefix and the body in pieces, so both reads wait for the
                // full count. The prefix is big-endian: 0, 0, 0, 200 announces 200 octets.
                if (recv(c, l, 4, MSG_WAITALL) == 4) {
                    uint32_t n = static_cast<uint32_t>(l[0]) << 24 | l[1] << 16 | l[2] << 8 | l[3];
                    Bytes req(n);
                    if (recv(c, req.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n)) {
                        tcp_requests++;
                        for (const Bytes &r : answer_(req, true)) {
                            Bytes framed = r;
                            // A reply of four or more octets that starts with 0xFF is sent as it
                            // stands, which lets a test script its own length prefix. Other
                            // replies get a big-endian prefix, so 300 octets are preceded by 0, 0,
                            // 1, 44.
                            if (framed.size() < 4 || framed[0] != 0xFF) {
                                uint32_t m = static_cast<uint32_t>(r.size());
                                framed = {static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16),
                                          static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
                                framed.insert(framed.end(), r.begin(), r.end());
                            }
                            // The step is one octet or the whole reply. The pause between single
                            // octets makes it likely that the client sees partial reads.
                            // MSG_NOSIGNAL turns a client that has hung up into a failed send
                            // instead of a signal that would end the test program.
                            for (size_t i = 0; i < framed.size(); i += bytewise_ ? 1 : framed.size()) {
                                send(c, framed.data() + i, bytewise_ ? 1 : framed.size(), MSG_NOSIGNAL);
                                if (bytewise_)
                                    usleep(200);
                            }
                        }
                    }
                }
                close(c);
            }
        }
    }
    // Called on the server thread. Whatever it captures by reference must outlive this object, so
    // the tests declare their reply bytes before the FakeKdc.
    Answer answer_;
    bool bytewise_;
    int udp_ = -1, tcp_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Gives each test its own directory and library context. There is no context until configure() has
// run, so it must come before send().
class Sendto : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() fills in the X characters in place, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/riv5-nettest-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        if (ctx_)
            riv5_free_context(ctx_);
        // The handler is global; left set, it would go on collecting lines during later tests.
        riv5int_sendtokdc_debug_handler = nullptr;
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str())) {
        }
    }
    // May be called several times in one test: the old context is freed and a new one is loaded
    // from the rewritten file.
    void configure(const std::string &realm_body, const std::string &libdefaults = "") {
        if (ctx_)
            riv5_free_context(ctx_);
        std::string conf = dir_ + "/riv5.conf";
        // The stream is a temporary that closes at the end of this statement, so the whole text is
        // in the file before the context is created from it.
        std::ofstream(conf) << "[libdefaults]\n default_realm = EXAMPLE.TEST\n" << libdefaults
                            << "[realms]\n EXAMPLE.TEST = {\n" << realm_body << " }\n";
        setenv("RIV5_CONFIG", conf.c_str(), 1);
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
    }
    // Overwrites reply only on success; after an error it still holds what it held before.
    riv5_error_code send(const Bytes &msg, Bytes &reply, int *use_primary = nullptr) {
        riv5_data m{0, static_cast<unsigned int>(msg.size()),
                    const_cast<char *>(reinterpret_cast<const char *>(msg.data()))};
        // The realm is passed by length, here the 12 characters of EXAMPLE.TEST, and must name the
        // realm that configure() writes.
        riv5_data realm{0, 12, const_cast<char *>("EXAMPLE.TEST")};
        riv5_data r{};
        int primary = 0;
        riv5_error_code ret = riv5int_sendto_kdc(ctx_, &m, &realm, &r, use_primary ? use_primary : &primary,
                                                 0, nullptr, nullptr);
        if (!ret) {
            // The reply is copied out first because the next call releases the library's buffer.
            reply.assign(reinterpret_cast<uint8_t *>(r.data), reinterpret_cast<uint8_t *>(r.data) + r.length);
            riv5_free_data_contents(ctx_, &r);
        }
        return ret;
    }
    std::string kdc(int port) { return "  kdc = 127.0.0.1:" + std::to_string(port) + "\n"; }

    // A small AS-REQ-looking message (only its first octet matters to the engine).
    Bytes as_req(size_t size = 40) {
        Bytes b(size, 0);
        b[0] = 0x6A;
        return b;
    }

    std::string dir_;
    riv5_context ctx_ = nullptr;
};

// Global because the handler is a plain function that receives only the text and its length, with
// no pointer to a test object.
std::vector<std::string> debug_lines;
void collect(const void *data, size_t len) {
    debug_lines.emplace_back(static_cast<const char *>(data), len);
}

}  // namespace

TEST_F(Sendto, UdpAnswerAndDebugLines) {
    Bytes err = error_reply(25);
    FakeKdc k([&](const Bytes &, bool) { return std::vector<Bytes>{err}; });
    configure(kdc(k.port()));
    debug_lines.clear();
    riv5int_sendtokdc_debug_handler = collect;
    Bytes reply;
    ASSERT_EQ(send(as_req(), reply), 0);
    EXPECT_EQ(reply, err);
    EXPECT_EQ(k.udp_requests.load(), 1);
    ASSERT_GE(debug_lines.size(), 2u);
    // 40 is the default size of as_req().
    EXPECT_NE(debug_lines[0].find("sending 40 bytes to 127.0.0.1"), std::string::npos);
    EXPECT_NE(debug_lines[0].find("(udp)"), std::string::npos);
    EXPECT_EQ(debug_lines[0].back(), '\n');
}

TEST_F(Sendto, SilentKdcThenSecondAnswers) {
    Bytes err = error_reply(6);
    // Silent over UDP and without a TCP listener, so the reply can only come from the second
    // server.
    FakeKdc silent([](const Bytes &, bool) { return std::vector<Bytes>{}; }, false, false);
    FakeKdc good([&](const Bytes &, bool) { return std::vector<Bytes>{err}; });
    configure(kdc(silent.port()) + kdc(good.port()));
    Bytes reply;
    ASSERT_EQ(send(as_req(), reply), 0);
    EXPECT_EQ(reply, err);
    // A lower bound, because the request may be sent to the silent server more than once.
    EXPECT_GE(silent.udp_requests.load(), 1);
}

// Over UDP the server sends three junk octets and then error 52. The call must pass over the first
// and take the second as the cue to repeat the request over TCP. Only the TCP side returns error
// 25, so getting that reply shows that both steps happened.
TEST_F(Sendto, JunkIsIgnoredAndTooBigGoesTcp) {
    Bytes err = error_reply(25);
    Bytes too_big = error_reply(52);
    FakeKdc k([&](const Bytes &, bool tcp) {
        if (tcp)
            return std::vector<Bytes>{err};
        return std::vector<Bytes>{Bytes{1, 2, 3}, too_big};
    });
    configure(kdc(k.port()));
    Bytes reply;
    ASSERT_EQ(send(as_req(), reply), 0);
    EXPECT_EQ(reply, err);
    EXPECT_EQ(k.tcp_requests.load(), 1);
}

// The 200-octet request is above the configured limit of 100, so it must go to TCP without
// touching UDP. The reply comes one octet at a time, which makes the client gather both the length
// prefix and the body from many reads.
TEST_F(Sendto, TcpFirstAboveTheLimitAndBytewiseReplies) {
    Bytes err = error_reply(25);
    FakeKdc k([&](const Bytes &, bool) { return std::vector<Bytes>{err}; }, true);
    configure(kdc(k.port()), " udp_preference_limit = 100\n");
    Bytes reply;
    ASSERT_EQ(send(as_req(200), reply), 0);
    EXPECT_EQ(reply, err);
    EXPECT_EQ(k.tcp_requests.load(), 1);
    EXPECT_EQ(k.udp_requests.load(), 0);
}

TEST_F(Sendto, ReservedLengthBitEndsTheConnection) {
    // Starts with 0xFF, so the server adds no prefix: the first four octets are read as a length
    // whose top bit is set, and one octet follows.
    FakeKdc k([&](const Bytes &, bool) { return std::vector<Bytes>{Bytes{0xFF, 0, 0, 1, 0}}; });
    // The tcp/ prefix keeps the exchange off UDP, where these octets would not be read as a
    // length.
    configure("  kdc = tcp/127.0.0.1:" + std::to_string(k.port()) + "\n");
    Bytes reply;
    EXPECT_EQ(send(as_req(), reply), RIV5_MSG_TOO_BIG);
}

TEST_F(Sendto, LocateFailures) {
    // The realm exists but lists no KDC, which is reported differently from a KDC whose name does
    // not resolve, as in the next case.
    configure("  admin_server = 127.0.0.1\n");
    Bytes reply;
    EXPECT_EQ(send(as_req(), reply), RIV5_REALM_UNKNOWN);
    // Names under .invalid are reserved and do not resolve.
    configure("  kdc = no-such-host.invalid\n");
    EXPECT_EQ(send(as_req(), reply), RIV5_REALM_CANT_RESOLVE);
    // Nothing listening on a loopback port: refused at once rather than after every wait.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding lets the system pick a free port. The socket never listens and is closed before the
    // call, so only the number is used.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    close(s);
    configure(kdc(port));
    EXPECT_EQ(send(as_req(), reply), RIV5_KDC_UNREACH);
}

TEST_F(Sendto, LocateSyntaxAndServices) {
    configure("  kdc = udp/127.0.0.1:1088\n  kdc = [::1]:2088\n  kdc = tcp/127.0.0.2\n"
              "  admin_server = 127.0.0.3:7749\n  primary_kdc = 127.0.0.2\n");
    riv5_data realm{0, 12, const_cast<char *>("EXAMPLE.TEST")};
    riv5int_serverlist list{};
    ASSERT_EQ(riv5int_locate_server(ctx_, &realm, RIV5INT_LOCATE_KDC, 0, &list), 0);
    // A lower bound: the checks below look only at the first and last entries and do not fix how
    // many lie between.
    ASSERT_GE(list.nservers, 2u);
    EXPECT_EQ(list.servers[0].socktype, SOCK_DGRAM);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&list.servers[0].addr)->sin_port), 1088);
    const riv5int_server &last = list.servers[list.nservers - 1];
    EXPECT_EQ(last.socktype, SOCK_STREAM);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(&last.addr)->sin_port), 88);
    EXPECT_TRUE(last.primary);
    EXPECT_FALSE(list.servers[0].primary);
    riv5int_free_serverlist(&list);
    // Password service: from admin_server's host on port 464.
    ASSERT_EQ(riv5int_locate_server(ctx_, &realm, RIV5INT_LOCATE_KPASSWD, 0, &list), 0);
    ASSERT_EQ(list.nservers, 1u);
    // The 7749 given for admin_server belongs to that service and must not carry over to this one.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&list.servers[0].addr)->sin_port), 464);
    riv5int_free_serverlist(&list);
}
