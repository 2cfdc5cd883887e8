// Splitting "TYPE:residual" names of caches and keytabs.
#pragma once

#include <string>
#include <string_view>

namespace riv5store {

struct SplitName {
    std::string type;      // empty when the name has no type prefix
    std::string residual;
};

// The type is the text before the first ":" when it is 1 to 16 letters, digits or "_";
// otherwise the whole name is the residual (of the FILE type).
SplitName split_name(std::string_view name);

}  // namespace riv5store
