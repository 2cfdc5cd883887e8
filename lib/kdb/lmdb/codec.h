// Byte layouts of the LMDB module's records (all integers little-endian).
#ifndef KDB_LMDB_CODEC_H
#define KDB_LMDB_CODEC_H

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include <riv5/kdb.h>

namespace kdb::lmdb {

// Principal value (without the non-replicated attributes). EINVAL for fields that do not fit.
riv5_error_code encode_principal(const riv5_db_entry *e, std::vector<uint8_t> &out);
// A new entry (free with riv5_db_free_principal); RIV5_KDB_TRUNCATED_RECORD when the bytes
// are malformed, RIV5_KDB_BAD_VERSION for another record version.
riv5_error_code decode_principal(std::span<const uint8_t> in, riv5_db_entry **out);

struct Lockout {
    uint32_t last_success = 0, last_failed = 0, fail_auth_count = 0;
    bool zero() const { return last_success == 0 && last_failed == 0 && fail_auth_count == 0; }
};
std::array<uint8_t, 12> lockout_bytes(const Lockout &l);
void encode_lockout(const Lockout &l, std::vector<uint8_t> &out);
riv5_error_code decode_lockout(std::span<const uint8_t> in, Lockout &out);

riv5_error_code encode_policy(const riv5_db_policy *p, std::vector<uint8_t> &out);
// The name is not part of the value: it is given.
riv5_error_code decode_policy(std::span<const uint8_t> in, std::string_view name,
                              riv5_db_policy **out);

}  // namespace kdb::lmdb

#endif
