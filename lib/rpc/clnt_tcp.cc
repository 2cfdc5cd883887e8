// The TCP client: connection with a time-out, calls with xid matching, error texts.
#include <fcntl.h>
#include <libintl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "clnt_internal.h"
#include "record.h"
#include "riv5int/barrier.h"
#include "riv5int/rpc.h"
#include "xdr_internal.h"

// Runs RPC calls over one TCP stream, one at a time, each bounded by a deadline on the monotonic
// clock. rpc_clnt_call computes the deadline and hands over to do_call, which encodes the header,
// lets the attached authenticator add credential, verifier and arguments, sends the framed record
// and reads records until one carries the call's xid. Failures land in the client's err, or in the
// global rpc_createerr while there is no client yet. A transport failure marks the client broken
// for good, whereas an authentication error may lead to a refresh and one resend.
#define _(s) dgettext(RIV5_TEXT_DOMAIN, s)

extern "C" {
struct rpc_err rpc_createerr;
}

namespace {

constexpr int kConnectMs = 30000;
// 64u << 20 is 67108864 bytes, the limit handed to each client's record assembler; a reply the
// assembler refuses ends the call with EMSGSIZE.
constexpr size_t kMaxReply = 64u << 20;

// Deadlines compare values of this clock only. It is monotonic, so setting the system time neither
// shortens nor stretches a call.
long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

uint32_t initial_xid() {
    uint32_t v = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &v, sizeof(v)) != sizeof(v)) v = 0;
        close(fd);
    }
    // Zero doubles as the mark for "no random value", so a short read, a failed open and a random
    // zero all end up here.
    if (v == 0) v = static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(getpid());
    return v;
}

}  // namespace

// State of one connection. fd is closed on destruction only if own_fd is set, that is, when the
// library opened the socket itself. The struct has no destructor of its own, so whoever deletes it
// must first deal with auth and fd.
struct rpc_client {
    int fd = -1;
    bool own_fd = false;
    // Once set it is not cleared: a call that stopped halfway leaves the stream at an unknown
    // point between records.
    bool broken = false;
    uint32_t prog = 0, vers = 0;
    uint32_t xid = 0;
    RPC_AUTH *auth = nullptr;
    // Equal to auth until the caller attaches another authenticator; rpc_clnt_set_auth uses that
    // equality to tell that the old one is the library's to delete.
    RPC_AUTH *default_auth = nullptr;  // the AUTH_NONE made at creation
    rpc_err err{};
    std::string errtext;
    rpc::RecordAssembler records{kMaxReply};
};

namespace {

// Sends the whole buffer or fails with errno set. The socket is expected to be non-blocking, so a
// full send buffer shows up as EAGAIN and the wait happens in poll, where the deadline can be
// applied.
bool send_all(int fd, const std::vector<char> &buf, long deadline) {
    size_t off = 0;
    while (off < buf.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it the process would get
        // SIGPIPE.
        ssize_t n = send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            long left = deadline - now_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n == 0) errno = EPIPE;
        return false;
    }
    return true;
}

// Reads until a complete record is available. 0 ok, else the failing status.
enum rpc_clnt_stat recv_record(rpc_client *c, std::vector<char> *rec, long deadline) {
    std::vector<char> buf(65536);
    // The assembler is asked before the socket, because an earlier read may have brought in more
    // than one record and poll would not report bytes already taken.
    while (!c->records.next(rec)) {
        long left = deadline - now_ms();
        if (left <= 0) return RPC_TIMEDOUT;
        struct pollfd p = {c->fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            c->err.re_errno = errno;
            return RPC_CANTRECV;
        }
        if (r == 0) return RPC_TIMEDOUT;
        ssize_t n = read(c->fd, buf.data(), buf.size());
        if (n < 0) {
            // Readiness from poll can be spurious, so EAGAIN goes back to waiting under the same
            // deadline.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            c->err.re_errno = errno;
            return RPC_CANTRECV;
        }
        if (n == 0) {
            c->err.re_errno = ECONNRESET;
            return RPC_CANTRECV;
        }
        if (!c->records.feed(buf.data(), static_cast<size_t>(n))) {
            c->err.re_errno = EMSGSIZE;
            return RPC_CANTRECV;
        }
    }
    return RPC_SUCCESS;
}

// Whether a wire value is one of the authentication statuses; any other is a reply we cannot
// decode, never a value forced into the enumeration.
bool known_auth_stat(uint32_t v) {
    return v <= RPC_AUTH_FAILED || v == RPCSEC_GSS_CREDPROBLEM || v == RPCSEC_GSS_CTXPROBLEM;
}

enum rpc_clnt_stat do_call(rpc_client *c, uint32_t proc, rpc_xdrproc_t xargs, void *args,
                           rpc_xdrproc_t xres, void *res, long deadline) {
    // Nothing more can be framed reliably on a broken stream, so later calls fail here without
    // touching the socket.
    if (c->broken) return RPC_CANTSEND;
    // Each attempt gets its own xid, including the resend after a refresh, so a late reply to the
    // first attempt is not taken for the second.
    uint32_t xid = ++c->xid;
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    // The order is fixed by the wire format and by the authenticator: marshal may compute its
    // verifier over the header already in the stream, and wrap_args may rely on state that marshal
    // set for this call. The && chain stops at the first failure.
    bool ok = rpc::xdr_put_u32(&x, xid) && rpc::xdr_put_u32(&x, RPC_CALL) &&
              rpc::xdr_put_u32(&x, RPC_MSG_VERSION) && rpc::xdr_put_u32(&x, c->prog) &&
              rpc::xdr_put_u32(&x, c->vers) && rpc::xdr_put_u32(&x, proc) &&
              c->auth->marshal(&x) && c->auth->wrap_args(&x, xargs, args);
    std::span<const char> call = riv5int::xdr_written(&x);
    // A record-marking fragment header keeps 31 bits for the length, hence the 0x7fffffff ceiling.
    if (!ok || call.size() > 0x7fffffffu) {
        rpc_xdr_destroy(&x);
        return RPC_CANTENCODEARGS;
    }
    std::vector<char> framed = rpc::frame_record(call.data(), call.size());
    rpc_xdr_destroy(&x);
    bool sent = send_all(c->fd, framed, deadline);
    // The framed copy holds the arguments too, so it is wiped whether or not the send worked.
    rpc::zap(framed);
    if (!sent) {
        c->err.re_errno = errno;
        // Part of the record may already be out, and a further call would be read by the server as
        // the rest of it.
        c->broken = true;
        return errno == ETIMEDOUT ? RPC_TIMEDOUT : RPC_CANTSEND;
    }
    for (;;) {
        std::vector<char> rec;
        enum rpc_clnt_stat st = recv_record(c, &rec, deadline);
        if (st != RPC_SUCCESS) {
            // This covers time-outs as well: a reply may be half read, so the connection is given
            // up instead of resynchronised.
            c->broken = true;
            return st;
        }
        RPC_XDR d;
        rpc_xdrmem_create(&d, rec.data(), static_cast<unsigned int>(rec.size()), RPC_XDR_DECODE);
        rpc::Reply r;
        if (!rpc::decode_reply_header(&d, &r)) {
            // Eight bytes hold the xid and the message type. A bad reply that still bears our xid
            // ends the call; any other undecodable record is skipped and the wait goes on.
            if (rec.size() >= 8 && r.xid == xid) {
                rpc::zap(rec);
                return RPC_CANTDECODERES;
            }
            continue;
        }
        // A reply to some other call is dropped. The deadline stays as it was, so a stream of such
        // records cannot prolong the call.
        if (r.xid != xid) continue;
        enum rpc_clnt_stat result = RPC_SUCCESS;
        if (!r.accepted) {
            if (r.reject_stat == RPC_MISMATCH_REJECT) {
                c->err.re_low = r.low;
                c->err.re_high = r.high;
                result = RPC_VERSMISMATCH;
            } else if (!known_auth_stat(r.auth_stat)) {
                result = RPC_CANTDECODERES;
            } else {
                c->err.re_why = static_cast<enum rpc_auth_stat>(r.auth_stat);
                result = RPC_AUTHERROR;
            }
        } else if (r.accept_stat != RPC_SUCCESS_ACCEPTED) {
            switch (r.accept_stat) {
            case RPC_PROG_UNAVAIL_ACCEPT: result = RPC_PROGUNAVAIL; break;
            case RPC_PROG_MISMATCH_ACCEPT:
                c->err.re_low = r.low;
                c->err.re_high = r.high;
                result = RPC_PROGVERSMISMATCH;
                break;
            case RPC_PROC_UNAVAIL_ACCEPT: result = RPC_PROCUNAVAIL; break;
            case RPC_GARBAGE_ARGS: result = RPC_CANTDECODEARGS; break;
            default: result = RPC_SYSTEMERROR; break;
            }
        } else if (!c->auth->validate(r.verf)) {
            c->err.re_why = RPC_AUTH_INVALIDRESP;
            result = RPC_AUTHERROR;
        } else if (!c->auth->unwrap_results(&d, xres, res)) {
            result = RPC_CANTDECODERES;
        }
        rpc::zap(rec);
        return result;
    }
}

const char *stat_text(enum rpc_clnt_stat s) {
    switch (s) {
    case RPC_SUCCESS: return _("RPC: Success");
    case RPC_CANTENCODEARGS: return _("RPC: Can't encode arguments");
    case RPC_CANTDECODERES: return _("RPC: Can't decode result");
    case RPC_CANTSEND: return _("RPC: Unable to send");
    case RPC_CANTRECV: return _("RPC: Unable to receive");
    case RPC_TIMEDOUT: return _("RPC: Timed out");
    case RPC_VERSMISMATCH: return _("RPC: Incompatible versions of RPC");
    case RPC_AUTHERROR: return _("RPC: Authentication error");
    case RPC_PROGUNAVAIL: return _("RPC: Program unavailable");
    case RPC_PROGVERSMISMATCH: return _("RPC: Program/version mismatch");
    case RPC_PROCUNAVAIL: return _("RPC: Procedure unavailable");
    case RPC_CANTDECODEARGS: return _("RPC: Server can't decode arguments");
    case RPC_SYSTEMERROR: return _("RPC: Remote system error");
    case RPC_UNKNOWNHOST: return _("RPC: Unknown host");
    case RPC_FAILED: return _("RPC: Failed");
    }
    return _("RPC: Failed");
}

const char *why_name(enum rpc_auth_stat w) {
    switch (w) {
    case RPC_AUTH_OK: return "AUTH_OK";
    case RPC_AUTH_BADCRED: return "AUTH_BADCRED";
    case RPC_AUTH_REJECTEDCRED: return "AUTH_REJECTEDCRED";
    case RPC_AUTH_BADVERF: return "AUTH_BADVERF";
    case RPC_AUTH_REJECTEDVERF: return "AUTH_REJECTEDVERF";
    case RPC_AUTH_TOOWEAK: return "AUTH_TOOWEAK";
    case RPC_AUTH_INVALIDRESP: return "AUTH_INVALIDRESP";
    case RPC_AUTH_FAILED: return "AUTH_FAILED";
    case RPCSEC_GSS_CREDPROBLEM: return "RPCSEC_GSS_CREDPROBLEM";
    case RPCSEC_GSS_CTXPROBLEM: return "RPCSEC_GSS_CTXPROBLEM";
    }
    return "AUTH_FAILED";
}

// Connects within kConnectMs. connect is issued once; after EINPROGRESS or EINTR the attempt
// continues in the kernel and poll waits for it to finish.
bool connect_with_timeout(int fd, const struct sockaddr *addr, socklen_t len) {
    if (connect(fd, addr, len) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    long deadline = now_ms() + kConnectMs;
    for (;;) {
        long left = deadline - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        // A poll that ran out returns to the top, where the deadline check turns it into
        // ETIMEDOUT.
        if (r == 0) continue;
        // A socket also becomes writable when the connection failed, so SO_ERROR decides the
        // outcome; its value is moved to errno for the caller.
        int soerr = 0;
        socklen_t sl = sizeof(soerr);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) return false;
        if (soerr != 0) {
            errno = soerr;
            return false;
        }
        return true;
    }
}

}  // namespace

extern "C" {

RPC_AUTH *rpc_authnone_create(void) {
    return riv5int::barrier_or<RPC_AUTH *>(nullptr, [] { return new rpc_auth(); });
}

void rpc_auth_destroy(RPC_AUTH *a) { delete a; }

// Creates a client on *sockp when that is a descriptor of 0 or more, otherwise on a new socket
// connected to addr. Returns null on failure with the reason in rpc_createerr. The two trailing
// size arguments are ignored.
RPC_CLIENT *rpc_clnttcp_create(const struct sockaddr *addr, socklen_t len, uint32_t prog,
                               uint32_t vers, int *sockp, unsigned int, unsigned int) {
    rpc_createerr = rpc_err{};
    // The unique_ptr frees only the rpc_client, which is why the failure paths below delete
    // c->auth by hand.
    std::unique_ptr<rpc_client> c(riv5int::barrier_or<rpc_client *>(
        nullptr,
        [] {
            auto made = std::make_unique<rpc_client>();
            made->auth = new rpc_auth();
            made->default_auth = made->auth;
            return made.release();
        },
        [](int err) {
            rpc_createerr.re_status = RPC_SYSTEMERROR;
            rpc_createerr.re_errno = err;
        }));
    if (c == nullptr)
        return nullptr;
    int fd = sockp != nullptr ? *sockp : -1;
    if (fd < 0) {
        if (addr == nullptr) {
            delete c->auth;
            rpc_createerr.re_status = RPC_UNKNOWNHOST;
            return nullptr;
        }
        fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0 || !connect_with_timeout(fd, addr, len)) {
            int e = errno;
            if (fd >= 0) close(fd);
            delete c->auth;
            rpc_createerr.re_status = e == ETIMEDOUT ? RPC_TIMEDOUT : RPC_CANTSEND;
            rpc_createerr.re_errno = e;
            return nullptr;
        }
        c->own_fd = true;
        // The caller learns the descriptor, but own_fd makes the client the one that closes it.
        if (sockp != nullptr) *sockp = fd;
    } else {
        // A descriptor passed in stays the caller's to close. It is made non-blocking because
        // send_all and recv_record do their waiting in poll.
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        int fdfl = fcntl(fd, F_GETFD);
        if (fdfl >= 0) (void)fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
    }
    c->fd = fd;
    c->prog = prog;
    c->vers = vers;
    c->xid = initial_xid();
    return c.release();
}

// Makes one call and, after an authentication error that the authenticator can repair, one more.
// Null xdr routines stand for void. The status is also stored in c->err, where rpc_clnt_geterr and
// rpc_clnt_sperror find it.
enum rpc_clnt_stat rpc_clnt_call(RPC_CLIENT *c, uint32_t proc, rpc_xdrproc_t xargs, void *args,
                                 rpc_xdrproc_t xres, void *res, struct timeval timeout) {
    if (c == nullptr) return RPC_FAILED;
    c->err = rpc_err{};
    if (xargs == nullptr) xargs = rpc_xdr_void;
    if (xres == nullptr) xres = rpc_xdr_void;
    // {2, 500000} gives 2000 + 500 = 2500 ms; fractions of a millisecond are dropped.
    long ms = timeout.tv_sec * 1000L + timeout.tv_usec / 1000L;
    if (ms < 0) ms = 0;
    enum rpc_clnt_stat st = riv5int::barrier_or(
        RPC_FAILED,
        [&] {
            // The one deadline covers both attempts, so time spent in a refresh is taken from the
            // resend.
            long deadline = now_ms() + ms;
            if (c->auth->expired())
                (void)c->auth->refresh(c, RPCSEC_GSS_CREDPROBLEM);
            enum rpc_clnt_stat done = do_call(c, proc, xargs, args, xres, res, deadline);
            if (done == RPC_AUTHERROR) {
                // refresh may itself call through this client, and that resets c->err. The reason
                // is kept here so that it can be put back when the refresh fails.
                enum rpc_auth_stat why = c->err.re_why;
                if (c->auth->refresh(c, why)) {
                    c->err = rpc_err{};
                    done = do_call(c, proc, xargs, args, xres, res, deadline);
                } else {
                    c->err.re_why = why;
                }
            }
            return done;
        },
        [c](int err) { c->err.re_errno = err; });
    c->err.re_status = st;
    return st;
}

void rpc_clnt_geterr(RPC_CLIENT *c, struct rpc_err *e) {
    if (c != nullptr && e != nullptr) *e = c->err;
}

// Builds the message for the client's last error, or for rpc_createerr when c is null. The result
// is owned by the library: for a client it lives in c->errtext until the next call for it or its
// destruction, otherwise in the static string until the next call. If building the text throws,
// the bare status text is returned.
const char *rpc_clnt_sperror(RPC_CLIENT *c, const char *prefix) {
    static std::string text;
    const rpc_err &e = c != nullptr ? c->err : rpc_createerr;
    return riv5int::barrier_or(stat_text(e.re_status), [&] {
        text.clear();
        if (prefix != nullptr) {
            text += prefix;
            text += ": ";
        }
        text += stat_text(e.re_status);
        switch (e.re_status) {
            case RPC_CANTSEND:
            case RPC_CANTRECV:
            case RPC_FAILED:
            case RPC_SYSTEMERROR:
                if (e.re_errno != 0) {
                    text += "; errno = ";
                    text += strerror(e.re_errno);
                }
                break;
            case RPC_AUTHERROR:
                text += "; why = ";
                text += why_name(e.re_why);
                break;
            default:
                break;
        }
        if (c != nullptr) {
            c->errtext = text;
            return c->errtext.c_str();
        }
        return text.c_str();
    });
}

void rpc_clnt_perror(RPC_CLIENT *c, const char *prefix) {
    fprintf(stderr, "%s\n", rpc_clnt_sperror(c, prefix));
}

// The client takes a over and deletes it in rpc_clnt_destroy. Of the replaced authenticators only
// the built-in default is deleted here; one the caller attached earlier is left to the caller.
void rpc_clnt_set_auth(RPC_CLIENT *c, RPC_AUTH *a) {
    if (c == nullptr || a == nullptr) return;
    if (c->auth == c->default_auth && c->auth != a) {
        delete c->default_auth;
        c->default_auth = nullptr;
    }
    c->auth = a;
}

// Leaves default_auth alone and deletes nothing, so the caller must put the returned authenticator
// back.
struct rpc_auth *riv5int_rpc_clnt_swap_auth(RPC_CLIENT *c, struct rpc_auth *a) {
    if (c == nullptr) return nullptr;
    struct rpc_auth *old = c->auth;
    c->auth = a;
    return old;
}

void rpc_clnt_destroy(RPC_CLIENT *c) {
    if (c == nullptr) return;
    if (c->auth != nullptr) {
        // This must come first: the hook may still send a call, which needs the authenticator, the
        // socket and the client intact.
        c->auth->on_client_destroy(c);
        delete c->auth;
    }
    if (c->own_fd && c->fd >= 0) close(c->fd);
    delete c;
}

}  // extern "C"
