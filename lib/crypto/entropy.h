// The pool of small inputs to the random generator (api_random.cc).
#pragma once

#include "secure.h"

namespace riv5c RIV5C_HIDDEN {

// Pooled bytes go to OpenSSL together once there are this many.
inline constexpr size_t entropy_pool_flush = 32;

// Mixes bytes into the generator: pooled when shorter than entropy_pool_flush, at once (with
// whatever is pooled) otherwise.
void entropy_add(BV in);
// Hands whatever is pooled to the generator.
void entropy_flush();
// Bytes waiting in the pool.
size_t entropy_pending();

} // namespace riv5c
