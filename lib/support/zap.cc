// Zeroing that the compiler cannot remove.
#include <string.h>

#include "riv5int/support.h"

extern "C" void riv5int_zap(void *p, size_t n)
{
    if (p != nullptr && n > 0)
        explicit_bzero(p, n);
}
