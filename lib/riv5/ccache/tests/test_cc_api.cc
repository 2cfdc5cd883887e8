// Credential caches through the library: names, FILE safety rules, open-close mode, matching,
// configuration entries, MEMORY and DIR caches, collections, concurrent writers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <riv5int/context.h>

#include "helpers.hpp"

using riv5test::Env;

namespace {

// Drives the credential-cache calls of the library end to end and checks both the returned codes
// and the files left on disk. A test usually resolves a handle with open() or init_file(), fills
// it through store(), which builds each record with make_cred(), and then measures the result with
// count(). Records are told apart mainly by server name, enctype and end time. Handles, principals
// and records belong to the test that got them and are given back by hand, while changes to the
// umask or the environment outlive the fixture and are undone inside the test.
class Cache : public Env {
protected:
    // Resolving only parses the name, so this succeeds for a cache that does not exist yet. A
    // failure is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
    // value, and the caller then gets a null handle.
    riv5_ccache open(const std::string &name) {
        riv5_ccache c = nullptr;
        EXPECT_EQ(riv5_cc_resolve(ctx_, name.c_str(), &c), 0) << name;
        return c;
    }

    // A credential with every field set.
    void make_cred(riv5_creds &c, const char *client, const char *server, riv5_enctype enctype,
                   riv5_timestamp end, riv5_flags flags = 0) {
        // Zeroing first leaves the fields not set below, such as addresses and second ticket,
        // null, which riv5_free_cred_contents needs. The key and ticket come from malloc and
        // strdup because that same call releases them.
        memset(&c, 0, sizeof(c));
        c.client = princ(client);
        c.server = princ(server);
        c.keyblock.enctype = enctype;
        c.keyblock.length = 16;
        c.keyblock.contents = static_cast<riv5_octet *>(malloc(16));
        memset(c.keyblock.contents, 0x5a, 16);
        c.times.authtime = 1000;
        c.times.starttime = 1000;
        c.times.endtime = end;
        // The renewal limit follows the end time, so an end of 5000 gives 5100.
        c.times.renew_till = end + 100;
        c.ticket_flags = flags;
        // The length covers the five characters of the ticket text and not the terminating NUL
        // that strdup adds. RetrieveMatching relies on this 5 to tell tickets from configuration
        // values.
        c.ticket.length = 5;
        c.ticket.data = strdup("TKT01");
    }

    void store(riv5_ccache cc, const char *client, const char *server, riv5_enctype enctype, riv5_timestamp end,
               riv5_flags flags = 0) {
        riv5_creds c;
        make_cred(c, client, server, enctype, end, flags);
        EXPECT_EQ(riv5_cc_store_cred(ctx_, cc, &c), 0);
        // The local record is freed as soon as the store returns, so the cache has to hold its own
        // copy for later scans to work.
        riv5_free_cred_contents(ctx_, &c);
    }

    // Counts by a full scan, configuration entries included. A result of -1 means the scan could
    // not start, which keeps a missing cache distinct from an empty one at 0. A non-zero code
    // during the scan simply ends the count, so a test that cares why a scan ended has to loop by
    // itself.
    int count(riv5_ccache cc) {
        riv5_cc_cursor cur = nullptr;
        if (riv5_cc_start_seq_get(ctx_, cc, &cur) != 0)
            return -1;
        int n = 0;
        riv5_creds c;
        while (riv5_cc_next_cred(ctx_, cc, &cur, &c) == 0) {
            n++;
            riv5_free_cred_contents(ctx_, &c);
        }
        riv5_cc_end_seq_get(ctx_, cc, &cur);
        return n;
    }

    // Creates the cache file with alice as its principal and returns the handle still open, so the
    // caller has to close or destroy it.
    riv5_ccache init_file(const std::string &path) {
        riv5_ccache cc = open("FILE:" + path);
        riv5_principal me = princ("alice@EXAMPLE.TEST");
        EXPECT_EQ(riv5_cc_initialize(ctx_, cc, me), 0);
        riv5_free_principal(ctx_, me);
        return cc;
    }
};

}  // namespace

TEST_F(Cache, NameResolution) {
    struct Case {
        std::string name;
        riv5_error_code rc;
        const char *type;
        // What riv5_cc_get_name returns, that is, the name without the type and its colon. For DIR
        // it keeps a leading colon of its own.
        std::string residual;
    };
    std::string d = dir_.path();
    // The rows cover how the type prefix is found. A name without a colon, or with a slash before
    // it, is a FILE path. BOGUS is taken as a type and rejected, but the 17 letters of the last
    // row are not, and the whole text becomes a file name. For DIR, a double colon names one
    // cache, where tktABC passes and other does not, and a single colon names a collection, which
    // resolves to its tkt entry.
    std::vector<Case> cases = {
        {"FILE:/tmp/x", 0, "FILE", "/tmp/x"},
        {"/tmp/a:b", 0, "FILE", "/tmp/a:b"},
        {"plainfile", 0, "FILE", "plainfile"},
        {"MEMORY:abc", 0, "MEMORY", "abc"},
        {"DIR::" + d + "/tktABC", 0, "DIR", ":" + d + "/tktABC"},
        {"DIR:" + d + "/coll", 0, "DIR", ":" + d + "/coll/tkt"},
        {"DIR::" + d + "/other", RIV5_CC_BADNAME, nullptr, ""},
        {"FILE:", RIV5_CC_BADNAME, nullptr, ""},
        {"MEMORY:", RIV5_CC_BADNAME, nullptr, ""},
        {"BOGUS:x", RIV5_CC_UNKNOWN_TYPE, nullptr, ""},
        {"ABCDEFGHIJKLMNOPQ:x", 0, "FILE", "ABCDEFGHIJKLMNOPQ:x"},
    };
    for (const auto &c : cases) {
        riv5_ccache cc = nullptr;
        EXPECT_EQ(riv5_cc_resolve(ctx_, c.name.c_str(), &cc), c.rc) << c.name;
        if (c.rc != 0) {
            // A failed resolve has to leave the handle null, so there is nothing to close on this
            // path.
            EXPECT_EQ(cc, nullptr);
            continue;
        }
        EXPECT_STREQ(riv5_cc_get_type(ctx_, cc), c.type) << c.name;
        EXPECT_EQ(riv5_cc_get_name(ctx_, cc), c.residual) << c.name;
        char *full = nullptr;
        ASSERT_EQ(riv5_cc_get_full_name(ctx_, cc, &full), 0);
        // The full name has to be the type, a colon and the residual, so the row DIR:d/coll comes
        // back with two colons as DIR::d/coll/tkt.
        EXPECT_EQ(std::string(full), std::string(c.type) + ":" + c.residual);
        riv5_free_string(ctx_, full);
        riv5_cc_close(ctx_, cc);
    }
    // Resolving touches no file.
    EXPECT_NE(access((d + "/coll").c_str(), F_OK), 0);
}

TEST_F(Cache, DefaultNameFromEnvironmentOrBuiltIn) {
    const char *n = riv5_cc_default_name(ctx_);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(n), "FILE:/tmp/riv5cc_" + std::to_string(getuid()));
    riv5_context c2 = nullptr;
    // The variable is set before c2 is created, so the new context sees it whether it reads the
    // environment at creation or at first use.
    setenv("RIV5CCNAME", "MEMORY:fromenv", 1);
    ASSERT_EQ(riv5_init_context(&c2), 0);
    EXPECT_STREQ(riv5_cc_default_name(c2), "MEMORY:fromenv");
    riv5_free_context(c2);
    // The variable is still set here, which is the point: a secure context must not take its
    // default name from the environment.
    ASSERT_EQ(riv5_init_secure_context(&c2), 0);
    EXPECT_STRNE(riv5_cc_default_name(c2), "MEMORY:fromenv");
    riv5_free_context(c2);
    // The environment belongs to the whole process, so a value left behind would change the
    // default name in later tests.
    unsetenv("RIV5CCNAME");
}

TEST_F(Cache, FileRoundTripAndMode) {
    // With an empty mask nothing is filtered from the creation mode, so the 0600 checked below has
    // to come from the library itself.
    umask(0);
    std::string path = dir_.file("cc");
    riv5_ccache cc = open("FILE:" + path);
    riv5_principal p = nullptr;
    // The handle resolved without trouble, and the missing file shows up only at the first call
    // that reads it.
    EXPECT_EQ(riv5_cc_get_principal(ctx_, cc, &p), RIV5_FCC_NOFILE);
    riv5_cc_close(ctx_, cc);
    cc = init_file(path);
    EXPECT_EQ(riv5test::mode_of(path), 0600u);
    std::string bytes = riv5test::slurp(path);
    ASSERT_GE(bytes.size(), 4u);
    // The bytes are 5 and 4 for the format version and a 16-bit header length of zero, as no KDC
    // time offset is set. The explicit length 4 is needed because the literal contains NUL bytes
    // and would otherwise end after two characters.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x05\x04\x00\x00", 4));
    store(cc, "alice@EXAMPLE.TEST", "krbtgt/EXAMPLE.TEST@EXAMPLE.TEST", 18, 5000);
    store(cc, "alice@EXAMPLE.TEST", "host/h@EXAMPLE.TEST", 17, 6000);
    ASSERT_EQ(riv5_cc_get_principal(ctx_, cc, &p), 0);
    riv5_principal me = princ("alice@EXAMPLE.TEST");
    EXPECT_TRUE(riv5_principal_compare(ctx_, p, me));
    riv5_free_principal(ctx_, p);
    riv5_free_principal(ctx_, me);
    EXPECT_EQ(count(cc), 2);

    // A snapshot does not see later stores.
    riv5_cc_cursor cur = nullptr;
    // The cursor is opened while the file holds two records, and the third is stored before the
    // first read. The loop must therefore see 2, although a new scan would find 3.
    ASSERT_EQ(riv5_cc_start_seq_get(ctx_, cc, &cur), 0);
    store(cc, "alice@EXAMPLE.TEST", "host/later@EXAMPLE.TEST", 17, 6000);
    riv5_creds c;
    int seen = 0;
    // The code is kept outside the loop so that a regular end, RIV5_CC_END, can be told from a
    // read error, which count() does not do.
    riv5_error_code rc;
    while ((rc = riv5_cc_next_cred(ctx_, cc, &cur, &c)) == 0) {
        seen++;
        riv5_free_cred_contents(ctx_, &c);
    }
    EXPECT_EQ(rc, RIV5_CC_END);
    EXPECT_EQ(seen, 2);
    riv5_cc_end_seq_get(ctx_, cc, &cur);
    EXPECT_EQ(cur, nullptr);
    // These tests treat a destroyed handle as gone and do not close it afterwards, even when
    // destroy reports RIV5_FCC_NOFILE as it does below.
    EXPECT_EQ(riv5_cc_destroy(ctx_, cc), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    cc = open("FILE:" + path);
    EXPECT_EQ(riv5_cc_destroy(ctx_, cc), RIV5_FCC_NOFILE);
    // The mask is process-wide, so it is set to 022 for the tests that run after this one.
    umask(022);
}

TEST_F(Cache, StoreCutsTornTail) {
    std::string path = dir_.file("cc");
    riv5_ccache cc = init_file(path);
    store(cc, "alice@EXAMPLE.TEST", "a/b@EXAMPLE.TEST", 18, 5000);
    struct stat st;
    stat(path.c_str(), &st);
    // The size after one complete record marks where the next one starts. Truncating to ten bytes
    // past it leaves the first record whole and only a fragment of the second.
    off_t good = st.st_size;
    store(cc, "alice@EXAMPLE.TEST", "c/d@EXAMPLE.TEST", 18, 5000);
    ASSERT_EQ(truncate(path.c_str(), good + 10), 0);  // a crash in the middle of a record
    EXPECT_EQ(count(cc), 1);
    // The store has to drop the ten leftover bytes before it appends. If it wrote after them, a
    // reader would take the start of the new record as the rest of the torn one, and the count
    // below would not reach 2.
    store(cc, "alice@EXAMPLE.TEST", "e/f@EXAMPLE.TEST", 18, 5000);
    EXPECT_EQ(count(cc), 2);
    riv5_cc_close(ctx_, cc);
}

TEST_F(Cache, FileSafetyRules) {
    // This file stands for data that must survive. The link cases below point at it and read it
    // back, and later it serves as an ordinary cache path.
    std::string victim = dir_.file("victim");
    std::ofstream(victim) << "precious";
    chmod(victim.c_str(), 0644);

    // A symbolic link at the cache path is refused and nothing is written through it.
    std::string link = dir_.file("link");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    riv5_ccache cc = open("FILE:" + link);
    riv5_principal me = princ("alice@EXAMPLE.TEST");
    EXPECT_EQ(riv5_cc_initialize(ctx_, cc, me), RIV5_FCC_PERM);
    riv5_creds c;
    // The record is shared by every case down to the end of the test, including the child process,
    // and is freed only there.
    make_cred(c, "alice@EXAMPLE.TEST", "a/b@EXAMPLE.TEST", 18, 10);
    EXPECT_EQ(riv5_cc_store_cred(ctx_, cc, &c), RIV5_FCC_PERM);
    // Destroying the link removes only the link.
    EXPECT_EQ(riv5_cc_destroy(ctx_, cc), 0);
    EXPECT_NE(access(link.c_str(), F_OK), 0);
    EXPECT_EQ(riv5test::slurp(victim), "precious");

    // A hard-linked file is refused.
    std::string hard = dir_.file("hard");
    // The global qualifier is needed because the local string named link hides the system call.
    // The new name gives the victim a link count of 2, which is what the library has to notice.
    ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
    cc = open("FILE:" + hard);
    EXPECT_EQ(riv5_cc_initialize(ctx_, cc, me), RIV5_FCC_PERM);
    EXPECT_EQ(riv5_cc_store_cred(ctx_, cc, &c), RIV5_FCC_PERM);
    riv5_cc_close(ctx_, cc);
    EXPECT_EQ(riv5test::slurp(victim), "precious");
    // Dropping the second name brings the link count back to 1. Without this the victim would
    // still be refused when it is initialised as a regular cache further down.
    unlink(hard.c_str());

    // A FIFO at the cache path neither blocks a reader nor takes a cache.
    std::string fifo = dir_.file("fifo");
    // Opening a FIFO for reading normally waits for a writer, and there is none here. A plain
    // blocking open in one of the following calls would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cc = open("FILE:" + fifo);
    riv5_principal none = nullptr;
    EXPECT_NE(riv5_cc_get_principal(ctx_, cc, &none), 0);
    // Clearing the flags makes the library open the file at once, so this is a second way to reach
    // the FIFO besides reading the principal.
    EXPECT_NE(riv5_cc_set_flags(ctx_, cc, 0), 0);
    EXPECT_EQ(riv5_cc_initialize(ctx_, cc, me), RIV5_FCC_PERM);
    riv5_cc_close(ctx_, cc);
    riv5_keytab kt = nullptr;
    ASSERT_EQ(riv5_kt_resolve(ctx_, ("FILE:" + fifo).c_str(), &kt), 0);
    riv5_kt_cursor kcur = nullptr;
    // The keytab reader gets the same FIFO. What matters is that the call returns, so either
    // result is accepted, and a cursor is ended only if one was handed out.
    riv5_error_code krc = riv5_kt_start_seq_get(ctx_, kt, &kcur);
    if (krc == 0)
        riv5_kt_end_seq_get(ctx_, kt, &kcur);
    riv5_kt_close(ctx_, kt);

    // Our own existing file: owner kept, a 0644 mode becomes 0600.
    cc = open("FILE:" + victim);
    EXPECT_EQ(riv5_cc_initialize(ctx_, cc, me), 0);
    EXPECT_EQ(riv5test::mode_of(victim), 0600u);
    riv5_cc_close(ctx_, cc);

    // Changing a file's owner and switching to another user both need root, so an ordinary run
    // skips this part.
    if (geteuid() == 0) {
        // Root may initialise and store into another user's file; owner and mode stay.
        ASSERT_EQ(chown(victim.c_str(), 4242, 4242), 0);
        cc = open("FILE:" + victim);
        EXPECT_EQ(riv5_cc_initialize(ctx_, cc, me), 0);
        EXPECT_EQ(riv5_cc_store_cred(ctx_, cc, &c), 0);
        struct stat st;
        stat(victim.c_str(), &st);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Destroying it as root removes it without truncating it first.
        riv5_cc_close(ctx_, cc);

        // An ordinary user may not initialise or store into a file of somebody else.
        std::string theirs = dir_.file("theirs");
        std::ofstream(theirs) << "";
        // The file is writable by everyone and the directory open to all, so permission bits do
        // not stop the other user. The refusal has to come from the ownership check, and the same
        // user can still create a file of its own in the directory.
        chmod(theirs.c_str(), 0666);
        chmod(dir_.path().c_str(), 0777);
        // The identity is changed in a child because a process that gives up root this way cannot
        // take it back. The return values name the step that failed: 100 and 101 for the setup, 1
        // to 4 for the checks.
        int rc = riv5test::in_child([&] {
            // The group has to change first, since after setuid the process no longer has the
            // right to call setgid.
            if (setgid(4343) != 0 || setuid(4343) != 0)
                return 100;
            riv5_ccache h = nullptr;
            if (riv5_cc_resolve(ctx_, ("FILE:" + theirs).c_str(), &h) != 0)
                return 101;
            if (riv5_cc_initialize(ctx_, h, me) != RIV5_FCC_PERM)
                return 1;
            if (riv5_cc_store_cred(ctx_, h, &c) != RIV5_FCC_PERM)
                return 2;
            riv5_cc_close(ctx_, h);
            // A new cache made by this user is its own, mode 0600.
            if (riv5_cc_resolve(ctx_, ("FILE:" + dir_.file("mine")).c_str(), &h) != 0 ||
                riv5_cc_initialize(ctx_, h, me) != 0)
                return 3;
            struct stat s2;
            if (stat(dir_.file("mine").c_str(), &s2) != 0 || s2.st_uid != 4343 || (s2.st_mode & 0777) != 0600)
                return 4;
            riv5_cc_close(ctx_, h);
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    riv5_free_cred_contents(ctx_, &c);
    riv5_free_principal(ctx_, me);
}

TEST_F(Cache, OpenCloseModeKeepsTheFirstFile) {
    std::string path = dir_.file("cc");
    riv5_ccache cc = init_file(path);
    store(cc, "alice@EXAMPLE.TEST", "a/b@EXAMPLE.TEST", 18, 5000);
    riv5_ccache empty = open("FILE:" + dir_.file("missing"));
    // Clearing RIV5_TC_OPENCLOSE opens the file immediately and keeps it open, so a missing file
    // is reported here and not at a later read.
    EXPECT_EQ(riv5_cc_set_flags(ctx_, empty, 0), RIV5_FCC_NOFILE);
    riv5_cc_close(ctx_, empty);

    ASSERT_EQ(riv5_cc_set_flags(ctx_, cc, 0), 0);
    // Starts at a non-zero value so that the check proves the call wrote the flags.
    riv5_flags f = 1;
    riv5_cc_get_flags(ctx_, cc, &f);
    EXPECT_EQ(f, 0);
    // A rename changes only the path. The file that cc holds open is still the same one, now under
    // the name moved, which makes room for a second cache at the old path.
    ASSERT_EQ(rename(path.c_str(), dir_.file("moved").c_str()), 0);
    riv5_ccache other = init_file(path);  // a different cache at the old path, no credentials
    EXPECT_EQ(count(other), 0);
    EXPECT_EQ(count(cc), 1);
    // Both handles carry the same name, but this store must reach the renamed file. So cc goes
    // from 1 record to 2 while other stays at 0.
    store(cc, "alice@EXAMPLE.TEST", "c/d@EXAMPLE.TEST", 18, 5000);
    EXPECT_EQ(count(cc), 2);
    EXPECT_EQ(count(other), 0);
    // Setting the flag again gives up the held file. The next scan opens the path afresh and finds
    // the empty cache that other created, hence 0.
    ASSERT_EQ(riv5_cc_set_flags(ctx_, cc, RIV5_TC_OPENCLOSE), 0);
    EXPECT_EQ(count(cc), 0);  // now by path again
    riv5_cc_close(ctx_, other);
    riv5_cc_close(ctx_, cc);
}

TEST_F(Cache, RetrieveMatching) {
    riv5_ccache cc = open("MEMORY:match");
    riv5_principal me = princ("alice@EXAMPLE.TEST");
    ASSERT_EQ(riv5_cc_initialize(ctx_, cc, me), 0);
    // 0: host/a 17 end 5000 forwardable; 1: host/a 18 end 9000; 2: host/a@OTHER 18; 3: krbtgt 18
    store(cc, "alice@EXAMPLE.TEST", "host/a@EXAMPLE.TEST", 17, 5000, 0x40000000);
    store(cc, "alice@EXAMPLE.TEST", "host/a@EXAMPLE.TEST", 18, 9000, 0x00800000);
    store(cc, "alice@EXAMPLE.TEST", "host/a@OTHER.TEST", 18, 7000);
    store(cc, "alice@EXAMPLE.TEST", "krbtgt/EXAMPLE.TEST@EXAMPLE.TEST", 18, 9000);
    // The cast is needed because the data field is a pointer to non-const char. The length 3 is
    // checked again when the entry is retrieved as a credential.
    riv5_data v{0, 3, const_cast<char *>("yes")};
    ASSERT_EQ(riv5_cc_set_config(ctx_, cc, nullptr, "fast_avail", &v), 0);

    struct Case {
        const char *what;
        const char *server;
        riv5_flags which;
        riv5_enctype enctype;
        riv5_timestamp end;
        riv5_flags flags;
        riv5_error_code rc;
        riv5_timestamp want_end;  // identifies the credential
    };
    // Without flags the first record in storing order wins, which is the one ending at 5000. With
    // RIV5_TC_SUPPORTED_KTYPES the order no longer decides: enctype 18 beats the earlier 17 and
    // gives 9000. For times, a wanted end of 6000 skips 5000 and accepts 9000, while 9500 is later
    // than both. The exact flags row asks for 0, and both candidates carry a flag, so neither
    // fits.
    std::vector<Case> cases = {
        {"plain: first in file order", "host/a@EXAMPLE.TEST", 0, 0, 0, 0, 0, 5000},
        {"enctype", "host/a@EXAMPLE.TEST", RIV5_TC_MATCH_KTYPE, 18, 0, 0, 0, 9000},
        {"enctype missing", "host/a@EXAMPLE.TEST", RIV5_TC_MATCH_KTYPE, 20, 0, 0, RIV5_CC_NOTFOUND, 0},
        {"supported types prefer 18", "host/a@EXAMPLE.TEST", RIV5_TC_SUPPORTED_KTYPES, 0, 0, 0, 0, 9000},
        {"times: end at least", "host/a@EXAMPLE.TEST", RIV5_TC_MATCH_TIMES, 0, 6000, 0, 0, 9000},
        {"times: none late enough", "host/a@EXAMPLE.TEST", RIV5_TC_MATCH_TIMES, 0, 9500, 0, RIV5_CC_NOTFOUND, 0},
        {"flags subset", "host/a@EXAMPLE.TEST", RIV5_TC_MATCH_FLAGS, 0, 0, 0x00800000, 0, 9000},
        {"flags exact", "host/a@EXAMPLE.TEST", RIV5_TC_MATCH_FLAGS_EXACT, 0, 0, 0, RIV5_CC_NOTFOUND, 0},
        {"realm compared", "host/a@OTHER.TEST", 0, 0, 0, 0, 0, 7000},
        {"name only ignores the realm", "host/a@THIRD.TEST", RIV5_TC_MATCH_SRV_NAMEONLY, 0, 0, 0, 0, 5000},
        {"realm differs", "host/a@THIRD.TEST", 0, 0, 0, 0, RIV5_CC_NOTFOUND, 0},
        {"name only with supported types", "host/a@THIRD.TEST",
         RIV5_TC_MATCH_SRV_NAMEONLY | RIV5_TC_SUPPORTED_KTYPES, 0, 0, 0, 0, 9000},
        {"configuration entry hidden", "riv5_ccache_conf_data/fast_avail@X-CACHECONF:", 0, 0, 0, 0, 0, 0},
        {"other server", "host/b@EXAMPLE.TEST", 0, 0, 0, 0, RIV5_CC_NOTFOUND, 0},
    };
    for (const auto &c : cases) {
        riv5_creds m;
        memset(&m, 0, sizeof(m));
        m.client = princ("alice@EXAMPLE.TEST");
        m.server = princ(c.server);
        m.keyblock.enctype = c.enctype;
        m.times.endtime = c.end;
        m.ticket_flags = c.flags;
        // Left uninitialised, so it is read and freed only in the cases where a credential is
        // expected.
        riv5_creds out;
        EXPECT_EQ(riv5_cc_retrieve_cred(ctx_, cc, c.which, &m, &out), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(out.times.endtime, c.want_end) << c.what;
            // A configuration entry keeps its value in the ticket field, so the entry comes back
            // with the 3 bytes of "yes", while ordinary records carry the 5 bytes written by
            // make_cred().
            EXPECT_EQ(out.ticket.length, strcmp(c.server, "riv5_ccache_conf_data/fast_avail@X-CACHECONF:") ? 5u : 3u)
                << c.what;
            riv5_free_cred_contents(ctx_, &out);
        }
        riv5_free_cred_contents(ctx_, &m);
    }

    // A configuration principal never matches a template that is not one.
    riv5_creds m;
    memset(&m, 0, sizeof(m));
    m.client = princ("alice@EXAMPLE.TEST");
    // Realm and second component equal those of the stored entry and only the first component
    // differs, so this template is no configuration principal.
    m.server = princ("x/fast_avail@X-CACHECONF:");
    riv5_creds out;
    EXPECT_EQ(riv5_cc_retrieve_cred(ctx_, cc, RIV5_TC_MATCH_SRV_NAMEONLY, &m, &out), RIV5_CC_NOTFOUND);
    riv5_free_cred_contents(ctx_, &m);

    // Remove takes every match.
    memset(&m, 0, sizeof(m));
    m.client = princ("alice@EXAMPLE.TEST");
    m.server = princ("host/a@EXAMPLE.TEST");
    // Five entries are present, four credentials and one configuration entry. Matching by name
    // alone ignores the realm and so removes both host/a records of EXAMPLE.TEST and the one of
    // OTHER.TEST, which leaves two.
    EXPECT_EQ(riv5_cc_remove_cred(ctx_, cc, RIV5_TC_MATCH_SRV_NAMEONLY, &m), 0);
    EXPECT_EQ(riv5_cc_remove_cred(ctx_, cc, 0, &m), RIV5_CC_NOTFOUND);
    EXPECT_EQ(count(cc), 2);  // the ticket-granting ticket and the configuration entry
    riv5_free_cred_contents(ctx_, &m);
    riv5_free_principal(ctx_, me);
    riv5_cc_destroy(ctx_, cc);
}

TEST_F(Cache, ConfigurationEntries) {
    std::string path = dir_.file("cc");
    riv5_ccache cc = open("FILE:" + path);
    riv5_data v{0, 2, const_cast<char *>("v1")};
    EXPECT_EQ(riv5_cc_set_config(ctx_, cc, nullptr, "k", &v), RIV5_FCC_NOFILE);
    riv5_cc_close(ctx_, cc);
    cc = init_file(path);
    // The key becomes a component of a principal name; an empty key and one with a space are both
    // turned down before anything is stored.
    EXPECT_EQ(riv5_cc_set_config(ctx_, cc, nullptr, "", &v), EINVAL);
    EXPECT_EQ(riv5_cc_set_config(ctx_, cc, nullptr, "bad key", &v), EINVAL);
    riv5_principal about = princ("krbtgt/EXAMPLE.TEST@EXAMPLE.TEST");
    ASSERT_EQ(riv5_cc_set_config(ctx_, cc, nullptr, "pa_type", &v), 0);
    riv5_data v2{0, 2, const_cast<char *>("v2")};
    ASSERT_EQ(riv5_cc_set_config(ctx_, cc, nullptr, "pa_type", &v2), 0);  // replaces
    // The same key can exist once for the cache as a whole and once for each principal it is
    // about. The two reads below have to return v2 and v1, which shows that this store did not
    // replace the general entry.
    ASSERT_EQ(riv5_cc_set_config(ctx_, cc, about, "pa_type", &v), 0);
    riv5_data got;
    ASSERT_EQ(riv5_cc_get_config(ctx_, cc, nullptr, "pa_type", &got), 0);
    EXPECT_EQ(std::string(got.data, got.length), "v2");
    riv5_free_data_contents(ctx_, &got);
    ASSERT_EQ(riv5_cc_get_config(ctx_, cc, about, "pa_type", &got), 0);
    EXPECT_EQ(std::string(got.data, got.length), "v1");
    riv5_free_data_contents(ctx_, &got);
    EXPECT_EQ(riv5_cc_get_config(ctx_, cc, nullptr, "other", &got), RIV5_CC_NOTFOUND);
    // Three settings leave two entries, because the second one took the place of the first instead
    // of being added beside it.
    EXPECT_EQ(count(cc), 2);  // scans include configuration entries

    // The entry's layout: server riv5_ccache_conf_data/key in X-CACHECONF:, everything else empty.
    riv5_cc_cursor cur = nullptr;
    // The first record of the scan is the general entry, whose server name has only the fixed
    // component and the key. An entry about a principal would not compare equal to the text below.
    ASSERT_EQ(riv5_cc_start_seq_get(ctx_, cc, &cur), 0);
    riv5_creds c;
    ASSERT_EQ(riv5_cc_next_cred(ctx_, cc, &cur, &c), 0);
    EXPECT_TRUE(riv5_is_config_principal(ctx_, c.server));
    char *text = nullptr;
    riv5_unparse_name(ctx_, c.server, &text);
    EXPECT_STREQ(text, "riv5_ccache_conf_data/pa_type@X-CACHECONF:");
    riv5_free_unparsed_name(ctx_, text);
    EXPECT_EQ(c.times.endtime, 0);
    EXPECT_EQ(c.keyblock.length, 0u);
    riv5_free_cred_contents(ctx_, &c);
    riv5_cc_end_seq_get(ctx_, cc, &cur);

    // Null data means delete, and the lookup afterwards has to fail with RIV5_CC_NOTFOUND.
    ASSERT_EQ(riv5_cc_set_config(ctx_, cc, nullptr, "pa_type", nullptr), 0);  // removes
    EXPECT_EQ(riv5_cc_get_config(ctx_, cc, nullptr, "pa_type", &got), RIV5_CC_NOTFOUND);
    riv5_free_principal(ctx_, about);
    riv5_cc_close(ctx_, cc);
}

TEST_F(Cache, MemoryCaches) {
    riv5_ccache a = open("MEMORY:m1");
    riv5_ccache b = open("MEMORY:m1");
    riv5_principal p = nullptr;
    // Resolving a MEMORY name does not create the cache. Until it is initialised, reading,
    // clearing flags and storing all fail with the same code as for a missing file.
    EXPECT_EQ(riv5_cc_get_principal(ctx_, a, &p), RIV5_FCC_NOFILE);
    EXPECT_EQ(riv5_cc_set_flags(ctx_, a, 0), RIV5_FCC_NOFILE);
    riv5_creds c;
    make_cred(c, "alice@EXAMPLE.TEST", "a/b@EXAMPLE.TEST", 18, 10);
    EXPECT_EQ(riv5_cc_store_cred(ctx_, a, &c), RIV5_FCC_NOFILE);
    riv5_principal me = princ("alice@EXAMPLE.TEST");
    ASSERT_EQ(riv5_cc_initialize(ctx_, a, me), 0);
    ASSERT_EQ(riv5_cc_store_cred(ctx_, a, &c), 0);
    EXPECT_EQ(count(b), 1);  // the same cache through another handle
    // The stored copy is deep: changing the caller's record changes nothing.
    c.ticket.data[0] = 'X';
    riv5_creds out;
    // The altered record itself serves as the template. With no flags its ticket plays no part in
    // the match, so the lookup still succeeds and must return the original first letter.
    ASSERT_EQ(riv5_cc_retrieve_cred(ctx_, b, 0, &c, &out), 0);
    EXPECT_EQ(out.ticket.data[0], 'T');
    riv5_free_cred_contents(ctx_, &out);
    EXPECT_EQ(riv5_cc_destroy(ctx_, a), 0);
    // Destroying through one handle removes the contents for every handle of that name. The handle
    // b stays usable, now reports a missing cache, and still needs its own close.
    EXPECT_EQ(riv5_cc_get_principal(ctx_, b, &p), RIV5_FCC_NOFILE);
    riv5_cc_close(ctx_, b);

    riv5_ccache u = nullptr;
    ASSERT_EQ(riv5_cc_new_unique(ctx_, "MEMORY", nullptr, &u), 0);
    EXPECT_EQ(strlen(riv5_cc_get_name(ctx_, u)), 16u);
    EXPECT_EQ(riv5_cc_switch(ctx_, u), RIV5_CC_NOSUPP);
    riv5_cc_close(ctx_, u);
    ASSERT_EQ(riv5_cc_new_unique(ctx_, "FILE", nullptr, &u), 0);
    // For a FILE cache the name is the path, and the file already exists with mode 0600 to reserve
    // it. It has no principal until it is initialised, so the next call still reports
    // RIV5_FCC_NOFILE.
    EXPECT_EQ(riv5test::mode_of(riv5_cc_get_name(ctx_, u)), 0600u);
    EXPECT_EQ(riv5_cc_get_principal(ctx_, u, &p), RIV5_FCC_NOFILE);
    EXPECT_EQ(riv5_cc_switch(ctx_, u), RIV5_CC_NOSUPP);
    riv5_cc_destroy(ctx_, u);
    riv5_free_cred_contents(ctx_, &c);
    riv5_free_principal(ctx_, me);
}

TEST_F(Cache, DirCollection) {
    std::string coll = dir_.file("coll");
    std::string def = "DIR:" + coll;
    // Puts the default name straight into this context, so that riv5_cc_default works on the
    // collection without the environment. The slot takes over the strdup copy and releases it with
    // the given function.
    riv5int_ctx_set(ctx_, RIV5INT_SLOT_CCNAME, strdup(def.c_str()), [](riv5_context, void *p) { free(p); });
    EXPECT_TRUE(riv5_cc_support_switch(ctx_, "DIR"));
    EXPECT_FALSE(riv5_cc_support_switch(ctx_, "FILE"));

    riv5_cccol_cursor cur = nullptr;
    ASSERT_EQ(riv5_cccol_cursor_new(ctx_, &cur), 0);  // missing directory: an empty list
    riv5_ccache next = nullptr;
    // The end of the list is a success code with a null cache, so loops over a collection have to
    // test both.
    EXPECT_EQ(riv5_cccol_cursor_next(ctx_, cur, &next), 0);
    EXPECT_EQ(next, nullptr);
    riv5_cccol_cursor_free(ctx_, &cur);

    riv5_ccache first = nullptr;
    ASSERT_EQ(riv5_cc_default(ctx_, &first), 0);
    riv5_principal alice = princ("alice@EXAMPLE.TEST");
    riv5_principal bob = princ("bob@EXAMPLE.TEST");
    // The first initialise also creates the collection: the directory with mode 0700 and a primary
    // file that names tkt.
    ASSERT_EQ(riv5_cc_initialize(ctx_, first, alice), 0);
    EXPECT_EQ(riv5test::mode_of(coll), 0700u);
    EXPECT_EQ(riv5test::slurp(coll + "/primary"), "tkt\n");
    EXPECT_EQ(std::string(riv5_cc_get_name(ctx_, first)), ":" + coll + "/tkt");

    riv5_ccache second = nullptr;
    ASSERT_EQ(riv5_cc_new_unique(ctx_, "DIR", nullptr, &second), 0);
    ASSERT_EQ(riv5_cc_initialize(ctx_, second, bob), 0);
    EXPECT_EQ(riv5test::slurp(coll + "/primary"), "tkt\n");  // new-unique leaves the primary alone

    riv5_ccache found = nullptr;
    ASSERT_EQ(riv5_cc_cache_match(ctx_, bob, &found), 0);
    EXPECT_STREQ(riv5_cc_get_name(ctx_, found), riv5_cc_get_name(ctx_, second));
    riv5_cc_close(ctx_, found);
    riv5_principal carol = princ("carol@EXAMPLE.TEST");
    EXPECT_EQ(riv5_cc_cache_match(ctx_, carol, &found), RIV5_CC_NOTFOUND);

    ASSERT_EQ(riv5_cc_switch(ctx_, second), 0);
    // The name is a colon, the directory, a slash and the file name, so skipping the length of
    // coll plus 2 leaves the file name. With /t/coll, which has 7 characters, :/t/coll/tktX is cut
    // at index 9 and gives tktX.
    std::string second_file = std::string(riv5_cc_get_name(ctx_, second)).substr(coll.size() + 2);
    EXPECT_EQ(riv5test::slurp(coll + "/primary"), second_file + "\n");
    riv5_ccache now = nullptr;
    // The default name is still the collection, but it is resolved again through the primary file,
    // so it now leads to bob's cache.
    ASSERT_EQ(riv5_cc_default(ctx_, &now), 0);
    riv5_principal p = nullptr;
    ASSERT_EQ(riv5_cc_get_principal(ctx_, now, &p), 0);
    EXPECT_TRUE(riv5_principal_compare(ctx_, p, bob));
    riv5_free_principal(ctx_, p);
    riv5_cc_close(ctx_, now);

    // The cursor lists the primary first, then the others by name.
    std::vector<std::string> seen;
    ASSERT_EQ(riv5_cccol_cursor_new(ctx_, &cur), 0);
    while (riv5_cccol_cursor_next(ctx_, cur, &next) == 0 && next != nullptr) {
        seen.push_back(riv5_cc_get_name(ctx_, next));
        riv5_cc_close(ctx_, next);
    }
    riv5_cccol_cursor_free(ctx_, &cur);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], riv5_cc_get_name(ctx_, second));
    EXPECT_EQ(seen[1], ":" + coll + "/tkt");

    // A damaged primary file names "tkt".
    std::ofstream(coll + "/primary") << "../etc/passwd\n";
    ASSERT_EQ(riv5_cc_default(ctx_, &now), 0);
    EXPECT_EQ(std::string(riv5_cc_get_name(ctx_, now)), ":" + coll + "/tkt");
    riv5_cc_close(ctx_, now);

    riv5_cc_close(ctx_, first);
    riv5_cc_close(ctx_, second);
    riv5_free_principal(ctx_, alice);
    riv5_free_principal(ctx_, bob);
    riv5_free_principal(ctx_, carol);
}

TEST_F(Cache, TwoProcessesStoringLoseNothing) {
    std::string path = dir_.file("shared");
    riv5_ccache cc = init_file(path);
    // Closed before the fork so that the children inherit no open handle and each one works
    // through its own context.
    riv5_cc_close(ctx_, cc);
    const int per_child = 40;
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; k++) {
        pid_t pid = fork();
        if (pid == 0) {
            riv5_context c2 = nullptr;
            if (riv5_init_context(&c2) != 0)
                _exit(1);
            riv5_ccache h = nullptr;
            riv5_cc_resolve(c2, ("FILE:" + path).c_str(), &h);
            for (int i = 0; i < per_child; i++) {
                riv5_creds c;
                memset(&c, 0, sizeof(c));
                // The child number and the counter make every server name unique, from svc0/n0 to
                // svc1/n39.
                std::string server = "svc" + std::to_string(k) + "/n" + std::to_string(i) + "@EXAMPLE.TEST";
                riv5_parse_name(c2, "alice@EXAMPLE.TEST", &c.client);
                riv5_parse_name(c2, server.c_str(), &c.server);
                c.ticket.length = 3;
                c.ticket.data = strdup("abc");
                if (riv5_cc_store_cred(c2, h, &c) != 0)
                    _exit(2);
                riv5_free_cred_contents(c2, &c);
            }
            riv5_cc_close(c2, h);
            riv5_free_context(c2);
            // Leaves with _exit so that the child does not run the exit handlers or flush the
            // buffered output it copied from the test process.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        // WIFEXITED has to be tested first, because the exit status means nothing for a child
        // killed by a signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    cc = open("FILE:" + path);
    // Two writers with 40 records each must give 80. A lower count would mean that one process
    // overwrote or cut off a record of the other.
    EXPECT_EQ(count(cc), 2 * per_child);
    riv5_cc_close(ctx_, cc);
}

TEST_F(Cache, KdcTimeOffsetTravelsWithTheFile) {
    std::string path = dir_.file("cc");
    // The offset has to be in the context before the cache is initialised, since that is when the
    // file header is written.
    ASSERT_EQ(riv5int_set_kdc_offset(ctx_, 77, 5), 0);
    riv5_ccache cc = init_file(path);
    riv5_cc_close(ctx_, cc);
    std::string bytes = riv5test::slurp(path);
    // After the version come a header length of 12, tag 1, a field length of 8, and then 77
    // seconds (0x4d) and 5 microseconds as 32-bit numbers. Tag and length take 4 bytes and the
    // values 8, which makes the 12.
    EXPECT_EQ(bytes.substr(0, 16), std::string("\x05\x04\x00\x0c\x00\x01\x00\x08\x00\x00\x00\x4d\x00\x00\x00\x05", 16));

    riv5_context fresh = nullptr;
    ASSERT_EQ(riv5_init_context(&fresh), 0);
    riv5_ccache again = nullptr;
    ASSERT_EQ(riv5_cc_resolve(fresh, ("FILE:" + path).c_str(), &again), 0);
    riv5_principal p = nullptr;
    // Reading the principal makes the new context parse the file header, and that is how the
    // offset reaches it. The values are fetched only afterwards.
    ASSERT_EQ(riv5_cc_get_principal(fresh, again, &p), 0);
    riv5_free_principal(fresh, p);
    riv5_timestamp sec = 0;
    riv5_int32 usec = 0;
    riv5_boolean valid = FALSE;
    ASSERT_EQ(riv5int_get_kdc_offset(fresh, &sec, &usec, &valid), 0);
    EXPECT_TRUE(valid);
    EXPECT_EQ(sec, 77);
    EXPECT_EQ(usec, 5);
    riv5_cc_close(fresh, again);
    riv5_free_context(fresh);
}

TEST_F(Cache, OlderFileVersionsKeepTheirFormatWhenChanged) {
    for (int version = 1; version <= 3; version++) {
        SCOPED_TRACE(version);
        // A cache of an older version, written by hand in that version's byte order.
        std::string path = dir_.file("old" + std::to_string(version));
        std::string file("\x05", 1);
        file.push_back(static_cast<char>(version));
        // Versions 1 and 2 use the byte order of the host, and version 3 is always big-endian. The
        // htonl comparison is true only on a big-endian host.
        bool big = version >= 3 || htonl(1) == 1;
        auto u32 = [&](uint32_t v) {
            // For 0x01020304 the big-endian shifts 24, 16, 8 and 0 write 1, 2, 3, 4, and the
            // little-endian shifts 0, 8, 16 and 24 write 4, 3, 2, 1.
            for (int i = 0; i < 4; i++)
                file.push_back(static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i)));
        };
        auto data = [&](const std::string &s) {
            u32(static_cast<uint32_t>(s.size()));
            file += s;
        };
        if (version == 1) {
            // Version 1 stores no name type and counts the realm as a component, so alice with her
            // realm gives 2. The later versions write type 1 and then a count of 1.
            u32(2);
        } else {
            u32(1);
            u32(1);
        }
        data("EXAMPLE.TEST");
        data("alice");
        // The temporary stream is closed at the end of this statement, so all bytes are in the
        // file before the library opens it.
        std::ofstream(path, std::ios::binary) << file;
        chmod(path.c_str(), 0600);
        riv5_ccache cc = open("FILE:" + path);
        store(cc, "alice@EXAMPLE.TEST", "a/b@EXAMPLE.TEST", 18, 5000);
        store(cc, "alice@EXAMPLE.TEST", "c/d@EXAMPLE.TEST", 17, 6000);
        EXPECT_EQ(count(cc), 2);
        riv5_creds m;
        memset(&m, 0, sizeof(m));
        m.client = princ("alice@EXAMPLE.TEST");
        m.server = princ("a/b@EXAMPLE.TEST");
        EXPECT_EQ(riv5_cc_remove_cred(ctx_, cc, 0, &m), 0);
        riv5_free_cred_contents(ctx_, &m);
        EXPECT_EQ(count(cc), 1);
        // The second byte is the version number. It must survive two appends and a removal, so no
        // change may convert the file to the current format.
        EXPECT_EQ(riv5test::slurp(path)[1], static_cast<char>(version));
        riv5_principal p = nullptr;
        ASSERT_EQ(riv5_cc_get_principal(ctx_, cc, &p), 0);
        // With no type in the file, a version 1 principal reads back as type 0.
        EXPECT_EQ(p->type, version == 1 ? 0 : 1);
        riv5_free_principal(ctx_, p);
        riv5_cc_close(ctx_, cc);
    }
}

namespace {
// Supplies default names through the configuration, with tokens the library has to expand. The
// helpers of Cache stay available.
class ConfiguredDefaults : public Cache {
protected:
    std::string extra_conf() override {
        return "\tdefault_ccache_name = DIR:%{TEMP}/cc_%{euid}\n"
               "\tdefault_keytab_name = WRFILE:/srv/%{uid}.keytab\n"
               "\tdefault_client_keytab_name = MEMORY:client\n";
    }
};
class BadToken : public Cache {
protected:
    std::string extra_conf() override { return "\tdefault_ccache_name = FILE:/tmp/%{nonsense}\n"; }
};
}  // namespace

TEST_F(ConfiguredDefaults, ConfigurationNamesWithTokens) {
    // The %{TEMP} token takes its value from TMPDIR, so the variable is set before the context
    // exists and the expected path starts with /var/tmp.
    setenv("TMPDIR", "/var/tmp", 1);
    riv5_context c2 = nullptr;
    ASSERT_EQ(riv5_init_context(&c2), 0);
    EXPECT_EQ(std::string(riv5_cc_default_name(c2)), "DIR:/var/tmp/cc_" + std::to_string(geteuid()));
    char buf[256];
    ASSERT_EQ(riv5_kt_default_name(c2, buf, sizeof(buf)), 0);
    // This token is the real user id, while the cache name above uses the effective one. The two
    // can differ in a set-user-ID process.
    EXPECT_EQ(std::string(buf), "WRFILE:/srv/" + std::to_string(getuid()) + ".keytab");
    riv5_keytab kt = nullptr;
    ASSERT_EQ(riv5_kt_client_default(c2, &kt), 0);
    EXPECT_STREQ(riv5_kt_get_type(c2, kt), "MEMORY");
    riv5_kt_close(c2, kt);
    // The environment wins over the configuration.
    setenv("RIV5CCNAME", "FILE:/tmp/from-env", 1);
    riv5_context c3 = nullptr;
    ASSERT_EQ(riv5_init_context(&c3), 0);
    EXPECT_STREQ(riv5_cc_default_name(c3), "FILE:/tmp/from-env");
    unsetenv("RIV5CCNAME");
    unsetenv("TMPDIR");
    riv5_free_context(c3);
    riv5_free_context(c2);
}

TEST_F(BadToken, UnknownTokenMakesNoName) {
    // An unknown token yields no name at all, neither a path with the token left in nor the
    // built-in default, and riv5_cc_default fails as a result.
    EXPECT_EQ(riv5_cc_default_name(ctx_), nullptr);
    riv5_ccache cc = nullptr;
    EXPECT_NE(riv5_cc_default(ctx_, &cc), 0);
    EXPECT_EQ(cc, nullptr);
}

TEST_F(Cache, FileOverTheSizeLimitIsRefused) {
    std::string path = dir_.file("huge");
    riv5_ccache cc = init_file(path);
    // The limit is 64 MiB, or 67108864 bytes, and this is one byte more. The start of the file is
    // still the valid header written by init_file(), so the refusal comes from the size.
    ASSERT_EQ(truncate(path.c_str(), (64 << 20) + 1), 0);  // sparse: costs no disk
    riv5_principal p = nullptr;
    EXPECT_EQ(riv5_cc_get_principal(ctx_, cc, &p), RIV5_CC_FORMAT);
    riv5_creds c;
    make_cred(c, "alice@EXAMPLE.TEST", "a/b@EXAMPLE.TEST", 18, 10);
    // Storing has to refuse the file as well, not just reading.
    EXPECT_EQ(riv5_cc_store_cred(ctx_, cc, &c), RIV5_CC_FORMAT);
    riv5_free_cred_contents(ctx_, &c);
    riv5_cc_close(ctx_, cc);
}
