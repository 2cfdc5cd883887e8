// mirrorsend: sends one database dump to one replica's mirrord over an authenticated, protected
// channel, after checking that storetool finished writing it.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <riv5/client.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "mirrorsend.h"
#include "prop_common.h"

mirrorsend_state ms;

namespace {

[[noreturn]] void usage()
{
    fprintf(stderr, _("\nUsage: %s [-r realm] [-f file] [-d] [-P port] [-s srvtab] slave_host\n\n"),
            ms.progname);
    exit(1);
}

void PRS(char **argv)
{
    ms.progname = *argv++;
    for (char *word; (word = *argv) != nullptr; argv++) {
        if (*word != '-') {
            if (ms.slave_host != nullptr)
                usage();
            ms.slave_host = word;
            continue;
        }
        word++;
        for (char ch; (ch = *word++) != '\0';) {
            if (ch == 'd') {
                ms.debug++;
                continue;
            }
            const char **target = nullptr;
            switch (ch) {
            case 'r': target = &ms.realm; break;
            case 'f': target = &ms.file; break;
            case 'P': target = &ms.port; break;
            case 's': target = &ms.srvtab; break;
            default: usage();
            }
            if (*word != '\0') {
                *target = word;
            } else if (argv[1] != nullptr) {
                *target = *++argv;
            } else {
                usage();
            }
            break;
        }
    }
    if (ms.slave_host == nullptr)
        usage();
}

// The error-table report of a failure that ends the program.
[[noreturn]] void die(riv5_error_code code, const char *fmt, const char *arg = nullptr)
{
    com_err(ms.progname, code, fmt, arg);
    exit(1);
}

void get_tickets(riv5_context ctx)
{
    riv5_error_code ret = riv5_sname_to_principal(ctx, nullptr, "host", RIV5_NT_SRV_HST,
                                                  &ms.my_principal);
    if (ret)
        die(ret, _("while setting client principal name"));
    if (ms.realm != nullptr) {
        ret = riv5_set_principal_realm(ctx, ms.my_principal, ms.realm);
        if (ret)
            die(ret, _("while setting client principal realm"));
    } else if (riv5_is_referral_realm(&ms.my_principal->realm)) {
        char *def = nullptr;
        ret = riv5_get_default_realm(ctx, &def);
        if (ret)
            die(ret, _("while getting default realm"));
        ret = riv5_set_principal_realm(ctx, ms.my_principal, def);
        riv5_free_default_realm(ctx, def);
        if (ret)
            die(ret, _("while setting client principal realm"));
    }

    // The ticket passes through a private memory cache that nobody else can read.
    riv5_ccache ccache = nullptr;
    ret = riv5_cc_new_unique(ctx, "MEMORY", nullptr, &ccache);
    if (ret)
        die(ret, _("while opening credential cache %s"), "MEMORY:");
    ret = riv5_cc_initialize(ctx, ccache, ms.my_principal);
    if (ret) {
        riv5_cc_destroy(ctx, ccache);
        die(ret, _("when initializing cache %s"), "MEMORY:");
    }
    auto fail = [&](riv5_error_code code, const char *text) {
        riv5_cc_destroy(ctx, ccache);
        die(code, text);
    };

    memset(&ms.creds, 0, sizeof(ms.creds));
    ret = riv5_sname_to_principal(ctx, ms.slave_host, "host", RIV5_NT_SRV_HST, &ms.creds.server);
    if (ret)
        fail(ret, _("while setting server principal name"));
    if (ms.realm != nullptr) {
        ret = riv5_set_principal_realm(ctx, ms.creds.server, ms.realm);
        if (ret)
            fail(ret, _("while setting server principal realm"));
    }
    ret = riv5_copy_principal(ctx, ms.my_principal, &ms.creds.client);
    if (ret)
        fail(ret, _("while copying client principal"));

    riv5_keytab keytab = nullptr;
    if (ms.srvtab != nullptr) {
        ret = riv5_kt_resolve(ctx, ms.srvtab, &keytab);
        if (ret)
            fail(ret, _("while resolving keytab"));
    }
    ret = riv5_get_in_tkt_with_keytab(ctx, 0, nullptr, nullptr, nullptr, keytab, ccache,
                                      &ms.creds, nullptr);
    if (ret)
        fail(ret, _("while getting initial ticket\n"));
    if (keytab != nullptr)
        riv5_kt_close(ctx, keytab);
    ret = riv5_cc_destroy(ctx, ccache);
    if (ret)
        die(ret, _("while destroying ticket cache"));
}

int open_database(riv5_context ctx, const char *data_fn, int *size)
{
    ms.file_name = strdup(data_fn);
    if (ms.file_name == nullptr)
        die(ENOMEM, _("allocating database file name '%s'"), data_fn);
    int fd = open(data_fn, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die(errno, _("while trying to open %s"), data_fn);
    riv5_error_code ret = riv5_lock_file(ctx, fd, RIV5_LOCKMODE_SHARED | RIV5_LOCKMODE_DONTBLOCK);
    if (ret == EAGAIN || ret == EWOULDBLOCK || ret == EACCES)
        die(0, _("database locked"));
    if (ret)
        die(ret, _("while trying to lock '%s'"), ms.file_name);
    struct stat st;
    if (fstat(fd, &st) < 0)
        die(errno, _("while trying to stat %s"), data_fn);
    // The size travels as a 32-bit field: a larger dump cannot be announced truthfully.
    if (st.st_size > static_cast<off_t>(INT32_MAX))
        die(EFBIG, _("while trying to stat %s"), data_fn);

    std::string ok_name;
    try {
        ok_name = std::string(data_fn) + ".dump_ok";
    } catch (...) {
        die(ENOMEM, _("while trying to malloc data_ok_fn"));
    }
    struct stat st_ok;
    if (stat(ok_name.c_str(), &st_ok) < 0)
        die(errno, _("while trying to stat %s"), ok_name.c_str());
    if (st.st_mtime > st_ok.st_mtime) {
        com_err(ms.progname, 0, _("'%s' more recent than '%s'."), data_fn, ok_name.c_str());
        exit(1);
    }
    *size = static_cast<int>(st.st_size);
    return fd;
}

void close_database(riv5_context ctx, int fd)
{
    riv5_error_code ret = riv5_lock_file(ctx, fd, RIV5_LOCKMODE_UNLOCK);
    if (ret)
        com_err(ms.progname, ret, _("while unlocking database '%s'"), ms.file_name);
    free(ms.file_name);
    ms.file_name = nullptr;
    close(fd);
}

void open_connection(riv5_context ctx, const char *host, int *fd)
{
    struct addrinfo hints{};
    struct addrinfo *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    int rc = riv5int_getaddrinfo(host, ms.port, &hints, &res);
    if (rc != 0) {
        com_err(ms.progname, 0, "%s: %s", host, riv5int_gai_strerror(rc));
        exit(1);
    }
    int s = -1;
    int last_error = EINVAL;
    for (struct addrinfo *a = res; a != nullptr; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0)
            die(errno, _("while creating socket"));
        if (connect(s, a->ai_addr, a->ai_addrlen) < 0) {
            last_error = errno;
            close(s);
            s = -1;
            continue;
        }
        riv5_error_code ret = sockaddr2krbaddr(ctx, a->ai_family, a->ai_addr, &ms.receiver_addr);
        if (ret)
            die(ret, _("while converting server address"));
        break;
    }
    riv5int_freeaddrinfo(res);
    if (s < 0)
        die(last_error, _("while connecting to server"));

    struct sockaddr_storage my_sin;
    socklen_t len = sizeof(my_sin);
    if (getsockname(s, reinterpret_cast<sockaddr *>(&my_sin), &len) < 0)
        die(errno, _("while getting local socket address"));
    riv5_error_code ret = sockaddr2krbaddr(ctx, my_sin.ss_family,
                                           reinterpret_cast<sockaddr *>(&my_sin), &ms.sender_addr);
    if (ret)
        die(ret, _("while converting local address"));
    *fd = s;
}

}  // namespace

int main(int argc, char **argv)
{
    (void)argc;
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    // A replica that hangs up is reported as a failed send, not left to kill the process.
    signal(SIGPIPE, SIG_IGN);
    riv5_context context = nullptr;
    riv5_error_code ret = riv5_init_context(&context);
    if (ret) {
        com_err(argv[0], ret, _("while initializing riv5"));
        exit(1);
    }
    PRS(argv);
    const char *slash = strrchr(ms.progname, '/');
    if (slash != nullptr)
        ms.progname = slash + 1;

    get_tickets(context);
    int database_size = 0;
    int database_fd = open_database(context, ms.file, &database_size);
    int fd = -1;
    open_connection(context, ms.slave_host, &fd);

    riv5_auth_context auth_context = nullptr;
    riv5_creds *my_creds = nullptr;
    kerberos_authenticate(context, &auth_context, fd, ms.my_principal, &my_creds);
    xmit_database(context, auth_context, my_creds, fd, database_fd, database_size);
    update_last_prop_file(ms.slave_host, ms.file);
    printf(_("Database propagation to %s: SUCCEEDED\n"), ms.slave_host);

    riv5_free_creds(context, my_creds);
    riv5_free_cred_contents(context, &ms.creds);
    close_database(context, database_fd);
    riv5_auth_con_free(context, auth_context);
    riv5_free_principal(context, ms.my_principal);
    riv5_free_context(context);
    exit(0);
}
