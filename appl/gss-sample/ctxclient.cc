// ctxclient: the GSS-API sample client. It establishes a security context with ctxserver for a
// host-based service name, sends one or more messages (wrapped, encrypted, with a MIC asked
// for, or plain), checks the MIC that comes back and ends the conversation; it can repeat the
// whole connection several times.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_riv5.h>

#include "gss_misc.h"

namespace {

gss_OID_desc spnego_oid_desc = {6, const_cast<char *>("\x2b\x06\x01\x05\x05\x02")};
gss_OID spnego = &spnego_oid_desc;

struct Settings {
    unsigned short port = 4444;
    gss_OID mech = GSS_C_NO_OID;
    bool spnego = false;
    OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG;
    const char *user = nullptr;
    std::string password;
    bool have_password = false;
    bool use_file = false;
    bool verbose = true;
    int ccount = 1;
    int mcount = 1;
    bool auth = true;
    bool wrap = true;
    bool encrypt = true;
    bool mic = true;
    bool v1 = false;
    const char *host = nullptr;
    const char *service = nullptr;
    const char *msg = nullptr;
};

Settings cfg;

[[noreturn]] void usage()
{
    fprintf(stderr, "Usage: ctxclient [-port port] [-mech mechanism] [-spnego] [-d]\n");
    fprintf(stderr, "       [-seq] [-noreplay] [-nomutual] [-user user] [-pass pw]");
    fprintf(stderr, "\n");
    fprintf(stderr, "       [-f] [-q] [-ccount count] [-mcount count]\n");
    fprintf(stderr, "       [-v1] [-na] [-nw] [-nx] [-nm] host service msg\n");
    exit(1);
}

void parse_oid(const char *text, gss_OID *oid)
{
    std::string s = text;
    if (isdigit(static_cast<unsigned char>(s[0]))) {
        for (char &c : s)
            if (c == '.')
                c = ' ';
        s = "{ " + s + " }";
    }
    gss_buffer_desc buf = {s.size(), s.data()};
    OM_uint32 min;
    OM_uint32 maj = gss_str_to_oid(&min, &buf, oid);
    if (maj != GSS_S_COMPLETE) {
        display_status("str_to_oid", maj, min);
        *oid = GSS_C_NO_OID;
    }
}

int connect_to_server(const char *host, unsigned short port)
{
    struct hostent *h = gethostbyname(host);
    if (h == nullptr) {
        fprintf(stderr, "Unknown host: %s\n", host);
        return -1;
    }
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr, h->h_addr_list[0], sizeof(sin.sin_addr));
    sin.sin_port = htons(port);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        perror("creating socket");
        return -1;
    }
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0) {
        perror("connecting to server");
        close(s);
        return -1;
    }
    return s;
}

// Releases what context establishment holds on every path.
struct EstablishState {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_name_t user_name = GSS_C_NO_NAME;
    gss_name_t target = GSS_C_NO_NAME;
    gss_OID_set mechs = GSS_C_NO_OID_SET;
    ~EstablishState()
    {
        OM_uint32 min;
        if (cred != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&min, &cred);
        if (user_name != GSS_C_NO_NAME)
            gss_release_name(&min, &user_name);
        if (target != GSS_C_NO_NAME)
            gss_release_name(&min, &target);
        if (mechs != GSS_C_NO_OID_SET)
            gss_release_oid_set(&min, &mechs);
    }
};

int client_establish_context(int s, gss_ctx_id_t *ctx, OM_uint32 *ret_flags)
{
    if (!cfg.auth) {
        gss_buffer_desc empty = {0, const_cast<char *>("")};
        return send_token(s, TOKFLAG_NOOP, &empty) < 0 ? -1 : 0;
    }
    EstablishState st;
    OM_uint32 maj, min;
    gss_OID cred_mech = cfg.spnego ? spnego : cfg.mech;
    if (cred_mech != GSS_C_NO_OID) {
        if (gss_create_empty_oid_set(&min, &st.mechs) != GSS_S_COMPLETE ||
            gss_add_oid_set_member(&min, cred_mech, &st.mechs) != GSS_S_COMPLETE)
            return -1;
    }
    if (cfg.user != nullptr) {
        gss_buffer_desc ub = {strlen(cfg.user), const_cast<char *>(cfg.user)};
        maj = gss_import_name(&min, &ub, GSS_C_NT_USER_NAME, &st.user_name);
        if (maj != GSS_S_COMPLETE) {
            display_status("parsing client name", maj, min);
            return -1;
        }
    }
    if (cfg.have_password) {
        gss_buffer_desc pw = {cfg.password.size(), cfg.password.data()};
        maj = gss_acquire_cred_with_password(&min, st.user_name, &pw, GSS_C_INDEFINITE, st.mechs,
                                             GSS_C_INITIATE, &st.cred, nullptr, nullptr);
    } else if (st.user_name != GSS_C_NO_NAME) {
        maj = gss_acquire_cred(&min, st.user_name, GSS_C_INDEFINITE, st.mechs, GSS_C_INITIATE,
                               &st.cred, nullptr, nullptr);
    } else {
        maj = GSS_S_COMPLETE;
    }
    if (maj != GSS_S_COMPLETE) {
        display_status("acquiring creds", maj, min);
        return -1;
    }
    if (cfg.spnego && cfg.mech != GSS_C_NO_OID) {
        gss_OID_set_desc neg = {1, cfg.mech};
        maj = gss_set_neg_mechs(&min, st.cred, &neg);
        if (maj != GSS_S_COMPLETE) {
            display_status("setting neg mechs", maj, min);
            return -1;
        }
    }
    gss_buffer_desc sb = {strlen(cfg.service), const_cast<char *>(cfg.service)};
    maj = gss_import_name(&min, &sb, GSS_C_NT_HOSTBASED_SERVICE, &st.target);
    if (maj != GSS_S_COMPLETE) {
        display_status("parsing name", maj, min);
        return -1;
    }
    if (!cfg.v1) {
        gss_buffer_desc empty = {0, const_cast<char *>("")};
        if (send_token(s, TOKFLAG_NOOP | TOKFLAG_CONTEXT_FOLLOWS, &empty) < 0)
            return -1;
    }

    gss_buffer_desc recv_tok = {0, nullptr};
    gss_buffer_t token_ptr = GSS_C_NO_BUFFER;
    *ctx = GSS_C_NO_CONTEXT;
    do {
        gss_buffer_desc send_tok = GSS_C_EMPTY_BUFFER;
        OM_uint32 init_min;
        maj = gss_init_sec_context(&init_min, st.cred, ctx, st.target,
                                   cfg.spnego ? spnego : cfg.mech, cfg.flags, 0,
                                   GSS_C_NO_CHANNEL_BINDINGS, token_ptr, nullptr, &send_tok,
                                   ret_flags, nullptr);
        if (token_ptr != GSS_C_NO_BUFFER) {
            free(recv_tok.value);
            recv_tok = gss_buffer_desc{0, nullptr};
            token_ptr = GSS_C_NO_BUFFER;
        }
        if (send_tok.length != 0) {
            if (cfg.verbose)
                printf("Sending init_sec_context token (size=%d)...", static_cast<int>(send_tok.length));
            if (send_token(s, cfg.v1 ? 0 : TOKFLAG_CONTEXT, &send_tok) < 0) {
                gss_release_buffer(&min, &send_tok);
                if (*ctx != GSS_C_NO_CONTEXT)
                    gss_delete_sec_context(&min, ctx, GSS_C_NO_BUFFER);
                return -1;
            }
        }
        gss_release_buffer(&min, &send_tok);
        if (GSS_ERROR(maj)) {
            display_status("initializing context", maj, init_min);
            if (*ctx != GSS_C_NO_CONTEXT)
                gss_delete_sec_context(&min, ctx, GSS_C_NO_BUFFER);
            return -1;
        }
        if (maj & GSS_S_CONTINUE_NEEDED) {
            if (cfg.verbose)
                printf("continue needed...");
            int flags = 0;
            if (recv_token(s, &flags, &recv_tok) < 0) {
                gss_delete_sec_context(&min, ctx, GSS_C_NO_BUFFER);
                return -1;
            }
            token_ptr = &recv_tok;
        }
        if (cfg.verbose)
            printf("\n");
    } while (maj & GSS_S_CONTINUE_NEEDED);
    return 0;
}

// Reads the whole file; failures end the program.
std::string read_file(const char *name)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0) {
        perror("open");
        fprintf(stderr, "Couldn't open file %s\n", name);
        exit(1);
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        perror("fstat");
        exit(1);
    }
    std::string data;
    try {
        data.resize(static_cast<size_t>(st.st_size));
    } catch (...) {
        fprintf(stderr, "Couldn't allocate %d byte buffer for reading file\n", static_cast<int>(st.st_size));
        exit(1);
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            perror("read");
            exit(1);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done < data.size()) {
        fprintf(stderr, "Warning, only read in %d bytes, expected %d\n", static_cast<int>(done),
                static_cast<int>(data.size()));
        data.resize(done);  // what was read is the message
    }
    return data;
}

// Prints the context's names, flags and lifetime and the mechanism's name types.
int describe_context(gss_ctx_id_t ctx)
{
    OM_uint32 maj, min, lifetime, ctx_flags;
    gss_name_t src = GSS_C_NO_NAME, targ = GSS_C_NO_NAME;
    gss_OID mech = GSS_C_NO_OID, name_type = GSS_C_NO_OID;
    int local = 0, is_open = 0;
    maj = gss_inquire_context(&min, ctx, &src, &targ, &lifetime, &mech, &ctx_flags, &local, &is_open);
    if (maj != GSS_S_COMPLETE) {
        display_status("inquiring context", maj, min);
        return -1;
    }
    gss_buffer_desc sname = GSS_C_EMPTY_BUFFER, tname = GSS_C_EMPTY_BUFFER, oidstr = GSS_C_EMPTY_BUFFER;
    gss_OID_set names = GSS_C_NO_OID_SET;
    int ret = -1;
    if ((maj = gss_display_name(&min, src, &sname, &name_type)) != GSS_S_COMPLETE) {
        display_status("displaying source name", maj, min);
    } else if ((maj = gss_display_name(&min, targ, &tname, nullptr)) != GSS_S_COMPLETE) {
        display_status("displaying target name", maj, min);
    } else {
        printf("\"%.*s\" to \"%.*s\", lifetime %d, flags %x, %s, %s\n", static_cast<int>(sname.length),
               static_cast<char *>(sname.value), static_cast<int>(tname.length),
               static_cast<char *>(tname.value), static_cast<int>(lifetime), ctx_flags,
               local ? "locally initiated" : "remotely initiated", is_open ? "open" : "closed");
        if ((maj = gss_oid_to_str(&min, name_type, &oidstr)) != GSS_S_COMPLETE) {
            display_status("converting oid->string", maj, min);
        } else {
            printf("Name type of source name is %.*s.\n", static_cast<int>(oidstr.length),
                   static_cast<char *>(oidstr.value));
            gss_release_buffer(&min, &oidstr);
            if ((maj = gss_inquire_names_for_mech(&min, mech, &names)) != GSS_S_COMPLETE) {
                display_status("inquiring mech names", maj, min);
            } else if ((maj = gss_oid_to_str(&min, mech, &oidstr)) != GSS_S_COMPLETE) {
                display_status("converting oid->string", maj, min);
            } else {
                printf("Mechanism %.*s supports %d names\n", static_cast<int>(oidstr.length),
                       static_cast<char *>(oidstr.value), static_cast<int>(names->count));
                gss_release_buffer(&min, &oidstr);
                ret = 0;
                for (size_t i = 0; i < names->count && ret == 0; i++) {
                    if ((maj = gss_oid_to_str(&min, &names->elements[i], &oidstr)) != GSS_S_COMPLETE) {
                        display_status("converting oid->string", maj, min);
                        ret = -1;
                    } else {
                        printf("  %d: %.*s\n", static_cast<int>(i), static_cast<int>(oidstr.length),
                               static_cast<char *>(oidstr.value));
                        gss_release_buffer(&min, &oidstr);
                    }
                }
            }
        }
    }
    gss_release_buffer(&min, &sname);
    gss_release_buffer(&min, &tname);
    if (names != GSS_C_NO_OID_SET)
        gss_release_oid_set(&min, &names);
    gss_release_name(&min, &src);
    gss_release_name(&min, &targ);
    return ret;
}

// One message: wrapped or not, and the reply checked as a MIC when one was asked for.
int exchange_message(int s, gss_ctx_id_t ctx, gss_buffer_t in_buf)
{
    OM_uint32 maj, min;
    gss_buffer_desc out_buf = GSS_C_EMPTY_BUFFER;
    bool wrapped = cfg.auth && cfg.wrap;
    if (wrapped) {
        int state = 0;
        maj = gss_wrap(&min, ctx, cfg.encrypt, GSS_C_QOP_DEFAULT, in_buf, &state, &out_buf);
        if (maj != GSS_S_COMPLETE) {
            display_status("wrapping message", maj, min);
            return -1;
        }
        if (cfg.encrypt && !state)
            fprintf(stderr, "Warning!  Message not encrypted.\n");
    } else {
        out_buf = *in_buf;
    }
    int flags = 0;
    if (!cfg.v1) {
        flags = TOKFLAG_DATA;
        if (wrapped)
            flags |= TOKFLAG_WRAPPED;
        if (cfg.auth && cfg.encrypt)
            flags |= TOKFLAG_ENCRYPTED;
        if (cfg.auth && cfg.mic)
            flags |= TOKFLAG_WANT_MIC;
    }
    int sent = send_token(s, flags, &out_buf);
    if (wrapped)
        gss_release_buffer(&min, &out_buf);
    if (sent < 0)
        return -1;
    gss_buffer_desc reply = {0, nullptr};
    int rflags = 0;
    if (recv_token(s, &rflags, &reply) < 0)
        return -1;
    int ret = 0;
    if (cfg.auth && cfg.mic) {
        maj = gss_verify_mic(&min, ctx, in_buf, &reply, nullptr);
        if (maj != GSS_S_COMPLETE) {
            display_status("verifying signature", maj, min);
            ret = -1;
        } else if (cfg.verbose) {
            printf("Signature verified.\n");
        }
    } else if (cfg.verbose) {
        printf("Response received.\n");
    }
    free(reply.value);
    return ret;
}

int call_server()
{
    int s = connect_to_server(cfg.host, cfg.port);
    if (s < 0)
        return -1;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    OM_uint32 ret_flags = 0, min;
    if (client_establish_context(s, &ctx, &ret_flags) < 0) {
        close(s);
        return -1;
    }
    auto fail = [&]() {
        close(s);
        if (ctx != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&min, &ctx, GSS_C_NO_BUFFER);
        return -1;
    };
    if (cfg.auth && cfg.verbose) {
        display_ctx_flags(ret_flags);
        if (describe_context(ctx) < 0)
            return fail();
    }
    std::string message = cfg.use_file ? read_file(cfg.msg) : std::string(cfg.msg);
    gss_buffer_desc in_buf = {message.size(), message.data()};
    for (int i = 0; i < cfg.mcount; i++)
        if (exchange_message(s, ctx, &in_buf) < 0)
            return fail();
    if (!cfg.v1) {
        gss_buffer_desc empty = {0, const_cast<char *>("")};
        (void)send_token(s, TOKFLAG_NOOP, &empty);
    }
    if (cfg.auth) {
        OM_uint32 maj = gss_delete_sec_context(&min, &ctx, GSS_C_NO_BUFFER);
        if (maj != GSS_S_COMPLETE) {
            display_status("deleting context", maj, min);
            close(s);
            return -1;
        }
    }
    close(s);
    return 0;
}

void worker_bee()
{
    if (call_server() < 0)
        exit(1);
}

// An option's value: the next argument; none calls usage.
const char *value(int &argc, char **&argv)
{
    if (argc < 2)
        usage();
    argc--;
    argv++;
    return *argv;
}

}  // namespace

int main(int argc, char **argv)
{
    display_file = stdout;
    const char *mechanism = nullptr;
    argc--;
    argv++;
    while (argc > 0) {
        const char *a = *argv;
        if (strcmp(a, "-port") == 0) {
            cfg.port = static_cast<unsigned short>(atoi(value(argc, argv)));
        } else if (strcmp(a, "-mech") == 0) {
            mechanism = value(argc, argv);
        } else if (strcmp(a, "-iakerb") == 0) {
            mechanism = "{ 1 3 6 1 5 2 5 }";
        } else if (strcmp(a, "-riv5") == 0) {
            mechanism = "{ 1 3 5 1 5 2 }";
        } else if (strcmp(a, "-spnego") == 0) {
            cfg.spnego = true;
        } else if (strcmp(a, "-d") == 0) {
            cfg.flags |= GSS_C_DELEG_FLAG;
        } else if (strcmp(a, "-seq") == 0) {
            cfg.flags |= GSS_C_SEQUENCE_FLAG;
        } else if (strcmp(a, "-dce") == 0) {
            cfg.flags |= GSS_C_DCE_STYLE;
        } else if (strcmp(a, "-noreplay") == 0) {
            cfg.flags &= ~static_cast<OM_uint32>(GSS_C_REPLAY_FLAG);
        } else if (strcmp(a, "-nomutual") == 0) {
            cfg.flags &= ~static_cast<OM_uint32>(GSS_C_MUTUAL_FLAG);
        } else if (strcmp(a, "-user") == 0) {
            cfg.user = value(argc, argv);
        } else if (strcmp(a, "-pass") == 0) {
            // Copied, then wiped from the argument list so that the process list does not show it.
            char *pw = const_cast<char *>(value(argc, argv));
            cfg.password = pw;
            cfg.have_password = true;
            memset(pw, 'x', strlen(pw));
        } else if (strcmp(a, "-f") == 0) {
            cfg.use_file = true;
        } else if (strcmp(a, "-q") == 0) {
            cfg.verbose = false;
        } else if (strcmp(a, "-ccount") == 0) {
            cfg.ccount = atoi(value(argc, argv));
            if (cfg.ccount <= 0)
                usage();
        } else if (strcmp(a, "-mcount") == 0) {
            cfg.mcount = atoi(value(argc, argv));
            if (cfg.mcount < 0)
                usage();
        } else if (strcmp(a, "-na") == 0) {
            cfg.auth = cfg.wrap = cfg.encrypt = cfg.mic = false;
        } else if (strcmp(a, "-nw") == 0) {
            cfg.wrap = false;
        } else if (strcmp(a, "-nx") == 0) {
            cfg.encrypt = false;
        } else if (strcmp(a, "-nm") == 0) {
            cfg.mic = false;
        } else if (strcmp(a, "-v1") == 0) {
            cfg.v1 = true;
        } else {
            break;
        }
        argc--;
        argv++;
    }
    if (argc != 3)
        usage();
    cfg.host = argv[0];
    cfg.service = argv[1];
    cfg.msg = argv[2];

    if (mechanism != nullptr)
        parse_oid(mechanism, &cfg.mech);
    for (int i = 0; i < cfg.ccount; i++)
        worker_bee();

    OM_uint32 min;
    if (cfg.mech != GSS_C_NO_OID)
        gss_release_oid(&min, &cfg.mech);
    if (!cfg.password.empty())
        explicit_bzero(cfg.password.data(), cfg.password.size());
    return 0;
}
