/*
 * Plays the host that the network loop calls into, and supplies the client side that talks to it.
 * dispatch() records a request in the one shared host_record, then answers at once, from a timer,
 * or without a usable reply, as the request's leading word decides; the log, batch and error hooks
 * write to the same record under its lock. The client helpers block, so run_client gives the
 * client a thread of its own while the loop runs on the test's. A test goes through SetUp for a
 * fresh loop and port, setup_network to open the sockets, then run_client; TearDown frees the
 * loop.
 */
#include "loop_fixture.h"

#include <arpa/inet.h>
extern "C" {
#include <et/com_err.h>
}
#include <netdb.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <riv5/core.h>
#include <riv5/klog.h>
#include <riv5int/klog_batch.h>

namespace looptest {

host_record &host()
{
    // Built on first use and shared by the whole process, so its contents outlive a test until
    // SetUp clears them.
    static host_record r;
    return r;
}

namespace {

// Its address alone is used, as the handle given to the loop and passed back to dispatch().
int the_handle;

// Text beyond 8191 characters is cut; vsnprintf still terminates it. The caller keeps the duty to
// call va_end.
std::string vformat(const char *fmt, va_list ap)
{
    char buf[8192];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    return buf;
}

// Builds "whoami: error text message", or "whoami: message" when code is 0. The line is complete
// before the lock is taken, so the lock is held just for the append.
void capture_com_err(const char *whoami, long code, const char *fmt,
                     va_list ap)
{
    std::string line = whoami != nullptr ? whoami : "";
    line += ": ";
    if (code != 0) {
        line += error_message(code);
        line += " ";
    }
    line += vformat(fmt, ap);
    std::lock_guard<std::mutex> g(host().lock);
    host().errors.push_back(line);
}

// Both blocks come from the malloc family, so whoever takes the reply can release them with
// free(). A zero length still gets a one byte block, which keeps an empty reply distinct from a
// null one.
riv5_data *copy_reply(const char *p, size_t n)
{
    auto *d = static_cast<riv5_data *>(calloc(1, sizeof(riv5_data)));
    d->magic = 0x970EA702;
    d->length = static_cast<unsigned int>(n);
    d->data = static_cast<char *>(malloc(n == 0 ? 1 : n));
    if (n != 0)
        memcpy(d->data, p, n);
    return d;
}

// What a delayed answer needs. The request and peer are borrowed pointers, not copies, so they
// must stay valid until respond is called; that is part of what the late-answer tests check.
struct pending {
    loop_handle handle;
    riv5_data *request;
    const riv5_fulladdr *peer;
    loop_respond_fn respond;
    void *arg;
    bool reconfigure_first;
};

void answer_later(verto_ctx *ctx, verto_ev *ev)
{
    // Takes back the object that dispatch() allocated and deletes it on return.
    std::unique_ptr<pending> p(static_cast<pending *>(verto_get_private(ev)));
    if (p->reconfigure_first)
        loop_setup_network(ctx, p->handle, "looptest");
    {
        // The lock ends with this block because respond may log or report an error, and those
        // hooks take the same non-recursive mutex.
        std::lock_guard<std::mutex> g(host().lock);
        host().late_peer_ports.push_back(
            ntohs(static_cast<uint16_t>(p->peer->port)));
    }
    // The request bytes must still be there.
    p->respond(p->arg, 0, copy_reply(p->request->data, p->request->length));
}

// The data is counted, not terminated, so the length is tested before memcmp: the four bytes
// "late" do not match "later".
bool starts_with(const riv5_data *d, const char *word)
{
    size_t n = strlen(word);
    return d->length >= n && memcmp(d->data, word, n) == 0;
}

} // namespace

// Hands out a copy, so callers can walk the lines without the lock while the loop adds more.
std::vector<std::string> log_lines()
{
    std::lock_guard<std::mutex> g(host().lock);
    return host().log_lines;
}

std::vector<std::string> errors()
{
    std::lock_guard<std::mutex> g(host().lock);
    return host().errors;
}

std::vector<seen_request> requests()
{
    std::lock_guard<std::mutex> g(host().lock);
    return host().requests;
}

bool log_has(const std::string &needle)
{
    for (const auto &l : log_lines())
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

bool errors_have(const std::string &needle)
{
    for (const auto &l : errors())
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

// Polls up to 1000 times, 10 ms apart, then looks once more so that a change during the last sleep
// still counts. pred runs without the host lock and must take it itself.
bool eventually(const std::function<bool()> &pred)
{
    for (int i = 0; i < 1000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Stays set for later suites in the process, so the namespace is not made again.
static bool netns_ok = false;

bool private_netns()
{
    return netns_ok;
}

int run_cmd(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

static void set_timeout(int s, double timeout_s)
{
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(timeout_s);
    // The fraction becomes microseconds: 1.5 gives 1 second and 500000 microseconds. A time-out of
    // 0 would mean waiting forever.
    tv.tv_usec = static_cast<suseconds_t>((timeout_s - double(tv.tv_sec)) * 1e6);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Accepts numeric addresses, trying IPv4 before IPv6: "::1" fails the first inet_pton and matches
// the second. A host name gives false. The family and length stored here later choose the socket
// type and the sockaddr size.
static bool make_addr(const std::string &h, uint16_t port,
                      sockaddr_storage *ss, socklen_t *len)
{
    memset(ss, 0, sizeof(*ss));
    auto *sin = reinterpret_cast<sockaddr_in *>(ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, h.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        *len = sizeof(*sin);
        return true;
    }
    if (inet_pton(AF_INET6, h.c_str(), &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        *len = sizeof(*sin6);
        return true;
    }
    return false;
}

int udp_client(int family, double timeout_s)
{
    int s = socket(family, SOCK_DGRAM, 0);
    set_timeout(s, timeout_s);
    return s;
}

bool udp_send(int s, const std::string &h, uint16_t port,
              const std::string &msg)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!make_addr(h, port, &ss, &len))
        return false;
    return sendto(s, msg.data(), msg.size(), 0,
                  reinterpret_cast<sockaddr *>(&ss), len) ==
           ssize_t(msg.size());
}

bool udp_recv(int s, std::string *msg, std::string *from)
{
    // Larger than the biggest UDP datagram, so nothing is cut off. An empty datagram returns true
    // with an empty msg, which keeps it distinct from a time-out.
    std::string buf(70000, '\0');
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ssize_t n = recvfrom(s, buf.data(), buf.size(), 0,
                         reinterpret_cast<sockaddr *>(&ss), &len);
    if (n < 0)
        return false;
    msg->assign(buf.data(), size_t(n));
    if (from != nullptr) {
        char hbuf[NI_MAXHOST];
        getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, hbuf, sizeof(hbuf),
                    nullptr, 0, NI_NUMERICHOST);
        *from = hbuf;
    }
    return true;
}

// Returns -1 for a bad address or a failed connect; otherwise the caller owns the socket.
int tcp_connect(const std::string &h, uint16_t port, double timeout_s)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!make_addr(h, port, &ss, &len))
        return -1;
    int s = socket(ss.ss_family, SOCK_STREAM, 0);
    set_timeout(s, timeout_s);
    if (connect(s, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool send_all(int s, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        // A send may take part of the data, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a SIGPIPE
        // that would kill the test process.
        ssize_t w = send(s, c, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

bool send_all(int s, const std::string &m)
{
    return send_all(s, m.data(), m.size());
}

// Puts a 4 byte big-endian length before the body: "echo tcp" becomes 00 00 00 08 and its eight
// bytes. The explicit count of 4 is needed because the prefix contains zero bytes.
std::string frame(const std::string &body)
{
    uint32_t n = htonl(uint32_t(body.size()));
    std::string out(reinterpret_cast<const char *>(&n), 4);
    return out + body;
}

// The time-out applies to a single recv, not to the whole read. Another error, such as a reset,
// ends the read like end of file, and what arrived before is returned.
std::string read_to_eof(int s, bool *timed_out)
{
    std::string out;
    char buf[65536];
    if (timed_out != nullptr)
        *timed_out = false;
    for (;;) {
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (timed_out != nullptr &&
                (errno == EAGAIN || errno == EWOULDBLOCK))
                *timed_out = true;
            break;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

void LoopTest::SetUpTestSuite()
{
    set_com_err_hook(capture_com_err);
    // Fails without the needed privilege, and the tests then run in the ordinary namespace. In a
    // new one the loopback interface is down, hence the first command. Threads and commands
    // started later inherit the namespace.
    if (!netns_ok && unshare(CLONE_NEWNET) == 0) {
        netns_ok = run_cmd("ip link set lo up") == 0 &&
                   run_cmd("ip addr add 127.0.0.2/8 dev lo") == 0;
    }
}

void LoopTest::SetUp()
{
    {
        std::lock_guard<std::mutex> g(host().lock);
        host().requests.clear();
        host().log_lines.clear();
        host().errors.clear();
        host().sequence.clear();
        host().late_peer_ports.clear();
        host().toolong_calls = 0;
        host().toolong_fails = false;
        host().batch_depth = 0;
        host().batches_begun = 0;
        host().batches_ended = 0;
        host().drain_at_batch_end.clear();
        host().drained.clear();
    }
    // A loop of its own for every test: libverto's default loop cannot be
    // made again once freed, so loop_init (which makes that one) is tested
    // on its own.
    ctx_ = verto_new("libev", static_cast<verto_ev_type>(
                                  VERTO_EV_TYPE_IO | VERTO_EV_TYPE_TIMEOUT |
                                  VERTO_EV_TYPE_SIGNAL));
    ASSERT_NE(ctx_, nullptr);

    // A port free for both TCP and UDP on every address.
    for (int tries = 0; tries < 50 && port_ == 0; tries++) {
        // Binding to port 0 lets the kernel pick a TCP port; getsockname reads it back into a, and
        // the same number is then tried for UDP. Both sockets are closed before the loop needs the
        // port.
        int t = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        socklen_t len = sizeof(a);
        bind(t, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        getsockname(t, reinterpret_cast<sockaddr *>(&a), &len);
        int u = socket(AF_INET6, SOCK_DGRAM, 0);
        bool ok = bind(u, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(u);
        close(t);
        if (ok)
            port_ = ntohs(a.sin6_port);
    }
    ASSERT_NE(port_, 0);
}

void LoopTest::TearDown()
{
    if (ctx_ != nullptr)
        loop_free(ctx_);
    ctx_ = nullptr;
}

void LoopTest::setup_network()
{
    // The ports are registered first because loop_setup_network opens sockets for those it knows
    // by then.
    ASSERT_EQ(loop_add_udp_port(port_), 0);
    ASSERT_EQ(loop_add_tcp_port(port_), 0);
    ASSERT_EQ(loop_setup_network(ctx_, &the_handle, "looptest"), 0);
}

namespace {
// Set on the client thread and read on the loop's thread, hence atomic.
struct run_state {
    std::atomic<bool> done{false};
};
// Runs on the loop's thread every 10 ms, so verto_break is not called from the client thread.
void check_done(verto_ctx *ctx, verto_ev *ev)
{
    auto *rs = static_cast<run_state *>(verto_get_private(ev));
    if (rs->done)
        verto_break(ctx);
}
} // namespace

void LoopTest::run_client(const std::function<void()> &client)
{
    run_state rs;
    // The timer must persist, since the client may need many ticks. It points at rs on this stack
    // frame, so it is deleted before the function returns. Results the client wrote can be read
    // without a lock after the join.
    verto_ev *tick = verto_add_timeout(ctx_, VERTO_EV_FLAG_PERSIST, check_done,
                                       10);
    ASSERT_NE(tick, nullptr);
    verto_set_private(tick, &rs, nullptr);
    std::thread t([&] {
        client();
        rs.done = true;
    });
    verto_run(ctx_);
    t.join();
    verto_del(tick);
}

} // namespace looptest

using namespace looptest;

// The host side of the loop.
extern "C" {

void dispatch(loop_handle handle, struct sockaddr *local_addr,
              const riv5_fulladdr *remote_addr, riv5_data *request,
              int is_tcp, verto_ctx *vctx, loop_respond_fn respond,
              void *arg)
{
    seen_request seen;
    // Copied, because the request belongs to the loop and the record is read after it is gone.
    seen.bytes.assign(request->data, request->length);
    seen.is_tcp = is_tcp;
    if (local_addr != nullptr) {
        char hbuf[NI_MAXHOST] = "";
        socklen_t len = local_addr->sa_family == AF_INET6
                            ? sizeof(sockaddr_in6)
                            : sizeof(sockaddr_in);
        getnameinfo(local_addr, len, hbuf, sizeof(hbuf), nullptr, 0,
                    NI_NUMERICHOST);
        seen.local = hbuf;
    }
    seen.peer_type = remote_addr->address->addrtype;
    seen.peer_len = remote_addr->address->length;
    seen.peer_port = ntohs(static_cast<uint16_t>(remote_addr->port));
    {
        std::lock_guard<std::mutex> g(host().lock);
        // Batches are numbered from 1 as they begin, so the count is also the number of the open
        // one.
        seen.batch = host().batch_depth > 0 ? host().batches_begun : 0;
        host().requests.push_back(seen);
    }

    if (starts_with(request, "fail")) {
        // A reply handed over with a failure code must be freed, not sent.
        respond(arg, EPERM, copy_reply("not to be sent", 14));
    } else if (starts_with(request, "empty")) {
        respond(arg, 0, copy_reply("", 0));
    } else if (starts_with(request, "none")) {
        respond(arg, 0, nullptr);
    } else if (starts_with(request, "later") || starts_with(request, "stale")) {
        // Nothing is answered yet: the timer fires after 50 ms, and answer_later then owns p. For
        // "stale" it first sets the network up again.
        auto *p = new pending{handle, request, remote_addr, respond, arg,
                              starts_with(request, "stale")};
        verto_ev *ev = verto_add_timeout(vctx, VERTO_EV_FLAG_NONE,
                                         answer_later, 50);
        verto_set_private(ev, p, nullptr);
    } else {
        respond(arg, 0, copy_reply(request->data, request->length));
    }
}

// The call is counted even when it fails; on failure *out is left untouched.
riv5_error_code make_toolong_error(loop_handle handle, riv5_data **out)
{
    std::lock_guard<std::mutex> g(host().lock);
    host().toolong_calls++;
    if (host().toolong_fails)
        return ENOMEM;
    *out = copy_reply("TOOLONG", 7);
    return 0;
}

riv5_context get_context(loop_handle handle)
{
    return nullptr;
}

// The logging facility, captured.
void riv5_klog_syslog(int priority, const char *fmt, ...)
{
    // The priority is not recorded, so tests can match on text alone.
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(host().lock);
    host().log_lines.push_back(line);
}

void riv5int_klog_begin_batch(void)
{
    std::lock_guard<std::mutex> g(host().lock);
    // Nested batches count as one: begin, begin, end, end raises the number once.
    if (host().batch_depth++ == 0)
        host().batches_begun++;
}

void riv5int_klog_end_batch(void)
{
    std::lock_guard<std::mutex> g(host().lock);
    // An end without a begin is ignored, which keeps the depth from going negative.
    if (host().batch_depth > 0 && --host().batch_depth == 0) {
        host().batches_ended++;
        char buf[2048];
        for (int fd : host().drain_at_batch_end) {
            for (;;) {
                // Must not block, as this runs inside the loop; the read that finds nothing ends
                // the inner loop. batches_begun still names the batch that is ending.
                ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n < 0)
                    break;
                host().drained.emplace_back(std::string(buf, size_t(n)),
                                            host().batches_begun);
            }
        }
    }
}

void riv5_klog_reopen(riv5_context)
{
    std::lock_guard<std::mutex> g(host().lock);
    host().sequence.push_back("reopen");
}

} // extern "C"
