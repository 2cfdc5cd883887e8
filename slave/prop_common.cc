// Shared pieces of the full-propagation protocol.
#include "prop_common.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <string>


riv5_error_code sockaddr2krbaddr(riv5_context ctx, int family, const struct sockaddr *sa,
                                 riv5_address **out)
{
    *out = nullptr;
    riv5_address addr{};
    unsigned char v4[4];
    unsigned char v6[16];
    if (family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        memcpy(v4, &sin->sin_addr, 4);
        addr.addrtype = ADDRTYPE_INET;
        addr.length = 4;
        addr.contents = v4;
    } else if (family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        memcpy(v6, &sin6->sin6_addr, 16);
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            memcpy(v4, v6 + 12, 4);
            addr.addrtype = ADDRTYPE_INET;
            addr.length = 4;
            addr.contents = v4;
        } else {
            addr.addrtype = ADDRTYPE_INET6;
            addr.length = 16;
            addr.contents = v6;
        }
    } else {
        return RIV5_PROG_ATYPE_NOSUPP;
    }
    return riv5_copy_addr(ctx, &addr, out);
}

namespace prop {

void put_size(uint32_t size, unsigned char out[4])
{
    out[0] = static_cast<unsigned char>(size >> 24);
    out[1] = static_cast<unsigned char>(size >> 16);
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
}

bool get_size(const riv5_data &d, uint32_t *size)
{
    if (d.length != 4 || d.data == nullptr)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(d.data);
    *size = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    return true;
}

riv5_error_code encode_error(riv5_context ctx, riv5_const_principal server,
                             riv5_const_principal client, riv5_error_code code, const char *text,
                             bool prefix_message, riv5_data *out)
{
    *out = riv5_data{};
    riv5_error err{};
    riv5_error_code ret = riv5_us_timeofday(ctx, &err.stime, &err.susec);
    if (ret)
        return ret;
    err.server = const_cast<riv5_principal>(server);
    err.client = const_cast<riv5_principal>(client);

    long number = static_cast<long>(code) - PROP_ERROR_BASE;
    bool replaced = number < 0 || number > 127;
    err.error = replaced ? PROP_GENERIC_ERROR : static_cast<riv5_ui_4>(number);

    std::string msg;
    try {
        if (text != nullptr && replaced && prefix_message) {
            msg = error_message(code);
            msg += ' ';
            msg.append(text, strnlen(text, 1023));
        } else if (text != nullptr) {
            msg = text;
        } else {
            msg = error_message(code);
        }
    } catch (...) {
        return ENOMEM;
    }
    // The text travels with its terminating NUL.
    err.text.length = static_cast<unsigned int>(msg.size() + 1);
    err.text.data = msg.data();
    return riv5_mk_error(ctx, &err, out);
}

}  // namespace prop
