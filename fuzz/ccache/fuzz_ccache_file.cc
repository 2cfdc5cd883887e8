// Feeds arbitrary bytes to the credential-cache file decoder. Whatever decodes must encode back
// to bytes that decode to the same image, and the name splitter must take any text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../../lib/riv5/ccache/cc_codec.hpp"
#include "../../lib/riv5/store/store_names.hpp"

// The raw bytes go through the name helpers first, then the decoder; a version 4 image is encoded
// again, decoded a second time and compared with the first. Rejected input returns 0, while a
// broken rule aborts so the fuzzer reports it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    riv5store::split_name(text);
    std::string primary = riv5store::parse_primary(text);
    // This holds for any input, even an empty one; a result shorter than three characters, such as
    // "tk", also compares unequal and aborts.
    if (primary.compare(0, 3, "tkt") != 0 || primary.find('/') != std::string::npos)
        abort();

    riv5cc::Image img;
    if (riv5cc::decode({data, size}, img, true) != riv5cc::Status::ok)
        return 0;
    if (img.complete_end > size || img.header_end > img.complete_end)
        abort();
    if (img.header.version != 4)
        return 0;
    riv5int::WipedBytes again;
    riv5cc::encode_header(img.header, img.principal, again);
    // Credentials follow the header in the same buffer and in order, so index i names the same
    // credential in both images below.
    for (const auto &c : img.creds)
        riv5cc::encode_cred(c, again);
    riv5cc::Image img2;
    if (riv5cc::decode(again.span(), img2, true) != riv5cc::Status::ok)
        abort();
    // The counts must match before the loop, which indexes img2.creds by the size of img.creds.
    if (!(img2.principal == img.principal) || img2.creds.size() != img.creds.size())
        abort();
    for (size_t i = 0; i < img.creds.size(); i++) {
        const auto &a = img.creds[i], &b = img2.creds[i];
        if (!(a.client == b.client) || !(a.server == b.server) || !(a.key == b.key) || !(a.ticket == b.ticket) ||
            a.addrs != b.addrs || a.authdata != b.authdata || a.flags != b.flags || a.endtime != b.endtime)
            abort();
    }
    return 0;
}
