// The authorization-data chain's helpers and the signed delegation path: merging with and
// without the KDC-issued elements, the KDC-issued test, making and verifying a path, the
// constrained-delegation rules and the chain's built-in rows without any plug-in.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/authdata.h>
#include <riv5/riv5_err.h>

#include "authdata.h"

namespace {

// The extra byte in the malloc call avoids a zero-size request for an empty string, while length
// counts only the real bytes. All memory comes from the C heap, so riv5_free_authdata can release
// the element.
riv5_authdata *element(riv5_authdatatype type, const std::string &bytes)
{
    auto *ad = static_cast<riv5_authdata *>(std::calloc(1, sizeof(riv5_authdata)));
    ad->ad_type = type;
    ad->length = static_cast<unsigned int>(bytes.size());
    ad->contents = static_cast<riv5_octet *>(std::malloc(bytes.size() + 1));
    std::memcpy(ad->contents, bytes.data(), bytes.size());
    return ad;
}

riv5_authdata **list_of(std::vector<riv5_authdata *> v)
{
    // One slot more than v holds, zeroed by calloc, gives the null that ends the list. The
    // elements are not copied: freeing the list frees them too.
    auto **l = static_cast<riv5_authdata **>(std::calloc(v.size() + 1, sizeof(riv5_authdata *)));
    for (size_t i = 0; i < v.size(); i++)
        l[i] = v[i];
    return l;
}

// An AD-IF-RELEVANT element holding one element of `type`.
riv5_authdata *container_of(riv5_context ctx, riv5_authdatatype type)
{
    riv5_authdata *inner[2] = {element(type, "x"), nullptr};
    riv5_authdata **c = nullptr;
    EXPECT_EQ(riv5_encode_authdata_container(ctx, RIV5_AUTHDATA_IF_RELEVANT, inner, &c), 0);
    // The array inner lives on the stack, but riv5_free_authdata frees the array along with its
    // elements, so the element is passed in a heap list. The container holds an encoding of it and
    // does not need it any more.
    riv5_free_authdata(ctx, list_of({inner[0]}));
    riv5_authdata *one = c[0];
    std::free(c);
    return one;
}

std::vector<riv5_authdatatype> types(riv5_authdata **l)
{
    std::vector<riv5_authdatatype> out;
    for (riv5_authdata **p = l; p != nullptr && *p != nullptr; p++)
        out.push_back((*p)->ad_type);
    return out;
}

// The ticket borrows user as its client, so TearDown frees the principals and not the ticket's
// client. It does free ticket.authorization_data: a test may leave a list there, but must null the
// field if it frees the list itself.
class Authdata : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_init_context(&ctx), 0);
        ASSERT_EQ(riv5_parse_name(ctx, "user@FUZZ.REALM", &user), 0);
        ASSERT_EQ(riv5_parse_name(ctx, "svc/a@FUZZ.REALM", &svc), 0);
        tgs_key.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
        ASSERT_EQ(riv5_c_make_random_key(ctx, tgs_key.enctype, &tgs_key), 0);
        ticket.client = user;
        ticket.times.authtime = 1000;
    }
    void TearDown() override
    {
        riv5_free_authdata(ctx, ticket.authorization_data);
        riv5_free_keyblock_contents(ctx, &tgs_key);
        riv5_free_principal(ctx, user);
        riv5_free_principal(ctx, svc);
        riv5_free_context(ctx);
    }
    riv5_context ctx = nullptr;
    riv5_principal user = nullptr, svc = nullptr;
    riv5_keyblock tgs_key{};
    riv5_enc_tkt_part ticket{};
};

TEST_F(Authdata, KdcIssuedElements)
{
    // A wanted type of 0 accepts any KDC-issued element; another value must match the type. So a
    // PAC counts for 0 but not for SIGNTICKET. An AD-IF-RELEVANT container is judged by what it
    // holds, and one whose bytes do not decode counts as not issued.
    struct Case {
        riv5_authdata *ad;
        riv5_authdatatype wanted;
        bool issued;
    } cases[] = {
        {element(RIV5_AUTHDATA_KDC_ISSUED, "x"), 0, true},
        {element(RIV5_AUTHDATA_WIN2K_PAC, "x"), 0, true},
        {element(RIV5_AUTHDATA_SIGNTICKET, "x"), RIV5_AUTHDATA_SIGNTICKET, true},
        {element(RIV5_AUTHDATA_WIN2K_PAC, "x"), RIV5_AUTHDATA_SIGNTICKET, false},
        {element(-5, "x"), 0, false},
        {container_of(ctx, RIV5_AUTHDATA_WIN2K_PAC), 0, true},
        {container_of(ctx, RIV5_AUTHDATA_WIN2K_PAC), RIV5_AUTHDATA_WIN2K_PAC, true},
        {container_of(ctx, -5), 0, false},
        {element(RIV5_AUTHDATA_IF_RELEVANT, "not DER"), 0, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_kdc_issued_authdatum(ctx, c.ad, c.wanted), c.issued) << c.ad->ad_type;
        riv5_free_authdata(ctx, list_of({c.ad}));
    }
    riv5_authdata **l = list_of({element(RIV5_AUTHDATA_MANDATORY_FOR_KDC, "")});
    EXPECT_TRUE(has_mandatory_for_kdc_authdata(ctx, l));
    riv5_free_authdata(ctx, l);
}

TEST_F(Authdata, MergeCopiesOrMovesAndDropsKdcIssued)
{
    riv5_authdata **out = list_of({element(-1, "kept")});
    riv5_authdata **in = list_of({element(-2, "a"), container_of(ctx, RIV5_AUTHDATA_WIN2K_PAC),
                                  element(RIV5_AUTHDATA_SIGNTICKET, "p"), element(-3, "b")});
    // The first flag asks for copies, the second drops KDC-issued elements. Of the four inputs the
    // wrapped PAC and the SIGNTICKET fall away, leaving -2 and -3 behind the -1 already in out.
    ASSERT_EQ(merge_authdata(ctx, in, &out, true, true), 0);
    EXPECT_EQ(types(out), (std::vector<riv5_authdatatype>{-1, -2, -3}));
    EXPECT_EQ(types(in).size(), 4u);  // copied: the input is untouched
    // Moving without dropping consumes the input list.
    ASSERT_EQ(merge_authdata(ctx, in, &out, false, false), 0);
    // Three elements from the first merge plus all four of the input. From here on out owns them,
    // so only out is freed.
    EXPECT_EQ(types(out).size(), 7u);
    riv5_free_authdata(ctx, out);

    // Only KDC-issued input leaves an absent output absent.
    out = nullptr;
    in = list_of({element(RIV5_AUTHDATA_WIN2K_PAC, "x")});
    ASSERT_EQ(merge_authdata(ctx, in, &out, false, true), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(merge_authdata(ctx, nullptr, &out, true, true), 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Authdata, SignedPathRoundTrip)
{
    // The element is in place before signing so that the signature covers it; the path is then
    // appended behind it, wrapped in AD-IF-RELEVANT.
    ticket.authorization_data = list_of({element(-7, "covered")});
    riv5_principal path[2] = {svc, nullptr};
    ASSERT_EQ(make_ad_signedpath(ctx, nullptr, nullptr, nullptr, &tgs_key, path, &ticket), 0);
    ASSERT_EQ(types(ticket.authorization_data),
              (std::vector<riv5_authdatatype>{-7, RIV5_AUTHDATA_IF_RELEVANT}));

    riv5_principal *delegated = nullptr;
    bool valid = false;
    ASSERT_EQ(verify_ad_signedpath(ctx, nullptr, &tgs_key, &ticket, &delegated, &valid), 0);
    ASSERT_TRUE(valid);
    ASSERT_NE(delegated, nullptr);
    EXPECT_TRUE(riv5_principal_compare(ctx, delegated[0], svc));
    EXPECT_EQ(delegated[1], nullptr);
    riv5_free_principal(ctx, delegated[0]);
    std::free(delegated);

    // Every covered part matters: the other elements, the client, the authtime, the key.
    auto still_valid = [&]() {
        riv5_principal *d = nullptr;
        // Starting from true means that a false result must have been written by the verifier. A
        // path that does not verify still returns 0: the verdict is in v, not in the error code.
        bool v = true;
        EXPECT_EQ(verify_ad_signedpath(ctx, nullptr, &tgs_key, &ticket, &d, &v), 0);
        for (riv5_principal *p = d; p != nullptr && *p != nullptr; p++)
            riv5_free_principal(ctx, *p);
        std::free(d);
        return v;
    };
    // Flipping the lowest bit turns "covered" into "bovered", and the same XOR turns it back. Each
    // change is undone before the next, so each failed check has a single cause.
    ticket.authorization_data[0]->contents[0] ^= 1;
    EXPECT_FALSE(still_valid());
    ticket.authorization_data[0]->contents[0] ^= 1;
    ticket.times.authtime++;
    EXPECT_FALSE(still_valid());
    ticket.times.authtime--;
    ticket.client = svc;
    EXPECT_FALSE(still_valid());
    ticket.client = user;
    // With every change undone the path verifies again, which ties the failures above to those
    // changes.
    EXPECT_TRUE(still_valid());
    // Two paths are no path.
    ASSERT_EQ(make_ad_signedpath(ctx, nullptr, nullptr, nullptr, &tgs_key, nullptr, &ticket), 0);
    EXPECT_FALSE(still_valid());
}

TEST_F(Authdata, ConstrainedDelegationNeedsAValidPath)
{
    riv5_kdc_req req{};
    req.msg_type = RIV5_TGS_REQ;
    riv5_db_entry client{}, server{};
    client.princ = svc;
    server.princ = svc;
    riv5_enc_tkt_part reply{};
    reply.client = user;
    // The evidence ticket is the input and reply the output. The new path covers the client of
    // reply, so reply.client has to be set before the call for the later verification to hold.
    auto run = [&](riv5_enc_tkt_part *evidence) {
        return handle_signedpath_authdata(ctx, RIV5_KDB_FLAG_CONSTRAINED_DELEGATION, &client,
                                          &server, nullptr, nullptr, nullptr, &tgs_key, nullptr,
                                          &req, nullptr, evidence, &reply);
    };
    // No authorization data at all.
    EXPECT_EQ(run(&ticket), RIV5KDC_ERR_BADOPTION);
    // A lone PAC is trusted only when the database module made PACs for this request.
    ticket.authorization_data = list_of({container_of(ctx, RIV5_AUTHDATA_WIN2K_PAC)});
    kdc_authdata_db_signs = false;
    EXPECT_EQ(run(&ticket), RIV5KDC_ERR_BADOPTION);
    kdc_authdata_db_signs = true;
    EXPECT_EQ(run(&ticket), 0);
    kdc_authdata_db_signs = false;
    // The reply is emptied between runs so that the checks further down see only what the last run
    // added.
    riv5_free_authdata(ctx, reply.authorization_data);
    reply.authorization_data = nullptr;
    riv5_free_authdata(ctx, ticket.authorization_data);
    ticket.authorization_data = nullptr;

    // A valid path: the new ticket's path appends the delegating service.
    ASSERT_EQ(make_ad_signedpath(ctx, nullptr, nullptr, nullptr, &tgs_key, nullptr, &ticket), 0);
    // The evidence path was made with a null list and names no service yet, so svc, the client of
    // this request, must come out as the first entry of the path in reply.
    ASSERT_EQ(run(&ticket), 0);
    riv5_principal *delegated = nullptr;
    bool valid = false;
    ASSERT_EQ(verify_ad_signedpath(ctx, nullptr, &tgs_key, &reply, &delegated, &valid), 0);
    ASSERT_TRUE(valid);
    EXPECT_TRUE(riv5_principal_compare(ctx, delegated[0], svc));
    riv5_free_principal(ctx, delegated[0]);
    std::free(delegated);
    riv5_free_authdata(ctx, reply.authorization_data);
}

TEST_F(Authdata, NoPathForAnotherRealmsTgsOrALonePac)
{
    riv5_kdc_req req{};
    req.msg_type = RIV5_AS_REQ;
    riv5_db_entry server{};
    ASSERT_EQ(riv5_parse_name(ctx, "krbtgt/OTHER.REALM@FUZZ.REALM", &server.princ), 0);
    EXPECT_EQ(handle_signedpath_authdata(ctx, 0, nullptr, &server, &server, nullptr, nullptr,
                                         &tgs_key, nullptr, &req, nullptr, nullptr, &ticket),
              0);
    EXPECT_EQ(ticket.authorization_data, nullptr);
    // This principal was parsed in the test and is freed here; the svc assigned next is borrowed
    // from the fixture, which frees it.
    riv5_free_principal(ctx, server.princ);
    // A ticket whose authorization data is a single PAC gets no path either.
    server.princ = svc;
    ticket.authorization_data = list_of({container_of(ctx, RIV5_AUTHDATA_WIN2K_PAC)});
    EXPECT_EQ(handle_signedpath_authdata(ctx, 0, nullptr, &server, &server, nullptr, nullptr,
                                         &tgs_key, nullptr, &req, nullptr, nullptr, &ticket),
              0);
    EXPECT_EQ(types(ticket.authorization_data).size(), 1u);
}

TEST_F(Authdata, ChainOfBuiltInSystemsWithoutPlugins)
{
    // The context's plug-in folder does not exist here: the built-in rows still run.
    ASSERT_EQ(load_authdata_plugins(ctx), 0);
    riv5_kdc_req req{};
    req.msg_type = RIV5_AS_REQ;
    riv5_db_entry server{};
    server.princ = svc;
    EXPECT_EQ(handle_authdata(ctx, 0, nullptr, &server, &server, nullptr, &tgs_key, &tgs_key,
                              nullptr, &req, nullptr, nullptr, &ticket),
              0);
    // The ticket started without authorization data, so the lone AD-IF-RELEVANT element was added
    // by the chain. It has the same outer type as the path in SignedPathRoundTrip.
    EXPECT_EQ(types(ticket.authorization_data),
              (std::vector<riv5_authdatatype>{RIV5_AUTHDATA_IF_RELEVANT}));
    // Anonymous tickets get no signed path.
    riv5_enc_tkt_part anon{};
    anon.client = user;
    // The client is still the named user, so the flag and not the principal has to keep the path
    // out.
    anon.flags = TKT_FLG_ANONYMOUS;
    EXPECT_EQ(handle_authdata(ctx, 0, nullptr, &server, &server, nullptr, &tgs_key, &tgs_key,
                              nullptr, &req, nullptr, nullptr, &anon),
              0);
    EXPECT_EQ(anon.authorization_data, nullptr);
    EXPECT_EQ(unload_authdata_plugins(ctx), 0);
}

}  // namespace
