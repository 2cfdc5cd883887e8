// Transited contents and two realms: no over-read; only 0, the cross-realm code or the format
// code come back.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "riv5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Layout: client realm, NUL, server realm, NUL, contents.
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t a = all.find('\0');
    if (a == std::string::npos)
        return 0;
    size_t b = all.find('\0', a + 1);
    if (b == std::string::npos)
        return 0;
    std::string client = all.substr(0, a), server = all.substr(a + 1, b - a - 1);
    std::string contents = all.substr(b + 1);
    riv5_data t = {0, static_cast<unsigned>(contents.size()), contents.data()};
    riv5_data c = {0, static_cast<unsigned>(client.size()), client.data()};
    riv5_data s = {0, static_cast<unsigned>(server.size()), server.data()};
    riv5_error_code ret = riv5_check_transited_list(nullptr, &t, &c, &s);
    if (ret != 0 && ret != RIV5KRB_AP_ERR_ILL_CR_TKT && ret != RIV5_TRANS_BADFORMAT && ret != ENOMEM)
        abort();
    return 0;
}
