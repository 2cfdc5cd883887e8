// Enumeration of the host's INET and INET6 addresses through getifaddrs.
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "riv5int/support.h"

namespace {

// Takes a snapshot of the addresses of interfaces that are up, drops repeats, and offers the list
// to the callbacks in two passes with an optional step between them. Both passes walk the same
// vector, so they see the same addresses in the same order even if interfaces change meanwhile.
// The first nonzero callback result ends the walk and is returned.
struct Addr {
    struct sockaddr_storage ss;
    socklen_t len;
};

bool same(const Addr &a, const struct sockaddr *sa, socklen_t len)
{
    // The whole structure is compared, so IPv6 addresses that differ only in scope id both stay in
    // the list.
    return a.len == len && memcmp(&a.ss, sa, len) == 0;
}

}  // namespace

extern "C" int riv5int_foreach_localaddr(void *data, int (*pass1)(void *, struct sockaddr *),
                                         int (*between)(void *),
                                         int (*pass2)(void *, struct sockaddr *))
{
    struct ifaddrs *ifa = nullptr;
    if (getifaddrs(&ifa) != 0)
        return errno != 0 ? errno : EIO;
    std::vector<Addr> addrs;
    // Growing the vector can throw. Catching it here lets the getifaddrs list be freed and keeps
    // the exception from leaving a C interface.
    try {
        for (struct ifaddrs *p = ifa; p != nullptr; p = p->ifa_next) {
            if (p->ifa_addr == nullptr || !(p->ifa_flags & IFF_UP))
                continue;
            socklen_t len;
            if (p->ifa_addr->sa_family == AF_INET)
                len = sizeof(struct sockaddr_in);
            else if (p->ifa_addr->sa_family == AF_INET6)
                len = sizeof(struct sockaddr_in6);
            else
                continue;  // link-level and other families are never passed on
            bool dup = false;
            for (const Addr &a : addrs)
                if (same(a, p->ifa_addr, len))
                    dup = true;
            if (dup)
                continue;
            Addr a = {};
            memcpy(&a.ss, p->ifa_addr, len);
            a.len = len;
            addrs.push_back(a);
        }
    } catch (...) {
        freeifaddrs(ifa);
        return ENOMEM;
    }
    freeifaddrs(ifa);

    // The callee gets a copy it may change.
    auto run = [&](int (*fn)(void *, struct sockaddr *)) -> int {
        // A null callback counts as a pass that succeeded, so callers may leave out either one.
        if (fn == nullptr)
            return 0;
        for (const Addr &a : addrs) {
            struct sockaddr_storage copy = a.ss;
            int ret = fn(data, reinterpret_cast<struct sockaddr *>(&copy));
            if (ret != 0)
                return ret;
        }
        return 0;
    };
    int ret = run(pass1);
    if (ret != 0)
        return ret;
    if (between != nullptr) {
        ret = between(data);
        if (ret != 0)
            return ret;
    }
    return run(pass2);
}
