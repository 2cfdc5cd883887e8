// File helpers shared by credential caches, keytabs and replay caches.
#include "store_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "riv5int/support.h"

namespace riv5store {

// Gives the credential stores thin wrappers over POSIX file calls that report failure as an errno
// value instead of throwing it away. A store typically opens with open_cloexec, takes an OfdLock
// on the descriptor, vets it with check_private_file, then moves data with read_all or pwrite_all.
// sync_dir_of makes a created or renamed entry durable. UniqueFd owns its descriptor and closes
// it, while OfdLock only borrows one, so that descriptor must stay open until unlock.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

int OfdLock::lock(int fd, bool exclusive) {
    // An object holds at most one lock, so an earlier one goes first. If the new lock then fails,
    // fd_ stays -1 and the destructor has nothing to release.
    unlock();
    int e = riv5int_ofd_setlk(fd, exclusive ? F_WRLCK : F_RDLCK, 0, 1);
    if (e != 0)
        return e;
    fd_ = fd;
    return 0;
}

void OfdLock::unlock() {
    if (fd_ < 0)
        return;
    (void)riv5int_ofd_setlk(fd_, F_UNLCK, 0, 0);
    fd_ = -1;
}

int open_cloexec(const char *path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

int read_all(int fd, size_t max_size, riv5int::WipedBytes &out) {
    out.wipe_clear();
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_size)
        return EFBIG;
    uint8_t chunk[8192];
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, chunk, sizeof(chunk), off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            riv5int_zap(chunk, sizeof(chunk));
            return e;
        }
        if (n == 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
        off += n;
        // The file can grow after the fstat above, so the limit is checked again on the bytes
        // really read.
        if (out.size() > max_size) {
            riv5int_zap(chunk, sizeof(chunk));
            return EFBIG;
        }
    }
    riv5int_zap(chunk, sizeof(chunk));
    return 0;
}

int pwrite_all(int fd, std::span<const uint8_t> data, off_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int check_private_file(int fd, bool want_owner, bool root_any, struct stat *st_out) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (st_out != nullptr)
        *st_out = st;
    // A link count of 0 (already unlinked) is refused as well as 2 or more.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return EPERM;
    if (want_owner) {
        uid_t euid = geteuid();
        if (st.st_uid != euid && !(root_any && euid == 0))
            return EPERM;
    }
    return 0;
}

std::string dirname_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/tab" the slash is at 0 and substr would give an empty string, so the root is returned
    // by name.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

int sync_dir_of(const std::string &path) {
    std::string dir = dirname_of(path);
    int fd = open_cloexec(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return errno;
    // errno is saved before close, which could overwrite it.
    int rc = fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

}  // namespace riv5store
