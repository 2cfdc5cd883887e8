// FAST state outside an armored exchange: a cookie kept from a plain request, errors and reply
// keys left alone without an armor key; with one, the reply key strengthened.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <riv5/riv5_err.h>

#include "kdc_util.h"
#include "stub_db.h"

namespace {

// The member ctx is only a second name for the realm's context. TearDown releases the realm's
// parts one by one, since finish_realm would also free the record, which here is a member and not
// a heap block. The context goes last because the calls before it need it.
class Fast : public ::testing::Test {
protected:
    void SetUp() override
    {
        stub_realm_setup(&realm, &handle, list);
        ctx = realm.realm_context;
        ASSERT_EQ(kdc_make_rstate(&realm, &state), 0);
        key.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
        ASSERT_EQ(riv5_c_make_random_key(ctx, key.enctype, &key), 0);
    }
    void TearDown() override
    {
        kdc_free_rstate(state);
        riv5_free_keyblock_contents(ctx, &key);
        riv5_free_principal(ctx, realm.realm_tgsprinc);
        std::free(realm.realm_name);
        riv5_free_context(ctx);
    }
    realm_data realm{};
    kdc_handle handle{};
    realm_data *list[1] = {nullptr};
    riv5_context ctx = nullptr;
    kdc_rstate *state = nullptr;
    riv5_keyblock key{};
};

TEST_F(Fast, PlainRequestKeepsItsCookieOnly)
{
    riv5_pa_data cookie{0, RIV5_PADATA_FX_COOKIE, 3,
                        reinterpret_cast<riv5_octet *>(const_cast<char *>("abc"))};
    riv5_pa_data *pa[2] = {&cookie, nullptr};
    riv5_kdc_req req{};
    req.msg_type = RIV5_AS_REQ;
    req.padata = pa;
    riv5_kdc_req *reqp = &req;
    riv5_data body{0, 4, const_cast<char *>("body")};
    // The address 1 is never followed. It makes the null check below prove that kdc_find_fast
    // wrote the pointer, not that it was null all along.
    riv5_data *inner = reinterpret_cast<riv5_data *>(1);
    ASSERT_EQ(kdc_find_fast(&reqp, &body, nullptr, nullptr, state, &inner), 0);
    // The request pointer is passed by address and could be redirected to an inner request;
    // without armor it must still point to the outer one.
    EXPECT_EQ(reqp, &req);
    EXPECT_EQ(inner, nullptr);
    ASSERT_NE(state->cookie, nullptr);
    EXPECT_EQ(state->cookie->length, 3u);
    EXPECT_EQ(std::memcmp(state->cookie->contents, "abc", 3), 0);
    EXPECT_EQ(state->armor_key, nullptr);

    // Without an armor key errors go out as they are and the reply key is the caller's.
    riv5_error err{};
    err.error = 25;
    riv5_data *edata = reinterpret_cast<riv5_data *>(1);
    EXPECT_EQ(kdc_fast_handle_error(ctx, state, &req, nullptr, &err, &edata), 0);
    EXPECT_EQ(edata, nullptr);
    riv5_kdc_rep rep{};
    EXPECT_EQ(kdc_fast_response_handle_padata(state, &req, &rep, key.enctype), 0);
    EXPECT_EQ(rep.padata, nullptr);
    riv5_keyblock *out = nullptr;
    // The result is a keyblock of its own with the same bytes; the test frees it, while key stays
    // with the fixture.
    ASSERT_EQ(kdc_fast_handle_reply_key(state, &key, &out), 0);
    EXPECT_EQ(out->length, key.length);
    EXPECT_EQ(std::memcmp(out->contents, key.contents, key.length), 0);
    riv5_free_keyblock(ctx, out);
}

TEST_F(Fast, ArmoredReplyKeyIsStrengthened)
{
    // The armor key is set directly, without an armored request. A copy keeps the state's key and
    // the fixture's apart, so each can be freed on its own.
    ASSERT_EQ(riv5_copy_keyblock(ctx, &key, &state->armor_key), 0);
    // The strengthen key is made with the armored response; before it there is no reply key.
    riv5_keyblock *out = nullptr;
    EXPECT_NE(kdc_fast_handle_reply_key(state, &key, &out), 0);

    riv5_ticket ticket{};
    ticket.server = realm.realm_tgsprinc;
    ticket.enc_part.enctype = key.enctype;
    // The ciphertext need not decrypt; the ticket only has to encode, because the FAST response
    // carries a checksum over it.
    ticket.enc_part.ciphertext = riv5_data{0, 4, const_cast<char *>("xxxx")};
    riv5_kdc_rep rep{};
    rep.client = realm.realm_tgsprinc;
    rep.ticket = &ticket;
    riv5_kdc_req req{};
    req.msg_type = RIV5_AS_REQ;
    req.nonce = 42;
    ASSERT_EQ(kdc_fast_response_handle_padata(state, &req, &rep, key.enctype), 0);
    ASSERT_NE(rep.padata, nullptr);
    EXPECT_EQ(rep.padata[0]->pa_type, RIV5_PADATA_FX_FAST);
    EXPECT_EQ(rep.padata[1], nullptr);
    ASSERT_NE(state->strengthen_key, nullptr);

    ASSERT_EQ(kdc_fast_handle_reply_key(state, &key, &out), 0);
    riv5_keyblock *want = nullptr;
    // The expected key is derived here independently. Keys and labels must stay paired and in this
    // order, strengthen key first and reply key second; swapping them would give a different key.
    ASSERT_EQ(riv5_c_fx_cf2_simple(ctx, state->strengthen_key, "strengthenkey", &key,
                                   "replykey", &want),
              0);
    ASSERT_EQ(out->length, want->length);
    EXPECT_EQ(std::memcmp(out->contents, want->contents, want->length), 0);
    // Rules out that the caller's key was handed back unchanged.
    EXPECT_NE(std::memcmp(out->contents, key.contents, key.length), 0);
    riv5_free_keyblock(ctx, out);
    riv5_free_keyblock(ctx, want);
    // Only the padata of rep was allocated; its ticket is a local and its client belongs to the
    // realm.
    riv5_free_pa_data(ctx, rep.padata);
}

}  // namespace
