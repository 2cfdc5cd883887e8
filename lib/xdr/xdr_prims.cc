// The XDR primitives of RFC 4506: 4-byte big-endian units, zero padding to a multiple of four
// (checked on decode), counted data with bounds enforced before anything is allocated.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "riv5int/xdr.h"


namespace {

// Converts values to and from 4-byte XDR units, with one function per type serving all three
// directions according to x->x_op. The scalar functions funnel into u32 and u64, and the counted
// ones use count_field for their length prefix before touching the data. Narrower types travel as
// a full unit and are range-checked on decode before the caller's variable changes. On decode, the
// functions that take a char ** allocate when the pointer is null and otherwise fill the caller's
// storage. Memory allocated this way is released by calling the same function with RPC_XDR_FREE.
rpc_bool_t u32(RPC_XDR *x, uint32_t *v) {
    switch (x->x_op) {
    case RPC_XDR_ENCODE: return riv5int_xdr_put_u32(x, *v);
    case RPC_XDR_DECODE: return riv5int_xdr_get_u32(x, v);
    case RPC_XDR_FREE: return TRUE;
    }
    return FALSE;
}

rpc_bool_t u64(RPC_XDR *x, uint64_t *v) {
    uint32_t hi, lo;
    switch (x->x_op) {
    case RPC_XDR_ENCODE:
        // The high word goes first: 0x0000000100000002 is sent as the units 1 and 2.
        return riv5int_xdr_put_u32(x, static_cast<uint32_t>(*v >> 32)) &&
               riv5int_xdr_put_u32(x, static_cast<uint32_t>(*v));
    case RPC_XDR_DECODE:
        // Both halves are read before *v is written, so a stream that ends between them leaves *v
        // unchanged.
        if (!riv5int_xdr_get_u32(x, &hi) || !riv5int_xdr_get_u32(x, &lo)) return FALSE;
        *v = (uint64_t)hi << 32 | lo;
        return TRUE;
    case RPC_XDR_FREE: return TRUE;
    }
    return FALSE;
}

// The length prefix of counted data: encoded from *len, decoded and checked against max.
bool count_field(RPC_XDR *x, unsigned int *len, unsigned int max) {
    uint32_t n = *len;
    // Callers must deal with RPC_XDR_FREE before coming here, because anything but encode is
    // treated as a read.
    if (x->x_op == RPC_XDR_ENCODE) {
        if (n > max) return false;
        return riv5int_xdr_put_u32(x, n);
    }
    if (!riv5int_xdr_get_u32(x, &n) || n > max) return false;
    *len = n;
    return true;
}

}  // namespace

extern "C" {

rpc_bool_t rpc_xdr_void(RPC_XDR *, void *) { return TRUE; }

rpc_bool_t rpc_xdr_u_int32(RPC_XDR *x, uint32_t *v) { return u32(x, v); }

rpc_bool_t rpc_xdr_int32(RPC_XDR *x, int32_t *v) {
    // Signed values keep their two's complement bits, so -1 travels as 0xFFFFFFFF and converts
    // back to -1.
    uint32_t u = static_cast<uint32_t>(*v);
    if (!u32(x, &u)) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) *v = static_cast<int32_t>(u);
    return TRUE;
}

rpc_bool_t rpc_xdr_u_int(RPC_XDR *x, unsigned int *v) {
    uint32_t u = *v;
    if (!u32(x, &u)) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) *v = u;
    return TRUE;
}

rpc_bool_t rpc_xdr_int(RPC_XDR *x, int *v) {
    int32_t i = *v;
    if (!rpc_xdr_int32(x, &i)) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) *v = i;
    return TRUE;
}

rpc_bool_t rpc_xdr_enum(RPC_XDR *x, int *v) { return rpc_xdr_int(x, v); }

rpc_bool_t rpc_xdr_bool(RPC_XDR *x, rpc_bool_t *v) {
    // Any nonzero value is sent as 1, since the decoder accepts only 0 and 1.
    uint32_t u = (*v != 0) ? 1 : 0;
    if (x->x_op == RPC_XDR_ENCODE) return riv5int_xdr_put_u32(x, u);
    if (x->x_op == RPC_XDR_FREE) return TRUE;
    if (!riv5int_xdr_get_u32(x, &u) || u > 1) return FALSE;
    *v = static_cast<rpc_bool_t>(u);
    return TRUE;
}

rpc_bool_t rpc_xdr_int16(RPC_XDR *x, int16_t *v) {
    int32_t i = *v;
    if (!rpc_xdr_int32(x, &i)) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) {
        // A decoded 40000 fits the unit but not an int16_t, so it is refused instead of being
        // wrapped to a negative number.
        if (i < INT16_MIN || i > INT16_MAX) return FALSE;
        *v = static_cast<int16_t>(i);
    }
    return TRUE;
}

rpc_bool_t rpc_xdr_u_int16(RPC_XDR *x, uint16_t *v) {
    uint32_t u = *v;
    if (!u32(x, &u)) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) {
        if (u > UINT16_MAX) return FALSE;
        *v = static_cast<uint16_t>(u);
    }
    return TRUE;
}

rpc_bool_t rpc_xdr_u_hyper(RPC_XDR *x, uint64_t *v) { return u64(x, v); }

rpc_bool_t rpc_xdr_hyper(RPC_XDR *x, int64_t *v) {
    uint64_t u = static_cast<uint64_t>(*v);
    if (!u64(x, &u)) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) *v = static_cast<int64_t>(u);
    return TRUE;
}

rpc_bool_t rpc_xdr_long_hyper(RPC_XDR *x, long *v) {
    int64_t i = *v;
    if (!rpc_xdr_hyper(x, &i)) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) {
        // This can only fail where long is narrower than 64 bits; there, a value such as 2^31 is
        // refused.
        if (i < LONG_MIN || i > LONG_MAX) return FALSE;
        *v = static_cast<long>(i);
    }
    return TRUE;
}

// The length is fixed by both sides, so no count is sent. With n = 5, five bytes and three zero
// bytes of padding go out.
rpc_bool_t rpc_xdr_opaque(RPC_XDR *x, char *p, unsigned int n) {
    switch (x->x_op) {
    case RPC_XDR_ENCODE: return riv5int_xdr_put(x, p, n) && riv5int_xdr_put_pad(x, n);
    case RPC_XDR_DECODE: return riv5int_xdr_get(x, p, n) && riv5int_xdr_get_pad(x, n);
    case RPC_XDR_FREE: return TRUE;
    }
    return FALSE;
}

rpc_bool_t rpc_xdr_bytes(RPC_XDR *x, char **p, unsigned int *len, unsigned int max) {
    if (x->x_op == RPC_XDR_FREE) {
        riv5int_xdr_zfree(*p, *len);
        *p = nullptr;
        *len = 0;
        return TRUE;
    }
    if (x->x_op == RPC_XDR_ENCODE) {
        if (*len > 0 && *p == nullptr) return FALSE;
        return count_field(x, len, max) && riv5int_xdr_put(x, *p, *len) &&
               riv5int_xdr_put_pad(x, *len);
    }
    unsigned int n = 0;
    if (!count_field(x, &n, max)) return FALSE;
    // The count comes from the input, so it is compared with the bytes really left before it sizes
    // an allocation.
    if (n > riv5int_xdr_remaining(x)) return FALSE;
    if (n == 0) {
        *len = 0;
        return riv5int_xdr_get_pad(x, 0);
    }
    // A buffer supplied by the caller is used as it is and must have room for max bytes, since
    // only max bounds n here.
    if (*p == nullptr) {
        *p = static_cast<char *>(calloc(n, 1));
        if (*p == nullptr) return FALSE;
    }
    *len = n;
    // *len is already set at this point, so if the read fails, a later RPC_XDR_FREE still wipes
    // and releases the whole block.
    return riv5int_xdr_get(x, *p, n) && riv5int_xdr_get_pad(x, n);
}

rpc_bool_t rpc_xdr_string(RPC_XDR *x, char **p, unsigned int max) {
    if (x->x_op == RPC_XDR_FREE) {
        if (*p != nullptr) riv5int_xdr_zfree(*p, strlen(*p) + 1);
        *p = nullptr;
        return TRUE;
    }
    if (x->x_op == RPC_XDR_ENCODE) {
        if (*p == nullptr) return FALSE;
        size_t sl = strlen(*p);
        // The comparison is done in size_t before narrowing, so a very long string cannot wrap to
        // a small count.
        if (sl > max) return FALSE;
        unsigned int n = static_cast<unsigned int>(sl);
        return count_field(x, &n, max) && riv5int_xdr_put(x, *p, n) && riv5int_xdr_put_pad(x, n);
    }
    unsigned int n = 0;
    if (!count_field(x, &n, max)) return FALSE;
    if (n > riv5int_xdr_remaining(x)) return FALSE;
    // One extra byte is needed for the terminator, which is not sent; a caller's own buffer
    // therefore needs max + 1 bytes.
    if (*p == nullptr) {
        *p = static_cast<char *>(calloc(static_cast<size_t>(n) + 1, 1));
        if (*p == nullptr) return FALSE;
    }
    // On failure the string is cut to empty, so the strlen in the RPC_XDR_FREE branch stays within
    // the buffer.
    if (!riv5int_xdr_get(x, *p, n) || !riv5int_xdr_get_pad(x, n)) {
        (*p)[0] = '\0';
        return FALSE;
    }
    (*p)[n] = '\0';
    // A zero byte inside the counted data would make the C string shorter than its count: "ab",
    // zero, "c" has count 4 but strlen 2.
    if (memchr(*p, '\0', n) != nullptr) return FALSE;
    return TRUE;
}

rpc_bool_t rpc_xdr_nullstring(RPC_XDR *x, char **p, unsigned int max) {
    if (x->x_op == RPC_XDR_FREE) return rpc_xdr_string(x, p, max);
    // A presence flag precedes the string, which keeps null distinct from "". Null takes one unit;
    // "hi" takes the flag, the count 2 and one padded unit, 12 bytes in all.
    rpc_bool_t present = (*p != nullptr);
    if (!rpc_xdr_bool(x, &present)) return FALSE;
    if (!present) {
        if (x->x_op == RPC_XDR_DECODE) *p = nullptr;
        return TRUE;
    }
    return rpc_xdr_string(x, p, max);
}

rpc_bool_t rpc_xdr_array(RPC_XDR *x, char **p, unsigned int *count, unsigned int max,
                         unsigned int elsize, rpc_xdrproc_t el) {
    if (x->x_op == RPC_XDR_FREE) {
        if (*p != nullptr) {
            // Elements release what they own first, while the block that holds them still exists.
            for (unsigned int i = 0; i < *count; i++) (void)el(x, *p + (size_t)i * elsize);
            riv5int_xdr_zfree(*p, (size_t)*count * elsize);
        }
        *p = nullptr;
        *count = 0;
        return TRUE;
    }
    if (x->x_op == RPC_XDR_ENCODE) {
        if (*count > 0 && *p == nullptr) return FALSE;
        if (!count_field(x, count, max)) return FALSE;
        for (unsigned int i = 0; i < *count; i++)
            if (!el(x, *p + (size_t)i * elsize)) return FALSE;
        return TRUE;
    }
    unsigned int n = 0;
    if (!count_field(x, &n, max)) return FALSE;
    // Every element takes at least four bytes on the wire, so a count the remaining input cannot
    // hold is refused before anything is allocated.
    if (n > riv5int_xdr_remaining(x) / 4) return FALSE;
    if (n == 0) {
        *count = 0;
        return TRUE;
    }
    // This keeps n * elsize, and so every element offset below, from overflowing size_t.
    if (elsize == 0 || (size_t)n > SIZE_MAX / elsize) return FALSE;
    // The zeroed block matters if an element fails to decode: *count already covers all n, so
    // RPC_XDR_FREE visits the unread elements too and finds null pointers there.
    if (*p == nullptr) {
        *p = static_cast<char *>(calloc(n, elsize));
        if (*p == nullptr) return FALSE;
    }
    *count = n;
    for (unsigned int i = 0; i < n; i++)
        if (!el(x, *p + (size_t)i * elsize)) return FALSE;
    return TRUE;
}

rpc_bool_t rpc_xdr_pointer(RPC_XDR *x, char **p, unsigned int size, rpc_xdrproc_t el) {
    if (x->x_op == RPC_XDR_FREE) {
        if (*p != nullptr) {
            (void)el(x, *p);
            riv5int_xdr_zfree(*p, size);
        }
        *p = nullptr;
        return TRUE;
    }
    rpc_bool_t present = (*p != nullptr);
    if (!rpc_xdr_bool(x, &present)) return FALSE;
    if (!present) {
        if (x->x_op == RPC_XDR_DECODE) *p = nullptr;
        return TRUE;
    }
    // The new object is zeroed so that pointers inside it start null, which tells nested decoders
    // to allocate.
    if (x->x_op == RPC_XDR_DECODE && *p == nullptr) {
        *p = static_cast<char *>(calloc(1, size));
        if (*p == nullptr) return FALSE;
    }
    return el(x, *p);
}

}  // extern "C"
