// The reader of the service password file.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include "ldap_int.h"

using namespace kdbldap;

TEST(ServicePasswords, Lines)
{
    char path[] = "/tmp/srvpwXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string longdn = "cn=" + std::string(3000, 'l');
    std::string text = "# comment\n"
                       "cn=a,dc=tt#{HEX}6f6e65\n"        // a DN that merely begins with cn=a,dc=t
                       "cn=a,dc=t#{HEX}74776f\n"          // first line for the DN wins
                       "cn=a,dc=t#{HEX}6e6f\n"
                       "cn=x#{HEX}y#{HEX}5550\n"          // split at the last marker
                       "cn=upper#{HEX}4142\n"
                       "cn=odd#{HEX}414\n"
                       "cn=bad#{HEX}zz\n"
                       "no marker on this line\n" +
                       longdn + "#{HEX}6c\n" + "cn=last#{HEX}21";  // no final newline
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    riv5_context ctx = nullptr;
    ASSERT_EQ(riv5_init_context(&ctx), 0);
    riv5_ldap_lib_init();
    struct Row {
        std::string dn;
        riv5_error_code code;
        const char *password;
    } rows[] = {
        {"cn=a,dc=t", 0, "two"},
        {"cn=a,dc=tt", 0, "one"},
        {"cn=x#{HEX}y", 0, "UP"},
        {"cn=x", RIV5_LDAP_NO_SERVICE_PASSWD, nullptr},
        {"cn=upper", 0, "AB"},
        {"cn=odd", RIV5_LDAP_BAD_SERVICE_PASSWD, nullptr},
        {"cn=bad", RIV5_LDAP_BAD_SERVICE_PASSWD, nullptr},
        {"cn=a", RIV5_LDAP_NO_SERVICE_PASSWD, nullptr},
        {longdn, 0, "l"},
        {"cn=last", 0, "!"},
    };
    for (const Row &r : rows) {
        std::string pw;
        EXPECT_EQ(service_password(ctx, path, r.dn, pw), r.code) << r.dn.substr(0, 40);
        if (r.password != nullptr) {
            EXPECT_EQ(pw, r.password) << r.dn.substr(0, 40);
        }
    }
    std::string pw;
    EXPECT_EQ(service_password(ctx, "/nonexistent/file", "cn=a", pw), RIV5_LDAP_NO_SERVICE_PASSWD);
    unlink(path);
    riv5_free_context(ctx);
}
