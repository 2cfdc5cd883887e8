// dgramclient: the datagram sample client. It sends dgramserver three datagrams: an AP-REQ for
// the service, then a KRB-SAFE and a KRB-PRIV message with the same text.
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <riv5.h>

namespace {

const char *prog;

void print_usage()
{
    fprintf(stderr, "usage: %s [-p port] [-h host] [-m message] [-s service] [host]\n", prog);
}

[[noreturn]] void fail(riv5_error_code ret, const char *what)
{
    com_err(prog, ret, "%s", what);
    exit(1);
}

// Sends one datagram; a failure is reported and remembered, and the run goes on.
ssize_t send_one(int s, const riv5_data &d, const char *what, bool &failed)
{
    ssize_t n = send(s, d.data, d.length, 0);
    if (n < 0) {
        com_err(prog, errno, "%s", what);
        failed = true;
    }
    return n;
}

// The address and port of a socket in the forms the authentication context takes.
struct InetAddress {
    struct sockaddr_in sin = {};
    riv5_address addr = {};
    riv5_address port = {};
    void bind_fields()
    {
        addr.addrtype = ADDRTYPE_INET;
        addr.length = sizeof(sin.sin_addr);
        addr.contents = reinterpret_cast<riv5_octet *>(&sin.sin_addr);
        port.addrtype = ADDRTYPE_IPPORT;
        port.length = sizeof(sin.sin_port);
        port.contents = reinterpret_cast<riv5_octet *>(&sin.sin_port);
    }
};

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

    const char *host = nullptr, *message = "hi there!", *service = "sample";
    int port = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "p:m:h:s:")) != -1) {
        switch (c) {
        case 'p':
            port = atoi(optarg);
            break;
        case 'm':
            message = optarg;
            break;
        case 'h':
            host = optarg;
            break;
        case 's':
            service = optarg;
            break;
        default:
            print_usage();
            return 1;
        }
    }
    if (optind < argc) {
        if (host != nullptr)
            print_usage();
        host = argv[optind];
    }
    if (host == nullptr) {
        fprintf(stderr, "You must specify a hostname to contact.\n\n");
        print_usage();
        return 1;
    }

    struct hostent *h = gethostbyname(host);
    if (h == nullptr) {
        fprintf(stderr, "%s: unknown host\n", host);
        return 1;
    }
    std::string full_hname(h->h_name, strnlen(h->h_name, 255));
    for (char &ch : full_hname)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));

    struct sockaddr_in server = {};
    server.sin_family = AF_INET;
    memcpy(&server.sin_addr, h->h_addr_list[0], sizeof(server.sin_addr));
    if (port != 0) {
        server.sin_port = htons(static_cast<uint16_t>(port));
    } else {
        struct servent *sp = getservbyname("sample", "udp");
        if (sp == nullptr) {
            fprintf(stderr, "service unknown: %s/udp\n", "sample");
            return 1;
        }
        server.sin_port = static_cast<in_port_t>(sp->s_port);
    }

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        perror("opening datagram socket");
        return 1;
    }
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<struct sockaddr *>(&any), sizeof(any)) < 0)
        fail(errno, "while binding datagram socket");

    riv5_ccache cc = nullptr;
    if ((ret = riv5_cc_default(ctx, &cc)) != 0)
        fail(ret, "while getting default ccache");
    riv5_auth_context ac = nullptr;
    riv5_data typed = {}, packet = {};
    typed.data = const_cast<char *>(host);
    typed.length = static_cast<unsigned int>(strlen(host));
    if ((ret = riv5_mk_req(ctx, &ac, 0, service, full_hname.c_str(), &typed, cc, &packet)) != 0)
        fail(ret, "while preparing AP_REQ");
    printf("Got credentials for %s.\n", service);

    if (connect(s, reinterpret_cast<struct sockaddr *>(&server), sizeof(server)) < 0)
        fail(errno, "while connecting to server");
    bool failed = false;
    ssize_t n = send_one(s, packet, "while sending KRB_AP_REQ message", failed);
    printf("Sent authentication data: %d bytes\n", static_cast<int>(n));
    riv5_free_data_contents(ctx, &packet);

    // The local address and port, and the replay cache named after them.
    InetAddress local;
    socklen_t len = sizeof(local.sin);
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&local.sin), &len) < 0)
        fail(errno, "while getting socket name");
    local.bind_fields();
    if ((ret = riv5_auth_con_setports(ctx, ac, &local.port, nullptr)) != 0)
        fail(ret, "while setting local port\n");
    if ((ret = riv5_auth_con_setaddrs(ctx, ac, &local.addr, nullptr)) != 0)
        fail(ret, "while setting local addr\n");
    riv5_address *portlocal = nullptr;
    if ((ret = riv5_gen_portaddr(ctx, &local.addr, &local.port, &portlocal)) != 0)
        fail(ret, "while generating port address");
    char *rc_name = nullptr;
    if ((ret = riv5_gen_replay_name(ctx, portlocal, "_dgram_clt", &rc_name)) != 0)
        fail(ret, "while generating replay cache name");
    riv5_data piece = {};
    piece.data = rc_name;
    piece.length = static_cast<unsigned int>(strlen(rc_name));
    riv5_rcache rcache = nullptr;
    if ((ret = riv5_get_server_rcache(ctx, &piece, &rcache)) != 0)
        fail(ret, "while getting server rcache");
    riv5_auth_con_setrcache(ctx, ac, rcache);

    riv5_data text = {};
    text.data = const_cast<char *>(message);
    text.length = static_cast<unsigned int>(strlen(message));
    if ((ret = riv5_mk_safe(ctx, ac, &text, &packet, nullptr)) != 0)
        fail(ret, "while making KRB_SAFE message");
    n = send_one(s, packet, "while sending SAFE message", failed);
    printf("Sent checksummed message: %d bytes\n", static_cast<int>(n));
    riv5_free_data_contents(ctx, &packet);

    if ((ret = riv5_mk_priv(ctx, ac, &text, &packet, nullptr)) != 0)
        fail(ret, "while making KRB_PRIV message");
    n = send_one(s, packet, "while sending PRIV message", failed);
    printf("Sent encrypted message: %d bytes\n", static_cast<int>(n));
    riv5_free_data_contents(ctx, &packet);

    if ((ret = riv5_rc_destroy(ctx, rcache)) != 0)
        fail(ret, "while deleting replay cache");
    riv5_auth_con_setrcache(ctx, ac, nullptr);
    riv5_auth_con_free(ctx, ac);
    free(rc_name);
    riv5_free_address(ctx, portlocal);
    riv5_cc_close(ctx, cc);
    close(s);
    // Every datagram was made, but one that could not be sent is still a failure.
    return failed ? 1 : 0;
}
