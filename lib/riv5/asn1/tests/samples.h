// Sample records of every message type, and a type-driven decode/re-encode, shared by the
// codec tests, the peer cross-check helper and the fuzz seeds.
#ifndef RIV5_ASN1_TESTS_SAMPLES_H
#define RIV5_ASN1_TESTS_SAMPLES_H

#include <string>
#include <vector>

#include <riv5/codec.h>

namespace riv5test {

struct Sample {
    std::string name;  // e.g. "as_req/full"
    std::string type;  // codec name, e.g. "as_req"
    std::vector<uint8_t> der;
};

// Every sample, minimal and fully populated, encoded by our encoders.
std::vector<Sample> all_samples();

// The codec names reencode() knows.
const std::vector<std::string> &codec_types();

// Decodes `in` as `type` and encodes the record again. Returns the decoder's or encoder's code.
riv5_error_code reencode(const std::string &type, const std::vector<uint8_t> &in,
                         std::vector<uint8_t> &out);

std::string to_hex(const std::vector<uint8_t> &b);
std::vector<uint8_t> from_hex(const std::string &s);

}  // namespace riv5test

#endif
