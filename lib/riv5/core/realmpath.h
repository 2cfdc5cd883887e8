// Realm paths and the transited decoder, shared with the core's tests.
#ifndef RIV5_CORE_REALMPATH_H
#define RIV5_CORE_REALMPATH_H

#include <string>
#include <string_view>
#include <vector>

#include "riv5/types.h"

namespace riv5core {

// Realms from c to s (both included) by the hierarchical rule with separator sep.
std::vector<std::string> hierarchical_path(const std::string &c, const std::string &s, char sep);
// The [capaths] path when the client realm names the server realm there, else hierarchical.
std::vector<std::string> realm_path(riv5_context ctx, const std::string &c, const std::string &s);
// Decodes DOMAIN-X500-COMPRESS contents into realm names.
riv5_error_code decode_transited(std::string_view contents, const std::string &client,
                                 const std::string &server, std::vector<std::string> *out);

}  // namespace riv5core

#endif
