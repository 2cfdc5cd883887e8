// The administration server relation "host[:port]" split into its parts.
#include <cstdlib>
#include <cstring>
#include <string>

#include "riv5/kadm5_admin.h"
#include "riv5int/barrier.h"

extern "C" kadm5_ret_t kadm5int_split_admin_server(const char *text, char **host, int *port)
{
    if (text == nullptr || host == nullptr || port == nullptr)
        return EINVAL;
    *host = nullptr;
    return riv5int::barrier<kadm5_ret_t>(KADM5_FAILURE, [&]() -> kadm5_ret_t {
        std::string s(text), h;
        // An IPv6 literal comes in brackets ("[::1]" or "[::1]:749"); a bare one (more than one
        // colon) is all host.
        size_t close = s[0] == '[' ? s.find(']') : std::string::npos;
        if (close != std::string::npos) {
            h = s.substr(1, close - 1);
            if (close + 2 < s.size() && s[close + 1] == ':')
                *port = atoi(s.c_str() + close + 2);
        } else {
            size_t colon = s.rfind(':');
            if (colon != std::string::npos && s.find(':') == colon && colon + 1 < s.size()) {
                h = s.substr(0, colon);
                *port = atoi(s.c_str() + colon + 1);
            } else {
                h = s;
            }
        }
        *host = strdup(h.c_str());
        return *host == nullptr ? ENOMEM : 0;
    });
}
