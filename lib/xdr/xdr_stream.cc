// XDR streams: memory streams over a caller's buffer and growable encode streams.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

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

extern "C" size_t riv5int_xdr_remaining(const RPC_XDR *x) {
    if (x->x_op != RPC_XDR_DECODE) return 0;
    return x->x_pos <= x->x_size ? x->x_size - x->x_pos : 0;
}

namespace {

size_t pad_len(size_t n) { return (4 - (n & 3)) & 3; }

bool grow(RPC_XDR *x, size_t need) {
    size_t cap = x->x_size == 0 ? 256 : x->x_size;
    while (cap < need) {
        if (cap > (size_t)UINT32_MAX / 2) return false;
        cap *= 2;
    }
    if (cap > UINT32_MAX) return false;
    char *nb = static_cast<char *>(malloc(cap));
    if (nb == nullptr) return false;
    if (x->x_base != nullptr) {
        memcpy(nb, x->x_base, x->x_len);
        riv5int_xdr_zfree(x->x_base, x->x_size);
    }
    x->x_base = nb;
    x->x_size = static_cast<unsigned int>(cap);
    return true;
}

}  // namespace

extern "C" rpc_bool_t riv5int_xdr_put(RPC_XDR *x, const void *p, size_t n) {
    if (x->x_op != RPC_XDR_ENCODE) return FALSE;
    size_t pos = x->x_pos;
    if (n > (size_t)UINT32_MAX - pos) return FALSE;
    if (pos + n > x->x_size) {
        if (!x->x_grow || !grow(x, pos + n)) return FALSE;
    }
    if (n > 0) memcpy(x->x_base + pos, p, n);
    x->x_pos = static_cast<unsigned int>(pos + n);
    if (x->x_pos > x->x_len) x->x_len = x->x_pos;
    return TRUE;
}

extern "C" rpc_bool_t riv5int_xdr_get(RPC_XDR *x, void *p, size_t n) {
    if (x->x_op != RPC_XDR_DECODE) return FALSE;
    if (n > riv5int_xdr_remaining(x)) return FALSE;
    if (n > 0) memcpy(p, x->x_base + x->x_pos, n);
    x->x_pos += static_cast<unsigned int>(n);
    return TRUE;
}

extern "C" rpc_bool_t riv5int_xdr_put_pad(RPC_XDR *x, size_t n) {
    static const char zeros[4] = {0, 0, 0, 0};
    return riv5int_xdr_put(x, zeros, pad_len(n));
}

extern "C" rpc_bool_t riv5int_xdr_get_pad(RPC_XDR *x, size_t n) {
    unsigned char pad[4];
    size_t k = pad_len(n);
    if (!riv5int_xdr_get(x, pad, k)) return FALSE;
    for (size_t i = 0; i < k; i++)
        if (pad[i] != 0) return FALSE;
    return TRUE;
}

extern "C" rpc_bool_t riv5int_xdr_put_u32(RPC_XDR *x, uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return riv5int_xdr_put(x, b, 4);
}

extern "C" rpc_bool_t riv5int_xdr_get_u32(RPC_XDR *x, uint32_t *v) {
    unsigned char b[4];
    if (!riv5int_xdr_get(x, b, 4)) return FALSE;
    *v = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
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
    if (x->x_grow && x->x_base != nullptr) riv5int_xdr_zfree(x->x_base, x->x_size);
    if (x->x_grow) {
        x->x_base = nullptr;
        x->x_size = x->x_pos = x->x_len = 0;
    }
}

extern "C" void rpc_xdr_free(rpc_xdrproc_t proc, void *obj) {
    if (proc == nullptr || obj == nullptr) return;
    RPC_XDR x;
    rpc_xdrmem_create(&x, nullptr, 0, RPC_XDR_FREE);
    (void)proc(&x, obj);
}

