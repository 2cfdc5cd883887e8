// Record-marking reassembly fed in chunks whose boundaries the input chooses, followed by the
// call and reply header decoders on every record that comes out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "record.h"
#include "rpc_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    rpc::RecordAssembler a(1u << 16);
    size_t chunk = (data[0] % 17) + 1;
    const char *p = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    for (size_t off = 0; off < n; off += chunk) {
        size_t take = n - off < chunk ? n - off : chunk;
        if (!a.feed(p + off, take)) break;
        std::vector<char> rec;
        while (a.next(&rec)) {
            rpc::CallHeader h;
            (void)rpc::decode_call(rec.data(), rec.size(), &h);
            RPC_XDR x;
            rpc_xdrmem_create(&x, rec.data(), static_cast<unsigned>(rec.size()), RPC_XDR_DECODE);
            rpc::Reply r;
            (void)rpc::decode_reply_header(&x, &r);
        }
    }
    return 0;
}
