// Shared fixtures of the cache, keytab and replay-cache tests: a private temporary folder, a
// library context whose configuration is a file of the test's own, and record builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <riv5/ccache.h>
#include <riv5/core.h>
#include <riv5/keytab.h>
#include <riv5/rcache.h>
#include <riv5/riv5_err.h>

namespace riv5test {

// Gives a test its own folder, configuration and library context, apart from the settings of
// whoever runs it. Env::SetUp() writes the configuration into the TempDir and sets the environment
// before it creates the context, so the context starts from the test's values. TearDown() frees
// the context first, and the folder goes when the fixture is destroyed. The free functions run
// code in a child process and inspect the resulting files.
class TempDir {
public:
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place. If it fails, path_
        // stays empty and the destructor removes nothing.
        char tmpl[] = "/tmp/riv5-cctest-XXXXXX";
        char *d = mkdtemp(tmpl);
        if (d != nullptr)
            path_ = d;
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class Env : public ::testing::Test {
protected:
    void SetUp() override {
        conf_ = dir_.file("riv5.conf");
        std::ofstream(conf_) << "[libdefaults]\n\tdefault_realm = EXAMPLE.TEST\n" << extra_conf();
        setenv("RIV5_CONFIG", conf_.c_str(), 1);
        // Values inherited from the shell that started the tests must not reach the code under
        // test.
        unsetenv("RIV5CCNAME");
        unsetenv("RIV5_KTNAME");
        unsetenv("RIV5_CLIENT_KTNAME");
        setenv("RIV5RCACHEDIR", dir_.path().c_str(), 1);
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
    }
    void TearDown() override {
        // TearDown() also runs after a failed SetUp(), when ctx_ may still be null.
        if (ctx_ != nullptr)
            riv5_free_context(ctx_);
    }
    // Appended below default_realm, so plain lines land in [libdefaults] unless the override opens
    // another section.
    virtual std::string extra_conf() { return ""; }

    // The fixture does not track the result, so releasing it is up to the caller.
    riv5_principal princ(const char *text) {
        riv5_principal p = nullptr;
        EXPECT_EQ(riv5_parse_name(ctx_, text, &p), 0) << text;
        return p;
    }

    TempDir dir_;
    std::string conf_;
    riv5_context ctx_ = nullptr;
};

// Runs fn in a child process and returns its exit status (fn's result).
template <typename F>
int in_child(F &&fn) {
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        // Skips exit handlers and static destructors copied from the test runner. Only the low 8
        // bits survive, so a result of 256 reads as 0.
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 255, as does an fn that returns 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

inline mode_t mode_of(const std::string &path) {
    struct stat st;
    // lstat reports on a symbolic link itself, not its target. The failure value cannot equal a
    // mode masked with 07777.
    if (lstat(path.c_str(), &st) != 0)
        return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

// A missing file gives an empty string, just as an empty one does.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace riv5test
