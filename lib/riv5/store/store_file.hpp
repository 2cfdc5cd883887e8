// File helpers shared by credential caches, keytabs and replay caches: owned descriptors,
// whole-file open-file-description locks, checked reads and writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "riv5int/bytes.h"

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5store {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A whole-file lock held on an open file description for the life of the object.
class OfdLock {
public:
    OfdLock() = default;
    OfdLock(const OfdLock &) = delete;
    OfdLock &operator=(const OfdLock &) = delete;
    ~OfdLock() { unlock(); }
    // Waits for the lock; returns 0 or an errno value.
    int lock(int fd, bool exclusive);
    void unlock();

private:
    int fd_ = -1;
};

// Opens with O_CLOEXEC added, retrying on EINTR; returns the descriptor or -1 with errno set.
int open_cloexec(const char *path, int flags, mode_t mode = 0);

// Reads the whole file from offset 0. Returns 0, an errno value, or EFBIG when it is larger
// than max_size.
int read_all(int fd, size_t max_size, riv5int::WipedBytes &out);

// Writes all bytes at an offset; returns 0 or an errno value (EIO for a write that made no
// progress).
int pwrite_all(int fd, std::span<const uint8_t> data, off_t offset);

// Checks that fd is a regular file with exactly one link. With want_owner, the owner must be the
// effective user, or any owner when root_any and the effective user is root. Returns 0, EPERM
// for a failed check, or an errno value of fstat.
int check_private_file(int fd, bool want_owner, bool root_any, struct stat *st_out = nullptr);

// The directory part of a path ("." when there is none).
std::string dirname_of(const std::string &path);

// fsync of the directory that holds path; errors are returned as errno values.
int sync_dir_of(const std::string &path);

}  // namespace riv5store

#pragma GCC visibility pop
