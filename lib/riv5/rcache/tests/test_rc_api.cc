// The replay cache through the library: names, check-and-record, damaged files, file safety and
// two processes racing on one tag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <riv5int/rcache.h>

#include "../../ccache/tests/helpers.hpp"

using riv5test::Env;

namespace {

// Drives the cache through its public functions against real files in the directory of the Env
// fixture. The helpers open a handle for a piece, hash a short text into a tag and read the
// library clock. Each test stores tags and checks the returned code together with what is left on
// disk. Handles and tags are owned by the test, which has to close or destroy the former and free
// the latter.
class Replay : public Env {
protected:
    riv5_rcache open(const std::string &piece) {
        riv5_data d{0, static_cast<unsigned int>(piece.size()), const_cast<char *>(piece.data())};
        riv5_rcache rc = nullptr;
        EXPECT_EQ(riv5_get_server_rcache(ctx_, &d, &rc), 0);
        return rc;
    }
    // The server is fixed to "host" and there is no client, so two tags differ exactly when their
    // texts do.
    riv5_data tag(const char *bytes) {
        riv5_data cipher{0, static_cast<unsigned int>(strlen(bytes)), const_cast<char *>(bytes)};
        riv5_data server{0, 4, const_cast<char *>("host")};
        riv5_data t{};
        EXPECT_EQ(riv5int_rc_tag("AP", &server, nullptr, &cipher, &t), 0);
        return t;
    }
    riv5_timestamp now() {
        riv5_timestamp t = 0;
        riv5_timeofday(ctx_, &t);
        return t;
    }
};

}  // namespace

// Walks one handle through its whole life, then checks how pieces become file names.
TEST_F(Replay, NamesAndCreationOnFirstStore) {
    riv5_rcache rc = open("host");
    std::string path = dir_.file("riv5_rc_host_" + std::to_string(geteuid()));
    EXPECT_EQ(std::string(riv5_rc_get_name(ctx_, rc)), "FILE:" + path);
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // naming touches no file
    riv5_data t = tag("one");
    EXPECT_EQ(t.length, 32u);
    EXPECT_EQ(riv5_rc_store(ctx_, rc, &t, now()), 0);
    EXPECT_EQ(riv5test::mode_of(path), 0600u);
    // The tag alone decides a replay, so it makes no difference if the clock has moved on between
    // the two calls.
    EXPECT_EQ(riv5_rc_store(ctx_, rc, &t, now()), RIV5_RC_REPLAY);
    riv5_data t2 = tag("two");
    EXPECT_EQ(riv5_rc_store(ctx_, rc, &t2, now()), 0);
    // Expired records do not count.
    riv5_data t3 = tag("three");
    // A time 1000 seconds back is expired as long as the allowed clock skew is smaller than that.
    // The second store therefore finds the first record dead and is fresh again.
    EXPECT_EQ(riv5_rc_store(ctx_, rc, &t3, now() - 1000), 0);
    EXPECT_EQ(riv5_rc_store(ctx_, rc, &t3, now() - 1000), 0);
    riv5_free_data_contents(ctx_, &t);
    riv5_free_data_contents(ctx_, &t2);
    riv5_free_data_contents(ctx_, &t3);
    EXPECT_EQ(riv5_rc_destroy(ctx_, rc), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // The destroy above freed the handle, so a new one is needed. Nothing has been stored through
    // it, hence no file exists to unlink.
    rc = open("host");
    EXPECT_EQ(riv5_rc_destroy(ctx_, rc), 0);  // already gone is no error

    // Dots are kept, while each slash becomes %2F and the space %20, so the piece stays a single
    // file name.
    riv5_rcache odd = open("a/../b c");
    EXPECT_EQ(std::string(riv5_rc_get_name(ctx_, odd)),
              "FILE:" + dir_.file("riv5_rc_a%2F..%2Fb%20c_" + std::to_string(geteuid())));
    riv5_rc_close(ctx_, odd);
    // Each slash becomes three characters, and 67 * 3 = 201 is one more than the limit of 200.
    std::string longp(67, '/');  // 201 characters once escaped
    riv5_data d{0, static_cast<unsigned int>(longp.size()), longp.data()};
    riv5_rcache r2 = nullptr;
    EXPECT_EQ(riv5_get_server_rcache(ctx_, &d, &r2), RIV5_RC_PARSE);
    EXPECT_EQ(r2, nullptr);
}

// Compares one base tag with three others, each changed in a single respect: the server text, the
// kind, and the place of the principal.
TEST_F(Replay, TagsDependOnEveryInput) {
    riv5_data c{0, 3, const_cast<char *>("abc")};
    riv5_data s1{0, 1, const_cast<char *>("s")}, s2{0, 1, const_cast<char *>("t")};
    riv5_data a{}, b{}, k{}, x{};
    ASSERT_EQ(riv5int_rc_tag("AP", &s1, nullptr, &c, &a), 0);
    ASSERT_EQ(riv5int_rc_tag("AP", &s2, nullptr, &c, &b), 0);
    ASSERT_EQ(riv5int_rc_tag("SAFE", &s1, nullptr, &c, &k), 0);
    // The same text moves from server to client. Hashed are "AP", NUL, "s", NUL, NUL, "abc" in the
    // base case and "AP", NUL, NUL, "s", NUL, "abc" here, so the position of the NULs alone tells
    // them apart.
    ASSERT_EQ(riv5int_rc_tag("AP", nullptr, &s1, &c, &x), 0);
    EXPECT_NE(memcmp(a.data, b.data, 32), 0);
    EXPECT_NE(memcmp(a.data, k.data, 32), 0);
    EXPECT_NE(memcmp(a.data, x.data, 32), 0);
    for (riv5_data *d : {&a, &b, &k, &x})
        riv5_free_data_contents(ctx_, d);
}

TEST_F(Replay, DamagedFileIsReset) {
    riv5_rcache rc = open("svc");
    std::string path = dir_.file("riv5_rc_svc_" + std::to_string(geteuid()));
    // The text is longer than a header but has the wrong magic, so parse rejects it and the store
    // starts over.
    std::ofstream(path, std::ios::binary) << "garbage that is not a replay cache";
    // The mode a stream gives a new file depends on the umask. Setting it makes sure the test is
    // about the content.
    chmod(path.c_str(), 0600);
    riv5_data t = tag("x");
    EXPECT_EQ(riv5_rc_store(ctx_, rc, &t, now()), 0);
    // One header and one record remain, which also shows that no garbage was left behind the new
    // data.
    EXPECT_EQ(riv5test::slurp(path).size(), 16u + 36u);
    EXPECT_EQ(riv5_rc_store(ctx_, rc, &t, now()), RIV5_RC_REPLAY);
    riv5_free_data_contents(ctx_, &t);
    riv5_rc_close(ctx_, rc);
}

// Covers three paths on which a store has to fail: a symbolic link, a file of another owner and a
// missing directory.
TEST_F(Replay, RefusesLinksAndForeignFiles) {
    std::string victim = dir_.file("victim");
    std::ofstream(victim) << "precious";
    std::string path = dir_.file("riv5_rc_lnk_" + std::to_string(geteuid()));
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    riv5_rcache rc = open("lnk");
    riv5_data t = tag("x");
    // The open itself fails with ELOOP, which is reported as a permission error, so the target is
    // never written.
    EXPECT_EQ(riv5_rc_store(ctx_, rc, &t, now()), RIV5_RC_IO_PERM);
    EXPECT_EQ(riv5test::slurp(victim), "precious");
    riv5_rc_close(ctx_, rc);
    // Giving a file away needs root, so this part is skipped for other users. The name ends in 0
    // because that is root's user id.
    if (geteuid() == 0) {
        std::string theirs = dir_.file("riv5_rc_foreign_0");
        std::ofstream(theirs) << "";
        ASSERT_EQ(chown(theirs.c_str(), 4242, 4242), 0);
        rc = open("foreign");
        EXPECT_EQ(riv5_rc_store(ctx_, rc, &t, now()), RIV5_RC_IO_PERM);
        riv5_rc_close(ctx_, rc);
    }
    setenv("RIV5RCACHEDIR", dir_.file("no-such-dir").c_str(), 1);
    riv5_context c2 = nullptr;
    ASSERT_EQ(riv5_init_context(&c2), 0);
    riv5_data piece{0, 1, const_cast<char *>("z")};
    // Getting the handle succeeds because the directory is not looked at yet. The store then fails
    // with ENOENT, which falls under the general I/O code.
    ASSERT_EQ(riv5_get_server_rcache(c2, &piece, &rc), 0);
    EXPECT_EQ(riv5_rc_store(c2, rc, &t, now()), RIV5_RC_IO);
    riv5_rc_close(c2, rc);
    riv5_free_context(c2);
    riv5_free_data_contents(ctx_, &t);
}

// Four processes store the same tag at once. Without the lock around check and record, more than
// one could see it as fresh.
TEST_F(Replay, TwoProcessesRacingOnOneTagExactlyOneWins) {
    riv5_data t = tag("contested");
    // Taken once before the forks, so all children store the same time.
    riv5_timestamp when = now();
    for (int round = 0; round < 5; round++) {
        // A new piece for each round means a new file, so the race also covers its creation.
        std::string piece = "race" + std::to_string(round);
        std::vector<pid_t> kids;
        for (int k = 0; k < 4; k++) {
            pid_t pid = fork();
            if (pid == 0) {
                riv5_context c2 = nullptr;
                riv5_init_context(&c2);
                riv5_data d{0, static_cast<unsigned int>(piece.size()), piece.data()};
                riv5_rcache rc = nullptr;
                riv5_get_server_rcache(c2, &d, &rc);
                riv5_error_code r = riv5_rc_store(c2, rc, &t, when);
                // _exit leaves the child at once, without running the test framework's own
                // shutdown. Code 2 stands for any other error and counts as neither winner nor
                // loser, so it makes the sums below fail.
                _exit(r == 0 ? 0 : r == RIV5_RC_REPLAY ? 1 : 2);
            }
            kids.push_back(pid);
        }
        int winners = 0, losers = 0;
        for (pid_t pid : kids) {
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 0)
                winners++;
            else if (WEXITSTATUS(status) == 1)
                losers++;
        }
        EXPECT_EQ(winners, 1);
        EXPECT_EQ(losers, 3);
    }
    riv5_free_data_contents(ctx_, &t);
}
