// riv5gsspeer: the GSS-API library as a peer of the interoperability suite.
//
//   riv5gsspeer init PORT SERVICE [spnego] [mutual] [deleg] [user=NAME pass=PASSWORD]
//       connects to 127.0.0.1:PORT, establishes a context with the default credential (or one
//       obtained with the password) for the principal SERVICE, then runs the message exchange
//       (below) as the initiator.
//   riv5gsspeer accept PORT [spnego] [usedeleg=SERVICE]
//       listens on 127.0.0.1:PORT, accepts one context with the registered keytab (RIV5_KTNAME),
//       prints "client=NAME flags=HEX deleg=0|1", runs the exchange as the acceptor; with
//       usedeleg, initiates a context to SERVICE with the delegated credential and prints
//       "delegated-init=ok".
//   riv5gsspeer accept-token HEX
//       accepts one initial context token given in hex; prints "client=NAME flags=HEX mech=OID"
//       and "output=HEX" (the reply token, empty when there is none).
//   riv5gsspeer tokens EXPORTED-HEX OP ARGS...
//       imports an exported context token and prints or checks per-message tokens:
//       mic MSG | verify MSG TOKEN | wrap CONF MSG | unwrap TOKEN (hex everywhere but MSG).
//
// Every token on the connection is a four-octet big-endian length and the token. The exchange:
// for N in 1..3 the initiator sends a MIC (message "ping-N" then the token), a sealed wrap of
// "ping-N" and an integrity-only wrap of "ping-N"; the acceptor checks each and answers the
// same three with "pong-N".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_riv5.h>

namespace {

[[noreturn]] void die(const std::string &what, OM_uint32 major, OM_uint32 minor) {
    fprintf(stderr, "%s: major %08x minor %d\n", what.c_str(), major, static_cast<int32_t>(minor));
    for (int type : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
        OM_uint32 ctx = 0, m;
        do {
            gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
            if (gss_display_status(&m, type == GSS_C_GSS_CODE ? major : minor, type,
                                   GSS_C_NO_OID, &ctx, &b) != GSS_S_COMPLETE)
                break;
            fprintf(stderr, "  %.*s\n", static_cast<int>(b.length), static_cast<char *>(b.value));
            gss_release_buffer(&m, &b);
        } while (ctx);
    }
    exit(1);
}

void check(const std::string &what, OM_uint32 major, OM_uint32 minor) {
    if (GSS_ERROR(major))
        die(what, major, minor);
}

// Runs a GSS call and fails on an error status (the minor status is read after the call).
#define CHECK(what, call)                                                                     \
    do {                                                                                      \
        OM_uint32 major_ = (call);                                                            \
        check(what, major_, minor);                                                           \
    } while (0)

std::string hex(const void *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = static_cast<const uint8_t *>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

std::string unhex(const std::string &h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

[[noreturn]] void fail_errno(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

void write_all(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail_errno("write");
        c += w;
        n -= static_cast<size_t>(w);
    }
}

// Reads n octets, however many reads they take; `what` names the token for the error.
void read_all(int fd, void *p, size_t n, const char *what) {
    char *c = static_cast<char *>(p);
    size_t want = n;
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail_errno(std::string("read of ") + what);
        if (r == 0)
            throw std::runtime_error(std::string("connection closed by the peer after ") +
                                     std::to_string(want - n) + " of " + std::to_string(want) +
                                     " octets of " + what);
        c += r;
        n -= static_cast<size_t>(r);
    }
}

void send_token(int fd, const void *p, size_t n) {
    uint32_t len = htonl(static_cast<uint32_t>(n));
    write_all(fd, &len, 4);
    write_all(fd, p, n);
}
void send_token(int fd, const std::string &s) { send_token(fd, s.data(), s.size()); }

std::string recv_token(int fd) {
    uint32_t len;
    read_all(fd, &len, 4, "a token length");
    len = ntohl(len);
    if (len > (1u << 20))
        throw std::runtime_error("token too long: " + std::to_string(len));
    std::string s(len, '\0');
    read_all(fd, s.data(), len, "a token");
    return s;
}

gss_buffer_desc buf(const std::string &s) {
    return gss_buffer_desc{s.size(), const_cast<char *>(s.data())};
}
// A command-line word, viewed where it lies (a std::string made from it would be a temporary
// that dies before the buffer is used).
gss_buffer_desc buf(const char *s) { return gss_buffer_desc{strlen(s), const_cast<char *>(s)}; }
std::string str(const gss_buffer_desc &b) {
    return std::string(static_cast<const char *>(b.value), b.length);
}

bool has(int argc, char **argv, int from, const char *word) {
    for (int i = from; i < argc; i++)
        if (!strcmp(argv[i], word))
            return true;
    return false;
}

std::string option(int argc, char **argv, int from, const char *prefix) {
    for (int i = from; i < argc; i++)
        if (!strncmp(argv[i], prefix, strlen(prefix)))
            return argv[i] + strlen(prefix);
    return {};
}

gss_name_t import_principal(const std::string &name) {
    OM_uint32 minor;
    gss_buffer_desc b = buf(name);
    gss_name_t n = GSS_C_NO_NAME;
    CHECK("import_name", gss_import_name(&minor, &b, gss_nt_riv5_name, &n));
    return n;
}

// Sends the three kinds of token for `msg`.
void send_messages(int fd, gss_ctx_id_t ctx, const std::string &msg) {
    OM_uint32 minor;
    gss_buffer_desc in = buf(msg), tok = GSS_C_EMPTY_BUFFER;
    CHECK("get_mic", gss_get_mic(&minor, ctx, 0, &in, &tok));
    send_token(fd, msg);
    send_token(fd, tok.value, tok.length);
    gss_release_buffer(&minor, &tok);
    for (int conf : {1, 0}) {
        int state = -1;
        CHECK("wrap", gss_wrap(&minor, ctx, conf, 0, &in, &state, &tok));
        send_token(fd, tok.value, tok.length);
        gss_release_buffer(&minor, &tok);
    }
}

// Receives and checks the three kinds of token for `msg`.
void recv_messages(int fd, gss_ctx_id_t ctx, const std::string &msg) {
    OM_uint32 minor;
    std::string m = recv_token(fd), t = recv_token(fd);
    if (m != msg)
        throw std::runtime_error("unexpected message " + m);
    gss_buffer_desc mb = buf(m), tb = buf(t), out = GSS_C_EMPTY_BUFFER;
    CHECK("verify_mic", gss_verify_mic(&minor, ctx, &mb, &tb, nullptr));
    for (int conf : {1, 0}) {
        std::string w = recv_token(fd);
        gss_buffer_desc wb = buf(w);
        int state = -1;
        CHECK("unwrap", gss_unwrap(&minor, ctx, &wb, &out, &state, nullptr));
        if (str(out) != msg || state != conf)
            throw std::runtime_error("unwrap gave " + str(out) + " conf " + std::to_string(state));
        gss_release_buffer(&minor, &out);
    }
}

void exchange(int fd, gss_ctx_id_t ctx, bool initiator) {
    for (int n = 1; n <= 3; n++) {
        std::string ping = "ping-" + std::to_string(n), pong = "pong-" + std::to_string(n);
        if (initiator) {
            send_messages(fd, ctx, ping);
            recv_messages(fd, ctx, pong);
        } else {
            recv_messages(fd, ctx, ping);
            send_messages(fd, ctx, pong);
        }
    }
    printf("messages=ok\n");
}

gss_ctx_id_t initiate(int fd, gss_cred_id_t cred, const std::string &service, bool spnego,
                      OM_uint32 flags, OM_uint32 *ret_flags) {
    OM_uint32 minor, major;
    gss_name_t target = import_principal(service);
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    std::string in;
    for (;;) {
        gss_buffer_desc ib = buf(in), out = GSS_C_EMPTY_BUFFER;
        major = gss_init_sec_context(&minor, cred, &ctx, target,
                                     spnego ? gss_mech_spnego : gss_mech_riv5, flags, 0, nullptr,
                                     &ib, nullptr, &out, ret_flags, nullptr);
        check("init_sec_context", major, minor);
        if (out.length)
            send_token(fd, out.value, out.length);
        gss_release_buffer(&minor, &out);
        if (major == GSS_S_COMPLETE)
            break;
        in = recv_token(fd);
    }
    gss_release_name(&minor, &target);
    return ctx;
}

// Exports the context (which ends it) and prints the enctype of its key ("enctype=N"), read
// from the exported token.
void print_enctype(gss_ctx_id_t &ctx) {
    OM_uint32 minor;
    gss_buffer_desc tok = GSS_C_EMPTY_BUFFER;
    CHECK("export_sec_context", gss_export_sec_context(&minor, &ctx, &tok));
    const uint8_t *p = static_cast<const uint8_t *>(tok.value);
    if (tok.length >= 44)
        printf("enctype=%d\n", static_cast<int32_t>(static_cast<uint32_t>(p[40]) << 24 |
                                                    static_cast<uint32_t>(p[41]) << 16 |
                                                    static_cast<uint32_t>(p[42]) << 8 | p[43]));
    gss_release_buffer(&minor, &tok);
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = 0;
    for (int i = 0; i < 100; i++) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
            return fd;
        err = errno;
        usleep(100000);
    }
    errno = err;
    fail_errno("cannot connect to port " + std::to_string(port));
}

int accept_one(int port) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)) || listen(ls, 1))
        fail_errno("cannot listen on port " + std::to_string(port));
    printf("listening\n");
    fflush(stdout);
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    int fd;
    do {
        fd = accept(ls, reinterpret_cast<sockaddr *>(&from), &from_len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail_errno("accept");
    close(ls);
    // Which connection was taken: when a test fails, this tells its peer's from a stranger's.
    fprintf(stderr, "riv5gsspeer: accepted a connection from port %u\n",
            static_cast<unsigned>(ntohs(from.sin_port)));
    return fd;
}

int run_init(int argc, char **argv) {
    OM_uint32 flags = (has(argc, argv, 4, "mutual") ? GSS_C_MUTUAL_FLAG : 0) |
                      (has(argc, argv, 4, "deleg") ? GSS_C_DELEG_FLAG : 0) | GSS_C_CONF_FLAG |
                      GSS_C_INTEG_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG;
    OM_uint32 ret_flags = 0, minor;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    std::string pass = option(argc, argv, 4, "pass="), user = option(argc, argv, 4, "user=");
    if (!pass.empty()) {
        gss_name_t name = user.empty() ? GSS_C_NO_NAME : import_principal(user);
        gss_buffer_desc pw = buf(pass);
        OM_uint32 t = 0;
        CHECK("acquire_cred_with_password",
              gss_acquire_cred_with_password(&minor, name, &pw, 0, GSS_C_NO_OID_SET,
                                             GSS_C_INITIATE, &cred, nullptr, &t));
        printf("password credential lifetime=%u\n", t);
        gss_release_name(&minor, &name);
    }
    int fd = connect_to(atoi(argv[2]));
    gss_ctx_id_t ctx = initiate(fd, cred, argv[3], has(argc, argv, 4, "spnego"), flags,
                                &ret_flags);
    gss_release_cred(&minor, &cred);
    printf("established flags=%x\n", ret_flags);
    exchange(fd, ctx, true);
    print_enctype(ctx);
    close(fd);
    return 0;
}

int run_accept(int argc, char **argv) {
    if (const char *kt = getenv("RIV5_KTNAME"))
        if (riv5_gss_register_acceptor_identity(kt) != GSS_S_COMPLETE)
            die("register_acceptor_identity", GSS_S_FAILURE, 0);
    int fd = accept_one(atoi(argv[2]));
    OM_uint32 minor, major, flags = 0;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_name_t src = GSS_C_NO_NAME;
    gss_cred_id_t deleg = GSS_C_NO_CREDENTIAL;
    gss_OID mech = GSS_C_NO_OID;
    do {
        std::string in = recv_token(fd);
        gss_buffer_desc ib = buf(in), out = GSS_C_EMPTY_BUFFER;
        major = gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &ib, nullptr, &src,
                                       &mech, &out, &flags, nullptr, &deleg);
        if (out.length)
            send_token(fd, out.value, out.length);
        gss_release_buffer(&minor, &out);
        check("accept_sec_context", major, minor);
    } while (major == GSS_S_CONTINUE_NEEDED);
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    gss_display_name(&minor, src, &name, nullptr);
    gss_buffer_desc mech_text = GSS_C_EMPTY_BUFFER;
    gss_oid_to_str(&minor, mech, &mech_text);
    printf("client=%s flags=%x deleg=%d mech=%s\n", static_cast<char *>(name.value), flags,
           deleg != GSS_C_NO_CREDENTIAL, static_cast<char *>(mech_text.value));
    fflush(stdout);
    gss_release_buffer(&minor, &name);
    gss_release_buffer(&minor, &mech_text);
    exchange(fd, ctx, false);
    std::string use = option(argc, argv, 3, "usedeleg=");
    if (!use.empty()) {
        if (deleg == GSS_C_NO_CREDENTIAL)
            die("no delegated credential", GSS_S_NO_CRED, 0);
        // A context to another service with the delegated credential, through the KDC.
        gss_name_t target = import_principal(use);
        gss_ctx_id_t c2 = GSS_C_NO_CONTEXT;
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        CHECK("init with delegated credential", gss_init_sec_context(&minor, deleg, &c2, target, gss_mech_riv5, 0, 0, nullptr,
                                   nullptr, nullptr, &out, nullptr, nullptr));
        printf("delegated-init=ok\n");
        gss_release_buffer(&minor, &out);
        gss_delete_sec_context(&minor, &c2, nullptr);
        gss_release_name(&minor, &target);
    }
    gss_release_cred(&minor, &deleg);
    gss_release_name(&minor, &src);
    print_enctype(ctx);
    close(fd);
    return 0;
}

int run_accept_token(char **argv) {
    if (const char *kt = getenv("RIV5_KTNAME"))
        if (riv5_gss_register_acceptor_identity(kt) != GSS_S_COMPLETE)
            die("register_acceptor_identity", GSS_S_FAILURE, 0);
    OM_uint32 minor, flags = 0;
    std::string in = unhex(argv[2]);
    gss_buffer_desc ib = buf(in), out = GSS_C_EMPTY_BUFFER, name = GSS_C_EMPTY_BUFFER,
                    mech_text = GSS_C_EMPTY_BUFFER;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_name_t src = GSS_C_NO_NAME;
    gss_OID mech = GSS_C_NO_OID;
    CHECK("accept_sec_context", gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &ib,
                                                       nullptr, &src, &mech, &out, &flags,
                                                       nullptr, nullptr));
    gss_display_name(&minor, src, &name, nullptr);
    gss_oid_to_str(&minor, mech, &mech_text);
    printf("client=%s flags=%x mech=%s\noutput=%s\n", static_cast<char *>(name.value), flags,
           static_cast<char *>(mech_text.value), hex(out.value, out.length).c_str());
    for (gss_buffer_t b : {&out, &name, &mech_text})
        gss_release_buffer(&minor, b);
    gss_release_name(&minor, &src);
    gss_delete_sec_context(&minor, &ctx, nullptr);
    return 0;
}

int run_tokens(int argc, char **argv) {
    OM_uint32 minor;
    std::string exported = unhex(argv[2]);
    gss_buffer_desc eb = buf(exported);
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    CHECK("import_sec_context", gss_import_sec_context(&minor, &eb, &ctx));
    std::string op = argv[3];
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    if (op == "mic" && argc == 5) {
        gss_buffer_desc m = buf(argv[4]);
        CHECK("get_mic", gss_get_mic(&minor, ctx, 0, &m, &out));
        printf("%s\n", hex(out.value, out.length).c_str());
    } else if (op == "verify" && argc == 6) {
        std::string t = unhex(argv[5]);
        gss_buffer_desc m = buf(argv[4]), tb = buf(t);
        OM_uint32 major = gss_verify_mic(&minor, ctx, &m, &tb, nullptr);
        check("verify_mic", major, minor);
        printf("verified %x\n", major);
    } else if (op == "wrap" && argc == 6) {
        gss_buffer_desc m = buf(argv[5]);
        CHECK("wrap", gss_wrap(&minor, ctx, atoi(argv[4]), 0, &m, nullptr, &out));
        printf("%s\n", hex(out.value, out.length).c_str());
    } else if (op == "unwrap" && argc == 5) {
        std::string t = unhex(argv[4]);
        gss_buffer_desc tb = buf(t);
        int conf = -1;
        CHECK("unwrap", gss_unwrap(&minor, ctx, &tb, &out, &conf, nullptr));
        printf("conf=%d msg=%s\n", conf, str(out).c_str());
    } else {
        fprintf(stderr, "bad tokens operation\n");
        return 2;
    }
    gss_release_buffer(&minor, &out);
    gss_delete_sec_context(&minor, &ctx, nullptr);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        if (argc >= 4 && !strcmp(argv[1], "init"))
            return run_init(argc, argv);
        if (argc >= 3 && !strcmp(argv[1], "accept"))
            return run_accept(argc, argv);
        if (argc == 3 && !strcmp(argv[1], "accept-token"))
            return run_accept_token(argv);
        if (argc >= 4 && !strcmp(argv[1], "tokens"))
            return run_tokens(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "riv5gsspeer: %s\n", e.what());
        return 1;
    }
    fprintf(stderr, "usage: riv5gsspeer init PORT SERVICE [spnego] [mutual] [deleg]\n"
                    "       riv5gsspeer accept PORT [spnego] [usedeleg=SERVICE]\n"
                    "       riv5gsspeer tokens EXPORTED-HEX OP ARGS...\n");
    return 2;
}
