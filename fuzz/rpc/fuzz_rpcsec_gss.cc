// The RPCSEC_GSS server's reading of what arrives: the credential, the INIT argument and the
// token it carries into context acceptance, the INIT result a client reads, and integrity and
// privacy bodies. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gss_wire.h"
#include "riv5int/xdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *p = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    switch (data[0] % 6) {
    case 0: {
        rpcgss::Cred c;
        (void)rpcgss::decode_cred(std::string(p, n), &c);
        break;
    }
    case 1: {
        std::string token;
        (void)rpcgss::decode_init_arg(p, n, &token);
        break;
    }
    case 2: {
        std::string copy(p, n);
        RPC_XDR x;
        rpc_xdrmem_create(&x, copy.data(), static_cast<unsigned int>(copy.size()), RPC_XDR_DECODE);
        rpcgss::InitRes r;
        (void)rpcgss::decode_init_res(&x, &r);
        break;
    }
    case 3:
    case 4: {
        std::vector<char> plain;
        (void)rpcgss::unwrap_body(GSS_C_NO_CONTEXT,
                                  data[0] % 6 == 3 ? rpc_gss_svc_integrity : rpc_gss_svc_privacy,
                                  1, p, n, &plain);
        break;
    }
    case 5: {
        // A context token as an INIT call would hand it to the acceptor.
        OM_uint32 minor;
        gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
        gss_buffer_desc in{n, const_cast<char *>(p)};
        gss_buffer_desc out{};
        (void)gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in,
                                     GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, &out, nullptr,
                                     nullptr, nullptr);
        gss_release_buffer(&minor, &out);
        if (ctx != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        break;
    }
    }
    return 0;
}
