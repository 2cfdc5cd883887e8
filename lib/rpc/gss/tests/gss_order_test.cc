// Body protection and verifiers between two real Kerberos contexts whose initiator asked for
// replay and sequence detection: tokens checked in another order than they were made, or twice,
// still verify (the RPCSEC_GSS window decides about replays); tampered ones do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "gss_wire.h"

namespace {

class GssOrder : public gsstest::Realm {
protected:
    void SetUp() override
    {
        gsstest::Realm::SetUp();
        ic_ = initiator(mint(18));
        ac_ = acceptor();
        ASSERT_EQ(establish(ic_, ac_, GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG,
                            &i_, &a_),
                  GSS_S_COMPLETE);
    }

    void TearDown() override
    {
        OM_uint32 m;
        gss_delete_sec_context(&m, &i_, nullptr);
        gss_delete_sec_context(&m, &a_, nullptr);
        gss_release_cred(&m, &ic_);
        gss_release_cred(&m, &ac_);
        gsstest::Realm::TearDown();
    }

    gss_ctx_id_t i_ = GSS_C_NO_CONTEXT, a_ = GSS_C_NO_CONTEXT;
    gss_cred_id_t ic_ = GSS_C_NO_CREDENTIAL, ac_ = GSS_C_NO_CREDENTIAL;
};

TEST_F(GssOrder, BodyWrappedBeforeTheHeaderIsSignedVerifiesInCallOrder)
{
    const std::string args = "arguments", header = "xid and credential";
    for (uint32_t svc : {rpc_gss_svc_integrity, rpc_gss_svc_privacy}) {
        // A client protects the body first, then signs the header; the server checks the
        // header first.
        std::vector<char> body, plain;
        ASSERT_TRUE(rpcgss::wrap_body(i_, svc, 7, args.data(), args.size(), &body));
        OM_uint32 major;
        std::string mic = rpcgss::get_mic(i_, header, &major);
        ASSERT_EQ(major, GSS_S_COMPLETE);
        EXPECT_TRUE(rpcgss::verify_mic(a_, header, mic)) << svc;
        EXPECT_TRUE(rpcgss::unwrap_body(a_, svc, 7, body.data(), body.size(), &plain)) << svc;
        EXPECT_EQ(std::string(plain.begin(), plain.end()), args);
        // The same tokens again, and a call made earlier that arrives later.
        EXPECT_TRUE(rpcgss::verify_mic(a_, header, mic)) << svc;
        EXPECT_TRUE(rpcgss::unwrap_body(a_, svc, 7, body.data(), body.size(), &plain)) << svc;
        // A checksum changed in its last octet, or a body for another sequence number.
        std::string bad = mic;
        bad.back() ^= 1;
        EXPECT_FALSE(rpcgss::verify_mic(a_, header, bad)) << svc;
        EXPECT_FALSE(rpcgss::unwrap_body(a_, svc, 8, body.data(), body.size(), &plain)) << svc;
    }
}

TEST_F(GssOrder, CallsSentInReverseOfCreationVerify)
{
    OM_uint32 major;
    std::vector<std::string> mics;
    for (int n = 0; n < 10; n++)
        mics.push_back(rpcgss::get_mic(i_, "call " + std::to_string(n), &major));
    for (int n = 9; n >= 0; n--)
        EXPECT_TRUE(rpcgss::verify_mic(a_, "call " + std::to_string(n), mics[n])) << n;
}

}  // namespace
