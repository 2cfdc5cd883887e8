// The pool of small inputs to the random generator (api_random.cc).
#pragma once

#include "secure.h"

namespace riv5c RIV5C_HIDDEN {

// Inputs this long or longer are mixed in at once; shorter ones wait in the pool, which goes to
// OpenSSL once it holds entropy_pool_flush bytes.
inline constexpr size_t entropy_direct_min = 32;
inline constexpr size_t entropy_pool_flush = 256;

// Mixes bytes into the generator: pooled when shorter than entropy_direct_min, at once (with
// whatever is pooled) otherwise.
void entropy_add(BV in);
// Hands whatever is pooled to the generator.
void entropy_flush();
// Bytes waiting in the pool.
size_t entropy_pending();

} // namespace riv5c
