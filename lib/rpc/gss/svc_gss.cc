// The server side of RPCSEC_GSS: the context table, the control procedures and the checks of
// data calls, registered with the RPC library as the handler of flavour 6.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <string>

#include <gssapi/gssapi_riv5.h>

#include "gss_wire.h"
#include "riv5/rpc_gss.h"
#include "riv5int/support.h"
#include "riv5int/xdr.h"
#include "svc_gss_hooks.h"
#include "svc_internal.h"

namespace rpcgss {

namespace {

// Holds the server's GSS contexts in a bounded table and answers, drops or admits RPCSEC_GSS
// calls. handler guards handle_call against failed allocation; handle_call passes context setup to
// control and takes other calls through lookup, lifetime, sequence limit, header MIC, window and
// service checks, in that order. control builds an Entry over one or more rounds and marks it
// established at the end. An admitted data call gets a GssSecurity, which borrows the entry's
// context to open arguments and protect results. The list and the index describe the same entries,
// and find, create and remove keep them in step.
constexpr size_t kMaxContexts = 1024;
// Stays below kMaxHandle, so decode_cred takes back the handles made here.
constexpr size_t kHandleLen = 16;

// Owns the GSS context and both names; the destructor releases them, so erasing the list node is
// enough to free a context. Pointers from find and create are borrowed and die with the entry.
struct Entry {
    std::string handle;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_name_t client = GSS_C_NO_NAME;
    gss_name_t server = GSS_C_NO_NAME;
    // Set by control once the mechanism is complete and the window MIC has been made. Until then
    // data calls are refused; from then on setup calls are.
    bool established = false;
    uint32_t seq_max = 0;            // highest sequence number seen
    uint64_t seen[kWindow / 64] = {}; // bit i: seq_max - i was seen
    bool any_seen = false;

    ~Entry()
    {
        OM_uint32 minor;
        if (ctx != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        if (client != GSS_C_NO_NAME)
            gss_release_name(&minor, &client);
        if (server != GSS_C_NO_NAME)
            gss_release_name(&minor, &server);
    }

    // Accepts seq once: false for a replay or a number below the window.
    bool accept_seq(uint32_t seq)
    {
        // any_seen tells a fresh entry from one whose highest number is 0, so a first call
        // numbered 0 is accepted. The first number sets the window wherever it lies.
        if (!any_seen || seq > seq_max) {
            // With seq_max 100, number 103 shifts the map by 3: the bit of 100 moves to place 3
            // and bit 0 now stands for 103.
            uint32_t shift = any_seen ? seq - seq_max : kWindow;
            shift_window(shift);
            seq_max = seq;
            any_seen = true;
            seen[0] |= 1;
            return true;
        }
        uint32_t off = seq_max - seq;
        // With seq_max 200, number 73 has offset 127 and is the oldest still taken; 72 has offset
        // 128 and is refused.
        if (off >= kWindow)
            return false;
        // Offset 70 is bit 6 of seen[1].
        uint64_t bit = uint64_t{1} << (off % 64);
        if (seen[off / 64] & bit)
            return false;
        seen[off / 64] |= bit;
        return true;
    }

private:
    void shift_window(uint32_t n)
    {
        // Such a shift would push out the whole map, so it is cleared at once. This also keeps the
        // loop below to at most 127 rounds when a peer jumps far ahead.
        if (n >= kWindow) {
            std::memset(seen, 0, sizeof(seen));
            return;
        }
        for (uint32_t k = 0; k < n; k++) {
            // Shift the 128-bit map left by one.
            seen[1] = (seen[1] << 1) | (seen[0] >> 63);
            // Must come after bit 63 has been carried into seen[1], or that bit would be lost.
            seen[0] <<= 1;
        }
    }
};

// The table: most recently used at the front.
std::list<std::unique_ptr<Entry>> g_lru;
// List iterators stay valid when nodes are spliced or others are erased, so reordering the list
// needs no change to the index.
std::map<std::string, std::list<std::unique_ptr<Entry>>::iterator> g_index;

Entry *find(const std::string &handle)
{
    auto it = g_index.find(handle);
    if (it == g_index.end())
        return nullptr;
    // splice relinks the node without moving the Entry, so pointers to it stay good.
    g_lru.splice(g_lru.begin(), g_lru, it->second);
    return g_lru.front().get();
}

void remove(const std::string &handle)
{
    auto it = g_index.find(handle);
    if (it == g_index.end())
        return;
    // Callers pass e->handle, a string inside the entry that this erase destroys. The index is
    // therefore erased through the iterator, and handle is not read again.
    g_lru.erase(it->second);
    g_index.erase(it);
}

bool random_handle(std::string *out)
{
    out->resize(kHandleLen);
    // The tries cover a clash with a handle already in the table; a failed open or a short read
    // gives up at once.
    for (int tries = 0; tries < 8; tries++) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        ssize_t n = read(fd, out->data(), kHandleLen);
        close(fd);
        if (n != static_cast<ssize_t>(kHandleLen))
            return false;
        if (g_index.find(*out) == g_index.end())
            return true;
    }
    return false;
}

Entry *create()
{
    std::string handle;
    // The handle is made before any eviction, so a failure here costs no existing context.
    if (!random_handle(&handle))
        return nullptr;
    if (g_lru.size() >= kMaxContexts) {
        // Make room: the least recently used context goes (its handle then gets CREDPROBLEM).
        g_index.erase(g_lru.back()->handle);
        g_lru.pop_back();
    }
    auto e = std::make_unique<Entry>();
    e->handle = handle;
    g_lru.push_front(std::move(e));
    g_index[handle] = g_lru.begin();
    return g_lru.front().get();
}

void deny(rpc::Call &c, uint32_t why)
{
    rpc::Reply r;
    r.xid = c.hdr.xid;
    r.accepted = false;
    r.reject_stat = RPC_AUTH_ERROR;
    r.auth_stat = why;
    (void)riv5int_rpc_send_reply(c, r, {});
}

void send_success(rpc::Call &c, const rpc::Auth &verf, const std::vector<char> &body)
{
    rpc::Reply r;
    r.xid = c.hdr.xid;
    r.verf = verf;
    (void)riv5int_rpc_send_reply(c, r, body);
}

const sockaddr *peer_of(rpc::Call &c)
{
    return reinterpret_cast<const sockaddr *>(&c.xprt->peer);
}

// How a data call's arguments and results are protected.
class GssSecurity : public rpc::CallSecurity {
public:
    GssSecurity(Entry *e, uint32_t seq, uint32_t service) : e_(e), seq_(seq), service_(service) {}

    bool unwrap_args(rpc::Call &, const char *p, size_t n, std::vector<char> *plain) override
    {
        return unwrap_body(e_->ctx, service_, seq_, p, n, plain);
    }

    bool wrap_results(rpc::Call &, const std::vector<char> &plain, std::vector<char> *out) override
    {
        return wrap_body(e_->ctx, service_, seq_, plain.data(), plain.size(), out);
    }

    rpc::Auth reply_verifier(rpc::Call &) override
    {
        OM_uint32 major;
        rpc::Auth a;
        a.flavor = RPCSEC_GSS;
        a.body = get_mic(e_->ctx, be32(seq_), &major);
        return a;
    }

private:
    // Borrowed: the entry must stay in the table until the results are wrapped and the verifier is
    // made.
    Entry *e_;
    uint32_t seq_;
    uint32_t service_;
};

rpc::AuthOutcome control(rpc::Call &c, const Cred &cred)
{
    if (c.hdr.proc != 0 || c.hdr.verf.flavor != RPC_AUTH_NONE) {
        deny(c, RPC_AUTH_BADCRED);
        return rpc::AuthOutcome::answered;
    }
    Entry *e;
    if (cred.proc == kProcInit) {
        // The first call has no handle yet; create makes one, and the client presents it in later
        // rounds and data calls.
        if (!cred.handle.empty()) {
            deny(c, RPC_AUTH_BADCRED);
            return rpc::AuthOutcome::answered;
        }
        e = create();
        if (e == nullptr) {
            riv5int_rpc_report_miscerr(c, "RPCSEC_GSS context table unavailable");
            deny(c, RPC_AUTH_FAILED);
            return rpc::AuthOutcome::answered;
        }
    } else {
        e = find(cred.handle);
        // An established context takes no further setup tokens, so a context in use cannot be
        // renegotiated.
        if (e == nullptr || e->established) {
            deny(c, RPCSEC_GSS_CREDPROBLEM);
            return rpc::AuthOutcome::answered;
        }
    }

    const std::vector<char> &rec = *c.record;
    std::string token;
    if (!decode_init_arg(rec.data() + c.hdr.args_off, rec.size() - c.hdr.args_off, &token)) {
        // A token that cannot be decoded also ends a half-built context.
        remove(e->handle);
        rpc::Reply r;
        r.xid = c.hdr.xid;
        r.accept_stat = RPC_GARBAGE_ARGS;
        (void)riv5int_rpc_send_reply(c, r, {});
        return rpc::AuthOutcome::answered;
    }

    OM_uint32 minor = 0;
    gss_buffer_desc in{token.size(), token.data()};
    gss_buffer_desc out{};
    gss_name_t src = GSS_C_NO_NAME;
    // e->ctx carries the mechanism's state between rounds: GSS_C_NO_CONTEXT on the first, the
    // partly built context after that.
    OM_uint32 major = gss_accept_sec_context(&minor, &e->ctx, acceptor_cred(), &in,
                                             GSS_C_NO_CHANNEL_BINDINGS, &src, nullptr, &out,
                                             nullptr, nullptr, nullptr);
    InitRes res;
    res.major = major;
    // Saved now, because gss_release_buffer overwrites minor.
    res.minor = minor;
    res.token.assign(static_cast<const char *>(out.value), out.length);
    gss_release_buffer(&minor, &out);

    // The failure still travels in an accepted reply: major, minor and any token tell the client
    // the reason, while handle stays empty and window 0.
    if (GSS_ERROR(major)) {
        report_badauth(major, res.minor, peer_of(c));
        remove(e->handle);
        send_success(c, rpc::Auth{}, encode_init_res(res));
        return rpc::AuthOutcome::answered;
    }
    res.handle = e->handle;
    res.window = kWindow;
    rpc::Auth verf;
    // If the mechanism needs another round, verf keeps its default value and the entry waits, not
    // established, for kProcContinueInit.
    if (major == GSS_S_COMPLETE) {
        e->client = src;
        // The entry owns the name now; clearing src keeps the release below from freeing it.
        src = GSS_C_NO_NAME;
        gss_inquire_context(&minor, e->ctx, nullptr, &e->server, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
        OM_uint32 mic_major;
        verf.flavor = RPCSEC_GSS;
        verf.body = get_mic(e->ctx, be32(kWindow), &mic_major);
        if (mic_major != GSS_S_COMPLETE) {
            riv5int_rpc_report_miscerr(c, "gss_get_mic failed");
            remove(e->handle);
            deny(c, RPCSEC_GSS_CTXPROBLEM);
            return rpc::AuthOutcome::answered;
        }
        e->established = true;
    }
    if (src != GSS_C_NO_NAME)
        gss_release_name(&minor, &src);
    send_success(c, verf, encode_init_res(res));
    return rpc::AuthOutcome::answered;
}

rpc::AuthOutcome handle_call(rpc::Call &c)
{
    Cred cred;
    if (!decode_cred(c.hdr.cred.body, &cred)) {
        deny(c, RPC_AUTH_BADCRED);
        return rpc::AuthOutcome::answered;
    }
    if (cred.proc == kProcInit || cred.proc == kProcContinueInit)
        return control(c, cred);

    Entry *e = find(cred.handle);
    OM_uint32 minor, lifetime = 0;
    // gss_context_time also fails for an expired context, and the client is then told to set up a
    // new one.
    if (e == nullptr || !e->established ||
        gss_context_time(&minor, e->ctx, &lifetime) != GSS_S_COMPLETE) {
        deny(c, RPCSEC_GSS_CREDPROBLEM);
        return rpc::AuthOutcome::answered;
    }
    // Checked before the window, so a number out of range never becomes seq_max.
    if (cred.seq >= kMaxSeq) {
        deny(c, RPCSEC_GSS_CTXPROBLEM);
        return rpc::AuthOutcome::answered;
    }
    // The verifier covers the call from the xid through the end of the credential.
    const std::vector<char> &rec = *c.record;
    std::string header(rec.data(), c.hdr.cred_end);
    if (c.hdr.verf.flavor != RPCSEC_GSS || !verify_mic(e->ctx, header, c.hdr.verf.body)) {
        report_badverf(e->client, e->server, &c.req, &c.msg);
        deny(c, RPCSEC_GSS_CTXPROBLEM);
        return rpc::AuthOutcome::answered;
    }
    // Runs only after the MIC has verified, so a forged header cannot move the window. A repeated
    // or too old number gets no reply at all.
    if (!e->accept_seq(cred.seq))
        return rpc::AuthOutcome::dropped;

    if (cred.proc == kProcDestroy) {
        OM_uint32 major;
        rpc::Auth verf;
        verf.flavor = RPCSEC_GSS;
        // The verifier is made with the context that remove destroys, so signing has to come
        // first.
        verf.body = get_mic(e->ctx, be32(cred.seq), &major);
        send_success(c, verf, {});
        remove(e->handle);
        return rpc::AuthOutcome::answered;
    }

    uint32_t min = riv5int_rpc_min_gss_service(c.hdr.prog, c.hdr.vers);
    // The comparison relies on the services being numbered in rising strength: none, integrity,
    // privacy.
    if (cred.service < min) {
        riv5int_rpc_report_miscerr(c, min >= rpc_gss_svc_privacy
                                          ? "RPCSEC_GSS call without privacy"
                                          : "RPCSEC_GSS call without integrity");
        deny(c, RPC_AUTH_TOOWEAK);
        return rpc::AuthOutcome::answered;
    }
    // The name and the context are lent to the request; the entry keeps ownership.
    c.req.rq_clntname = e->client;
    c.req.rq_gss_ctx = e->ctx;
    c.req.rq_gss_service = cred.service;
    c.sec = std::make_unique<GssSecurity>(e, cred.seq, cred.service);
    return rpc::AuthOutcome::dispatch;
}

rpc::AuthOutcome handler(rpc::Call &c)
{
    try {
        return handle_call(c);
    } catch (const std::bad_alloc &) {
        deny(c, RPC_AUTH_FAILED);
        return rpc::AuthOutcome::answered;
    }
}

// Constructing the one static object registers handler, with no call needed from elsewhere.
struct Registration {
    Registration() { riv5int_rpc_register_flavor(RPCSEC_GSS, handler); }
} registration;

}  // namespace

size_t context_count() { return g_lru.size(); }

}  // namespace rpcgss
