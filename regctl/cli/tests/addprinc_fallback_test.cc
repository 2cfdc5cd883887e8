// add_principal against an administration library that refuses to create a principal without a
// password: the request creates it locked with a placeholder password, randomises its keys and
// then gives it the attributes the request asked for.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "regctl.h"

// The command code reads these globals, so the test has to define them. whoami and def_realm are
// string literals with the const cast away and must never be written through.
char *whoami = const_cast<char *>("regctl.local");
char *def_realm = const_cast<char *>("TEST.REALM");
char *ccache_name = nullptr;
riv5_context context = nullptr;
// A non-null dummy. Each stub below ignores its handle argument, so nothing here dereferences it.
void *handle = reinterpret_cast<void *>(0x1);
int32_t locked = 0;
int32_t exit_status = 0;

riv5_error_code regctl_parse_name(const char *name, riv5_principal *principal) {
    std::string full = strchr(name, '@') ? name : std::string(name) + "@" + def_realm;
    return riv5_parse_name(context, full.c_str(), principal);
}

namespace {

// One recorded library call. Fields that a stub does not receive keep their defaults, so a
// "randkey" entry has mask 0 and no password.
struct Call {
    std::string what;
    long mask = 0;
    riv5_flags attributes = 0;
    std::string password;
    // Tells a null password from an empty one, since both leave the password text empty.
    bool has_password = false;
};
// Calls in the order they arrive. Two runs within one test append to the same list.
std::vector<Call> calls;

// Records first and answers afterwards, so a refused attempt counts as a call too. A null password
// gets EINVAL, the answer that sets off the fallback under test.
kadm5_ret_t record_create(kadm5_principal_ent_t ent, long mask, char *pass) {
    Call c{"create", mask, ent->attributes, pass ? pass : "", pass != nullptr};
    calls.push_back(c);
    return pass == nullptr ? EINVAL : 0;
}

}  // namespace

extern "C" {

kadm5_ret_t kadm5_get_policy(void *, kadm5_policy_t, kadm5_policy_ent_t) {
    return KADM5_UNK_POLICY;
}
kadm5_ret_t kadm5_free_policy_ent(void *, kadm5_policy_ent_t) { return 0; }
// Both create entry points record the same "create", so the tests hold whichever one the command
// uses.
kadm5_ret_t kadm5_create_principal(void *, kadm5_principal_ent_t ent, long mask, char *pass) {
    return record_create(ent, mask, pass);
}
kadm5_ret_t kadm5_create_principal_3(void *, kadm5_principal_ent_t ent, long mask, int,
                                     riv5_key_salt_tuple *, char *pass) {
    return record_create(ent, mask, pass);
}
kadm5_ret_t kadm5_randkey_principal(void *, riv5_principal, riv5_keyblock **, int *) {
    calls.push_back({"randkey"});
    return 0;
}
kadm5_ret_t kadm5_randkey_principal_3(void *, riv5_principal, riv5_boolean, int,
                                      riv5_key_salt_tuple *, riv5_keyblock **, int *) {
    calls.push_back({"randkey"});
    return 0;
}
// Keeps the mask as well, because the tests check that the last step changes the attributes and
// nothing else.
kadm5_ret_t kadm5_modify_principal(void *, kadm5_principal_ent_t ent, long mask) {
    calls.push_back({"modify", mask, ent->attributes});
    return 0;
}
kadm5_ret_t kadm5_get_principal(void *, riv5_principal, kadm5_principal_ent_t, long) {
    return KADM5_UNK_PRINC;
}
kadm5_ret_t kadm5_free_principal_ent(void *, kadm5_principal_ent_t) { return 0; }

}  // extern "C"

class AddprincFallback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(riv5_init_context(&context), 0);
        calls.clear();
    }
    void TearDown() override {
        riv5_free_context(context);
        context = nullptr;
    }
    // Takes the words by value because argv points into their writable storage, which must outlive
    // the call. The closing null pointer is not counted in argc.
    void run(std::vector<std::string> words) {
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        regctl_addprinc(static_cast<int32_t>(words.size()), argv.data(), 1, nullptr);
    }
};

TEST_F(AddprincFallback, LockedPlaceholderThenRandomKeysThenAttributes) {
    run({"addprinc", "-randkey", "+requires_preauth", "svc"});
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].what, "create");
    EXPECT_FALSE(calls[0].has_password);
    EXPECT_EQ(calls[1].what, "create");
    EXPECT_TRUE(calls[1].has_password);
    // 0x80 is the requested preauthentication bit and 0x40 the temporary lock. The modify at the
    // end carries 0x80 alone, which lifts the lock.
    EXPECT_EQ(calls[1].attributes, riv5_flags(0x80 | 0x40));
    EXPECT_TRUE(calls[1].mask & KADM5_ATTRIBUTES);
    EXPECT_EQ(calls[2].what, "randkey");
    EXPECT_EQ(calls[3].what, "modify");
    EXPECT_EQ(calls[3].mask, long(KADM5_ATTRIBUTES));
    EXPECT_EQ(calls[3].attributes, riv5_flags(0x80));
}

TEST_F(AddprincFallback, RequestedAllTicketsDisallowedStays) {
    // -allow_tix asks for the bit the fallback sets for its own purpose: it must stay set.
    run({"addprinc", "-randkey", "-allow_tix", "svc"});
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].what, "modify");
    EXPECT_EQ(calls[3].attributes, riv5_flags(0x40));
}

TEST_F(AddprincFallback, PlaceholderIsRandomLowerCaseText) {
    run({"addprinc", "-randkey", "svc"});
    run({"addprinc", "-randkey", "svc"});
    // Each run makes four calls, so the creates that carry a placeholder are at index 1 and index
    // 5.
    ASSERT_EQ(calls.size(), 8u);
    const std::string &a = calls[1].password, &b = calls[5].password;
    ASSERT_EQ(a.size(), 255u);
    ASSERT_EQ(b.size(), 255u);
    // The first five characters are a fixed prefix, and the remaining 250 are random letters.
    EXPECT_EQ(a.substr(0, 5), b.substr(0, 5));
    for (char c : a.substr(5))
        EXPECT_TRUE(c >= 'a' && c <= 'z') << c;
    EXPECT_NE(a, b);
}

// The first create already has a password and succeeds, so neither a key randomisation nor a
// modify follows.
TEST_F(AddprincFallback, NoFallbackWithAPassword) {
    run({"addprinc", "-pw", "secret", "svc"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].password, "secret");
}
