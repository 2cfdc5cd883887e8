// The checksum types we implement.
#pragma once

#include "etypes.h"

namespace riv5c RIV5C_HIDDEN {

struct CksumInfo {
    int32_t num;
    size_t length;
    bool keyed;
    bool coll_proof;
    int32_t key_enctype; // enctype of the key a keyed type needs; 0 for unkeyed, -1 for any key
};

const CksumInfo *find_cksum(int32_t num) noexcept;

// Computes checksum type c over data. For keyed types the key is already checked to fit.
St compute_cksum(const CksumInfo &c, const EncInfo *keyet, BV key, int32_t usage, BV data, Bytes &out);

// The CRC-32 of RFC 3961 section 6.1.3 (initial value 0, no final complement), LSB first.
void crc32_le(BV data, uint8_t out[4]) noexcept;

} // namespace riv5c
