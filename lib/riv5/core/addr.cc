// Local addresses, port-address records and replay-cache names.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core_int.h"

using namespace riv5core;

namespace {

// Produces address lists and address-derived values as heap memory that the caller takes over.
// riv5_os_localaddr hands collect to riv5int_foreach_localaddr, gathers the raw bytes in a
// Collect, and only then allocates the result, because the array is sized from the finished count.
// The two riv5_gen functions work on their own: one packs an address and a port into a single
// record, the other spells the address bytes in hex and appends a suffix.
struct Collect {
    std::vector<std::pair<riv5_addrtype, std::string>> addrs;
};

int collect(void *data, struct sockaddr *sa)
{
    auto *c = static_cast<Collect *>(data);
    try {
        if (sa->sa_family == AF_INET) {
            auto *sin = reinterpret_cast<struct sockaddr_in *>(sa);
            const auto *b = reinterpret_cast<const unsigned char *>(&sin->sin_addr);
            if (b[0] == 127)
                return 0;
            c->addrs.emplace_back(ADDRTYPE_INET, std::string(reinterpret_cast<const char *>(b), 4));
        } else if (sa->sa_family == AF_INET6) {
            auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(sa);
            if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr))
                return 0;
            c->addrs.emplace_back(ADDRTYPE_INET6,
                                  std::string(reinterpret_cast<const char *>(&sin6->sin6_addr), 16));
        }
    } catch (...) {
        // Turned into an error code so that no exception unwinds through
        // riv5int_foreach_localaddr.
        return ENOMEM;
    }
    return 0;
}

}  // namespace

extern "C" {

riv5_error_code riv5_os_localaddr(riv5_context ctx, riv5_address ***addrs)
{
    if (addrs == nullptr)
        return EINVAL;
    *addrs = nullptr;
    return guard([&]() -> riv5_error_code {
        Collect c;
        int ret = riv5int_foreach_localaddr(&c, collect, nullptr, nullptr);
        if (ret != 0)
            return ret;
        // The extra zeroed slot is the terminator. With no usable address the caller still gets a
        // list, holding just that null.
        auto **list = static_cast<riv5_address **>(calloc(c.addrs.size() + 1, sizeof(riv5_address *)));
        if (list == nullptr)
            return ENOMEM;
        for (size_t i = 0; i < c.addrs.size(); i++) {
            // The record only borrows bytes owned by c, which is destroyed when the lambda
            // returns, so the list is filled through riv5_copy_addr.
            riv5_address a = {RV5M_ADDRESS, c.addrs[i].first,
                              static_cast<unsigned int>(c.addrs[i].second.size()),
                              reinterpret_cast<riv5_octet *>(c.addrs[i].second.data())};
            if (riv5_copy_addr(ctx, &a, &list[i]) != 0) {
                // Slots from the failed one onward are still null from calloc, so the partial list
                // is properly terminated.
                riv5_free_addresses(ctx, list);
                return ENOMEM;
            }
        }
        *addrs = list;
        return 0;
    });
}

riv5_error_code riv5_gen_portaddr(riv5_context, const riv5_address *addr, const riv5_address *port,
                                  riv5_address **out)
{
    if (addr == nullptr || port == nullptr || out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (port->addrtype != ADDRTYPE_IPPORT || port->length != 2 || port->contents == nullptr ||
        (addr->length > 0 && addr->contents == nullptr))
        return EINVAL;
    // Two bytes of address type, the address, two bytes of port: an IPv4 address gives 2 + 4 + 2 =
    // 8.
    size_t n = 2 + addr->length + 2;
    auto *bytes = static_cast<riv5_octet *>(malloc(n));
    auto *a = static_cast<riv5_address *>(calloc(1, sizeof(riv5_address)));
    if (bytes == nullptr || a == nullptr) {
        free(bytes);
        free(a);
        return ENOMEM;
    }
    // The type is written high byte first, independent of the host's byte order.
    bytes[0] = static_cast<riv5_octet>((addr->addrtype >> 8) & 0xff);
    bytes[1] = static_cast<riv5_octet>(addr->addrtype & 0xff);
    if (addr->length > 0)
        memcpy(bytes + 2, addr->contents, addr->length);
    // The port bytes are copied in the order they arrive, without swapping.
    memcpy(bytes + 2 + addr->length, port->contents, 2);
    a->magic = RV5M_ADDRESS;
    a->addrtype = ADDRTYPE_ADDRPORT;
    a->length = static_cast<unsigned int>(n);
    a->contents = bytes;
    *out = a;
    return 0;
}

// Bytes 10, 0, 0, 5 with suffix "_x" give "0a000005_x"; an empty address gives the suffix alone,
// and a null suffix adds nothing.
riv5_error_code riv5_gen_replay_name(riv5_context, const riv5_address *addr, const char *suffix,
                                     char **name)
{
    if (addr == nullptr || name == nullptr || (addr->length > 0 && addr->contents == nullptr))
        return EINVAL;
    *name = nullptr;
    return guard([&]() -> riv5_error_code {
        static const char hex[] = "0123456789abcdef";
        std::string s;
        for (unsigned int i = 0; i < addr->length; i++) {
            s += hex[addr->contents[i] >> 4];
            s += hex[addr->contents[i] & 0xf];
        }
        if (suffix != nullptr)
            s += suffix;
        *name = dup_string(s);
        return *name == nullptr ? ENOMEM : 0;
    });
}

}  // extern "C"
