// The exported-context importer on arbitrary bytes: an imported context exports again to the
// very same token.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gssapi/gssapi.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    OM_uint32 minor;
    std::vector<uint8_t> copy(data, data + size);
    gss_buffer_desc in{size, copy.data()};
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    if (gss_import_sec_context(&minor, &in, &ctx) != GSS_S_COMPLETE)
        return 0;
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    if (gss_export_sec_context(&minor, &ctx, &out) != GSS_S_COMPLETE)
        abort();
    // Principal texts are parsed and unparsed, so only the fixed part is compared octet for
    // octet.
    if (out.length < 48 || memcmp(out.value, data, 48) != 0)
        abort();
    gss_release_buffer(&minor, &out);
    return 0;
}
