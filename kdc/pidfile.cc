// The pid file of a daemon: the process id and a newline.
#include "pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>

int write_pid_file(const char *path)
{
    // 0644 whatever the umask lets through: others may read the pid, never write it.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        int e = errno;
        close(fd);
        return e;
    }
    int ret = std::fprintf(f, "%ld\n", static_cast<long>(getpid())) < 0 ? errno : 0;
    if (std::fclose(f) != 0 && ret == 0)
        ret = errno;
    return ret;
}
