// RPCSEC_GSS records against bytes written by hand from RFC 2203 section 5 and RFC 4506.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gss_wire.h"
#include "riv5int/xdr.h"

namespace {

// Checks the record encoders and decoders against octets spelled out by hand, so a mistake made
// alike in both directions still shows. No real GSS context is needed: the test of wrap_body and
// unwrap_body uses the service that makes no GSS call.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s.push_back(static_cast<char>(b));
    return s;
}

TEST(GssWire, CredentialMatchesHandWrittenBytes)
{
    rpcgss::Cred c;
    c.proc = rpcgss::kProcData;
    // Four different octets, so any swap of byte order would show.
    c.seq = 0x01020304;
    c.service = rpc_gss_svc_privacy;
    c.handle = "abcde";
    // version 1, gss_proc 0, seq_num, service 3, handle<> (length 5, three padding bytes).
    std::string want = bytes({0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 3, 0, 0, 0, 5}) +
                       "abcde" + bytes({0, 0, 0});
    EXPECT_EQ(rpcgss::encode_cred(c), want);
    rpcgss::Cred back;
    ASSERT_TRUE(rpcgss::decode_cred(want, &back));
    EXPECT_EQ(back.seq, c.seq);
    EXPECT_EQ(back.service, c.service);
    EXPECT_EQ(back.handle, c.handle);
}

TEST(GssWire, MalformedCredentialsAreRefused)
{
    // Five 4-byte words at offsets 0, 4, 8, 12 and 16: version 1, kProcInit, sequence number 0,
    // service 1 and an empty handle. Most cases below replace one word; "truncated" stops at 10
    // bytes, inside the sequence number.
    const std::string good = bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    struct Case {
        const char *what;
        std::string body;
    } cases[] = {
        {"version 2", bytes({0, 0, 0, 2}) + good.substr(4)},
        {"procedure 4", good.substr(0, 4) + bytes({0, 0, 0, 4}) + good.substr(8)},
        {"service 0", good.substr(0, 12) + bytes({0, 0, 0, 0}) + good.substr(16)},
        {"service 4", good.substr(0, 12) + bytes({0, 0, 0, 4}) + good.substr(16)},
        {"handle past the end", good.substr(0, 16) + bytes({0, 0, 0, 8, 'x'})},
        {"truncated", good.substr(0, 10)},
        {"trailing bytes", good + bytes({0, 0, 0, 0})},
        {"non-zero padding", good.substr(0, 16) + bytes({0, 0, 0, 1, 'x', 1, 0, 0})},
    };
    rpcgss::Cred c;
    // The unchanged bytes must pass, or the refusals below would prove nothing.
    EXPECT_TRUE(rpcgss::decode_cred(good, &c));
    for (const auto &k : cases)
        EXPECT_FALSE(rpcgss::decode_cred(k.body, &c)) << k.what;
}

TEST(GssWire, InitResultRoundTripsThroughHandWrittenBytes)
{
    rpcgss::InitRes r;
    // Sixteen bytes need no padding, while the three-byte token takes one byte, so both forms are
    // covered.
    r.handle = std::string(16, '\x11');
    r.major = 0;
    r.minor = 0;
    r.window = 128;
    r.token = "tok";
    std::string want = bytes({0, 0, 0, 16}) + std::string(16, '\x11') +
                       bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 3}) + "tok" +
                       bytes({0});
    std::vector<char> got = rpcgss::encode_init_res(r);
    EXPECT_EQ(std::string(got.begin(), got.end()), want);

    RPC_XDR x;
    rpc_xdrmem_create(&x, want.data(), static_cast<unsigned int>(want.size()), RPC_XDR_DECODE);
    rpcgss::InitRes back;
    ASSERT_TRUE(rpcgss::decode_init_res(&x, &back));
    EXPECT_EQ(back.handle, r.handle);
    EXPECT_EQ(back.window, 128u);
    EXPECT_EQ(back.token, "tok");
}

TEST(GssWire, InitArgumentIsOneOpaqueToken)
{
    std::string token;
    std::string arg = bytes({0, 0, 0, 2, 'h', 'i', 0, 0});
    ASSERT_TRUE(rpcgss::decode_init_arg(arg.data(), arg.size(), &token));
    EXPECT_EQ(token, "hi");
    // The length says 9 but only four bytes follow.
    std::string overrun = bytes({0, 0, 0, 9, 'h', 'i', 0, 0});
    EXPECT_FALSE(rpcgss::decode_init_arg(overrun.data(), overrun.size(), &token));
    // The length is 65537, one above kMaxToken, and no data follows, so it fails on either count.
    std::string huge = bytes({0, 1, 0, 1});
    EXPECT_FALSE(rpcgss::decode_init_arg(huge.data(), huge.size(), &token));
}

TEST(GssWire, UnprotectedBodiesPassThrough)
{
    std::vector<char> out, back;
    // These octets read as sequence number 7 while the calls pass 5: the none service neither adds
    // nor checks a number.
    const char body[] = {0, 0, 0, 7};
    ASSERT_TRUE(rpcgss::wrap_body(GSS_C_NO_CONTEXT, rpc_gss_svc_none, 5, body, 4, &out));
    EXPECT_EQ(out, std::vector<char>(body, body + 4));
    ASSERT_TRUE(rpcgss::unwrap_body(GSS_C_NO_CONTEXT, rpc_gss_svc_none, 5, out.data(), out.size(),
                                    &back));
    EXPECT_EQ(back, out);
}

TEST(GssWire, BigEndianNumberForMics)
{
    // Both numbers put 0x80 in one octet, which does not fit a signed char, so the conversion has
    // to keep the bit pattern.
    EXPECT_EQ(rpcgss::be32(128), bytes({0, 0, 0, 128}));
    EXPECT_EQ(rpcgss::be32(0x80000000u), bytes({0x80, 0, 0, 0}));
}

}  // namespace
