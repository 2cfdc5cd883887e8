// Fuzz target: the free-form date parser on arbitrary text.
#include "getdate.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    (void)get_date(text.c_str());
    return 0;
}
