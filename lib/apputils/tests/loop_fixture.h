// A test host for the network loop: a dispatch() whose behaviour is chosen
// by the first word of the request, captured log lines and error reports,
// and a fixture that runs the loop on the test's thread while a client
// thread talks to it over loopback sockets.
#ifndef APPUTILS_TESTS_LOOP_FIXTURE_H
#define APPUTILS_TESTS_LOOP_FIXTURE_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net_server.h"

namespace looptest {

// What the host saw of one dispatched request.
struct seen_request {
    std::string bytes;
    int is_tcp = -1;
    std::string local;  // numeric host of the local address, "" when null
    int peer_type = 0;
    unsigned peer_len = 0;
    uint16_t peer_port = 0;  // host order
    int batch = 0;  // number of the log batch it was dispatched in, 0 for none
};

struct host_record {
    std::mutex lock;
    std::vector<seen_request> requests;
    std::vector<std::string> log_lines;   // riv5_klog_syslog
    std::vector<std::string> errors;      // com_err reports
    std::vector<std::string> sequence;    // "reopen", "reset"
    // Peer ports (host order) as late answers found them.
    std::vector<uint16_t> late_peer_ports;
    int toolong_calls = 0;
    bool toolong_fails = false;
    // Log batches (riv5int_klog_begin_batch / end_batch): depth, the number
    // of the one under way, and how many ended.
    int batch_depth = 0;
    int batches_begun = 0;
    int batches_ended = 0;
    // Client sockets emptied whenever a batch ends, before the loop goes on:
    // what was already there, with the number of the batch that was ending.
    std::vector<int> drain_at_batch_end;
    std::vector<std::pair<std::string, int>> drained;
};
host_record &host();

std::vector<std::string> log_lines();
std::vector<std::string> errors();
std::vector<seen_request> requests();
bool log_has(const std::string &needle);
bool errors_have(const std::string &needle);
// Waits (up to ten seconds) until pred holds.
bool eventually(const std::function<bool()> &pred);

// Whether the test runs in a private network namespace with 127.0.0.2 on
// the loopback interface.
bool private_netns();
// Runs a command (through the shell) in the test's network namespace.
int run_cmd(const std::string &cmd);

// Client helpers (blocking sockets with a receive time-out).
int udp_client(int family, double timeout_s = 10);
bool udp_send(int s, const std::string &host, uint16_t port,
              const std::string &msg);
// Receives one datagram; from receives the sender's numeric host.
// false on time-out.
bool udp_recv(int s, std::string *msg, std::string *from = nullptr);
int tcp_connect(const std::string &host, uint16_t port, double timeout_s = 10);
bool send_all(int s, const void *p, size_t n);
bool send_all(int s, const std::string &m);
std::string frame(const std::string &body);
// Reads until end of file (or time-out); timed_out set when the time-out
// ended it.
std::string read_to_eof(int s, bool *timed_out = nullptr);

class LoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Opens the loop's sockets for port_ (UDP and TCP).
    void setup_network();
    // Runs the loop until the client function returns.
    void run_client(const std::function<void()> &client);

    verto_ctx *ctx_ = nullptr;
    uint16_t port_ = 0;
};

} // namespace looptest

#endif
