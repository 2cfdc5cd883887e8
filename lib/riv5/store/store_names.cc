// Splitting "TYPE:residual" names of caches and keytabs.
#include "store_names.hpp"

namespace riv5store {

// Parses the short texts that name a store, falling back to a default instead of reporting an
// error.
SplitName split_name(std::string_view name) {
    size_t colon = name.find(':');
    // "FILE:/tmp/a" splits at 4 into "FILE" and "/tmp/a"; in "/tmp/a:b" the slashes before the
    // colon rule out a type, so the whole name is the residual.
    if (colon != std::string_view::npos && colon >= 1 && colon <= 16) {
        bool ok = true;
        for (size_t i = 0; i < colon; i++) {
            char c = name[i];
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            if (!alnum) {
                ok = false;
                break;
            }
        }
        if (ok)
            return {std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
    }
    return {std::string(), std::string(name)};
}

std::string parse_primary(std::string_view text) {
    if (text.empty() || text.back() != '\n')
        return "tkt";
    text.remove_suffix(1);
    // Refusing "/" keeps the result a plain entry of the directory.
    if (text.size() < 3 || text.substr(0, 3) != "tkt" || text.find('\n') != std::string_view::npos ||
        text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos)
        return "tkt";
    return std::string(text);
}

}  // namespace riv5store
