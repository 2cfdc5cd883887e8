// Principal text: parse -> unparse -> parse gives the same principal, for every flag set.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "riv5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int flags = data[0] & 0x0f;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (text.find('\0') != std::string::npos)
        return 0;
    // No default realm: names without a realm need NO_REALM or IGNORE_REALM, or fail.
    riv5_principal p = nullptr;
    if (riv5_parse_name_flags(nullptr, text.c_str(), flags, &p) != 0)
        return 0;
    char *out = nullptr;
    if (riv5_unparse_name(nullptr, p, &out) != 0)
        abort();
    // The canonical text escapes every "@" and "/" of a component, so it parses back with the
    // normal rules whatever flags made the principal.
    riv5_principal q = nullptr;
    riv5_error_code ret = riv5_parse_name_flags(nullptr, out, 0, &q);
    if (ret != 0 || !riv5_principal_compare(nullptr, p, q))
        abort();
    char *display = nullptr;
    if (riv5_unparse_name_flags(nullptr, p, RIV5_PRINCIPAL_UNPARSE_DISPLAY, &display) != 0)
        abort();
    riv5_free_unparsed_name(nullptr, display);
    riv5_free_unparsed_name(nullptr, out);
    riv5_free_principal(nullptr, p);
    riv5_free_principal(nullptr, q);
    return 0;
}
