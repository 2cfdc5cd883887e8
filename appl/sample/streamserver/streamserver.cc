// streamserver: the stream sample server. It serves one connection, on its own port or on
// standard input when started by the inet daemon, authenticates the client with recvauth and
// answers with the client's principal name. It logs through syslog.
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <riv5.h>

namespace {

const char *prog;
const char *const kVersion = "VOR5_ozedav_adiruviv_o1.0";
constexpr size_t kReplyMax = 1023;

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: %s [-p port] [-s service] [-S keytab]\n", prog);
    exit(1);
}

[[noreturn]] void log_exit(int status, const char *fmt, const char *arg = nullptr)
{
    syslog(LOG_ERR, fmt, arg);
    exit(status);
}

// Listens on the port and puts the one connection on descriptor 0.
void accept_one(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        log_exit(3, "socket: %m");
    int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0)
        log_exit(3, "bind: %m");
    if (listen(s, 1) < 0)
        log_exit(3, "listen: %m");
    int c = accept(s, nullptr, nullptr);
    if (c < 0)
        log_exit(3, "accept: %m");
    dup2(c, 0);
    if (c != 0)
        close(c);
    close(s);
}

}  // namespace

int main(int argc, char *argv[])
{
    prog = argv[0];
    riv5_context ctx;
    riv5_error_code ret = riv5_init_context(&ctx);
    if (ret) {
        com_err(prog, ret, "while initializing riv5");
        return 1;
    }
    // The context lasts until main returns, by whichever path.
    std::unique_ptr<_riv5_context, void (*)(riv5_context)> ctx_hold(ctx, riv5_free_context);
    openlog("streamserver", 0, LOG_DAEMON);

    const char *service = "sample";
    riv5_keytab keytab = nullptr;
    int port = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "p:S:s:")) != -1) {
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
    // Two words after the options: the second is the port.
    if (argc - optind >= 2)
        port = atoi(argv[optind + 1]);

    riv5_principal server = nullptr;
    if ((ret = riv5_sname_to_principal(ctx, nullptr, service, RIV5_NT_SRV_HST, &server)) != 0) {
        syslog(LOG_ERR, "while generating service name (%s): %s", service, error_message(ret));
        return 1;
    }

    if (port != 0) {
        accept_one(port);
    } else {
        struct sockaddr_storage peer;
        socklen_t len = sizeof(peer);
        if (getpeername(0, reinterpret_cast<struct sockaddr *>(&peer), &len) < 0)
            log_exit(1, "getpeername: %m");
    }

    int fd = 0;
    riv5_auth_context ac = nullptr;
    riv5_ticket *ticket = nullptr;
    ret = riv5_recvauth(ctx, &ac, &fd, kVersion, server, 0, keytab, &ticket);
    if (ret)
        log_exit(1, "recvauth failed--%s", error_message(ret));

    std::string reply;
    char *cname = nullptr;
    if ((ret = riv5_unparse_name(ctx, ticket->enc_part2->client, &cname)) != 0) {
        syslog(LOG_ERR, "unparse failed: %s", error_message(ret));
        reply = "You are <unparse error>\n";
    } else {
        reply = std::string("You are ") + cname + "\n";
        riv5_free_unparsed_name(ctx, cname);
    }
    if (reply.size() > kReplyMax)
        reply.resize(kReplyMax);

    unsigned char lenbuf[2] = {static_cast<unsigned char>(reply.size() >> 8),
                               static_cast<unsigned char>(reply.size() & 0xff)};
    if (riv5_net_write(ctx, 0, reinterpret_cast<char *>(lenbuf), 2) < 0)
        log_exit(1, "%m: while writing len to client");
    if (riv5_net_write(ctx, 0, reply.data(), static_cast<int>(reply.size())) < 0)
        log_exit(1, "%m: while writing data to client");

    riv5_free_ticket(ctx, ticket);
    riv5_auth_con_free(ctx, ac);
    riv5_free_principal(ctx, server);
    if (keytab != nullptr)
        riv5_kt_close(ctx, keytab);
    return 0;
}
