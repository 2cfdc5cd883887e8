// The cache types behind the C handles: each type implements this interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <riv5/ccache.h>
#include <riv5/riv5_err.h>

#include "cc_codec.hpp"

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5cc {

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char *type() const = 0;
    // The residual as riv5_cc_get_name returns it.
    virtual const std::string &residual() const = 0;
    virtual riv5_error_code initialize(riv5_context ctx, const Princ &client) = 0;
    virtual riv5_error_code store(riv5_context ctx, const Cred &cred) = 0;
    // A snapshot of the cache; with creds false only the default principal is needed.
    virtual riv5_error_code read(riv5_context ctx, Image &out, bool creds) = 0;
    // Removes every credential for which drop() is true; *removed counts them.
    virtual riv5_error_code remove_if(riv5_context ctx, const std::function<bool(const Cred &)> &drop,
                                      size_t *removed) = 0;
    virtual riv5_error_code set_flags(riv5_context ctx, riv5_flags flags) = 0;
    virtual riv5_flags flags() const = 0;
    virtual riv5_error_code destroy(riv5_context ctx) = 0;
    virtual riv5_error_code make_primary(riv5_context ctx) { return RIV5_CC_NOSUPP; }
};

std::unique_ptr<Backend> make_file_backend(const std::string &path);
std::unique_ptr<Backend> make_memory_backend(const std::string &name);
// "DIR:" residuals: a collection directory, or ":" followed by the path of one cache file.
riv5_error_code make_dir_backend(const std::string &residual, std::unique_ptr<Backend> &out);

// Applies a stored KDC time offset to the context when the configuration allows it and the
// context has none of its own.
void adopt_time_offset(riv5_context ctx, const Header &h);
// The header a new FILE cache gets from the context.
Header header_for(riv5_context ctx);

// DIR collection helpers used by the collection cursor and new-unique.
std::string dir_primary_name(const std::string &dir);
riv5_error_code dir_ensure(const std::string &dir);
riv5_error_code dir_new_unique(const std::string &dir, std::string &path_out);

// Maps an errno value of the FILE and DIR code to a library code.
riv5_error_code file_errno(int e);

}  // namespace riv5cc


// The public handle type (declared in riv5/ccache.h) holds library-internal types; it has no
// symbols of its own, so the difference in visibility is harmless.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
struct _riv5_ccache {
    riv5_magic magic;
    std::unique_ptr<riv5cc::Backend> backend;
};
#pragma GCC diagnostic pop

#pragma GCC visibility pop
