// Principal parsing, unparsing, building and comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "riv5.h"
#include "test_util.h"

namespace {

// Checks how principal names travel between text and structure: parsing with its flags, escaping
// on output, building, comparing and deriving salts. The fixture gives each test a fresh context
// whose default realm is DEF.REALM, and many expected results depend on that value, since it fills
// in a missing realm and decides when the short form drops one. The static helpers turn counted,
// possibly NUL-containing fields into strings for comparison. Most checks are table-driven, with
// one row for each rule, and each test frees the principals and texts it obtained.
class Principals : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ctx_ = context_with_config(dir_, "[libdefaults]\n default_realm = DEF.REALM\n");
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { riv5_free_context(ctx_); }

    // Builds each string from pointer and length, so empty components and embedded NULs survive
    // the conversion.
    static std::vector<std::string> comps(riv5_const_principal p)
    {
        std::vector<std::string> v;
        for (int i = 0; i < p->length; i++)
            v.emplace_back(p->data[i].data, p->data[i].length);
        return v;
    }
    static std::string realm(riv5_const_principal p) { return std::string(p->realm.data, p->realm.length); }

    TempDir dir_;
    riv5_context ctx_ = nullptr;
};

// One input and its expected outcome. The comps, realm and type fields are read only when code is
// 0, so the error rows leave them empty.
struct ParseCase {
    const char *text;
    int flags;
    riv5_error_code code;
    std::vector<std::string> comps;
    const char *realm;
    riv5_int32 type;
};

TEST_F(Principals, ParseTable)
{
    const ParseCase cases[] = {
        {"user", 0, 0, {"user"}, "DEF.REALM", RIV5_NT_PRINCIPAL},
        {"user@R", 0, 0, {"user"}, "R", RIV5_NT_PRINCIPAL},
        {"host/h.example@R/X", 0, 0, {"host", "h.example"}, "R/X", RIV5_NT_PRINCIPAL},
        {"krbtgt/R@R", 0, 0, {"krbtgt", "R"}, "R", RIV5_NT_SRV_INST},
        {"WELLKNOWN/ANONYMOUS@WELLKNOWN:ANONYMOUS", 0, 0, {"WELLKNOWN", "ANONYMOUS"},
         "WELLKNOWN:ANONYMOUS", RIV5_NT_WELLKNOWN},
        {"a//b@R", 0, 0, {"a", "", "b"}, "R", RIV5_NT_PRINCIPAL},
        {"a\\/b\\@c\\\\d@R", 0, 0, {"a/b@c\\d"}, "R", RIV5_NT_PRINCIPAL},
        {"a\\n\\t\\b\\x@R", 0, 0, {"a\n\t\bx"}, "R", RIV5_NT_PRINCIPAL},
        {" lead@R", 0, 0, {" lead"}, "R", RIV5_NT_PRINCIPAL},
        {"user@", 0, 0, {"user"}, "", RIV5_NT_PRINCIPAL},
        {"", 0, RIV5_PARSE_MALFORMED, {}, nullptr, 0},
        {"@R", 0, RIV5_PARSE_MALFORMED, {}, nullptr, 0},
        {"a@b@c", 0, RIV5_PARSE_MALFORMED, {}, nullptr, 0},
        {"trailing\\", 0, RIV5_PARSE_MALFORMED, {}, nullptr, 0},
        {"user", RIV5_PRINCIPAL_PARSE_NO_REALM, 0, {"user"}, "", RIV5_NT_PRINCIPAL},
        {"user@R", RIV5_PRINCIPAL_PARSE_NO_REALM, RIV5_PARSE_MALFORMED, {}, nullptr, 0},
        {"user", RIV5_PRINCIPAL_PARSE_REQUIRE_REALM, RIV5_PARSE_MALFORMED, {}, nullptr, 0},
        {"user@R", RIV5_PRINCIPAL_PARSE_IGNORE_REALM, 0, {"user"}, "", RIV5_NT_PRINCIPAL},
        {"user@example.com", RIV5_PRINCIPAL_PARSE_ENTERPRISE, 0, {"user@example.com"}, "DEF.REALM",
         RIV5_NT_ENTERPRISE_PRINCIPAL},
        {"user@example.com@R", RIV5_PRINCIPAL_PARSE_ENTERPRISE, 0, {"user@example.com"}, "R",
         RIV5_NT_ENTERPRISE_PRINCIPAL},
        {"a/b@x@R", RIV5_PRINCIPAL_PARSE_ENTERPRISE, 0, {"a/b@x"}, "R", RIV5_NT_ENTERPRISE_PRINCIPAL},
        {"a@b@c@d", RIV5_PRINCIPAL_PARSE_ENTERPRISE, RIV5_PARSE_MALFORMED, {}, nullptr, 0},
    };
    for (const ParseCase &c : cases) {
        riv5_principal p = nullptr;
        riv5_error_code ret = riv5_parse_name_flags(ctx_, c.text, c.flags, &p);
        EXPECT_EQ(ret, c.code) << c.text;
        if (ret != 0) {
            // A failed parse leaves the output null, so there is nothing to free before moving on.
            EXPECT_EQ(p, nullptr);
            continue;
        }
        EXPECT_EQ(comps(p), c.comps) << c.text;
        EXPECT_EQ(realm(p), c.realm) << c.text;
        EXPECT_EQ(p->type, c.type) << c.text;
        // The realm carries a terminating NUL beyond its counted length, also when it is empty.
        EXPECT_EQ(p->realm.data[p->realm.length], '\0');
        riv5_free_principal(ctx_, p);
    }
}

TEST_F(Principals, NoDefaultRealm)
{
    // The fixture's context has a default realm, so this needs a separate one whose configuration
    // names none.
    TempDir d;
    riv5_context c = context_with_config(d, "[libdefaults]\n");
    ASSERT_NE(c, nullptr);
    riv5_principal p = nullptr;
    EXPECT_EQ(riv5_parse_name(c, "user", &p), RIV5_CONFIG_NODEFREALM);
    riv5_free_context(c);
}

TEST_F(Principals, RoundTripEverySpecialByte)
{
    std::string all;
    // The string covers all 256 byte values, including NUL and the separators, and serves as both
    // the realm and the first component.
    for (int b = 0; b < 256; b++)
        all += static_cast<char>(b);
    std::string_view parts[] = {"", all, "@/\\", "x"};
    riv5_principal p = nullptr;
    // Components are given as length and pointer pairs, and a zero length ends the list.
    ASSERT_EQ(riv5_build_principal_ext(ctx_, &p, static_cast<unsigned>(all.size()), all.data(),
                                       static_cast<unsigned>(parts[1].size()), parts[1].data(),
                                       3u, "@/\\", 1u, "x", 0u),
              0);
    char *text = nullptr;
    ASSERT_EQ(riv5_unparse_name(ctx_, p, &text), 0);
    riv5_principal q = nullptr;
    // Parsing the escaped text has to give back an equal principal, which holds only if each
    // separator and control byte was escaped unambiguously.
    ASSERT_EQ(riv5_parse_name(ctx_, text, &q), 0) << text;
    EXPECT_TRUE(riv5_principal_compare(ctx_, p, q));
    // Newlines and tabs never appear raw in the text.
    EXPECT_EQ(std::string(text).find('\n'), std::string::npos);
    riv5_free_unparsed_name(ctx_, text);
    riv5_free_principal(ctx_, p);
    riv5_free_principal(ctx_, q);
}

TEST_F(Principals, UnparseFlags)
{
    riv5_principal p = nullptr;
    ASSERT_EQ(riv5_parse_name(ctx_, "a\\/b/c@DEF.REALM", &p), 0);
    // The short form drops the realm here because it equals the default one. The display form
    // leaves the slash inside the first component bare, so its text would parse back into three
    // components instead of two.
    struct {
        int flags;
        const char *want;
    } cases[] = {
        {0, "a\\/b/c@DEF.REALM"},
        {RIV5_PRINCIPAL_UNPARSE_SHORT, "a\\/b/c"},
        {RIV5_PRINCIPAL_UNPARSE_NO_REALM, "a\\/b/c"},
        {RIV5_PRINCIPAL_UNPARSE_DISPLAY, "a/b/c@DEF.REALM"},
    };
    for (auto &c : cases) {
        char *s = nullptr;
        ASSERT_EQ(riv5_unparse_name_flags(ctx_, p, c.flags, &s), 0);
        EXPECT_STREQ(s, c.want) << c.flags;
        riv5_free_unparsed_name(ctx_, s);
    }
    // Once the realm differs from the default, the same short flag must keep it.
    ASSERT_EQ(riv5_set_principal_realm(ctx_, p, "OTHER"), 0);
    char *s = nullptr;
    ASSERT_EQ(riv5_unparse_name_flags(ctx_, p, RIV5_PRINCIPAL_UNPARSE_SHORT, &s), 0);
    EXPECT_STREQ(s, "a\\/b/c@OTHER");
    riv5_free_unparsed_name(ctx_, s);
    riv5_free_principal(ctx_, p);
}

TEST_F(Principals, UnparseEscapesExactly)
{
    using std::string_literals::operator""s;
    // In the realm an @ is escaped but a slash is not: R/S@T becomes R/S\@T, since a slash has no
    // meaning there. Empty components still produce their separator, so two of them with an empty
    // realm give /@, and a name without components starts directly with the @.
    struct {
        std::vector<std::string> comps;
        std::string realm;
        int flags;
        const char *want;
    } cases[] = {
        {{"a/b", "c@d"}, "R/S@T", 0, "a\\/b/c\\@d@R/S\\@T"},
        {{"x\\y", "tab\there", "nl\n", "bs\b", "nul\0z"s}, "R", 0,
         "x\\\\y/tab\\there/nl\\n/bs\\b/nul\\0z@R"},
        {{"a/b", "c@d", "nl\n"}, "R@S", RIV5_PRINCIPAL_UNPARSE_DISPLAY, "a/b/c@d/nl\n@R@S"},
        {{"", ""}, "", 0, "/@"},
        {{}, "REALM", 0, "@REALM"},
        {{}, "REALM", RIV5_PRINCIPAL_UNPARSE_NO_REALM, ""},
        {{"host", "h.example"}, "DEF.REALM", RIV5_PRINCIPAL_UNPARSE_SHORT, "host/h.example"},
    };
    for (auto &c : cases) {
        std::vector<riv5_data> comps;
        for (auto &x : c.comps)
            comps.push_back({0, static_cast<unsigned int>(x.size()), x.data()});
        // The principal is assembled by hand over the strings in the case, so it owns nothing and
        // must not be freed. Taking comps.data() is valid only because the vector has stopped
        // growing.
        riv5_principal_data p{};
        p.realm = {0, static_cast<unsigned int>(c.realm.size()), c.realm.data()};
        p.data = comps.data();
        p.length = static_cast<riv5_int32>(comps.size());
        char *s = nullptr;
        ASSERT_EQ(riv5_unparse_name_flags(ctx_, &p, c.flags, &s), 0) << c.want;
        EXPECT_STREQ(s, c.want);
        riv5_free_unparsed_name(ctx_, s);
    }
}

TEST_F(Principals, CompareFlags)
{
    // Fails the test softly and returns the principal, which the caller must free.
    auto parse = [&](const char *t, int flags = 0) {
        riv5_principal p = nullptr;
        EXPECT_EQ(riv5_parse_name_flags(ctx_, t, flags, &p), 0) << t;
        return p;
    };
    riv5_principal a = parse("user@R"), b = parse("user@S"), c = parse("USER@r");
    // Parsed this way, the text becomes the single component user@R in the default realm
    // DEF.REALM, unlike a, which is user in realm R.
    riv5_principal e = parse("user@R", RIV5_PRINCIPAL_PARSE_ENTERPRISE);
    EXPECT_FALSE(riv5_principal_compare(ctx_, a, b));
    EXPECT_TRUE(riv5_principal_compare_any_realm(ctx_, a, b));
    EXPECT_TRUE(riv5_principal_compare_flags(ctx_, a, b, RIV5_PRINCIPAL_COMPARE_IGNORE_REALM));
    EXPECT_FALSE(riv5_principal_compare(ctx_, a, c));
    // Case folding applies to the realm as well as the components, so USER@r matches user@R.
    EXPECT_TRUE(riv5_principal_compare_flags(ctx_, a, c, RIV5_PRINCIPAL_COMPARE_CASEFOLD));
    EXPECT_FALSE(riv5_principal_compare(ctx_, a, e));
    // With this flag the enterprise name is read as an ordinary one before comparing, so user@R
    // splits into user and R and matches a.
    EXPECT_TRUE(riv5_principal_compare_flags(ctx_, a, e, RIV5_PRINCIPAL_COMPARE_ENTERPRISE));
    // The plain realm comparison does no such rewriting: it sees R against DEF.REALM.
    EXPECT_TRUE(riv5_realm_compare(ctx_, a, e) == FALSE);
    for (riv5_principal p : {a, b, c, e})
        riv5_free_principal(ctx_, p);
}

TEST_F(Principals, BuildAndWellKnown)
{
    riv5_principal p = nullptr;
    ASSERT_EQ(riv5_build_principal(ctx_, &p, 1, "R", "krbtgt", "R", (char *)nullptr), 0);
    // The type was not passed in; building derives it from the krbtgt first component, as parsing
    // does.
    EXPECT_EQ(p->type, RIV5_NT_SRV_INST);
    EXPECT_TRUE(riv5_is_tgs_principal(p));
    riv5_principal q = nullptr;
    ASSERT_EQ(riv5_copy_principal(ctx_, p, &q), 0);
    EXPECT_TRUE(riv5_principal_compare(ctx_, p, q));
    riv5_free_principal(ctx_, p);
    riv5_free_principal(ctx_, q);

    // The anonymous principal is a shared constant, so it is not freed here.
    riv5_const_principal anon = riv5_anonymous_principal();
    char *s = nullptr;
    ASSERT_EQ(riv5_unparse_name(ctx_, anon, &s), 0);
    EXPECT_STREQ(s, "WELLKNOWN/ANONYMOUS@WELLKNOWN:ANONYMOUS");
    riv5_free_unparsed_name(ctx_, s);
    EXPECT_FALSE(riv5_is_tgs_principal(anon));

    // The realm marks a configuration entry together with at least two components. The name of the
    // first component does not matter, so anything/x/y passes, while riv5_ccache_conf_data alone,
    // or in realm R, does not.
    struct {
        const char *text;
        bool config;
    } conf[] = {{"riv5_ccache_conf_data/pa_type@X-CACHECONF:", true},
                {"anything/x/y@X-CACHECONF:", true},
                {"riv5_ccache_conf_data@X-CACHECONF:", false},
                {"riv5_ccache_conf_data/x@R", false}};
    for (auto &c : conf) {
        ASSERT_EQ(riv5_parse_name(ctx_, c.text, &p), 0);
        EXPECT_EQ(riv5_is_config_principal(ctx_, p) != 0, c.config) << c.text;
        riv5_free_principal(ctx_, p);
    }
    riv5_data empty = {0, 0, nullptr};
    EXPECT_TRUE(riv5_is_referral_realm(&empty));
}

TEST_F(Principals, Salts)
{
    riv5_principal p = nullptr;
    ASSERT_EQ(riv5_parse_name(ctx_, "a/b@R.X", &p), 0);
    riv5_data stored = {0, 3, const_cast<char *>("xyz")};
    // The default salt is the realm followed by the components with no separators: R.X, a and b
    // give R.Xab. The special type cannot do without stored bytes and fails, whereas AFS3 falls
    // back to the realm, and an unknown type is refused.
    struct {
        riv5_int32 type;
        const riv5_data *stored;
        riv5_error_code code;
        const char *salt;
    } cases[] = {
        {RIV5_KDB_SALTTYPE_NORMAL, nullptr, 0, "R.Xab"},
        {RIV5_KDB_SALTTYPE_V4, nullptr, 0, ""},
        {RIV5_KDB_SALTTYPE_NOREALM, nullptr, 0, "ab"},
        {RIV5_KDB_SALTTYPE_ONLYREALM, nullptr, 0, "R.X"},
        {RIV5_KDB_SALTTYPE_SPECIAL, &stored, 0, "xyz"},
        {RIV5_KDB_SALTTYPE_SPECIAL, nullptr, EINVAL, nullptr},
        {RIV5_KDB_SALTTYPE_AFS3, &stored, 0, "xyz"},
        {RIV5_KDB_SALTTYPE_AFS3, nullptr, 0, "R.X"},
        {99, nullptr, RIV5_PROG_KEYTYPE_NOSUPP, nullptr},
    };
    for (auto &c : cases) {
        // Starting from an empty record lets the same free call below run for the failing cases
        // too.
        riv5_data salt = {0, 0, nullptr};
        EXPECT_EQ(riv5int_compute_salt(ctx_, c.type, p, c.stored, &salt), c.code) << c.type;
        if (c.code == 0) {
            EXPECT_EQ(std::string(salt.data, salt.length), c.salt) << c.type;
        }
        riv5_free_data_contents(ctx_, &salt);
    }
    riv5_free_principal(ctx_, p);
}

}  // namespace
