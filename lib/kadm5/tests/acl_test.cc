// Access-control file: parsing, decisions over rules x callers x targets x rights, and the
// restrictions a deciding rule imposes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "riv5/kadm5_srv.h"

namespace {

// Drives the access-control parser and its decisions through real files in a temporary directory
// made for each test. The fixture writes a small configuration and creates the context; load()
// then writes rule text and has it parsed, and check() turns names into principals and asks for a
// decision. A rule's restriction comes back through check() and is applied to a principal record
// by kadm5int_acl_impose_restrictions. Loaded rules persist until the next load, successful or
// not, replaces them, so a test loads its rules before it asks.
class AclTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/kadm5aclXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        conf_ = dir_ + "/riv5.conf";
        std::ofstream(conf_) << "[libdefaults]\n default_realm = EX.ORG\n";
        // Set before the context is created, so that the context starts from the temporary
        // configuration and its realm.
        setenv("RIV5_CONFIG", conf_.c_str(), 1);
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
        acl_ = dir_ + "/acl";
    }
    void TearDown() override {
        // Finishing the rules needs a live context, so it comes before the context is freed.
        kadm5int_acl_finish(ctx_);
        riv5_free_context(ctx_);
        unlink(acl_.c_str());
        unlink(conf_.c_str());
        // rmdir removes only an empty directory, hence the two unlinks before it.
        rmdir(dir_.c_str());
        unsetenv("RIV5_CONFIG");
    }
    riv5_error_code load(const std::string &text) {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before it is parsed. Opening it also truncates what an earlier load wrote.
        std::ofstream(acl_) << text;
        return kadm5int_acl_init(ctx_, acl_.c_str());
    }
    riv5_principal name(const char *s) {
        riv5_principal p = nullptr;
        EXPECT_EQ(riv5_parse_name(ctx_, s, &p), 0);
        return p;
    }
    int check(const char *caller, riv5_ui_4 right, const char *target, restriction_t **rp = nullptr) {
        riv5_principal c = name(caller);
        // A null target is passed on as null, which stands for a request that names no target.
        riv5_principal t = target != nullptr ? name(target) : nullptr;
        int r = kadm5int_acl_check_krb(ctx_, c, right, t, rp);
        riv5_free_principal(ctx_, c);
        riv5_free_principal(ctx_, t);
        return r;
    }
    std::string dir_, conf_, acl_;
    riv5_context ctx_ = nullptr;
};

TEST_F(AclTest, DecisionTable) {
    ASSERT_EQ(load("# comment\n"
                   "\n"
                   "bad/admin@EX.ORG  x\n"
                   "*/admin@EX.ORG    xC\n"
                   "joe@EX.ORG        i   */*@EX.ORG\n"
                   "joe@EX.ORG        c   joe@EX.ORG\n"
                   "*/ops@EX.ORG      mi  *1/*@EX.ORG\n"
                   "*/*@OTHER.ORG     l\n"
                   "svc/*@*           aD  host/*1@*2\n"
                   "kiprop/*@EX.ORG   p\n"
                   "Case@EX.ORG       i\n"),
              0);
    struct Case {
        const char *caller;
        riv5_ui_4 right;
        const char *target;
        int allowed;
    } cases[] = {
        {"bad/admin@EX.ORG", ACL_CHANGEPW, "x@EX.ORG", 1},      // first match decides
        {"root/admin@EX.ORG", ACL_ADD, "x@EX.ORG", 1},
        {"root/admin@EX.ORG", ACL_CHANGEPW, "x@EX.ORG", 0},     // denied by "C"
        {"root/admin@EX.ORG", ACL_IPROP, nullptr, 1},           // no target pattern: any target
        {"root/admin@OTHER.ORG", ACL_ADD, nullptr, 0},          // realm differs; *@OTHER gives l only
        {"root/admin@OTHER.ORG", ACL_LIST, nullptr, 1},
        {"joe@EX.ORG", ACL_INQUIRE, "a/b@EX.ORG", 1},
        {"joe@EX.ORG", ACL_INQUIRE, "a@EX.ORG", 0},             // component counts differ
        {"joe@EX.ORG", ACL_INQUIRE, nullptr, 0},                // a null target skips target rules
        {"joe@EX.ORG", ACL_CHANGEPW, "joe@EX.ORG", 1},          // the first rule's target does not match
        {"joe@EX.ORG", ACL_CHANGEPW, "a@EX.ORG", 0},
        {"amy/ops@EX.ORG", ACL_MODIFY, "amy/x@EX.ORG", 1},      // back-reference *1
        {"amy/ops@EX.ORG", ACL_MODIFY, "bob/x@EX.ORG", 0},
        {"svc/w1@EX.ORG", ACL_ADD, "host/w1@EX.ORG", 1},        // *1 component, *2 realm
        {"svc/w1@EX.ORG", ACL_ADD, "host/w1@OTHER.ORG", 0},
        {"svc/w1@EX.ORG", ACL_ADD, "host/w2@EX.ORG", 0},
        {"svc/w1@EX.ORG", ACL_DELETE, "host/w1@EX.ORG", 0},     // denied
        {"kiprop/r1.ex.org@EX.ORG", ACL_IPROP, nullptr, 1},
        {"kiprop/r1.ex.org@EX.ORG", ACL_INQUIRE, nullptr, 0},
        {"case@EX.ORG", ACL_INQUIRE, nullptr, 0},               // byte-exact
        {"Case@EX.ORG", ACL_INQUIRE, nullptr, 1},
        {"nobody@EX.ORG", ACL_INQUIRE, nullptr, 0},             // no rule
    };
    for (auto &c : cases)
        EXPECT_EQ(check(c.caller, c.right, c.target), c.allowed)
            << c.caller << " right " << c.right << " on " << (c.target ? c.target : "(none)");
}

TEST_F(AclTest, MalformedFilesLoadNothing) {
    struct Case {
        const char *text;
        int line;
    } cases[] = {
        {"a@EX.ORG q\n", 1},
        {"ok@EX.ORG i\nb@EX.ORG\n", 2},
        {"a@EX.ORG i *1@EX.ORG\n", 1},                       // back-reference beyond the wildcards
        {"a@EX.ORG i * -bogus\n", 1},
        {"a@EX.ORG i * -maxlife\n", 1},
        {"a@EX.ORG i * -maxlife forever\n", 1},
        {"a@EX.ORG i * +allow_everything\n", 1},
        {"\n\na@EX.ORG i @@@\n", 3},
    };
    for (auto &c : cases) {
        ASSERT_EQ(load("good@EX.ORG x\n"), 0);
        EXPECT_EQ(load(c.text), EINVAL) << c.text;
        const char *m = riv5_get_error_message(ctx_, EINVAL);
        EXPECT_EQ(std::string(m), acl_ + ": syntax error at line " + std::to_string(c.line)) << c.text;
        riv5_free_error_message(ctx_, m);
        // Nothing was loaded: the previous rules are gone as well.
        EXPECT_EQ(check("good@EX.ORG", ACL_ADD, nullptr), 0);
    }
    EXPECT_EQ(kadm5int_acl_init(ctx_, "/nonexistent/acl"), ENOENT);
    // A directory in the file's place is no empty rule list.
    EXPECT_EQ(kadm5int_acl_init(ctx_, "/"), EISDIR);
    // An overlong line.
    EXPECT_EQ(load("a@EX.ORG i " + std::string(5000, 'x') + "\n"), EINVAL);
}

TEST_F(AclTest, RestrictionsAndEscapes) {
    ASSERT_EQ(load("help@EX.ORG am * -policy temp -expire 1d -maxlife 2h +requires_preauth -allow_tix\n"
                   "clr@EX.ORG a * -clearpolicy -pwexpire 3600 -maxrenewlife 1h\n"
                   "sp\\ ace@EX.ORG i\n"),
              0);
    restriction_t *r = nullptr;
    ASSERT_EQ(check("help@EX.ORG", ACL_ADD, "n@EX.ORG", &r), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->policy, "temp");
    // Both flags land in the required set: +requires_preauth adds 0x80, and -allow_tix also sets a
    // bit, 0x40, because that attribute is stored as a prohibition. Nothing is left to forbid.
    EXPECT_EQ(r->require_attrs, 0x80 | 0x40);
    EXPECT_EQ(r->forbid_attrs, 0);
    // In the file the space is written with a backslash before it, which keeps it from ending the
    // caller field.
    EXPECT_EQ(check("sp ace@EX.ORG", ACL_INQUIRE, nullptr), 1);

    // Imposed on a record without the fields: each forced field appears in the mask.
    kadm5_principal_ent_rec rec{};
    // Heap memory, since the call replaces this string with "temp" and the test releases the
    // result with free.
    rec.policy = strdup("mine");
    // The mask asks for the policy to be cleared, to show that a forced policy overrides it:
    // POLICY ends up set and POLICY_CLR unset.
    long mask = KADM5_PRINCIPAL | KADM5_POLICY_CLR;
    riv5_timestamp now = 0;
    riv5_timeofday(ctx_, &now);
    ASSERT_EQ(kadm5int_acl_impose_restrictions(ctx_, &rec, &mask, r), 0);
    EXPECT_STREQ(rec.policy, "temp");
    EXPECT_TRUE(mask & KADM5_POLICY);
    EXPECT_FALSE(mask & KADM5_POLICY_CLR);
    EXPECT_EQ(rec.attributes, 0xc0);
    EXPECT_TRUE(mask & KADM5_ATTRIBUTES);
    // One day is 86400 seconds from the moment of the call, which reads the clock itself; the
    // tolerance of 5 covers the time since now was taken.
    EXPECT_NEAR(rec.princ_expire_time, now + 86400, 5);
    EXPECT_EQ(rec.max_life, 7200);
    EXPECT_TRUE(mask & KADM5_MAX_LIFE);
    free(rec.policy);

    // With the fields given: smaller values stay, larger ones are cut, attributes merge.
    kadm5_principal_ent_rec r2{};
    r2.attributes = 0x1 | 0x40;
    // 600 is below the 7200 limit and the expiry below is nearer than one day, so both stay. The
    // attributes gain only the missing 0x80.
    r2.max_life = 600;
    r2.princ_expire_time = now + 10;
    long m2 = KADM5_ATTRIBUTES | KADM5_MAX_LIFE | KADM5_PRINC_EXPIRE_TIME;
    ASSERT_EQ(kadm5int_acl_impose_restrictions(ctx_, &r2, &m2, r), 0);
    EXPECT_EQ(r2.attributes, 0x1 | 0x40 | 0x80);
    EXPECT_EQ(r2.max_life, 600);
    EXPECT_EQ(r2.princ_expire_time, now + 10);
    // The record had no policy; the call put an allocated "temp" there, which the test now owns.
    free(r2.policy);

    restriction_t *c = nullptr;
    ASSERT_EQ(check("clr@EX.ORG", ACL_ADD, "n@EX.ORG", &c), 1);
    kadm5_principal_ent_rec r3{};
    long m3 = KADM5_POLICY | KADM5_MAX_RLIFE;
    // A lifetime of 0 that is marked as given is not kept as the smaller value: it becomes the
    // limit of 1h, 3600.
    r3.max_renewable_life = 0;
    ASSERT_EQ(kadm5int_acl_impose_restrictions(ctx_, &r3, &m3, c), 0);
    EXPECT_FALSE(m3 & KADM5_POLICY);
    EXPECT_TRUE(m3 & KADM5_POLICY_CLR);
    EXPECT_EQ(r3.max_renewable_life, 3600);
    // The rule's 3600 has no unit and counts as seconds.
    EXPECT_NEAR(r3.pw_expiration, now + 3600, 5);

    // A null restriction changes nothing.
    long m4 = 0;
    EXPECT_EQ(kadm5int_acl_impose_restrictions(ctx_, &r3, &m4, nullptr), 0);
    EXPECT_EQ(m4, 0);
}

}  // namespace
