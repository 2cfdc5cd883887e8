// Socket-address helpers: the protocol library's full address of a socket
// address, printable forms of addresses, setting ports.
#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net_internal.h"
#include "riv5_inline.h"

namespace apputils {

// getnameinfo needs a length as well as an address, and paddr is given only the pointer, so the
// length is derived from the family.
static socklen_t sa_len(const struct sockaddr *sa)
{
    switch (sa->sa_family) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    default:
        return sizeof(struct sockaddr_storage);
    }
}

const char *paddr(const struct sockaddr *sa)
{
    static char buf[100];
    char portbuf[10];

    if (getnameinfo(sa, sa_len(sa), buf, sizeof(buf), portbuf,
                    sizeof(portbuf), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        snprintf(buf, sizeof(buf), "%s", "<unprintable>");
        return buf;
    }
    size_t used = strlen(buf);
    // The port is left off when it does not fit.
    if (used + 1 + strlen(portbuf) < sizeof(buf))
        snprintf(buf + used, sizeof(buf) - used, ".%s", portbuf);
    return buf;
}

void format_peer_text(const sockaddr_storage &ss, socklen_t len,
                      char (&out)[peer_text_size])
{
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];

    if (getnameinfo(reinterpret_cast<const struct sockaddr *>(&ss), len, host,
                    sizeof(host), port, sizeof(port),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        snprintf(out, sizeof(out), "%s", "???");
        return;
    }
    size_t hl = strlen(host), pl = strlen(port);
    // The strict comparison leaves room for the NUL: a 9-byte host and a 2-byte port need 9 + 1 +
    // 2 + 1 = 13 bytes.
    if (hl + 1 + pl < sizeof(out)) {
        memcpy(out, host, hl);
        out[hl] = '.';
        memcpy(out + hl + 1, port, pl);
        out[hl + 1 + pl] = '\0';
    } else {
        // Without room for both, the port is dropped and the host is cut to fit, still
        // NUL-terminated.
        size_t n = std::min(hl, sizeof(out) - 1);
        memcpy(out, host, n);
        out[n] = '\0';
    }
}

// The port is stored as given, so it must already be in network byte order. Other families are
// left unchanged.
void set_sa_port(struct sockaddr *sa, uint16_t port_net)
{
    switch (sa->sa_family) {
    case AF_INET:
        sa2sin(sa)->sin_port = port_net;
        break;
    case AF_INET6:
        sa2sin6(sa)->sin6_port = port_net;
        break;
    default:
        break;
    }
}

} // namespace apputils

extern "C" void init_addr(riv5_fulladdr *faddr, struct sockaddr *sa)
{
    // The caller supplies the riv5_address that faddr points to. Its contents will point into sa
    // rather than to a copy, so sa must outlive faddr.
    riv5_address *a = faddr->address;
    switch (sa->sa_family) {
    case AF_INET: {
        struct sockaddr_in *sin = sa2sin(sa);
        a->addrtype = ADDRTYPE_INET;
        a->length = 4;
        a->contents = reinterpret_cast<riv5_octet *>(&sin->sin_addr);
        faddr->port = sin->sin_port;
        break;
    }
    case AF_INET6: {
        struct sockaddr_in6 *sin6 = sa2sin6(sa);
        // An IPv4 peer on an IPv6 socket appears as ::ffff:192.0.2.1. Its last four bytes, from
        // offset 12, are the IPv4 address, so it gets the same form as on an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            a->addrtype = ADDRTYPE_INET;
            a->length = 4;
            a->contents = sin6->sin6_addr.s6_addr + 12;
        } else {
            a->addrtype = ADDRTYPE_INET6;
            a->length = 16;
            a->contents = sin6->sin6_addr.s6_addr;
        }
        faddr->port = sin6->sin6_port;
        break;
    }
    default:
        a->addrtype = -1;
        a->length = 0;
        a->contents = nullptr;
        faddr->port = 0;
        break;
    }
}
