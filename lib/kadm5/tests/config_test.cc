// Configuration parameters, realm parameters and the KDC profile reader over fixture files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "riv5/kadm5_srv.h"

namespace {

// Checks how kadm5_get_config_params, riv5_read_realm_params and the riv5_aprof calls turn profile
// text into values. The fixture gives each test a temporary directory with a library configuration
// and a KDC profile, and two environment variables lead the library to them. A test rewrites the
// files it needs first and calls ctx() afterwards, since the context is created on that first call
// and then reused.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/kadm5cfgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        lib_ = dir_ + "/riv5.conf";
        kdc_ = dir_ + "/kdc.conf";
        write(lib_, "[libdefaults]\n default_realm = EX.ORG\n");
        write(kdc_, "");
        // The final 1 replaces a value already in the environment, so settings of the machine
        // running the test do not leak in.
        setenv("RIV5_CONFIG", lib_.c_str(), 1);
        setenv("RIV5_KDC_PROFILE", kdc_.c_str(), 1);
    }
    // The files go before the directory because rmdir refuses one that is not empty. The variables
    // are process-wide and would otherwise still be set for later tests.
    void TearDown() override {
        if (ctx_ != nullptr) riv5_free_context(ctx_);
        unlink(lib_.c_str());
        unlink(kdc_.c_str());
        rmdir(dir_.c_str());
        unsetenv("RIV5_CONFIG");
        unsetenv("RIV5_KDC_PROFILE");
    }
    // Replaces the whole file. The stream is flushed and closed when it goes out of scope, so the
    // text is complete before the library opens it.
    static void write(const std::string &path, const std::string &text) {
        std::ofstream f(path);
        f << text;
    }
    // Uses EXPECT_EQ because a fatal ASSERT only compiles in a function returning void.
    riv5_context ctx() {
        if (ctx_ == nullptr) {
            EXPECT_EQ(riv5_init_context(&ctx_), 0);
        }
        return ctx_;
    }
    std::string dir_, lib_, kdc_;
    riv5_context ctx_ = nullptr;
};

// No field is given and the realm has no section, so the values are built-in defaults or built
// from others: the stash path ends in the realm name and the log path is the database path plus
// ".ulog".
TEST_F(ConfigTest, ServerFormDefaults) {
    kadm5_config_params in{}, out{};
    ASSERT_EQ(kadm5_get_config_params(ctx(), 1, &in, &out), 0);
    EXPECT_STREQ(out.realm, "EX.ORG");
    EXPECT_STREQ(out.dbname, "/usr/local/var/ticketsrvd/principal");
    EXPECT_STREQ(out.mkey_name, "K/M");
    EXPECT_STREQ(out.stash_file, "/usr/local/var/ticketsrvd/stash.EX.ORG");
    EXPECT_STREQ(out.iprop_logfile, "/usr/local/var/ticketsrvd/principal.ulog");
    EXPECT_EQ(out.enctype, 18);
    EXPECT_EQ(out.max_life, 86400);
    EXPECT_EQ(out.max_rlife, 0);
    EXPECT_EQ(out.expiration, 0);
    EXPECT_EQ(out.flags, 0);
    EXPECT_EQ(out.admin_port, 749);
    EXPECT_EQ(out.kpasswd_port, 464);
    EXPECT_EQ(out.iprop_port, 2121);
    EXPECT_EQ(out.iprop_ulogsize, 1000u);
    EXPECT_EQ(out.iprop_poll_time, 120);
    EXPECT_EQ(out.iprop_resync_timeout, 300);
    EXPECT_FALSE(out.iprop_enabled);
    ASSERT_EQ(out.num_keysalts, 2);
    EXPECT_EQ(out.keysalts[0].ks_enctype, 18);
    EXPECT_EQ(out.keysalts[1].ks_enctype, 17);
    EXPECT_EQ(out.keysalts[0].ks_salttype, 0);
    // A clear mask bit tells the caller that a field has no value, which a zero or null in the
    // field alone would not.
    EXPECT_EQ(out.mask & KADM5_CONFIG_ACL_FILE, 0);
    EXPECT_EQ(out.mask & KADM5_CONFIG_DICT_FILE, 0);
    EXPECT_EQ(out.mask & KADM5_CONFIG_ADMIN_SERVER, 0);
    EXPECT_EQ(out.mask & KADM5_CONFIG_KVNO, 0);
    EXPECT_NE(out.mask & KADM5_CONFIG_REALM, 0);
    EXPECT_NE(out.mask & KADM5_CONFIG_STASH_FILE, 0);
    kadm5_free_config_params(ctx(), &out);
    EXPECT_EQ(out.realm, nullptr);
}

TEST_F(ConfigTest, KdcProfileWinsAndRelationsParse) {
    write(kdc_, "[realms]\n EX.ORG = {\n  max_life = 10h\n  acl_file = /k/acl\n"
                "  default_principal_flags = +requires_preauth, -allow_tix\n"
                "  supported_enctypes = aes128-cts-hmac-sha1-96:normal\n  iprop_enable = yes\n"
                "  database_name = /db/p\n }\n");
    write(lib_, "[libdefaults]\n default_realm = EX.ORG\n[realms]\n EX.ORG = {\n"
                "  max_life = 1h\n  admin_port = 7749\n  admin_server = adm.ex.org:8749\n }\n");
    kadm5_config_params out{};
    ASSERT_EQ(kadm5_get_config_params(ctx(), 1, nullptr, &out), 0);
    // The KDC profile's 10h gives 10 * 3600 = 36000; the library file's 1h would have given 3600.
    EXPECT_EQ(out.max_life, 36000);
    EXPECT_STREQ(out.acl_file, "/k/acl");
    // Both items end up as set bits, 0xc0 together: "-allow_tix" also sets one, because the stored
    // flag is a prohibition.
    EXPECT_EQ(out.flags, 0x80 | 0x40);
    // A configured list replaces the default pair of key types instead of adding to it.
    EXPECT_EQ(out.num_keysalts, 1);
    EXPECT_TRUE(out.iprop_enabled);
    // This relation stands only in the library file, so the two files are merged relation by
    // relation.
    EXPECT_EQ(out.admin_port, 7749);
    EXPECT_STREQ(out.iprop_logfile, "/db/p.ulog");
    EXPECT_EQ(out.admin_server, nullptr);  // never filled in the server form
    kadm5_free_config_params(ctx(), &out);

    // The client form reads the library configuration only, and only its five fields.
    kadm5_config_params cl{};
    ASSERT_EQ(kadm5_get_config_params(ctx(), 0, nullptr, &cl), 0);
    // Compared for equality, so one extra filled field fails the test. The kpasswd and iprop ports
    // have no relation here and still get their bits from defaults.
    EXPECT_EQ(cl.mask, KADM5_CONFIG_REALM | KADM5_CONFIG_ADMIN_PORT | KADM5_CONFIG_KPASSWD_PORT |
                           KADM5_CONFIG_IPROP_PORT | KADM5_CONFIG_ADMIN_SERVER);
    EXPECT_STREQ(cl.admin_server, "adm.ex.org:8749");
    EXPECT_EQ(cl.dbname, nullptr);
    kadm5_free_config_params(ctx(), &cl);
}

// The same structure is input and output, so given strings must be copied before the fields are
// overwritten. They point to arrays on the stack, which must not be passed to free.
TEST_F(ConfigTest, GivenFieldsAreKeptAndInputIsNeverFreed) {
    // The port stands under OTHER.ORG and not under the default realm, so reading 1464 shows that
    // the given realm selects the section.
    write(lib_, "[libdefaults]\n default_realm = EX.ORG\n[realms]\n OTHER.ORG = {\n kpasswd_port = 1464\n }\n");
    char realm[] = "OTHER.ORG", db[] = "/argv/db", stash[] = "/argv/stash";
    kadm5_config_params p{};
    p.mask = KADM5_CONFIG_REALM | KADM5_CONFIG_DBNAME | KADM5_CONFIG_STASH_FILE |
             KADM5_CONFIG_MKEY_FROM_KBD | KADM5_CONFIG_KVNO | KADM5_CONFIG_ENCTYPE;
    p.realm = realm;
    p.dbname = db;
    p.stash_file = stash;
    p.mkey_from_kbd = 1;
    p.kvno = 3;
    p.enctype = 17;
    ASSERT_EQ(kadm5_get_config_params(ctx(), 1, &p, &p), 0);
    // A different address with equal text means a fresh copy, which kadm5_free_config_params can
    // release without touching the caller's array.
    EXPECT_NE(p.realm, realm);
    EXPECT_STREQ(p.realm, "OTHER.ORG");
    EXPECT_STREQ(p.dbname, "/argv/db");
    EXPECT_NE(p.dbname, db);
    EXPECT_STREQ(p.stash_file, "/argv/stash");
    EXPECT_STREQ(p.iprop_logfile, "/argv/db.ulog");
    EXPECT_EQ(p.kpasswd_port, 1464);
    EXPECT_EQ(p.kvno, 3u);
    EXPECT_EQ(p.enctype, 17);
    EXPECT_EQ(p.mkey_from_kbd, 1);
    EXPECT_STREQ(realm, "OTHER.ORG");
    kadm5_free_config_params(ctx(), &p);
}

// One bad relation per round must fail the whole call with EINVAL and a message naming value,
// relation and realm, for example: invalid value "99999" for admin_port in realm EX.ORG.
TEST_F(ConfigTest, BadValuesAreRefused) {
    // 99999 does not fit a 16-bit port, and a log size of 0 is refused although it parses as a
    // number.
    struct Case {
        const char *relation;
        const char *value;
    } cases[] = {{"admin_port", "99999"}, {"kpasswd_port", "x"}, {"iprop_enable", "perhaps"},
                 {"max_life", "forever"}, {"default_principal_flags", "+allow_everything"},
                 {"master_key_type", "nosuchtype"}, {"iprop_ulogsize", "0"}};
    for (auto &c : cases) {
        write(lib_, std::string("[libdefaults]\n default_realm = EX.ORG\n[realms]\n EX.ORG = {\n ") +
                        c.relation + " = " + c.value + "\n }\n");
        // Each round needs its own context, as ctx() would hand back the one made for an earlier
        // file.
        riv5_context k = nullptr;
        ASSERT_EQ(riv5_init_context(&k), 0);
        kadm5_config_params out{};
        EXPECT_EQ(kadm5_get_config_params(k, 1, nullptr, &out), EINVAL) << c.relation;
        const char *m = riv5_get_error_message(k, EINVAL);
        // Copied because the library's text is released before the comparison.
        std::string msg = m;
        riv5_free_error_message(k, m);
        EXPECT_EQ(msg, std::string("invalid value \"") + c.value + "\" for " + c.relation +
                           " in realm EX.ORG");
        EXPECT_EQ(out.realm, nullptr);
        riv5_free_context(k);
    }
}

// A missing realm is no error: the call returns 0 and reports the gap through the clear bit and
// the null pointer.
TEST_F(ConfigTest, NoRealmLeavesTheBitClear) {
    write(lib_, "[libdefaults]\n");
    kadm5_config_params out{};
    ASSERT_EQ(kadm5_get_config_params(ctx(), 1, nullptr, &out), 0);
    EXPECT_EQ(out.mask & KADM5_CONFIG_REALM, 0);
    EXPECT_EQ(out.realm, nullptr);
    kadm5_free_config_params(ctx(), &out);
}

// The _valid flags separate an absent relation from one whose value is 0 or false:
// reject_bad_transit is present and false, while max_rlife is absent.
TEST_F(ConfigTest, RealmParametersArePresentOrAbsent) {
    write(kdc_, "[realms]\n EX.ORG = {\n  kdc_ports = 88,750\n  max_life = 2h\n"
                "  no_host_referral = a.org\n  no_host_referral = b.org\n  reject_bad_transit = false\n"
                "  restrict_anonymous_to_tgt = maybe\n }\n");
    riv5_realm_params *rp = nullptr;
    ASSERT_EQ(riv5_read_realm_params(ctx(), "EX.ORG", &rp), 0);
    EXPECT_STREQ(rp->realm_kdc_ports, "88,750");
    EXPECT_EQ(rp->realm_kdc_tcp_ports, nullptr);
    // Repeated relations are joined in file order with a single space.
    EXPECT_STREQ(rp->realm_no_referral, "a.org b.org");
    EXPECT_TRUE(rp->realm_max_life_valid);
    EXPECT_EQ(rp->realm_max_life, 7200);
    EXPECT_FALSE(rp->realm_max_rlife_valid);
    EXPECT_TRUE(rp->realm_reject_bad_transit_valid);
    EXPECT_FALSE(rp->realm_reject_bad_transit);
    // "maybe" is no boolean, yet the call succeeded: here an unreadable value counts as absent,
    // whereas kadm5_get_config_params refuses one.
    EXPECT_FALSE(rp->realm_restrict_anon_valid);
    EXPECT_FALSE(rp->realm_enctype_valid);
    riv5_free_realm_params(ctx(), rp);
}

TEST_F(ConfigTest, KdcProfileReader) {
    write(kdc_, "[kdcdefaults]\n kdc_ports = 88\n kdc_ports = 750\n kdc_max_dgram_reply_size = 4096\n"
                " restrict_anonymous_to_tgt = true\n bad_int = 12x\n");
    riv5_pointer a = nullptr;
    // The path does not exist, so success shows that the environment variable takes precedence
    // over it.
    ASSERT_EQ(riv5_aprof_init("/nonexistent", "RIV5_KDC_PROFILE", &a), 0);
    char *s = nullptr;
    ASSERT_EQ(riv5_aprof_get_string_all(a, "kdc_ports", &s), 0);
    EXPECT_STREQ(s, "88 750");
    free(s);
    // A relation is addressed by a null-terminated list of names, from the section down.
    const char *h1[] = {"kdcdefaults", "kdc_ports", nullptr};
    // With TRUE the last of the repeated values is returned, 750 and not 88.
    ASSERT_EQ(riv5_aprof_get_string(a, h1, TRUE, &s), 0);
    EXPECT_STREQ(s, "750");
    free(s);
    const char *h2[] = {"kdcdefaults", "kdc_max_dgram_reply_size", nullptr};
    riv5_int32 n = 0;
    ASSERT_EQ(riv5_aprof_get_int32(a, h2, FALSE, &n), 0);
    EXPECT_EQ(n, 4096);
    const char *h3[] = {"kdcdefaults", "bad_int", nullptr};
    // The whole text must be a number; "12x" is not read as 12.
    EXPECT_EQ(riv5_aprof_get_int32(a, h3, FALSE, &n), EINVAL);
    const char *h4[] = {"kdcdefaults", "restrict_anonymous_to_tgt", nullptr};
    riv5_boolean b = FALSE;
    ASSERT_EQ(riv5_aprof_get_boolean(a, h4, FALSE, &b), 0);
    EXPECT_TRUE(b);
    const char *h5[] = {"kdcdefaults", "absent", nullptr};
    // Cleared because s still holds a freed address; the null check below would otherwise prove
    // nothing.
    s = nullptr;
    EXPECT_NE(riv5_aprof_get_string(a, h5, FALSE, &s), 0);
    EXPECT_EQ(s, nullptr);
    riv5_aprof_finish(a);

    // With the variable gone the path argument is used, and the missing file gives ENOENT.
    unsetenv("RIV5_KDC_PROFILE");
    EXPECT_EQ(riv5_aprof_init("/nonexistent/kdc.conf", "RIV5_KDC_PROFILE", &a), ENOENT);
}

}  // namespace
