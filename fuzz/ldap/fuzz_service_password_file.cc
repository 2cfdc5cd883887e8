// The service password file reader on arbitrary file contents; the first line of the input is
// the DN looked up.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "ldap_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static riv5_context ctx = [] {
        riv5_context c = nullptr;
        riv5_init_context(&c);
        riv5_ldap_lib_init();
        return c;
    }();
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t nl = in.find('\n');
    std::string dn(in.substr(0, nl == std::string_view::npos ? in.size() : nl));
    std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    char path[] = "/tmp/fuzz_srvpw.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    std::string pw;
    kdbldap::service_password(ctx, path, dn, pw);
    unlink(path);
    return 0;
}
