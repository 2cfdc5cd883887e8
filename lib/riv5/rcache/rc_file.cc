// The replay-cache file: a header and fixed-size records of message time and tag.
#include "rc_file.hpp"

#include <cstring>

namespace riv5rc {

namespace {
// Converts between the file's bytes and records, and decides what a new tag does to them. parse()
// accepts the layout that encode_header() and encode_record() produce, with big-endian numbers.
// decide() touches no file: it returns the verdict and the records for the caller to write.
const uint8_t kMagic[8] = {'R', 'I', 'V', '5', 'R', 'C', '0', '1'};

// The sum is made in 64 bits so that a late time plus the skew cannot overflow. The edge is live:
// with now 100000 and skew 300, a time of 99700 counts and 99699 does not.
bool live(const Record &r, int32_t now, int32_t skew) {
    return static_cast<int64_t>(r.time) + skew >= now;
}
}  // namespace

bool parse(std::span<const uint8_t> file, std::vector<Record> &out) {
    out.clear();
    riv5int::OrderedReader r(file, true);
    std::span<const uint8_t> magic;
    uint32_t size, zero;
    if (!r.bytes(sizeof(kMagic), magic) || memcmp(magic.data(), kMagic, sizeof(kMagic)) != 0)
        return false;
    if (!r.u32(size) || size != kRecordLength || !r.u32(zero) || zero != 0)
        return false;
    if (r.remaining() % kRecordLength != 0)
        return false;
    while (!r.empty()) {
        Record rec;
        std::span<const uint8_t> tag;
        // These reads need no check: the remaining length is a multiple of the record size, so
        // each round has a full record.
        r.s32(rec.time);
        r.bytes(kTagLength, tag);
        memcpy(rec.tag, tag.data(), kTagLength);
        out.push_back(rec);
    }
    return true;
}

void encode_header(riv5int::WipedBytes &out) {
    riv5int::OrderedWriter w(true);
    w.bytes(std::span<const uint8_t>(kMagic, sizeof(kMagic)));
    w.u32(kRecordLength);
    w.u32(0);
    out.append(w.buffer().span());
}

void encode_record(const Record &r, riv5int::WipedBytes &out) {
    riv5int::OrderedWriter w(true);
    w.u32(static_cast<uint32_t>(r.time));
    w.bytes(std::span<const uint8_t>(r.tag, kTagLength));
    out.append(w.buffer().span());
}

Decision decide(const std::vector<Record> &records, const Record &incoming, int32_t now, int32_t skew) {
    Decision d;
    size_t dead = 0;
    for (const auto &r : records) {
        if (!live(r, now, skew)) {
            dead++;
            continue;
        }
        if (memcmp(r.tag, incoming.tag, kTagLength) == 0)
            d.verdict = Verdict::replay;
    }
    if (d.verdict == Verdict::replay)
        return d;
    size_t alive = records.size() - dead;
    // Both conditions must hold, so 200 dead against 10 live compacts, while 200 dead against 300
    // live does not.
    d.compacted = dead >= kCompactMinDead && dead > alive;
    if (d.compacted) {
        for (const auto &r : records)
            if (live(r, now, skew))
                d.keep.push_back(r);
    }
    d.keep.push_back(incoming);
    return d;
}

}  // namespace riv5rc
