#include "lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <riv5/kdb.h>
#include <riv5/kdb_err.h>
#include <riv5int/support.h>

namespace kdb {

OfdLock::~OfdLock() { close(); }

int OfdLock::open(const std::string &path, bool create)
{
    // Closing first forgets any earlier lock and nesting, so a failed open leaves the object
    // closed.
    close();
    int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
        return errno;
    fd_ = fd;
    owned_ = true;
    return 0;
}

void OfdLock::attach(int fd)
{
    close();
    fd_ = fd;
    owned_ = false;
}

void OfdLock::close()
{
    if (fd_ >= 0 && owned_)
        ::close(fd_);
    fd_ = -1;
    owned_ = false;
    held_ = 0;
    stack_.clear();
}

void OfdLock::reset()
{
    // Bookkeeping only: an F_UNLCK sent from a forked child would release the parent's lock too,
    // as both share the open file description.
    held_ = 0;
    stack_.clear();
}

int OfdLock::set(int type, bool wait, int wait_ms)
{
    int waited = 0;
    for (;;) {
        int e = riv5int_ofd_setlk(fd_, static_cast<short>(type), 1, 0);
        if (e == 0)
            return 0;
        if (e != EAGAIN && e != EACCES && e != EINTR)
            return e;
        if (!wait || waited >= wait_ms)
            return RIV5_KDB_CANTLOCK_DB;
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        waited += 100;
    }
}

riv5_error_code OfdLock::lock(int mode, int wait_ms)
{
    int kind = mode & ~RIV5_DB_LOCKMODE_DONTBLOCK;
    int want;
    if (kind == RIV5_DB_LOCKMODE_SHARED)
        want = 1;
    else if (kind == RIV5_DB_LOCKMODE_EXCLUSIVE || kind == RIV5_DB_LOCKMODE_PERMANENT ||
             kind == (RIV5_DB_LOCKMODE_PERMANENT | RIV5_DB_LOCKMODE_EXCLUSIVE))
        want = 2;
    else
        return RIV5_KDB_BADLOCKMODE;
    if (fd_ < 0)
        return EBADF;
    // A request no stronger than the held lock is only counted, such as shared inside exclusive.
    if (want <= held_) {
        stack_.push_back(want);
        return 0;
    }
    bool wait = (mode & RIV5_DB_LOCKMODE_DONTBLOCK) == 0;
    // A conversion from shared to exclusive happens on the same descriptor: on failure the
    // shared lock is kept.
    int r = set(want == 2 ? F_WRLCK : F_RDLCK, wait, wait_ms);
    if (r != 0)
        return r;
    held_ = want;
    stack_.push_back(want);
    return 0;
}

riv5_error_code OfdLock::unlock()
{
    if (stack_.empty() || fd_ < 0)
        return RIV5_KDB_NOTLOCKED;
    stack_.pop_back();
    int need = 0;
    for (int m : stack_)
        need = m > need ? m : need;
    if (need == held_)
        return 0;
    // With requests {1, 2}, dropping the 2 leaves need 1, so the exclusive lock is converted to
    // shared.
    int r = set(need == 0 ? F_UNLCK : F_RDLCK, false, 0);
    if (r != 0 && need != 0) {
        // Downgrading cannot conflict; should it fail, keep the stronger lock.
        return 0;
    }
    held_ = need;
    return 0;
}

}  // namespace kdb
