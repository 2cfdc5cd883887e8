// peerclient: the user-to-user sample client. It sends its principal name and ticket-granting
// ticket to peerserver, which answers with an AP-REQ made with a ticket encrypted in that
// ticket's session key and a KRB-SAFE greeting; both are checked with the session key.
#include <arpa/inet.h>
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

const char *const kWhoami = "peer-client";

[[noreturn]] void fail(riv5_error_code ret, int status, const char *what)
{
    com_err(kWhoami, ret, "%s", what);
    exit(status);
}

int connect_to(const char *host, int port, std::string &official)
{
    struct hostent *h = gethostbyname(host);
    if (h == nullptr) {
        fprintf(stderr, "peer-client: can't get address of host \"%s\".\n", host);
        exit(3);
    }
    if (h->h_addrtype != AF_INET) {
        fprintf(stderr, "peer-client: bad address type %d for \"%s\".\n", h->h_addrtype, host);
        exit(3);
    }
    official = h->h_name;

    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        fail(errno, 4, "creating socket");
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) < 0)
        fail(errno, 4, "binding socket");

    for (char **a = h->h_addr_list; *a != nullptr; a++) {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        memcpy(&sin.sin_addr, *a, sizeof(sin.sin_addr));
        if (connect(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0)
            return s;
        com_err(kWhoami, errno, "connecting to \"%s\" (%s).", official.c_str(), inet_ntoa(sin.sin_addr));
    }
    fprintf(stderr, "peer-client: unable to connect to \"%s\"\n", official.c_str());
    exit(5);
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 2 || argc > 4) {
        fputs("usage: peer-client <hostname> [message [port]]\n", stderr);
        return 1;
    }
    riv5_context ctx;
    riv5_error_code ret = riv5_init_context(&ctx);
    if (ret) {
        com_err(argv[0], ret, "while initializing riv5");
        return 1;
    }
    // The context lasts until main returns, by whichever path.
    std::unique_ptr<_riv5_context, void (*)(riv5_context)> ctx_hold(ctx, riv5_free_context);

    int port;
    if (argc > 3) {
        port = atoi(argv[3]);
    } else {
        struct servent *sp = getservbyname("peer-sample", "tcp");
        if (sp == nullptr) {
            fputs("peer-client: unknown service \"peer-sample/tcp\"\n", stderr);
            return 2;
        }
        port = ntohs(static_cast<uint16_t>(sp->s_port));
    }

    std::string official;
    int s = connect_to(argv[1], port, official);

    riv5_ccache cc = nullptr;
    if ((ret = riv5_cc_default(ctx, &cc)) != 0)
        fail(ret, 6, "getting credentials cache");
    riv5_creds in = {};
    if ((ret = riv5_cc_get_principal(ctx, cc, &in.client)) != 0)
        fail(ret, 6, "getting principal name");
    char *pname = nullptr;
    if ((ret = riv5_unparse_name(ctx, in.client, &pname)) != 0)
        fail(ret, 7, "printing principal name");
    fprintf(stderr, "peer-client: client principal is \"%s\".\n", pname);

    char **realms = nullptr;
    if ((ret = riv5_get_host_realm(ctx, official.c_str(), &realms)) != 0) {
        com_err(kWhoami, ret, "getting realms for \"%s\"", official.c_str());
        exit(7);
    }
    const riv5_data &realm = in.client->realm;
    if ((ret = riv5_build_principal_ext(ctx, &in.server, realm.length, realm.data, 6, "krbtgt",
                                        realm.length, realm.data, 0)) != 0)
        fail(ret, 7, "setting up tgt server name");
    riv5_creds *tgt = nullptr;
    if ((ret = riv5_get_credentials(ctx, RIV5_GC_CACHED, cc, &in, &tgt)) != 0)
        fail(ret, 6, "getting TGT");

    riv5_data name = {};
    name.data = pname;
    name.length = static_cast<unsigned int>(strlen(pname) + 1);
    fprintf(stderr, "peer-client: sending %d bytes\n",
            static_cast<int>(tgt->ticket.length + name.length));
    if ((ret = riv5_write_message(ctx, &s, &name)) != 0)
        fail(ret, 8, "sending principal name to server");
    if ((ret = riv5_write_message(ctx, &s, &tgt->ticket)) != 0)
        fail(ret, 8, "sending ticket to server");

    riv5_data reply = {};
    if ((ret = riv5_read_message(ctx, &s, &reply)) != 0)
        fail(ret, 9, "reading reply from server");
    riv5_auth_context ac = nullptr;
    if ((ret = riv5_auth_con_init(ctx, &ac)) != 0)
        fail(ret, 9, "initializing the auth_context");
    if ((ret = riv5_auth_con_genaddrs(ctx, ac, s,
                                      RIV5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR |
                                          RIV5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR)) != 0)
        fail(ret, 9, "generating addrs for auth_context");
    if ((ret = riv5_auth_con_setflags(ctx, ac, RIV5_AUTH_CONTEXT_DO_SEQUENCE)) != 0)
        fail(ret, 9, "initializing the auth_context flags");
    if ((ret = riv5_auth_con_setuseruserkey(ctx, ac, &tgt->keyblock)) != 0)
        fail(ret, 9, "setting useruserkey for authcontext");

    riv5_ticket *ticket = nullptr;
    if ((ret = riv5_rd_req(ctx, &ac, &reply, nullptr, nullptr, nullptr, &ticket)) != 0)
        fail(ret, 9, "reading AP_REQ from server");
    char *sname = nullptr;
    if ((ret = riv5_unparse_name(ctx, ticket->enc_part2->client, &sname)) != 0)
        com_err(kWhoami, ret, "while unparsing client name");
    else
        printf("server is named \"%s\"\n", sname);

    riv5_data msg = {}, text = {};
    if ((ret = riv5_read_message(ctx, &s, &msg)) != 0)
        fail(ret, 9, "reading reply from server");
    if ((ret = riv5_rd_safe(ctx, ac, &msg, &text, nullptr)) != 0)
        fail(ret, 10, "decoding reply from server");
    // The greeting carries its NUL; only what lies before it is printed.
    printf("peer-client: server says \"%.*s\".\n", static_cast<int>(strnlen(text.data, text.length)),
           text.data);

    riv5_free_data_contents(ctx, &text);
    riv5_free_data_contents(ctx, &msg);
    riv5_free_data_contents(ctx, &reply);
    riv5_free_unparsed_name(ctx, sname);
    riv5_free_ticket(ctx, ticket);
    riv5_auth_con_free(ctx, ac);
    riv5_free_creds(ctx, tgt);
    riv5_free_host_realm(ctx, realms);
    riv5_free_unparsed_name(ctx, pname);
    riv5_free_cred_contents(ctx, &in);
    riv5_cc_close(ctx, cc);
    close(s);
    return 0;
}
