// The LMDB module's principal record decoder, and re-encoding what it accepts: what the
// encoder writes decodes and encodes to the same bytes again (a record may hold elements the
// decoder drops, such as store arguments, so the input itself need not come back).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "lmdb/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    riv5_db_entry *e = nullptr;
    if (kdb::lmdb::decode_principal(std::span<const uint8_t>(data, size), &e) == 0) {
        std::vector<uint8_t> again;
        if (kdb::lmdb::encode_principal(e, again) == 0) {
            riv5_db_entry *e2 = nullptr;
            std::vector<uint8_t> twice;
            if (kdb::lmdb::decode_principal(again, &e2) != 0 ||
                kdb::lmdb::encode_principal(e2, twice) != 0 || twice != again)
                __builtin_trap();
            riv5_db_free_principal(nullptr, e2);
        }
        riv5_db_free_principal(nullptr, e);
    }
    kdb::lmdb::Lockout l;
    kdb::lmdb::decode_lockout(std::span<const uint8_t>(data, size), l);
    return 0;
}
