// Credential acquisition: acceptor credentials over the registered keytab, initiator
// credentials over the default cache, the mechanisms a credential serves, local names.
#include <cstdlib>

#include <riv5int/gssapi.h>

#include "fixture.h"

using namespace gsstest;

namespace {

class GssCred : public Realm {
protected:
    gss_name_t import(const std::string &s, gss_OID type) {
        OM_uint32 minor;
        gss_buffer_desc b = buf(s);
        gss_name_t n = GSS_C_NO_NAME;
        EXPECT_EQ(gss_import_name(&minor, &b, type, &n), GSS_S_COMPLETE) << s;
        return n;
    }
};

TEST_F(GssCred, AcceptorNames) {
    struct Case {
        std::string name;
        gss_OID type;
        OM_uint32 major;
        riv5_error_code minor;
    } cases[] = {
        {kService, gss_nt_riv5_name, GSS_S_COMPLETE, 0},
        {"svc@host.ctx.test", GSS_C_NT_HOSTBASED_SERVICE, GSS_S_COMPLETE, 0},
        {"other/host.ctx.test@CTX.TEST", gss_nt_riv5_name, GSS_S_NO_CRED, RIV5_KT_NOTFOUND},
    };
    for (const Case &c : cases) {
        OM_uint32 minor, t = 0;
        gss_name_t n = import(c.name, c.type);
        gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
        gss_OID_set mechs = GSS_C_NO_OID_SET;
        EXPECT_EQ(gss_acquire_cred(&minor, n, 0, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &cred, &mechs, &t),
                  c.major)
            << c.name;
        EXPECT_EQ(static_cast<riv5_error_code>(minor), c.minor) << c.name;
        if (c.major == GSS_S_COMPLETE) {
            EXPECT_EQ(t, GSS_C_INDEFINITE);
            ASSERT_NE(mechs, GSS_C_NO_OID_SET);
            EXPECT_EQ(mechs->count, 2u);
        } else {
            EXPECT_EQ(cred, GSS_C_NO_CREDENTIAL);
        }
        gss_release_oid_set(&minor, &mechs);
        gss_release_cred(&minor, &cred);
        gss_release_name(&minor, &n);
    }
}

TEST_F(GssCred, AcceptorIdentity) {
    OM_uint32 minor;
    EXPECT_EQ(riv5_gss_register_acceptor_identity("NOSUCHTYPE:x"), GSS_S_FAILURE);
    std::string missing = "FILE:" + dir_ + "/missing.keytab";
    ASSERT_EQ(riv5_gss_register_acceptor_identity(missing.c_str()), GSS_S_COMPLETE);
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    EXPECT_EQ(gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &cred,
                               nullptr, nullptr),
              GSS_S_NO_CRED);
    // The acceptor of a context made with no credential uses the registered keytab too.
    gss_cred_id_t ic = initiator(mint(18));
    gss_ctx_id_t i = GSS_C_NO_CONTEXT, a = GSS_C_NO_CONTEXT;
    EXPECT_EQ(establish(ic, GSS_C_NO_CREDENTIAL, 0, &i, &a), GSS_S_FAILURE);
    ASSERT_EQ(riv5_gss_register_acceptor_identity(keytab_.c_str()), GSS_S_COMPLETE);
    gss_delete_sec_context(&minor, &i, nullptr);
    EXPECT_EQ(establish(ic, GSS_C_NO_CREDENTIAL, 0, &i, &a), GSS_S_COMPLETE);
    gss_delete_sec_context(&minor, &i, nullptr);
    gss_delete_sec_context(&minor, &a, nullptr);
    gss_release_cred(&minor, &ic);
}

TEST_F(GssCred, InitiatorOverTheDefaultCache) {
    OM_uint32 minor, t = 99;
    std::string cache = mint(17);
    setenv("RIV5CCNAME", cache.c_str(), 1);
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    ASSERT_EQ(gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, GSS_C_NO_OID_SET, GSS_C_INITIATE, &cred,
                               nullptr, &t),
              GSS_S_COMPLETE);
    EXPECT_EQ(t, 0u);  // no ticket-granting ticket in the cache
    gss_release_cred(&minor, &cred);
    gss_name_t alice = import("alice", GSS_C_NT_USER_NAME), bob = import("bob", gss_nt_riv5_name);
    EXPECT_EQ(gss_acquire_cred(&minor, alice, 0, GSS_C_NO_OID_SET, GSS_C_INITIATE, &cred, nullptr,
                               nullptr),
              GSS_S_COMPLETE);
    gss_release_cred(&minor, &cred);
    EXPECT_EQ(gss_acquire_cred(&minor, bob, 0, GSS_C_NO_OID_SET, GSS_C_INITIATE, &cred, nullptr,
                               nullptr),
              GSS_S_NO_CRED);
    EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5_CC_NOTFOUND);
    // The default credential of gss_init_sec_context is this cache.
    gss_ctx_id_t i = GSS_C_NO_CONTEXT, a = GSS_C_NO_CONTEXT;
    gss_cred_id_t ac = acceptor();
    EXPECT_EQ(establish(GSS_C_NO_CREDENTIAL, ac, GSS_C_MUTUAL_FLAG, &i, &a), GSS_S_COMPLETE);
    gss_name_t src = GSS_C_NO_NAME;
    gss_inquire_context(&minor, i, &src, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    int eq = 0;
    gss_compare_name(&minor, src, alice, &eq);
    EXPECT_EQ(eq, 1);
    // Its local name under the default mapping of the local realm.
    gss_buffer_desc local = GSS_C_EMPTY_BUFFER;
    ASSERT_EQ(gss_localname(&minor, src, gss_mech_riv5, &local), GSS_S_COMPLETE);
    EXPECT_EQ(text(local), "alice");
    EXPECT_EQ(static_cast<char *>(local.value)[local.length], '\0');
    gss_release_buffer(&minor, &local);
    gss_name_t foreign = import("carol@ELSEWHERE.TEST", gss_nt_riv5_name);
    EXPECT_EQ(gss_localname(&minor, foreign, GSS_C_NO_OID, &local), GSS_S_UNAVAILABLE);
    for (gss_name_t *n : {&src, &alice, &bob, &foreign})
        gss_release_name(&minor, n);
    gss_delete_sec_context(&minor, &i, nullptr);
    gss_delete_sec_context(&minor, &a, nullptr);
    gss_release_cred(&minor, &ac);
    // An empty default cache: no credential.
    setenv("RIV5CCNAME", ("FILE:" + dir_ + "/nocache").c_str(), 1);
    EXPECT_EQ(gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, GSS_C_NO_OID_SET, GSS_C_INITIATE, &cred,
                               nullptr, nullptr),
              GSS_S_NO_CRED);
    EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5_FCC_NOFILE);
}

TEST_F(GssCred, MechanismsAndUsage) {
    OM_uint32 minor;
    std::string cache = mint(18);
    setenv("RIV5CCNAME", cache.c_str(), 1);
    gss_OID_set only_spnego = GSS_C_NO_OID_SET, other = GSS_C_NO_OID_SET, actual = GSS_C_NO_OID_SET;
    gss_create_empty_oid_set(&minor, &only_spnego);
    gss_add_oid_set_member(&minor, gss_mech_spnego, &only_spnego);
    gss_create_empty_oid_set(&minor, &other);
    gss_OID_desc iakerb = {6, const_cast<char *>("\x2b\x06\x01\x05\x02\x05")};
    gss_add_oid_set_member(&minor, &iakerb, &other);
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    EXPECT_EQ(gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, other, GSS_C_INITIATE, &cred, nullptr,
                               nullptr),
              GSS_S_BAD_MECH);
    ASSERT_EQ(gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, only_spnego, GSS_C_INITIATE, &cred,
                               &actual, nullptr),
              GSS_S_COMPLETE);
    ASSERT_EQ(actual->count, 1u);
    gss_name_t target = service_name();
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    EXPECT_EQ(gss_init_sec_context(&minor, cred, &ctx, target, gss_mech_riv5, 0, 0, nullptr,
                                   nullptr, nullptr, &out, nullptr, nullptr),
              GSS_S_NO_CRED);
    EXPECT_EQ(gss_init_sec_context(&minor, cred, &ctx, target, gss_mech_spnego, 0, 0, nullptr,
                                   nullptr, nullptr, &out, nullptr, nullptr),
              GSS_S_CONTINUE_NEEDED);
    gss_release_buffer(&minor, &out);
    gss_delete_sec_context(&minor, &ctx, nullptr);
    gss_release_cred(&minor, &cred);
    gss_buffer_desc pw = buf("secret");
    EXPECT_EQ(gss_acquire_cred_with_password(&minor, GSS_C_NO_NAME, &pw, 0, GSS_C_NO_OID_SET,
                                             GSS_C_ACCEPT, &cred, nullptr, nullptr),
              GSS_S_FAILURE);
    EXPECT_EQ(static_cast<riv5_error_code>(minor), RIV5_G_CRED_USAGE_MISMATCH);
    EXPECT_EQ(gss_acquire_cred(nullptr, GSS_C_NO_NAME, 0, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &cred,
                               nullptr, nullptr),
              GSS_S_CALL_INACCESSIBLE_WRITE);
    gss_release_cred(&minor, &cred);
    gss_release_name(&minor, &target);
    gss_release_oid_set(&minor, &actual);
    gss_release_oid_set(&minor, &only_spnego);
    gss_release_oid_set(&minor, &other);
}

}  // namespace
