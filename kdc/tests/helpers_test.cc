// AS policy rules that need no database, the session-key and ETYPE-INFO2 decisions, pa-data
// lists, referral lists and realm lookup.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/riv5_err.h>

#include "kdc_util.h"

namespace {

// A database entry without a database. Attributes and both expiry times default to zero, meaning
// no restrictions and no expiry, so a test names just what it needs.
struct Entry {
    riv5_db_entry e{};
    Entry(riv5_flags attrs = 0, riv5_timestamp exp = 0, riv5_timestamp pwexp = 0)
    {
        e.attributes = attrs;
        e.expiration = exp;
        e.pw_expiration = pwexp;
    }
};

// Covers both ends of the accepted range: offset 128 passes unchanged and 129 becomes 60, the
// generic error. ENOMEM lies outside the table and gives 60 as well.
TEST(Policy, ErrcodeToProtocol)
{
    EXPECT_EQ(errcode_to_protocol(RIV5KDC_ERR_POLICY), 12);
    EXPECT_EQ(errcode_to_protocol(ERROR_TABLE_BASE_riv5), 0);
    EXPECT_EQ(errcode_to_protocol(ERROR_TABLE_BASE_riv5 + 128), 128);
    EXPECT_EQ(errcode_to_protocol(ERROR_TABLE_BASE_riv5 + 129), 60);
    EXPECT_EQ(errcode_to_protocol(ENOMEM), 60);
}

TEST(Policy, Forwardable)
{
    riv5_kdc_req req{};
    Entry plain, nofwd(RIV5_KDB_DISALLOW_FORWARDABLE);
    // A non-null start value shows that a passing call resets status.
    const char *status = "x";
    // The restricted client passes here because the request does not ask for a forwardable ticket.
    EXPECT_EQ(validate_forwardable(&req, &nofwd.e, &plain.e, 0, &status), 0);
    EXPECT_EQ(status, nullptr);
    req.kdc_options = KDC_OPT_FORWARDABLE;
    EXPECT_EQ(validate_forwardable(&req, &plain.e, &plain.e, 0, &status), 0);
    // The restriction sits on the server entry this time, with an unrestricted client; either side
    // alone must be enough.
    EXPECT_EQ(validate_forwardable(&req, &plain.e, &nofwd.e, 0, &status), 12);
    EXPECT_STREQ(status, "FORWARDABLE NOT ALLOWED");
}

// Zero stands for no limit and otherwise the earlier time wins: 300 and 200 give 200, while 0 and
// 200 also give 200 rather than 0.
TEST(Policy, KeyExpiration)
{
    struct Case {
        riv5_timestamp exp, pwexp, want;
    } cases[] = {{0, 0, 0}, {100, 0, 100}, {0, 200, 200}, {300, 200, 200}, {100, 200, 100}};
    for (const Case &c : cases) {
        Entry e(0, c.exp, c.pwexp);
        EXPECT_EQ(get_key_exp(&e.e), c.want) << c.exp << " " << c.pwexp;
    }
}

TEST(Policy, LastRequestIsFixed)
{
    riv5_last_req_entry **lr = nullptr;
    // A null entry is fine because the function ignores that argument. The array it returns is
    // static, so the test does not free it.
    EXPECT_EQ(fetch_last_req_info(nullptr, &lr), 0);
    ASSERT_NE(lr, nullptr);
    EXPECT_EQ(lr[0]->lr_type, 0);
    EXPECT_EQ(lr[0]->value, 0);
    EXPECT_EQ(lr[1], nullptr);
}

// Gives each test a fresh context and a realm record filled in by hand. The record is a member and
// its name a literal, so it must not go to finish_realm, which would free both; TearDown releases
// the allocated fields one by one.
class RealmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_init_context(&ctx), 0);
        realm.realm_context = ctx;
        realm.realm_name = const_cast<char *>("TEST.REALM");
        // 10 is the length of "TEST.REALM", passed separately from the text.
        ASSERT_EQ(riv5_build_principal(ctx, &realm.realm_tgsprinc, 10, "TEST.REALM", "krbtgt",
                                       "TEST.REALM", static_cast<char *>(nullptr)),
                  0);
    }
    void TearDown() override
    {
        riv5_free_principal(ctx, realm.realm_tgsprinc);
        // free accepts null, so tests that set no lists need nothing special, and lists left by
        // the last round of ReferralLists are released here.
        std::free(realm.realm_no_referral);
        std::free(realm.realm_hostbased);
        riv5_free_context(ctx);
    }
    // The caller frees the result. EXPECT is used because the ASSERT macros return without a value
    // and so do not compile in a function that returns one.
    riv5_principal parse(const char *name)
    {
        riv5_principal p = nullptr;
        EXPECT_EQ(riv5_parse_name(ctx, name, &p), 0);
        return p;
    }
    riv5_context ctx = nullptr;
    realm_data realm{};
};

// The anonymous client is refused for an ordinary service only once the flag is on; the TGS stays
// open to it, and a normal user is unaffected.
TEST_F(RealmTest, AnonymousRestriction)
{
    riv5_principal anon = parse("WELLKNOWN/ANONYMOUS@WELLKNOWN:ANONYMOUS");
    riv5_principal user = parse("user@TEST.REALM");
    riv5_principal svc = parse("host/a@TEST.REALM");
    EXPECT_EQ(check_anon(&realm, anon, svc), 0) << "no restriction configured";
    realm.realm_restrict_anon = TRUE;
    EXPECT_EQ(check_anon(&realm, anon, realm.realm_tgsprinc), 0);
    EXPECT_EQ(check_anon(&realm, anon, svc), -1);
    EXPECT_EQ(check_anon(&realm, user, svc), 0);
    riv5_free_principal(ctx, anon);
    riv5_free_principal(ctx, user);
    riv5_free_principal(ctx, svc);
}

TEST_F(RealmTest, ExpirationEqualToNowIsValid)
{
    riv5_kdc_req req{};
    req.client = parse("user@TEST.REALM");
    req.server = parse("krbtgt/TEST.REALM@TEST.REALM");
    // The client expires at 1000 while the server entry has no expiry, so the two calls below
    // differ in the time alone.
    Entry client(0, 1000, 0), server;
    const char *status = nullptr;
    riv5_pa_data **e_data = nullptr;
    // The database hook is the stub's, which has no check.
    EXPECT_EQ(validate_as_request(&realm, &req, &client.e, &server.e, 1000, &status, &e_data), 0);
    EXPECT_EQ(validate_as_request(&realm, &req, &client.e, &server.e, 1001, &status, &e_data),
              KDC_ERR_NAME_EXP);
    EXPECT_STREQ(status, "CLIENT EXPIRED");
    realm.realm_restrict_anon = TRUE;
    riv5_free_principal(ctx, req.client);
    // The server has to change along with the client, since an anonymous request for the TGS would
    // still be allowed.
    req.client = parse("WELLKNOWN/ANONYMOUS@WELLKNOWN:ANONYMOUS");
    riv5_free_principal(ctx, req.server);
    req.server = parse("host/a@TEST.REALM");
    // The time goes back to 1000 because the expiry check runs before the anonymous one; at 1001
    // the result would be CLIENT EXPIRED.
    EXPECT_EQ(validate_as_request(&realm, &req, &client.e, &server.e, 1000, &status, &e_data),
              KDC_ERR_POLICY);
    EXPECT_STREQ(status, "ANONYMOUS NOT ALLOWED");
    riv5_free_principal(ctx, req.client);
    riv5_free_principal(ctx, req.server);
}

TEST_F(RealmTest, SessionEnctypeSupport)
{
    // A stub entry holds aes256 and rc4 keys.
    riv5_principal name = parse("user@FUZZ.REALM");
    riv5_db_entry *server = nullptr;
    ASSERT_EQ(riv5_db_get_principal(ctx, name, 0, &server), 0);
    // With the flag on, DES-CBC-CRC is reported as supported although the entry holds no such key;
    // with it off, the answer is no.
    realm.realm_assume_des_crc_sess = TRUE;
    EXPECT_TRUE(dbentry_supports_enctype(&realm, server, ENCTYPE_DES_CBC_CRC));
    realm.realm_assume_des_crc_sess = FALSE;
    EXPECT_FALSE(dbentry_supports_enctype(&realm, server, ENCTYPE_DES_CBC_CRC));
    EXPECT_FALSE(dbentry_supports_enctype(&realm, server, ENCTYPE_DES_CBC_MD5));
    EXPECT_TRUE(dbentry_supports_enctype(&realm, server, ENCTYPE_AES256_CTS_HMAC_SHA1_96));
    EXPECT_FALSE(dbentry_supports_enctype(&realm, server, ENCTYPE_AES128_CTS_HMAC_SHA1_96));
    // The client's order decides among acceptable enctypes.
    const riv5_enctype want[] = {ENCTYPE_AES128_CTS_HMAC_SHA1_96, 9999,
                                 ENCTYPE_AES256_CTS_HMAC_SHA1_96};
    // The entry has no aes128 key and 9999 is no known enctype, so the third choice is the first
    // acceptable one.
    EXPECT_EQ(select_session_keytype(&realm, server, 3, want), ENCTYPE_AES256_CTS_HMAC_SHA1_96);
    // A count of 2 cuts the list off before aes256, and 0 reports that nothing fits.
    EXPECT_EQ(select_session_keytype(&realm, server, 2, want), 0);
    riv5_db_free_principal(ctx, server);
    riv5_free_principal(ctx, name);
}

// The split does not follow the numbers: 17 to 20 need ETYPE-INFO2, but 23 and 24 above them do
// not. An unknown enctype gives false too.
TEST(Helpers, EtypeInfo2Requirement)
{
    for (riv5_enctype e : {1, 2, 3, 6, 16, 23, 24})
        EXPECT_FALSE(enctype_requires_etype_info_2(e)) << e;
    for (riv5_enctype e : {17, 18, 19, 20})
        EXPECT_TRUE(enctype_requires_etype_info_2(e)) << e;
    EXPECT_FALSE(enctype_requires_etype_info_2(9999));
}

// The last argument decides ownership: TRUE copies the contents and leaves the source alone, FALSE
// moves the buffer into the list and clears the source pointer. The list is extended in call order
// and ends with null.
TEST(Helpers, AddPaDataElement)
{
    riv5_pa_data **list = nullptr;
    unsigned char bytes[] = {1, 2, 3};
    riv5_pa_data copied{0, 19, 3, bytes};
    ASSERT_EQ(add_pa_data_element(nullptr, &copied, &list, TRUE), 0);
    EXPECT_EQ(copied.contents, bytes);
    // Allocated with malloc because the list takes this buffer over and riv5_free_pa_data releases
    // it at the end. Its bytes are never read; the test compares the pointer.
    auto *owned = static_cast<riv5_octet *>(std::malloc(2));
    riv5_pa_data handed{0, 2, 2, owned};
    ASSERT_EQ(add_pa_data_element(nullptr, &handed, &list, FALSE), 0);
    EXPECT_EQ(handed.contents, nullptr);
    ASSERT_NE(list[0], nullptr);
    ASSERT_NE(list[1], nullptr);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(list[0]->pa_type, 19);
    EXPECT_EQ(std::memcmp(list[0]->contents, bytes, 3), 0);
    // A different address with equal bytes proves a real copy, which matters because the source is
    // a stack array the list must not free.
    EXPECT_NE(list[0]->contents, bytes);
    EXPECT_EQ(list[1]->contents, owned);
    riv5_free_pa_data(nullptr, list);
}

TEST_F(RealmTest, ReferralLists)
{
    // Each row holds the daemon's and the realm's no-referral lists, then the two host-based
    // lists, then the expected results. In the first two rows "a" and "b" vanish because a "*"
    // no-referral list suppresses the host-based one.
    struct Case {
        const char *daemon_nr, *realm_nr, *daemon_hb, *realm_hb;
        const char *want_nr, *want_hb;
    } cases[] = {
        {"*", "x", "a", "b", "*", nullptr},
        {nullptr, "*", "a", "b", "*", nullptr},
        {"d1", "r1", nullptr, nullptr, " d1 r1 ", nullptr},
        {nullptr, "r1", nullptr, nullptr, " r1 ", nullptr},
        {"d1", nullptr, nullptr, nullptr, " d1 ", nullptr},
        {nullptr, nullptr, "ftp", "http", nullptr, " ftp http "},
        {nullptr, nullptr, nullptr, "http", nullptr, " http "},
        {nullptr, nullptr, "*", "http", nullptr, "*"},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // handle_referral_params overwrites the fields without freeing them, so the previous
        // round's strings go first.
        std::free(realm.realm_no_referral);
        std::free(realm.realm_hostbased);
        realm.realm_no_referral = realm.realm_hostbased = nullptr;
        ASSERT_EQ(handle_referral_params(c.realm_nr, c.realm_hb, c.daemon_nr, c.daemon_hb, &realm),
                  0);
        // Turns null into visible text, since building a std::string from a null pointer is
        // undefined.
        auto str = [](const char *s) { return std::string(s != nullptr ? s : "(none)"); };
        EXPECT_EQ(str(realm.realm_no_referral), str(c.want_nr));
        EXPECT_EQ(str(realm.realm_hostbased), str(c.want_hb));
    }
}

// The two names share their first ten characters, so the lookups catch a comparison that ignores
// the length in either direction.
TEST_F(RealmTest, FindRealmByExactName)
{
    realm_data longer{};
    longer.realm_name = const_cast<char *>("TEST.REALMX");
    // A stack array serves as the list, which works as long as nothing is added: growing it would
    // call realloc on memory that did not come from malloc.
    realm_data *list[2] = {&realm, &longer};
    kdc_handle h{list, 2, ctx, 2};
    EXPECT_EQ(find_realm_data(&h, "TEST.REALM", 10), &realm);
    EXPECT_EQ(find_realm_data(&h, "TEST.REALMX", 11), &longer);
    EXPECT_EQ(find_realm_data(&h, "TEST.REAL", 9), nullptr);
    riv5_principal p = parse("host/a@OTHER");
    // With two realms, an unknown realm in the server name finds nothing.
    EXPECT_EQ(setup_server_realm(&h, p), nullptr);
    // Lowering the count hides the second record, and the same principal is now served by the
    // first.
    h.kdc_numrealms = 1;
    EXPECT_EQ(setup_server_realm(&h, p), &realm) << "one realm serves every request";
    riv5_free_principal(ctx, p);
}

TEST_F(RealmTest, RealmListGrowsPast32)
{
    kdc_handle h{};
    // Heap memory is needed here because add_realm_to_list reallocates the array when it fills up.
    h.kdc_realmlist =
        static_cast<realm_data **>(std::calloc(KDC_REALM_LIST_SLOTS, sizeof(realm_data *)));
    h.kdc_realm_slots = KDC_REALM_LIST_SLOTS;
    std::vector<realm_data> records(40);
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++)
        names.push_back("R" + std::to_string(i));
    // A second loop, run once all names are in place: push_back can move the strings, and a short
    // string's characters may move with it, which would leave realm_name dangling.
    for (int i = 0; i < 40; i++) {
        records[size_t(i)].realm_name = names[size_t(i)].data();
        ASSERT_EQ(add_realm_to_list(&h, &records[size_t(i)]), 0);
    }
    EXPECT_EQ(h.kdc_numrealms, 40);
    EXPECT_GE(h.kdc_realm_slots, 40);
    // Looking up every name after the growth shows that the old pointers were carried over and the
    // new ones stored in order.
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(find_realm_data(&h, names[size_t(i)].c_str(),
                                  static_cast<unsigned int>(names[size_t(i)].size())),
                  &records[size_t(i)]);
    // Just the slot array is freed; the two vectors own the records and the names.
    std::free(h.kdc_realmlist);
}

}  // namespace
