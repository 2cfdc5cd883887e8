// Splitting "TYPE:residual" names of caches and keytabs.
#pragma once

#include <string>
#include <string_view>

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5store {

struct SplitName {
    std::string type;      // empty when the name has no type prefix
    std::string residual;
};

// The type is the text before the first ":" when it is 1 to 16 letters, digits or "_";
// otherwise the whole name is the residual (of the FILE type).
SplitName split_name(std::string_view name);

// The contents of a DIR collection's "primary" file: one line naming a "tkt*" file of the
// directory. Anything else (no newline, more lines, a "/", another name) names "tkt".
std::string parse_primary(std::string_view text);

}  // namespace riv5store

#pragma GCC visibility pop
