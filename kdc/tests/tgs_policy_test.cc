// TGS policy: request options against the presented ticket's flags and the server entry's
// attributes, ticket times, the ticket-granting server and user-to-user, as a table of cases;
// and which requests are candidates for a host-based referral.
#include <string>

#include <gtest/gtest.h>

#include <riv5/riv5_err.h>

#include "kdc_tgs.h"

namespace {

// Checks the TGS policy functions on hand-built tickets, requests and server entries, without a
// database or any encryption. The table test turns each row into one call of validate_tgs_request
// and compares the error number and status text; the referral test does the same for
// is_referral_req with its own table. Principals come from a Fixture that lives for the whole
// test, and the other structures are locals that merely borrow them. Times are relative to this
// fixed moment, so results do not depend on the clock.
constexpr riv5_timestamp NOW = 1700000000;

// Owns the context and the principals; the realm inside only points at them, so it must not be
// used after the fixture is gone.
struct Fixture {
    riv5_context ctx = nullptr;
    realm_data realm{};
    riv5_principal tgs = nullptr, other_tgs = nullptr, svc = nullptr, other_svc = nullptr,
                   client = nullptr;
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow.
    Fixture()
    {
        EXPECT_EQ(riv5_init_context(&ctx), 0);
        riv5_parse_name(ctx, "krbtgt/A.TEST@A.TEST", &tgs);
        // This TGS belongs to realm A but names realm B, so its tickets are meant for B. The table
        // uses it as the wrong-realm header ticket.
        riv5_parse_name(ctx, "krbtgt/B.TEST@A.TEST", &other_tgs);
        riv5_parse_name(ctx, "host/h.a.test@A.TEST", &svc);
        riv5_parse_name(ctx, "host/h.b.test@B.TEST", &other_svc);
        riv5_parse_name(ctx, "user@A.TEST", &client);
        realm.realm_context = ctx;
        // An alias of tgs, which the destructor frees once through its own list.
        realm.realm_tgsprinc = tgs;
    }
    ~Fixture()
    {
        // The principals go before the context, because freeing them takes the context as an
        // argument.
        for (riv5_principal p : {tgs, other_tgs, svc, other_svc, client})
            riv5_free_principal(ctx, p);
        riv5_free_context(ctx);
    }
};

// One row of the table. Principals are chosen by small numbers because they exist only once a
// Fixture has been built, after this constant table is initialised.
struct Case {
    const char *what;
    riv5_flags options;
    riv5_flags tkt_flags;
    riv5_flags server_attrs;
    int header_server;  // 0: the realm's TGS, 1: another realm's TGS, 2: a service
    int req_server;     // 0: a service of A, 1: a service of B, 2: the header ticket's server
    // 0 leaves a time unset. For server_exp that means no expiry: the plain row passes with 0,
    // while NOW - 1 is refused.
    riv5_timestamp start, renew_till, server_exp;
    int second;  // 0: none, 1: this realm's TGT, 2: a service ticket
    // The expected protocol error number, with 0 for acceptance.
    int want;
    // Null means that the status text is not compared, not that it must be null.
    const char *status;
};

// A ticket that permits nearly everything, so a row can remove one flag and be refused for that
// reason alone. It has neither the invalid flag nor the hardware authentication flag.
constexpr riv5_flags TF = TKT_FLG_FORWARDABLE | TKT_FLG_PROXIABLE | TKT_FLG_MAY_POSTDATE |
                          TKT_FLG_RENEWABLE | TKT_FLG_PRE_AUTH;

// Some rows break two rules at once to fix which is reported. The first non-forwardable row also
// has a server that forbids forwarding, yet expects 13 from the ticket check, not 12 from the
// server check. Other rows fix the boundaries: a renew-till of NOW still passes and NOW - 1 gives
// 32; a server expiry of NOW passes and NOW - 1 gives 2. Renewal and validation rows mostly use
// req_server 2, as a different server gives 26 for a renewal.
const Case cases[] = {
    {"plain", 0, TF, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
    {"forwardable from a non-forwardable TGT", KDC_OPT_FORWARDABLE, TF & ~TKT_FLG_FORWARDABLE,
     RIV5_KDB_DISALLOW_FORWARDABLE, 0, 0, 0, 0, 0, 0, 13, "TGT NOT FORWARDABLE"},
    {"forwarded from a non-forwardable TGT", KDC_OPT_FORWARDED, 0, 0, 2, 2, 0, 0, 0, 0, 13,
     "TGT NOT FORWARDABLE"},
    {"proxy from a non-proxiable TGT", KDC_OPT_PROXIABLE, TF & ~TKT_FLG_PROXIABLE, 0, 0, 0, 0,
     0, 0, 0, 13, "TGT NOT PROXIABLE"},
    {"postdate from a non-postdatable TGT", KDC_OPT_ALLOW_POSTDATE, TF & ~TKT_FLG_MAY_POSTDATE,
     0, 0, 0, 0, 0, 0, 0, 13, "TGT NOT POSTDATABLE"},
    {"validate a valid ticket", KDC_OPT_VALIDATE, TF, 0, 0, 2, 0, 0, 0, 0, 13,
     "VALIDATE VALID TICKET"},
    {"renew a non-renewable ticket", KDC_OPT_RENEW, TF & ~TKT_FLG_RENEWABLE, 0, 0, 2, 0, 0, 0,
     0, 13, "TICKET NOT RENEWABLE"},
    {"renewable from a non-renewable ticket", KDC_OPT_RENEWABLE, TF & ~TKT_FLG_RENEWABLE, 0, 0,
     0, 0, 0, 0, 0, 13, "TICKET NOT RENEWABLE"},
    {"validate before the start", KDC_OPT_VALIDATE, TF | TKT_FLG_INVALID, 0, 0, 2, NOW + 1, 0,
     0, 0, 33, "NOT_YET_VALID"},
    {"validate at the start", KDC_OPT_VALIDATE, TF | TKT_FLG_INVALID, 0, 0, 2, NOW, 0, 0, 0, 0,
     nullptr},
    {"renew at the renew-till second", KDC_OPT_RENEW, TF, 0, 0, 2, 0, NOW, 0, 0, 0, nullptr},
    {"renew one second later", KDC_OPT_RENEW, TF, 0, 0, 2, 0, NOW - 1, 0, 0, 32, "TKT_EXPIRED"},
    {"server forbids forwardable", KDC_OPT_FORWARDABLE, TF, RIV5_KDB_DISALLOW_FORWARDABLE, 0, 0,
     0, 0, 0, 0, 12, "NON-FORWARDABLE TICKET"},
    {"server forbids renewable", KDC_OPT_RENEWABLE, TF, RIV5_KDB_DISALLOW_RENEWABLE, 0, 0, 0, 0,
     0, 0, 12, "NON-RENEWABLE TICKET"},
    {"server forbids proxiable", KDC_OPT_PROXIABLE, TF, RIV5_KDB_DISALLOW_PROXIABLE, 0, 0, 0, 0,
     0, 0, 12, "NON-PROXIABLE TICKET"},
    {"server forbids postdating", KDC_OPT_ALLOW_POSTDATE, TF, RIV5_KDB_DISALLOW_POSTDATED, 0, 0,
     0, 0, 0, 0, 10, "NON-POSTDATABLE TICKET"},
    {"server forbids duplicate session keys", KDC_OPT_ENC_TKT_IN_SKEY, TF,
     RIV5_KDB_DISALLOW_DUP_SKEY, 0, 0, 0, 0, 0, 1, 12, "DUP_SKEY DISALLOWED"},
    {"server locked out", 0, TF, RIV5_KDB_DISALLOW_ALL_TIX | RIV5_KDB_DISALLOW_SVR, 0, 0, 0, 0,
     0, 0, 7, "SERVER LOCKED OUT"},
    {"server not a service", 0, TF, RIV5_KDB_DISALLOW_SVR, 0, 0, 0, 0, 0, 0, 27,
     "SERVER NOT ALLOWED"},
    {"user-to-user still refused for a non-service", KDC_OPT_ENC_TKT_IN_SKEY, TF,
     RIV5_KDB_DISALLOW_SVR, 0, 0, 0, 0, 0, 1, 27, "SERVER NOT ALLOWED"},
    {"no TGT-based tickets", 0, TF, RIV5_KDB_DISALLOW_TGT_BASED, 0, 0, 0, 0, 0, 0, 12,
     "TGT BASED NOT ALLOWED"},
    {"hardware authentication before plain pre-authentication", 0, TF,
     RIV5_KDB_REQUIRES_HW_AUTH | RIV5_KDB_REQUIRES_PRE_AUTH, 0, 0, 0, 0, 0, 0, 60,
     "NO HW PREAUTH"},
    {"pre-authentication required", 0, TF & ~TKT_FLG_PRE_AUTH, RIV5_KDB_REQUIRES_PRE_AUTH, 0, 0,
     0, 0, 0, 0, 60, "NO PREAUTH"},
    {"service expired", 0, TF, 0, 0, 0, 0, 0, NOW - 1, 0, 2, "SERVICE EXPIRED"},
    {"service expiring now", 0, TF, 0, 0, 0, 0, 0, NOW, 0, 0, nullptr},
    {"renew for another server", KDC_OPT_RENEW, TF, 0, 0, 0, 0, NOW, 0, 0, 26,
     "SERVER DIDN'T MATCH TICKET FOR RENEW/FORWARD/ETC"},
    {"proxy a TGT", KDC_OPT_PROXY, TF, 0, 0, 2, 0, 0, 0, 0, 13, "CAN'T PROXY TGT"},
    {"service ticket as header", 0, TF, 0, 2, 0, 0, 0, 0, 0, 35, "BAD TGS SERVER NAME"},
    {"TGT of the wrong realm", 0, TF, 0, 1, 0, 0, 0, 0, 0, 35, "BAD TGS SERVER INSTANCE"},
    {"cross-realm TGT for its realm", 0, TF, 0, 1, 1, 0, 0, 0, 0, 0, nullptr},
    {"user-to-user without a second ticket", KDC_OPT_ENC_TKT_IN_SKEY, TF, 0, 0, 0, 0, 0, 0, 0,
     13, "NO_2ND_TKT"},
    {"user-to-user with a service ticket", KDC_OPT_ENC_TKT_IN_SKEY, TF, 0, 0, 0, 0, 0, 0, 2, 12,
     "2ND_TKT_NOT_TGS"},
    {"user-to-user with a TGT", KDC_OPT_ENC_TKT_IN_SKEY, TF, 0, 0, 0, 0, 0, 0, 1, 0, nullptr},
    {"constrained delegation without evidence", KDC_OPT_CNAME_IN_ADDL_TKT, TF, 0, 0, 0, 0, 0, 0,
     0, 13, "NO_2ND_TKT"},
};

TEST(TgsPolicy, Table)
{
    Fixture f;
    for (const Case &c : cases) {
        // Adds the row's description to a failure message, since all rows share the same
        // assertions.
        SCOPED_TRACE(c.what);
        riv5_enc_tkt_part part{};
        part.flags = c.tkt_flags;
        part.client = f.client;
        // The ticket was issued 100 seconds ago and has an hour left, so its end time does not
        // cause a refusal in any row.
        part.times.authtime = NOW - 100;
        part.times.starttime = c.start;
        part.times.endtime = NOW + 3600;
        part.times.renew_till = c.renew_till;
        riv5_ticket header{};
        header.server = c.header_server == 0 ? f.tgs : c.header_server == 1 ? f.other_tgs : f.svc;
        // The decrypted part is a local of this iteration, so the ticket must never be passed to a
        // library free function.
        header.enc_part2 = &part;

        riv5_ticket second{};
        // With no second ticket this still names the service, but the request then does not point
        // at it.
        second.server = c.second == 1 ? f.tgs : f.svc;
        riv5_ticket *seconds[] = {&second, nullptr};

        riv5_kdc_req req{};
        req.kdc_options = c.options;
        // Choice 2 shares the header ticket's server, which is how a renewal, validation or
        // forwarding request names the ticket it acts on.
        req.server = c.req_server == 0 ? f.svc : c.req_server == 1 ? f.other_svc : header.server;
        req.second_ticket = c.second != 0 ? seconds : nullptr;

        riv5_db_entry server{};
        server.attributes = c.server_attrs;
        server.expiration = c.server_exp;

        // Reset for each row, so that text left by an earlier row cannot satisfy the comparison.
        const char *status = nullptr;
        riv5_pa_data **e_data = nullptr;
        int got = validate_tgs_request(&f.realm, &req, server, &header, NOW, &status, &e_data);
        EXPECT_EQ(got, c.want);
        if (c.status != nullptr) {
            // Guards the string comparison against a null pointer. A failure here leaves the test
            // function, so the remaining rows are not run.
            ASSERT_NE(status, nullptr);
            EXPECT_STREQ(status, c.status);
        }
        // None of these rows may produce error data, which is also why nothing is freed here.
        EXPECT_EQ(e_data, nullptr);
    }
}

// Makes the same request twice and changes just the realm's restriction: 12 with it on, 0 with it
// off. That shows the restriction alone causes the refusal.
TEST(TgsPolicy, AnonymousOnlyForTheRealmsTgs)
{
    Fixture f;
    f.realm.realm_restrict_anon = TRUE;
    riv5_enc_tkt_part part{};
    part.flags = TF;
    // The library's anonymous principal is a shared constant. The cast only fits the field type;
    // it must not be changed or freed.
    part.client = const_cast<riv5_principal>(riv5_anonymous_principal());
    part.times.endtime = NOW + 3600;
    riv5_ticket header{};
    header.server = f.tgs;
    header.enc_part2 = &part;
    riv5_kdc_req req{};
    req.server = f.svc;
    riv5_db_entry server{};
    const char *status = nullptr;
    riv5_pa_data **e_data = nullptr;
    EXPECT_EQ(validate_tgs_request(&f.realm, &req, server, &header, NOW, &status, &e_data), 12);
    EXPECT_STREQ(status, "ANONYMOUS NOT ALLOWED");
    f.realm.realm_restrict_anon = FALSE;
    // Clears the refusal text of the first call before the second one reports its own result.
    status = nullptr;
    EXPECT_EQ(validate_tgs_request(&f.realm, &req, server, &header, NOW, &status, &e_data), 0);
}

}  // namespace

namespace {

// Which requests are candidates for a host-based referral.
TEST(Referral, Candidates)
{
    // One fixture serves all rows, so each row overwrites both of the realm's service lists, even
    // when they are null.
    Fixture f;
    struct Case {
        const char *what;
        // Null means that the realm has no such list. A listed service is written with a blank on
        // both sides, and * covers all services. Thus " ldap " in no_referral does not stop a
        // request for host, but " host " does.
        const char *hostbased, *no_referral;
        riv5_int32 name_type;
        const char *service;
        riv5_flags options;
        bool want;
    } cases[] = {
        {"host service", nullptr, nullptr, RIV5_NT_SRV_HST, "host", KDC_OPT_CANONICALIZE, true},
        {"service instance", nullptr, nullptr, RIV5_NT_SRV_INST, "ldap", KDC_OPT_CANONICALIZE,
         true},
        {"without canonicalize", nullptr, nullptr, RIV5_NT_SRV_HST, "host", 0, false},
        {"user-to-user", nullptr, nullptr, RIV5_NT_SRV_HST, "host",
         KDC_OPT_CANONICALIZE | KDC_OPT_ENC_TKT_IN_SKEY, false},
        {"unknown type without a host-based list", nullptr, nullptr, RIV5_NT_UNKNOWN, "host",
         KDC_OPT_CANONICALIZE, false},
        {"unknown type listed", " host ", nullptr, RIV5_NT_UNKNOWN, "host", KDC_OPT_CANONICALIZE,
         true},
        {"unknown type, list of all", "*", nullptr, RIV5_NT_UNKNOWN, "nfs", KDC_OPT_CANONICALIZE,
         true},
        {"unknown type not listed", " host ", nullptr, RIV5_NT_UNKNOWN, "nfs",
         KDC_OPT_CANONICALIZE, false},
        {"no referral for the service", nullptr, " host ", RIV5_NT_SRV_HST, "host",
         KDC_OPT_CANONICALIZE, false},
        {"no referral at all", nullptr, "*", RIV5_NT_SRV_HST, "ldap", KDC_OPT_CANONICALIZE,
         false},
        {"no referral for another service", nullptr, " ldap ", RIV5_NT_SRV_HST, "host",
         KDC_OPT_CANONICALIZE, true},
        {"a principal name", nullptr, nullptr, RIV5_NT_PRINCIPAL, "host", KDC_OPT_CANONICALIZE,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        riv5_principal server = nullptr;
        // The temporary string lives until the end of the full expression, so its c_str() stays
        // valid during the call.
        ASSERT_EQ(riv5_parse_name(f.ctx, (std::string(c.service) + "/h.b.test@A.TEST").c_str(),
                                  &server),
                  0);
        // Set after parsing, because the parser assigns a name type of its own and the row's type
        // must replace it.
        server->type = c.name_type;
        // The realm's fields are not const, but here they borrow string literals, so nothing may
        // write to or free them.
        f.realm.realm_hostbased = const_cast<char *>(c.hostbased);
        f.realm.realm_no_referral = const_cast<char *>(c.no_referral);
        riv5_kdc_req req{};
        req.kdc_options = c.options;
        req.server = server;
        EXPECT_EQ(is_referral_req(&f.realm, &req), c.want);
        riv5_free_principal(f.ctx, server);
    }
    // Detaches the last row's borrowed strings from the realm.
    f.realm.realm_hostbased = nullptr;
    f.realm.realm_no_referral = nullptr;
}

}  // namespace
