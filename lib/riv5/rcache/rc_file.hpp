// The replay-cache file: a header and fixed-size records of message time and tag.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "riv5int/bytes_order.h"

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5rc {

constexpr size_t kTagLength = 32;
constexpr size_t kHeaderLength = 16;
constexpr size_t kRecordLength = 4 + kTagLength;
constexpr size_t kMaxFileSize = 64u << 20;
// Compaction runs when at least this many records are dead and they outnumber the live ones.
constexpr size_t kCompactMinDead = 128;

struct Record {
    int32_t time = 0;
    uint8_t tag[kTagLength] = {};
};

// Parses a file; false when the header is wrong or the size is not header + k records.
bool parse(std::span<const uint8_t> file, std::vector<Record> &out);

void encode_header(riv5int::WipedBytes &out);
void encode_record(const Record &r, riv5int::WipedBytes &out);

enum class Verdict { fresh, replay };

// The check-and-record decision: whether the tag is a replay among the live records, and the
// records the file should hold afterwards (with the new one appended when fresh). compacted
// says whether the file must be rewritten rather than appended to.
struct Decision {
    Verdict verdict = Verdict::fresh;
    bool compacted = false;
    std::vector<Record> keep;
};

Decision decide(const std::vector<Record> &records, const Record &incoming, int32_t now, int32_t skew);

}  // namespace riv5rc

#pragma GCC visibility pop
