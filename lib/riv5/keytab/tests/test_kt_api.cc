// Keytabs through the library: names and the registry, entry lookup, removal, modes, concurrent
// writers, MEMORY and SRVTAB keytabs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <riv5int/keytab.h>

#include "../../ccache/tests/helpers.hpp"

using riv5test::Env;

namespace {

// Drives the keytab types through the library's keytab calls, on files under dir_ and on named
// memory lists. The fixture's add gives an entry a key of one repeated byte, so a test can tell
// which entry came back or search the file for it; scan reduces a keytab to its version and
// enctype pairs in order. Some tests write or damage file bytes by hand to reach forms that adding
// entries does not produce. NamesAndRegistry registers extra types for the whole process, so its
// unknown-type cases have to come first.
class Keytab : public Env {
protected:
    riv5_keytab open(const std::string &name) {
        riv5_keytab kt = nullptr;
        EXPECT_EQ(riv5_kt_resolve(ctx_, name.c_str(), &kt), 0) << name;
        return kt;
    }
    riv5_error_code add(riv5_keytab kt, const char *who, riv5_kvno vno, riv5_enctype enctype, uint8_t fill) {
        riv5_keytab_entry e;
        memset(&e, 0, sizeof(e));
        e.principal = princ(who);
        e.vno = vno;
        e.timestamp = 1700000000;
        e.key.enctype = enctype;
        e.key.length = 16;
        e.key.contents = static_cast<riv5_octet *>(malloc(16));
        memset(e.key.contents, fill, 16);
        riv5_error_code rc = riv5_kt_add_entry(ctx_, kt, &e);
        // The keytab has its own copy by now, so the local principal and key can go.
        riv5_kt_free_entry(ctx_, &e);
        return rc;
    }
    std::vector<std::pair<riv5_kvno, riv5_enctype>> scan(riv5_keytab kt, riv5_error_code *end = nullptr) {
        std::vector<std::pair<riv5_kvno, riv5_enctype>> out;
        riv5_kt_cursor cur = nullptr;
        riv5_error_code rc = riv5_kt_start_seq_get(ctx_, kt, &cur);
        // A failed start leaves no cursor to end. Its code goes out through end, where a complete
        // scan reports RIV5_KT_END.
        if (rc != 0) {
            if (end)
                *end = rc;
            return out;
        }
        riv5_keytab_entry e;
        while ((rc = riv5_kt_next_entry(ctx_, kt, &e, &cur)) == 0) {
            out.emplace_back(e.vno, e.key.enctype);
            riv5_kt_free_entry(ctx_, &e);
        }
        if (end)
            *end = rc;
        riv5_kt_end_seq_get(ctx_, kt, &cur);
        return out;
    }
};

// A type with only resolve and get, as the database keytab has.
extern const riv5_kt_ops kdb_like;
// Hands out one static handle whatever name is asked for, with kdb_like as its operations. Nothing
// is allocated, and the test does not close it, as kdb_like has no close operation.
riv5_error_code fake_resolve(riv5_context, const char *, riv5_keytab *out) {
    static _riv5_kt kt;
    kt.ops = &kdb_like;
    *out = &kt;
    return 0;
}
const riv5_kt_ops fake_ops = {0, "FAKE", fake_resolve, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr};
// Same name as fake_ops but another address, which lets the test tell a repeated registration from
// a clash.
const riv5_kt_ops fake_ops2 = {0, "FAKE", fake_resolve, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr};
const riv5_kt_ops kdb_like = {0, "KDB", fake_resolve, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr};

}  // namespace

TEST_F(Keytab, NamesAndRegistry) {
    struct Case {
        std::string name;
        riv5_error_code rc;
        const char *type;
        std::string full;
    };
    // A name without a colon is a FILE path even when it starts with a type name, as KDBbackup.kt
    // does. KDB: is unknown here because that type is registered only further down.
    std::vector<Case> cases = {
        {"FILE:/tmp/kt", 0, "FILE", "FILE:/tmp/kt"},
        {"WRFILE:/tmp/kt", 0, "WRFILE", "WRFILE:/tmp/kt"},
        {"/tmp/kt", 0, "FILE", "FILE:/tmp/kt"},
        {"KDBbackup.kt", 0, "FILE", "FILE:KDBbackup.kt"},
        {"SRVTAB:/etc/srvtab", 0, "SRVTAB", "SRVTAB:/etc/srvtab"},
        {"MEMORY:x", 0, "MEMORY", "MEMORY:x"},
        {"FILE:", RIV5_KT_BADNAME, nullptr, ""},
        {"NOPE:x", RIV5_KT_UNKNOWN_TYPE, nullptr, ""},
        {"KDB:", RIV5_KT_UNKNOWN_TYPE, nullptr, ""},
    };
    for (const auto &c : cases) {
        riv5_keytab kt = nullptr;
        EXPECT_EQ(riv5_kt_resolve(ctx_, c.name.c_str(), &kt), c.rc) << c.name;
        if (c.rc != 0)
            continue;
        EXPECT_STREQ(riv5_kt_get_type(ctx_, kt), c.type);
        char buf[1024];
        ASSERT_EQ(riv5_kt_get_name(ctx_, kt, buf, sizeof(buf)), 0);
        EXPECT_EQ(std::string(buf), c.full);
        // One byte short on purpose: FILE:/tmp/kt has 12 characters and needs 13 with the
        // terminating zero.
        EXPECT_EQ(riv5_kt_get_name(ctx_, kt, buf, static_cast<unsigned int>(c.full.size())), RIV5_KT_NAME_TOOLONG);
        riv5_kt_close(ctx_, kt);
    }
    EXPECT_EQ(riv5_kt_register(ctx_, &fake_ops), 0);
    // Registering the same table again succeeds; a different table under that name is refused.
    EXPECT_EQ(riv5_kt_register(ctx_, &fake_ops), 0);
    EXPECT_EQ(riv5_kt_register(ctx_, &fake_ops2), RIV5_KT_TYPE_EXISTS);
    EXPECT_EQ(riv5_kt_register(ctx_, &kdb_like), 0);
    // A type registered once is seen from every context; an empty KDB residual is allowed.
    riv5_context other = nullptr;
    ASSERT_EQ(riv5_init_context(&other), 0);
    riv5_keytab kt = nullptr;
    EXPECT_EQ(riv5_kt_resolve(other, "KDB:", &kt), 0);
    riv5_keytab_entry e;
    memset(&e, 0, sizeof(e));
    riv5_principal p = princ("a@EXAMPLE.TEST");
    riv5_kt_cursor cur = nullptr;
    EXPECT_EQ(riv5_kt_start_seq_get(other, kt, &cur), EOPNOTSUPP);
    // The null principal is noticed before the missing add operation, so EINVAL comes first, and
    // RIV5_KT_NOWRITE only once a principal is set.
    EXPECT_EQ(riv5_kt_add_entry(other, kt, &e), EINVAL);
    e.principal = p;
    EXPECT_EQ(riv5_kt_add_entry(other, kt, &e), RIV5_KT_NOWRITE);
    EXPECT_EQ(riv5_kt_remove_entry(other, kt, &e), RIV5_KT_NOWRITE);
    riv5_free_principal(ctx_, p);
    EXPECT_EQ(riv5_kt_resolve(other, "FAKE:x", &kt), 0);
    riv5_free_context(other);
}

TEST_F(Keytab, DefaultNames) {
    char buf[1024];
    ASSERT_EQ(riv5_kt_default_name(ctx_, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "FILE:/etc/riv5.keytab");
    EXPECT_EQ(riv5_kt_default_name(ctx_, buf, 5), RIV5_KT_NAME_TOOLONG);
    setenv("RIV5_KTNAME", "WRFILE:/tmp/from-env", 1);
    ASSERT_EQ(riv5_kt_default_name(ctx_, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "WRFILE:/tmp/from-env");
    riv5_context secure = nullptr;
    // A secure context must ignore the environment variable that the plain one has just followed.
    ASSERT_EQ(riv5_init_secure_context(&secure), 0);
    ASSERT_EQ(riv5_kt_default_name(secure, buf, sizeof(buf)), 0);
    EXPECT_STRNE(buf, "WRFILE:/tmp/from-env");
    riv5_free_context(secure);
    // Cleared here so that the setting does not reach other tests in this process.
    unsetenv("RIV5_KTNAME");
    riv5_keytab kt = nullptr;
    ASSERT_EQ(riv5_kt_client_default(ctx_, &kt), 0);
    ASSERT_EQ(riv5_kt_get_name(ctx_, kt, buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), "FILE:/var/lib/riv5/user/" + std::to_string(geteuid()) + "/client.keytab");
    riv5_kt_close(ctx_, kt);
}

TEST_F(Keytab, GetEntryRules) {
    // The same rules hold for both types, as they share get_selected; the FILE run also passes
    // through encoding and decoding.
    for (const char *prefix : {"FILE:", "MEMORY:"}) {
        SCOPED_TRACE(prefix);
        std::string name = std::string(prefix) + dir_.file("kt-get");
        riv5_keytab kt = open(name);
        riv5_keytab_entry e;
        riv5_principal host = princ("host/h@EXAMPLE.TEST");
        // Resolving does not create the file, so a lookup before the first add gives ENOENT. A
        // MEMORY list exists from resolve on, hence the condition.
        if (std::string(prefix) == "FILE:") {
            EXPECT_EQ(riv5_kt_get_entry(ctx_, kt, host, 0, 0, &e), ENOENT);
        }
        // The last argument marks the entry: fills 1 to 6 in order of adding, which the table
        // below uses to name the entry it expects.
        ASSERT_EQ(add(kt, "host/h@EXAMPLE.TEST", 3, 18, 1), 0);
        ASSERT_EQ(add(kt, "host/h@EXAMPLE.TEST", 3, 17, 2), 0);
        ASSERT_EQ(add(kt, "host/h@EXAMPLE.TEST", 5, 17, 3), 0);
        ASSERT_EQ(add(kt, "host/h@EXAMPLE.TEST", 5, 17, 4), 0);  // duplicate: the first wins
        ASSERT_EQ(add(kt, "host/other@EXAMPLE.TEST", 9, 18, 5), 0);
        ASSERT_EQ(add(kt, "host/h@EXAMPLE.TEST", 300, 20, 6), 0);
        struct Case {
            const char *what;
            riv5_kvno vno;
            riv5_enctype enctype;
            riv5_error_code rc;
            uint8_t fill;
        };
        // Without a version the highest wins: 300 for any type (fill 6), and 5 for type 17, where
        // fills 3 and 4 tie and the earlier is taken. Version 3 of any type takes the first added,
        // fill 1. Version 44 is 300 modulo 256 and must miss, because these entries store the full
        // version.
        std::vector<Case> cases = {
            {"highest of any type", 0, 0, 0, 6},
            {"highest of 17", 0, 17, 0, 3},
            {"exact version and type", 3, 17, 0, 2},
            {"first in order for the version", 3, 0, 0, 1},
            {"missing version", 4, 0, RIV5_KT_NOTFOUND, 0},
            {"missing type", 0, 19, RIV5_KT_NOTFOUND, 0},
            {"32-bit version", 300, 20, 0, 6},
            {"32-bit version not taken modulo 256", 44, 20, RIV5_KT_NOTFOUND, 0},
        };
        for (const auto &c : cases) {
            riv5_error_code rc = riv5_kt_get_entry(ctx_, kt, host, c.vno, c.enctype, &e);
            EXPECT_EQ(rc, c.rc) << c.what;
            if (rc == 0) {
                EXPECT_EQ(e.key.contents[0], c.fill) << c.what;
                EXPECT_TRUE(riv5_principal_compare(ctx_, e.principal, host));
                riv5_kt_free_entry(ctx_, &e);
                EXPECT_EQ(e.key.contents, nullptr);
            }
        }
        riv5_principal nobody = princ("nobody@EXAMPLE.TEST");
        EXPECT_EQ(riv5_kt_get_entry(ctx_, kt, nobody, 0, 0, &e), RIV5_KT_NOTFOUND);
        riv5_free_principal(ctx_, nobody);
        riv5_free_principal(ctx_, host);
        riv5_kt_close(ctx_, kt);
    }
}

TEST_F(Keytab, EightBitVersionsMatchModulo256) {
    // A version-2 record written without the 32-bit version field.
    std::string path = dir_.file("kt8");
    std::string rec;
    auto u16 = [&](uint16_t v) { rec.push_back(char(v >> 8)), rec.push_back(char(v)); };
    auto u32 = [&](uint32_t v) { for (int i = 3; i >= 0; i--) rec.push_back(char(v >> (8 * i))); };
    u16(1);
    // Strings follow their 16-bit length: 12 for EXAMPLE.TEST, 3 for svc and 2 for the key kk.
    u16(12);
    rec += "EXAMPLE.TEST";
    u16(3);
    rec += "svc";
    u32(1);
    u32(0);
    rec.push_back(char(4));  // 8-bit version 4
    u16(18);
    u16(2);
    // The record ends with the key. With no 32-bit version after it, the reader has only the 8-bit
    // 4.
    rec += "kk";
    std::string file("\x05\x02", 2);
    // The record comes to 36 bytes, so its length prefix is 00 00 00 24 in hexadecimal.
    uint32_t n = static_cast<uint32_t>(rec.size());
    for (int i = 3; i >= 0; i--)
        file.push_back(char(n >> (8 * i)));
    file += rec;
    std::ofstream(path, std::ios::binary) << file;
    riv5_keytab kt = open("FILE:" + path);
    riv5_principal svc = princ("svc@EXAMPLE.TEST");
    riv5_keytab_entry e;
    // 260 modulo 256 is 4, so the entry is found, and it reports its stored 4 rather than the 260
    // asked for.
    ASSERT_EQ(riv5_kt_get_entry(ctx_, kt, svc, 260, 18, &e), 0);
    EXPECT_EQ(e.vno, 4u);
    riv5_kt_free_entry(ctx_, &e);
    EXPECT_EQ(riv5_kt_get_entry(ctx_, kt, svc, 5, 18, &e), RIV5_KT_NOTFOUND);
    riv5_free_principal(ctx_, svc);
    riv5_kt_close(ctx_, kt);
}

TEST_F(Keytab, RemoveZeroesTheRecord) {
    // With the mask at 0 the mode check below sees exactly what the library asked for; a strict
    // mask could hide a mode that is too wide.
    umask(0);
    std::string path = dir_.file("kt");
    riv5_keytab kt = open("WRFILE:" + path);
    ASSERT_EQ(add(kt, "host/h@EXAMPLE.TEST", 1, 18, 0xAA), 0);
    EXPECT_EQ(riv5test::mode_of(path), 0600u);
    umask(022);
    ASSERT_EQ(add(kt, "host/h@EXAMPLE.TEST", 2, 18, 0xBB), 0);
    ASSERT_EQ(add(kt, "host/h@EXAMPLE.TEST", 3, 18, 0xCC), 0);
    EXPECT_EQ(riv5test::slurp(path).substr(0, 2), std::string("\x05\x02", 2));

    riv5_keytab_entry e;
    memset(&e, 0, sizeof(e));
    e.principal = princ("host/h@EXAMPLE.TEST");
    e.vno = 2;
    e.key.enctype = 18;
    ASSERT_EQ(riv5_kt_remove_entry(ctx_, kt, &e), 0);
    EXPECT_EQ(riv5_kt_remove_entry(ctx_, kt, &e), RIV5_KT_NOTFOUND);
    e.vno = 0;
    riv5_free_principal(ctx_, e.principal);

    std::string bytes = riv5test::slurp(path);
    // Key 0xBB must be gone from the bytes themselves, not just from scans, while its neighbour
    // 0xAA is untouched.
    EXPECT_EQ(bytes.find(std::string(16, '\xBB')), std::string::npos);
    EXPECT_NE(bytes.find(std::string(16, '\xAA')), std::string::npos);
    riv5_error_code end = 0;
    auto seen = scan(kt, &end);
    EXPECT_EQ(end, RIV5_KT_END);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 1u);
    EXPECT_EQ(seen[1].first, 3u);
    // Adding after a removal appends; the hole stays.
    ASSERT_EQ(add(kt, "host/h@EXAMPLE.TEST", 4, 18, 0xDD), 0);
    seen = scan(kt);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].first, 4u);
    riv5_kt_close(ctx_, kt);

    kt = open("FILE:" + dir_.file("absent"));
    scan(kt, &end);
    EXPECT_EQ(end, ENOENT);
    riv5_kt_close(ctx_, kt);
}

TEST_F(Keytab, RefusesSymbolicLinksAndKeepsTornTailsOut) {
    std::string victim = dir_.file("victim");
    std::ofstream(victim) << "precious";
    std::string link = dir_.file("link");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    riv5_keytab kt = open("WRFILE:" + link);
    // Only the failure matters here, not its code; the next check shows that the link's target was
    // not written.
    EXPECT_NE(add(kt, "a@EXAMPLE.TEST", 1, 18, 1), 0);
    EXPECT_EQ(riv5test::slurp(victim), "precious");
    riv5_kt_close(ctx_, kt);

    std::string path = dir_.file("kt");
    kt = open("FILE:" + path);
    ASSERT_EQ(add(kt, "a@EXAMPLE.TEST", 1, 18, 1), 0);
    // The size after one complete record, so that the cut below leaves 9 bytes of the second.
    struct stat st;
    stat(path.c_str(), &st);
    ASSERT_EQ(add(kt, "a@EXAMPLE.TEST", 2, 18, 1), 0);
    ASSERT_EQ(truncate(path.c_str(), st.st_size + 9), 0);
    EXPECT_EQ(scan(kt).size(), 1u);
    // This add must drop the 9 torn bytes before writing; left in front of the new record, they
    // would be read as the start of one.
    ASSERT_EQ(add(kt, "a@EXAMPLE.TEST", 3, 18, 1), 0);
    auto seen = scan(kt);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, 3u);
    riv5_kt_close(ctx_, kt);

    std::ofstream(dir_.file("v9"), std::ios::binary) << std::string("\x05\x09", 2);
    kt = open("FILE:" + dir_.file("v9"));
    riv5_error_code end = 0;
    scan(kt, &end);
    EXPECT_EQ(end, RIV5_KEYTAB_BADVNO);
    // An unknown version is refused for changes too, so nothing is appended in a format the file
    // does not use.
    EXPECT_EQ(add(kt, "a@EXAMPLE.TEST", 1, 18, 1), RIV5_KEYTAB_BADVNO);
    riv5_kt_close(ctx_, kt);
}

// Each child opens its own context and handle and adds 30 entries, racing for the header and for
// the appends. Reading under the exclusive lock keeps the two from picking the same offset; a lost
// update would leave fewer than 60 entries.
TEST_F(Keytab, TwoProcessesAddingKeepBothEntries) {
    std::string path = dir_.file("kt");
    const int per_child = 30;
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; k++) {
        pid_t pid = fork();
        if (pid == 0) {
            riv5_context c2 = nullptr;
            if (riv5_init_context(&c2) != 0)
                _exit(1);
            riv5_keytab kt = nullptr;
            riv5_kt_resolve(c2, ("FILE:" + path).c_str(), &kt);
            for (int i = 0; i < per_child; i++) {
                riv5_keytab_entry e;
                memset(&e, 0, sizeof(e));
                riv5_parse_name(c2, k ? "b@EXAMPLE.TEST" : "a@EXAMPLE.TEST", &e.principal);
                e.vno = static_cast<riv5_kvno>(i + 1);
                e.key.enctype = 18;
                e.key.length = 1;
                e.key.contents = static_cast<riv5_octet *>(malloc(1));
                e.key.contents[0] = 1;
                if (riv5_kt_add_entry(c2, kt, &e) != 0)
                    _exit(2);
                riv5_kt_free_entry(c2, &e);
            }
            riv5_kt_close(c2, kt);
            riv5_free_context(c2);
            // _exit skips the exit handlers and stream buffers copied from the parent at fork.
            // Codes 1 and 2 tell a failed context setup from a failed add.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    riv5_keytab kt = open("FILE:" + path);
    EXPECT_EQ(scan(kt).size(), 2u * per_child);
    riv5_kt_close(ctx_, kt);
}

TEST_F(Keytab, MemoryListLivesWithItsHandles) {
    riv5_keytab a = open("MEMORY:shared");
    riv5_keytab b = open("MEMORY:shared");
    ASSERT_EQ(add(a, "x@EXAMPLE.TEST", 1, 18, 1), 0);
    EXPECT_EQ(scan(b).size(), 1u);
    // b still counts as a handle, so the entry survives; once b closes too, the same name starts
    // empty.
    riv5_kt_close(ctx_, a);
    EXPECT_EQ(scan(b).size(), 1u);
    riv5_kt_close(ctx_, b);
    riv5_keytab c = open("MEMORY:shared");
    EXPECT_EQ(scan(c).size(), 0u);
    riv5_kt_close(ctx_, c);
}

TEST_F(Keytab, SrvtabIsReadOnly) {
    std::string path = dir_.file("srvtab");
    // The length 21 is explicit because the text holds zero bytes: 5 for rcmd, 3 for h1 and 13 for
    // EXAMPLE.TEST, terminators included. The version byte 7 and 8 key bytes follow.
    std::string file = std::string("rcmd\0h1\0EXAMPLE.TEST\0", 21) + char(7) + "12345678";
    std::ofstream(path, std::ios::binary) << file;
    riv5_keytab kt = open("SRVTAB:" + path);
    // The table says rcmd and h1; the lookup uses host/h1, the principal that decoding turns them
    // into.
    riv5_principal host = princ("host/h1@EXAMPLE.TEST");
    riv5_keytab_entry e;
    ASSERT_EQ(riv5_kt_get_entry(ctx_, kt, host, 0, 0, &e), 0);
    EXPECT_EQ(e.vno, 7u);
    EXPECT_EQ(e.key.enctype, 1);
    EXPECT_EQ(e.key.length, 8u);
    EXPECT_EQ(e.timestamp, 0);
    EXPECT_EQ(riv5_kt_add_entry(ctx_, kt, &e), RIV5_KT_NOWRITE);
    EXPECT_EQ(riv5_kt_remove_entry(ctx_, kt, &e), RIV5_KT_NOWRITE);
    riv5_kt_free_entry(ctx_, &e);
    riv5_free_principal(ctx_, host);
    EXPECT_EQ(scan(kt).size(), 1u);
    riv5_kt_close(ctx_, kt);
}

// The whole-file writer for descriptors the caller opened makes exactly the bytes the keytab
// type writes for the same entries, and the keytab type reads them back.
TEST_F(Keytab, WholeFileThroughADescriptor) {
    std::string by_type = dir_.file("by-type"), by_fd = dir_.file("by-fd");
    riv5_keytab kt = open("FILE:" + by_type);
    std::vector<riv5_keytab_entry> entries(2);
    for (size_t i = 0; i < entries.size(); i++) {
        auto &e = entries[i];
        e.principal = princ(i == 0 ? "K/M@EXAMPLE.TEST" : "svc/host@EXAMPLE.TEST");
        e.vno = static_cast<riv5_kvno>(300 + i);  // past the 8-bit version
        e.timestamp = 1700000000;
        e.key.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
        e.key.length = 32;
        e.key.contents = static_cast<riv5_octet *>(malloc(32));
        memset(e.key.contents, static_cast<int>(0x41 + i), 32);
        ASSERT_EQ(riv5_kt_add_entry(ctx_, kt, &e), 0);
    }
    riv5_kt_close(ctx_, kt);

    int fd = ::open(by_fd.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(riv5int_kt_write_fd(fd, entries.data(), entries.size()), 0);
    close(fd);
    EXPECT_EQ(riv5test::slurp(by_fd), riv5test::slurp(by_type));
    kt = open("FILE:" + by_fd);
    EXPECT_EQ(scan(kt), (std::vector<std::pair<riv5_kvno, riv5_enctype>>{
                            {300, ENCTYPE_AES256_CTS_HMAC_SHA1_96}, {301, ENCTYPE_AES256_CTS_HMAC_SHA1_96}}));
    riv5_kt_close(ctx_, kt);

    EXPECT_EQ(riv5int_kt_write_fd(-1, entries.data(), entries.size()), EINVAL);
    // This descriptor is valid, so it is the null array with a count of 1 that is refused, before
    // anything is written.
    EXPECT_EQ(riv5int_kt_write_fd(STDERR_FILENO, nullptr, 1), EINVAL);
    for (auto &e : entries)
        riv5_kt_free_entry(ctx_, &e);
}
