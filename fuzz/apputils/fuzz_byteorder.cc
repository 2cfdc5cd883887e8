// Fuzz target: every load of the common helpers agrees with its store on arbitrary bytes.
#include "riv5_inline.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Stores each 64-bit load back and compares the bytes, then checks the narrower loads against
// slices of those values. Bytes 01 02 03 04 must load as 0x01020304, the top half of be, and 01 02
// as 0x0201, the low 16 bits of le.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8)
        return 0;
    unsigned char out[8];
    uint64_t be = load_64_be(data), le = load_64_le(data);
    store_64_be(be, out);
    if (memcmp(out, data, 8) != 0)
        abort();
    store_64_le(le, out);
    if (memcmp(out, data, 8) != 0)
        abort();
    if (load_32_be(data) != static_cast<unsigned int>(be >> 32) || load_16_le(data) != (le & 0xffff))
        abort();
    // Both halves get the same length; an odd last byte is left out, so size 9 gives two views of
    // 4.
    riv5_data a = make_data(const_cast<uint8_t *>(data), static_cast<unsigned int>(size / 2));
    riv5_data b = make_data(const_cast<uint8_t *>(data + size / 2), static_cast<unsigned int>(size / 2));
    (void)data_eq(a, b);
    return 0;
}
