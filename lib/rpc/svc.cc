// The server side: listening and data transports, program tables, the descriptor set, and the
// processing of received calls.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "riv5int/barrier.h"
#include "riv5int/rpc.h"
#include "svc_internal.h"
#include "xdr_internal.h"

extern "C" {
// Public set that a server loop polls. A bit is set when a transport enters g_xprts and cleared
// when its descriptor is given up.
rpc_fdset rpc_svc_fdset;
}

namespace rpc {

namespace {

constexpr int kListenBacklog = 64;
// Budget for a whole reply, not for each send, so a peer that reads slowly can't hold up the
// server much longer than this.
constexpr int kReplyWriteMs = 10000;
constexpr size_t kReadChunk = 65536;

// Owns the transports, keyed by descriptor number; erasing an entry frees the transport. No lock
// guards these tables, so callers must not use them from several threads at once.
std::unordered_map<int, std::unique_ptr<Transport>> g_xprts;
std::map<int32_t, FlavorHandler> g_flavors;
std::map<std::pair<uint32_t, uint32_t>, uint32_t> g_min_service;
rpc_auth_log_miscerr_fn g_miscerr = nullptr;
void *g_miscerr_data = nullptr;

Transport *as_transport(RPC_SVCXPRT *x) { return static_cast<Transport *>(x); }

// True when fd still names the socket the transport was made for.
bool same_socket(const Transport &t) {
    // A descriptor number can be closed and reused by other code in the process. Comparing device
    // and inode with those saved by record_identity tells the transport's own socket from a
    // newcomer under the same number.
    struct stat st;
    if (fstat(t.xp_sock, &st) != 0) return false;
    return st.st_dev == t.dev && st.st_ino == t.ino;
}

void record_identity(Transport &t) {
    struct stat st;
    if (fstat(t.xp_sock, &st) == 0) {
        t.dev = st.st_dev;
        t.ino = st.st_ino;
    }
}

// Removes the transport from the table and the descriptor set, closing its descriptor only when
// it still is the transport's own socket.
void destroy_now(Transport *t) {
    int fd = t->xp_sock;
    if (same_socket(*t)) (void)close(fd);
    RPC_FD_CLR(fd, &rpc_svc_fdset);
    auto it = g_xprts.find(fd);
    // Frees t, so callers must not touch it afterwards. The pointer comparison spares another
    // transport that has since been stored under this number.
    if (it != g_xprts.end() && it->second.get() == t) g_xprts.erase(it);
}

void destroy_transport(Transport *t) {
    // During a call, process_record and the procedure still use t, so the request is only noted
    // and done() carries it out.
    if (t->dispatching) {
        t->destroy_pending = true;
        return;
    }
    destroy_now(t);
}

// Sends the whole buffer on a non-blocking socket, waiting in poll whenever the socket is full,
// until the total time is used up.
bool write_all(Transport *t, const std::vector<char> &buf) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    size_t off = 0;
    while (off < buf.size()) {
        ssize_t n = send(t->xp_sock, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still adds up: from 1.9 s to 3.2 s gives
            // 2000 - 700 = 1300 ms.
            long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed >= kReplyWriteMs) return false;
            struct pollfd pfd = {t->xp_sock, POLLOUT, 0};
            int r = poll(&pfd, 1, static_cast<int>(kReplyWriteMs - elapsed));
            if (r < 0 && errno != EINTR) return false;
            // Both a timeout and an interrupted poll return to send; if the socket is still full,
            // the elapsed check then ends the loop.
            continue;
        }
        return false;
    }
    return true;
}

void send_simple(Call &c, Reply r) {
    r.xid = c.hdr.xid;
    // Denied replies have no verifier on the wire, so only accepted ones ask the security layer
    // for one.
    if (r.accepted) r.verf = c.sec->reply_verifier(c);
    (void)send_reply(c, r, {});
}

void deny_auth(Call &c, enum rpc_auth_stat why) {
    Reply r;
    r.accepted = false;
    r.reject_stat = RPC_AUTH_ERROR;
    r.auth_stat = why;
    send_simple(c, r);
}

void accept_error(Call &c, uint32_t stat, uint32_t low = 0, uint32_t high = 0) {
    Reply r;
    r.accept_stat = stat;
    r.low = low;
    r.high = high;
    send_simple(c, r);
}

AuthOutcome auth_none(Call &c) {
    if (!c.hdr.cred.body.empty()) {
        deny_auth(c, RPC_AUTH_BADCRED);
        return AuthOutcome::answered;
    }
    return AuthOutcome::dispatch;
}

AuthOutcome auth_sys(Call &c) {
    RPC_XDR x;
    rpc_xdrmem_create(&x, c.hdr.cred.body.data(), static_cast<unsigned int>(c.hdr.cred.body.size()),
                      RPC_XDR_DECODE);
    if (!rpc_xdr_authsys_parms(&x, &c.sys)) {
        // A failed decode may have allocated the name or the groups. rq_clntcred is not yet set to
        // c.sys, so done() won't free them a second time.
        rpc_xdr_free(riv5int::xdr_proc<rpc_xdr_authsys_parms>, &c.sys);
        deny_auth(c, RPC_AUTH_BADCRED);
        return AuthOutcome::answered;
    }
    c.req.rq_clntcred = &c.sys;
    return AuthOutcome::dispatch;
}

// The message struct borrows the credential and verifier bytes held in c.hdr, so c.hdr must
// neither change nor go away while c.msg or rq_cred is in use.
void fill_msg(Call &c) {
    c.msg.rm_xid = c.hdr.xid;
    c.msg.rm_direction = RPC_CALL;
    c.msg.cb_rpcvers = c.hdr.rpcvers;
    c.msg.cb_prog = c.hdr.prog;
    c.msg.cb_vers = c.hdr.vers;
    c.msg.cb_proc = c.hdr.proc;
    c.msg.cb_cred.oa_flavor = c.hdr.cred.flavor;
    c.msg.cb_cred.oa_base = c.hdr.cred.body.data();
    c.msg.cb_cred.oa_length = static_cast<unsigned int>(c.hdr.cred.body.size());
    c.msg.cb_verf.oa_flavor = c.hdr.verf.flavor;
    c.msg.cb_verf.oa_base = c.hdr.verf.body.data();
    c.msg.cb_verf.oa_length = static_cast<unsigned int>(c.hdr.verf.body.size());
}

// Processes one complete record received on a data transport. False when the transport was
// destroyed meanwhile (t is gone then).
bool process_record(Transport *t, const std::vector<char> &rec) {
    Call c;
    c.xprt = t;
    c.record = &rec;
    c.sec = std::make_unique<CallSecurity>();
    // Without a decodable header there is nothing reliable to answer, so the record is dropped
    // silently and the connection stays open.
    if (decode_call(rec.data(), rec.size(), &c.hdr) != DecodeResult::ok) return true;
    fill_msg(c);
    c.req.rq_prog = c.hdr.prog;
    c.req.rq_vers = c.hdr.vers;
    c.req.rq_proc = c.hdr.proc;
    c.req.rq_cred = c.msg.cb_cred;
    c.req.rq_xprt = t;

    // From here until done(), rpc_svc_getreqset skips this transport and destruction is deferred,
    // so a procedure may run the server loop or destroy its own transport.
    t->dispatching = true;
    t->call = &c;
    auto done = [&]() -> bool {
        // The security state finishes first, while the call is still intact. The call pointer is
        // then cleared, because c lives on this stack frame, and a pending destruction comes last,
        // as it frees t.
        c.sec->finish(c);
        if (c.req.rq_clntcred == &c.sys)
            rpc_xdr_free(riv5int::xdr_proc<rpc_xdr_authsys_parms>, &c.sys);
        t->call = nullptr;
        t->dispatching = false;
        if (!t->destroy_pending) return true;
        destroy_now(t);
        return false;
    };

    if (c.hdr.rpcvers != RPC_MSG_VERSION) {
        Reply r;
        r.accepted = false;
        r.reject_stat = RPC_MISMATCH_REJECT;
        // Only one RPC version is supported, so both bounds of the mismatch reply are the same.
        r.low = r.high = RPC_MSG_VERSION;
        send_simple(c, r);
        return done();
    }

    AuthOutcome outcome;
    auto fl = g_flavors.find(c.hdr.cred.flavor);
    // The two built-in flavors are tested before the table, so a handler registered under either
    // number is not consulted.
    if (c.hdr.cred.flavor == RPC_AUTH_NONE) {
        outcome = auth_none(c);
    } else if (c.hdr.cred.flavor == RPC_AUTH_SYS) {
        outcome = auth_sys(c);
    } else if (fl != g_flavors.end()) {
        outcome = fl->second(c);
    } else {
        deny_auth(c, RPC_AUTH_TOOWEAK);
        char text[64];
        snprintf(text, sizeof(text), "unsupported authentication flavor %d",
                 static_cast<int>(c.hdr.cred.flavor));
        report_miscerr(c, text);
        outcome = AuthOutcome::answered;
    }
    // The flavor handler may have replied itself, for instance to a control message, or the
    // transport may have been destroyed; in both cases no procedure runs.
    if (outcome != AuthOutcome::dispatch || t->destroy_pending) return done();

    rpc_dispatch_fn fn = nullptr;
    bool prog_known = false;
    // Reversed starting bounds, so the first matching entry sets both. With versions 1 and 2
    // registered, a call for version 3 finds no function and is answered with low 1, high 2.
    uint32_t low = UINT32_MAX, high = 0;
    if (t->progs) {
        for (const auto &[key, d] : t->progs->entries) {
            if (key.first != c.hdr.prog) continue;
            prog_known = true;
            if (key.second < low) low = key.second;
            if (key.second > high) high = key.second;
            if (key.second == c.hdr.vers) fn = d;
        }
    }
    if (!prog_known) {
        accept_error(c, RPC_PROG_UNAVAIL_ACCEPT);
    } else if (fn == nullptr) {
        accept_error(c, RPC_PROG_MISMATCH_ACCEPT, low, high);
    } else {
        fn(&c.req, t);
    }
    return done();
}

void serve_rendezvous(Transport *t) {
    // Accepts one connection per round; others still in the backlog keep the listener readable for
    // the next poll.
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int fd = accept4(t->xp_sock, reinterpret_cast<sockaddr *>(&ss), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // A larger number has no bit in the descriptor set, so the connection could never be served.
    if (fd >= RPC_FDSET_SIZE) {
        (void)close(fd);
        return;
    }
    // A transport still recorded under this number lost its socket to someone else's close.
    auto old = g_xprts.find(fd);
    if (old != g_xprts.end()) {
        // That transport is in use further up the stack and can't be freed, so the new connection
        // is given up instead.
        if (old->second->dispatching) {
            (void)close(fd);
            return;
        }
        // Only the stale entry goes; the number now names the new connection and must not be
        // closed.
        g_xprts.erase(old);
    }
    std::unique_ptr<Transport> d(riv5int::barrier_or<Transport *>(nullptr, [] { return new Transport(); }));
    if (d == nullptr) {
        (void)close(fd);
        return;
    }
    d->xp_sock = fd;
    d->rendezvous = false;
    // The table is shared, not copied: programs registered on the listener later are seen by
    // existing connections, and the table outlives the listener.
    d->progs = t->progs;
    d->peer = ss;
    record_identity(*d);
    RPC_FD_SET(fd, &rpc_svc_fdset);
    g_xprts[fd] = std::move(d);
}

void serve_data(Transport *t) {
    if (!same_socket(*t)) {
        // The descriptor was closed (and perhaps reused) behind the library's back.
        RPC_FD_CLR(t->xp_sock, &rpc_svc_fdset);
        // Nothing is closed here, since the number may already belong to someone else.
        g_xprts.erase(t->xp_sock);
        return;
    }
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    ssize_t n = read(t->xp_sock, buf.get(), kReadChunk);
    if (n < 0) {
        // Not an error: the readiness was stale or a signal arrived, and the next round tries
        // again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        if (errno == EBADF) {
            RPC_FD_CLR(t->xp_sock, &rpc_svc_fdset);
            g_xprts.erase(t->xp_sock);
            return;
        }
        destroy_now(t);
        return;
    }
    // Zero bytes means the peer has closed its side. A record over the limit also ends the
    // connection, because the assembler stays failed and can't find the next header.
    if (n == 0 || !t->records.feed(buf.get(), static_cast<size_t>(n))) {
        destroy_now(t);
        return;
    }
    std::vector<char> rec;
    // One read may complete several records or none; a partial one stays in the assembler for the
    // next read.
    while (t->records.next(&rec)) {
        bool alive = process_record(t, rec);
        rpc::zap(rec);
        // t has been freed together with its record queue, so even the loop condition must not be
        // evaluated again.
        if (!alive) return;
    }
}

}  // namespace

// A null handler removes the flavor, after which its calls are denied as unsupported.
void register_flavor(int32_t flavor, FlavorHandler h) {
    if (h == nullptr)
        g_flavors.erase(flavor);
    else
        g_flavors[flavor] = h;
}

// Sends at most one reply per call. A failed encoding leaves c.replied false, so an error reply
// can still follow; a failed write doesn't, as part of the record may already be on the wire.
bool send_reply(Call &c, const Reply &r, const std::vector<char> &body) {
    if (c.replied) return false;
    Transport *t = c.xprt;
    if (t->destroy_pending) {
        c.replied = true;
        return false;
    }
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    bool ok = encode_reply_header(&x, r) && xdr_put(&x, body.data(), body.size());
    std::span<const char> reply = riv5int::xdr_written(&x);
    // The record header keeps 31 bits for the length.
    if (!ok || reply.size() > 0x7fffffffu) {
        rpc_xdr_destroy(&x);
        return false;
    }
    c.replied = true;
    std::vector<char> framed = frame_record(reply.data(), reply.size());
    rpc_xdr_destroy(&x);
    bool sent = write_all(t, framed);
    rpc::zap(framed);
    // The stream may have stopped in the middle of a record, so the connection can't be used
    // further. During a call this only marks the transport, and t stays valid for the caller.
    if (!sent) destroy_transport(t);
    return sent;
}

uint32_t min_gss_service(uint32_t prog, uint32_t vers) {
    auto it = g_min_service.find({prog, vers});
    // A program and version without an entry accept any service, since none is the lowest.
    return it == g_min_service.end() ? static_cast<uint32_t>(rpc_gss_svc_none) : it->second;
}

void report_miscerr(Call &c, const char *text) {
    if (g_miscerr == nullptr) return;
    // The callback takes a mutable char pointer, so it gets a copy that lasts only for the
    // duration of the callback.
    std::string copy(text);
    g_miscerr(&c.req, &c.msg, copy.data(), g_miscerr_data);
}

}  // namespace rpc

using namespace rpc;

namespace {

// Null outside a call, which makes the public reply and argument functions do nothing or return
// FALSE there.
Call *current_call(RPC_SVCXPRT *x) {
    if (x == nullptr) return nullptr;
    return as_transport(x)->call;
}

}  // namespace

extern "C" {

// The two size arguments are ignored. On failure the descriptor is not closed and remains the
// caller's.
RPC_SVCXPRT *rpc_svctcp_create(int fd, unsigned int, unsigned int) {
    if (fd < 0 || fd >= RPC_FDSET_SIZE) {
        errno = EINVAL;
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    // A connection may vanish between poll and accept; a blocking listener would then stall the
    // whole server.
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return nullptr;
    int fdfl = fcntl(fd, F_GETFD);
    if (fdfl < 0 || fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0) return nullptr;
    if (listen(fd, kListenBacklog) < 0) return nullptr;
    return riv5int::barrier_or<RPC_SVCXPRT *>(
        nullptr,
        [&]() -> RPC_SVCXPRT * {
            auto t = std::make_unique<Transport>();
            t->xp_sock = fd;
            t->rendezvous = true;
            t->progs = std::make_shared<ProgramTable>();
            record_identity(*t);
            // For a listener, peer holds its own local address, which is what rpc_svc_getcaller
            // returns for it.
            socklen_t len = sizeof(t->peer);
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&t->peer), &len) != 0)
                memset(&t->peer, 0, sizeof(t->peer));
            Transport *raw = t.get();
            auto old = g_xprts.find(fd);
            if (old != g_xprts.end())
                g_xprts.erase(old);
            g_xprts[fd] = std::move(t);
            RPC_FD_SET(fd, &rpc_svc_fdset);
            return raw;
        },
        [](int err) { errno = err; });
}

rpc_bool_t rpc_svc_register(RPC_SVCXPRT *x, uint32_t prog, uint32_t vers, rpc_dispatch_fn d,
                            int protocol) {
    if (x == nullptr || d == nullptr || protocol != 0) return FALSE;
    Transport *t = as_transport(x);
    if (!t->progs) return FALSE;
    return riv5int::barrier_or<rpc_bool_t>(FALSE, [&]() -> rpc_bool_t {
        auto key = std::make_pair(prog, vers);
        auto it = t->progs->entries.find(key);
        // Repeating the same registration succeeds; a different function for a registered program
        // and version is refused and the first one stays.
        if (it != t->progs->entries.end())
            return it->second == d ? TRUE : FALSE;
        t->progs->entries[key] = d;
        return TRUE;
    });
}

void rpc_svc_getreqset(rpc_fdset *set) {
    if (set == nullptr) return;
    riv5int::barrier_void([&] {
        // The set may be rpc_svc_fdset itself, which serving changes: walk a copy.
        auto copy = std::make_unique<rpc_fdset>(*set);
        for (int w = 0; w < RPC_FDSET_SIZE / 64; w++) {
            uint64_t bits = copy->bits[w];
            while (bits != 0) {
                // Takes the lowest set bit, then clears it: word 1 holding binary 10100 gives
                // descriptors 66 and 68.
                int b = __builtin_ctzll(bits);
                bits &= bits - 1;
                int fd = w * 64 + b;
                // Looked up afresh for each bit, because serving an earlier descriptor may have
                // removed this transport.
                auto it = g_xprts.find(fd);
                if (it == g_xprts.end())
                    continue;
                Transport *t = it->second.get();
                if (t->dispatching)
                    continue;
                if (t->rendezvous)
                    serve_rendezvous(t);
                else
                    serve_data(t);
            }
        }
    });
}

void rpc_svc_destroy(RPC_SVCXPRT *x) {
    if (x == nullptr) return;
    destroy_transport(as_transport(x));
}

void rpc_svc_fd_destroy(int fd) {
    auto it = g_xprts.find(fd);
    if (it == g_xprts.end()) return;
    destroy_transport(it->second.get());
}

const struct sockaddr *rpc_svc_getcaller(RPC_SVCXPRT *x) {
    if (x == nullptr) return nullptr;
    return reinterpret_cast<const sockaddr *>(&as_transport(x)->peer);
}

// Unwraps the argument bytes according to the call's security, then decodes them with p. The plain
// bytes are wiped and freed before returning, so p must not leave pointers into them in args.
rpc_bool_t rpc_svc_getargs(RPC_SVCXPRT *x, rpc_xdrproc_t p, void *args) {
    Call *c = current_call(x);
    if (c == nullptr || p == nullptr) return FALSE;
    return riv5int::barrier_or<rpc_bool_t>(FALSE, [&]() -> rpc_bool_t {
        const std::vector<char> &rec = *c->record;
        std::vector<char> plain;
        size_t off = c->hdr.args_off;
        if (!c->sec->unwrap_args(*c, rec.data() + off, rec.size() - off, &plain)) {
            report_miscerr(*c, "gss_unwrap failed");
            return FALSE;
        }
        RPC_XDR xd;
        rpc_xdrmem_create(&xd, plain.data(), static_cast<unsigned int>(plain.size()),
                          RPC_XDR_DECODE);
        rpc_bool_t ok = p(&xd, args);
        rpc::zap(plain);
        // Releases what a partial decode allocated, so the caller need not free after FALSE.
        if (!ok)
            rpc_xdr_free(p, args);
        return ok;
    });
}

rpc_bool_t rpc_svc_freeargs(RPC_SVCXPRT *, rpc_xdrproc_t p, void *args) {
    rpc_xdr_free(p, args);
    return TRUE;
}

// Encodes the results, wraps them, then adds the verifier and sends. If encoding or wrapping
// fails, nothing has been sent and the procedure can still report an error.
rpc_bool_t rpc_svc_sendreply(RPC_SVCXPRT *x, rpc_xdrproc_t p, void *res) {
    Call *c = current_call(x);
    if (c == nullptr || c->replied || p == nullptr) return FALSE;
    return riv5int::barrier_or<rpc_bool_t>(FALSE, [&]() -> rpc_bool_t {
        RPC_XDR xe;
        rpc_xdralloc_create(&xe, RPC_XDR_ENCODE);
        if (!p(&xe, res)) {
            rpc_xdr_destroy(&xe);
            return FALSE;
        }
        std::span<const char> written = riv5int::xdr_written(&xe);
        // The span points into the stream's buffer, so the bytes are copied before the stream is
        // destroyed.
        std::vector<char> plain(written.begin(), written.end());
        rpc_xdr_destroy(&xe);
        std::vector<char> body;
        bool wrapped = c->sec->wrap_results(*c, plain, &body);
        rpc::zap(plain);
        if (!wrapped) {
            report_miscerr(*c, "gss_wrap failed");
            return FALSE;
        }
        Reply r;
        r.xid = c->hdr.xid;
        r.verf = c->sec->reply_verifier(*c);
        bool sent = send_reply(*c, r, body);
        rpc::zap(body);
        return sent ? TRUE : FALSE;
    });
}

void rpc_svcerr_weakauth(RPC_SVCXPRT *x) { rpc_svcerr_auth(x, RPC_AUTH_TOOWEAK); }

void rpc_svcerr_auth(RPC_SVCXPRT *x, enum rpc_auth_stat why) {
    Call *c = current_call(x);
    if (c == nullptr) return;
    riv5int::barrier_void([&] { deny_auth(*c, why); });
}

// Shared path of the accepted error replies. low and high reach the wire only with the program
// mismatch status.
static void svcerr_accept(RPC_SVCXPRT *x, uint32_t stat, uint32_t low, uint32_t high) {
    Call *c = current_call(x);
    if (c == nullptr) return;
    riv5int::barrier_void([&] { accept_error(*c, stat, low, high); });
}

void rpc_svcerr_noproc(RPC_SVCXPRT *x) { svcerr_accept(x, RPC_PROC_UNAVAIL_ACCEPT, 0, 0); }
void rpc_svcerr_decode(RPC_SVCXPRT *x) { svcerr_accept(x, RPC_GARBAGE_ARGS, 0, 0); }
void rpc_svcerr_systemerr(RPC_SVCXPRT *x) { svcerr_accept(x, RPC_SYSTEM_ERR, 0, 0); }
void rpc_svcerr_noprog(RPC_SVCXPRT *x) { svcerr_accept(x, RPC_PROG_UNAVAIL_ACCEPT, 0, 0); }
void rpc_svcerr_progvers(RPC_SVCXPRT *x, uint32_t low, uint32_t high) {
    svcerr_accept(x, RPC_PROG_MISMATCH_ACCEPT, low, high);
}

rpc_bool_t rpc_svcauth_gss_set_min_service(uint32_t prog, uint32_t vers,
                                           enum rpc_gss_service_t svc) {
    // The comparison relies on the enum running from none through integrity to privacy.
    if (svc < rpc_gss_svc_none || svc > rpc_gss_svc_privacy) return FALSE;
    return riv5int::barrier_or<rpc_bool_t>(FALSE, [&]() -> rpc_bool_t {
        g_min_service[{prog, vers}] = static_cast<uint32_t>(svc);
        return TRUE;
    });
}

void rpc_svcauth_gss_set_log_miscerr_func(rpc_auth_log_miscerr_fn f, void *data) {
    g_miscerr = f;
    g_miscerr_data = data;
}

}  // extern "C"

// Entry points with C linkage around the rpc functions, through which a security flavor can plug
// in its handler, send its own replies and query the minimum service.
extern "C" void riv5int_rpc_register_flavor(int32_t flavor, rpc::FlavorHandler h) {
    rpc::register_flavor(flavor, h);
}

extern "C" bool riv5int_rpc_send_reply(rpc::Call &c, const rpc::Reply &r,
                                       const std::vector<char> &body) {
    return rpc::send_reply(c, r, body);
}

extern "C" uint32_t riv5int_rpc_min_gss_service(uint32_t prog, uint32_t vers) {
    return rpc::min_gss_service(prog, vers);
}

extern "C" void riv5int_rpc_report_miscerr(rpc::Call &c, const char *text) {
    rpc::report_miscerr(c, text);
}
