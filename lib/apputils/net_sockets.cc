// Opening server sockets with their options.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "net_internal.h"

namespace apputils {

// Opens and binds the server sockets of the UDP and RPC set-up and adjusts descriptor flags.
// create_server_socket applies its options before bind and returns a descriptor the caller owns,
// or -1 with the socket closed. Neither listen nor non-blocking mode happens in it;
// open_udp_socket calls set_nonblocking afterwards.
void set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void set_nonblocking(int fd, bool *ok)
{
    int on = 1;
    bool good = ioctl(fd, FIONBIO, &on) == 0;
    if (ok != nullptr)
        *ok = good;
}

int create_server_socket(socket_setup *data, struct sockaddr *addr, int type,
                         bool reuse_port)
{
    int sock = socket(addr->sa_family, type, 0);
    if (sock == -1) {
        data->retval = errno;
        com_err(data->prog, errno, _("Cannot create TCP server socket on %s"),
                paddr(addr));
        return -1;
    }
    set_cloexec(sock);

    // Descriptor 65535 is still accepted, 65536 is closed. data->retval stays unchanged here, so
    // loop_setup_network falls back to the enumeration's stop value.
    if (sock >= max_watched_fd) {
        close(sock);
        com_err(data->prog, 0, _("TCP socket fd number %d (for %s) too high"),
                sock, paddr(addr));
        return -1;
    }

    // Lets a rebuilt network bind a TCP port again while old connections linger in TIME_WAIT;
    // failure is only reported, since bind may still succeed.
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        com_err(data->prog, errno, _("Cannot enable SO_REUSEADDR on fd %d"),
                sock);

    // A member of a socket group: the kernel spreads the datagrams to the
    // address over the group by the sender's and receiver's addresses.
    if (reuse_port &&
        setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
        // Fatal, unlike SO_REUSEADDR: without the option a group's second member could not bind
        // the same address and port.
        data->retval = errno;
        com_err(data->prog, errno, _("Cannot enable SO_REUSEPORT on fd %d"),
                sock);
        close(sock);
        return -1;
    }

    if (addr->sa_family == AF_INET6) {
        // Keeps the IPv6 wildcard socket off IPv4, so setup_rpc_listener_ports can bind both
        // families to one port.
        if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0)
            com_err(data->prog, errno, _("setsockopt(%d,IPV6_V6ONLY,1) failed"),
                    sock);
        else
            com_err(data->prog, 0, _("setsockopt(%d,IPV6_V6ONLY,1) worked"),
                    sock);
    }

    socklen_t len = addr->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                : sizeof(struct sockaddr_in);
    if (bind(sock, addr, len) == -1) {
        data->retval = errno;
        com_err(data->prog, errno, _("Cannot bind server socket on %s"),
                paddr(addr));
        close(sock);
        return -1;
    }
    return sock;
}

bool ipv6_enabled()
{
    // -1 means not probed yet; the first answer holds for the life of the process.
    static int result = -1;
    if (result == -1) {
        int s = socket(AF_INET6, SOCK_STREAM, 0);
        if (s >= 0) {
            result = 1;
            close(s);
        } else {
            result = 0;
        }
    }
    return result == 1;
}

} // namespace apputils
