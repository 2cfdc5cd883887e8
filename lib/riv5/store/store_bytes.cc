// Zeroing for the store code (the cursors themselves are riv5int/bytes.h, header-only).
#include "store_bytes.hpp"

#include <strings.h>

namespace riv5store {

void wipe(void *p, size_t n) noexcept {
    if (p != nullptr && n != 0)
        explicit_bzero(p, n);
}

}  // namespace riv5store
