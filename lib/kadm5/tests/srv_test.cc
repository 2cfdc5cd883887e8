// Server-side operations on a real database in a temporary realm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "riv5/crypto.h"
#include "riv5/kadm5_srv.h"
#include "riv5/kdb_err.h"
#include "riv5/kdb_log.h"
#include "riv5/riv5_err.h"

namespace {

// Exercises the server side of the administration library on a database created from nothing for
// each test. SetUp writes a configuration, make_database stores the master key entry and its
// stash, and kadm5_init then opens the handle h_ as admin/admin. The tests go through small
// helpers that build names, principals and policies on that handle, and then read back what was
// stored. The steps within a test build on each other, so moving a line usually changes the
// expected version numbers, counts or refusals.
const char *kRealm = "ADM.TEST";

// Holds one realm per test. Paths in the configuration lie under dir_, and the handle h_ is opened
// on ctx_, so it has to be destroyed before that context.
class SrvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kadm5srvXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        conf_ = dir_ + "/riv5.conf";
        dict_ = dir_ + "/dict";
        // Mixed case, a carriage return and an empty line are deliberate: the tests expect
        // "secret" and "PASSWORD" to be refused, which needs the line ending dropped and case
        // ignored. The temporary stream closes at the end of the statement, so the file is
        // complete when it is read.
        std::ofstream(dict_) << "Secret\npassword\r\n\n";
        // The two key types listed here are the reason why later checks expect two keys per
        // version.
        std::ofstream(conf_) << "[libdefaults]\n default_realm = " << kRealm << "\n[realms]\n "
                             << kRealm << " = {\n  database_name = " << dir_ << "/principal\n"
                             << "  key_stash_file = " << dir_ << "/stash\n"
                             << "  dict_file = " << dict_ << "\n"
                             << "  supported_enctypes = aes256-cts-hmac-sha1-96:normal "
                                "aes128-cts-hmac-sha1-96:normal\n }\n";
        setenv("RIV5_CONFIG", conf_.c_str(), 1);
        // Names a file that is never written, so a KDC profile installed on the machine cannot
        // influence the results.
        setenv("RIV5_KDC_PROFILE", (dir_ + "/none.conf").c_str(), 1);
        // Has to come before kadm5_init, which opens the database and needs the stashed master
        // key.
        make_database();
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
        ASSERT_EQ(kadm5_init(ctx_, const_cast<char *>("admin/admin"), nullptr, nullptr, nullptr,
                             KADM5_STRUCT_VERSION, KADM5_API_VERSION_4, nullptr, &h_),
                  0);
    }
    // A test may have closed the handle itself and set h_ to null, hence the check.
    void TearDown() override {
        if (h_ != nullptr) {
            EXPECT_EQ(kadm5_destroy(h_), 0);
        }
        riv5_free_context(ctx_);
        // Removed recursively because the library adds files of its own beside those written here.
        std::string cmd = "rm -rf '" + dir_ + "'";
        // The result is tested only to use it, since ignoring the return value of system can raise
        // a compiler warning; a failed clean-up does not fail the test.
        if (system(cmd.c_str()) != 0) {
        }
        unsetenv("RIV5_CONFIG");
        unsetenv("RIV5_KDC_PROFILE");
    }

    // A database with its master key entry and stash, as the database utility makes them.
    void make_database() {
        // A separate context that is closed at the end, so the handle under test opens the
        // finished database afresh.
        riv5_context c = nullptr;
        ASSERT_EQ(riv5_init_context(&c), 0);
        ASSERT_EQ(riv5_db_create(c, nullptr), 0);
        riv5_keyblock mkey{};
        // The master key is random and no password for it exists, so after this function the stash
        // is the way to get it back.
        ASSERT_EQ(riv5_c_make_random_key(c, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &mkey), 0);
        char *full = nullptr;
        riv5_principal mp = nullptr;
        ASSERT_EQ(riv5_db_setup_mkey_name(c, "K/M", kRealm, &full, &mp), 0);
        free(full);
        // Allocated on the heap because riv5_db_free_principal below releases the entry together
        // with its contents.
        auto *e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
        e->len = RIV5_KDB_V1_BASE_LENGTH;
        // No tickets may be issued for the master key entry.
        e->attributes = RIV5_KDB_DISALLOW_ALL_TIX;
        ASSERT_EQ(riv5_copy_principal(c, mp, &e->princ), 0);
        ASSERT_EQ(riv5_dbe_create_key_data(c, e), 0);
        // The master key is stored encrypted under itself, as version 1.
        ASSERT_EQ(riv5_dbe_encrypt_key_data(c, &mkey, &mkey, nullptr, 1, &e->key_data[0]), 0);
        // The mask names the fields that were filled in, and has to be set before the entry is
        // stored.
        e->mask = KADM5_PRINCIPAL | KADM5_KEY_DATA | KADM5_ATTRIBUTES;
        ASSERT_EQ(riv5_db_put_principal(c, e), 0);
        riv5_db_free_principal(c, e);
        std::string stash = dir_ + "/stash";
        // Stashed with the same version, 1, as the database entry; CreateAndRead later finds that
        // number as mkvno.
        ASSERT_EQ(riv5_db_store_master_key(c, stash.data(), mp, 1, &mkey, nullptr), 0);
        riv5_free_keyblock_contents(c, &mkey);
        riv5_free_principal(c, mp);
        riv5_db_fini(c);
        riv5_free_context(c);
    }

    // Parses a name, adding the default realm if it has none, and keeps the pointer in names_.
    // Callers can therefore use it inline in a call and must not free it.
    riv5_principal name(const std::string &s) {
        riv5_principal p = nullptr;
        EXPECT_EQ(riv5_parse_name(ctx_, s.c_str(), &p), 0);
        names_.push_back(p);
        return p;
    }
    // Copies base, if given, and replaces its principal. Fields of base count only when the mask
    // names them, so a caller has to pass both. A null password asks for random keys.
    kadm5_ret_t create(const std::string &n, const char *pw, long mask = KADM5_PRINCIPAL,
                       kadm5_principal_ent_rec *base = nullptr) {
        kadm5_principal_ent_rec e{};
        if (base != nullptr) e = *base;
        e.principal = name(n);
        return kadm5_create_principal(h_, &e, mask, const_cast<char *>(pw));
    }
    // On success the caller has to release the entry with kadm5_free_principal_ent.
    kadm5_ret_t get(const std::string &n, kadm5_principal_ent_rec *e, long mask) {
        return kadm5_get_principal(h_, name(n), e, mask);
    }
    // Sets all four mask bits each time, so a limit that does not matter must be passed as 1; zero
    // would be checked as a real value and refused.
    kadm5_ret_t policy(const char *pname, long min_len, long classes, long history) {
        kadm5_policy_ent_rec p{};
        p.policy = const_cast<char *>(pname);
        p.pw_min_length = min_len;
        p.pw_min_classes = classes;
        p.pw_history_num = history;
        return kadm5_create_policy(h_, &p, KADM5_POLICY | KADM5_PW_MIN_LENGTH |
                                               KADM5_PW_MIN_CLASSES | KADM5_PW_HISTORY_NUM);
    }
    // Returns how many principals use the policy, as counted in the policy record itself.
    long refcount(const char *pname) {
        kadm5_policy_ent_rec p{};
        EXPECT_EQ(kadm5_get_policy(h_, const_cast<char *>(pname), &p), 0);
        long n = p.policy_refcnt;
        kadm5_free_policy_ent(h_, &p);
        return n;
    }
    void TearDownNames() {
        for (auto p : names_) riv5_free_principal(ctx_, p);
    }
    ~SrvTest() override { TearDownNames(); }

    std::string dir_, conf_, dict_;
    riv5_context ctx_ = nullptr;
    void *h_ = nullptr;
    std::vector<riv5_principal> names_;
};

// Covers defaults, the recorded modifier, suppressed key contents, and fields that are given and
// must be kept.
TEST_F(SrvTest, CreateAndRead) {
    ASSERT_EQ(create("alice", "Xyzzy-42"), 0);
    // The name decides, not the password, and the kvno of 1 below shows that the first entry was
    // not changed.
    EXPECT_EQ(create("alice", "other"), KADM5_DUP);
    kadm5_principal_ent_rec e{};
    ASSERT_EQ(get("alice", &e, KADM5_PRINCIPAL_NORMAL_MASK | KADM5_KEY_DATA), 0);
    EXPECT_EQ(e.kvno, 1u);
    // The configuration sets no max_life, so this is the built-in day of 86400 seconds.
    EXPECT_EQ(e.max_life, 86400);
    EXPECT_EQ(e.max_renewable_life, 0);
    EXPECT_EQ(e.policy, nullptr);
    ASSERT_NE(e.mod_name, nullptr);
    char *mod = nullptr;
    riv5_unparse_name(ctx_, e.mod_name, &mod);
    // The client name given to kadm5_init is recorded as the modifier, completed with the default
    // realm.
    EXPECT_STREQ(mod, "admin/admin@ADM.TEST");
    riv5_free_unparsed_name(ctx_, mod);
    EXPECT_GT(e.last_pwd_change, 0);
    EXPECT_EQ(e.mkvno, 1u);
    // One key for each configured type. The check is fatal because the loop relies on the count.
    ASSERT_EQ(e.n_key_data, 2);
    for (int i = 0; i < e.n_key_data; i++) {
        EXPECT_EQ(e.key_data[i].key_data_contents[0], nullptr);  // no key contents, ever
        EXPECT_EQ(e.key_data[i].key_data_length[0], 0);
        EXPECT_EQ(e.key_data[i].key_data_kvno, 1);
    }
    kadm5_free_principal_ent(h_, &e);

    // Without a password: random keys; given kvno and fields kept.
    kadm5_principal_ent_rec base{};
    base.kvno = 5;
    base.max_life = 3600;
    base.attributes = RIV5_KDB_REQUIRES_PRE_AUTH;
    ASSERT_EQ(create("svc/host.adm.test", nullptr,
                     KADM5_PRINCIPAL | KADM5_KVNO | KADM5_MAX_LIFE | KADM5_ATTRIBUTES, &base),
              0);
    ASSERT_EQ(get("svc/host.adm.test", &e, KADM5_KVNO | KADM5_MAX_LIFE | KADM5_ATTRIBUTES), 0);
    EXPECT_EQ(e.kvno, 5u);
    EXPECT_EQ(e.max_life, 3600);
    EXPECT_EQ(e.attributes, RIV5_KDB_REQUIRES_PRE_AUTH);
    EXPECT_EQ(e.principal, nullptr);  // not asked for
    kadm5_free_principal_ent(h_, &e);

    riv5_keyblock *keys = nullptr;
    int n = 0;
    // Unlike kadm5_get_principal, this call hands out usable keys. Both the contents of each key
    // and the array belong to the caller.
    ASSERT_EQ(kadm5_get_principal_keys(h_, name("svc/host.adm.test"), &keys, &n), 0);
    EXPECT_EQ(n, 2);
    for (int i = 0; i < n; i++) riv5_free_keyblock_contents(ctx_, &keys[i]);
    free(keys);

    EXPECT_EQ(get("nobody", &e, KADM5_PRINCIPAL_NORMAL_MASK), KADM5_UNK_PRINC);
}

// Reuses one record and changes one thing at a time. The refused attempts must leave nothing
// behind, since "m1" is created successfully near the end and would otherwise be a duplicate.
TEST_F(SrvTest, CreateRefusals) {
    kadm5_principal_ent_rec e{};
    EXPECT_EQ(kadm5_create_principal(h_, nullptr, KADM5_PRINCIPAL, nullptr), EINVAL);
    e.principal = name("m1");
    // The mask must name the principal even though the field is filled in.
    EXPECT_EQ(kadm5_create_principal(h_, &e, 0, nullptr), KADM5_BAD_MASK);
    // These fields are kept by the server or make sense only for other calls, so naming one at
    // creation is an error whatever its value.
    for (long bad : {KADM5_LAST_PWD_CHANGE, KADM5_MOD_TIME, KADM5_MOD_NAME, KADM5_MKVNO,
                     KADM5_AUX_ATTRIBUTES, KADM5_POLICY_CLR, KADM5_LAST_SUCCESS,
                     KADM5_LAST_FAILED, KADM5_KEY_DATA, KADM5_LOAD, KADM5_KEY_HIST})
        EXPECT_EQ(kadm5_create_principal(h_, &e, KADM5_PRINCIPAL | bad, nullptr), KADM5_BAD_MASK) << bad;
    // A failure count can be reset but not set, so 2 is refused.
    e.fail_auth_count = 2;
    EXPECT_EQ(kadm5_create_principal(h_, &e, KADM5_PRINCIPAL | KADM5_FAIL_AUTH_COUNT, nullptr), EINVAL);
    e.fail_auth_count = 0;
    e.max_life = -1;
    EXPECT_EQ(kadm5_create_principal(h_, &e, KADM5_PRINCIPAL | KADM5_MAX_LIFE, nullptr), EINVAL);
    e.max_life = 0;
    // The name stays in the record for the later calls, where it has no effect because their masks
    // lack KADM5_POLICY.
    e.policy = const_cast<char *>("nosuch");
    EXPECT_EQ(kadm5_create_principal(h_, &e, KADM5_PRINCIPAL | KADM5_POLICY, nullptr), KADM5_UNK_POLICY);
    unsigned char b[1] = {1};
    // Type 2 lies below 256 and is refused; the same record passes as soon as its type becomes
    // 300.
    riv5_tl_data tl{nullptr, 2, 1, b};
    e.tl_data = &tl;
    e.n_tl_data = 1;
    EXPECT_EQ(kadm5_create_principal(h_, &e, KADM5_PRINCIPAL | KADM5_TL_DATA, nullptr), KADM5_BAD_TL_TYPE);
    tl.tl_data_type = 300;
    ASSERT_EQ(kadm5_create_principal(h_, &e, KADM5_PRINCIPAL | KADM5_TL_DATA, nullptr), 0);
    kadm5_principal_ent_rec g{};
    ASSERT_EQ(get("m1", &g, KADM5_TL_DATA), 0);
    ASSERT_EQ(g.n_tl_data, 1);  // only types 256 and above are returned
    EXPECT_EQ(g.tl_data->tl_data_type, 300);
    kadm5_free_principal_ent(h_, &g);
    // The same pair of key type and salt type twice, which would give two keys of one kind in a
    // single version.
    riv5_key_salt_tuple dup[2] = {{18, 0}, {18, 0}};
    kadm5_principal_ent_rec d{};
    d.principal = name("m2");
    EXPECT_EQ(kadm5_create_principal_3(h_, &d, KADM5_PRINCIPAL, 2, dup, nullptr),
              KADM5_SETKEY_DUP_ENCTYPES);
}

// The first half creates a principal per password and checks the code; the second half changes one
// principal's password and checks the text shown to the user.
TEST_F(SrvTest, PasswordQualityTable) {
    ASSERT_EQ(policy("len8", 8, 1, 1), 0);
    ASSERT_EQ(policy("cls3", 1, 3, 1), 0);
    // A null policy leaves only the dictionary check. "Password" is a dictionary word too, but
    // under "cls3" its two classes are reported first, so the policy is checked before the
    // dictionary.
    struct Case {
        const char *pol;
        const char *pw;
        kadm5_ret_t code;
    } cases[] = {
        {nullptr, "a", 0},
        {nullptr, "secret", KADM5_PASS_Q_DICT},      // dictionary, ignoring case
        {nullptr, "PASSWORD", KADM5_PASS_Q_DICT},
        {"len8", "short7x", KADM5_PASS_Q_TOOSHORT},
        {"len8", "longer8x", 0},
        {"cls3", "alllower", KADM5_PASS_Q_CLASS},
        {"cls3", "Mixed1", 0},
        {"cls3", "lower-UP", 0},                     // punctuation is a class
        {"cls3", "ab\xc3\xa9" "1", 0},               // bytes above 0x7f are a class
        {"cls3", "Password", KADM5_PASS_Q_CLASS},
    };
    // Each case gets a new name, q0, q1 and so on, so that none fails as a duplicate.
    int i = 0;
    for (auto &c : cases) {
        kadm5_principal_ent_rec e{};
        e.principal = name("q" + std::to_string(i++));
        long mask = KADM5_PRINCIPAL;
        if (c.pol != nullptr) {
            e.policy = const_cast<char *>(c.pol);
            mask |= KADM5_POLICY;
        }
        EXPECT_EQ(kadm5_create_principal(h_, &e, mask, const_cast<char *>(c.pw)), c.code)
            << (c.pol ? c.pol : "-") << " " << c.pw;
    }
    // The accepted "cls3" cases are "Mixed1", "lower-UP" and the one with high bytes. The two
    // refused ones must not raise the count.
    EXPECT_EQ(refcount("cls3"), 3);

    // The helper's texts.
    ASSERT_EQ(create("u1", "Aa1aaaaa", KADM5_PRINCIPAL | KADM5_POLICY,
                     [] {
                         // Static, so that the pointer is still valid after the lambda has
                         // returned.
                         static kadm5_principal_ent_rec r{};
                         r.policy = const_cast<char *>("len8");
                         return &r;
                     }()),
              0);
    char msg[256];
    // "x" has one character. The 8 in the text is taken from the principal's policy.
    EXPECT_EQ(kadm5_chpass_principal_util(h_, name("u1"), const_cast<char *>("x"), nullptr, msg,
                                          sizeof(msg)),
              KADM5_PASS_Q_TOOSHORT);
    EXPECT_STREQ(msg, "New password is too short; it must be at least 8 characters long.");
    EXPECT_EQ(kadm5_chpass_principal_util(h_, name("u1"), const_cast<char *>("Bb2bbbbb"), nullptr,
                                          msg, sizeof(msg)),
              0);
    EXPECT_STREQ(msg, "Password changed.");
    // Four classes are required here, and "abcABC12" has three: lower-case letters, upper-case
    // letters and digits.
    ASSERT_EQ(policy("c4", 1, 4, 1), 0);
    kadm5_principal_ent_rec c4{};
    c4.principal = name("u1");
    c4.policy = const_cast<char *>("c4");
    ASSERT_EQ(kadm5_modify_principal(h_, &c4, KADM5_POLICY), 0);
    EXPECT_EQ(kadm5_chpass_principal_util(h_, name("u1"), const_cast<char *>("abcABC12"), nullptr,
                                          msg, sizeof(msg)),
              KADM5_PASS_Q_CLASS);
    EXPECT_STREQ(msg, "New password has too few character classes; it needs 4 of: lower-case "
                      "letters, upper-case letters, digits, punctuation, other characters.");
    // "secret" fails on both counts, and the class error is again reported ahead of the
    // dictionary.
    EXPECT_EQ(kadm5_chpass_principal_util(h_, name("u1"), const_cast<char *>("secret"), nullptr,
                                          msg, sizeof(msg)),
              KADM5_PASS_Q_CLASS);
    // With the policy cleared, the same password now gets as far as the dictionary check. The name
    // left in c4.policy is not used for this bit.
    ASSERT_EQ(kadm5_modify_principal(h_, &c4, KADM5_POLICY_CLR), 0);
    EXPECT_EQ(kadm5_chpass_principal_util(h_, name("u1"), const_cast<char *>("secret"), nullptr,
                                          msg, sizeof(msg)),
              KADM5_PASS_Q_DICT);
    EXPECT_STREQ(msg, "New password is in the dictionary of refused passwords or matches the "
                      "principal name; choose another.");
    ASSERT_EQ(kadm5_modify_principal(h_, &c4, KADM5_POLICY), 0);
    c4.policy = const_cast<char *>("len8");
    ASSERT_EQ(kadm5_modify_principal(h_, &c4, KADM5_POLICY), 0);
    // Room for five characters and the terminator, so the message is cut to "New p" instead of
    // running past the buffer.
    char tiny[6];
    EXPECT_EQ(kadm5_chpass_principal_util(h_, name("u1"), const_cast<char *>("secret"), nullptr,
                                          tiny, sizeof(tiny)),
              KADM5_PASS_Q_TOOSHORT);
    EXPECT_STREQ(tiny, "New p");
}

// A history of 3 means the current password and the two before it. The order of the changes
// matters, because each accepted password pushes an older one out.
TEST_F(SrvTest, PasswordHistory) {
    ASSERT_EQ(policy("hist3", 1, 1, 3), 0);
    kadm5_principal_ent_rec base{};
    base.policy = const_cast<char *>("hist3");
    ASSERT_EQ(create("h", "Alpha-1", KADM5_PRINCIPAL | KADM5_POLICY, &base), 0);
    riv5_principal p = name("h");
    // The current password counts as used, even before any change has been made.
    EXPECT_EQ(kadm5_chpass_principal(h_, p, const_cast<char *>("Alpha-1")), KADM5_PASS_REUSE);
    ASSERT_EQ(kadm5_chpass_principal(h_, p, const_cast<char *>("Bravo-2")), 0);
    ASSERT_EQ(kadm5_chpass_principal(h_, p, const_cast<char *>("Charlie-3")), 0);
    // Charlie-3 is current, with Alpha-1 and Bravo-2 behind it, so all three are refused.
    EXPECT_EQ(kadm5_chpass_principal(h_, p, const_cast<char *>("Alpha-1")), KADM5_PASS_REUSE);
    EXPECT_EQ(kadm5_chpass_principal(h_, p, const_cast<char *>("Bravo-2")), KADM5_PASS_REUSE);
    EXPECT_EQ(kadm5_chpass_principal(h_, p, const_cast<char *>("Charlie-3")), KADM5_PASS_REUSE);
    ASSERT_EQ(kadm5_chpass_principal(h_, p, const_cast<char *>("Delta-4")), 0);
    // The ring holds two former passwords: the oldest fell out.
    EXPECT_EQ(kadm5_chpass_principal(h_, p, const_cast<char *>("Alpha-1")), 0);

    // A new history key discards the old ring.
    ASSERT_EQ(kadm5_randkey_principal(h_, name("regctl/history"), nullptr, nullptr), 0);
    // Alpha-1 is current now and Delta-4 the password just before it. It would be refused if the
    // ring were still readable under the old history key.
    EXPECT_EQ(kadm5_chpass_principal(h_, p, const_cast<char *>("Delta-4")), 0);

    // Without a policy, the same password may be set again.
    ASSERT_EQ(create("nohist", "Same-1"), 0);
    EXPECT_EQ(kadm5_chpass_principal(h_, name("nohist"), const_cast<char *>("Same-1")), 0);
    // Changing a password needs one; only creation takes null as a request for random keys.
    EXPECT_EQ(kadm5_chpass_principal(h_, p, nullptr), EINVAL);
}

// Follows the reference counts while a principal moves from one policy to another and then to
// none, and afterwards checks what may be done to the failure count.
TEST_F(SrvTest, ModifyPoliciesAndUnlock) {
    ASSERT_EQ(policy("p1", 1, 1, 1), 0);
    kadm5_policy_ent_rec pm{};
    pm.policy = const_cast<char *>("p2");
    pm.pw_max_life = 1000;
    ASSERT_EQ(kadm5_create_policy(h_, &pm, KADM5_POLICY | KADM5_PW_MAX_LIFE), 0);
    kadm5_principal_ent_rec base{};
    base.policy = const_cast<char *>("p1");
    ASSERT_EQ(create("m", "Pw-12345", KADM5_PRINCIPAL | KADM5_POLICY, &base), 0);
    EXPECT_EQ(refcount("p1"), 1);
    // A policy in use cannot be deleted; the reference count just checked is what protects it.
    EXPECT_EQ(kadm5_delete_policy(h_, const_cast<char *>("p1")), KADM5_POLICY_REF);

    kadm5_principal_ent_rec e{};
    e.principal = name("m");
    e.policy = const_cast<char *>("p2");
    // Setting and clearing the policy in one call contradict each other.
    EXPECT_EQ(kadm5_modify_principal(h_, &e, KADM5_POLICY | KADM5_POLICY_CLR), KADM5_BAD_MASK);
    // The principal identifies the entry and is not a field that can be modified, so its bit is
    // refused.
    EXPECT_EQ(kadm5_modify_principal(h_, &e, KADM5_PRINCIPAL), KADM5_BAD_MASK);
    // Both counts must change together: p1 falls from 1 to 0 and p2 rises from 0 to 1.
    ASSERT_EQ(kadm5_modify_principal(h_, &e, KADM5_POLICY), 0);
    EXPECT_EQ(refcount("p1"), 0);
    EXPECT_EQ(refcount("p2"), 1);
    kadm5_principal_ent_rec g{};
    ASSERT_EQ(get("m", &g, KADM5_POLICY | KADM5_PW_EXPIRATION | KADM5_LAST_PWD_CHANGE | KADM5_AUX_ATTRIBUTES), 0);
    EXPECT_STREQ(g.policy, "p2");
    // Expiry is worked out when the policy is assigned, from the last password change plus the
    // policy's 1000 seconds, although the password itself was not changed.
    EXPECT_EQ(g.pw_expiration, g.last_pwd_change + 1000);
    // This bit in aux_attributes says that a policy is assigned.
    EXPECT_EQ(g.aux_attributes, KADM5_POLICY);
    kadm5_free_principal_ent(h_, &g);
    // Clearing lowers the count to 0, which is what allows the deletion two lines further down.
    ASSERT_EQ(kadm5_modify_principal(h_, &e, KADM5_POLICY_CLR), 0);
    EXPECT_EQ(refcount("p2"), 0);
    ASSERT_EQ(kadm5_delete_policy(h_, const_cast<char *>("p2")), 0);
    kadm5_policy_ent_rec gp{};
    EXPECT_EQ(kadm5_get_policy(h_, const_cast<char *>("p2"), &gp), KADM5_UNK_POLICY);
    // A null name is a bad name, unlike a well-formed one that is not found.
    EXPECT_EQ(kadm5_get_policy(h_, nullptr, &gp), KADM5_BAD_POLICY);

    // Unlock: the failure count is cleared, the unlock time stored as sent.
    e.fail_auth_count = 0;
    // Four different bytes, so a swapped byte order or a time filled in by the server would show
    // in the comparison.
    unsigned char when[4] = {0x10, 0x20, 0x30, 0x40};
    riv5_tl_data tl{nullptr, static_cast<riv5_int16>(RIV5_TL_LAST_ADMIN_UNLOCK), 4, when};
    e.tl_data = &tl;
    e.n_tl_data = 1;
    ASSERT_EQ(kadm5_modify_principal(h_, &e, KADM5_FAIL_AUTH_COUNT | KADM5_TL_DATA), 0);
    ASSERT_EQ(get("m", &g, KADM5_FAIL_AUTH_COUNT | KADM5_TL_DATA), 0);
    EXPECT_EQ(g.fail_auth_count, 0u);
    ASSERT_EQ(g.n_tl_data, 1);
    EXPECT_EQ(g.tl_data->tl_data_type, static_cast<riv5_int16>(RIV5_TL_LAST_ADMIN_UNLOCK));
    EXPECT_EQ(memcmp(g.tl_data->tl_data_contents, when, 4), 0);
    kadm5_free_principal_ent(h_, &g);
    // As at creation, zero is the only count accepted.
    e.fail_auth_count = 3;
    EXPECT_EQ(kadm5_modify_principal(h_, &e, KADM5_FAIL_AUTH_COUNT), EINVAL);
    e.max_renewable_life = -5;
    EXPECT_EQ(kadm5_modify_principal(h_, &e, KADM5_MAX_RLIFE), EINVAL);
}

// Runs each row as a policy creation, then reads back, modifies and lists the one policy that was
// stored.
TEST_F(SrvTest, PolicyChecks) {
    // Rows run in order and the second depends on the first: "ok" is stored once and is then a
    // duplicate.
    struct Case {
        const char *name;
        long mask;
        kadm5_policy_ent_rec rec;
        kadm5_ret_t code;
    } cases[] = {
        {"ok", KADM5_POLICY, {}, 0},
        {"ok", KADM5_POLICY, {}, KADM5_DUP},
        {"", KADM5_POLICY, {}, KADM5_BAD_POLICY},
        {"has space", KADM5_POLICY, {}, KADM5_BAD_POLICY},
        {"c0", KADM5_POLICY | KADM5_PW_MIN_CLASSES, {}, KADM5_BAD_CLASS},
        {"l0", KADM5_POLICY | KADM5_PW_MIN_LENGTH, {}, KADM5_BAD_LENGTH},
        {"h0", KADM5_POLICY | KADM5_PW_HISTORY_NUM, {}, KADM5_BAD_HISTORY},
        {"ref", KADM5_POLICY | KADM5_REF_COUNT, {}, KADM5_BAD_MASK},
        {"life", KADM5_POLICY | KADM5_PW_MIN_LIFE | KADM5_PW_MAX_LIFE, {}, KADM5_BAD_MIN_PASS_LIFE},
        {"neg", KADM5_POLICY | KADM5_PW_LOCKOUT_DURATION, {}, EINVAL},
        {"ks", KADM5_POLICY | KADM5_POLICY_ALLOWED_KEYSALTS, {}, KADM5_BAD_KEYSALTS},
    };
    // The records are filled in by row index, so inserting or moving a row means changing these
    // numbers as well.
    cases[5].rec.pw_min_length = 0;
    // There are five classes, so 6 is out of range.
    cases[4].rec.pw_min_classes = 6;
    cases[6].rec.pw_history_num = 0;
    // A minimum life of 100 above a maximum of 10 would mean a password expires before it may be
    // changed.
    cases[8].rec.pw_min_life = 100;
    cases[8].rec.pw_max_life = 10;
    cases[9].rec.pw_lockout_duration = -1;
    cases[10].rec.allowed_keysalts = const_cast<char *>("nosuch-enctype:normal");
    for (auto &c : cases) {
        c.rec.policy = const_cast<char *>(c.name);
        EXPECT_EQ(kadm5_create_policy(h_, &c.rec, c.mask), c.code) << c.name;
    }
    kadm5_policy_ent_rec g{};
    ASSERT_EQ(kadm5_get_policy(h_, const_cast<char *>("ok"), &g), 0);
    // Only the name was given, so these three limits were raised to their lowest allowed value, 1.
    EXPECT_EQ(g.pw_min_length, 1);
    EXPECT_EQ(g.pw_min_classes, 1);
    EXPECT_EQ(g.pw_history_num, 1);
    EXPECT_EQ(g.allowed_keysalts, nullptr);
    kadm5_free_policy_ent(h_, &g);
    kadm5_policy_ent_rec m{};
    m.policy = const_cast<char *>("ok");
    m.pw_min_classes = 4;
    // As with principals, the name only selects the record, so its bit is refused in a
    // modification.
    EXPECT_EQ(kadm5_modify_policy(h_, &m, KADM5_POLICY), KADM5_BAD_MASK);
    ASSERT_EQ(kadm5_modify_policy(h_, &m, KADM5_PW_MIN_CLASSES), 0);
    ASSERT_EQ(kadm5_get_policy(h_, const_cast<char *>("ok"), &g), 0);
    EXPECT_EQ(g.pw_min_classes, 4);
    kadm5_free_policy_ent(h_, &g);
    m.policy = const_cast<char *>("absent");
    EXPECT_EQ(kadm5_modify_policy(h_, &m, KADM5_PW_MIN_CLASSES), KADM5_UNK_POLICY);
    char **pols = nullptr;
    int n = 0;
    // A null pattern lists every policy. One result shows that the ten refused rows stored
    // nothing.
    ASSERT_EQ(kadm5_get_policies(h_, nullptr, &pols, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(pols[0], "ok");
    kadm5_free_name_list(h_, pols, n);
}

// Takes the principal "k" through random keys, purging, chosen keys, version wrap and attributes,
// then covers listing, strings, renaming, privileges and locking. The expected version numbers and
// key counts depend on the earlier steps.
TEST_F(SrvTest, KeysListingStringsPrivsLocks) {
    ASSERT_EQ(create("k", "Kpw-1234"), 0);
    riv5_principal k = name("k");
    riv5_keyblock *keys = nullptr;
    int n = 0;
    // TRUE keeps the old keys, and with no key types given the configured two are used.
    ASSERT_EQ(kadm5_randkey_principal_3(h_, k, TRUE, 0, nullptr, &keys, &n), 0);
    EXPECT_EQ(n, 2);
    riv5_keyblock *cur = nullptr;
    int nc = 0;
    ASSERT_EQ(kadm5_get_principal_keys(h_, k, &cur, &nc), 0);
    ASSERT_EQ(nc, 2);
    // The keys handed out are the stored current ones.
    bool same = false;
    // Compares each pair, so the two lists may be in different order. Lengths are checked first to
    // keep memcmp within both buffers.
    for (int i = 0; i < nc; i++)
        for (int j = 0; j < n; j++)
            same |= cur[i].length == keys[j].length && memcmp(cur[i].contents, keys[j].contents, cur[i].length) == 0;
    EXPECT_TRUE(same);
    for (int i = 0; i < n; i++) riv5_free_keyblock_contents(ctx_, &keys[i]);
    for (int i = 0; i < nc; i++) riv5_free_keyblock_contents(ctx_, &cur[i]);
    free(keys);
    free(cur);
    kadm5_principal_ent_rec g{};
    ASSERT_EQ(kadm5_get_principal(h_, k, &g, KADM5_KVNO | KADM5_KEY_DATA), 0);
    // Creation gave version 1 and the new random keys are version 2; two types in each version
    // make the four entries below.
    EXPECT_EQ(g.kvno, 2u);
    EXPECT_EQ(g.n_key_data, 4);  // kept the old keys
    kadm5_free_principal_ent(h_, &g);
    // -1 keeps only the current version, which brings four entries down to two.
    ASSERT_EQ(kadm5_purgekeys(h_, k, -1), 0);
    ASSERT_EQ(kadm5_get_principal(h_, k, &g, KADM5_KEY_DATA), 0);
    EXPECT_EQ(g.n_key_data, 2);
    kadm5_free_principal_ent(h_, &g);

    riv5_keyblock mine{};
    ASSERT_EQ(riv5_c_make_random_key(ctx_, ENCTYPE_AES128_CTS_HMAC_SHA1_96, &mine), 0);
    // Replaces the whole set by this one key. The library stores its own copy, as mine is still
    // compared and freed afterwards.
    ASSERT_EQ(kadm5_setkey_principal(h_, k, &mine, 1), 0);
    ASSERT_EQ(kadm5_get_principal_keys(h_, k, &cur, &nc), 0);
    ASSERT_EQ(nc, 1);
    EXPECT_EQ(cur[0].length, mine.length);
    EXPECT_EQ(memcmp(cur[0].contents, mine.contents, mine.length), 0);
    riv5_free_keyblock_contents(ctx_, &cur[0]);
    free(cur);
    riv5_key_salt_tuple ks[2] = {{17, 0}, {18, 0}};
    // Two type and salt pairs are given for a single key. The first pair matches it, so the
    // mismatch lies in the count.
    EXPECT_EQ(kadm5_setkey_principal_3(h_, k, FALSE, 2, ks, &mine, 1), KADM5_SETKEY3_ETYPE_MISMATCH);
    // This call does not accept an AES key.
    EXPECT_EQ(kadm5_setv4key_principal(h_, k, &mine), KADM5_SETV4KEY_INVAL_ENCTYPE);
    riv5_free_keyblock_contents(ctx_, &mine);

    // The key version wraps from 65535 to 1.
    kadm5_principal_ent_rec kv{};
    kv.principal = k;
    // The largest 16-bit version. The next one skips 0 and becomes 1.
    kv.kvno = 65535;
    ASSERT_EQ(kadm5_modify_principal(h_, &kv, KADM5_KVNO), 0);
    ASSERT_EQ(kadm5_chpass_principal(h_, k, const_cast<char *>("Wrap-pw-1")), 0);
    ASSERT_EQ(kadm5_get_principal(h_, k, &g, KADM5_KVNO), 0);
    EXPECT_EQ(g.kvno, 1u);
    kadm5_free_principal_ent(h_, &g);

    // Requiring a password change is cleared by a key change.
    kadm5_principal_ent_rec a{};
    a.principal = k;
    a.attributes = RIV5_KDB_REQUIRES_PWCHANGE;
    ASSERT_EQ(kadm5_modify_principal(h_, &a, KADM5_ATTRIBUTES), 0);
    ASSERT_EQ(kadm5_chpass_principal(h_, k, const_cast<char *>("New-pw-1")), 0);
    ASSERT_EQ(kadm5_get_principal(h_, k, &g, KADM5_ATTRIBUTES), 0);
    EXPECT_EQ(g.attributes & RIV5_KDB_REQUIRES_PWCHANGE, 0);
    kadm5_free_principal_ent(h_, &g);

    // Listing: glob over names with the realm appended, sorted.
    ASSERT_EQ(create("b/x", nullptr), 0);
    // Created after "b/x", so finding it first shows that the list is sorted and not in creation
    // order.
    ASSERT_EQ(create("a/x", nullptr), 0);
    char **names = nullptr;
    int count = 0;
    ASSERT_EQ(kadm5_get_principals(h_, const_cast<char *>("*/x"), &names, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "a/x@ADM.TEST");
    EXPECT_STREQ(names[1], "b/x@ADM.TEST");
    kadm5_free_name_list(h_, names, count);
    // No match is a success with a count of 0, and the result still goes through the normal
    // release call.
    ASSERT_EQ(kadm5_get_principals(h_, const_cast<char *>("zz*"), &names, &count), 0);
    EXPECT_EQ(count, 0);
    kadm5_free_name_list(h_, names, count);

    // Strings.
    EXPECT_EQ(kadm5_set_string(h_, k, "", "v"), EINVAL);
    ASSERT_EQ(kadm5_set_string(h_, k, "session_enctypes", "aes256-cts"), 0);
    ASSERT_EQ(kadm5_set_string(h_, k, "other", "1"), 0);
    riv5_string_attr *st = nullptr;
    int ns = 0;
    ASSERT_EQ(kadm5_get_strings(h_, k, &st, &ns), 0);
    ASSERT_EQ(ns, 2);
    EXPECT_STREQ(st[0].key, "session_enctypes");
    kadm5_free_strings(h_, st, ns);
    // A null value deletes the string, which leaves one of the two.
    ASSERT_EQ(kadm5_set_string(h_, k, "other", nullptr), 0);
    ASSERT_EQ(kadm5_get_strings(h_, k, &st, &ns), 0);
    EXPECT_EQ(ns, 1);
    kadm5_free_strings(h_, st, ns);

    // Rename keeps the keys usable; delete.
    ASSERT_EQ(create("old", "Rename-1"), 0);
    // Renaming never overwrites an existing principal.
    EXPECT_EQ(kadm5_rename_principal(h_, name("old"), name("k")), KADM5_DUP);
    ASSERT_EQ(kadm5_rename_principal(h_, name("old"), name("new")), 0);
    EXPECT_EQ(get("old", &g, KADM5_PRINCIPAL), KADM5_UNK_PRINC);
    ASSERT_EQ(get("new", &g, KADM5_KEY_DATA), 0);
    EXPECT_EQ(g.n_key_data, 2);
    // Salts that came from the old name are kept explicitly.
    for (int i = 0; i < g.n_key_data; i++) {
        EXPECT_EQ(g.key_data[i].key_data_ver, 2);
        EXPECT_EQ(g.key_data[i].key_data_type[1], RIV5_KDB_SALTTYPE_SPECIAL);
    }
    kadm5_free_principal_ent(h_, &g);
    ASSERT_EQ(kadm5_delete_principal(h_, name("new")), 0);
    EXPECT_EQ(kadm5_delete_principal(h_, name("new")), KADM5_UNK_PRINC);

    long privs = 0;
    ASSERT_EQ(kadm5_get_privs(h_, &privs), 0);
    // Without an access-control list the caller has all four privileges, 0xF.
    EXPECT_EQ(privs, 0xF);
    // With an access-control list the word follows the caller's target-less rights.
    std::string acl = dir_ + "/acl";
    // Three letters give two bits: "l" adds nothing besides GET and DELETE.
    std::ofstream(acl) << "admin/admin@ADM.TEST ild\n";
    ASSERT_EQ(kadm5int_acl_init(ctx_, acl.c_str()), 0);
    ASSERT_EQ(kadm5_get_privs(h_, &privs), 0);
    EXPECT_EQ(privs, KADM5_PRIV_GET | KADM5_PRIV_DELETE);
    // Rewriting the file changes nothing until kadm5int_acl_init is called again.
    std::ofstream(acl) << "admin/admin@ADM.TEST am *\n";
    ASSERT_EQ(kadm5int_acl_init(ctx_, acl.c_str()), 0);
    ASSERT_EQ(kadm5_get_privs(h_, &privs), 0);
    EXPECT_EQ(privs, 0);  // rules with a target do not count
    kadm5int_acl_finish(ctx_);

    ASSERT_EQ(kadm5_lock(h_), 0);
    ASSERT_EQ(kadm5_unlock(h_), 0);
    // The one lock has already been given back, so a second unlock is an error and not ignored.
    EXPECT_EQ(kadm5_unlock(h_), RIV5_KDB_NOTLOCKED);
}

TEST_F(SrvTest, StoresReachTheUpdateLogWhenPrimary) {
    // A second handle with incremental propagation enabled maps the log as primary.
    ASSERT_EQ(kadm5_destroy(h_), 0);
    // Set to null so that TearDown does not destroy the old handle a second time if kadm5_init
    // fails.
    h_ = nullptr;
    kadm5_config_params p{};
    // The value counts only with its mask bit, as with the other parameters.
    p.mask = KADM5_CONFIG_IPROP_ENABLED;
    p.iprop_enabled = TRUE;
    ASSERT_EQ(kadm5_init(ctx_, const_cast<char *>("admin/admin"), nullptr, nullptr, &p,
                         KADM5_STRUCT_VERSION, KADM5_API_VERSION_4, nullptr, &h_),
              0);
    ASSERT_EQ(kadm5_init_iprop(h_, nullptr), 0);
    // The log is attached to the handle's own context and not to ctx_.
    riv5_context hctx = static_cast<kadm5_server_handle_t>(h_)->context;
    kdb_log_context *lc = ulog_get_context(hctx);
    ASSERT_NE(lc, nullptr);
    ASSERT_NE(lc->header, nullptr);
    EXPECT_EQ(lc->role, IPROP_MASTER);
    // Later checks are relative to this number, so records already in the log do not matter.
    uint32_t before = lc->header->last_serial;
    ASSERT_EQ(create("logged", "Log-pw-1"), 0);
    ASSERT_EQ(kadm5_randkey_principal(h_, name("logged"), nullptr, nullptr), 0);
    kadm5_principal_ent_rec e{};
    e.principal = name("logged");
    e.max_life = 60;
    ASSERT_EQ(kadm5_modify_principal(h_, &e, KADM5_MAX_LIFE), 0);
    ASSERT_EQ(kadm5_delete_principal(h_, name("logged")), 0);
    // Create, random key, modify and delete each add exactly one record: four in all.
    EXPECT_EQ(lc->header->last_serial, before + 4);
}

// Checks the order and the strictness of handle validation, then the versions and parameters that
// kadm5_init refuses. h2 is never opened, so there is nothing to destroy.
TEST_F(SrvTest, HandleChecks) {
    // A member-by-member copy that shares its pointers with the real handle.
    kadm5_server_handle_rec copy = *static_cast<kadm5_server_handle_t>(h_);
    long privs = 0;
    EXPECT_EQ(kadm5_get_privs(&copy, &privs), 0);  // a shallow copy works
    // Destroying the copy is refused, since that would release what h_ still uses.
    EXPECT_EQ(kadm5_destroy(&copy), KADM5_BAD_SERVER_HANDLE);
    // The last byte holds the version: 1 is older than the library supports, and 5 below is newer.
    copy.api_version = 0x12345701;
    EXPECT_EQ(kadm5_get_privs(&copy, &privs), KADM5_OLD_LIB_API_VERSION);
    copy.api_version = 0x12345705;
    EXPECT_EQ(kadm5_get_privs(&copy, &privs), KADM5_NEW_LIB_API_VERSION);
    // api_version is still wrong here, yet the handle error is returned, so the magic number is
    // checked first.
    copy.magic_number = 0;
    EXPECT_EQ(kadm5_get_privs(&copy, &privs), KADM5_BAD_SERVER_HANDLE);
    EXPECT_EQ(kadm5_get_privs(nullptr, &privs), KADM5_BAD_SERVER_HANDLE);

    void *h2 = nullptr;
    EXPECT_EQ(kadm5_init(ctx_, nullptr, nullptr, nullptr, nullptr, 0x12345600, KADM5_API_VERSION_4,
                         nullptr, &h2),
              KADM5_OLD_STRUCT_VERSION);
    // This word lacks the common upper part of a version number, so it is called bad and neither
    // old nor new.
    EXPECT_EQ(kadm5_init(ctx_, nullptr, nullptr, nullptr, nullptr, KADM5_STRUCT_VERSION, 0x11111111,
                         nullptr, &h2),
              KADM5_BAD_API_VERSION);
    kadm5_config_params p{};
    // The server has no use for an admin server name, and the mask bit alone is enough to have the
    // parameters refused.
    p.mask = KADM5_CONFIG_ADMIN_SERVER;
    EXPECT_EQ(kadm5_init(ctx_, nullptr, nullptr, nullptr, &p, KADM5_STRUCT_VERSION,
                         KADM5_API_VERSION_4, nullptr, &h2),
              KADM5_BAD_SERVER_PARAMS);
}

}  // namespace
