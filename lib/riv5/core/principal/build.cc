// Building principals from parts.
#include <stdarg.h>

#include <vector>

#include "../core_int.h"

namespace riv5core {

// Assembles principals from a realm and a list of components. The variadic builders collect their
// arguments as views, infer_name_type picks a type from the first of exactly two components, and
// make_principal allocates the result and fills it in. The caller's output is written only on
// success, and the new principal is then the caller's to free.
riv5_int32 infer_name_type(const std::string_view *comps, size_t n)
{
    if (n == 2 && comps[0] == RIV5_TGS_NAME)
        return RIV5_NT_SRV_INST;
    if (n == 2 && comps[0] == RIV5_WELLKNOWN_NAMESTR)
        return RIV5_NT_WELLKNOWN;
    return RIV5_NT_PRINCIPAL;
}

riv5_error_code make_principal(std::string_view realm, const std::string_view *comps, size_t n,
                               riv5_int32 type, riv5_principal *out)
{
    auto *p = static_cast<riv5_principal>(calloc(1, sizeof(riv5_principal_data)));
    if (p == nullptr)
        return ENOMEM;
    p->magic = RV5M_PRINCIPAL;
    p->type = type;
    // Without components the data pointer stays null and the length 0.
    if (n > 0) {
        p->data = static_cast<riv5_data *>(calloc(n, sizeof(riv5_data)));
        if (p->data == nullptr) {
            free(p);
            return ENOMEM;
        }
    }
    for (size_t i = 0; i < n; i++) {
        // The length grows with the loop so that, if a copy fails, the cleanup covers the slots
        // reached so far and no others.
        p->length = static_cast<riv5_int32>(i + 1);
        if (set_data(&p->data[i], comps[i]) != 0) {
            riv5_free_principal(nullptr, p);
            return ENOMEM;
        }
    }
    p->length = static_cast<riv5_int32>(n);
    if (set_data(&p->realm, realm) != 0) {
        riv5_free_principal(nullptr, p);
        return ENOMEM;
    }
    *out = p;
    return 0;
}

}  // namespace riv5core

using namespace riv5core;

extern "C" {

// Components are C strings and the list must end with a null pointer. The realm is taken by
// length, so it needs no terminator.
riv5_error_code riv5_build_principal_va(riv5_context, riv5_principal *out, unsigned int rlen,
                                        const char *realm, va_list ap)
{
    if (out == nullptr || (realm == nullptr && rlen > 0))
        return EINVAL;
    return guard([&]() -> riv5_error_code {
        std::vector<std::string_view> comps;
        for (const char *c = va_arg(ap, const char *); c != nullptr; c = va_arg(ap, const char *))
            comps.emplace_back(c);
        std::string_view r(realm != nullptr ? realm : "", rlen);
        return make_principal(r, comps.data(), comps.size(),
                              infer_name_type(comps.data(), comps.size()), out);
    });
}

riv5_error_code riv5_build_principal(riv5_context ctx, riv5_principal *out, unsigned int rlen,
                                     const char *realm, ...)
{
    va_list ap;
    va_start(ap, realm);
    riv5_error_code ret = riv5_build_principal_va(ctx, out, rlen, realm, ap);
    va_end(ap);
    return ret;
}

// Arguments come in pairs of length and pointer, ended by a length of 0. Components may therefore
// contain zero bytes, but an empty one can't be passed, since its length would end the list.
riv5_error_code riv5_build_principal_ext(riv5_context, riv5_principal *out, unsigned int rlen,
                                         const char *realm, ...)
{
    if (out == nullptr || (realm == nullptr && rlen > 0))
        return EINVAL;
    va_list ap;
    va_start(ap, realm);
    riv5_error_code ret = guard([&]() -> riv5_error_code {
        std::vector<std::string_view> comps;
        for (;;) {
            // The length must be passed as an unsigned int; an argument of another size would be
            // misread, along with those after it.
            unsigned int len = va_arg(ap, unsigned int);
            if (len == 0)
                break;
            const char *bytes = va_arg(ap, const char *);
            if (bytes == nullptr)
                return EINVAL;
            comps.emplace_back(bytes, len);
        }
        std::string_view r(realm != nullptr ? realm : "", rlen);
        return make_principal(r, comps.data(), comps.size(),
                              infer_name_type(comps.data(), comps.size()), out);
    });
    // Errors returned inside the lambda come back to this point, so the argument list is closed
    // for them too.
    va_end(ap);
    return ret;
}

riv5_error_code riv5_set_principal_realm(riv5_context, riv5_principal p, const char *realm)
{
    if (p == nullptr || realm == nullptr)
        return EINVAL;
    riv5_data d;
    // The new realm is complete before the old one is released, so a failure leaves the principal
    // as it was.
    if (set_data(&d, realm) != 0)
        return ENOMEM;
    zapfree(p->realm.data, p->realm.length);
    p->realm = d;
    return 0;
}

}  // extern "C"
