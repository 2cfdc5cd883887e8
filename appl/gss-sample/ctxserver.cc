// ctxserver: the GSS-API sample server. It accepts security contexts from ctxclient for one
// host-based service name, shows who connected, answers each message with a MIC or an empty
// token, and can export and import the context. It listens on a TCP port, or serves one
// connection on standard input when started by the inet daemon.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_riv5.h>

#include "gss_misc.h"

namespace {

bool verbose = false;
FILE *logfile;

[[noreturn]] void usage()
{
    fprintf(stderr, "Usage: ctxserver [-port port] [-verbose] [-once]");
    fprintf(stderr, "\n");
    fprintf(stderr, "       [-inetd] [-export] [-logfile file] [-keytab keytab]\n       service_name\n");
    exit(1);
}

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    if (logfile == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(logfile, fmt, ap);
    va_end(ap);
}

void log_flush()
{
    if (logfile != nullptr)
        fflush(logfile);
}

int server_acquire_creds(const char *service_name, gss_cred_id_t *creds)
{
    OM_uint32 maj, min;
    gss_buffer_desc name_buf = {strlen(service_name) + 1, const_cast<char *>(service_name)};
    gss_name_t name = GSS_C_NO_NAME;
    maj = gss_import_name(&min, &name_buf, GSS_C_NT_HOSTBASED_SERVICE, &name);
    if (maj != GSS_S_COMPLETE) {
        display_status("importing name", maj, min);
        return -1;
    }
    maj = gss_acquire_cred(&min, name, 0, GSS_C_NO_OID_SET, GSS_C_ACCEPT, creds, nullptr, nullptr);
    gss_release_name(&min, &name);
    if (maj != GSS_S_COMPLETE) {
        display_status("acquiring credentials", maj, min);
        return -1;
    }
    return 0;
}

int create_socket(unsigned short port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        perror("creating socket");
        return -1;
    }
    int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0) {
        perror("binding socket");
        close(s);
        return -1;
    }
    if (listen(s, 5) < 0) {
        perror("listening on socket");
        close(s);
        return -1;
    }
    return s;
}

void dump_attribute(gss_name_t name, gss_buffer_t attribute, bool show_values)
{
    int more = -1;
    while (more != 0) {
        int authenticated = 0, complete = 0;
        gss_buffer_desc value = GSS_C_EMPTY_BUFFER, display_value = GSS_C_EMPTY_BUFFER;
        OM_uint32 min;
        OM_uint32 maj = gss_get_name_attribute(&min, name, attribute, &authenticated, &complete,
                                               &value, &display_value, &more);
        if (GSS_ERROR(maj)) {
            display_status("gss_get_name_attribute", maj, min);
            return;
        }
        printf("Attribute %.*s %s %s\n\n%.*s\n", static_cast<int>(attribute->length),
               static_cast<char *>(attribute->value), authenticated ? "Authenticated" : "",
               complete ? "Complete" : "", static_cast<int>(display_value.length),
               static_cast<char *>(display_value.value));
        if (show_values) {
            const unsigned char *p = static_cast<const unsigned char *>(value.value);
            for (size_t i = 0; i < value.length; i++) {
                if ((i % 32) == 0)
                    printf("\n");
                printf("%02x", p[i]);
            }
            printf("\n\n");
        }
        gss_release_buffer(&min, &value);
        gss_release_buffer(&min, &display_value);
    }
}

OM_uint32 enumerate_attributes(gss_name_t name, bool show_values)
{
    int is_mn = 0;
    gss_OID mech = GSS_C_NO_OID;
    gss_buffer_set_t attrs = GSS_C_NO_BUFFER_SET;
    OM_uint32 min;
    OM_uint32 maj = gss_inquire_name(&min, name, &is_mn, &mech, &attrs);
    if (GSS_ERROR(maj)) {
        display_status("gss_inquire_name", maj, min);
        return maj;
    }
    if (attrs != GSS_C_NO_BUFFER_SET)
        for (size_t i = 0; i < attrs->count; i++)
            dump_attribute(name, &attrs->elements[i], show_values);
    gss_release_oid(&min, &mech);
    gss_release_buffer_set(&min, &attrs);
    return maj;
}

void show_local_identity(gss_name_t name)
{
    gss_buffer_desc local = GSS_C_EMPTY_BUFFER;
    OM_uint32 min;
    OM_uint32 maj = gss_localname(&min, name, GSS_C_NO_OID, &local);
    if (maj == GSS_S_COMPLETE)
        printf("localname: %.*s\n", static_cast<int>(local.length), static_cast<char *>(local.value));
    else if (maj != GSS_S_UNAVAILABLE)
        display_status("gss_localname", maj, min);
    gss_release_buffer(&min, &local);
}

int server_establish_context(int s, gss_cred_id_t creds, gss_ctx_id_t *ctx,
                             gss_buffer_t client_name, OM_uint32 *ret_flags)
{
    gss_buffer_desc recv_tok = {0, nullptr};
    int flags = 0;
    if (recv_token(s, &flags, &recv_tok) < 0)
        return -1;
    free(recv_tok.value);
    if (!(flags & TOKFLAG_NOOP)) {
        log_line("Expected NOOP token, got %d token instead\n", flags);
        return -1;
    }
    *ctx = GSS_C_NO_CONTEXT;
    if (!(flags & TOKFLAG_CONTEXT_FOLLOWS)) {
        client_name->length = 0;
        client_name->value = nullptr;
        *ret_flags = 0;
        log_line("Accepted unauthenticated connection.\n");
        return 0;
    }

    OM_uint32 maj, min;
    gss_name_t client = GSS_C_NO_NAME;
    gss_OID mech = GSS_C_NO_OID;
    do {
        if (recv_token(s, &flags, &recv_tok) < 0)
            return -1;
        if (verbose) {
            log_line("Received token (size=%d): \n", static_cast<int>(recv_tok.length));
            print_token(&recv_tok);
        }
        gss_buffer_desc send_tok = GSS_C_EMPTY_BUFFER;
        OM_uint32 acc_min;
        maj = gss_accept_sec_context(&acc_min, ctx, creds, &recv_tok, GSS_C_NO_CHANNEL_BINDINGS, &client,
                                     &mech, &send_tok, ret_flags, nullptr, nullptr);
        free(recv_tok.value);
        recv_tok = gss_buffer_desc{0, nullptr};
        if (send_tok.length != 0) {
            if (verbose) {
                log_line("Sending accept_sec_context token (size=%d):\n", static_cast<int>(send_tok.length));
                print_token(&send_tok);
            }
            if (send_token(s, TOKFLAG_CONTEXT, &send_tok) < 0) {
                log_line("failure sending token\n");
                gss_release_buffer(&min, &send_tok);
                return -1;
            }
        }
        gss_release_buffer(&min, &send_tok);
        if (GSS_ERROR(maj)) {
            display_status("accepting context", maj, acc_min);
            if (*ctx != GSS_C_NO_CONTEXT)
                gss_delete_sec_context(&min, ctx, GSS_C_NO_BUFFER);
            return -1;
        }
        if (verbose)
            log_line((maj & GSS_S_CONTINUE_NEEDED) ? "continue needed...\n" : "\n");
        log_flush();
    } while (maj & GSS_S_CONTINUE_NEEDED);

    display_ctx_flags(*ret_flags);
    if (verbose) {
        gss_buffer_desc oid_name = GSS_C_EMPTY_BUFFER;
        maj = gss_oid_to_str(&min, mech, &oid_name);
        if (maj != GSS_S_COMPLETE) {
            display_status("converting oid->string", maj, min);
            return -1;
        }
        log_line("Accepted connection using mechanism OID %.*s.\n", static_cast<int>(oid_name.length),
             static_cast<char *>(oid_name.value));
        gss_release_buffer(&min, &oid_name);
    }
    maj = gss_display_name(&min, client, client_name, nullptr);
    if (maj != GSS_S_COMPLETE) {
        display_status("displaying name", maj, min);
        return -1;
    }
    enumerate_attributes(client, true);
    show_local_identity(client);
    maj = gss_release_name(&min, &client);
    if (maj != GSS_S_COMPLETE) {
        display_status("releasing name", maj, min);
        return -1;
    }
    return 0;
}

float timeval_subtract(const struct timeval &a, const struct timeval &b)
{
    return static_cast<float>(a.tv_sec - b.tv_sec) + static_cast<float>(a.tv_usec - b.tv_usec) / 1000000.0f;
}

int test_import_export_context(gss_ctx_id_t *ctx)
{
    struct timeval t0, t1, t2;
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    OM_uint32 maj, min;
    gettimeofday(&t0, nullptr);
    maj = gss_export_sec_context(&min, ctx, &token);
    if (maj != GSS_S_COMPLETE) {
        display_status("exporting context", maj, min);
        return 1;
    }
    gettimeofday(&t1, nullptr);
    if (verbose)
        log_line("Exported context: %d bytes, %7.4f seconds\n", static_cast<int>(token.length),
             static_cast<double>(timeval_subtract(t1, t0)));
    gss_buffer_desc copy = {token.length, malloc(token.length > 0 ? token.length : 1)};
    if (copy.value == nullptr) {
        log_line("Couldn't allocate memory to copy context token.\n");
        gss_release_buffer(&min, &token);
        return 1;
    }
    memcpy(copy.value, token.value, token.length);
    maj = gss_import_sec_context(&min, &copy, ctx);
    free(copy.value);
    if (maj != GSS_S_COMPLETE) {
        display_status("importing context", maj, min);
        gss_release_buffer(&min, &token);
        return 1;
    }
    gettimeofday(&t2, nullptr);
    if (verbose)
        log_line("Importing context: %7.4f seconds\n", static_cast<double>(timeval_subtract(t2, t1)));
    gss_release_buffer(&min, &token);
    return 0;
}

bool printable(const gss_buffer_desc &m)
{
    const unsigned char *p = static_cast<const unsigned char *>(m.value);
    auto ok = [](unsigned char c) { return isprint(c) || isspace(c); };
    if (m.length == 0)
        return true;
    return ok(p[0]) && (m.length < 2 || ok(p[1]));
}

int sign_server(int s, gss_cred_id_t creds, bool export_ctx)
{
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc client_name = GSS_C_EMPTY_BUFFER;
    OM_uint32 ret_flags = 0, maj, min;
    if (server_establish_context(s, creds, &ctx, &client_name, &ret_flags) < 0)
        return -1;
    if (ctx != GSS_C_NO_CONTEXT) {
        printf("Accepted connection: \"%.*s\"\n", static_cast<int>(client_name.length),
               static_cast<char *>(client_name.value));
        gss_release_buffer(&min, &client_name);
        if (export_ctx)
            for (int i = 0; i < 3; i++)
                if (test_import_export_context(&ctx))
                    return -1;
    } else {
        printf("Accepted unauthenticated connection.\n");
    }
    fflush(stdout);

    for (;;) {
        gss_buffer_desc xmit = {0, nullptr}, msg = GSS_C_EMPTY_BUFFER;
        int flags = 0;
        if (recv_token(s, &flags, &xmit) < 0)
            return -1;
        if (flags & TOKFLAG_NOOP) {
            log_line("NOOP token\n");
            free(xmit.value);
            if (ctx != GSS_C_NO_CONTEXT) {
                maj = gss_delete_sec_context(&min, &ctx, GSS_C_NO_BUFFER);
                if (maj != GSS_S_COMPLETE) {
                    display_status("deleting context", maj, min);
                    return -1;
                }
            }
            log_flush();
            return 0;
        }
        if (verbose) {
            log_line("Message token (flags=%d):\n", flags);
            print_token(&xmit);
        }
        if (ctx == GSS_C_NO_CONTEXT && (flags & (TOKFLAG_WRAPPED | TOKFLAG_ENCRYPTED | TOKFLAG_WANT_MIC))) {
            log_line("Unauthenticated client requested authenticated services!\n");
            free(xmit.value);
            return -1;
        }
        bool unwrapped = false;
        if (flags & TOKFLAG_WRAPPED) {
            int conf_state = 0;
            maj = gss_unwrap(&min, ctx, &xmit, &msg, &conf_state, nullptr);
            free(xmit.value);
            xmit = gss_buffer_desc{0, nullptr};
            if (maj != GSS_S_COMPLETE) {
                display_status("unsealing message", maj, min);
                return -1;
            }
            if (!conf_state && (flags & TOKFLAG_ENCRYPTED))
                fprintf(stderr, "Warning!  Message not encrypted.\n");
            unwrapped = true;
        } else {
            msg = xmit;
        }
        log_line("Received message: ");
        if (printable(msg)) {
            log_line("\"%.*s\"\n", static_cast<int>(msg.length), static_cast<char *>(msg.value));
        } else {
            log_line("\n");
            print_token(&msg);
        }
        int ret = 0;
        if (flags & TOKFLAG_WANT_MIC) {
            gss_buffer_desc mic = GSS_C_EMPTY_BUFFER;
            maj = gss_get_mic(&min, ctx, GSS_C_QOP_DEFAULT, &msg, &mic);
            if (maj != GSS_S_COMPLETE) {
                display_status("signing message", maj, min);
                ret = -1;
            } else {
                ret = send_token(s, TOKFLAG_MIC, &mic);
                gss_release_buffer(&min, &mic);
            }
        } else {
            gss_buffer_desc empty = {0, const_cast<char *>("")};
            ret = send_token(s, TOKFLAG_NOOP, &empty);
        }
        if (unwrapped)
            gss_release_buffer(&min, &msg);
        else
            free(xmit.value);
        if (ret < 0)
            return -1;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    logfile = stdout;
    display_file = stdout;
    unsigned short port = 4444;
    bool once = false, inetd = false, export_ctx = false;
    argc--;
    argv++;
    while (argc > 0) {
        const char *a = *argv;
        auto value = [&]() -> const char * {
            if (argc < 2)
                usage();
            argc--;
            argv++;
            return *argv;
        };
        if (strcmp(a, "-port") == 0) {
            port = static_cast<unsigned short>(atoi(value()));
        } else if (strcmp(a, "-verbose") == 0) {
            verbose = true;
        } else if (strcmp(a, "-once") == 0) {
            once = true;
        } else if (strcmp(a, "-inetd") == 0) {
            inetd = true;
        } else if (strcmp(a, "-export") == 0) {
            export_ctx = true;
        } else if (strcmp(a, "-logfile") == 0) {
            const char *file = value();
            if (strcmp(file, "/dev/null") == 0) {
                logfile = display_file = nullptr;
            } else {
                logfile = fopen(file, "a");
                if (logfile == nullptr) {
                    perror(file);
                    exit(1);
                }
                display_file = logfile;
            }
        } else if (strcmp(a, "-keytab") == 0) {
            if (riv5_gss_register_acceptor_identity(value()) != GSS_S_COMPLETE) {
                fprintf(stderr, "failed to register keytab\n");
                exit(1);
            }
        } else {
            break;
        }
        argc--;
        argv++;
    }
    if (argc != 1 || argv[0][0] == '-')
        usage();
    const char *service_name = argv[0];

    gss_cred_id_t creds = GSS_C_NO_CREDENTIAL;
    if (server_acquire_creds(service_name, &creds) < 0)
        return 255;

    OM_uint32 min;
    if (inetd) {
        // Descriptors 1 and 2 stay taken (by /dev/null), so that nothing opened later lands there.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            fflush(stdout);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2)
                close(null);
        }
        sign_server(0, creds, export_ctx);
        close(0);
    } else {
        int stmp = create_socket(port);
        if (stmp < 0) {
            gss_release_cred(&min, &creds);
            return 1;
        }
        if (listen(stmp, 0) < 0)
            perror("listening on socket");
        fprintf(stderr, "starting...\n");
        do {
            int s = accept(stmp, nullptr, nullptr);
            if (s < 0) {
                perror("accepting connection");
                continue;
            }
            sign_server(s, creds, export_ctx);
            close(s);
        } while (!once);
        close(stmp);
    }
    gss_release_cred(&min, &creds);
    return 0;
}
