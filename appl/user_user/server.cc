// peerserver: the user-to-user sample server. It holds no key of its own, only its user's
// ticket-granting ticket: it gets a ticket for the client encrypted in the session key of the
// client's ticket-granting ticket, and sends an AP-REQ made with it and a KRB-SAFE greeting.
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

const char *const kWhoami = "peer-server";
const char kGreeting[] = "Hello, other end of connection.";
constexpr riv5_flags kUseSessionKey = 0x40000000;

[[noreturn]] void fail(riv5_error_code ret, int status, const char *what)
{
    com_err(kWhoami, ret, "%s", what);
    exit(status);
}

// Listens on the port and puts the one connection on descriptor 0.
void accept_one(int argc, char *argv[])
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        fail(errno, 3, "creating socket");
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    if (argc == 2) {
        sin.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    } else {
        struct servent *sp = getservbyname("peer-sample", "tcp");
        if (sp == nullptr)
            fail(0, 3, "can't find peer-sample/tcp service");
        sin.sin_port = static_cast<in_port_t>(sp->s_port);
    }
    int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0)
        fail(errno, 3, "binding socket");
    printf("Server started\n");
    fflush(stdout);
    if (listen(s, 1) < 0)
        fail(errno, 3, "listening");
    int c = accept(s, nullptr, nullptr);
    if (c < 0)
        fail(errno, 3, "accepting");
    dup2(c, 0);
    if (c != 0)
        close(c);
    close(s);
}

}  // namespace

int main(int argc, char *argv[])
{
    riv5_context ctx;
    riv5_error_code ret = riv5_init_context(&ctx);
    if (ret) {
        com_err(kWhoami, ret, "while initializing riv5");
        return 1;
    }
    // The context lasts until main returns, by whichever path.
    std::unique_ptr<_riv5_context, void (*)(riv5_context)> ctx_hold(ctx, riv5_free_context);
    accept_one(argc, argv);
    int fd = 0;

    riv5_data pname = {}, tkt = {};
    if ((ret = riv5_read_message(ctx, &fd, &pname)) != 0)
        fail(ret, 2, "reading pname");
    // The name travels with its NUL; anything else is not a name.
    if (pname.length == 0 || pname.data[pname.length - 1] != '\0')
        fail(RIV5KRB_ERR_FIELD_TOOLONG, 2, "reading pname");
    if ((ret = riv5_read_message(ctx, &fd, &tkt)) != 0)
        fail(ret, 2, "reading ticket data");

    riv5_ccache cc = nullptr;
    if ((ret = riv5_cc_default(ctx, &cc)) != 0)
        fail(ret, 4, "getting credentials cache");
    riv5_creds creds = {};
    if ((ret = riv5_cc_get_principal(ctx, cc, &creds.client)) != 0)
        fail(ret, 6, "getting principal name");
    printf("peer-server: client principal is \"%s\".\n", pname.data);
    if ((ret = riv5_parse_name(ctx, pname.data, &creds.server)) != 0)
        fail(ret, 3, "parsing client name");
    creds.second_ticket = tkt;
    tkt = riv5_data{};
    printf("peer-server: client ticket is %d bytes.\n", static_cast<int>(creds.second_ticket.length));
    fflush(stdout);

    riv5_creds *u2u = nullptr;
    if ((ret = riv5_get_credentials(ctx, RIV5_GC_USER_USER, cc, &creds, &u2u)) != 0)
        fail(ret, 5, "getting user-user ticket");

    struct sockaddr_storage local;
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) < 0)
        fail(errno, 6, "getting local address");
    riv5_auth_context ac = nullptr;
    if ((ret = riv5_auth_con_init(ctx, &ac)) != 0)
        fail(ret, 8, "making auth_context");
    if ((ret = riv5_auth_con_setflags(ctx, ac, RIV5_AUTH_CONTEXT_DO_SEQUENCE)) != 0)
        fail(ret, 8, "initializing the auth_context flags");
    if ((ret = riv5_auth_con_genaddrs(ctx, ac, fd,
                                      RIV5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR |
                                          RIV5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR)) != 0)
        fail(ret, 9, "generating addrs for auth_context");

    riv5_data msg = {};
    if ((ret = riv5_mk_req_extended(ctx, &ac, kUseSessionKey, nullptr, u2u, &msg)) != 0)
        fail(ret, 8, "making AP_REQ");
    if ((ret = riv5_write_message(ctx, &fd, &msg)) != 0)
        fail(ret, 7, "writing message to client");
    riv5_free_data_contents(ctx, &msg);

    riv5_data greeting = {};
    greeting.data = const_cast<char *>(kGreeting);
    greeting.length = sizeof(kGreeting);
    if ((ret = riv5_mk_safe(ctx, ac, &greeting, &msg, nullptr)) != 0)
        fail(ret, 6, "encoding message to client");
    if ((ret = riv5_write_message(ctx, &fd, &msg)) != 0)
        fail(ret, 7, "writing message to client");

    riv5_free_data_contents(ctx, &msg);
    riv5_auth_con_free(ctx, ac);
    riv5_free_creds(ctx, u2u);
    riv5_free_cred_contents(ctx, &creds);
    riv5_free_data_contents(ctx, &pname);
    riv5_cc_close(ctx, cc);
    return 0;
}
