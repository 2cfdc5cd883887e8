// The generic layer: status texts, OIDs and their text form, OID sets, names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <riv5int/asn1.h>

#include "../gss_int.h"

namespace {

std::string text(const gss_buffer_desc &b) {
    return std::string(static_cast<const char *>(b.value), b.length);
}

gss_buffer_desc buf(std::string_view s) {
    return gss_buffer_desc{s.size(), const_cast<char *>(s.data())};
}

std::vector<std::string> major_texts(OM_uint32 status) {
    std::vector<std::string> out;
    OM_uint32 minor, ctx = 0;
    do {
        gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
        OM_uint32 major = gss_display_status(&minor, status, GSS_C_GSS_CODE, GSS_C_NO_OID, &ctx, &b);
        if (major != GSS_S_COMPLETE) {
            out.push_back("!" + std::to_string(major));
            break;
        }
        EXPECT_EQ(static_cast<const char *>(b.value)[b.length], '\0');
        out.push_back(text(b));
        gss_release_buffer(&minor, &b);
    } while (ctx != 0);
    return out;
}

TEST(GssStatus, MajorTextsInOrder) {
    struct Case {
        OM_uint32 status;
        std::vector<std::string> texts;
    } cases[] = {
        {GSS_S_COMPLETE, {"The routine completed successfully"}},
        {GSS_S_BAD_MIC, {"A token had an invalid message integrity check"}},
        {GSS_S_CALL_BAD_STRUCTURE | GSS_S_NO_CRED | GSS_S_CONTINUE_NEEDED | GSS_S_GAP_TOKEN,
         {"A parameter was malformed",
          "No credentials were supplied, or the credentials were unavailable or inaccessible",
          "The routine must be called again to complete its function",
          "An expected per-message token was not received"}},
        {GSS_S_DUPLICATE_TOKEN | GSS_S_OLD_TOKEN,
         {"The token was a duplicate of an earlier token",
          "The token's validity period has expired"}},
        {GSS_S_UNAVAILABLE, {"The operation or option is not available"}},
        {19u << 16, {"!" + std::to_string(GSS_S_BAD_STATUS)}},
        {1u << 5, {"!" + std::to_string(GSS_S_BAD_STATUS)}},
        {4u << 24, {"!" + std::to_string(GSS_S_BAD_STATUS)}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(major_texts(c.status), c.texts) << c.status;
    EXPECT_EQ(GSS_S_UNAVAILABLE, 0x00100000u);
}

TEST(GssStatus, MechanismCodesFromEveryTable) {
    struct Case {
        OM_uint32 code;
        std::string text;
    } cases[] = {
        {static_cast<OM_uint32>(RIV5_G_BAD_TOK_HEADER), "Invalid token header"},
        {static_cast<OM_uint32>(RIV5_G_NEGO_UNSUPPORTED),
         "Negotiation that needs a mechanism-list exchange is not supported"},
        {static_cast<OM_uint32>(RIV5KRB_AP_ERR_BAD_INTEGRITY),
         "Decrypt integrity check failed"},
        {static_cast<OM_uint32>(ENOENT), strerror(ENOENT)},
    };
    for (const Case &c : cases) {
        OM_uint32 minor, ctx = 7;
        gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
        ASSERT_EQ(gss_display_status(&minor, c.code, GSS_C_MECH_CODE, gss_mech_riv5, &ctx, &b),
                  GSS_S_COMPLETE);
        EXPECT_EQ(text(b), c.text);
        EXPECT_EQ(ctx, 0u);
        gss_release_buffer(&minor, &b);
    }
    OM_uint32 minor, ctx = 0;
    gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
    gss_OID_desc other = {3, const_cast<char *>("\x2a\x03\x04")};
    EXPECT_EQ(gss_display_status(&minor, 0, GSS_C_MECH_CODE, &other, &ctx, &b), GSS_S_BAD_MECH);
    EXPECT_EQ(gss_display_status(&minor, 0, 3, GSS_C_NO_OID, &ctx, &b), GSS_S_BAD_STATUS);
    EXPECT_EQ(gss_display_status(nullptr, 0, GSS_C_GSS_CODE, GSS_C_NO_OID, &ctx, &b),
              GSS_S_CALL_INACCESSIBLE_WRITE);
}

TEST(GssOid, StaticEncodings) {
    // The DER contents of the OIDs, encoded by hand from their arcs.
    struct Case {
        gss_OID oid;
        std::string der;
    } cases[] = {
        {gss_mech_riv5, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02"},
        {gss_mech_riv5_old, "\x2b\x05\x01\x05\x02"},
        {gss_mech_spnego, "\x2b\x06\x01\x05\x05\x02"},
        {gss_nt_riv5_name, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01"},
        {GSS_C_NT_USER_NAME, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01"},
        {GSS_C_NT_MACHINE_UID_NAME, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x02"},
        {GSS_C_NT_STRING_UID_NAME, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x03"},
        {GSS_C_NT_HOSTBASED_SERVICE, std::string("\x2b\x06\x01\x05\x06\x02", 6)},
        {GSS_C_NT_ANONYMOUS, "\x2b\x06\x01\x05\x06\x03"},
        {GSS_C_NT_EXPORT_NAME, "\x2b\x06\x01\x05\x06\x04"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::string(static_cast<char *>(c.oid->elements), c.oid->length), c.der);
}

TEST(GssOid, TextForms) {
    struct Case {
        std::string in;
        bool good;
        std::string out;
    } cases[] = {
        {"{1 2 840 113554 1 2 2 1}", true, "{ 1 2 840 113554 1 2 2 1 }"},
        {"{ 1 2 840 113554 1 2 2 }", true, "{ 1 2 840 113554 1 2 2 }"},
        {std::string("{1 3 5 1 5 2}\0", 14), true, "{ 1 3 5 1 5 2 }"},
        {"  {\t2 999 18446744073709551615 }  ", true, "{ 2 999 18446744073709551615 }"},
        {"{0 39}", true, "{ 0 39 }"},
        {"{0 40}", false, ""},
        {"{3 1}", false, ""},
        {"{1}", false, ""},
        {"{}", false, ""},
        {"1 2 3", false, ""},
        {"{1 2 3", false, ""},
        {"{1 2 3} x", false, ""},
        {"{1 2 18446744073709551616}", false, ""},
        {"{1 -2 3}", false, ""},
        {"{1,2,3}", false, ""},
        {std::string("{1 2\0 3}", 8), false, ""},
    };
    for (const Case &c : cases) {
        OM_uint32 minor = 0;
        gss_buffer_desc in = buf(c.in);
        gss_OID oid = GSS_C_NO_OID;
        OM_uint32 major = gss_str_to_oid(&minor, &in, &oid);
        if (!c.good) {
            EXPECT_EQ(major, GSS_S_FAILURE) << c.in;
            EXPECT_EQ(minor, static_cast<OM_uint32>(RIV5_G_BAD_OID_TEXT)) << c.in;
            EXPECT_EQ(oid, GSS_C_NO_OID);
            continue;
        }
        ASSERT_EQ(major, GSS_S_COMPLETE) << c.in;
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        ASSERT_EQ(gss_oid_to_str(&minor, oid, &out), GSS_S_COMPLETE);
        EXPECT_EQ(text(out), c.out);
        gss_release_buffer(&minor, &out);
        gss_release_oid(&minor, &oid);
        EXPECT_EQ(oid, GSS_C_NO_OID);
    }
    // The parsed Kerberos OID equals the static one; releasing the static one does nothing.
    OM_uint32 minor;
    gss_buffer_desc in = buf("{1 2 840 113554 1 2 2}");
    gss_OID oid = GSS_C_NO_OID;
    ASSERT_EQ(gss_str_to_oid(&minor, &in, &oid), GSS_S_COMPLETE);
    EXPECT_TRUE(riv5gss::oid_equal(oid, gss_mech_riv5));
    gss_release_oid(&minor, &oid);
    gss_OID s = gss_mech_riv5;
    gss_release_oid(&minor, &s);
    EXPECT_EQ(gss_mech_riv5->length, 9u);
    // Malformed DER arcs.
    gss_OID_desc bad = {2, const_cast<char *>("\x2a\x86")};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    EXPECT_EQ(gss_oid_to_str(&minor, &bad, &out), GSS_S_FAILURE);
}

TEST(GssOid, Sets) {
    OM_uint32 minor;
    gss_OID_set set = GSS_C_NO_OID_SET;
    ASSERT_EQ(gss_create_empty_oid_set(&minor, &set), GSS_S_COMPLETE);
    ASSERT_EQ(gss_add_oid_set_member(&minor, gss_mech_riv5, &set), GSS_S_COMPLETE);
    ASSERT_EQ(gss_add_oid_set_member(&minor, gss_mech_spnego, &set), GSS_S_COMPLETE);
    ASSERT_EQ(gss_add_oid_set_member(&minor, gss_mech_riv5, &set), GSS_S_COMPLETE);
    EXPECT_EQ(set->count, 2u);
    int present = 0;
    gss_test_oid_set_member(&minor, gss_mech_spnego, set, &present);
    EXPECT_EQ(present, 1);
    gss_test_oid_set_member(&minor, gss_mech_riv5_old, set, &present);
    EXPECT_EQ(present, 0);
    gss_release_oid_set(&minor, &set);
    EXPECT_EQ(set, GSS_C_NO_OID_SET);

    gss_OID_set names = GSS_C_NO_OID_SET;
    ASSERT_EQ(gss_inquire_names_for_mech(&minor, gss_mech_spnego, &names), GSS_S_COMPLETE);
    ASSERT_EQ(names->count, 3u);
    EXPECT_TRUE(riv5gss::oid_equal(&names->elements[0], gss_nt_riv5_name));
    EXPECT_TRUE(riv5gss::oid_equal(&names->elements[1], GSS_C_NT_USER_NAME));
    EXPECT_TRUE(riv5gss::oid_equal(&names->elements[2], GSS_C_NT_HOSTBASED_SERVICE));
    gss_release_oid_set(&minor, &names);
    gss_OID_desc iakerb = {6, const_cast<char *>("\x2b\x06\x01\x05\x02\x05")};
    EXPECT_EQ(gss_inquire_names_for_mech(&minor, &iakerb, &names), GSS_S_BAD_MECH);
}

class GssNames : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gssnamesXXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string conf = dir_ + "/riv5.conf";
        FILE *f = fopen(conf.c_str(), "w");
        fputs("[libdefaults]\n    default_realm = NAMES.TEST\n    dns_canonicalize_hostname = false\n"
              "[domain_realm]\n    .example = NAMES.TEST\n", f);
        fclose(f);
        setenv("RIV5_CONFIG", conf.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("RIV5_CONFIG");
        std::string cmd = "rm -rf " + dir_;
        (void)system(cmd.c_str());
    }
    std::string dir_;
};

TEST_F(GssNames, ImportDisplayTable) {
    struct Case {
        std::string in;
        gss_OID type;
        OM_uint32 major;
        std::string display;
        gss_OID display_type;
    } cases[] = {
        {"alice", gss_nt_riv5_name, GSS_S_COMPLETE, "alice@NAMES.TEST", gss_nt_riv5_name},
        {"alice", GSS_C_NO_OID, GSS_S_COMPLETE, "alice@NAMES.TEST", gss_nt_riv5_name},
        {"bob@OTHER", GSS_C_NT_USER_NAME, GSS_S_COMPLETE, "bob@OTHER", GSS_C_NT_USER_NAME},
        {std::string("regctl/changepw@R\0", 18), gss_nt_riv5_name, GSS_S_COMPLETE,
         "regctl/changepw@R", gss_nt_riv5_name},
        {std::string("al\0ice", 6), gss_nt_riv5_name, GSS_S_BAD_NAME, "", nullptr},
        {"sample@host.test", GSS_C_NT_HOSTBASED_SERVICE, GSS_S_COMPLETE, "sample@host.test",
         GSS_C_NT_HOSTBASED_SERVICE},
        {"sample", GSS_C_NT_HOSTBASED_SERVICE, GSS_S_COMPLETE, "sample",
         GSS_C_NT_HOSTBASED_SERVICE},
        {"@host", GSS_C_NT_HOSTBASED_SERVICE, GSS_S_BAD_NAME, "", nullptr},
        {"1000", GSS_C_NT_STRING_UID_NAME, GSS_S_BAD_NAMETYPE, "", nullptr},
        {"a@b@c", gss_nt_riv5_name, GSS_S_BAD_NAME, "", nullptr},
    };
    for (const Case &c : cases) {
        OM_uint32 minor;
        gss_buffer_desc in = buf(c.in);
        gss_name_t name = GSS_C_NO_NAME;
        ASSERT_EQ(gss_import_name(&minor, &in, c.type, &name), c.major) << c.in;
        if (c.major != GSS_S_COMPLETE) {
            EXPECT_EQ(name, GSS_C_NO_NAME);
            continue;
        }
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        gss_OID type = GSS_C_NO_OID;
        ASSERT_EQ(gss_display_name(&minor, name, &out, &type), GSS_S_COMPLETE);
        EXPECT_EQ(text(out), c.display);
        EXPECT_EQ(static_cast<char *>(out.value)[out.length], '\0');
        EXPECT_EQ(type, c.display_type) << c.in;
        gss_release_buffer(&minor, &out);

        gss_name_t dup = GSS_C_NO_NAME;
        ASSERT_EQ(gss_duplicate_name(&minor, name, &dup), GSS_S_COMPLETE);
        gss_release_name(&minor, &name);
        EXPECT_EQ(name, GSS_C_NO_NAME);
        ASSERT_EQ(gss_display_name(&minor, dup, &out, nullptr), GSS_S_COMPLETE);
        EXPECT_EQ(text(out), c.display);
        gss_release_buffer(&minor, &out);
        int mn = 1;
        gss_OID mech = gss_mech_spnego;
        gss_buffer_set_t attrs = GSS_C_NO_BUFFER_SET;
        ASSERT_EQ(gss_inquire_name(&minor, dup, &mn, &mech, &attrs), GSS_S_COMPLETE);
        EXPECT_EQ(mn, 0);
        EXPECT_EQ(mech, GSS_C_NO_OID);
        ASSERT_NE(attrs, GSS_C_NO_BUFFER_SET);
        EXPECT_EQ(attrs->count, 0u);
        gss_release_buffer_set(&minor, &attrs);
        gss_release_name(&minor, &dup);
    }
}

TEST_F(GssNames, CompareAcrossTypes) {
    OM_uint32 minor;
    auto import = [&](const std::string &s, gss_OID type) {
        gss_buffer_desc in = buf(s);
        gss_name_t n = GSS_C_NO_NAME;
        EXPECT_EQ(gss_import_name(&minor, &in, type, &n), GSS_S_COMPLETE) << s;
        return n;
    };
    gss_name_t a = import("regctl/changepw@NAMES.TEST", gss_nt_riv5_name);
    gss_name_t b = import("regctl/changepw", GSS_C_NT_USER_NAME);
    gss_name_t c = import("regctl/admin@NAMES.TEST", gss_nt_riv5_name);
    gss_name_t h = import("sample@host.example", GSS_C_NT_HOSTBASED_SERVICE);
    gss_name_t hp = import("sample/host.example@NAMES.TEST", gss_nt_riv5_name);
    int eq = -1;
    EXPECT_EQ(gss_compare_name(&minor, a, b, &eq), GSS_S_COMPLETE);
    EXPECT_EQ(eq, 1);
    EXPECT_EQ(gss_compare_name(&minor, a, c, &eq), GSS_S_COMPLETE);
    EXPECT_EQ(eq, 0);
    EXPECT_EQ(gss_compare_name(&minor, h, hp, &eq), GSS_S_COMPLETE);
    EXPECT_EQ(eq, 1);
    EXPECT_EQ(gss_compare_name(&minor, a, GSS_C_NO_NAME, &eq), GSS_S_BAD_NAME);
    for (gss_name_t *n : {&a, &b, &c, &h, &hp})
        gss_release_name(&minor, n);
    gss_name_t none = GSS_C_NO_NAME;
    EXPECT_EQ(gss_release_name(&minor, &none), GSS_S_COMPLETE);
}

}  // namespace
