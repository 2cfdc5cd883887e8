// File locks between processes: conflicts, DONTBLOCK, downgrade, other descriptors, renames.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "riv5.h"
#include "test_util.h"

namespace {

// The lock result another process gets for the file.
riv5_error_code try_in_child(const std::string &path, int mode)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR);
        riv5_error_code ret = riv5_lock_file(nullptr, fd, mode | RIV5_LOCKMODE_DONTBLOCK);
        _exit(ret == 0 ? 0 : ret == EAGAIN ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    return code == 0 ? 0 : code == 1 ? EAGAIN : -1;
}

TEST(Locks, Semantics)
{
    TempDir d;
    std::string path = d.write("lockfile", "x");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const int SH = RIV5_LOCKMODE_SHARED, EX = RIV5_LOCKMODE_EXCLUSIVE;

    ASSERT_EQ(riv5_lock_file(nullptr, fd, RIV5_LOCKMODE_UNLOCK), 0);  // unlocked: fine
    ASSERT_EQ(riv5_lock_file(nullptr, fd, EX), 0);
    EXPECT_EQ(try_in_child(path, SH), EAGAIN);
    EXPECT_EQ(try_in_child(path, EX), EAGAIN);

    // Closing another descriptor of the same file keeps the lock.
    int other = open(path.c_str(), O_RDONLY);
    close(other);
    EXPECT_EQ(try_in_child(path, SH), EAGAIN);

    // Atomic downgrade: others may share, nobody may take it exclusively.
    ASSERT_EQ(riv5_lock_file(nullptr, fd, SH), 0);
    EXPECT_EQ(try_in_child(path, SH), 0);
    EXPECT_EQ(try_in_child(path, EX), EAGAIN);

    // A rename leaves the lock on the file.
    std::string moved = d.path() + "/moved";
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    EXPECT_EQ(try_in_child(moved, EX), EAGAIN);

    ASSERT_EQ(riv5_lock_file(nullptr, fd, RIV5_LOCKMODE_UNLOCK), 0);
    EXPECT_EQ(try_in_child(moved, EX), 0);
    EXPECT_EQ(riv5_lock_file(nullptr, fd, 0), RIV5_LIBOS_BADLOCKFLAG);
    EXPECT_EQ(riv5_lock_file(nullptr, fd, SH | EX), RIV5_LIBOS_BADLOCKFLAG);
    close(fd);

    int ro = open(moved.c_str(), O_RDONLY);
    EXPECT_EQ(riv5_lock_file(nullptr, ro, EX), EBADF);
    close(ro);
}

}  // namespace
