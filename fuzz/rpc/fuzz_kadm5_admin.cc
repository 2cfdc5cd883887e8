// Argument decoders of the administration program (the first byte picks the procedure), the
// result decoders a client reads, and the administration record that dumps carry; each decode
// is followed by a re-encode and the free path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "riv5/kadm5_rpc.h"
#include "riv5int/xdr.h"

namespace {

// Decodes the bytes with the XDR routine F, encodes the result again if that worked, and frees it.
// T is deduced from F's own argument type, so a new procedure needs only a case in the switch.
template <auto F>
void run(const uint8_t *data, size_t size) {
    using T = typename riv5int::xdr_proc_arg<decltype(F)>::type;
    // The copy is exactly size bytes long, so a memory checker can catch a read past its end, and
    // the stream gets a writable char pointer.
    std::vector<char> buf(data, data + size);
    T v;
    // XDR decoders allocate where a pointer is null, so v must start zeroed; stray values would be
    // written through or freed.
    memset(&v, 0, sizeof(v));
    RPC_XDR x;
    rpc_xdrmem_create(&x, buf.data(), static_cast<unsigned>(buf.size()), RPC_XDR_DECODE);
    // The stream's operation sets the direction, so the same F decodes here and encodes below.
    if (F(&x, &v)) {
        RPC_XDR e;
        rpc_xdralloc_create(&e, RPC_XDR_ENCODE);
        (void)F(&e, &v);
        rpc_xdr_destroy(&e);
    }
    // This runs after a failed decode too, because members filled before the failure may already
    // own memory.
    rpc_xdr_free(riv5int::xdr_proc<F>, &v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t *d = data + 1;
    size_t n = size - 1;
    // There is no case 13, so remainders 13 and 31 both reach default: a first byte of 45 gives 13
    // and runs xdr_generic_ret.
    switch (data[0] % 32) {
    case 0: run<xdr_mga_princ_ent_rec>(d, n); break;
    case 1: run<xdr_cprinc_arg>(d, n); break;
    case 2: run<xdr_dprinc_arg>(d, n); break;
    case 3: run<xdr_mprinc_arg>(d, n); break;
    case 4: run<xdr_rprinc_arg>(d, n); break;
    case 5: run<xdr_gprinc_arg>(d, n); break;
    case 6: run<xdr_chpass_arg>(d, n); break;
    case 7: run<xdr_chrand_arg>(d, n); break;
    case 8: run<xdr_cpol_arg>(d, n); break;
    case 9: run<xdr_dpol_arg>(d, n); break;
    case 10: run<xdr_mpol_arg>(d, n); break;
    case 11: run<xdr_gpol_arg>(d, n); break;
    case 12: run<rpc_xdr_u_int32>(d, n); break;
    case 14: run<xdr_gprincs_arg>(d, n); break;
    case 15: run<xdr_gpols_arg>(d, n); break;
    case 16: run<xdr_setkey_arg>(d, n); break;
    case 17: run<xdr_setv4key_arg>(d, n); break;
    case 18: run<xdr_cprinc3_arg>(d, n); break;
    case 19: run<xdr_chpass3_arg>(d, n); break;
    case 20: run<xdr_chrand3_arg>(d, n); break;
    case 21: run<xdr_setkey3_arg>(d, n); break;
    case 22: run<xdr_purgekeys_arg>(d, n); break;
    case 23: run<xdr_gstrings_arg>(d, n); break;
    case 24: run<xdr_sstring_arg>(d, n); break;
    case 25: run<xdr_gprinc_ret>(d, n); break;
    case 26: run<xdr_gprincs_ret>(d, n); break;
    case 27: run<xdr_chrand_ret>(d, n); break;
    case 28: run<xdr_gstrings_ret>(d, n); break;
    case 29: run<xdr_gpol_ret>(d, n); break;
    case 30: run<xdr_getprivs_ret>(d, n); break;
    default: run<xdr_generic_ret>(d, n); break;
    }
    return 0;
}
