// KDC-facing hooks: the lockout decision and bookkeeping, delegation, unsupported hooks.
#include <riv5/kadm5_rpc.h>

#include "fixture.h"

using namespace kdbtest;

namespace {

// XDR carries integers as four bytes with the highest first, so 5 becomes 00 00 00 05.
void be32(std::vector<riv5_octet> &b, uint32_t v)
{
    for (int i = 3; i >= 0; i--)
        b.push_back(static_cast<riv5_octet>(v >> (8 * i)));
}

// The administration record naming a policy (hand-built XDR).
void set_policy(riv5_context ctx, riv5_db_entry *e, const std::string &name, bool in_force = true)
{
    // For "lock3" the record is three words (12 bytes), the five letters with three bytes of
    // padding, then five words (20 bytes), 40 bytes in all. The flags are the second word after
    // the name.
    std::vector<riv5_octet> b;
    be32(b, 1);
    be32(b, 1);
    be32(b, static_cast<uint32_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    // XDR pads strings to a multiple of four. What precedes the name is already whole words, so
    // testing the size of the entire buffer gives the right padding.
    while (b.size() % 4)
        b.push_back(0);
    be32(b, 0);
    be32(b, in_force ? KADM5_POLICY : 0);
    be32(b, 0);
    be32(b, 0);
    be32(b, 0);
    riv5_tl_data t = {nullptr, RIV5_TL_KADM_DATA, static_cast<riv5_ui_2>(b.size()), b.data()};
    // A failed ASSERT in a helper leaves only the helper, so the calling test would run on without
    // the record.
    ASSERT_EQ(riv5_dbe_update_tl_data(ctx, e, &t), 0);
}

void set_unlock(riv5_context ctx, riv5_db_entry *e, riv5_timestamp t)
{
    // Unlike the XDR words above, this record is little-endian: 1095 (0x447) is stored as 47 04 00
    // 00.
    riv5_octet b[4] = {static_cast<riv5_octet>(t), static_cast<riv5_octet>(t >> 8),
                       static_cast<riv5_octet>(t >> 16), static_cast<riv5_octet>(t >> 24)};
    riv5_tl_data tl = {nullptr, RIV5_TL_LAST_ADMIN_UNLOCK, 4, b};
    riv5_dbe_update_tl_data(ctx, e, &tl);
}

// Creates a database with three policies before each test: "lock3" locks for 100 seconds after
// three failures, "forever" locks until an unlock, and "nolock" has no failure limit.
class HooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_db_create(ctx, nullptr), 0);
        riv5_db_policy p = {};
        char name[] = "lock3";
        p.name = name;
        p.pw_max_fail = 3;
        p.pw_lockout_duration = 100;
        p.pw_failcnt_interval = 50;
        ASSERT_EQ(riv5_db_create_policy(ctx, &p), 0);
        char forever[] = "forever";
        // The same struct is reused, so "forever" keeps the limit of 3 and the interval of 50 and
        // differs from "lock3" in its duration alone; "nolock" then inherits the zero duration.
        p.name = forever;
        p.pw_lockout_duration = 0;
        ASSERT_EQ(riv5_db_create_policy(ctx, &p), 0);
        char none[] = "nolock";
        p.name = none;
        p.pw_max_fail = 0;
        ASSERT_EQ(riv5_db_create_policy(ctx, &p), 0);
    }
    // Members are destroyed in reverse order, so the context goes before the realm it was set up
    // in; keep realm declared first.
    Realm realm;
    Ctx ctx;
};

// A client is locked when the policy has a limit, the count has reached it, no unlock follows the
// last failure, and the duration is zero or still running. With a failure at 1000 and a duration
// of 100, time 1099 is locked and 1100 is not.
TEST_F(HooksTest, LockoutDecision)
{
    struct Row {
        const char *what;
        const char *policy;  // null: no administration record
        riv5_kvno count;
        riv5_timestamp last_failed, unlock, now;
        bool locked;
    } rows[] = {
        {"no policy", nullptr, 9, 1000, 0, 1001, false},
        {"policy without lockout", "nolock", 9, 1000, 0, 1001, false},
        {"missing policy", "gone", 9, 1000, 0, 1001, false},
        {"below the limit", "lock3", 2, 1000, 0, 1001, false},
        {"at the limit", "lock3", 3, 1000, 0, 1001, true},
        {"duration not over", "lock3", 3, 1000, 0, 1099, true},
        {"duration over at the boundary", "lock3", 3, 1000, 0, 1100, false},
        {"no duration: until unlocked", "forever", 5, 1000, 0, 999999, true},
        {"unlocked after the last failure", "forever", 5, 1000, 1001, 1002, false},
        {"unlocked before the last failure", "forever", 5, 1000, 999, 1002, true},
    };
    for (const Row &r : rows) {
        riv5_db_entry *e = make_entry(ctx, "c@TEST.REALM");
        // The name "gone" matches no policy made in SetUp: a record that points to a missing
        // policy must not lock the client or make the check fail.
        if (r.policy != nullptr)
            set_policy(ctx, e, r.policy);
        if (r.unlock != 0)
            set_unlock(ctx, e, r.unlock);
        // The entry is never stored, so the decision has to come from the fields of the entry
        // passed in.
        e->fail_auth_count = r.count;
        e->last_failed = r.last_failed;
        const char *status = nullptr;
        riv5_pa_data **edata = nullptr;
        riv5_error_code code = riv5_db_check_policy_as(ctx, nullptr, e, nullptr, r.now, &status,
                                                       &edata);
        EXPECT_EQ(code, r.locked ? RIV5KDC_ERR_CLIENT_REVOKED : 0) << r.what;
        if (r.locked) {
            EXPECT_STREQ(status, "LOCKED_OUT") << r.what;
        }
        EXPECT_EQ(edata, nullptr);
        riv5_db_free_principal(ctx, e);
    }
    // A policy set in the record but not in force does not lock.
    riv5_db_entry *e = make_entry(ctx, "c@TEST.REALM");
    // Nine failures against a limit of 3, one second after the last, would lock the client; the
    // missing KADM5_POLICY flag is the sole reason for the zero result.
    set_policy(ctx, e, "lock3", false);
    e->fail_auth_count = 9;
    e->last_failed = 1000;
    const char *status = nullptr;
    EXPECT_EQ(riv5_db_check_policy_as(ctx, nullptr, e, nullptr, 1001, &status, nullptr), 0);
    riv5_db_free_principal(ctx, e);
}

// Reads a fresh copy of the client, which the caller frees. It uses EXPECT because ASSERT cannot
// be used in a function that returns a value.
riv5_db_entry *stored(riv5_context ctx)
{
    riv5_db_entry *e = nullptr;
    EXPECT_EQ(get(ctx, "c@TEST.REALM", &e), 0);
    return e;
}

TEST_F(HooksTest, AuditBookkeeping)
{
    riv5_db_entry *e = make_entry(ctx, "c@TEST.REALM");
    set_policy(ctx, e, "lock3");
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    riv5_db_free_principal(ctx, e);

    // The steps share one stored entry, so their order matters: each row gives the state expected
    // after all steps so far. At 1070 the last counted failure is 60 seconds old, past the
    // interval of 50, so the count restarts at 1. The failures at 1090, 1091 and 1092 reach the
    // limit and lock until 1192, which is why 1093 moves neither the count nor the time.
    struct Step {
        riv5_error_code code;
        riv5_timestamp when;
        riv5_kvno count;
        riv5_timestamp last_failed, last_success;
    } steps[] = {
        {RIV5KDC_ERR_PREAUTH_FAILED, 1000, 1, 1000, 0},
        {RIV5KRB_AP_ERR_BAD_INTEGRITY, 1010, 2, 1010, 0},
        {RIV5KDC_ERR_C_PRINCIPAL_UNKNOWN, 1020, 2, 1010, 0},  // other codes: nothing
        {RIV5KDC_ERR_PREAUTH_FAILED, 1070, 1, 1070, 0},  // interval over: count starts again
        {0, 1080, 0, 1070, 1080},                        // success clears the count
        {RIV5KDC_ERR_PREAUTH_FAILED, 1090, 1, 1090, 1080},
        {RIV5KDC_ERR_PREAUTH_FAILED, 1091, 2, 1091, 1080},
        {RIV5KDC_ERR_PREAUTH_FAILED, 1092, 3, 1092, 1080},
        {RIV5KDC_ERR_PREAUTH_FAILED, 1093, 3, 1092, 1080},  // already locked: not counted
    };
    for (const Step &s : steps) {
        e = stored(ctx);
        riv5_db_audit_as_req(ctx, nullptr, e, nullptr, s.when, s.code);
        riv5_db_free_principal(ctx, e);
        // Reading the entry again proves that the hook wrote to the database and did not merely
        // change the copy it was given.
        e = stored(ctx);
        EXPECT_EQ(e->fail_auth_count, s.count) << s.when;
        EXPECT_EQ(e->last_failed, s.last_failed) << s.when;
        EXPECT_EQ(e->last_success, s.last_success) << s.when;
        riv5_db_free_principal(ctx, e);
    }
    // An administrator's unlock after the last failure resets the count at the next failure.
    e = stored(ctx);
    // The last counted failure was at 1092, so the failure at 1096 still falls within both the
    // lockout and the interval. Only the unlock at 1095 explains a count of 1 instead of an
    // unchanged 3.
    set_unlock(ctx, e, 1095);
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    riv5_db_free_principal(ctx, e);
    e = stored(ctx);
    riv5_db_audit_as_req(ctx, nullptr, e, nullptr, 1096, RIV5KDC_ERR_PREAUTH_FAILED);
    riv5_db_free_principal(ctx, e);
    e = stored(ctx);
    EXPECT_EQ(e->fail_auth_count, 1u);
    riv5_db_free_principal(ctx, e);

    // A null client and an all-zero server are tolerated.
    riv5_db_entry zero = {};
    // There is no result to compare here; the calls pass if they return without a crash.
    riv5_db_audit_as_req(ctx, nullptr, nullptr, &zero, 1, 0);
    riv5_db_audit_as_req(ctx, nullptr, &zero, &zero, 1, 0);
}

riv5_db_entry *stored_as(riv5_context ctx, const char *name)
{
    riv5_db_entry *e = nullptr;
    EXPECT_EQ(get(ctx, name, &e), 0);
    return e;
}

// Successes in a batch are written together when it ends; a failure goes at once, after them.
TEST_F(HooksTest, BatchedLastSuccessWrites)
{
    const char *names[] = {"a@TEST.REALM", "b@TEST.REALM", "gone@TEST.REALM"};
    for (const char *n : names) {
        riv5_db_entry *e = make_entry(ctx, n);
        set_policy(ctx, e, "lock3");
        e->fail_auth_count = 2;
        ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
        riv5_db_free_principal(ctx, e);
    }
    auto audit = [&](const char *name, riv5_timestamp when, riv5_error_code code) {
        riv5_db_entry *e = stored_as(ctx, name);
        riv5_db_audit_as_req(ctx, nullptr, e, nullptr, when, code);
        riv5_db_free_principal(ctx, e);
    };
    auto last_success = [&](const char *name) {
        riv5_db_entry *e = stored_as(ctx, name);
        riv5_timestamp t = e->last_success;
        riv5_db_free_principal(ctx, e);
        return t;
    };
    riv5_db_begin_audit_batch(ctx);
    audit("a@TEST.REALM", 2000, 0);
    audit("b@TEST.REALM", 2001, 0);
    audit("a@TEST.REALM", 2002, 0);  // the latest for a principal wins
    audit("gone@TEST.REALM", 2003, 0);
    riv5_principal gone = parse(ctx, "gone@TEST.REALM");
    ASSERT_EQ(riv5_db_delete_principal(ctx, gone), 0);  // deleted before the batch ends
    riv5_free_principal(ctx, gone);
    EXPECT_EQ(last_success("a@TEST.REALM"), 0);
    EXPECT_EQ(last_success("b@TEST.REALM"), 0);
    EXPECT_EQ(riv5_db_end_audit_batch(ctx), 0);
    EXPECT_EQ(last_success("a@TEST.REALM"), 2002);
    EXPECT_EQ(last_success("b@TEST.REALM"), 2001);
    riv5_db_entry *e = stored_as(ctx, "a@TEST.REALM");
    EXPECT_EQ(e->fail_auth_count, 0u);  // the success cleared the count
    riv5_db_free_principal(ctx, e);

    // A failure in a batch writes what was gathered first, then itself.
    riv5_db_begin_audit_batch(ctx);
    audit("b@TEST.REALM", 2010, 0);
    audit("a@TEST.REALM", 2011, RIV5KDC_ERR_PREAUTH_FAILED);
    EXPECT_EQ(last_success("b@TEST.REALM"), 2010);
    e = stored_as(ctx, "a@TEST.REALM");
    EXPECT_EQ(e->fail_auth_count, 1u);
    EXPECT_EQ(e->last_failed, 2011);
    riv5_db_free_principal(ctx, e);
    // Gathered writes are not lost when the database is closed inside a batch.
    audit("b@TEST.REALM", 2020, 0);
    EXPECT_EQ(riv5_db_fini(ctx), 0);
    EXPECT_EQ(riv5_db_end_audit_batch(ctx), 0);
    ASSERT_EQ(riv5_db_open(ctx, nullptr, 0), 0);
    EXPECT_EQ(last_success("b@TEST.REALM"), 2020);
    // Outside a batch a success is written at once.
    audit("b@TEST.REALM", 2030, 0);
    EXPECT_EQ(last_success("b@TEST.REALM"), 2030);
}

// The options must be in the configuration before the context is created, so this test builds its
// own realm instead of using the fixture.
TEST(HooksConfig, DisabledLockoutAndLastSuccess)
{
    Realm realm("    disable_lockout = true\n    disable_last_success = true\n");
    Ctx ctx;
    ASSERT_EQ(riv5_db_create(ctx, nullptr), 0);
    riv5_db_policy p = {};
    char name[] = "lock3";
    p.name = name;
    // The duration stays zero from the initializer, so five failures against a limit of 1 would
    // lock the client at any later time if lockout were enabled.
    p.pw_max_fail = 1;
    ASSERT_EQ(riv5_db_create_policy(ctx, &p), 0);
    riv5_db_entry *e = make_entry(ctx, "c@TEST.REALM");
    set_policy(ctx, e, "lock3");
    e->fail_auth_count = 5;
    e->last_failed = 10;
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    EXPECT_EQ(riv5_db_check_policy_as(ctx, nullptr, e, nullptr, 11, nullptr, nullptr), 0);
    // With default settings this success would clear the count and record time 12. Here both the
    // count of 5 and the zero success time must survive it and the failure that follows.
    riv5_db_audit_as_req(ctx, nullptr, e, nullptr, 12, 0);
    riv5_db_audit_as_req(ctx, nullptr, e, nullptr, 13, RIV5KDC_ERR_PREAUTH_FAILED);
    riv5_db_free_principal(ctx, e);
    ASSERT_EQ(get(ctx, "c@TEST.REALM", &e), 0);
    EXPECT_EQ(e->last_success, 0);
    EXPECT_EQ(e->fail_auth_count, 5u);
    riv5_db_free_principal(ctx, e);
}

TEST_F(HooksTest, AllowedToDelegate)
{
    riv5_principal proxy = parse(ctx, "http/web@TEST.REALM");
    // The value is a list separated by commas, blanks or tabs. A name without a realm matches the
    // proxy in TEST.REALM, one in another realm does not, and the malformed "@@bad" is passed over
    // so that a later name can still match.
    struct Row {
        const char *value;  // null: no attribute
        riv5_error_code code;
    } rows[] = {
        {nullptr, RIV5KDC_ERR_BADOPTION},
        {"", RIV5KDC_ERR_BADOPTION},
        {"http/web", 0},
        {"ldap/db, http/web@TEST.REALM", 0},
        {"http/web@OTHER.REALM", RIV5KDC_ERR_BADOPTION},
        {"@@bad\tldap/x", RIV5KDC_ERR_BADOPTION},
        {"@@bad\thttp/web", 0},
    };
    for (const Row &r : rows) {
        riv5_db_entry *svc = make_entry(ctx, "svc/front@TEST.REALM");
        if (r.value != nullptr) {
            ASSERT_EQ(riv5_dbe_set_string(ctx, svc, "allowed_to_delegate_to", r.value), 0);
        }
        EXPECT_EQ(riv5_db_check_allowed_to_delegate(ctx, nullptr, svc, proxy), r.code)
            << (r.value ? r.value : "none");
        riv5_db_free_principal(ctx, svc);
    }
    riv5_free_principal(ctx, proxy);
    // The TGS policy hook accepts the request by default, whereas the two hooks after it report
    // that the operation is not supported.
    EXPECT_EQ(riv5_db_check_policy_tgs(ctx, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(riv5_db_check_transited_realms(ctx, nullptr, nullptr, nullptr),
              RIV5_PLUGIN_OP_NOTSUPP);
    EXPECT_EQ(riv5_db_sign_authdata(ctx, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, 0, nullptr, nullptr),
              RIV5_PLUGIN_OP_NOTSUPP);
}

TEST(Hooks, WithoutADatabase)
{
    Realm realm;
    Ctx ctx;
    EXPECT_EQ(riv5_db_check_policy_as(ctx, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
              RIV5_KDB_DBNOTINITED);
    riv5_db_entry *e = nullptr;
    riv5_principal p = parse(ctx, "x@TEST.REALM");
    EXPECT_EQ(riv5_db_get_principal(ctx, p, 0, &e), RIV5_KDB_DBNOTINITED);
    riv5_free_principal(ctx, p);
    // Closing when nothing is open counts as success, while unlocking needs an open database.
    EXPECT_EQ(riv5_db_fini(ctx), 0);
    EXPECT_EQ(riv5_db_unlock(ctx), RIV5_KDB_DBNOTINITED);
    const char *msg = riv5_get_error_message(ctx, RIV5_KDB_NOENTRY);
    EXPECT_STREQ(msg, "No such entry in the database");
    riv5_free_error_message(ctx, msg);
}

}  // namespace

namespace {

TEST(KadmData, RoundTripAndDamage)
{
    Realm realm;
    Ctx ctx;
    riv5_db_entry *e = make_entry(ctx, "k@TEST.REALM");
    mga_princ_ent_rec rec;
    ASSERT_EQ(riv5_dbe_lookup_kadm_data(ctx, e, &rec), 0);  // absent: empty, version 1
    EXPECT_EQ(rec.version, MGA_PRINC_VERSION_1);
    EXPECT_EQ(rec.policy, nullptr);
    mga_free_princ_ent(&rec);
    set_policy(ctx, e, "lock3");
    ASSERT_EQ(riv5_dbe_lookup_kadm_data(ctx, e, &rec), 0);  // the hand-built bytes
    EXPECT_STREQ(rec.policy, "lock3");
    EXPECT_EQ(rec.aux_attributes, KADM5_POLICY);
    // The record owns its policy string and mga_free_princ_ent releases it, so the old string is
    // freed first and the new one comes from strdup.
    free(rec.policy);
    rec.policy = strdup("other");
    rec.admin_history_kvno = 2;
    ASSERT_EQ(riv5_dbe_update_kadm_data(ctx, e, &rec), 0);
    mga_free_princ_ent(&rec);
    ASSERT_EQ(riv5_dbe_lookup_kadm_data(ctx, e, &rec), 0);
    EXPECT_STREQ(rec.policy, "other");
    EXPECT_EQ(rec.admin_history_kvno, 2u);
    mga_free_princ_ent(&rec);
    // Six bytes end the record in the middle of its second four-byte word. Just the recorded
    // length changes, so the decoder must stop by that length.
    for (riv5_tl_data *t = e->tl_data; t; t = t->tl_data_next)
        if (t->tl_data_type == RIV5_TL_KADM_DATA)
            t->tl_data_length = 6;
    EXPECT_EQ(riv5_dbe_lookup_kadm_data(ctx, e, &rec), RIV5_KDB_TRUNCATED_RECORD);
    riv5_db_free_principal(ctx, e);
}

}  // namespace
