// The one open-file-description lock helper (F_OFD_SETLK): per descriptor, converted atomically
// between shared and exclusive, and left alone when another descriptor of the file is closed.
#include <errno.h>
#include <fcntl.h>

#include "riv5int/support.h"

extern "C" int riv5int_ofd_setlk(int fd, short type, off_t len, int wait)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = len;
    fl.l_pid = 0;
    const int cmd = wait && type != F_UNLCK ? F_OFD_SETLKW : F_OFD_SETLK;
    for (;;) {
        if (fcntl(fd, cmd, &fl) == 0)
            return 0;
        if (errno == EINTR && cmd == F_OFD_SETLKW)
            continue;
        return errno;
    }
}
