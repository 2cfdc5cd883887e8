// A realm with its own configuration file and database directory for the database tests.
#ifndef KDB_TEST_FIXTURE_H
#define KDB_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <riv5/crypto.h>
#include <riv5/kdb.h>
#include <riv5/kdb_err.h>
#include <riv5/kdb_log.h>
#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>

namespace kdbtest {

// Must match the realm spelled out in the entry names of the tests.
inline const char *kRealm = "TEST.REALM";

// A temporary directory with riv5.conf naming a database inside it.
class Realm {
public:
    // The extra text lands inside the realm's dbmodules block, so each setting in it must bring
    // its own newline.
    explicit Realm(const std::string &extra = "")
    {
        char tmpl[] = "/tmp/kdbtest.XXXXXX";
        dir = mkdtemp(tmpl);
        db = dir + "/principal";
        conf = dir + "/riv5.conf";
        std::ofstream f(conf);
        f << "[libdefaults]\n  default_realm = " << kRealm << "\n"
          << "[dbmodules]\n  " << kRealm << " = {\n    database_name = " << db << "\n"
          << extra << "  }\n";
        // The configuration must be on disk before a context is created that reads it.
        f.close();
        // The environment belongs to the whole process: create the Realm before any Ctx, and keep
        // one at a time, since a later one overrides it. Forked children inherit the setting.
        setenv("RIV5_CONFIG", conf.c_str(), 1);
        // No file of this name is created here, which keeps the machine's own KDC profile out of
        // the tests.
        setenv("RIV5_KDC_PROFILE", (dir + "/none.conf").c_str(), 1);
    }
    ~Realm()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        // A failed cleanup is ignored and does not fail the test.
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string dir, db, conf;
};

// A library context freed at scope end.
class Ctx {
public:
    Ctx()
    {
        // A failed init leaves a null context, which the destructor skips.
        if (riv5_init_context(&c_) != 0)
            c_ = nullptr;
    }
    ~Ctx()
    {
        if (c_ != nullptr)
            riv5_free_context(c_);
    }
    // A copy would free the same context twice.
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    operator riv5_context() const { return c_; }
    riv5_context get() const { return c_; }

private:
    riv5_context c_ = nullptr;
};

// The caller frees the result. EXPECT is used because the ASSERT macros only work in functions
// returning void.
inline riv5_principal parse(riv5_context ctx, const std::string &name)
{
    riv5_principal p = nullptr;
    EXPECT_EQ(riv5_parse_name(ctx, name.c_str(), &p), 0) << name;
    return p;
}

// A fresh entry named `name` with one key of the given version and some fields derived from
// `n`, so readers can check an entry is whole.
inline riv5_db_entry *make_entry(riv5_context ctx, const std::string &name, int n = 1)
{
    auto *e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    e->len = RIV5_KDB_V1_BASE_LENGTH;
    e->princ = parse(ctx, name);
    e->attributes = n;
    e->max_life = n;
    e->max_renewable_life = n;
    e->expiration = n;
    riv5_dbe_create_key_data(ctx, e);
    riv5_key_data &k = e->key_data[0];
    k.key_data_ver = 1;
    // Maps a non-negative n to 1..65535, which fits 16 bits and avoids version 0: 0 gives 1, 65534
    // gives 65535, and 65535 gives 1 again.
    k.key_data_kvno = static_cast<riv5_ui_2>(n % 65535 + 1);
    k.key_data_type[0] = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
    k.key_data_length[0] = 8;
    k.key_data_contents[0] = static_cast<riv5_octet *>(malloc(8));
    // The key bytes repeat the low byte of n, so 300 fills the buffer with 44.
    memset(k.key_data_contents[0], n & 0xff, 8);
    riv5_tl_data t = {};
    t.tl_data_type = RIV5_TL_LAST_PWD_CHANGE;
    riv5_octet b[4] = {1, 2, 3, 4};
    t.tl_data_length = 4;
    t.tl_data_contents = b;
    riv5_dbe_update_tl_data(ctx, e, &t);
    return e;
}

// Takes n from the attributes and checks the other fields against it, so an entry mixed from two
// writes fails. It does not tell whether n is the value the caller stored. The key count is tested
// before key_data[0] is read.
inline bool entry_whole(const riv5_db_entry *e)
{
    int n = e->attributes;
    return e->max_life == n && e->max_renewable_life == n && e->expiration == n &&
           e->n_key_data == 1 && e->key_data[0].key_data_kvno == n % 65535 + 1 &&
           e->key_data[0].key_data_contents[0][7] == (n & 0xff);
}

// The entry is built and freed here whatever the store returns, so the caller only handles the
// code.
inline riv5_error_code put(riv5_context ctx, const std::string &name, int n = 1)
{
    riv5_db_entry *e = make_entry(ctx, name, n);
    riv5_error_code code = riv5_db_put_principal(ctx, e);
    riv5_db_free_principal(ctx, e);
    return code;
}

// On success the caller frees *e with riv5_db_free_principal.
inline riv5_error_code get(riv5_context ctx, const std::string &name, riv5_db_entry **e)
{
    riv5_principal p = parse(ctx, name);
    riv5_error_code code = riv5_db_get_principal(ctx, p, 0, e);
    riv5_free_principal(ctx, p);
    return code;
}

// Builds a null-terminated argument array that points into the strings of v, so v must stay alive
// and unchanged while the result is used. Calling it again with the same out replaces the earlier
// array.
inline char **args(std::vector<std::string> &v, std::vector<char *> &out)
{
    out.clear();
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out.data();
}

// Runs f in a child process; returns its exit status.
template <typename F> int in_child(F &&f)
{
    pid_t pid = fork();
    if (pid == 0) {
        int rc = f();
        // _exit skips the exit handlers and stdio flushing inherited from the parent test process.
        _exit(rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by a signal is mapped above 128, so SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace kdbtest

#endif
