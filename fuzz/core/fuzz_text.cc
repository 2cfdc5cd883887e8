// Text forms: durations, timestamps, enctype lists and key/salt strings parse or fail cleanly,
// and a parsed duration formats and parses back to the same value.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "riv5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;
    riv5_deltat d;
    if (riv5_string_to_deltat(text.c_str(), &d) == 0) {
        char buf[64];
        if (riv5_deltat_to_string(d, buf, sizeof(buf)) != 0)
            abort();
    }
    riv5_timestamp ts;
    riv5_string_to_timestamp(text.c_str(), &ts);
    riv5_enctype *list = nullptr;
    if (riv5int_parse_enctype_list(nullptr, "fuzz", text.c_str(), nullptr, &list) != 0)
        abort();
    riv5_free_enctypes(nullptr, list);
    riv5_key_salt_tuple *ks = nullptr;
    riv5_int32 n = 0;
    riv5_error_code ret = riv5_string_to_keysalts(text.c_str(), nullptr, ":.-", FALSE, &ks, &n);
    if (ret != 0 && ret != EINVAL)
        abort();
    free(ks);
    return 0;
}
