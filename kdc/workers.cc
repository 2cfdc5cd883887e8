// Worker processes: with "-w N" the process that opened the sockets forks N workers and stays as
// their supervisor, forwarding SIGHUP and stopping them all when a stop signal arrives or any
// worker ends.  Each worker keeps its own member of every UDP socket group (the groups are opened
// before the fork) and closes its copies of the others; the TCP listeners are shared.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <riv5/klog.h>
#include <riv5int/i18n.h>

#include "kdc_util.h"

namespace {

volatile sig_atomic_t signal_received = 0;
volatile sig_atomic_t sighup_received = 0;

void on_monitor_signal(int signo) { signal_received = signo; }
void on_monitor_sighup(int) { sighup_received = 1; }

// Sends SIGTERM to every worker still running and waits for each of them.
void terminate_workers(std::vector<pid_t> &pids)
{
    int live = 0;
    for (pid_t p : pids) {
        if (p != -1) {
            kill(p, SIGTERM);
            live++;
        }
    }
    while (live > 0) {
        pid_t pid = waitpid(-1, nullptr, 0);
        if (pid == -1) {
            if (errno == EINTR)
                continue;
            break;  // no child left
        }
        for (pid_t &p : pids) {
            if (p == pid) {
                p = -1;
                live--;
            }
        }
    }
}

}  // namespace

riv5_error_code create_workers(verto_ctx *ctx, int num)
{
    struct sigaction s {};
    sigemptyset(&s.sa_mask);
    s.sa_flags = 0;
    s.sa_handler = on_monitor_signal;
    sigaction(SIGINT, &s, nullptr);
    sigaction(SIGTERM, &s, nullptr);
    sigaction(SIGQUIT, &s, nullptr);
    s.sa_handler = on_monitor_sighup;
    sigaction(SIGHUP, &s, nullptr);

    // Block the handled signals while the supervisor is not waiting for them, so that none is
    // missed between the flag tests and the wait.
    sigset_t handled, old;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGQUIT);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGCHLD);

    riv5_klog_syslog(LOG_INFO, _("creating %d worker processes"), num);
    std::vector<pid_t> pids;
    try {
        pids.assign(size_t(num), 0);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }

    // SIGCHLD must not be ignored, so that waiting reports ended children.
    struct sigaction chld {};
    sigemptyset(&chld.sa_mask);
    chld.sa_handler = [](int) {};
    sigaction(SIGCHLD, &chld, nullptr);

    sigprocmask(SIG_BLOCK, &handled, &old);
    for (int i = 0; i < num; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // Until the worker's own handlers are in place, the supervisor's handlers only
            // set the flags: a stop signal from that window ends the worker below, and a
            // hang-up is raised again for the worker's own handler (its log is reopened).
            sighup_received = 0;
            sigprocmask(SIG_SETMASK, &old, nullptr);
            struct sigaction dfl {};
            sigemptyset(&dfl.sa_mask);
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGCHLD, &dfl, nullptr);
            if (!verto_reinitialize(ctx)) {
                riv5_klog_syslog(LOG_ERR, _("Unable to reinitialize main loop"));
                return ENOMEM;
            }
            // Worker i serves socket i of every UDP address's group, so that a client's
            // retransmissions reach the worker whose lookaside cache holds the reply.
            loop_keep_udp_member(i);
            riv5_error_code ret = loop_setup_signals(ctx, &shandle, reset_for_hangup);
            if (ret != 0) {
                riv5_klog_syslog(LOG_ERR, _("Unable to initialize signal handlers in pid %d"),
                                 static_cast<int>(getpid()));
                return ret;
            }
            if (signal_received != 0)
                std::exit(0);
            if (sighup_received != 0) {
                sighup_received = 0;
                raise(SIGHUP);
            }
            return 0;
        }
        if (pid == -1) {
            int err = errno;
            sigprocmask(SIG_SETMASK, &old, nullptr);
            pids.resize(size_t(i));
            terminate_workers(pids);
            return err;
        }
        pids[size_t(i)] = pid;
    }

    loop_free(ctx);

    // Supervise: any ended worker, or a stop signal, ends the service.
    bool worker_failed = false;
    sigset_t waitmask = old;
    sigdelset(&waitmask, SIGINT);
    sigdelset(&waitmask, SIGTERM);
    sigdelset(&waitmask, SIGQUIT);
    sigdelset(&waitmask, SIGHUP);
    sigdelset(&waitmask, SIGCHLD);
    while (signal_received == 0) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            riv5_klog_syslog(LOG_ERR, _("worker %ld exited with status %d"),
                             static_cast<long>(pid), status);
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                worker_failed = true;
            for (pid_t &p : pids) {
                if (p == pid)
                    p = -1;
            }
            break;
        }
        if (pid == -1 && errno == ECHILD)
            break;
        if (sighup_received) {
            sighup_received = 0;
            for (pid_t p : pids) {
                if (p != -1)
                    kill(p, SIGHUP);
            }
            continue;
        }
        sigsuspend(&waitmask);
    }
    if (signal_received != 0)
        riv5_klog_syslog(LOG_INFO, _("signal %d received in supervisor"),
                         static_cast<int>(signal_received));

    terminate_workers(pids);
    std::exit(worker_failed ? 1 : 0);
}
