// Helpers of the XDR unit tests: big-endian words, counted opaques, and one-call encode/decode.
#ifndef KADM5_TESTS_XDR_BYTES_H
#define KADM5_TESTS_XDR_BYTES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "riv5int/xdr.h"

namespace xdrtest {

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

inline std::string be64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// A counted opaque: length word, bytes, padding to four.
inline std::string op(const std::string &b) {
    std::string s = be32(static_cast<uint32_t>(b.size())) + b;
    while (s.size() % 4) s += '\0';
    return s;
}

template <typename T>
std::string encode(rpc_bool_t (*f)(RPC_XDR *, T *), T *v) {
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    EXPECT_TRUE(f(&x, v));
    std::string out(static_cast<char *>(rpc_xdralloc_getdata(&x)), rpc_xdr_getpos(&x));
    rpc_xdr_destroy(&x);
    return out;
}

// Decodes into a zeroed *v; true when f succeeds and consumes every byte.
template <typename T>
bool decode(rpc_bool_t (*f)(RPC_XDR *, T *), std::string in, T *v) {
    memset(v, 0, sizeof(*v));
    RPC_XDR x;
    rpc_xdrmem_create(&x, in.data(), static_cast<unsigned>(in.size()), RPC_XDR_DECODE);
    return f(&x, v) && rpc_xdr_getpos(&x) == in.size();
}

}  // namespace xdrtest

#endif
