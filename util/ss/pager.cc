// The pager process: a pipe whose other end is the standard input of PAGER (or "more").
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ss_internal.h"

namespace ss {

pid_t last_pager_pid = -1;

void wait_child(pid_t pid) {
    if (pid <= 0)
        return;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace ss

extern "C" int ss_pager_create(void) {
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        if (dup2(fds[0], 0) < 0)
            _exit(1);
        ss_page_stdin();
    }
    ss::last_pager_pid = pid;
    close(fds[0]);
    (void)fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return fds[1];
}

extern "C" void ss_page_stdin(void) {
    for (int fd = 3; fd < 32; fd++)
        close(fd);

    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGINT);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);

    if (_ss_pager_name == nullptr) {
        const char *env = getenv("PAGER");
        _ss_pager_name = const_cast<char *>(env != nullptr ? env : "more");
    }
    execlp(_ss_pager_name, _ss_pager_name, static_cast<char *>(nullptr));

    // No pager: copy the text through unchanged. This is a forked child, so it leaves with _exit
    // and never flushes stdio buffers it inherited from the program.
    char buf[80];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) {
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(1, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                _exit(0);
            }
            done += w;
        }
    }
    _exit(0);
}
