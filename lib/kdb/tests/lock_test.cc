// Lock modes between contexts and processes, and readers alongside a writer.
#include <signal.h>

#include "fixture.h"

using namespace kdbtest;

namespace {

// Checks which database locks exclude each other and what readers and writers may do meanwhile.
// Two contexts on the same database stand in for two users within one process, and forked children
// with contexts of their own cover the case between processes. Children announce over a pipe that
// they hold the lock, so the parent's checks do not depend on timing, and they report their result
// through the exit status.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_db_create(a, nullptr), 0);
        ASSERT_EQ(riv5_db_open(b, nullptr, RIV5_KDB_OPEN_RW), 0);
    }
    Realm realm;
    Ctx a, b;
};

// Added to a mode, it makes a conflicting request fail at once instead of waiting, which keeps the
// tests quick.
constexpr int NB = RIV5_DB_LOCKMODE_DONTBLOCK;

// In each row a takes the first mode and b then tries the second. Only the pair of shared locks is
// granted. The second unlock of a shows that nothing is left held before the next row starts.
TEST_F(LockTest, ModesBetweenTwoContexts)
{
    struct Row {
        int first, second;
        riv5_error_code expect;
    } rows[] = {
        {RIV5_DB_LOCKMODE_SHARED, RIV5_DB_LOCKMODE_SHARED | NB, 0},
        {RIV5_DB_LOCKMODE_SHARED, RIV5_DB_LOCKMODE_EXCLUSIVE | NB, RIV5_KDB_CANTLOCK_DB},
        {RIV5_DB_LOCKMODE_EXCLUSIVE, RIV5_DB_LOCKMODE_SHARED | NB, RIV5_KDB_CANTLOCK_DB},
        {RIV5_DB_LOCKMODE_PERMANENT, RIV5_DB_LOCKMODE_SHARED | NB, RIV5_KDB_CANTLOCK_DB},
        {RIV5_DB_LOCKMODE_PERMANENT, RIV5_DB_LOCKMODE_PERMANENT | NB, RIV5_KDB_CANTLOCK_DB},
    };
    for (const Row &r : rows) {
        ASSERT_EQ(riv5_db_lock(a, r.first), 0);
        EXPECT_EQ(riv5_db_lock(b, r.second), r.expect) << r.first << " " << r.second;
        if (r.expect == 0) {
            EXPECT_EQ(riv5_db_unlock(b), 0);
        }
        EXPECT_EQ(riv5_db_unlock(a), 0);
        EXPECT_EQ(riv5_db_unlock(a), RIV5_KDB_NOTLOCKED);
    }
    EXPECT_EQ(riv5_db_lock(a, 0x40), RIV5_KDB_BADLOCKMODE);
    EXPECT_EQ(riv5_db_lock(a, 0), RIV5_KDB_BADLOCKMODE);
}

// Locks nest, and each one needs its own unlock. The context goes from shared to shared to
// exclusive; the first unlock undoes the upgrade, as b can share again, and after the third b can
// lock exclusively.
TEST_F(LockTest, NestingAndUpgrade)
{
    ASSERT_EQ(riv5_db_lock(a, RIV5_DB_LOCKMODE_SHARED), 0);
    ASSERT_EQ(riv5_db_lock(a, RIV5_DB_LOCKMODE_SHARED), 0);
    ASSERT_EQ(riv5_db_lock(a, RIV5_DB_LOCKMODE_EXCLUSIVE), 0);  // conversion in place
    EXPECT_EQ(riv5_db_lock(b, RIV5_DB_LOCKMODE_SHARED | NB), RIV5_KDB_CANTLOCK_DB);
    ASSERT_EQ(riv5_db_unlock(a), 0);  // back to shared
    EXPECT_EQ(riv5_db_lock(b, RIV5_DB_LOCKMODE_SHARED | NB), 0);
    EXPECT_EQ(riv5_db_unlock(b), 0);
    ASSERT_EQ(riv5_db_unlock(a), 0);
    ASSERT_EQ(riv5_db_unlock(a), 0);
    EXPECT_EQ(riv5_db_lock(b, RIV5_DB_LOCKMODE_EXCLUSIVE | NB), 0);
    EXPECT_EQ(riv5_db_unlock(b), 0);
}

TEST_F(LockTest, StoresUnderOwnPermanentLock)
{
    ASSERT_EQ(riv5_db_lock(a, RIV5_DB_LOCKMODE_PERMANENT), 0);
    EXPECT_EQ(put(a, "mine@TEST.REALM"), 0);  // nests inside the held lock
    riv5_db_entry *e = nullptr;
    EXPECT_EQ(get(b, "mine@TEST.REALM", &e), 0);  // reads take no lock
    riv5_db_free_principal(b, e);
    EXPECT_EQ(riv5_db_unlock(a), 0);
}

// A permanent lock in another process keeps writers out until it is released.
TEST_F(LockTest, PermanentLockInAnotherProcess)
{
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child opens its own context after the fork, so the lock belongs to the child and
        // conflicts with the parent's.
        Ctx c;
        if (riv5_db_open(c, nullptr, 0) != 0 || riv5_db_lock(c, RIV5_DB_LOCKMODE_PERMANENT) != 0)
            _exit(1);
        char x;
        if (write(ready[1], "r", 1) != 1 || read(done[0], &x, 1) != 1)
            _exit(2);
        // The explicit unlock matters because _exit runs no destructors.
        riv5_db_unlock(c);
        _exit(0);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    // The store waits its full time, then gives up.
    EXPECT_EQ(put(b, "blocked@TEST.REALM"), RIV5_KDB_CANTLOCK_DB);
    EXPECT_EQ(riv5_db_lock(b, RIV5_DB_LOCKMODE_SHARED | NB), RIV5_KDB_CANTLOCK_DB);
    riv5_db_entry *e = nullptr;
    // The refused store must have left nothing behind, and the lookup itself succeeds in running
    // despite the permanent lock.
    EXPECT_EQ(get(b, "blocked@TEST.REALM", &e), RIV5_KDB_NOENTRY);
    ASSERT_EQ(write(done[1], "d", 1), 1);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(put(b, "blocked@TEST.REALM"), 0);
}

// A shared lock held by another process (a dump) lets readers in and writers wait.
TEST_F(LockTest, SharedLockWaitsThenStores)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        Ctx c;
        if (riv5_db_open(c, nullptr, 0) != 0 || riv5_db_lock(c, RIV5_DB_LOCKMODE_SHARED) != 0)
            _exit(1);
        if (write(ready[1], "r", 1) != 1)
            _exit(2);
        // The lock is held for 700 ms. The parent's store is expected to succeed, so this has to
        // stay shorter than the time a store keeps retrying.
        usleep(700 * 1000);
        riv5_db_unlock(c);
        _exit(0);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    EXPECT_EQ(riv5_db_lock(b, RIV5_DB_LOCKMODE_SHARED | NB), 0);
    EXPECT_EQ(riv5_db_unlock(b), 0);
    EXPECT_EQ(put(b, "later@TEST.REALM"), 0);  // retried until the reader let go
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Readers in several processes never see a half-written entry while one process writes.
TEST_F(LockTest, ReadersSeeWholeEntries)
{
    // Each reader makes 300 rounds over 20 names, 15 passes in all, while the parent performs 398
    // stores over the same names. Every name is therefore rewritten 19 or 20 times, each time with
    // a different number.
    constexpr int kNames = 20;
    for (int i = 0; i < kNames; i++)
        ASSERT_EQ(put(a, "r" + std::to_string(i) + "@TEST.REALM", 1), 0);
    std::vector<pid_t> readers;
    for (int r = 0; r < 3; r++) {
        pid_t pid = fork();
        if (pid == 0) {
            Ctx c;
            if (riv5_db_open(c, nullptr, 0) != 0)
                _exit(1);
            for (int round = 0; round < 300; round++) {
                riv5_db_entry *e = nullptr;
                std::string n = "r" + std::to_string(round % kNames) + "@TEST.REALM";
                // A missing entry counts as a failure as well, since replacing a record must not
                // leave a moment in which it is gone.
                if (get(c, n, &e) != 0 || !entry_whole(e))
                    _exit(3);
                riv5_db_free_principal(c, e);
            }
            _exit(0);
        }
        readers.push_back(pid);
    }
    for (int k = 2; k < 400; k++)
        ASSERT_EQ(put(a, "r" + std::to_string(k % kNames) + "@TEST.REALM", k), 0);
    for (pid_t pid : readers) {
        int st = 0;
        waitpid(pid, &st, 0);
        // A reader killed by a signal has no valid exit status, so a normal exit is checked
        // separately.
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
}

}  // namespace
