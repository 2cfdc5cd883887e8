// Host-to-realm lookup, service principals, realm paths, transited checks, local names and
// address helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realmpath.h"
#include "riv5.h"
#include "test_util.h"

namespace {

// Each section feeds one group of tests. Canonicalization is off so that host names are not
// changed by the resolver. The two C.OTHER values are successive hops in their written order, and
// "." means a direct path. The "bad" entry maps to a name with a slash, which the local name test
// expects to be refused.
const char kConfig[] =
    "[libdefaults]\n"
    " default_realm = EXAMPLE.COM\n"
    " dns_canonicalize_hostname = false\n"
    "[domain_realm]\n"
    " exact.other.org = EXACT.REALM\n"
    " .example.com = EXAMPLE.COM\n"
    " sub.example.com = SUB.REALM\n"
    " plain.net = PLAIN.REALM\n"
    "[capaths]\n"
    " A.EXAMPLE = {\n"
    "  C.OTHER = B.MIDDLE\n"
    "  C.OTHER = C.MID2\n"
    "  D.DIRECT = .\n"
    " }\n"
    "[realms]\n"
    " EXAMPLE.COM = {\n"
    "  auth_to_local_names = {\n"
    "   alice/admin = alice\n"
    "   bad = a/b\n"
    "  }\n"
    " }\n"
    " NONE.REALM = {\n"
    "  auth_to_local = RULE:[1:$1]\n"
    " }\n";

// Gives each test a new context over kConfig. dir_ is declared before ctx_ and outlives the
// context, which TearDown frees.
class Realms : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ctx_ = context_with_config(dir_, kConfig);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { riv5_free_context(ctx_); }
    // Returns the one realm found for a host. The library must give exactly one entry, and an
    // unknown host gives an empty string rather than an error.
    std::string host_realm(const char *host)
    {
        char **realms = nullptr;
        EXPECT_EQ(riv5_get_host_realm(ctx_, host, &realms), 0);
        std::string r = realms[0];
        EXPECT_EQ(realms[1], nullptr);
        riv5_free_host_realm(ctx_, realms);
        return r;
    }
    TempDir dir_;
    riv5_context ctx_ = nullptr;
};

TEST_F(Realms, HostRealm)
{
    // An entry with a leading dot covers names below the domain but not the domain itself, so
    // example.com finds nothing. An entry without a dot covers the name and the hosts below it.
    // The closest entry wins: x.sub.example.com reaches SUB.REALM before .example.com. Case and
    // one trailing dot are ignored, and numeric addresses are not mapped.
    struct {
        const char *host;
        const char *realm;
    } cases[] = {
        {"exact.other.org", "EXACT.REALM"}, {"EXACT.Other.ORG.", "EXACT.REALM"},
        {"x.other.org", ""},                {"www.example.com", "EXAMPLE.COM"},
        {"a.b.example.com", "EXAMPLE.COM"}, {"sub.example.com", "SUB.REALM"},
        {"x.sub.example.com", "SUB.REALM"}, {"host.plain.net", "PLAIN.REALM"},
        {"example.com", ""},                {"10.0.0.1", ""},
        {"::1", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(host_realm(c.host), c.realm) << c.host;
}

TEST_F(Realms, ServicePrincipals)
{
    riv5_principal p = nullptr;
    // With a null service the first component becomes "host". For RIV5_NT_SRV_HST the host name is
    // lowered and loses its trailing dot before the realm lookup.
    ASSERT_EQ(riv5_sname_to_principal(ctx_, "WWW.Example.COM.", nullptr, RIV5_NT_SRV_HST, &p), 0);
    char *s = nullptr;
    ASSERT_EQ(riv5_unparse_name(ctx_, p, &s), 0);
    EXPECT_STREQ(s, "host/www.example.com@EXAMPLE.COM");
    EXPECT_EQ(p->type, RIV5_NT_SRV_HST);
    riv5_free_unparsed_name(ctx_, s);
    riv5_free_principal(ctx_, p);

    // RIV5_NT_UNKNOWN leaves the host name as written. No mapping matches it, so the realm is
    // empty and the text ends in '@'.
    ASSERT_EQ(riv5_sname_to_principal(ctx_, "Mixed.Unknown", "svc", RIV5_NT_UNKNOWN, &p), 0);
    ASSERT_EQ(riv5_unparse_name(ctx_, p, &s), 0);
    EXPECT_STREQ(s, "svc/Mixed.Unknown@");
    riv5_free_unparsed_name(ctx_, s);
    riv5_free_principal(ctx_, p);

    // Other name types are refused, and p is not freed after the failure.
    EXPECT_EQ(riv5_sname_to_principal(ctx_, "h", "svc", RIV5_NT_PRINCIPAL, &p),
              RIV5_SNAME_UNSUPP_NAMETYPE);
}

TEST_F(Realms, CanonicalizationThroughHostsFile)
{
    TempDir d;
    // This test needs its own context, since the fixture turns canonicalization off.
    riv5_context c = context_with_config(d, "[libdefaults]\n dns_canonicalize_hostname = true\n");
    ASSERT_NE(c, nullptr);
    riv5_principal p = nullptr;
    // "localhost" resolves from the hosts file; whatever its canonical name, the result is
    // lower case without a trailing dot and never an error.
    ASSERT_EQ(riv5_sname_to_principal(c, "LOCALHOST", "svc", RIV5_NT_SRV_HST, &p), 0);
    // Component 1 is the host, after the service in component 0. The string is built from the
    // counted length, not from a terminator.
    std::string host(p->data[1].data, p->data[1].length);
    EXPECT_FALSE(host.empty());
    for (char ch : host)
        EXPECT_FALSE(ch >= 'A' && ch <= 'Z');
    riv5_free_principal(c, p);
    // The .invalid domain is reserved and does not resolve. A failed lookup must fall back to the
    // given name instead of returning an error.
    ASSERT_EQ(riv5_sname_to_principal(c, "no-such-host.invalid", "svc", RIV5_NT_SRV_HST, &p), 0);
    EXPECT_EQ(std::string(p->data[1].data, p->data[1].length), "no-such-host.invalid");
    riv5_free_principal(c, p);
    riv5_free_context(c);
}

// Runs the realm walk with '.' as separator and returns the resulting principals as text, so that
// a whole path can be compared at once. Each entry reads krbtgt/NEXT@CURRENT, and the first names
// the client realm itself.
std::vector<std::string> tree(riv5_context ctx, const char *c, const char *s)
{
    riv5_data cd = {0, static_cast<unsigned>(strlen(c)), const_cast<char *>(c)};
    riv5_data sd = {0, static_cast<unsigned>(strlen(s)), const_cast<char *>(s)};
    riv5_principal *list = nullptr;
    EXPECT_EQ(riv5_walk_realm_tree(ctx, &cd, &sd, &list, '.'), 0);
    std::vector<std::string> out;
    // The list ends with a null pointer; the test on p covers a walk that failed and left list
    // null.
    for (riv5_principal *p = list; p && *p; p++) {
        char *t = nullptr;
        riv5_unparse_name(ctx, *p, &t);
        out.emplace_back(t);
        riv5_free_unparsed_name(ctx, t);
    }
    riv5_free_realm_tree(ctx, list);
    return out;
}

TEST_F(Realms, RealmTree)
{
    using V = std::vector<std::string>;
    // The path climbs from the client to the common parent X.Y and then goes down to the server.
    EXPECT_EQ(tree(ctx_, "A.X.Y", "B.X.Y"),
              (V{"krbtgt/A.X.Y@A.X.Y", "krbtgt/X.Y@A.X.Y", "krbtgt/B.X.Y@X.Y"}));
    EXPECT_EQ(tree(ctx_, "A.X.Y", "X.Y"), (V{"krbtgt/A.X.Y@A.X.Y", "krbtgt/X.Y@A.X.Y"}));
    EXPECT_EQ(tree(ctx_, "X.Y", "A.X.Y"), (V{"krbtgt/X.Y@X.Y", "krbtgt/A.X.Y@X.Y"}));
    // Only X is shared here, so the walk goes up through B.X to X and down through D.X, which
    // gives five entries.
    EXPECT_EQ(tree(ctx_, "A.B.X", "C.D.X"),
              (V{"krbtgt/A.B.X@A.B.X", "krbtgt/B.X@A.B.X", "krbtgt/X@B.X", "krbtgt/D.X@X",
                 "krbtgt/C.D.X@D.X"}));
    // Without a common suffix there is no parent to pass through, and the client goes straight to
    // the server.
    EXPECT_EQ(tree(ctx_, "ONE", "TWO"), (V{"krbtgt/ONE@ONE", "krbtgt/TWO@ONE"}));
    // A configured path replaces the walk through parents: B.MIDDLE and C.MID2 become hops in the
    // order of their values.
    EXPECT_EQ(tree(ctx_, "A.EXAMPLE", "C.OTHER"),
              (V{"krbtgt/A.EXAMPLE@A.EXAMPLE", "krbtgt/B.MIDDLE@A.EXAMPLE", "krbtgt/C.MID2@B.MIDDLE",
                 "krbtgt/C.OTHER@C.MID2"}));
    EXPECT_EQ(tree(ctx_, "A.EXAMPLE", "D.DIRECT"),
              (V{"krbtgt/A.EXAMPLE@A.EXAMPLE", "krbtgt/D.DIRECT@A.EXAMPLE"}));
    riv5_data r = {0, 1, const_cast<char *>("R")};
    riv5_principal *list = nullptr;
    // The same realm at both ends has no path and is refused.
    EXPECT_EQ(riv5_walk_realm_tree(ctx_, &r, &r, &list, '/'), EINVAL);
}

TEST_F(Realms, TransitedDecoding)
{
    // A realm ending in '.' is completed with the one before it: after ORG, "ALPHA." is ALPHA.ORG
    // and "NORTH." is NORTH.ALPHA.ORG. One starting with '/' is appended to the one before it,
    // unless a leading blank makes it stand alone. An empty first item stands for the realms
    // between client and next item, an empty last one for those before the server: "EDU," with
    // C.D.EDU adds D.EDU. A backslash keeps a comma in the name; "UNI." with nothing before it and
    // a final backslash are malformed.
    struct {
        const char *contents;
        const char *client;
        const char *server;
        riv5_error_code code;
        std::vector<std::string> realms;
    } cases[] = {
        {"ORG,ALPHA.,NORTH.,BETA.ORG,EAST.", "NORTH.ALPHA.ORG", "EAST.BETA.ORG", 0,
         {"ORG", "ALPHA.ORG", "NORTH.ALPHA.ORG", "BETA.ORG", "EAST.BETA.ORG"}},
        {"/COM/HP/APOLLO,/COM/HP,/COM,/COM/DEC", "C", "S", 0,
         {"/COM/HP/APOLLO", "/COM/HP/APOLLO/COM/HP", "/COM/HP/APOLLO/COM/HP/COM",
          "/COM/HP/APOLLO/COM/HP/COM/COM/DEC"}},
        {"/COM/HP/APOLLO, /COM/HP, /COM, /COM/DEC", "C", "S", 0,
         {"/COM/HP/APOLLO", "/COM/HP", "/COM", "/COM/DEC"}},
        {",EDU", "A.UNI.EDU", "S", 0, {"UNI.EDU", "EDU"}},
        {"EDU,", "A.B.EDU", "C.D.EDU", 0, {"EDU", "D.EDU"}},
        {" X", "C", "S", 0, {"X"}},
        {"A\\,B", "C", "S", 0, {"A,B"}},
        {"UNI.", "C", "S", RIV5_TRANS_BADFORMAT, {}},
        {"A\\", "C", "S", RIV5_TRANS_BADFORMAT, {}},
    };
    for (auto &c : cases) {
        std::vector<std::string> out;
        EXPECT_EQ(riv5core::decode_transited(c.contents, c.client, c.server, &out), c.code)
            << c.contents;
        if (c.code == 0) {
            EXPECT_EQ(out, c.realms) << c.contents;
        }
    }
    // Both a single realm of 1100 characters and a list of 300 short ones are refused as badly
    // formed, so input size is bounded in length and in number.
    std::string huge(1100, 'a');
    std::vector<std::string> out;
    EXPECT_EQ(riv5core::decode_transited(huge, "C", "S", &out), RIV5_TRANS_BADFORMAT);
    std::string many;
    for (int i = 0; i < 300; i++)
        many += "A,";
    EXPECT_EQ(riv5core::decode_transited(many, "C", "S", &out), RIV5_TRANS_BADFORMAT);
}

TEST_F(Realms, TransitedCheck)
{
    // Wraps three C strings as counted data that borrow their bytes; the casts only drop const to
    // fit the type.
    auto check = [&](const char *contents, const char *c, const char *s) {
        riv5_data t = {0, static_cast<unsigned>(strlen(contents)), const_cast<char *>(contents)};
        riv5_data cd = {0, static_cast<unsigned>(strlen(c)), const_cast<char *>(c)};
        riv5_data sd = {0, static_cast<unsigned>(strlen(s)), const_cast<char *>(s)};
        return riv5_check_transited_list(ctx_, &t, &cd, &sd);
    };
    // An empty list passes. X.Y passes because it lies on the path between the two realms, and
    // EVIL.ORG does not.
    EXPECT_EQ(check("", "A.X.Y", "B.X.Y"), 0);
    EXPECT_EQ(check("X.Y", "A.X.Y", "B.X.Y"), 0);
    EXPECT_EQ(check("EVIL.ORG", "A.X.Y", "B.X.Y"), RIV5KRB_AP_ERR_ILL_CR_TKT);
    EXPECT_EQ(check("B.MIDDLE,C.MID2", "A.EXAMPLE", "C.OTHER"), 0);
    // One realm off the path is enough to fail, even though B.MIDDLE is allowed by the configured
    // path.
    EXPECT_EQ(check("B.MIDDLE,X.MID", "A.EXAMPLE", "C.OTHER"), RIV5KRB_AP_ERR_ILL_CR_TKT);
    // A list that cannot be decoded keeps its format error and is not reported as an illegal
    // transit.
    EXPECT_EQ(check("UNI.", "A.X.Y", "B.X.Y"), RIV5_TRANS_BADFORMAT);
}

TEST_F(Realms, LocalNames)
{
    // The names table is consulted first, so alice/admin becomes alice. Otherwise only a
    // single-component name in the default realm maps to itself, which leaves out bob/x and
    // OTHER.COM. The size includes the terminator: "bob" fails with 3 and fits with 4.
    struct {
        const char *princ;
        int size;
        riv5_error_code code;
        const char *local;
    } cases[] = {
        {"bob@EXAMPLE.COM", 64, 0, "bob"},
        {"alice/admin@EXAMPLE.COM", 64, 0, "alice"},
        {"bad@EXAMPLE.COM", 64, RIV5_LNAME_NOTRANS, nullptr},
        {"bob/x@EXAMPLE.COM", 64, RIV5_LNAME_NOTRANS, nullptr},
        {"bob@OTHER.COM", 64, RIV5_LNAME_NOTRANS, nullptr},
        {"bob@NONE.REALM", 64, RIV5_LNAME_NOTRANS, nullptr},
        {"bob@EXAMPLE.COM", 3, RIV5_CONFIG_NOTENUFSPACE, nullptr},
        {"bob@EXAMPLE.COM", 4, 0, "bob"},
    };
    for (auto &c : cases) {
        riv5_principal p = nullptr;
        ASSERT_EQ(riv5_parse_name(ctx_, c.princ, &p), 0);
        // The buffer is as large as the largest size in the table, so a size passed below never
        // exceeds it.
        char buf[64];
        EXPECT_EQ(riv5_aname_to_localname(ctx_, p, c.size, buf), c.code) << c.princ;
        if (c.code == 0) {
            EXPECT_STREQ(buf, c.local);
        }
        riv5_free_principal(ctx_, p);
    }
}

TEST_F(Realms, AddressHelpers)
{
    riv5_octet ip[4] = {10, 1, 2, 3};
    riv5_octet port[2] = {0x12, 0x34};
    riv5_address a = {0, ADDRTYPE_INET, 4, ip};
    riv5_address pa = {0, ADDRTYPE_IPPORT, 2, port};
    riv5_address *out = nullptr;
    ASSERT_EQ(riv5_gen_portaddr(ctx_, &a, &pa, &out), 0);
    EXPECT_EQ(out->addrtype, ADDRTYPE_ADDRPORT);
    ASSERT_EQ(out->length, 8u);
    // The combined form is a two-byte type, then the four address bytes, then the two port bytes
    // unchanged.
    const riv5_octet want[] = {0, 2, 10, 1, 2, 3, 0x12, 0x34};
    EXPECT_EQ(memcmp(out->contents, want, 8), 0);
    char *name = nullptr;
    ASSERT_EQ(riv5_gen_replay_name(ctx_, out, "_dgram_clt", &name), 0);
    // The replay name is the eight content bytes as lower-case hex, 16 digits, followed by the
    // suffix.
    EXPECT_STREQ(name, "00020a0102031234_dgram_clt");
    riv5_free_string(ctx_, name);
    EXPECT_TRUE(riv5_address_compare(ctx_, out, out));
    EXPECT_FALSE(riv5_address_compare(ctx_, out, &a));
    riv5_address *list[] = {&a, nullptr};
    EXPECT_TRUE(riv5_address_search(ctx_, &a, list));
    EXPECT_FALSE(riv5_address_search(ctx_, out, list));
    // A null list means no restriction and matches every address, unlike a list that lacks the
    // address.
    EXPECT_TRUE(riv5_address_search(ctx_, out, nullptr));
    riv5_free_address(ctx_, out);
    // The second argument must be a port address, so passing the IP address twice is refused.
    EXPECT_EQ(riv5_gen_portaddr(ctx_, &a, &a, &out), EINVAL);

    riv5_address **addrs = nullptr;
    ASSERT_EQ(riv5_os_localaddr(ctx_, &addrs), 0);
    ASSERT_NE(addrs, nullptr);
    for (riv5_address **p = addrs; *p; p++) {
        EXPECT_TRUE((*p)->addrtype == ADDRTYPE_INET || (*p)->addrtype == ADDRTYPE_INET6);
        // Local IPv4 addresses must leave out loopback, whose first byte is 127.
        if ((*p)->addrtype == ADDRTYPE_INET) {
            EXPECT_NE((*p)->contents[0], 127);
        }
    }
    riv5_free_addresses(ctx_, addrs);
}

TEST(ConfigPattern, Words)
{
    // Blanks, commas, tabs and newlines all separate words. A match needs a whole word in the same
    // case, so "ab" is not found in "abc def", and an empty list holds no word.
    EXPECT_TRUE(riv5_match_config_pattern("a b,c\td\ne", "c"));
    EXPECT_TRUE(riv5_match_config_pattern("*", "*"));
    EXPECT_FALSE(riv5_match_config_pattern("abc def", "ab"));
    EXPECT_FALSE(riv5_match_config_pattern("ABC", "abc"));
    EXPECT_FALSE(riv5_match_config_pattern("", "x"));
}

}  // namespace
