/*
 * Turns a TCP byte stream into whole RPC records and back. feed takes chunks cut at arbitrary
 * points, alternating between collecting a 4-byte header and copying that fragment's body into
 * cur_; the last fragment moves cur_ to the done_ queue, which next empties in order. Buffers
 * given up along the way are wiped, as records may hold secrets.
 */
#include "record.h"

#include <algorithm>

#include "xdr_internal.h"

namespace rpc {

namespace {

// Appends to v, growing its storage by hand so that the old storage is wiped before it is freed.
void append_wiped(std::vector<char> &v, const char *p, size_t n) {
    if (n == 0) return;
    // Letting the vector grow by itself would free the old block with its contents intact.
    if (v.size() + n > v.capacity()) {
        std::vector<char> bigger;
        bigger.reserve(std::max(v.size() + n, v.capacity() * 2));
        bigger.insert(bigger.end(), v.begin(), v.end());
        zap(v);
        v = std::move(bigger);
    }
    v.insert(v.end(), p, p + n);
}

}  // namespace

RecordAssembler::~RecordAssembler() {
    zap(cur_);
    for (auto &r : done_) zap(r);
}

bool RecordAssembler::feed(const char *p, size_t n) {
    if (failed_) return false;
    size_t i = 0;
    while (i < n) {
        if (!in_body_) {
            size_t take = std::min(n - i, sizeof(hdr_) - hdr_have_);
            for (size_t k = 0; k < take; k++) hdr_[hdr_have_ + k] = static_cast<unsigned char>(p[i + k]);
            hdr_have_ += take;
            i += take;
            if (hdr_have_ < sizeof(hdr_)) break;
            uint32_t h = (uint32_t)hdr_[0] << 24 | (uint32_t)hdr_[1] << 16 |
                         (uint32_t)hdr_[2] << 8 | hdr_[3];
            hdr_have_ = 0;
            last_ = (h & 0x80000000u) != 0;
            frag_left_ = h & 0x7fffffffu;
            // Subtracting avoids overflow: with max_ 100 and 60 bytes held, a fragment of 50 fails
            // because 60 > 50.
            if (frag_left_ > max_ || cur_.size() > max_ - frag_left_) {
                failed_ = true;
                zap(cur_);
                cur_.clear();
                return false;
            }
            in_body_ = true;
        }
        // A zero-length fragment takes nothing here and completes at once below.
        size_t take = std::min(n - i, frag_left_);
        append_wiped(cur_, p + i, take);
        i += take;
        frag_left_ -= take;
        if (frag_left_ == 0) {
            in_body_ = false;
            if (last_) {
                done_.push_back(std::move(cur_));
                cur_.clear();
            }
        }
    }
    return true;
}

bool RecordAssembler::next(std::vector<char> *out) {
    if (done_.empty()) return false;
    *out = std::move(done_.front());
    done_.pop_front();
    return true;
}

std::vector<char> frame_record(const char *p, size_t n) {
    std::vector<char> out;
    out.reserve(n + 4);
    // The top bit marks the last fragment: 5 bytes give 0x80000005. n must fit in the other 31
    // bits, which send_reply checks beforehand.
    uint32_t h = 0x80000000u | static_cast<uint32_t>(n);
    out.push_back(static_cast<char>(h >> 24));
    out.push_back(static_cast<char>(h >> 16));
    out.push_back(static_cast<char>(h >> 8));
    out.push_back(static_cast<char>(h));
    out.insert(out.end(), p, p + n);
    return out;
}

}  // namespace rpc
