// Decoders of one message family on arbitrary bytes: no crash, no leak, and whatever decodes
// re-encodes to bytes that decode and re-encode to themselves.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "samples.h"

#ifndef RIV5_FUZZ_TYPES
#error "RIV5_FUZZ_TYPES must name the codec types of the family"
#endif

static std::vector<std::string> types() {
    std::vector<std::string> out;
    std::stringstream in(RIV5_FUZZ_TYPES);
    std::string t;
    while (std::getline(in, t, ','))
        out.push_back(t);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<std::string> family = types();
    std::vector<uint8_t> in(data, data + size);
    for (const std::string &t : family) {
        std::vector<uint8_t> once, twice;
        if (riv5test::reencode(t, in, once))
            continue;
        if (riv5test::reencode(t, once, twice) || twice != once)
            abort();
    }
    return 0;
}
