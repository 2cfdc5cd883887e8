// Checksum computations: CRC-32 and MD5 without keys, the enctypes' keyed checksums, and HMAC-MD5
// (-138) over any key.
#include "cksum.h"

namespace riv5c {

namespace {

// Columns follow CksumInfo, so {12, 20, true, true, 16} is a keyed, collision-proof checksum of 20
// bytes that needs an enctype 16 key.
const CksumInfo kCksums[] = {
    {1, 4, false, false, 0},      {7, 16, false, true, 0},      {12, 20, true, true, 16},
    {15, 12, true, true, 17},     {16, 12, true, true, 18},     {17, 16, true, true, 25},
    {18, 16, true, true, 26},     {19, 16, true, true, 19},     {20, 24, true, true, 20},
    {-138, 16, true, true, -1},
};

} // namespace

// The result points into the static table and must not be freed; an unlisted number gives null.
const CksumInfo *find_cksum(int32_t num) noexcept {
    for (const CksumInfo &c : kCksums)
        if (c.num == num)
            return &c;
    return nullptr;
}

void crc32_le(BV data, uint8_t out[4]) noexcept {
    uint32_t crc = 0;
    for (uint8_t b : data) {
        crc ^= b;
        // A single byte 01 ends as 0x77073096, stored as 96 30 07 77; empty input gives four zero
        // bytes.
        for (int i = 0; i < 8; i++)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    le32(out, crc);
}

St compute_cksum(const CksumInfo &c, const EncInfo *keyet, BV key, int32_t usage, BV data, Bytes &out) {
    switch (c.num) {
    case 1:
        out.assign(4, 0);
        crc32_le(data, out.data());
        return St::ok;
    case 7:
        return digest(Md::md5, {data}, out);
    case -138:
        return hmac_md5_checksum(key, usage, data, out);
    default:
        // Types 1, 7 and -138 do not look at keyet, so it may be null for them.
        if (keyet == nullptr || keyet->prof == nullptr)
            return St::inapp_cksum;
        return keyet->prof->checksum(*keyet, key, usage, data, out);
    }
}

} // namespace riv5c
