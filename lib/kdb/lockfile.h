// OfdLock: an advisory open-file-description lock on byte 0 of a file, with per-holder
// nesting. Each OfdLock has its own descriptor, so two holders in one process exclude each
// other like two processes, and the lock is neither inherited by an exec'd program nor dropped
// when another descriptor of the file is closed.
#ifndef KDB_LOCKFILE_H
#define KDB_LOCKFILE_H

#include <string>
#include <vector>

#include <riv5/types.h>

namespace kdb {

class OfdLock {
public:
    OfdLock() = default;
    ~OfdLock();
    OfdLock(const OfdLock &) = delete;
    OfdLock &operator=(const OfdLock &) = delete;

    // Opens (creating with mode 0600 when `create`) the lock file. errno code on failure.
    int open(const std::string &path, bool create);
    // Uses an already open descriptor (not owned).
    void attach(int fd);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // mode: RIV5_DB_LOCKMODE_SHARED or _EXCLUSIVE (PERMANENT counts as EXCLUSIVE), optionally
    // OR-ed with _DONTBLOCK. Without DONTBLOCK the attempt is repeated every 100 ms for up to
    // wait_ms. Returns 0, RIV5_KDB_CANTLOCK_DB, RIV5_KDB_BADLOCKMODE or an errno value.
    riv5_error_code lock(int mode, int wait_ms = 10000);
    // RIV5_KDB_NOTLOCKED when nothing is held.
    riv5_error_code unlock();
    // Drops everything held (at close or after fork, when the lock is not ours).
    void reset();

    // 0 none, 1 shared, 2 exclusive.
    int held() const { return held_; }
    size_t depth() const { return stack_.size(); }

private:
    int set(int type, bool wait, int wait_ms);
    int fd_ = -1;
    bool owned_ = false;
    int held_ = 0;
    std::vector<int> stack_;
};

}  // namespace kdb

#endif
