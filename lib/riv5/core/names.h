// The enctype and salt-type name tables of the core module.
#ifndef RIV5_CORE_NAMES_H
#define RIV5_CORE_NAMES_H

#include <string_view>

#include "riv5/types.h"

namespace riv5core {

struct EnctypeName {
    riv5_enctype number;
    const char *canonical;
    const char *aliases[2];
    const char *description;
    bool names_only;  // no cryptography behind it
    bool weak;        // RFC 6649
};

extern const EnctypeName kEnctypeNames[];
extern const size_t kEnctypeNameCount;

const EnctypeName *find_enctype(riv5_enctype e);
const EnctypeName *find_enctype_name(std::string_view name);
bool find_salttype_name(std::string_view name, riv5_int32 *out);

// Whether the cryptography library implements the enctype (names-only and unknown: false).
bool enctype_implemented(riv5_enctype e);
bool enctype_weak(riv5_enctype e);

}  // namespace riv5core

#endif
