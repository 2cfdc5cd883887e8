// The test client of rpcgss_testsrv: rpcgss_testclnt PORT SERVICE@HOST COMMAND [ARGS]
//   services                call echo under none, integrity and privacy (version 1)
//   weak                    call version 2 (privacy required) with integrity
//   calls N SVC             N echo calls under SVC (none|integrity|privacy)
//   sleep-call SECS         one call, sleep, one more (a new context after expiry)
//   contexts                the server's context count
//   many N                  N contexts, each destroyed or kept (see below), then the count
//   evict N                 N more contexts kept on one connection; the first is used again
// Prints one line per call: the result or the RPC error text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gssapi/gssapi_riv5.h>

#include "riv5/rpc.h"
#include "riv5/rpc_gss.h"

namespace {

constexpr uint32_t kProg = 0x2fffff01;
sockaddr_in g_addr{};
gss_name_t g_target = GSS_C_NO_NAME;

rpc_bool_t xdr_str(RPC_XDR *x, void *p) { return rpc_xdr_string(x, static_cast<char **>(p), 4096); }
rpc_bool_t xdr_u32(RPC_XDR *x, void *p) { return rpc_xdr_u_int32(x, static_cast<uint32_t *>(p)); }

RPC_CLIENT *connect_client(uint32_t vers)
{
    RPC_CLIENT *c = rpc_clnttcp_create(reinterpret_cast<sockaddr *>(&g_addr), sizeof(g_addr),
                                       kProg, vers, nullptr, 0, 0);
    if (c == nullptr) {
        printf("connect failed\n");
        exit(1);
    }
    return c;
}

RPC_AUTH *make_auth(RPC_CLIENT *c, rpc_gss_service_t svc)
{
    rpc_gss_sec sec{};
    sec.svc = svc;
    RPC_AUTH *a = rpc_authgss_create(c, g_target, &sec);
    if (a == nullptr) {
        OM_uint32 major, minor;
        rpc_authgss_get_status(&major, &minor);
        printf("authgss_create failed: major %u minor %u: %s\n", major, minor,
               rpc_clnt_sperror(nullptr, "create"));
        exit(1);
    }
    rpc_clnt_set_auth(c, a);
    return a;
}

bool echo(RPC_CLIENT *c, const char *text)
{
    char *in = const_cast<char *>(text);
    char *out = nullptr;
    struct timeval tv = {20, 0};
    enum rpc_clnt_stat st = rpc_clnt_call(c, 1, xdr_str, &in, xdr_str, &out, tv);
    if (st != RPC_SUCCESS) {
        printf("%s\n", rpc_clnt_sperror(c, "echo"));
        return false;
    }
    printf("echo %s\n", out);
    rpc_xdr_free(xdr_str, &out);
    return true;
}

uint32_t contexts(RPC_CLIENT *c)
{
    uint32_t n = 0;
    struct timeval tv = {20, 0};
    if (rpc_clnt_call(c, 2, rpc_xdr_void, nullptr, xdr_u32, &n, tv) != RPC_SUCCESS) {
        printf("%s\n", rpc_clnt_sperror(c, "contexts"));
        exit(1);
    }
    return n;
}

rpc_gss_service_t parse_svc(const char *s)
{
    if (strcmp(s, "none") == 0)
        return rpc_gss_svc_none;
    if (strcmp(s, "integrity") == 0)
        return rpc_gss_svc_integrity;
    return rpc_gss_svc_privacy;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    // Each line goes out as it is printed: a sanitizer's report ends the process without
    // flushing what stdio still holds.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_addr.sin_family = AF_INET;
    g_addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    g_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    OM_uint32 minor;
    gss_buffer_desc name{strlen(argv[2]), argv[2]};
    if (gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &g_target) != GSS_S_COMPLETE)
        return 2;
    std::string cmd = argv[3];

    if (cmd == "services") {
        for (auto svc : {rpc_gss_svc_none, rpc_gss_svc_integrity, rpc_gss_svc_privacy}) {
            RPC_CLIENT *c = connect_client(1);
            make_auth(c, svc);
            echo(c, "hello");
            rpc_clnt_destroy(c);
        }
    } else if (cmd == "weak") {
        RPC_CLIENT *c = connect_client(2);
        make_auth(c, rpc_gss_svc_integrity);
        echo(c, "weak");
        rpc_clnt_destroy(c);
    } else if (cmd == "calls" && argc >= 6) {
        RPC_CLIENT *c = connect_client(1);
        make_auth(c, parse_svc(argv[5]));
        int n = atoi(argv[4]);
        for (int i = 0; i < n; i++)
            echo(c, ("m" + std::to_string(i)).c_str());
        rpc_clnt_destroy(c);
    } else if (cmd == "sleep-call" && argc >= 5) {
        RPC_CLIENT *c = connect_client(1);
        make_auth(c, rpc_gss_svc_privacy);
        echo(c, "before");
        sleep(static_cast<unsigned>(atoi(argv[4])));
        echo(c, "after");
        rpc_clnt_destroy(c);
    } else if (cmd == "contexts") {
        RPC_CLIENT *c = connect_client(1);
        make_auth(c, rpc_gss_svc_privacy);
        printf("contexts %u\n", contexts(c));
        rpc_clnt_destroy(c);
    } else if (cmd == "many" && argc >= 5) {
        // N clients each with a context, destroyed at once: the table ends where it began.
        int n = atoi(argv[4]);
        for (int i = 0; i < n; i++) {
            RPC_CLIENT *c = connect_client(1);
            make_auth(c, rpc_gss_svc_privacy);
            rpc_clnt_destroy(c);
        }
        RPC_CLIENT *c = connect_client(1);
        make_auth(c, rpc_gss_svc_privacy);
        printf("contexts %u\n", contexts(c));
        rpc_clnt_destroy(c);
    } else if (cmd == "evict" && argc >= 5) {
        // N more contexts made over the same connection and kept: the first one, least recently
        // used, is dropped from the server's table, and its next call makes a new one.
        int n = atoi(argv[4]);
        RPC_CLIENT *c = connect_client(1);
        RPC_AUTH *first = make_auth(c, rpc_gss_svc_privacy);
        echo(c, "first");
        RPC_AUTH *last = nullptr;
        for (int i = 0; i < n; i++) {
            rpc_gss_sec sec{};
            sec.svc = rpc_gss_svc_privacy;
            last = rpc_authgss_create(c, g_target, &sec);
            if (last == nullptr) {
                OM_uint32 major, minor;
                rpc_authgss_get_status(&major, &minor);
                printf("authgss_create %d failed: major %u minor %u: %s\n", i, major, minor,
                       rpc_clnt_sperror(c, "create"));
                return 1;
            }
        }
        rpc_clnt_set_auth(c, last);
        printf("contexts %u\n", contexts(c));
        rpc_clnt_set_auth(c, first);
        echo(c, "again");
        printf("contexts %u\n", contexts(c));
        fflush(stdout);
        _exit(0);
    } else {
        return 2;
    }
    return 0;
}
