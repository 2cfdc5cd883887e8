// Decoders of program 100423: a result the replica receives and an update read from a log slot,
// each followed by a re-encode and the free path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "riv5/kadm5_iprop.h"
#include "riv5int/xdr.h"

namespace {

template <auto F>
void run(const uint8_t *data, size_t size) {
    using T = typename riv5int::xdr_proc_arg<decltype(F)>::type;
    std::vector<char> buf(data, data + size);
    T v;
    memset(&v, 0, sizeof(v));
    RPC_XDR x;
    rpc_xdrmem_create(&x, buf.data(), static_cast<unsigned>(buf.size()), RPC_XDR_DECODE);
    if (F(&x, &v)) {
        RPC_XDR e;
        rpc_xdralloc_create(&e, RPC_XDR_ENCODE);
        (void)F(&e, &v);
        rpc_xdr_destroy(&e);
    }
    rpc_xdr_free(riv5int::xdr_proc<F>, &v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
    case 0: run<xdr_kdb_incr_update_t>(data + 1, size - 1); break;
    case 1: run<xdr_kdb_incr_result_t>(data + 1, size - 1); break;
    default: run<xdr_kdb_fullresync_result_t>(data + 1, size - 1); break;
    }
    return 0;
}
