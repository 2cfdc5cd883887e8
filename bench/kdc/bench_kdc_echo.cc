// bench_kdc_echo PORT [LIFETIME]: a UDP echo server on 127.0.0.1:PORT that sends every datagram
// back to its sender unchanged. The load generator measured against it gives the ceiling the
// loopback transport and the generator itself put on any datagram server. It ends on SIGTERM,
// or by itself after LIFETIME seconds (default 3600).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_kdc_echo PORT [LIFETIME]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const unsigned lifetime = argc == 3 ? static_cast<unsigned>(std::atoi(argv[2])) : 3600;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("bench_kdc_echo: socket");
        return 1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
        std::perror("bench_kdc_echo: bind");
        return 1;
    }
    alarm(lifetime);
    std::printf("echo listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    static char buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromlen = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("bench_kdc_echo: recvfrom");
            return 1;
        }
        sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fromlen);
    }
}
