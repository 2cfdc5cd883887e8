// getaddrinfo wrappers: one retry without AI_ADDRCONFIG (a loopback-only host resolves nothing
// with it), and the propagation service's port when the service database lacks it.
#include <errno.h>
#include <netdb.h>
#include <string.h>

#include "riv5int/support.h"

namespace {

constexpr const char kPropService[] = "riv5_prop";
constexpr const char kPropPort[] = "754";

int lookup(const char *node, const char *service, const struct addrinfo *hints,
           struct addrinfo **res)
{
    int ret = getaddrinfo(node, service, hints, res);
    if (hints != nullptr && (hints->ai_flags & AI_ADDRCONFIG) &&
        (ret == EAI_NONAME || ret == EAI_FAMILY
#ifdef EAI_ADDRFAMILY
         || ret == EAI_ADDRFAMILY
#endif
         )) {
        struct addrinfo h = *hints;
        h.ai_flags &= ~AI_ADDRCONFIG;
        ret = getaddrinfo(node, service, &h, res);
    }
    return ret;
}

}  // namespace

extern "C" {

int riv5int_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                        struct addrinfo **res)
{
    int ret = lookup(node, service, hints, res);
    if (ret == EAI_SERVICE && service != nullptr && strcmp(service, kPropService) == 0)
        ret = lookup(node, kPropPort, hints, res);
    return ret;
}

void riv5int_freeaddrinfo(struct addrinfo *ai)
{
    if (ai != nullptr)
        freeaddrinfo(ai);
}

const char *riv5int_gai_strerror(int code) { return gai_strerror(code); }

}  // extern "C"
