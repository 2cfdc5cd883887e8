// XDR streams: memory streams over a caller's buffer and growable encode streams.
//
// A stream keeps its state in the RPC_XDR record (its layout is shared with the RPC code above);
// every read goes through the shared bounded cursor over the stream's unread rest, and every write
// lands in a span of the buffer after the capacity check, so no byte is reached by hand.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "riv5int/bytes.h"
#include "riv5int/xdr.h"

namespace {
void (*g_release_hook)(const void *, size_t) = nullptr;
}

extern "C" void riv5int_xdr_set_release_hook(void (*hook)(const void *p, size_t n)) {
    g_release_hook = hook;
}

extern "C" void riv5int_xdr_zfree(void *p, size_t n) {
    if (p == nullptr) return;
    if (n > 0) explicit_bzero(p, n);
    if (g_release_hook != nullptr) g_release_hook(p, n);
    free(p);
}

namespace {

// The largest buffer a stream addresses: positions are unsigned int.
constexpr size_t kMaxStream = UINT32_MAX;

size_t pad_len(size_t n) { return (4 - (n & 3)) & 3; }

// The unread rest of a decode stream as the shared cursor; empty for the other directions.
riv5int::ByteReader unread(const RPC_XDR *x) {
    if (x->x_op != RPC_XDR_DECODE) return {};
    riv5int::ByteReader r(x->x_base, x->x_size);
    if (!r.skip(x->x_pos)) return {};
    return r;
}

// Moves a decode stream past what r, made by unread(x), has read.
void consumed(RPC_XDR *x, const riv5int::ByteReader &r) {
    x->x_pos = static_cast<unsigned int>(x->x_size - r.remaining());
}

// The next n bytes of a decode stream, moving past them (nothing, not even 0 bytes, from a
// stream of another direction).
bool take(RPC_XDR *x, size_t n, std::span<const uint8_t> &out) {
    if (x->x_op != RPC_XDR_DECODE) return false;
    riv5int::ByteReader r = unread(x);
    if (!r.bytes(n, out)) return false;
    consumed(x, r);
    return true;
}

// Grows a growable stream's buffer to hold need bytes, by the same discipline as the shared
// builder's wiping buffer: the new block gets what was written, and the old one is wiped (through
// riv5int_xdr_zfree, so the release hook sees it) before it is freed.
bool grow(RPC_XDR *x, size_t need) {
    if (need > kMaxStream) return false;
    size_t cap = need <= kMaxStream / 2 ? need * 2 : kMaxStream;
    if (cap < 256) cap = 256;
    char *nb = static_cast<char *>(malloc(cap));
    if (nb == nullptr) return false;
    if (x->x_base != nullptr) {
        std::span<const char> old(x->x_base, x->x_len);
        std::copy(old.begin(), old.end(), nb);
        riv5int_xdr_zfree(x->x_base, x->x_size);
    }
    x->x_base = nb;
    x->x_size = static_cast<unsigned int>(cap);
    return true;
}

}  // namespace

extern "C" size_t riv5int_xdr_remaining(const RPC_XDR *x) { return unread(x).remaining(); }

extern "C" rpc_bool_t riv5int_xdr_put(RPC_XDR *x, const void *p, size_t n) {
    if (x->x_op != RPC_XDR_ENCODE) return FALSE;
    size_t pos = x->x_pos;
    if (n > kMaxStream - pos) return FALSE;
    if (pos + n > x->x_size && (!x->x_grow || !grow(x, pos + n))) return FALSE;
    if (n > 0) {
        std::span<char> room = std::span<char>(x->x_base, x->x_size).subspan(pos, n);
        std::memcpy(room.data(), p, n);
    }
    x->x_pos = static_cast<unsigned int>(pos + n);
    if (x->x_pos > x->x_len) x->x_len = x->x_pos;
    return TRUE;
}

extern "C" rpc_bool_t riv5int_xdr_get(RPC_XDR *x, void *p, size_t n) {
    std::span<const uint8_t> s;
    if (!take(x, n, s)) return FALSE;
    if (n > 0) std::memcpy(p, s.data(), n);
    return TRUE;
}

extern "C" rpc_bool_t riv5int_xdr_get_view(RPC_XDR *x, size_t n, const void **p) {
    std::span<const uint8_t> s;
    if (!take(x, n, s)) return FALSE;
    *p = s.data();
    return TRUE;
}

extern "C" const char *riv5int_xdr_written(const RPC_XDR *x, size_t *n) {
    if (x->x_op != RPC_XDR_ENCODE || x->x_base == nullptr) {
        *n = 0;
        return nullptr;
    }
    *n = x->x_len;
    return x->x_base;
}

extern "C" rpc_bool_t riv5int_xdr_put_pad(RPC_XDR *x, size_t n) {
    static const char zeros[4] = {0, 0, 0, 0};
    return riv5int_xdr_put(x, zeros, pad_len(n));
}

extern "C" rpc_bool_t riv5int_xdr_get_pad(RPC_XDR *x, size_t n) {
    std::span<const uint8_t> pad;
    if (!take(x, pad_len(n), pad)) return FALSE;
    for (uint8_t b : pad)
        if (b != 0) return FALSE;
    return TRUE;
}

extern "C" rpc_bool_t riv5int_xdr_put_u32(RPC_XDR *x, uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return riv5int_xdr_put(x, b, 4);
}

extern "C" rpc_bool_t riv5int_xdr_get_u32(RPC_XDR *x, uint32_t *v) {
    riv5int::ByteReader r = unread(x);
    if (!r.be32(*v)) return FALSE;
    consumed(x, r);
    return TRUE;
}

extern "C" void rpc_xdrmem_create(RPC_XDR *x, char *buf, unsigned int size, enum rpc_xdr_op op) {
    x->x_op = op;
    x->x_base = buf;
    x->x_size = buf == nullptr ? 0 : size;
    x->x_pos = 0;
    x->x_len = 0;
    x->x_grow = 0;
}

extern "C" void rpc_xdralloc_create(RPC_XDR *x, enum rpc_xdr_op op) {
    x->x_op = op;
    x->x_base = nullptr;
    x->x_size = 0;
    x->x_pos = 0;
    x->x_len = 0;
    x->x_grow = 1;
}

extern "C" void *rpc_xdralloc_getdata(RPC_XDR *x) { return x->x_base; }

extern "C" unsigned int rpc_xdr_getpos(const RPC_XDR *x) { return x->x_pos; }

extern "C" rpc_bool_t rpc_xdr_setpos(RPC_XDR *x, unsigned int pos) {
    unsigned int limit = x->x_grow ? x->x_len : x->x_size;
    if (pos > limit) return FALSE;
    x->x_pos = pos;
    return TRUE;
}

extern "C" void rpc_xdr_destroy(RPC_XDR *x) {
    if (!x->x_grow) return;
    riv5int_xdr_zfree(x->x_base, x->x_size);
    x->x_base = nullptr;
    x->x_size = x->x_pos = x->x_len = 0;
}

extern "C" void rpc_xdr_free(rpc_xdrproc_t proc, void *obj) {
    if (proc == nullptr || obj == nullptr) return;
    RPC_XDR x;
    rpc_xdrmem_create(&x, nullptr, 0, RPC_XDR_FREE);
    (void)proc(&x, obj);
}
