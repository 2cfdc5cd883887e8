// The request summary lines: AS and TGS lines, the S4U line, transit problems and alternate TGTs.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/riv5_err.h>

#include "kdc_util.h"

namespace {

std::vector<std::string> lines;

// kdc_log_sink takes a plain function, so the text is copied into a global that SetUp has to clear
// between tests.
void sink(int, const char *line) { lines.push_back(line); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(riv5_init_context(&ctx), 0);
        lines.clear();
        kdc_log_sink = sink;
        // Must match the size of ktypes; the two are printed as "(2 etypes {18 17})".
        req.nktypes = 2;
        req.ktype = ktypes;
        addr.addrtype = ADDRTYPE_INET;
        addr.length = 4;
        addr.contents = v4;
        from.address = &addr;
    }
    void TearDown() override
    {
        kdc_log_sink = nullptr;
        // Principals are freed while the context still exists.
        for (riv5_principal p : princs)
            riv5_free_principal(ctx, p);
        riv5_free_context(ctx);
    }
    // The fixture keeps ownership: results live until TearDown and must not be freed by a test.
    riv5_principal parse(const std::string &name)
    {
        riv5_principal p = nullptr;
        EXPECT_EQ(riv5_parse_name(ctx, name.c_str(), &p), 0);
        princs.push_back(p);
        return p;
    }

    riv5_context ctx = nullptr;
    riv5_enctype ktypes[2] = {18, 17};
    riv5_kdc_req req{};
    unsigned char v4[4] = {192, 0, 2, 7};
    riv5_address addr{};
    riv5_fulladdr from{};
    std::vector<riv5_principal> princs;
};

TEST_F(LogTest, AsLines)
{
    riv5_keyblock session{};
    // Three different enctypes, 17 for the session, 18 for the ticket and 23 for the reply, so
    // that swapped labels in the line would show.
    session.enctype = 17;
    riv5_enc_tkt_part etp{};
    etp.session = &session;
    riv5_ticket tkt{};
    tkt.enc_part.enctype = 18;
    tkt.enc_part2 = &etp;
    riv5_kdc_rep rep{};
    rep.enc_part.enctype = 23;
    rep.ticket = &tkt;
    // A null status stands for success: the line says ISSUE and adds the authtime and the etypes
    // taken from the reply, its ticket and the session key.
    log_as_req(nullptr, &from, &req, &rep, nullptr, "u@R", nullptr, "krbtgt/R@R", 1234, nullptr,
               0, nullptr);
    log_as_req(nullptr, &from, &req, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
               "CLIENT_NOT_FOUND", 6, "Client not found");
    // A null address prints as <unknown>, and a null message leaves out the comma and text after
    // the server.
    log_as_req(nullptr, nullptr, &req, nullptr, nullptr, "u@R", nullptr, "s@R", 0, "X", 1,
               nullptr);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "AS_REQ (2 etypes {18 17}) 192.0.2.7: ISSUE: authtime 1234, "
                        "etypes {rep=23 tkt=18 ses=17}, u@R for krbtgt/R@R");
    EXPECT_EQ(lines[1], "AS_REQ (2 etypes {18 17}) 192.0.2.7: CLIENT_NOT_FOUND: "
                        "<unknown client> for <unknown server>, Client not found");
    EXPECT_EQ(lines[2], "AS_REQ (2 etypes {18 17}) <unknown>: X: u@R for s@R");
}

TEST_F(LogTest, AsLineFromIpv6)
{
    unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    riv5_address a6{0, ADDRTYPE_INET6, 16, v6};
    riv5_fulladdr f6{&a6, 0};
    log_as_req(nullptr, &f6, &req, nullptr, nullptr, "u@R", nullptr, "s@R", 0, "S", 1, "m");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "AS_REQ (2 etypes {18 17}) 2001:db8::1: S: u@R for s@R, m");
}

TEST_F(LogTest, TgsLines)
{
    riv5_kdc_rep rep{};
    rep.enc_part.enctype = 18;
    riv5_principal c = parse("u@R"), s = parse("host/h@R"), alt = parse("user2@R");
    log_tgs_req(ctx, &from, &req, &rep, c, s, nullptr, 99, 0, "ISSUE", 0, nullptr);
    log_tgs_req(ctx, &from, &req, &rep, nullptr, nullptr, nullptr, 0, 0, "PROCESS_TGS", 1,
                "bad");
    // Each S4U call writes two lines, the request line and then one beginning with "...". Five
    // calls thus give 1 + 1 + 2 + 2 + 1 = 7 lines, with the S4U ones at index 3 and 5.
    log_tgs_req(ctx, &from, &req, &rep, c, s, alt, 5, RIV5_KDB_FLAG_PROTOCOL_TRANSITION, "ISSUE",
                0, nullptr);
    log_tgs_req(ctx, &from, &req, &rep, c, s, alt, 5, RIV5_KDB_FLAG_CONSTRAINED_DELEGATION,
                "ISSUE", 0, nullptr);
    log_tgs_req(ctx, &from, &req, &rep, c, s, alt, 7, 0, "2ND_TKT_MISMATCH",
                RIV5KDC_ERR_SERVER_NOMATCH, "no match");
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "TGS_REQ (2 etypes {18 17}) 192.0.2.7: ISSUE: authtime 99, "
                        "etypes {rep=18}, u@R for host/h@R");
    // The reply enctypes are empty on failure, which leaves two blanks.
    EXPECT_EQ(lines[1], "TGS_REQ (2 etypes {18 17}) 192.0.2.7: PROCESS_TGS: authtime 0,  "
                        "<unknown client> for <unknown server>, bad");
    EXPECT_EQ(lines[3], "... PROTOCOL-TRANSITION s4u-client=user2@R");
    EXPECT_EQ(lines[5], "... CONSTRAINED-DELEGATION s4u-client=user2@R");
    // For this error code the line leaves out the etypes and names the third principal as the
    // client of the second ticket.
    EXPECT_EQ(lines[6], "TGS_REQ 192.0.2.7: 2ND_TKT_MISMATCH: authtime 7, u@R for host/h@R, "
                        "2nd tkt client user2@R");
}

TEST_F(LogTest, LongNamesAreCut)
{
    std::string longname(200, 'a');
    // The name is 202 characters with its realm. It is cut to 124 plus three dots, 127 in all; the
    // blank in front of the search text pins the start of the name.
    riv5_principal c = parse(longname + "@R");
    log_tgs_req(ctx, &from, &req, nullptr, c, c, nullptr, 0, 0, "S", 1, "m");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" " + std::string(124, 'a') + "... for "), std::string::npos)
        << lines[0];
}

TEST_F(LogTest, TransitAndAltTgt)
{
    riv5_principal c = parse("u@A"), s = parse("host/h@C");
    std::string path(130, 'x');
    riv5_data tr{0, static_cast<unsigned int>(path.size()), path.data()};
    log_tgs_badtrans(ctx, c, s, &tr, RIV5KRB_AP_ERR_ILL_CR_TKT);
    std::string shortpath = "B.";
    riv5_data tr2{0, 2, shortpath.data()};
    // RIV5KRB_AP_ERR_ILL_CR_TKT above gives the plain "bad realm" line; ENOMEM gives the wording
    // for an unexpected error.
    log_tgs_badtrans(ctx, c, s, &tr2, ENOMEM);
    log_tgs_alt_tgt(ctx, parse("krbtgt/B@A"));
    ASSERT_EQ(lines.size(), 3u);
    // 125 characters are kept before the dots, one more than for a name.
    EXPECT_EQ(lines[0], "bad realm transit path from 'u@A' to 'host/h@C' via '" +
                            std::string(125, 'x') + "...'");
    // rfind from position 0 tests the prefix, leaving the error's own text after it open.
    EXPECT_EQ(lines[1].rfind("unexpected error checking transit from 'u@A' to 'host/h@C' via "
                             "'B.': ",
                             0),
              0u)
        << lines[1];
    EXPECT_EQ(lines[2], "TGS_REQ: issuing TGT krbtgt/B@A");
}

}  // namespace

namespace {

TEST(AddrText, DottedQuadsAndIpv6)
{
    struct Case {
        riv5_addrtype type;
        std::vector<riv5_octet> bytes;
        size_t room;
        const char *want;  // null: no text
    } cases[] = {
        {ADDRTYPE_INET, {0, 0, 0, 0}, 64, "0.0.0.0"},
        {ADDRTYPE_INET, {255, 255, 255, 255}, 64, "255.255.255.255"},
        {ADDRTYPE_INET, {10, 1, 22, 133}, 64, "10.1.22.133"},
        {ADDRTYPE_INET, {255, 255, 255, 255}, 16, "255.255.255.255"},  // just fits
        {ADDRTYPE_INET, {255, 255, 255, 255}, 15, nullptr},            // does not
        {ADDRTYPE_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64, "::1"},
        {ADDRTYPE_INET, {1, 2, 3}, 64, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<riv5_octet> bytes = c.bytes;
        riv5_address a{};
        a.addrtype = c.type;
        a.length = static_cast<unsigned int>(bytes.size());
        a.contents = bytes.data();
        char buf[64];
        bool ok = kdc_addr_text(&a, buf, c.room);
        EXPECT_EQ(ok, c.want != nullptr) << (c.want ? c.want : "none");
        if (ok && c.want != nullptr) {
            EXPECT_STREQ(buf, c.want);
        }
    }
}

}  // namespace
