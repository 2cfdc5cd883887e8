// Signals as loop events, and reconfiguration when local addresses change.
#include <unistd.h>

#include <csignal>

#include "loop_fixture.h"

using namespace looptest;

namespace {

int reset_handle;

void record_reset(loop_handle h)
{
    std::lock_guard<std::mutex> g(host().lock);
    host().sequence.push_back(h == &reset_handle ? "reset" : "reset(wrong handle)");
}

struct timed_action {
    int sig;
};

void raise_signal(verto_ctx *ctx, verto_ev *ev)
{
    raise(static_cast<timed_action *>(verto_get_private(ev))->sig);
}

void stop_loop(verto_ctx *ctx, verto_ev *ev)
{
    *static_cast<bool *>(verto_get_private(ev)) = true;
    verto_break(ctx);
}

class SignalTest : public LoopTest {
protected:
    // Raises sig from a timer and runs the loop until it breaks; true when
    // the safety timer had to break it.
    bool raise_and_run(int sig, int stop_after_ms)
    {
        timed_action act{sig};
        bool stopped_by_timer = false;
        verto_ev *r = verto_add_timeout(ctx_, VERTO_EV_FLAG_NONE, raise_signal, 20);
        verto_set_private(r, &act, nullptr);
        verto_ev *s = verto_add_timeout(ctx_, VERTO_EV_FLAG_NONE, stop_loop,
                                        stop_after_ms);
        verto_set_private(s, &stopped_by_timer, nullptr);
        verto_run(ctx_);
        if (!stopped_by_timer)
            verto_del(s);
        return stopped_by_timer;
    }
};

TEST_F(SignalTest, HangupReopensTheLogThenResetsOnce)
{
    ASSERT_EQ(loop_setup_signals(ctx_, &reset_handle, record_reset), 0);
    EXPECT_TRUE(raise_and_run(SIGHUP, 500));
    std::lock_guard<std::mutex> g(host().lock);
    EXPECT_EQ(host().sequence, (std::vector<std::string>{"reopen", "reset"}));
}

TEST_F(SignalTest, HangupWithoutResetOnlyReopens)
{
    ASSERT_EQ(loop_setup_signals(ctx_, &reset_handle, nullptr), 0);
    EXPECT_TRUE(raise_and_run(SIGHUP, 500));
    std::lock_guard<std::mutex> g(host().lock);
    EXPECT_EQ(host().sequence, std::vector<std::string>{"reopen"});
}

TEST_F(SignalTest, StopSignalsEndTheRun)
{
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        ASSERT_EQ(loop_setup_signals(ctx_, &reset_handle, nullptr), 0);
        EXPECT_FALSE(raise_and_run(sig, 10000)) << "signal " << sig;
        loop_free(ctx_);
        ctx_ = verto_new("libev", static_cast<verto_ev_type>(0xB));
        ASSERT_NE(ctx_, nullptr);
    }
    EXPECT_TRUE(log_has("Got signal to request exit"));
}

TEST_F(SignalTest, BrokenPipeIsIgnored)
{
    ASSERT_EQ(loop_setup_signals(ctx_, &reset_handle, nullptr), 0);
    // The process survives and the loop keeps running until the timer.
    EXPECT_TRUE(raise_and_run(SIGPIPE, 300));
}

class ReconfigTest : public LoopTest {};

TEST_F(ReconfigTest, NewAddressGetsItsOwnUdpSocket)
{
    if (!private_netns())
        GTEST_SKIP() << "no private network namespace";
    ASSERT_EQ(loop_setup_routing_socket(ctx_, nullptr, "looptest"), 0);
    ASSERT_TRUE(log_has("routing socket is fd"));
    setup_network();
    const std::string listening = "udp 127.0.0.3." + std::to_string(port_);
    ASSERT_FALSE(log_has(listening));

    auto count_lines = [](const char *needle) {
        size_t n = 0;
        for (const auto &l : log_lines())
            n += l.find(needle) != std::string::npos;
        return n;
    };
    bool logged = false, answered = false, removed = false;
    std::string reply, from;
    run_client([&] {
        if (run_cmd("ip addr add 127.0.0.3/32 dev lo") != 0)
            return;
        logged = eventually([&] { return log_has(listening); });
        // Each routing message reopens every socket, so a datagram may meet
        // a socket about to be closed: retransmit like any UDP client.
        int s = udp_client(AF_INET, 1);
        for (int i = 0; i < 10 && !answered; i++) {
            udp_send(s, "127.0.0.3", port_, "echo to the new address");
            answered = udp_recv(s, &reply, &from);
        }
        close(s);
        // Taking it away again reopens the sockets without it.
        size_t before = count_lines("setting up network...");
        run_cmd("ip addr del 127.0.0.3/32 dev lo");
        removed = eventually(
            [&] { return count_lines("setting up network...") > before; });
    });
    EXPECT_TRUE(logged);
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply, "echo to the new address");
    EXPECT_EQ(from, "127.0.0.3");
    EXPECT_TRUE(removed);
    EXPECT_TRUE(log_has("closing down fd"));
}

TEST_F(ReconfigTest, NewInterfaceGetsItsOwnUdpSocket)
{
    if (!private_netns())
        GTEST_SKIP() << "no private network namespace";
    // No dummy interfaces here: a veth pair stands in for a new interface.
    // Its address is only bound, never sent to.
    if (run_cmd("ip link add nl0 type veth peer name nl1") != 0)
        GTEST_SKIP() << "cannot make a veth pair";
    ASSERT_EQ(loop_setup_routing_socket(ctx_, nullptr, "looptest"), 0);
    setup_network();
    const std::string listening = "udp 198.51.100.1." + std::to_string(port_);
    bool logged = false;
    run_client([&] {
        run_cmd("ip addr add 198.51.100.1/24 dev nl0");
        run_cmd("ip link set nl0 up");
        logged = eventually([&] { return log_has(listening); });
    });
    run_cmd("ip link del nl0");
    EXPECT_TRUE(logged);
}

} // namespace
