// mirrord: the replica's receiver of full propagations, started by the inet daemon or as a
// standalone daemon, optionally beside its incremental-propagation client.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <riv5/kdb_log.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "mirrord.h"

mirrord_state md;

[[noreturn]] void mirrord_usage()
{
    fprintf(stderr, _("\nUsage: %s [-r realm] [-s srvtab] [-dS] [-f slave_file]\n"), md.progname);
    fprintf(stderr, _("\t[-F kerberos_db_file ] [-p storetool_pathname]\n"));
    fprintf(stderr, _("\t[-x db_args]* [-P port] [-a acl_file]\n"));
    exit(1);
}

namespace {

[[noreturn]] void usage()
{
    mirrord_usage();
}

[[noreturn]] void die(riv5_error_code code, const char *fmt, const char *a = nullptr)
{
    com_err(md.progname, code, fmt, a);
    exit(1);
}

void PRS(char **argv)
{
    for (argv++; *argv != nullptr; argv++) {
        char *word = *argv;
        if (*word != '-')
            usage();
        word++;
        if (*word == '\0')
            continue;
        for (char ch; (ch = *word++) != '\0';) {
            if (ch == 'd') {
                md.debug++;
                continue;
            }
            if (ch == 'D') {
                md.nodaemon++;
                continue;
            }
            if (ch == 'S')
                continue;
            if (ch == 't') {
                md.runonce = true;
                continue;
            }
            const char *value = nullptr;
            if (strchr("FPafprsx", ch) == nullptr)
                usage();
            if (*word != '\0')
                value = word;
            else if (argv[1] != nullptr)
                value = *++argv;
            else
                usage();
            switch (ch) {
            case 'F': md.kerb_database = value; break;
            case 'P': md.port = value; break;
            case 'a': md.acl_file_name = value; break;
            case 'f': md.file = value; break;
            case 'p': md.storetool = value; break;
            case 'r': md.realm = value; break;
            case 's': md.srvtab = value; break;
            case 'x':
                // Like the other values, a word of the command line, which lasts as long as
                // the process.
                md.db_args.insert(md.db_args.end() - 1, const_cast<char *>(value));
                break;
            }
            break;
        }
    }
}

void mirrord_com_err_proc(const char *whoami, long code, const char *fmt, va_list args)
{
    char error_buf[8096];
    error_buf[0] = '\0';
    if (fmt != nullptr)
        vsnprintf(error_buf, sizeof(error_buf), fmt, args);
    syslog(LOG_ERR, "%s%s%s%s%s", whoami != nullptr ? whoami : "", whoami != nullptr ? ": " : "",
           code != 0 ? error_message(code) : "", code != 0 ? " " : "", error_buf);
}

void signal_wrapper(int sig, void (*handler)(int))
{
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

void kill_do_standalone(int sig)
{
    if (md.fullprop_child > 0) {
        if (md.debug)
            fprintf(stderr, _("Killing fullprop child (%d)\n"), static_cast<int>(md.fullprop_child));
        kill(md.fullprop_child, sig);
    }
    signal_wrapper(sig, SIG_DFL);
    kill(getpid(), sig);
}

void atexit_kill_do_standalone()
{
    if (md.fullprop_child > 0)
        kill(md.fullprop_child, SIGHUP);
}

void usr1_handler(int) {}

struct addrinfo *get_wildcard_addr()
{
    struct addrinfo hints{};
    struct addrinfo *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    hints.ai_family = AF_INET6;
    int rc = riv5int_getaddrinfo(nullptr, md.port, &hints, &res);
    if (rc != 0) {
        hints.ai_family = AF_INET;
        rc = riv5int_getaddrinfo(nullptr, md.port, &hints, &res);
    }
    if (rc != 0) {
        fprintf(stderr, "getaddrinfo: %s\n", riv5int_gai_strerror(rc));
        exit(1);
    }
    return res;
}

[[noreturn]] void do_standalone(riv5_context ctx)
{
    struct addrinfo *res = get_wildcard_addr();
    int finet = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (finet < 0)
        die(errno, _("while obtaining socket"));
    int on = 1;
    if (setsockopt(finet, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        com_err(md.progname, errno, _("while setting SO_REUSEADDR option"));
    if (res->ai_family == AF_INET6) {
        int off = 0;
        if (setsockopt(finet, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) < 0)
            com_err(md.progname, errno, _("while unsetting IPV6_V6ONLY option"));
    }
    if (bind(finet, res->ai_addr, res->ai_addrlen) < 0)
        die(errno, _("while binding listener socket"));
    riv5int_freeaddrinfo(res);
    if (listen(finet, 5) < 0)
        die(errno, _("in listen call"));

    for (;;) {
        if (md.debug)
            fprintf(stderr, _("waiting for a mirrorsend connection\n"));
        int s = accept(finet, nullptr, nullptr);
        if (s < 0) {
            if (errno != EINTR)
                com_err(md.progname, errno, _("while accepting connection"));
            continue;
        }
        pid_t child = fork();
        if (child < 0)
            die(errno, _("while forking"));
        if (child == 0) {
            close(finet);
            doit(ctx, s);
        }
        int status;
        pid_t w;
        while ((w = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (w < 0) {
            int e = errno;
            if (md.debug)
                fprintf(stderr, _("waitpid() failed to wait for doit() (%d %s)\n"), e, strerror(e));
            die(e, _("while waiting to receive database"));
        }
        if (md.debug)
            fprintf(stderr, _("Database load process for full propagation completed.\n"));
        close(s);
        if (md.runonce)
            exit(0);
    }
}

[[noreturn]] void serve_inetd(riv5_context ctx)
{
    int devnull = open("/dev/null", O_RDWR);
    if (devnull < 0) {
        syslog(LOG_ERR, _("Could not open /dev/null: %s"), strerror(errno));
        exit(1);
    }
    int s = dup(0);
    if (s < 0) {
        syslog(LOG_ERR, _("Could not dup the inetd socket: %s"), strerror(errno));
        exit(1);
    }
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    close(devnull);
    doit(ctx, s);
}

}  // namespace

int main(int argc, char **argv)
{
    (void)argc;
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    const char *slash = strrchr(argv[0], '/');
    md.progname = slash != nullptr ? slash + 1 : argv[0];

    riv5_context ctx = nullptr;
    riv5_error_code ret = riv5int_init_context_kdc(&ctx);
    if (ret) {
        com_err(argv[0], ret, _("while initializing riv5"));
        exit(1);
    }
    PRS(argv);

    openlog("mirrord", LOG_PID | LOG_ODELAY, LOG_DAEMON);
    if (!md.debug)
        set_com_err_hook(mirrord_com_err_proc);

    ret = riv5_sname_to_principal(ctx, nullptr, "host", RIV5_NT_SRV_HST, &md.server);
    if (ret)
        die(ret, _("while trying to construct my service name"));
    if (md.realm != nullptr) {
        ret = riv5_set_principal_realm(ctx, md.server, md.realm);
        if (ret)
            die(ret, _("while constructing my service realm"));
    }

    try {
        md.temp_file_name = std::string(md.file) + ".temp";
        md.lock_file_name = std::string(md.file) + ".lock";
    } catch (...) {
        die(ENOMEM, _("while allocating filename for temp file"));
    }

    // With -r the configuration (and the incremental-propagation client) is that realm's.
    kadm5_config_params given{};
    if (md.realm != nullptr) {
        given.realm = const_cast<char *>(md.realm);
        given.mask |= KADM5_CONFIG_REALM;
    }
    ret = kadm5_get_config_params(ctx, 1, &given, &md.params);
    if (ret)
        die(ret, _("while initializing"));

    if (md.params.iprop_enabled) {
        ret = ulog_set_role(ctx, IPROP_REPLICA);
        if (!ret)
            ret = ulog_map(ctx, md.params.iprop_logfile, md.params.iprop_ulogsize, FKMIRRORD,
                           md.db_args.data());
        if (ret)
            die(ret, _("Unable to map log!\n"));
    }

    struct stat st;
    if (fstat(0, &st) < 0)
        die(errno, _("while checking if stdin is a socket"));
    md.standalone = !S_ISSOCK(st.st_mode);
    signal(SIGPIPE, SIG_IGN);

    if (!md.standalone)
        serve_inetd(ctx);

    if (md.debug || md.nodaemon) {
        printf("ready\n");
        fflush(stdout);
    } else if (daemon(0, 0) < 0) {
        die(errno, _("while detaching"));
    }

    kdb_log_context *log_ctx = ulog_get_context(ctx);
    if (log_ctx == nullptr || log_ctx->role != IPROP_REPLICA)
        do_standalone(ctx);

    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGSEGV})
        signal_wrapper(sig, kill_do_standalone);
    signal_wrapper(SIGUSR1, usr1_handler);
    atexit(atexit_kill_do_standalone);
    md.fullprop_child = fork();
    if (md.fullprop_child < 0)
        die(errno, _("do_iprop failed.\n"));
    if (md.fullprop_child == 0)
        do_standalone(ctx);

    ret = do_iprop(ctx);
    kill(md.fullprop_child, SIGHUP);
    wait(nullptr);
    if (ret == 0)
        exit(0);
    die(ret, _("do_iprop failed.\n"));
}
