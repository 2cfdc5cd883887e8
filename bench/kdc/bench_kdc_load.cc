// bench_kdc_load: a UDP load generator for ticketsrvd (and for the echo server that gives the
// transport ceiling). It keeps a fixed number of requests in flight, one UDP socket per
// request slot so that every reply belongs to a known request, checks every reply, and prints
// one line of key=value figures:
//
//   kind=as ok=... errors=... timeouts=... reprocessed=... seconds=... rate=... p50_us=... p99_us=... errs=...
//
// Options:
//   -p PORT       target port on 127.0.0.1 (required)
//   -k KIND       echo | as | as-ts | tgs | lookaside (default as)
//   -n COUNT      requests to complete (default 10000)
//   -c SLOTS      requests in flight per thread (default 32)
//   -t THREADS    sending threads (default 1)
//   -r REALM      realm (default: the configuration's default realm)
//   -u USERS      users in the realm (default 10000)
//   -s SERVICES   services in the realm (default 100)
//   -T SECONDS    reply timeout per request (default 2)
//   -L SECONDS    overall time limit (default 600)
//
// Kinds: "as" sends AS-REQs without pre-authentication for the users that need none; "as-ts"
// sends AS-REQs with an encrypted timestamp for the users that require pre-authentication;
// "tgs" gets one ticket-granting ticket per slot and sends TGS-REQs for the services;
// "lookaside" primes one AS request per slot and then sends byte-identical retransmissions
// of it, which the KDC answers from its lookaside cache; "echo" sends AS-REQ bytes and expects
// them back unchanged. Every reply is checked: decrypted with the expected key, its nonce,
// client and server compared with the request's (for lookaside hits: the bytes of a reply
// already checked; for echo: the bytes sent).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <riv5/core.h>

#include "kdc_msgs.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { echo, as, as_ts, tgs, lookaside };

struct Options {
    int port = 0;
    Kind kind = Kind::as;
    const char *kind_name = "as";
    long count = 10000;
    int slots = 32;
    int threads = 1;
    std::string realm;
    unsigned users = 10000;
    unsigned services = 100;
    double timeout = 2.0;
    double limit = 600.0;
};

struct Slot {
    int fd = -1;
    bool busy = false;
    Clock::time_point sent;
    std::string request;
    unsigned user = 0;
    unsigned service = 0;
    riv5_int32 nonce = 0;
    bench::Tgt tgt;                   // tgs
    std::vector<std::string> known;   // lookaside: replies already checked
};

// Per-thread results, merged at the end.
struct Result {
    long ok = 0;
    long errors = 0;
    long timeouts = 0;
    long reprocessed = 0;
    std::vector<uint32_t> latencies_us;
    std::map<std::string, long> error_kinds;
    Clock::time_point first{Clock::time_point::max()};
    Clock::time_point last{Clock::time_point::min()};
    std::string fatal;
};

const Options *opts;
std::atomic<bool> stop_all{false};

int open_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(opts->port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    return fd;
}

// One synchronous exchange on a fresh socket, for priming (lookaside) and TGTs (tgs).
bool exchange(const std::string &req, std::string &reply)
{
    int fd = open_socket();
    static thread_local char buf[65536];
    bool got = false;
    for (int attempt = 0; attempt < 3 && !got; attempt++) {
        if (send(fd, req.data(), req.size(), 0) < 0)
            break;
        auto deadline = Clock::now() + std::chrono::duration<double>(opts->timeout);
        while (Clock::now() < deadline) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n >= 0) {
                reply.assign(buf, static_cast<size_t>(n));
                got = true;
                break;
            }
            usleep(200);
        }
    }
    close(fd);
    return got;
}

class Worker {
public:
    Worker(int index, long quota, Result &res)
        : index_(index), quota_(quota), res_(res), client_(opts->realm), rng_(std::random_device{}() + index)
    {
    }

    void run();

private:
    unsigned next_user(bool preauth);
    void issue(Slot &s);
    void complete(Slot &s, const std::string &reply);
    void prime(Slot &s);
    void fail(const std::string &what)
    {
        res_.errors++;
        res_.error_kinds[what]++;
    }

    int index_;
    long quota_;
    long issued_ = 0;
    long done_ = 0;
    Result &res_;
    bench::Client client_;
    std::mt19937 rng_;
    unsigned user_cursor_ = 0;
    unsigned service_cursor_ = 0;
    std::vector<Slot> slots_;
};

// Users are spread over the threads: thread i starts at its own offset and walks the users of
// the wanted kind (odd indexes need pre-authentication, even ones do not).
unsigned Worker::next_user(bool preauth)
{
    unsigned half = std::max(1u, opts->users / 2);
    unsigned k = (user_cursor_++ + static_cast<unsigned>(index_) * (half / opts->threads + 1)) % half;
    return 2 * k + (preauth ? 1 : 0);
}

void Worker::prime(Slot &s)
{
    std::string reply;
    if (opts->kind == Kind::echo) {
        s.user = next_user(false);
        if (client_.make_as_req(s.user, false, 1, s.request) != 0)
            throw std::runtime_error("cannot build a request");
    } else if (opts->kind == Kind::lookaside) {
        s.user = next_user(false);
        s.nonce = static_cast<riv5_int32>(rng_() & 0x7fffffff);
        if (client_.make_as_req(s.user, false, s.nonce, s.request) != 0)
            throw std::runtime_error("cannot build a request");
        if (!exchange(s.request, reply))
            throw std::runtime_error("no answer to a priming AS request");
        bench::Outcome o = client_.check_as_rep(s.user, s.nonce, reply);
        if (!o.ok)
            throw std::runtime_error(std::string("priming AS request failed: ") + o.what +
                                     (o.krb_error >= 0 ? " " + std::to_string(o.krb_error) : ""));
        s.known.push_back(reply);
    } else if (opts->kind == Kind::tgs) {
        unsigned user = next_user(false);
        riv5_int32 nonce = static_cast<riv5_int32>(rng_() & 0x7fffffff);
        std::string req;
        if (client_.make_as_req(user, false, nonce, req) != 0)
            throw std::runtime_error("cannot build a request");
        if (!exchange(req, reply))
            throw std::runtime_error("no answer to the AS request for a TGT");
        bench::Outcome o = client_.check_as_rep(user, nonce, reply, &s.tgt);
        if (!o.ok)
            throw std::runtime_error(std::string("AS request for a TGT failed: ") + o.what);
        std::string probe;
        if (client_.make_tgs_req(s.tgt, 0, 1, probe) != 0)
            throw std::runtime_error("cannot build a TGS request");
        if (const char *bad = client_.self_check_tgs_req(s.tgt, probe))
            throw std::runtime_error(std::string("TGS request reads back wrong: ") + bad);
    }
}

void Worker::issue(Slot &s)
{
    switch (opts->kind) {
    case Kind::echo:
    case Kind::lookaside:
        break;  // the same bytes again
    case Kind::as:
    case Kind::as_ts: {
        bool ts = opts->kind == Kind::as_ts;
        s.user = next_user(ts);
        s.nonce = static_cast<riv5_int32>(rng_() & 0x7fffffff);
        if (client_.make_as_req(s.user, ts, s.nonce, s.request) != 0)
            throw std::runtime_error("cannot build an AS request");
        break;
    }
    case Kind::tgs:
        s.service = service_cursor_++ % std::max(1u, opts->services);
        s.nonce = static_cast<riv5_int32>(rng_() & 0x7fffffff);
        if (client_.make_tgs_req(s.tgt, s.service, s.nonce, s.request) != 0)
            throw std::runtime_error("cannot build a TGS request");
        break;
    }
    s.sent = Clock::now();
    res_.first = std::min(res_.first, s.sent);
    s.busy = true;
    issued_++;
    if (send(s.fd, s.request.data(), s.request.size(), 0) < 0) {
        // Counted when the slot times out.
    }
}

void Worker::complete(Slot &s, const std::string &reply)
{
    auto now = Clock::now();
    s.busy = false;
    done_++;
    bench::Outcome o;
    switch (opts->kind) {
    case Kind::echo:
        o.ok = reply == s.request;
        o.what = "echo-mismatch";
        break;
    case Kind::as:
    case Kind::as_ts:
        o = client_.check_as_rep(s.user, s.nonce, reply);
        break;
    case Kind::tgs:
        o = client_.check_tgs_rep(s.tgt, s.service, s.nonce, reply);
        break;
    case Kind::lookaside:
        if (std::find(s.known.begin(), s.known.end(), reply) != s.known.end()) {
            o.ok = true;
        } else {
            // Answered by a worker that had not seen the request yet (or after the entry
            // expired): a fresh reply, checked in full.
            o = client_.check_as_rep(s.user, s.nonce, reply);
            if (o.ok) {
                res_.reprocessed++;
                if (s.known.size() < 16)
                    s.known.push_back(reply);
            }
        }
        break;
    }
    if (o.ok) {
        res_.ok++;
        res_.latencies_us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - s.sent).count()));
        res_.last = std::max(res_.last, now);
    } else {
        fail(o.krb_error >= 0 ? "krb-error-" + std::to_string(o.krb_error) : o.what);
    }
}

void Worker::run()
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        throw std::runtime_error("epoll_create1");
    slots_.resize(static_cast<size_t>(std::min<long>(opts->slots, std::max(1L, quota_))));
    for (size_t i = 0; i < slots_.size(); i++) {
        Slot &s = slots_[i];
        prime(s);
        s.fd = open_socket();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    }
    for (Slot &s : slots_)
        if (issued_ < quota_)
            issue(s);

    const auto timeout = std::chrono::duration<double>(opts->timeout);
    const auto end_by = Clock::now() + std::chrono::duration<double>(opts->limit);
    static thread_local char buf[65536];
    epoll_event evs[256];
    auto last_scan = Clock::now();
    while (done_ < quota_ && !stop_all.load(std::memory_order_relaxed)) {
        int n = epoll_wait(ep, evs, 256, 10);
        for (int i = 0; i < n; i++) {
            Slot &s = slots_[evs[i].data.u32];
            for (;;) {
                ssize_t len = recv(s.fd, buf, sizeof(buf), 0);
                if (len < 0)
                    break;
                if (!s.busy)
                    continue;  // a late answer to a request already given up
                complete(s, std::string(buf, static_cast<size_t>(len)));
                if (issued_ < quota_)
                    issue(s);
            }
        }
        auto now = Clock::now();
        if (now - last_scan > std::chrono::milliseconds(50)) {
            last_scan = now;
            for (Slot &s : slots_) {
                if (!s.busy || now - s.sent < timeout)
                    continue;
                // Given up: a new socket, so that a late answer cannot be taken for the next one.
                s.busy = false;
                done_++;
                res_.timeouts++;
                epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
                close(s.fd);
                s.fd = open_socket();
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = static_cast<uint32_t>(&s - slots_.data());
                epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
                if (issued_ < quota_)
                    issue(s);
            }
            // Nothing answers at all (a road the KDC does not serve): stop early.
            if (res_.ok == 0 && res_.errors == 0 &&
                res_.timeouts >= 2 * static_cast<long>(slots_.size()))
                break;
            if (now > end_by) {
                res_.fatal = "time limit reached";
                break;
            }
        }
    }
    for (Slot &s : slots_) {
        if (s.fd >= 0)
            close(s.fd);
        client_.free_tgt(s.tgt);
    }
    close(ep);
}

bool parse_kind(const char *s, Kind &k)
{
    static const std::pair<const char *, Kind> kinds[] = {{"echo", Kind::echo},
                                                          {"as", Kind::as},
                                                          {"as-ts", Kind::as_ts},
                                                          {"tgs", Kind::tgs},
                                                          {"lookaside", Kind::lookaside}};
    for (auto &[name, kind] : kinds)
        if (std::strcmp(name, s) == 0) {
            k = kind;
            return true;
        }
    return false;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: bench_kdc_load -p PORT [-k echo|as|as-ts|tgs|lookaside] [-n COUNT] "
                         "[-c SLOTS] [-t THREADS] [-r REALM] [-u USERS] [-s SERVICES] "
                         "[-T TIMEOUT] [-L LIMIT]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    static Options o;
    int c;
    while ((c = getopt(argc, argv, "p:k:n:c:t:r:u:s:T:L:")) != -1) {
        switch (c) {
        case 'p': o.port = std::atoi(optarg); break;
        case 'k':
            if (!parse_kind(optarg, o.kind))
                usage();
            o.kind_name = optarg;
            break;
        case 'n': o.count = std::atol(optarg); break;
        case 'c': o.slots = std::max(1, std::atoi(optarg)); break;
        case 't': o.threads = std::max(1, std::atoi(optarg)); break;
        case 'r': o.realm = optarg; break;
        case 'u': o.users = static_cast<unsigned>(std::atoi(optarg)); break;
        case 's': o.services = static_cast<unsigned>(std::atoi(optarg)); break;
        case 'T': o.timeout = std::atof(optarg); break;
        case 'L': o.limit = std::atof(optarg); break;
        default: usage();
        }
    }
    if (o.port <= 0 || o.port > 65535 || o.count <= 0 || optind != argc)
        usage();
    if (o.realm.empty()) {
        riv5_context ctx = nullptr;
        char *realm = nullptr;
        if (riv5_init_context(&ctx) != 0 || riv5_get_default_realm(ctx, &realm) != 0) {
            std::fprintf(stderr, "bench_kdc_load: no realm given and no default realm\n");
            return 1;
        }
        o.realm = realm;
        riv5_free_default_realm(ctx, realm);
        riv5_free_context(ctx);
    }
    opts = &o;

    std::vector<Result> results(static_cast<size_t>(o.threads));
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; i++) {
        long quota = o.count / o.threads + (i < o.count % o.threads ? 1 : 0);
        threads.emplace_back([i, quota, &results] {
            Result &r = results[static_cast<size_t>(i)];
            try {
                Worker w(i, quota, r);
                w.run();
            } catch (const std::exception &e) {
                r.fatal = e.what();
                stop_all = true;
            }
        });
    }
    for (auto &t : threads)
        t.join();

    Result all;
    for (Result &r : results) {
        all.ok += r.ok;
        all.errors += r.errors;
        all.timeouts += r.timeouts;
        all.reprocessed += r.reprocessed;
        all.latencies_us.insert(all.latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
        for (auto &[k, v] : r.error_kinds)
            all.error_kinds[k] += v;
        all.first = std::min(all.first, r.first);
        all.last = std::max(all.last, r.last);
        if (all.fatal.empty())
            all.fatal = r.fatal;
    }
    std::sort(all.latencies_us.begin(), all.latencies_us.end());
    auto pct = [&](double p) -> uint32_t {
        if (all.latencies_us.empty())
            return 0;
        size_t i = static_cast<size_t>(p * static_cast<double>(all.latencies_us.size() - 1));
        return all.latencies_us[i];
    };
    double secs = all.ok > 0 ? std::chrono::duration<double>(all.last - all.first).count() : 0.0;
    double rate = secs > 0 ? static_cast<double>(all.ok) / secs : 0.0;
    std::string errs;
    for (auto &[k, v] : all.error_kinds)
        errs += (errs.empty() ? "" : ",") + k + ":" + std::to_string(v);
    std::printf("kind=%s ok=%ld errors=%ld timeouts=%ld reprocessed=%ld seconds=%.3f rate=%.0f "
                "p50_us=%u p99_us=%u errs=%s\n",
                o.kind_name, all.ok, all.errors, all.timeouts, all.reprocessed, secs, rate,
                pct(0.50), pct(0.99), errs.empty() ? "-" : errs.c_str());
    if (!all.fatal.empty()) {
        std::fprintf(stderr, "bench_kdc_load: %s\n", all.fatal.c_str());
        return 1;
    }
    return 0;
}
