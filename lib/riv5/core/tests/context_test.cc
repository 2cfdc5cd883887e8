// Context constructors, profiles they read, defaults, offsets, slots and environment access.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "riv5.h"
#include "riv5int/context.h"
#include "test_util.h"

namespace {

// Exercises a riv5_context from creation to release: which configuration files feed it, how
// realm-specific and global defaults are looked up, how offsets shift its clock, how slots are
// torn down and how records are copied. Tests write their configuration into a TempDir, then
// either point environment variables at it or hand the text to context_with_config. A lookup
// through lib_string comes back as one comparable string, the value on success or the error code
// in angle brackets, so a single EXPECT_EQ covers both outcomes. The slot test observes the
// context's own release through the shared g_order pointer.
std::string lib_string(riv5_context ctx, const char *realm, const char *option)
{
    // A null realm is passed on as a null pointer, not as an empty realm, so the lookup considers
    // the global value alone.
    riv5_data r = {0, realm ? static_cast<unsigned>(strlen(realm)) : 0u, const_cast<char *>(realm)};
    char *v = nullptr;
    riv5_error_code ret = riv5int_libdefault_string(ctx, realm ? &r : nullptr, option, &v);
    if (ret != 0)
        return "<" + std::to_string(ret) + ">";
    std::string s = v;
    free(v);
    return s;
}

TEST(Context, KdcProfileFirstThenLibrary)
{
    TempDir d;
    std::string kdc1 = d.write("kdc1.conf", "[kdcdefaults]\n kdc_ports = 8888\n[libdefaults]\n x = kdc1\n");
    std::string kdc2 = d.write("kdc2.conf", "[libdefaults]\n x = kdc2\n y = kdc2\n");
    std::string lib = d.write("lib.conf", "[libdefaults]\n x = lib\n y = lib\n z = lib\n default_realm = L\n");
    // The list is colon-separated and earlier files win: x is in all three files and resolves to
    // kdc1, y is absent from the first and comes from kdc2, and z is found only in the library
    // file.
    ScopedEnv e1("RIV5_KDC_PROFILE", (kdc1 + ":" + kdc2).c_str());
    ScopedEnv e2("RIV5_CONFIG", lib.c_str());
    riv5_context ctx = nullptr;
    ASSERT_EQ(riv5int_init_context_kdc(&ctx), 0);
    EXPECT_EQ(lib_string(ctx, nullptr, "x"), "kdc1");
    EXPECT_EQ(lib_string(ctx, nullptr, "y"), "kdc2");
    EXPECT_EQ(lib_string(ctx, nullptr, "z"), "lib");
    profile_t p = nullptr;
    // This hands out a reference of the caller's own, which is why the test ends with
    // profile_release.
    ASSERT_EQ(riv5_get_profile(ctx, &p), 0);
    char *v = nullptr;
    ASSERT_EQ(profile_get_string(p, "kdcdefaults", "kdc_ports", nullptr, nullptr, &v), 0);
    EXPECT_STREQ(v, "8888");
    free(v);
    riv5_free_context(ctx);
    // The profile reference outlives the context.
    ASSERT_EQ(profile_get_string(p, "libdefaults", "z", nullptr, nullptr, &v), 0);
    EXPECT_STREQ(v, "lib");
    free(v);
    profile_release(p);

    // A plain context does not see the KDC profile.
    ASSERT_EQ(riv5_init_context(&ctx), 0);
    // Both environment variables are still set here, so the constructor, not the environment,
    // decides whether the KDC files are read.
    EXPECT_EQ(lib_string(ctx, nullptr, "x"), "lib");
    riv5_free_context(ctx);
}

TEST(Context, SecureContextIgnoresEnvironment)
{
    TempDir d;
    std::string lib = d.write("lib.conf", "[libdefaults]\n default_realm = FROM.ENV\n");
    ScopedEnv e1("RIV5_CONFIG", lib.c_str());
    ScopedEnv e2("RIV5CCNAME", "FILE:/tmp/x");
    riv5_context ctx = nullptr;
    ASSERT_EQ(riv5_init_secure_context(&ctx), 0);
    EXPECT_EQ(riv5int_getenv(ctx, "RIV5CCNAME"), nullptr);
    EXPECT_TRUE(riv5int_is_secure_context(ctx));
    char *realm = nullptr;
    // The host may supply a default realm from elsewhere or have none, so failure is accepted and
    // only the value from the environment's file is ruled out.
    if (riv5_get_default_realm(ctx, &realm) == 0) {
        EXPECT_STRNE(realm, "FROM.ENV");
        riv5_free_default_realm(ctx, realm);
    }
    riv5_free_context(ctx);
    // The same environment with an ordinary context is the control: it shows the null result above
    // came from the secure constructor.
    ASSERT_EQ(riv5_init_context(&ctx), 0);
    EXPECT_STREQ(riv5int_getenv(ctx, "RIV5CCNAME"), "FILE:/tmp/x");
    riv5_free_context(ctx);
}

TEST(Context, DefaultRealmAndLibdefaults)
{
    TempDir d;
    riv5_context ctx = context_with_config(d,
                                           "[libdefaults]\n"
                                           " default_realm = CONF.REALM\n"
                                           " opt = global\n"
                                           " flag = true\n"
                                           " num = nope\n"
                                           " clockskew = 10m\n"
                                           " R = {\n"
                                           "  opt = per-realm\n"
                                           " }\n");
    ASSERT_NE(ctx, nullptr);
    char *realm = nullptr;
    ASSERT_EQ(riv5_get_default_realm(ctx, &realm), 0);
    EXPECT_STREQ(realm, "CONF.REALM");
    riv5_free_default_realm(ctx, realm);
    ASSERT_EQ(riv5_set_default_realm(ctx, "SET.REALM"), 0);
    ASSERT_EQ(riv5_get_default_realm(ctx, &realm), 0);
    EXPECT_STREQ(realm, "SET.REALM");
    riv5_free_default_realm(ctx, realm);
    // A null realm drops the override, and the next lookup falls back to the configured
    // CONF.REALM.
    ASSERT_EQ(riv5_set_default_realm(ctx, nullptr), 0);
    ASSERT_EQ(riv5_get_default_realm(ctx, &realm), 0);
    EXPECT_STREQ(realm, "CONF.REALM");
    riv5_free_default_realm(ctx, realm);

    // R has a subsection holding opt, so that value wins; S has none and falls through to the
    // global one.
    EXPECT_EQ(lib_string(ctx, "R", "opt"), "per-realm");
    EXPECT_EQ(lib_string(ctx, "S", "opt"), "global");
    EXPECT_EQ(lib_string(ctx, nullptr, "missing"), "<" + std::to_string(PROF_NO_RELATION) + ">");
    int b = 0;
    EXPECT_EQ(riv5int_libdefault_boolean(ctx, nullptr, "flag", &b), 0);
    EXPECT_EQ(b, 1);
    int n = 0;
    // A value that does not parse is reported as an error rather than treated as missing.
    EXPECT_EQ(riv5int_libdefault_integer(ctx, nullptr, "num", &n), PROF_BAD_INTEGER);
    riv5_deltat dt = 0;
    // Durations accept a unit suffix: 10m is 10 * 60 = 600 seconds.
    EXPECT_EQ(riv5int_libdefault_deltat(ctx, nullptr, "clockskew", &dt), 0);
    EXPECT_EQ(dt, 600);
    EXPECT_EQ(riv5int_get_clockskew(ctx), 600);
    riv5_free_context(ctx);
}

TEST(Context, TimeOffsets)
{
    TempDir d;
    riv5_context ctx = context_with_config(d, "");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(riv5int_get_clockskew(ctx), 300);
    riv5_timestamp s;
    riv5_int32 us;
    riv5_boolean valid = TRUE;
    // The call succeeds even when no offset was ever set; the valid flag alone tells the caller
    // whether s and us mean anything.
    ASSERT_EQ(riv5int_get_kdc_offset(ctx, &s, &us, &valid), 0);
    EXPECT_FALSE(valid);
    riv5_timestamp real = 0, shifted = 0;
    // A null context gives the unshifted clock. It is read first, so the later shifted reading is
    // at least 3600 ahead, with 100 seconds of slack for a slow run.
    riv5_timeofday(nullptr, &real);
    ASSERT_EQ(riv5_set_time_offsets(ctx, 3600, 0), 0);
    riv5_timeofday(ctx, &shifted);
    EXPECT_GE(shifted - real, 3600);
    EXPECT_LE(shifted - real, 3700);
    ASSERT_EQ(riv5int_get_kdc_offset(ctx, &s, &us, &valid), 0);
    EXPECT_TRUE(valid);
    EXPECT_EQ(s, 3600);

    // Microsecond offsets carry into seconds.
    ASSERT_EQ(riv5int_set_kdc_offset(ctx, 0, 1999999), 0);
    // The offset of 1999999 plus a current fraction of up to 999999 can reach 2999998
    // microseconds, so the result must be reduced to 0..999999 with the rest moved into seconds.
    ASSERT_EQ(riv5_us_timeofday(ctx, &s, &us), 0);
    EXPECT_GE(us, 0);
    EXPECT_LT(us, 1000000);

    ASSERT_EQ(riv5_set_real_time(ctx, 1000000000, -1), 0);
    riv5_timeofday(ctx, &shifted);
    EXPECT_GE(shifted, 1000000000);
    EXPECT_LE(shifted, 1000000100);

    riv5_timestamp a, b;
    riv5_int32 ua, ub;
    // Two readings in a row must differ, even within one microsecond, so equal pairs fail the
    // test.
    riv5_crypto_us_timeofday(&a, &ua);
    riv5_crypto_us_timeofday(&b, &ub);
    EXPECT_TRUE(b > a || (b == a && ub > ua));
    riv5_free_context(ctx);
}

// Points at the running test's local vector, since the release callback receives no other test
// state. It must be set before any slot is replaced or its context freed.
std::vector<int> *g_order;
// Records which value was released and frees nothing, because the slots hold addresses of static
// ints.
void release(riv5_context, void *v) { g_order->push_back(*static_cast<int *>(v)); }

TEST(Context, SlotsReleaseLastFirst)
{
    std::vector<int> order;
    g_order = &order;
    static int v0 = 0, v1 = 1, v2 = 2, v3 = 3;
    TempDir d;
    riv5_context ctx = context_with_config(d, "");
    ASSERT_NE(ctx, nullptr);
    riv5int_ctx_set(ctx, RIV5INT_SLOT_DB, &v3, release);
    riv5int_ctx_set(ctx, RIV5INT_SLOT_DB, &v0, release);  // releases v3
    riv5int_ctx_set(ctx, RIV5INT_SLOT_ULOG, &v1, release);
    riv5int_ctx_set(ctx, RIV5INT_SLOT_CCNAME, &v2, release);
    EXPECT_EQ(riv5int_ctx_get(ctx, RIV5INT_SLOT_ULOG), &v1);
    // An index outside the slot range yields null instead of an error.
    EXPECT_EQ(riv5int_ctx_get(ctx, 99), nullptr);
    riv5_free_context(ctx);
    // The 3 was recorded when the DB slot was overwritten; freeing the context then released
    // CCNAME, ULOG and DB, the reverse of the order in which they were filled.
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
}

TEST(Context, PathTokens)
{
    TempDir d;
    riv5_context ctx = context_with_config(d, "");
    ASSERT_NE(ctx, nullptr);
    // The variable is set after the context exists, so %{TEMP} has to be resolved when the path is
    // expanded.
    ScopedEnv t("TMPDIR", "/var/tmpx");
    char *out = nullptr;
    ASSERT_EQ(riv5int_expand_path_tokens(ctx, "FILE:/tmp/riv5cc_%{uid}:%{euid}:%{TEMP}", &out), 0);
    EXPECT_EQ(std::string(out), "FILE:/tmp/riv5cc_" + std::to_string(getuid()) + ":" +
                                    std::to_string(geteuid()) + ":/var/tmpx");
    free(out);
    // An unknown token and an unterminated one both fail the whole expansion instead of being
    // copied through literally.
    EXPECT_EQ(riv5int_expand_path_tokens(ctx, "%{bogus}", &out), EINVAL);
    EXPECT_EQ(riv5int_expand_path_tokens(ctx, "%{uid", &out), EINVAL);
    riv5_free_context(ctx);
}

TEST(Records, CopyAndFree)
{
    riv5_data in = {0, 3, const_cast<char *>("abc")};
    riv5_data *out = nullptr;
    ASSERT_EQ(riv5_copy_data(nullptr, &in, &out), 0);
    // The input's magic is 0, so the copy sets this field itself rather than carrying it over.
    EXPECT_EQ(out->magic, RV5M_DATA);
    EXPECT_EQ(std::string(out->data, out->length), "abc");
    riv5_free_data(nullptr, out);
    riv5_data empty = {0, 0, nullptr};
    ASSERT_EQ(riv5_copy_data(nullptr, &empty, &out), 0);
    // A zero-length record is copied with null data, not an allocated empty buffer, so readers
    // must go by the length.
    EXPECT_EQ(out->data, nullptr);
    riv5_free_data(nullptr, out);

    riv5_creds c = {};
    // The component list is variadic and ends at a null, which needs the cast to be passed as a
    // pointer.
    riv5_build_principal(nullptr, &c.client, 1, "R", "u", (char *)nullptr);
    riv5_build_principal(nullptr, &c.server, 1, "R", "krbtgt", "R", (char *)nullptr);
    // The key, authdata and ticket bytes are borrowed from the stack or from literals. That is why
    // only the two principals of c are freed later, never c as a whole.
    riv5_octet key[16] = {1, 2, 3};
    c.keyblock.enctype = 17;
    c.keyblock.length = 16;
    c.keyblock.contents = key;
    riv5_octet ad_bytes[2] = {9, 9};
    riv5_authdata ad = {0, 1, 2, ad_bytes};
    riv5_authdata *ads[] = {&ad, nullptr};
    c.authdata = ads;
    c.ticket.length = 3;
    c.ticket.data = const_cast<char *>("tkt");
    riv5_creds *copy = nullptr;
    ASSERT_EQ(riv5_copy_creds(nullptr, &c, &copy), 0);
    EXPECT_TRUE(riv5_principal_compare(nullptr, c.client, copy->client));
    EXPECT_EQ(memcmp(copy->keyblock.contents, key, 16), 0);
    // Equal bytes at a different address show the key was duplicated, so freeing the copy leaves
    // the original intact.
    EXPECT_NE(copy->keyblock.contents, key);
    ASSERT_NE(copy->authdata, nullptr);
    EXPECT_EQ(copy->authdata[0]->length, 2u);
    EXPECT_EQ(copy->authdata[1], nullptr);
    EXPECT_EQ(std::string(copy->ticket.data, copy->ticket.length), "tkt");
    riv5_free_creds(nullptr, copy);
    riv5_free_principal(nullptr, c.client);
    riv5_free_principal(nullptr, c.server);
    // Null is accepted by these free functions, so cleanup paths can call them unconditionally.
    riv5_free_creds(nullptr, nullptr);
    riv5_free_principal(nullptr, nullptr);
    riv5_free_data(nullptr, nullptr);
    riv5_free_authdata(nullptr, nullptr);
    riv5_free_pa_data(nullptr, nullptr);
}

}  // namespace
