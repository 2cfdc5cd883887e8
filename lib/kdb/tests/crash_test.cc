// A process killed in the middle of a stream of stores, or of a promote, leaves a database
// that opens and holds every store that was reported successful.
#include <signal.h>

#include <set>

#include "fixture.h"

using namespace kdbtest;

namespace {

// Reads the numbers the child reported as stored until the pipe closes.
std::set<int> read_reported(int fd)
{
    std::set<int> out;
    int n;
    // Writes this small to a pipe are atomic, so a killed writer leaves whole numbers followed by
    // end of file.
    while (read(fd, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n)))
        out.insert(n);
    return out;
}

TEST(Crash, KilledDuringStores)
{
    Realm realm;
    {
        // The inner scope frees this context before the fork, so the child starts with a handle of
        // its own.
        Ctx c;
        ASSERT_EQ(riv5_db_create(c, nullptr), 0);
    }
    // The database is kept between rounds. Each child starts again at s0, so later kills can also
    // hit the replacement of existing entries.
    for (int delay_ms : {30, 120, 300}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            Ctx c;
            if (riv5_db_open(c, nullptr, 0) != 0)
                _exit(1);
            for (int i = 0;; i++) {
                if (put(c, "s" + std::to_string(i) + "@TEST.REALM", i) != 0)
                    _exit(2);
                // Reported only after the store succeeded. A kill between the two steps leaves an
                // entry that is stored but unreported, which the parent does not check.
                if (write(p[1], &i, sizeof(i)) != static_cast<ssize_t>(sizeof(i)))
                    _exit(3);
            }
        }
        // With the parent's write end still open, read_reported would wait forever for the end of
        // the pipe.
        close(p[1]);
        usleep(delay_ms * 1000);
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        // Reading after the kill is fine: the data stays in the pipe, and a full pipe would merely
        // have blocked the child until the signal.
        std::set<int> done = read_reported(p[0]);
        close(p[0]);
        // A child that left through _exit(1) to _exit(3) hit an error before the kill, so the
        // round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer stopped on its own";
        Ctx c;
        ASSERT_EQ(riv5_db_open(c, nullptr, 0), 0);
        for (int i : done) {
            riv5_db_entry *e = nullptr;
            ASSERT_EQ(get(c, "s" + std::to_string(i) + "@TEST.REALM", &e), 0) << i;
            EXPECT_TRUE(entry_whole(e));
            riv5_db_free_principal(c, e);
        }
        // A further store shows that the dead writer left no lock or damage that blocks new
        // writers.
        EXPECT_EQ(put(c, "after@TEST.REALM"), 0);
    }
}

TEST(Crash, KilledDuringPromote)
{
    Realm realm;
    {
        Ctx c;
        ASSERT_EQ(riv5_db_create(c, nullptr), 0);
        for (int i = 0; i < 50; i++)
            ASSERT_EQ(put(c, "live" + std::to_string(i) + "@TEST.REALM", i), 0);
    }
    // Name prefix of the entries expected in the live database; it moves on to the new load when a
    // promote took effect.
    std::string live = "live";
    for (int round = 0; round < 12; round++) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            Ctx c;
            std::vector<std::string> a{"temporary"};
            std::vector<char *> av;
            // The child fills a temporary database next to the live one, and only the promote
            // below makes it live.
            if (riv5_db_create(c, args(a, av)) != 0)
                _exit(1);
            for (int i = 0; i < 50; i++)
                if (put(c, "load" + std::to_string(round) + "_" + std::to_string(i) +
                               "@TEST.REALM", i) != 0)
                    _exit(2);
            // Marker -1 says the load is complete and the promote comes next; -2 says the promote
            // returned success.
            int marker = -1;
            if (write(p[1], &marker, sizeof(marker)) != static_cast<ssize_t>(sizeof(marker)))
                _exit(3);
            std::vector<std::string> m{"merge_nra"};
            if (riv5_db_promote(c, args(m, av)) != 0)
                _exit(4);
            marker = -2;
            if (write(p[1], &marker, sizeof(marker)) != static_cast<ssize_t>(sizeof(marker)))
                _exit(5);
            _exit(0);
        }
        close(p[1]);
        int first = 0;
        // Waiting for -1 makes the delay below count from about the start of the promote, not from
        // the fork.
        ASSERT_EQ(read(p[0], &first, sizeof(first)), static_cast<ssize_t>(sizeof(first)));
        ASSERT_EQ(first, -1);
        // The twelve rounds use 0, 150, 300, 450, 600 and 750 microseconds twice each; round 7
        // waits 150.
        usleep((round % 6) * 150);  // somewhere inside the promote, or just after it
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        std::set<int> rest = read_reported(p[0]);
        close(p[0]);
        bool promoted = rest.count(-2) != 0;
        Ctx c;
        ASSERT_EQ(riv5_db_open(c, nullptr, 0), 0) << round;
        std::string loaded = "load" + std::to_string(round) + "_";
        riv5_db_entry *e = nullptr;
        // Entry 49 is the last one loaded, so finding it means that this round's database is live.
        bool new_live = get(c, loaded + "49@TEST.REALM", &e) == 0;
        riv5_db_free_principal(c, e);
        // Checked in one direction only: a kill after the switch but before -2 is written leaves
        // the new database live with no report.
        if (promoted) {
            EXPECT_TRUE(new_live) << round;
        }
        if (new_live)
            live = loaded;
        // Whichever database is live is whole.
        int whole = 0;
        for (int i = 0; i < 50; i++) {
            e = nullptr;
            if (get(c, live + std::to_string(i) + "@TEST.REALM", &e) == 0 && entry_whole(e))
                whole++;
            riv5_db_free_principal(c, e);
        }
        EXPECT_EQ(whole, 50) << round << " " << live;
    }
}

}  // namespace
