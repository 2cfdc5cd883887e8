// Env: one LMDB environment file (MDB_NOSUBDIR) with the module's four named databases.
#ifndef KDB_LMDB_ENV_H
#define KDB_LMDB_ENV_H

#include <lmdb.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include <riv5/types.h>

namespace kdb::lmdb {

struct EnvSettings {
    size_t mapsize = 128u << 20;
    unsigned max_readers = 126;
    bool nosync = false;
};

class Env {
public:
    Env() = default;
    ~Env() { close(); }
    Env(const Env &) = delete;
    Env &operator=(const Env &) = delete;

    // Opens the data file. With `create` the file must not exist and gets the format record;
    // without it a missing file is ENOENT. Codes as the module returns them; `why` is the
    // LMDB text of a failure.
    riv5_error_code open(const std::string &path, const EnvSettings &s, bool create,
                         std::string &why);
    void close();
    // Forgets an environment inherited across fork without touching it.
    void abandon() { env_ = nullptr; }
    pid_t pid() const { return pid_; }
    bool is_open() const { return env_ != nullptr; }
    // True when `path` still names the file this environment has open; ENOENT in *err when
    // the file is gone.
    bool same_file(const std::string &path, int *err) const;
    // A promote or destroy sets the superseded mark in the file it is about to replace, while
    // it holds the database lock exclusively, so that every process with the file open learns
    // at its next transaction that the path must be looked at again (the mark is cleared when
    // the replacement fails). Returns an LMDB code.
    int set_superseded(bool on);
    // Whether the snapshot of `txn` carries the superseded mark. A snapshot found without it
    // is remembered, so later transactions of that same snapshot do not look again.
    bool superseded(MDB_txn *txn, bool write);
    // Read transactions kept between lookups hold their reader slot, and the slots of the
    // file are shared by every process: a process keeps only a few (the others use a
    // transaction per lookup). take_kept_slot is false when this process has its share.
    bool take_kept_slot();
    void give_kept_slot() { kept_slots_.fetch_sub(1, std::memory_order_relaxed); }
    // True at most about once a second per environment: the path is then compared anyway, for
    // a file replaced by other means than a promote or destroy.
    bool path_check_due();
    void set_nosync(bool on);

    MDB_env *env() const { return env_; }
    MDB_dbi meta = 0, principal = 0, policy = 0, lockout = 0;

    // Begins a transaction, adapting to a map grown by another process.
    int begin(bool write, MDB_txn **txn);
    // Doubles the map size (no transaction may be open in this process); false at the limit.
    bool grow();
    // Whether the file system of the data file has no block left for us.
    bool file_system_full() const;

private:
    MDB_env *env_ = nullptr;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    pid_t pid_ = 0;
    std::atomic<int64_t> next_path_check_ms_{0};
    std::atomic<size_t> unmarked_snapshot_{~size_t(0)};
    std::atomic<unsigned> kept_slots_{0};
};

// The process's environment of the file at `path`: LMDB allows one per file per process, so
// every context of a process that opens the same file shares it (until the last lets go).
// An environment of another process (inherited across fork) is never handed out.
riv5_error_code acquire_env(const std::string &path, const EnvSettings &s, bool create,
                            std::string &why, std::shared_ptr<Env> &out);

// getpid() without a system call per use: the value is kept and forgotten in the child of
// every fork.
pid_t current_pid();

// An LMDB code as a library code (errno values pass through).
riv5_error_code map_error(int rc);

}  // namespace kdb::lmdb

#endif
