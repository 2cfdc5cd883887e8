// Helpers shared by the C entry points of credential caches.
#pragma once

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "cc_backend.hpp"
#include "riv5int/barrier.h"

#pragma GCC visibility push(hidden)

namespace riv5cc {

// Runs f through the one barrier: std::bad_alloc becomes ENOMEM, anything else
// RIV5_FCC_INTERNAL.
template <typename F>
riv5_error_code guarded(F &&f) noexcept {
    return riv5int::barrier<riv5_error_code>(RIV5_FCC_INTERNAL, std::forward<F>(f));
}

inline bool valid_handle(riv5_ccache c) { return c != nullptr && c->backend != nullptr; }

riv5_error_code make_handle(std::unique_ptr<Backend> b, riv5_ccache *out);

// The collection directory of a "DIR:" name ("DIR::<dir>/<file>" names the directory of the file).
std::string collection_dir(const std::string &residual);

}  // namespace riv5cc

#pragma GCC visibility pop
