// The sending engine: UDP and TCP attempts in configuration order over three passes with
// growing waits, the first acceptable reply wins.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/riv5_err.h>
#include <riv5int/net.h>
#include <riv5int/barrier.h>

extern "C" {
// Sends a request to a list of servers over UDP and TCP and returns the first reply that the check
// callback accepts. run_engine turns each server into up to two Attempts, and Engine::run starts
// them one after another, polling after each start so that late replies to earlier attempts still
// count. service moves an attempt through its states, offer tests a finished reply and hands it
// over, and kill retires an attempt for good. The attempts vector must not grow once run has
// begun, since references into it are held across calls.
void (*riv5int_sendtokdc_debug_handler)(const void *data, size_t len) = nullptr;
}

namespace {

// Larger than any UDP payload can be, so recv does not truncate a datagram.
constexpr size_t kMaxUdpReply = 65536;
constexpr uint32_t kMaxTcpReply = 1024 * 1024;
constexpr int kPasses = 3;

void debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *fmt, ...) {
    if (!riv5int_sendtokdc_debug_handler)
        return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf) - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // Leaves room for the newline when the text was cut. A 600-character message is stored as 510
    // characters, the newline goes to index 510 and the handler gets 511 bytes. The newline
    // replaces the NUL, so the handler must rely on the length.
    size_t len = static_cast<size_t>(n) < sizeof(buf) - 2 ? static_cast<size_t>(n) : sizeof(buf) - 2;
    buf[len++] = '\n';
    riv5int_sendtokdc_debug_handler(buf, len);
}

std::string addr_text(const riv5int_server &s) {
    // The question marks remain in the output if getnameinfo fails, which is why its result is not
    // checked.
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<const struct sockaddr *>(&s.addr), s.addrlen, host, sizeof(host),
                port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + port;
}

// Uses the monotonic clock so that setting the system time does not stretch or cut a wait.
long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// TCP goes through Idle, Connecting, Writing and Reading; UDP goes from Idle straight to Reading,
// as start sends the datagram itself. Dead is final: start and wait both pass over such an
// attempt.
enum class State { Idle, Connecting, Writing, Reading, Dead };

struct Attempt {
    const riv5int_server *server;
    int socktype;
    int fd = -1;
    State state = State::Idle;
    std::vector<uint8_t> out;  // the bytes to send (TCP: with its length prefix)
    size_t out_pos = 0;
    std::vector<uint8_t> in;
    uint32_t want = 0;  // TCP body length once the prefix is read
    // A separate flag because a length of 0 is a possible prefix value, so want alone cannot show
    // whether the prefix was read.
    bool have_len = false;
};

struct Engine {
    riv5_context ctx;
    std::string realm;
    riv5int_build_fn build;
    void *build_data;
    riv5int_reply_check_fn check;
    void *check_data;
    std::vector<Attempt> attempts;
    riv5_error_code last_error = 0;
    // Points into the caller's server list and is valid only as long as that list is.
    const riv5int_server *answered = nullptr;

    ~Engine() {
        for (auto &a : attempts)
            if (a.fd >= 0)
                close(a.fd);
    }

    // Closes the socket and takes the attempt out of all later passes. An err of 0 means an
    // expected end and logs nothing.
    void kill(Attempt &a, int err) {
        if (err)
            debug("sendto_kdc: %s: %s", addr_text(*a.server).c_str(), strerror(err));
        if (a.fd >= 0)
            close(a.fd);
        a.fd = -1;
        a.state = State::Dead;
    }

    // Asks the build callback for the message and stores it in a.out. It runs after connect, so
    // getsockname can report the local address chosen for this server and the callback can put it
    // into the message.
    riv5_error_code make_message(Attempt &a) {
        struct sockaddr_storage local{};
        socklen_t len = sizeof(local);
        getsockname(a.fd, reinterpret_cast<struct sockaddr *>(&local), &len);
        riv5_data msg{};
        riv5_error_code ret =
            build(ctx, reinterpret_cast<struct sockaddr *>(&local), a.socktype, &msg, build_data);
        if (ret)
            return ret;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(msg.data);
        a.out.clear();
        if (a.socktype == SOCK_STREAM) {
            uint32_t n = msg.length;
            // Kerberos over TCP puts a four-byte big-endian length before each message: 300 bytes
            // give 0, 0, 1, 44. A UDP datagram carries the message alone.
            uint8_t l[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            a.out.insert(a.out.end(), l, l + 4);
        }
        a.out.insert(a.out.end(), p, p + msg.length);
        // The callback's buffer is owned here once build succeeds and is released after the copy.
        riv5_free_data_contents(ctx, &msg);
        return 0;
    }

    // Starts (first pass) or resends (UDP) one attempt.
    riv5_error_code start(Attempt &a, int pass) {
        if (a.state == State::Dead)
            return 0;
        if (a.socktype == SOCK_STREAM && a.state != State::Idle)
            return 0;  // a TCP connection is opened once
        if (a.fd < 0) {
            a.fd = socket(a.server->addr.ss_family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (a.fd < 0) {
                kill(a, errno);
                return 0;
            }
            // Connecting the UDP socket as well limits it to datagrams from this server and lets
            // the kernel report an unreachable port as an error on the socket. For TCP,
            // EINPROGRESS is the normal result on a non-blocking socket.
            int r = connect(a.fd, reinterpret_cast<const struct sockaddr *>(&a.server->addr),
                            a.server->addrlen);
            if (r < 0 && errno != EINPROGRESS) {
                kill(a, errno);
                return 0;
            }
            // Reached once per attempt, so a UDP resend in a later pass repeats the same bytes.
            riv5_error_code ret = make_message(a);
            if (ret)
                return ret;
            a.state = a.socktype == SOCK_STREAM ? State::Connecting : State::Reading;
        }
        const char *proto = a.socktype == SOCK_STREAM ? "tcp" : "udp";
        debug("sendto_kdc: realm %s: sending %zu bytes to %s (%s)", realm.c_str(),
              a.out.size() - (a.socktype == SOCK_STREAM ? 4 : 0), addr_text(*a.server).c_str(),
              proto);
        if (a.socktype == SOCK_DGRAM) {
            // A full send buffer is treated like a lost datagram: the attempt stays open and the
            // next pass sends again.
            if (send(a.fd, a.out.data(), a.out.size(), 0) < 0 && errno != EAGAIN)
                kill(a, errno);
        }
        (void)pass;
        return 0;
    }

    // Handles readiness of one attempt; true when *reply holds an accepted answer.
    bool service(Attempt &a, short revents, riv5_data *reply, bool &too_big) {
        too_big = false;
        if (a.state == State::Connecting) {
            int err = 0;
            socklen_t len = sizeof(err);
            // The outcome of a non-blocking connect is known only through SO_ERROR. If that shows
            // nothing but poll reported an error or hangup, the attempt is logged as refused.
            getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err || (revents & (POLLERR | POLLHUP))) {
                kill(a, err ? err : ECONNREFUSED);
                return false;
            }
            // Falls through on purpose: the readiness that completed the connection usually also
            // allows the first write.
            a.state = State::Writing;
        }
        if (a.state == State::Writing && (revents & POLLOUT)) {
            ssize_t n = send(a.fd, a.out.data() + a.out_pos, a.out.size() - a.out_pos, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    kill(a, errno);
                return false;
            }
            // send may take only part of the message; the next round continues at out_pos, and
            // reading starts once all bytes are out.
            a.out_pos += static_cast<size_t>(n);
            if (a.out_pos == a.out.size())
                a.state = State::Reading;
            return false;
        }
        if (a.state != State::Reading || !(revents & (POLLIN | POLLERR | POLLHUP)))
            return false;
        if (a.socktype == SOCK_DGRAM) {
            std::vector<uint8_t> buf(kMaxUdpReply);
            ssize_t n = recv(a.fd, buf.data(), buf.size(), 0);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    kill(a, errno);
                return false;
            }
            buf.resize(static_cast<size_t>(n));
            // A UDP reply that is turned down leaves the socket open, so a later datagram from the
            // same server can still be accepted.
            return offer(a, buf, reply, too_big);
        }
        uint8_t chunk[4096];
        // Until the prefix is complete, at most its missing bytes are read. After 3 bytes only 1
        // more is requested, so no body byte can land in the prefix, and a.in can be cleared once
        // the length is decoded.
        ssize_t n = recv(a.fd, chunk, a.have_len ? sizeof(chunk) : 4 - a.in.size(), 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                kill(a, errno);
            return false;
        }
        if (n == 0) {
            // The server closed the connection before the announced body was complete.
            kill(a, ECONNABORTED);
            return false;
        }
        a.in.insert(a.in.end(), chunk, chunk + n);
        if (!a.have_len) {
            if (a.in.size() < 4)
                return false;
            uint32_t len = static_cast<uint32_t>(a.in[0]) << 24 | static_cast<uint32_t>(a.in[1]) << 16 |
                           static_cast<uint32_t>(a.in[2]) << 8 | a.in[3];
            if ((len & 0x80000000u) || len > kMaxTcpReply) {
                // Kept in last_error so that run reports this cause instead of RIV5_KDC_UNREACH if
                // no other server answers.
                last_error = RIV5_MSG_TOO_BIG;
                kill(a, EMSGSIZE);
                return false;
            }
            a.want = len;
            a.have_len = true;
            a.in.clear();
        }
        // More bytes than the prefix announced is a protocol error. Fewer only means waiting for
        // the next round, and a length of 0 goes on to offer at once.
        if (a.in.size() > a.want) {
            kill(a, EPROTO);
            return false;
        }
        if (a.in.size() < a.want)
            return false;
        std::vector<uint8_t> body;
        body.swap(a.in);
        bool ok = offer(a, body, reply, too_big);
        if (!ok)
            kill(a, 0);  // one request per connection
        return ok;
    }

    // Decides whether a complete message is the answer. On true, reply owns a malloc'ed copy and
    // answered names the server; on false, reply is untouched and the engine keeps waiting.
    bool offer(Attempt &a, const std::vector<uint8_t> &bytes, riv5_data *reply, bool &too_big) {
        debug("sendto_kdc: received %zu bytes from %s", bytes.size(), addr_text(*a.server).c_str());
        riv5_data d{0, static_cast<unsigned int>(bytes.size()),
                    const_cast<char *>(reinterpret_cast<const char *>(bytes.data()))};
        // Only UDP is examined for this error, since TCP is the remedy for it. It is caught before
        // check, which might accept it as an ordinary error reply.
        if (a.socktype == SOCK_DGRAM && riv5_is_krb_error(&d)) {
            riv5_error *er = nullptr;
            if (!decode_riv5_error(&d, &er)) {
                too_big = er->error == 52;  // KRB_ERR_RESPONSE_TOO_BIG
                riv5_free_error(ctx, er);
                if (too_big)
                    return false;
            }
        }
        if (check(ctx, &d, check_data))
            return false;
        // The extra byte holds a NUL that is not counted in length. A failed allocation is
        // remembered in last_error but does not stop the run.
        reply->data = static_cast<char *>(malloc(bytes.size() + 1));
        if (!reply->data) {
            last_error = ENOMEM;
            return false;
        }
        memcpy(reply->data, bytes.data(), bytes.size());
        reply->data[bytes.size()] = '\0';
        reply->length = static_cast<unsigned int>(bytes.size());
        answered = a.server;
        return true;
    }

    // Waits up to `ms` for any reply; true when one was accepted.
    bool wait(long long ms, riv5_data *reply) {
        long long deadline = now_ms() + ms;
        for (;;) {
            // Rebuilt each round because states change what to poll for, and sockets may have been
            // closed or opened meanwhile. Skipped attempts make positions differ, so idx maps each
            // poll entry back to its attempt.
            std::vector<struct pollfd> pfds;
            std::vector<size_t> idx;
            for (size_t i = 0; i < attempts.size(); i++) {
                Attempt &a = attempts[i];
                if (a.fd < 0 || a.state == State::Dead || a.state == State::Idle)
                    continue;
                short ev = a.state == State::Reading ? POLLIN : POLLOUT;
                pfds.push_back({a.fd, ev, 0});
                idx.push_back(i);
            }
            // With no open socket there is nothing to wait for, so the next attempt starts without
            // delay.
            if (pfds.empty())
                return false;
            // Recomputed each round, so interruptions and rejected replies do not extend the total
            // wait.
            long long left = deadline - now_ms();
            if (left <= 0)
                return false;
            int r = poll(pfds.data(), pfds.size(), static_cast<int>(left));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (r == 0)
                return false;
            for (size_t k = 0; k < pfds.size(); k++) {
                if (!pfds[k].revents)
                    continue;
                Attempt &a = attempts[idx[k]];
                bool too_big = false;
                if (service(a, pfds[k].revents, reply, too_big))
                    return true;
                if (too_big) {
                    // Ask the same address over TCP at once.
                    for (auto &b : attempts)
                        if (b.server == a.server && b.socktype == SOCK_STREAM &&
                            b.state == State::Idle) {
                            start(b, 1);
                            break;
                        }
                    // The UDP attempt ends even if no idle TCP attempt exists for this server,
                    // because a resend would draw the same error.
                    kill(a, 0);
                }
            }
        }
    }

    bool all_dead() const {
        for (const auto &a : attempts)
            if (a.state != State::Dead)
                return false;
        return true;
    }

    riv5_error_code run(riv5_data *reply) {
        for (int pass = 1; pass <= kPasses; pass++) {
            // The wait after each start is 1, 2 and then 4 seconds. One silent server with both
            // transports, whose sockets stay open, takes 2 + 4 + 8 = 14 seconds in all.
            long long wait_ms = 1000LL << (pass - 1);
            for (auto &a : attempts) {
                riv5_error_code ret = start(a, pass);
                if (ret)
                    return ret;
                // Waits also when start had nothing to do, as for a TCP attempt in a later pass,
                // which gives slow connections more time.
                if (wait(wait_ms, reply))
                    return 0;
                if (all_dead())
                    break;
            }
            if (all_dead())
                break;
        }
        debug("sendto_kdc: no reply from realm %s", realm.c_str());
        return last_error ? last_error : RIV5_KDC_UNREACH;
    }

};

// Accepts an error reply to any request, and otherwise only the reply type that fits it. The data
// argument must be the request. A nonzero result makes offer discard the message.
riv5_error_code default_check(riv5_context, const riv5_data *reply, void *data) {
    const riv5_data *request = static_cast<const riv5_data *>(data);
    if (riv5_is_krb_error(reply))
        return 0;
    if (riv5_is_as_req(request) && riv5_is_as_rep(reply))
        return 0;
    if (riv5_is_tgs_req(request) && riv5_is_tgs_rep(reply))
        return 0;
    return RIV5KRB_AP_ERR_MSG_TYPE;
}

riv5_error_code same_message(riv5_context ctx, const struct sockaddr *, int, riv5_data *message,
                             void *data) {
    riv5_data *copy = nullptr;
    riv5_error_code ret = riv5_copy_data(ctx, static_cast<const riv5_data *>(data), &copy);
    if (ret)
        return ret;
    *message = *copy;
    free(copy);
    return 0;
}

riv5_error_code run_engine(riv5_context ctx, const std::string &realm,
                           const riv5int_serverlist *servers, bool tcp_first, bool no_udp,
                           riv5int_build_fn build, void *build_data, riv5int_reply_check_fn check,
                           void *check_data, riv5_data *reply, const riv5int_server **answered) {
    // The initialisers follow the order of Engine's fields, so reordering those fields means
    // changing this line too.
    Engine e{ctx, realm, build, build_data, check, check_data, {}, 0, nullptr};
    for (size_t i = 0; i < servers->nservers; i++) {
        const riv5int_server *s = &servers->servers[i];
        // The preferred transport comes first for each server, but both transports of one server
        // are tried before the next server. A socktype of 0 yields two attempts, a fixed one
        // yields one.
        int order[2] = {tcp_first ? SOCK_STREAM : SOCK_DGRAM, tcp_first ? SOCK_DGRAM : SOCK_STREAM};
        for (int t : order) {
            if (s->socktype && s->socktype != t)
                continue;
            if (no_udp && t == SOCK_DGRAM)
                continue;
            Attempt a;
            a.server = s;
            a.socktype = t;
            e.attempts.push_back(std::move(a));
        }
    }
    if (e.attempts.empty())
        return RIV5_KDC_UNREACH;
    riv5_error_code ret = e.run(reply);
    if (!ret && answered)
        *answered = e.answered;
    return ret;
}

}  // namespace

extern "C" {

riv5_error_code riv5int_sendto_server(riv5_context ctx, const riv5int_serverlist *servers,
                                      riv5int_build_fn build, void *build_data,
                                      riv5int_reply_check_fn check, void *check_data,
                                      riv5_data *reply) {
    if (!servers || !build || !check || !reply)
        return EINVAL;
    // Cleared first, so the caller finds no stale data in reply after a failure.
    reply->length = 0;
    reply->data = nullptr;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        return run_engine(ctx, "", servers, false, false, build, build_data, check, check_data,
                          reply, nullptr);
    });
}

riv5_error_code riv5int_sendto_kdc(riv5_context ctx, const riv5_data *message,
                                   const riv5_data *realm, riv5_data *reply, int *use_primary,
                                   int no_udp, riv5int_reply_check_fn check, void *check_data) {
    if (!message || !realm || !reply)
        return EINVAL;
    reply->length = 0;
    reply->data = nullptr;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        std::string r(realm->data ? realm->data : "", realm->length);
        riv5int_serverlist list{};
        // use_primary works both ways: a nonzero value on entry restricts the lookup to primary
        // servers, and on success it is overwritten with whether the answering server is one.
        int svc = (use_primary && *use_primary) ? RIV5INT_LOCATE_PRIMARY_KDC : RIV5INT_LOCATE_KDC;
        riv5_error_code ret = riv5int_locate_server(ctx, realm, svc, 0, &list);
        if (ret)
            return ret;
        int limit = 1465;
        int v = 0;
        if (!riv5int_libdefault_integer(ctx, realm, "udp_preference_limit", &v) && v > 0)
            limit = v;
        // The limit changes only the order. At the default, 1465 bytes still try UDP first and
        // 1466 try TCP first; the other transport remains as fallback unless no_udp is set.
        bool tcp_first = message->length > static_cast<unsigned int>(limit);
        const riv5int_server *answered = nullptr;
        if (!check) {
            check = default_check;
            // The default check needs the request, so any check_data passed without a check is
            // replaced.
            check_data = const_cast<riv5_data *>(message);
        }
        ret = run_engine(ctx, r, &list, tcp_first, no_udp, same_message,
                         const_cast<riv5_data *>(message), check, check_data, reply, &answered);
        // Has to come before the list is freed, because answered points into it.
        if (!ret && use_primary)
            *use_primary = answered && answered->primary;
        riv5int_free_serverlist(&list);
        if (ret == RIV5_KDC_UNREACH)
            riv5_set_error_message(ctx, ret, "Cannot contact any KDC for realm \"%s\"", r.c_str());
        return ret;
    });
}

}  // extern "C"
