// A keytab file image written to a descriptor of the caller's.
#include <errno.h>
#include <unistd.h>

#include <riv5int/keytab.h>

#include "kt_codec.hpp"
#include "kt_types.hpp"

using namespace riv5kt;

// Encodes a version 2 header and the entries in memory, then writes the result to the caller's
// descriptor, which stays open. An entry that cannot be encoded gives EINVAL before a byte is
// written; a null entries pointer is accepted when n is 0.
extern "C" riv5_error_code riv5int_kt_write_fd(int fd, const riv5_keytab_entry *entries,
                                               size_t n) {
    if (fd < 0 || (entries == nullptr && n != 0))
        return EINVAL;
    return guarded([&]() -> riv5_error_code {
        WipedBytes image;
        encode_file_header(2, image);
        for (size_t i = 0; i < n; i++) {
            Entry e;
            entry_from_c(entries[i], e);
            if (!encode_record(e, 2, image))
                return EINVAL;
        }
        std::span<const uint8_t> left = image.span();
        // A short write leaves the rest in left for the next round; a write of 0 bytes ends the
        // loop with EIO.
        while (!left.empty()) {
            ssize_t w = write(fd, left.data(), left.size());
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : EIO;
            left = left.subspan(static_cast<size_t>(w));
        }
        return 0;
    });
}
