// The pre-authentication framework over a stub database: hint lists with and without FAST
// armor, encrypted challenge and encrypted timestamp verification, reply pa-data and the release
// of module request data.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/riv5_err.h>
#include <riv5int/context.h>

#include "kdc_preauth.h"
#include "kdc_util.h"
#include "stub_db.h"

// Calls the KDC's pre-authentication entry points directly, using one realm and one client entry
// from the stub database. The suite set-up builds the realm and loads the modules once; SetUp then
// makes a fresh AS request and ties it to the client entry and request state through rock. Tests
// add pa-data to the request, call arm() first when the case belongs inside FAST, and call
// verify(), which leaves ticket flags, module context and error data in the fixture for later
// calls and checks.
kdc_handle shandle;
const char *kdc_progname = "preauth_test";
int time_offset = 0;
int max_dgram_reply_size = 65536;

// Drops its messages, so the tests judge results by return codes, flags and lists rather than by
// reported text.
void kdc_err(riv5_context, riv5_error_code, const char *, ...) {}

namespace {

realm_data realm;
realm_data *realms[1] = {&realm};

// GoogleTest builds a new fixture object for each test, so the members start null or zero, while
// the realm, its context and the loaded modules carry over from one test to the next.
class PreauthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        riv5_context ctx = nullptr;
        ASSERT_EQ(riv5_init_context(&ctx), 0);
        riv5_set_default_realm(ctx, "FUZZ.REALM");
        realm.realm_name = strdup("FUZZ.REALM");
        realm.realm_context = ctx;
        // 10 is the length of FUZZ.REALM; the two name components follow, and the null pointer
        // ends the variable argument list.
        ASSERT_EQ(riv5_build_principal(ctx, &realm.realm_tgsprinc, 10, "FUZZ.REALM", "krbtgt",
                                       "FUZZ.REALM", static_cast<char *>(nullptr)),
                  0);
        shandle.kdc_realmlist = realms;
        shandle.kdc_numrealms = 1;
        shandle.kdc_realm_slots = 1;
        shandle.kdc_err_context = ctx;
        // The realm list is filled in before this call because the loader is given the handle that
        // holds it.
        load_preauth_plugins(&shandle, ctx, nullptr);
        ASSERT_TRUE(preauth_table_loaded());
    }
    static void TearDownTestSuite() { unload_preauth_plugins(realm.realm_context); }

    void SetUp() override
    {
        // Borrowed from the realm: TearDown must not free it, as later tests use the same context.
        ctx = realm.realm_context;
        ASSERT_EQ(kdc_make_rstate(&realm, &rstate), 0);
        riv5_principal client = nullptr;
        ASSERT_EQ(riv5_parse_name(ctx, "puser@FUZZ.REALM", &client), 0);
        ASSERT_EQ(riv5_db_get_principal(ctx, client, 0, &entry), 0);
        riv5_free_principal(ctx, client);
        // Zeroed heap memory, because unset fields must read as absent and riv5_free_kdc_req later
        // releases the whole request.
        request = static_cast<riv5_kdc_req *>(std::calloc(1, sizeof(riv5_kdc_req)));
        request->msg_type = RIV5_AS_REQ;
        request->nktypes = 1;
        request->ktype = static_cast<riv5_enctype *>(std::calloc(1, sizeof(riv5_enctype)));
        request->ktype[0] = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
        // The request needs its own copy of the principal, since TearDown frees the request and
        // the database entry separately.
        ASSERT_EQ(riv5_copy_principal(ctx, entry->princ, &request->client), 0);
        rock.request = request;
        rock.client = entry;
        rock.rstate = rstate;
        riv5_dbe_find_enctype(ctx, entry, ENCTYPE_AES256_CTS_HMAC_SHA1_96, -1, 0,
                              &rock.client_key);
        // client_key holds the plain key for building pa-data, whereas rock.client_key refers to
        // the same key in its database form.
        stub_db_key(0, &client_key);
    }

    // rock only borrows the request, entry and request state, so they are released through their
    // own pointers. A decrypted key that verification kept and no test took is dropped through
    // rock.
    void TearDown() override
    {
        free_padata_context(ctx, pa_context);
        riv5_free_pa_data(ctx, e_data);
        riv5_free_kdc_req(ctx, request);
        riv5_db_free_principal(ctx, entry);
        kdc_free_rstate(rstate);
        riv5_free_keyblock_contents(ctx, &client_key);
        preauth_drop_client_key(ctx, &rock);
    }

    // Whether the request kept a decrypted client key for the given key data, and its bytes.
    bool kept_key(const riv5_key_data *kd, std::vector<unsigned char> *bytes)
    {
        riv5_keyblock key{};
        if (!preauth_take_client_key(&rock, kd, &key))
            return false;
        // A taken key belongs to the caller, so its bytes are copied out before the contents are
        // freed. When nothing was kept, bytes stays as it was.
        bytes->assign(key.contents, key.contents + key.length);
        riv5_free_keyblock_contents(ctx, &key);
        return true;
    }

    // Puts the request inside FAST without building a FAST message. A random key is enough,
    // because the tests derive their challenge keys from the same rstate->armor_key that the KDC
    // code reads.
    void arm()
    {
        rstate->armor_key = static_cast<riv5_keyblock *>(std::calloc(1, sizeof(riv5_keyblock)));
        ASSERT_EQ(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96,
                                         rstate->armor_key),
                  0);
    }

    // Returns the hint types in list order, so callers check the order as well as the content. The
    // callback has to run before get_preauth_hint_list returns, as its argument lives on this
    // stack frame.
    std::vector<int> hints()
    {
        riv5_pa_data **list = nullptr;
        bool done = false;
        struct Arg {
            bool *done;
        } arg{&done};
        // A lambda without captures converts to the plain function pointer needed here; its state
        // travels through the void pointer instead.
        get_preauth_hint_list(request, &rock, &list,
                              [](void *a) { *static_cast<Arg *>(a)->done = true; }, &arg);
        EXPECT_TRUE(done);
        std::vector<int> types;
        for (riv5_pa_data **p = list; p != nullptr && *p != nullptr; p++)
            types.push_back((*p)->pa_type);
        riv5_free_pa_data(ctx, list);
        return types;
    }

    // One pa-data element holding an EncryptedData of a PA-ENC-TS-ENC for `when`.
    void add_timestamp_padata(riv5_preauthtype type, const riv5_keyblock *key,
                              riv5_keyusage usage, riv5_timestamp when)
    {
        // The microseconds are 0. The structure is encoded, encrypted, wrapped as EncryptedData
        // and encoded again before it becomes pa-data.
        riv5_pa_enc_ts ts{when, 0};
        riv5_data *plain = nullptr;
        ASSERT_EQ(encode_riv5_pa_enc_ts(&ts, &plain), 0);
        size_t len = 0;
        // Ciphertext is longer than the plaintext, and riv5_c_encrypt writes into a buffer the
        // caller supplies, so the size is asked for first.
        ASSERT_EQ(riv5_c_encrypt_length(ctx, key->enctype, plain->length, &len), 0);
        riv5_enc_data enc{};
        enc.enctype = key->enctype;
        enc.ciphertext.length = static_cast<unsigned int>(len);
        enc.ciphertext.data = static_cast<char *>(std::malloc(len));
        ASSERT_EQ(riv5_c_encrypt(ctx, key, usage, nullptr, plain, &enc), 0);
        riv5_data *der = nullptr;
        ASSERT_EQ(encode_riv5_enc_data(&enc, &der), 0);
        std::free(enc.ciphertext.data);
        riv5_free_data(ctx, plain);
        riv5_pa_data pa{};
        pa.pa_type = type;
        pa.length = der->length;
        pa.contents = reinterpret_cast<riv5_octet *>(der->data);
        // The bytes now belong to pa. Clearing the pointer makes riv5_free_data release just the
        // wrapper; otherwise the list would hold freed memory.
        der->data = nullptr;
        riv5_free_data(ctx, der);
        // FALSE hands the contents over to the list without copying. Calls that pass TRUE keep
        // ownership of their bytes, as PacRequest does with static arrays.
        ASSERT_EQ(add_pa_data_element(ctx, &pa, &request->padata, FALSE), 0);
    }

    // Runs check_padata over the request and returns the code given to the callback. The callback
    // must have run by the time check_padata returns, because arg is a local.
    riv5_error_code verify()
    {
        struct Arg {
            // Starts as a nonzero value so that a callback that never ran cannot look like
            // success.
            riv5_error_code code = -1;
            bool done = false;
        } arg;
        check_padata(ctx, &rock, nullptr, request, &enc_tkt, &pa_context, &e_data, &typed,
                     [](void *a, riv5_error_code code) {
                         static_cast<Arg *>(a)->code = code;
                         static_cast<Arg *>(a)->done = true;
                     },
                     &arg);
        EXPECT_TRUE(arg.done);
        return arg.code;
    }

    riv5_timestamp now()
    {
        riv5_timestamp t = 0;
        riv5_timeofday(ctx, &t);
        return t;
    }

    riv5_context ctx = nullptr;
    kdc_rstate *rstate = nullptr;
    riv5_db_entry *entry = nullptr;
    riv5_kdc_req *request = nullptr;
    preauth_rock rock{};
    riv5_keyblock client_key{};
    // Written by check_padata: tests read the flags here, and pa_context must reach return_padata
    // so that modules find the state they saved.
    riv5_enc_tkt_part enc_tkt{};
    padata_context *pa_context = nullptr;
    riv5_pa_data **e_data = nullptr;
    riv5_boolean typed = FALSE;
};

// The list order is part of the expectation. Arming the request replaces type 2, the encrypted
// timestamp, with type 138, the encrypted challenge, and leaves the other three in place.
TEST_F(PreauthTest, HintsOutsideAndInsideFast)
{
    EXPECT_EQ(hints(), (std::vector<int>{136, 19, 2, 133}));
    arm();
    EXPECT_EQ(hints(), (std::vector<int>{136, 19, 138, 133}));
    // A client that needs hardware pre-authentication is offered FAST and the cookie only.
    entry->attributes |= RIV5_KDB_REQUIRES_HW_AUTH;
    EXPECT_EQ(hints(), (std::vector<int>{136, 133}));
}

TEST_F(PreauthTest, EncryptedChallengeInsideFast)
{
    arm();
    riv5_keyblock *challenge = nullptr;
    // Both sides derive the challenge key from the armor key and the client's long-term key. The
    // order of the keys and the two label strings must match the KDC's, or decryption fails.
    ASSERT_EQ(riv5_c_fx_cf2_simple(ctx, rstate->armor_key, "clientchallengearmor", &client_key,
                                   "challengelongterm", &challenge),
              0);
    add_timestamp_padata(RIV5_PADATA_ENCRYPTED_CHALLENGE, challenge,
                         RIV5_KEYUSAGE_ENC_CHALLENGE_CLIENT, now());
    riv5_free_keyblock(ctx, challenge);
    ASSERT_EQ(verify(), 0);
    EXPECT_TRUE(enc_tkt.flags & TKT_FLG_PRE_AUTH);

    // The reply carries ETYPE-INFO2 and the KDC's challenge, encrypted in the KDC challenge key.
    riv5_kdc_rep reply{};
    // Depends on the earlier verify(), which filled pa_context; the reply list is then built from
    // that state.
    ASSERT_EQ(return_padata(ctx, &rock, nullptr, request, &reply, &client_key, &pa_context), 0);
    std::vector<int> types;
    riv5_pa_data *kdc_ec = nullptr;
    for (riv5_pa_data **p = reply.padata; p != nullptr && *p != nullptr; p++) {
        types.push_back((*p)->pa_type);
        if ((*p)->pa_type == RIV5_PADATA_ENCRYPTED_CHALLENGE)
            kdc_ec = *p;
    }
    EXPECT_EQ(types, (std::vector<int>{19, 138}));
    ASSERT_NE(kdc_ec, nullptr);
    riv5_keyblock *kdc_key = nullptr;
    // The KDC's label differs from the client's, so the reply is encrypted in another key than the
    // request.
    ASSERT_EQ(riv5_c_fx_cf2_simple(ctx, rstate->armor_key, "kdcchallengearmor", &client_key,
                                   "challengelongterm", &kdc_key),
              0);
    // Borrows the bytes of the reply element, so reply.padata may be freed only after decoding.
    riv5_data der{0, kdc_ec->length, reinterpret_cast<char *>(kdc_ec->contents)};
    riv5_enc_data *enc = nullptr;
    ASSERT_EQ(decode_riv5_enc_data(&der, &enc), 0);
    std::vector<char> buf(enc->ciphertext.length);
    // The plaintext never exceeds the ciphertext, so a buffer of that length is enough. Successful
    // decryption proves the key; the timestamp inside is not examined.
    riv5_data plain{0, enc->ciphertext.length, buf.data()};
    EXPECT_EQ(riv5_c_decrypt(ctx, kdc_key, RIV5_KEYUSAGE_ENC_CHALLENGE_KDC, nullptr, enc, &plain),
              0);
    riv5_free_enc_data(ctx, enc);
    riv5_free_keyblock(ctx, kdc_key);
    riv5_free_pa_data(ctx, reply.padata);
}

// Without arm() there is no armor key to derive a challenge key from, so the element is refused
// and the pre-authentication flag stays clear.
TEST_F(PreauthTest, EncryptedChallengeOutsideFastFails)
{
    add_timestamp_padata(RIV5_PADATA_ENCRYPTED_CHALLENGE, &client_key,
                         RIV5_KEYUSAGE_ENC_CHALLENGE_CLIENT, now());
    EXPECT_EQ(verify(), RIV5KDC_ERR_PREAUTH_FAILED);
    EXPECT_FALSE(enc_tkt.flags & TKT_FLG_PRE_AUTH);
}

// Inside FAST, a challenge made with an unrelated key is reported as a general pre-authentication
// failure, unlike a badly encrypted timestamp, which keeps its integrity error.
TEST_F(PreauthTest, EncryptedChallengeWrongKey)
{
    arm();
    riv5_keyblock other{};
    ASSERT_EQ(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &other), 0);
    add_timestamp_padata(RIV5_PADATA_ENCRYPTED_CHALLENGE, &other,
                         RIV5_KEYUSAGE_ENC_CHALLENGE_CLIENT, now());
    riv5_free_keyblock_contents(ctx, &other);
    EXPECT_EQ(verify(), RIV5KDC_ERR_PREAUTH_FAILED);
}

// The key is right but the time is 3 * 3600 = 10800 seconds old. The skew error must survive
// unchanged so that a client can tell a wrong clock from a wrong password.
TEST_F(PreauthTest, EncryptedChallengeSkewIsPassedThrough)
{
    arm();
    riv5_keyblock *challenge = nullptr;
    ASSERT_EQ(riv5_c_fx_cf2_simple(ctx, rstate->armor_key, "clientchallengearmor", &client_key,
                                   "challengelongterm", &challenge),
              0);
    add_timestamp_padata(RIV5_PADATA_ENCRYPTED_CHALLENGE, challenge,
                         RIV5_KEYUSAGE_ENC_CHALLENGE_CLIENT, now() - 3 * 3600);
    riv5_free_keyblock(ctx, challenge);
    EXPECT_EQ(verify(), RIV5KRB_AP_ERR_SKEW);
}

// The timestamp is encrypted directly in the client's long-term key, so no armor is needed.
TEST_F(PreauthTest, EncryptedTimestamp)
{
    add_timestamp_padata(RIV5_PADATA_ENC_TIMESTAMP, &client_key, RIV5_KEYUSAGE_AS_REQ_PA_ENC_TS,
                         now());
    EXPECT_EQ(verify(), 0);
    EXPECT_TRUE(enc_tkt.flags & TKT_FLG_PRE_AUTH);

    // The key that verified the timestamp is handed on once, and only for its own key data.
    std::vector<unsigned char> bytes;
    // The two lookups that must fail come first, which also shows that a mismatch does not use up
    // the kept key.
    EXPECT_FALSE(kept_key(&entry->key_data[1], &bytes));
    EXPECT_FALSE(kept_key(nullptr, &bytes));
    ASSERT_TRUE(kept_key(rock.client_key, &bytes));
    EXPECT_EQ(bytes, std::vector<unsigned char>(client_key.contents,
                                                client_key.contents + client_key.length));
    EXPECT_FALSE(kept_key(rock.client_key, &bytes));
}

// A failed verification returns its own error, produces no error data and keeps no key for later
// use.
TEST_F(PreauthTest, EncryptedTimestampWrongKey)
{
    riv5_keyblock other{};
    ASSERT_EQ(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &other), 0);
    add_timestamp_padata(RIV5_PADATA_ENC_TIMESTAMP, &other, RIV5_KEYUSAGE_AS_REQ_PA_ENC_TS, now());
    riv5_free_keyblock_contents(ctx, &other);
    EXPECT_EQ(verify(), RIV5KRB_AP_ERR_BAD_INTEGRITY);
    EXPECT_EQ(e_data, nullptr);
    std::vector<unsigned char> bytes;
    EXPECT_FALSE(kept_key(rock.client_key, &bytes));
}

// Passing verification is not the same as being pre-authenticated: an unhandled type yields 0 but
// sets no flag, so the separate policy check still demands pre-authentication.
TEST_F(PreauthTest, OnlyUnknownPadataPasses)
{
    riv5_pa_data pa{};
    pa.pa_type = 9999;
    ASSERT_EQ(add_pa_data_element(ctx, &pa, &request->padata, TRUE), 0);
    EXPECT_EQ(verify(), 0);
    EXPECT_STREQ(missing_required_preauth(entry, entry, &enc_tkt), "NEEDED_PREAUTH");
}

// The second element fails because there is no armor, yet the earlier success decides the result
// and its flag satisfies the policy check.
TEST_F(PreauthTest, SuccessThenNonFinalFailureAccepts)
{
    add_timestamp_padata(RIV5_PADATA_ENC_TIMESTAMP, &client_key, RIV5_KEYUSAGE_AS_REQ_PA_ENC_TS,
                         now());
    add_timestamp_padata(RIV5_PADATA_ENCRYPTED_CHALLENGE, &client_key,
                         RIV5_KEYUSAGE_ENC_CHALLENGE_CLIENT, now());
    EXPECT_EQ(verify(), 0);
    EXPECT_EQ(missing_required_preauth(entry, entry, &enc_tkt), nullptr);
}

// A PAC is included by default; just a readable request saying otherwise turns it off.
TEST_F(PreauthTest, PacRequest)
{
    EXPECT_TRUE(include_pac_p(ctx, request));
    // PA-PAC-REQUEST { include-pac FALSE }
    static const unsigned char no_pac[] = {0x30, 0x05, 0xa0, 0x03, 0x01, 0x01, 0x00};
    riv5_pa_data pa{};
    pa.pa_type = RIV5_PADATA_PAC_REQUEST;
    pa.length = sizeof(no_pac);
    pa.contents = const_cast<riv5_octet *>(no_pac);
    ASSERT_EQ(add_pa_data_element(ctx, &pa, &request->padata, TRUE), 0);
    EXPECT_FALSE(include_pac_p(ctx, request));
    // The list is emptied so that the next check sees the malformed element alone and not the
    // earlier valid one.
    riv5_free_pa_data(ctx, request->padata);
    request->padata = nullptr;
    static const unsigned char junk[] = {0x04, 0x00};
    pa.length = sizeof(junk);
    pa.contents = const_cast<riv5_octet *>(junk);
    ASSERT_EQ(add_pa_data_element(ctx, &pa, &request->padata, TRUE), 0);
    EXPECT_TRUE(include_pac_p(ctx, request));
}

}  // namespace
