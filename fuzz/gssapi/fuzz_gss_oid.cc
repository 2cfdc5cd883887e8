// gss_str_to_oid on arbitrary text: an OID it accepts prints as text that parses to the same
// OID.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

// Parses the input as OID text, prints the OID and parses that print, aborting unless both steps
// succeed. The encoded elements are compared rather than the texts, since one OID can be written
// in more than one way. Text refused by the first parse ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    OM_uint32 minor;
    std::vector<uint8_t> copy(data, data + size);
    gss_buffer_desc in{size, copy.data()};
    gss_OID oid = GSS_C_NO_OID;
    if (gss_str_to_oid(&minor, &in, &oid) != GSS_S_COMPLETE)
        return 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (gss_oid_to_str(&minor, oid, &text) != GSS_S_COMPLETE)
        abort();
    gss_OID again = GSS_C_NO_OID;
    if (gss_str_to_oid(&minor, &text, &again) != GSS_S_COMPLETE || again->length != oid->length ||
        memcmp(again->elements, oid->elements, oid->length) != 0)
        abort();
    gss_release_oid(&minor, &again);
    gss_release_buffer(&minor, &text);
    gss_release_oid(&minor, &oid);
    return 0;
}
