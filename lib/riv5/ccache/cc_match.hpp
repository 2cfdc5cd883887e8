// Which cached credentials match a template, and which of them is best.
#pragma once

#include <vector>

#include <riv5/ccache.h>

#include "cc_codec.hpp"

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5cc {

class Matcher {
public:
    Matcher(riv5_context ctx, riv5_flags which, const riv5_creds &tmpl);
    bool matches(const Cred &c) const;
    // The best match: with RIV5_TC_SUPPORTED_KTYPES the one whose enctype comes first in the
    // context's list, else (and on ties) the first in order. Null when none matches.
    const Cred *best(const std::vector<Cred> &creds) const;

private:
    size_t rank(int32_t enctype) const;

    riv5_flags which_;
    bool has_client_, has_server_;
    Cred m_;
    std::vector<int32_t> ktypes_;
};

}  // namespace riv5cc

#pragma GCC visibility pop
