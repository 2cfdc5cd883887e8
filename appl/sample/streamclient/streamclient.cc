// streamclient: the stream sample client. It connects to streamserver, authenticates with
// sendauth under the sample's version text with mutual authentication, and prints the reply.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <riv5.h>
#include <riv5int/bytes.h>
#include <riv5int/support.h>

namespace {

const char *prog;
const char *const kVersion = "VOR5_ozedav_adiruviv_o1.0";
constexpr riv5_flags kMutualRequired = 0x20000000;

[[noreturn]] void fail(riv5_error_code ret, const char *what)
{
    com_err(prog, ret, "%s", what);
    exit(1);
}

// Reads until len bytes arrived or the stream ended: the count, or -1 with errno kept.
int net_read(int fd, char *buf, int len)
{
    int done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, static_cast<size_t>(len - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<int>(n);
    }
    return done;
}

// A read of the whole count, else the failure is reported and the program ends.
void read_exactly(int fd, char *buf, int len)
{
    int n = net_read(fd, buf, len);
    if (n < 0)
        fail(errno, "while reading data from server");
    if (n < len)
        fail(ECONNABORTED, "while reading data from server");
}

int connect_any(struct addrinfo *list)
{
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        char host[NI_MAXHOST], port[NI_MAXSERV];
        std::string prefix = "error contacting ";
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), port, sizeof(port),
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            snprintf(host, sizeof(host), "%s", "[error, cannot print address?]");
            snprintf(port, sizeof(port), "%s", "[?]");
        }
        prefix += host;
        prefix += " port ";
        prefix += port;
        if (prefix.size() > 1120)
            prefix.resize(1120);
        int s = socket(ai->ai_family, SOCK_STREAM, 0);
        if (s < 0) {
            fprintf(stderr, "%s: socket: %s\n", prefix.c_str(), strerror(errno));
            continue;
        }
        if (connect(s, ai->ai_addr, ai->ai_addrlen) < 0) {
            fprintf(stderr, "%s: connect: %s\n", prefix.c_str(), strerror(errno));
            close(s);
            continue;
        }
        return s;
    }
    return -1;
}

}  // namespace

int main(int argc, char *argv[])
{
    prog = argv[0];
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s <hostname> [port] [service]\n", prog);
        return 1;
    }
    riv5_context ctx;
    riv5_error_code ret = riv5_init_context(&ctx);
    if (ret) {
        com_err(prog, ret, "while initializing riv5");
        return 1;
    }
    // The context lasts until main returns, by whichever path.
    std::unique_ptr<_riv5_context, void (*)(riv5_context)> ctx_hold(ctx, riv5_free_context);
    signal(SIGPIPE, SIG_IGN);

    const char *host = argv[1];
    const char *portstr = argc > 2 ? argv[2] : "sample";
    const char *service = argc > 3 ? argv[3] : "sample";

    struct addrinfo hints = {}, *list = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    int aierr = riv5int_getaddrinfo(host, portstr, &hints, &list);
    if (aierr != 0) {
        fprintf(stderr, "%s: error looking up host '%s' port '%s'/tcp: %s\n", prog, host, portstr,
                riv5int_gai_strerror(aierr));
        return 1;
    }
    if (list == nullptr) {
        fprintf(stderr, "%s: error looking up host '%s' port '%s'/tcp: no addresses returned?\n",
                prog, host, portstr);
        return 1;
    }

    riv5_principal server = nullptr;
    if ((ret = riv5_sname_to_principal(ctx, host, service, RIV5_NT_SRV_HST, &server)) != 0) {
        com_err(prog, ret, "while creating server name for host %s service %s", host, service);
        return 1;
    }

    int s = connect_any(list);
    riv5int_freeaddrinfo(list);
    if (s < 0) {
        riv5_free_principal(ctx, server);
        return 1;
    }
    printf("connected\n");

    riv5_ccache cc = nullptr;
    if ((ret = riv5_cc_default(ctx, &cc)) != 0)
        fail(ret, "while getting default ccache");
    riv5_principal client = nullptr;
    if ((ret = riv5_cc_get_principal(ctx, cc, &client)) != 0)
        fail(ret, "while getting client principal name");

    riv5_data cksum = {};
    cksum.data = const_cast<char *>(host);
    cksum.length = static_cast<unsigned int>(strlen(host));
    riv5_auth_context ac = nullptr;
    riv5_error *err = nullptr;
    riv5_ap_rep_enc_part *rep = nullptr;
    ret = riv5_sendauth(ctx, &ac, &s, kVersion, client, server, kMutualRequired, &cksum, nullptr, cc,
                        &err, &rep, nullptr);
    riv5_free_principal(ctx, server);
    riv5_free_principal(ctx, client);
    riv5_cc_close(ctx, cc);
    if (ac != nullptr)
        riv5_auth_con_free(ctx, ac);

    if (ret == RIV5_SENDAUTH_REJECTED) {
        // The server's text, when it sent one.
        int len = err != nullptr ? static_cast<int>(err->text.length) : 0;
        printf("sendauth rejected, error reply is:\n\t\"%.*s\"\n", len,
               len > 0 ? err->text.data : "");
        riv5_free_error(ctx, err);
        return 0;
    }
    if (ret)
        fail(ret, "while using sendauth");
    if (rep == nullptr)
        fail(0, "no error or reply from sendauth!");
    riv5_free_ap_rep_enc_part(ctx, rep);

    printf("sendauth succeeded, reply is:\n");
    unsigned char lenbuf[2];
    read_exactly(s, reinterpret_cast<char *>(lenbuf), 2);
    uint16_t announced = 0;
    riv5int::ByteReader(lenbuf, sizeof(lenbuf)).be16(announced);
    int len = announced;
    std::vector<char> text(static_cast<size_t>(len) + 1, '\0');
    int got = net_read(s, text.data(), len);
    if (got < 0)
        fail(errno, "while reading data from server");
    if (got == 0 && len > 0)
        fail(ECONNABORTED, "while reading data from server");
    // A short reply prints only what arrived.
    text[static_cast<size_t>(got)] = '\0';
    printf("reply len %d, contents:\n%s\n", len, text.data());
    close(s);
    return 0;
}
