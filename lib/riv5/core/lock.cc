// Whole-file locks on the open file description (F_OFD_SETLK): per descriptor, atomic
// conversion between shared and exclusive, untouched by closing another descriptor.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "riv5.h"
#include "riv5int/support.h"

extern "C" riv5_error_code riv5_lock_file(riv5_context, int fd, int mode)
{
    int kind = mode & ~RIV5_LOCKMODE_DONTBLOCK;
    short type;
    switch (kind) {
    case RIV5_LOCKMODE_SHARED:
        type = F_RDLCK;
        break;
    case RIV5_LOCKMODE_EXCLUSIVE:
        type = F_WRLCK;
        break;
    case RIV5_LOCKMODE_UNLOCK:
        type = F_UNLCK;
        break;
    default:
        return RIV5_LIBOS_BADLOCKFLAG;
    }
    int e = riv5int_ofd_setlk(fd, type, 0, (mode & RIV5_LOCKMODE_DONTBLOCK) == 0);
    return e == EACCES ? EAGAIN : e;
}
