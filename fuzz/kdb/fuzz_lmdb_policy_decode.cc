// The LMDB module's policy record decoder.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "lmdb/codec.h"

// Encodes each policy that decodes, so the encoder meets whatever the decoder lets through; the
// result is not compared with the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    riv5_db_policy *p = nullptr;
    if (kdb::lmdb::decode_policy(std::span<const uint8_t>(data, size), "fuzz", &p) == 0) {
        std::vector<uint8_t> again;
        kdb::lmdb::encode_policy(p, again);
        riv5_db_free_policy(nullptr, p);
    }
    return 0;
}
