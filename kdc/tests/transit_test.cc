// The transited-realm encoder and its name comparison, as tables of cases, and the
// non-transitive path check.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/riv5_err.h>

#include "kdc_tgs.h"

namespace {

TEST(Transit, Subrealm)
{
    struct Case {
        const char *r1, *r2;
        int want;
    } cases[] = {
        {"Y", "X.Y", 2},
        {"B.COM", "A.B.COM", 2},
        {"B.COM", "AB.COM", 0},  // a suffix counts only at a label boundary
        {"X.Y", "Y", 0},
        {"X.Y", "X.Y", 0},
        {"/C", "/C/O", -2},
        {"/C", "/CO", 0},  // an X.500 prefix counts only before a "/"
        {"/C/O", "/C", 0},
        {"/C", "C./C", 0},
        {"C", "/X/C", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(subrealm(c.r1, c.r2), c.want) << c.r1 << " " << c.r2;
}

struct Principals {
    riv5_context ctx = nullptr;
    Principals() { EXPECT_EQ(riv5_init_context(&ctx), 0); }
    ~Principals()
    {
        for (riv5_principal p : owned)
            riv5_free_principal(ctx, p);
        riv5_free_context(ctx);
    }
    riv5_principal get(const std::string &name)
    {
        riv5_principal p = nullptr;
        EXPECT_EQ(riv5_parse_name(ctx, name.c_str(), &p), 0) << name;
        owned.push_back(p);
        return p;
    }
    std::vector<riv5_principal> owned;
};

TEST(Transit, AddToTransited)
{
    struct Case {
        const char *old_contents;
        const char *issuer;  // realm that issued the presented ticket
        const char *client_realm, *server_realm;
        const char *want;
    } cases[] = {
        {"", "B.TEST", "A.TEST", "C.TEST", "B.TEST"},
        {"", "/C/O", "A.TEST", "C.TEST", "/C/O"},
        {"Y", "X.Y", "A.TEST", "C.TEST", "Y,X."},
        {"X.Y", "Y", "A.TEST", "C.TEST", "Y,X."},
        {"/C", "/C/O", "A.TEST", "C.TEST", "/C,/O"},
        {"B.TEST", "D.TEST", "A.TEST", "C.TEST", "B.TEST,D.TEST"},
        {"B.TEST", "/C/O", "A.TEST", "C.TEST", "B.TEST, /C/O"},
        // The issuer already listed, or the client's or server's own realm: nothing added.
        {"B.TEST,D.TEST", "D.TEST", "A.TEST", "C.TEST", "B.TEST,D.TEST"},
        {"B.TEST,D.TEST", "A.TEST", "A.TEST", "C.TEST", "B.TEST,D.TEST"},
        {"B.TEST", "C.TEST", "A.TEST", "C.TEST", "B.TEST"},
        // A name that merely ends like a listed one is no sub-realm of it.
        {"B.COM", "AB.COM", "A.TEST", "C.TEST", "B.COM,AB.COM"},
        // Null subfields are copied through and do not end the list.
        {",EDU", "B.TEST", "A.TEST", "C.TEST", ",EDU,B.TEST"},
        {"A.X,,C.X", "B.TEST", "Z.TEST", "C.TEST", "A.X,,C.X,B.TEST"},
        // Quoting backslashes are dropped.
        {"B\\.TEST", "D.TEST", "A.TEST", "C.TEST", "B.TEST,D.TEST"},
    };
    Principals p;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.old_contents) + " + " + c.issuer);
        riv5_principal tgs = p.get(std::string("krbtgt/X@") + c.issuer);
        riv5_principal client = p.get(std::string("u@") + c.client_realm);
        riv5_principal server = p.get(std::string("s/h@") + c.server_realm);
        riv5_data old{};
        old.data = const_cast<char *>(c.old_contents);
        old.length = static_cast<unsigned int>(std::string(c.old_contents).size());
        riv5_data out{};
        ASSERT_EQ(add_to_transited(&old, &out, tgs, client, server), 0);
        EXPECT_EQ(std::string(out.data, out.length), c.want);
        std::free(out.data);
    }
}

TEST(Transit, OverlongNamesFail)
{
    Principals p;
    riv5_principal tgs = p.get("krbtgt/X@B.TEST");
    riv5_principal client = p.get("u@A.TEST");
    riv5_principal server = p.get("s/h@C.TEST");
    struct Case {
        std::string old_contents;
        riv5_error_code want;
    } cases[] = {
        {std::string(499, 'a'), RIV5KRB_AP_ERR_ILL_CR_TKT},  // no room for the added realm
        {std::string(500, 'a'), RIV5KRB_AP_ERR_ILL_CR_TKT},  // a field too long
        // An expansion reaching 500 characters.
        {std::string(300, 'a') + "," + std::string(200, 'b') + ".", RIV5KRB_AP_ERR_ILL_CR_TKT},
        {std::string(400, 'a'), 0},
    };
    for (const Case &c : cases) {
        riv5_data old{};
        old.data = const_cast<char *>(c.old_contents.data());
        old.length = static_cast<unsigned int>(c.old_contents.size());
        riv5_data out{};
        EXPECT_EQ(add_to_transited(&old, &out, tgs, client, server), c.want)
            << c.old_contents.size();
        std::free(out.data);
    }
}

TEST(Transit, NonTransitivePath)
{
    Principals p;
    riv5_db_entry server{}, krbtgt{};
    server.princ = p.get("host/h@A.TEST");
    krbtgt.princ = p.get("krbtgt/A.TEST@B.TEST");
    riv5_principal client = p.get("u@B.TEST");
    EXPECT_EQ(validate_transit_path(p.ctx, client, &server, &krbtgt), 0);
    server.attributes = KDC_ATTR_NON_TRANSITIVE;
    EXPECT_EQ(validate_transit_path(p.ctx, client, &server, &krbtgt),
              RIV5KDC_ERR_PATH_NOT_ACCEPTED);
    server.attributes = 0;
    krbtgt.attributes = KDC_ATTR_NON_TRANSITIVE;
    EXPECT_EQ(validate_transit_path(p.ctx, client, &server, &krbtgt),
              RIV5KDC_ERR_PATH_NOT_ACCEPTED);
    // The non-transitive TGS itself, for a client of its realm, passes.
    riv5_db_entry same{};
    same.princ = krbtgt.princ;
    riv5_principal bclient = p.get("u@B.TEST");
    EXPECT_EQ(validate_transit_path(p.ctx, bclient, &same, &krbtgt), 0);
}

}  // namespace
