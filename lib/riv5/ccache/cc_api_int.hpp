// Helpers shared by the C entry points of credential caches.
#pragma once

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "cc_backend.hpp"

#pragma GCC visibility push(hidden)

namespace riv5cc {

// Runs f, turning an escaping exception into an error code.
template <typename F>
riv5_error_code guarded(F &&f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return RIV5_FCC_INTERNAL;
    }
}

inline bool valid_handle(riv5_ccache c) { return c != nullptr && c->backend != nullptr; }

riv5_error_code make_handle(std::unique_ptr<Backend> b, riv5_ccache *out);

// The collection directory of a "DIR:" name ("DIR::<dir>/<file>" names the directory of the file).
std::string collection_dir(const std::string &residual);

}  // namespace riv5cc

#pragma GCC visibility pop
