// dgramserver: the datagram sample server. It reads an AP-REQ, a KRB-SAFE and a KRB-PRIV
// datagram from one client, in that order, checks them and prints what they carry.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <riv5.h>

namespace {

const char *prog;
constexpr size_t kBufferSize = 1024;

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: %s [-p port] [-s service] [-S keytab]\n", prog);
    exit(1);
}

[[noreturn]] void fail(riv5_error_code ret, const char *what)
{
    com_err(prog, ret, "%s", what);
    exit(1);
}

// One datagram into buf, with the sender's address.
riv5_data receive(int s, char *buf, struct sockaddr_in *from)
{
    socklen_t len = sizeof(*from);
    ssize_t n = recvfrom(s, buf, kBufferSize, 0, reinterpret_cast<struct sockaddr *>(from), &len);
    if (n < 0) {
        perror("receiving datagram");
        exit(1);
    }
    printf("Received %d bytes\n", static_cast<int>(n));
    riv5_data d = {};
    d.data = buf;
    d.length = static_cast<unsigned int>(n);
    return d;
}

}  // namespace

int main(int argc, char *argv[])
{
    prog = argv[0];
    setvbuf(stdout, nullptr, _IOLBF, 0);
    riv5_context ctx;
    riv5_error_code ret = riv5_init_context(&ctx);
    if (ret) {
        com_err(prog, ret, "while initializing riv5");
        return 1;
    }
    // The context lasts until main returns, by whichever path.
    std::unique_ptr<_riv5_context, void (*)(riv5_context)> ctx_hold(ctx, riv5_free_context);

    const char *service = "sample";
    riv5_keytab keytab = nullptr;
    int port = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "p:s:S:")) != -1) {
        switch (c) {
        case 'p':
            port = atoi(optarg);
            break;
        case 's':
            service = optarg;
            break;
        case 'S':
            if ((ret = riv5_kt_resolve(ctx, optarg, &keytab)) != 0) {
                com_err(prog, ret, "while resolving keytab file %s", optarg);
                return 2;
            }
            break;
        default:
            usage();
        }
    }

    riv5_principal sprinc = nullptr;
    if ((ret = riv5_sname_to_principal(ctx, nullptr, service, RIV5_NT_SRV_HST, &sprinc)) != 0) {
        com_err(prog, ret, "while generating service name %s", service);
        return 1;
    }

    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    if (port != 0) {
        sin.sin_port = htons(static_cast<uint16_t>(port));
    } else {
        struct servent *sp = getservbyname("sample", "udp");
        if (sp == nullptr) {
            fprintf(stderr, "service unknown: %s/udp\n", "sample");
            return 1;
        }
        sin.sin_port = static_cast<in_port_t>(sp->s_port);
    }
    char hostname[256];
    if (gethostname(hostname, sizeof(hostname)) < 0) {
        perror("gethostname");
        return 1;
    }
    hostname[sizeof(hostname) - 1] = '\0';
    struct hostent *h = gethostbyname(hostname);
    if (h == nullptr) {
        fprintf(stderr, "%s: host unknown\n", hostname);
        return 1;
    }
    memcpy(&sin.sin_addr, h->h_addr_list[0], sizeof(sin.sin_addr));

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        perror("opening datagram socket");
        return 1;
    }
    int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0) {
        perror("binding datagram socket");
        return 1;
    }
    printf("starting...\n");

    char buf[kBufferSize];
    struct sockaddr_in from = {};
    riv5_data packet = receive(s, buf, &from);
    riv5_auth_context ac = nullptr;
    riv5_ticket *ticket = nullptr;
    if ((ret = riv5_rd_req(ctx, &ac, &packet, sprinc, keytab, nullptr, &ticket)) != 0)
        fail(ret, "while reading request");
    char *cname = nullptr;
    if ((ret = riv5_unparse_name(ctx, ticket->enc_part2->client, &cname)) != 0)
        fail(ret, "while unparsing client name");
    printf("Got authentication info from %s\n", cname);

    riv5_address remote_addr = {}, remote_port = {};
    remote_addr.addrtype = ADDRTYPE_INET;
    remote_addr.length = sizeof(from.sin_addr);
    remote_addr.contents = reinterpret_cast<riv5_octet *>(&from.sin_addr);
    remote_port.addrtype = ADDRTYPE_IPPORT;
    remote_port.length = sizeof(from.sin_port);
    remote_port.contents = reinterpret_cast<riv5_octet *>(&from.sin_port);
    if ((ret = riv5_auth_con_setaddrs(ctx, ac, nullptr, &remote_addr)) != 0)
        fail(ret, "while setting foreign addr");
    if ((ret = riv5_auth_con_setports(ctx, ac, nullptr, &remote_port)) != 0)
        fail(ret, "while setting foreign port");

    struct sockaddr_in ignored = {};
    riv5_data message = {};
    packet = receive(s, buf, &ignored);
    if ((ret = riv5_rd_safe(ctx, ac, &packet, &message, nullptr)) != 0)
        fail(ret, "while verifying SAFE message");
    printf("Safe message is: '%.*s'\n", static_cast<int>(message.length), message.data);
    riv5_free_data_contents(ctx, &message);

    packet = receive(s, buf, &ignored);
    if ((ret = riv5_rd_priv(ctx, ac, &packet, &message, nullptr)) != 0)
        fail(ret, "while verifying PRIV message");
    printf("Decrypted message is: '%.*s'\n", static_cast<int>(message.length), message.data);
    riv5_free_data_contents(ctx, &message);

    riv5_free_unparsed_name(ctx, cname);
    riv5_free_ticket(ctx, ticket);
    riv5_auth_con_free(ctx, ac);
    riv5_free_principal(ctx, sprinc);
    if (keytab != nullptr)
        riv5_kt_close(ctx, keytab);
    close(s);
    return 0;
}
