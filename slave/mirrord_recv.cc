// mirrord's receiving process: one connection from mirrorsend, from authentication to the
// acknowledgement, with the received dump installed and loaded by storetool in between.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <vector>

#include <riv5/kdb_log.h>
#include <riv5int/i18n.h>

#include "mirrord.h"
#include "prop_common.h"

namespace {

void alarm_handler(int)
{
    static const char msg[] = "Full propagation timed out\n";
    (void)!write(2, msg, sizeof(msg) - 1);
    _exit(1);
}

[[noreturn]] void die(riv5_error_code code, const char *fmt, const char *a = nullptr,
                      const char *b = nullptr)
{
    com_err(md.progname, code, fmt, a, b);
    exit(1);
}

// Runs storetool load on the installed dump and waits for it. The lock descriptor stays open in
// the loader, so the lock outlives this process should it time out during the load.
void load_database(riv5_context ctx, const char *storetool, const char *database_file_name)
{
    if (md.debug)
        fprintf(stderr, "calling storetool to load database\n");

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(storetool));
    if (md.realm != nullptr) {
        argv.push_back(const_cast<char *>("-r"));
        argv.push_back(const_cast<char *>(md.realm));
    }
    for (char *arg : md.db_args) {
        if (arg == nullptr)
            break;
        argv.push_back(const_cast<char *>("-x"));
        argv.push_back(arg);
    }
    argv.push_back(const_cast<char *>("load"));
    if (md.kerb_database != nullptr) {
        argv.push_back(const_cast<char *>("-d"));
        argv.push_back(const_cast<char *>(md.kerb_database));
    }
    kdb_log_context *log_ctx = ulog_get_context(ctx);
    if (log_ctx != nullptr && log_ctx->role == IPROP_REPLICA)
        argv.push_back(const_cast<char *>("-i"));
    argv.push_back(const_cast<char *>(database_file_name));
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0)
        die(errno, _("while trying to fork %s"), storetool);
    if (child == 0) {
        execv(storetool, argv.data());
        com_err(md.progname, errno, _("while trying to exec %s"), storetool);
        _exit(1);
    }
    if (md.debug)
        fprintf(stderr, "Load PID is %d\n", static_cast<int>(child));

    int status = 0;
    pid_t w;
    while ((w = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w < 0)
        die(errno, _("while waiting for %s"), storetool);
    if (WIFSIGNALED(status)) {
        com_err(md.progname, 0, _("%s load terminated"), storetool);
        exit(1);
    }
    if (WEXITSTATUS(status) != 0) {
        com_err(md.progname, 0, _("%s returned a bad exit status (%d)"), storetool,
                WEXITSTATUS(status));
        exit(1);
    }
}

}  // namespace

void doit(riv5_context ctx, int fd)
{
    struct sigaction sa{};
    sa.sa_handler = alarm_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    if (md.params.iprop_resync_timeout > 0)
        alarm(static_cast<unsigned int>(md.params.iprop_resync_timeout));

    struct sockaddr_storage from;
    socklen_t fromlen = sizeof(from);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&from), &fromlen) < 0) {
        fprintf(stderr, "%s: ", md.progname);
        perror("getpeername");
        exit(1);
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0)
        com_err(md.progname, errno, _("while attempting setsockopt (SO_KEEPALIVE)"));

    char host[47];
    if (getnameinfo(reinterpret_cast<sockaddr *>(&from), fromlen, host, sizeof(host), nullptr, 0,
                    0) == 0) {
        syslog(LOG_INFO, "Connection from %s", host);
        if (md.debug)
            fprintf(stderr, "Connection from %s\n", host);
    }

    riv5_enctype etype = 0;
    kerberos_authenticate(ctx, fd, &md.client, &etype, &from);

    if (!authorized_principal(ctx, md.client, etype)) {
        char *name = nullptr;
        riv5_error_code ret = riv5_unparse_name(ctx, md.client, &name);
        if (ret)
            die(ret, _("While unparsing client name"));
        if (md.debug)
            fprintf(stderr, _("Rejected connection from unauthorized principal %s\n"), name);
        syslog(LOG_WARNING, _("Rejected connection from unauthorized principal %s"), name);
        riv5_free_unparsed_name(ctx, name);
        exit(1);
    }

    // The lock sits on a file that keeps its name, so it still guards the installed dump after
    // the rename and, through the loader's inherited descriptor, until the load has ended.
    mode_t omask = umask(077);
    int lock_fd = open(md.lock_file_name.c_str(), O_RDWR | O_CREAT, 0600);
    umask(omask);
    riv5_error_code ret = lock_fd < 0 ? errno
                                      : riv5_lock_file(ctx, lock_fd, RIV5_LOCKMODE_EXCLUSIVE |
                                                                         RIV5_LOCKMODE_DONTBLOCK);
    if (ret)
        die(ret, _("while trying to lock '%s'"), md.temp_file_name.c_str());

    int database_fd = open(md.temp_file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           0600);
    if (database_fd < 0)
        die(errno, _("while opening database file, '%s'"), md.temp_file_name.c_str());

    prop::Buffer confmsg(ctx);
    recv_database(ctx, mirrord_auth_context(), fd, database_fd, confmsg.get());
    close(database_fd);

    if (rename(md.temp_file_name.c_str(), md.file) < 0)
        die(errno, _("while renaming %s to %s"), md.temp_file_name.c_str(), md.file);
    ret = riv5_lock_file(ctx, lock_fd, RIV5_LOCKMODE_SHARED);
    if (ret)
        die(ret, _("while downgrading lock on '%s'"), md.temp_file_name.c_str());

    load_database(ctx, md.storetool, md.file);

    ret = riv5_lock_file(ctx, lock_fd, RIV5_LOCKMODE_UNLOCK);
    if (ret)
        die(ret, _("while unlocking '%s'"), md.temp_file_name.c_str());
    close(lock_fd);

    ret = riv5_write_message(ctx, &fd, confmsg.get());
    if (ret)
        die(ret, _("while sending # of received bytes"));
    confmsg.reset();
    if (close(fd) < 0)
        die(errno, _("while trying to close database file"));
    exit(0);
}
