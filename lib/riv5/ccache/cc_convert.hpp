// Conversions between the library's C records and the in-memory cache image.
#pragma once

#include <riv5/types.h>

#include "cc_codec.hpp"

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5cc {

void princ_from_c(riv5_const_principal in, Princ &out);
// Allocates a principal that riv5_free_principal releases.
riv5_error_code princ_to_c(const Princ &in, riv5_principal *out);

void cred_from_c(const riv5_creds &in, Cred &out);
// Fills a caller's record; on failure its contents are released and zeroed.
riv5_error_code cred_to_c(const Cred &in, riv5_creds *out);

bool is_config_princ(const Princ &p);

}  // namespace riv5cc

#pragma GCC visibility pop
