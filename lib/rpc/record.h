// TCP record marking (RFC 5531 section 11): reassembly of fragments read in arbitrary chunks,
// and framing of outgoing records as one last fragment.
#ifndef RPC_RECORD_H
#define RPC_RECORD_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace rpc {

class RecordAssembler {
  public:
    explicit RecordAssembler(size_t max_record) : max_(max_record) {}
    // Records not taken, and the one being assembled, are wiped.
    ~RecordAssembler();
    RecordAssembler(const RecordAssembler &) = delete;
    RecordAssembler &operator=(const RecordAssembler &) = delete;

    // Takes the next bytes of the stream. False when a record grows beyond the limit; the
    // connection must then be dropped (the assembler stays failed).
    bool feed(const char *p, size_t n);
    // Moves the oldest complete record into *out; false when none is complete.
    bool next(std::vector<char> *out);
    // True when bytes of an unfinished record have been taken.
    bool partial() const { return hdr_have_ != 0 || frag_left_ != 0 || !cur_.empty(); }

  private:
    size_t max_;
    bool failed_ = false;
    unsigned char hdr_[4] = {0, 0, 0, 0};
    size_t hdr_have_ = 0;
    size_t frag_left_ = 0;
    bool in_body_ = false;
    bool last_ = false;
    std::vector<char> cur_;
    std::deque<std::vector<char>> done_;
};

// The 4-byte header of a single last fragment of n bytes followed by the bytes.
std::vector<char> frame_record(const char *p, size_t n);

}  // namespace rpc

#endif
