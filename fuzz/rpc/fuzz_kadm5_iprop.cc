// Decoders of program 100423: a result the replica receives and an update read from a log slot,
// each followed by a re-encode and the free path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "riv5/kadm5_iprop.h"

namespace {

template <typename T>
void run(rpc_bool_t (*f)(RPC_XDR *, T *), const uint8_t *data, size_t size) {
    std::vector<char> buf(data, data + size);
    T v;
    memset(&v, 0, sizeof(v));
    RPC_XDR x;
    rpc_xdrmem_create(&x, buf.data(), static_cast<unsigned>(buf.size()), RPC_XDR_DECODE);
    if (f(&x, &v)) {
        RPC_XDR e;
        rpc_xdralloc_create(&e, RPC_XDR_ENCODE);
        (void)f(&e, &v);
        rpc_xdr_destroy(&e);
    }
    rpc_xdr_free(reinterpret_cast<rpc_xdrproc_t>(f), &v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
    case 0: run(xdr_kdb_incr_update_t, data + 1, size - 1); break;
    case 1: run(xdr_kdb_incr_result_t, data + 1, size - 1); break;
    default: run(xdr_kdb_fullresync_result_t, data + 1, size - 1); break;
    }
    return 0;
}
