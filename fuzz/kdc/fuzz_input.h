// The input of one run of the KDC fuzz targets: the target's set-up done once before the first
// run, then a selector byte and the bytes after it.
#ifndef FUZZ_KDC_FUZZ_INPUT_H
#define FUZZ_KDC_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

#include <riv5/types.h>

// Runs Setup on the first call; then false for an empty input, else true with the first byte in
// *selector and the rest (not copied) in *rest.
template <void (*Setup)()>
bool fuzz_input(const uint8_t *data, size_t size, uint8_t *selector, riv5_data *rest)
{
    static const bool ready = (Setup(), true);
    (void)ready;
    if (size < 1)
        return false;
    *selector = data[0];
    *rest = riv5_data{0, static_cast<unsigned int>(size - 1),
                      reinterpret_cast<char *>(const_cast<uint8_t *>(data + 1))};
    return true;
}

#endif
