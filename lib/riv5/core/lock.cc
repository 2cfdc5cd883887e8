// Whole-file locks on the open file description (F_OFD_SETLK): per descriptor, atomic
// conversion between shared and exclusive, untouched by closing another descriptor.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "riv5.h"

// Applies, converts or releases a lock on an entire file, translating the mode into a single fcntl
// request. Waiting is the default; the DONTBLOCK bit turns it off.
extern "C" riv5_error_code riv5_lock_file(riv5_context, int fd, int mode)
{
    int kind = mode & ~RIV5_LOCKMODE_DONTBLOCK;
    struct flock fl = {};
    switch (kind) {
    case RIV5_LOCKMODE_SHARED:
        fl.l_type = F_RDLCK;
        break;
    case RIV5_LOCKMODE_EXCLUSIVE:
        fl.l_type = F_WRLCK;
        break;
    case RIV5_LOCKMODE_UNLOCK:
        fl.l_type = F_UNLCK;
        break;
    default:
        return RIV5_LIBOS_BADLOCKFLAG;
    }
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // A length of 0 from offset 0 reaches to the end of the file however far it grows.
    fl.l_len = 0;
    // Open file description locks require l_pid to be 0.
    fl.l_pid = 0;
    int cmd = (mode & RIV5_LOCKMODE_DONTBLOCK) || kind == RIV5_LOCKMODE_UNLOCK ? F_OFD_SETLK
                                                                               : F_OFD_SETLKW;
    for (;;) {
        if (fcntl(fd, cmd, &fl) == 0)
            return 0;
        // A signal can interrupt a waiting request, which is then started again.
        if (errno == EINTR && cmd == F_OFD_SETLKW)
            continue;
        // Both codes can report a conflicting lock, so callers need to test just EAGAIN.
        if (errno == EACCES)
            return EAGAIN;
        return errno;
    }
}
