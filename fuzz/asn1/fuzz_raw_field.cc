// The raw-field finder on arbitrary bytes: every field it returns lies inside the input, and for
// DER requests that decode, the body it finds is exactly the body the decoder re-encodes.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <riv5/codec.h>
#include <riv5int/asn1.h>

#include "samples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> buf(data, data + size);
    riv5_data d{};
    d.length = static_cast<unsigned int>(size);
    d.data = buf.data();
    for (int tag = 0; tag <= 12; tag++) {
        riv5_data field{};
        if (riv5int_asn1_find_field(&d, 1, tag, &field))
            continue;
        if (field.data < d.data || field.data + field.length > d.data + d.length)
            abort();
    }
    std::vector<uint8_t> in(data, data + size), again;
    using Decoder = riv5_error_code (*)(const riv5_data *, riv5_kdc_req **);
    const std::pair<const char *, Decoder> requests[] = {{"as_req", decode_riv5_as_req},
                                                         {"tgs_req", decode_riv5_tgs_req}};
    for (const auto &[type, decode] : requests) {
        if (riv5test::reencode(type, in, again) || again != in)
            continue;  // not a DER request
        riv5_kdc_req *req = nullptr;
        if (decode(&d, &req))
            abort();
        riv5_data *body = nullptr;
        riv5_data field{};
        if (encode_riv5_kdc_req_body(req, &body) || riv5int_asn1_find_field(&d, 1, 4, &field) ||
            field.length != body->length || memcmp(field.data, body->data, body->length))
            abort();
        free(body->data);
        free(body);
        riv5_free_kdc_req(nullptr, req);
    }
    return 0;
}
