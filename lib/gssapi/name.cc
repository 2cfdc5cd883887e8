// Names: import, display, comparison, duplication, the naming extensions and local names.
#include <cstdlib>
#include <cstring>

#include "gss_int.h"

using namespace riv5gss;

namespace riv5gss {

riv5_error_code new_kcontext(KContext &out) {
    riv5_context c = nullptr;
    riv5_error_code ret = riv5_init_context(&c);
    if (ret)
        return ret;
    out.reset(c);
    return 0;
}

riv5_error_code resolve_name(riv5_context ctx, const gss_name_struct &name, Principal &out) {
    riv5_principal p = nullptr;
    riv5_error_code ret;
    if (name.princ)
        ret = riv5_copy_principal(ctx, name.princ.get(), &p);
    else
        ret = riv5_sname_to_principal(ctx, name.host.empty() ? nullptr : name.host.c_str(),
                                      name.service.c_str(), RIV5_NT_SRV_HST, &p);
    if (!ret)
        out.reset(p);
    return ret;
}

gss_name_t make_mn(riv5_const_principal p) {
    auto n = std::make_unique<gss_name_struct>();
    riv5_principal copy = nullptr;
    if (riv5_copy_principal(nullptr, p, &copy))
        throw std::bad_alloc();
    n->princ.reset(copy);
    n->type = gss_nt_riv5_name;
    n->mn = true;
    return n.release();
}

}  // namespace riv5gss

extern "C" {

OM_uint32 gss_import_name(OM_uint32 *minor_status, gss_buffer_t input, gss_OID type,
                          gss_name_t *out) {
    if (out)
        *out = GSS_C_NO_NAME;
    return barrier(minor_status, [&]() -> Status {
        if (!out)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!input || (input->length && !input->value))
            return fail(GSS_S_CALL_INACCESSIBLE_READ, 0);
        std::string text(static_cast<const char *>(input->value), input->length);
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        if (text.find('\0') != std::string::npos)
            return fail(GSS_S_BAD_NAME, RIV5_G_BAD_NAME_SYNTAX);
        auto n = std::make_unique<gss_name_struct>();
        if (type == GSS_C_NO_OID || oid_equal(type, gss_nt_riv5_name) ||
            oid_equal(type, GSS_C_NT_USER_NAME)) {
            KContext kc;
            riv5_error_code ret = new_kcontext(kc);
            if (ret)
                return fail(GSS_S_FAILURE, ret);
            riv5_principal p = nullptr;
            ret = riv5_parse_name(kc.get(), text.c_str(), &p);
            if (ret)
                return fail(GSS_S_BAD_NAME, ret);
            n->princ.reset(p);
            n->type = oid_equal(type, GSS_C_NT_USER_NAME) ? GSS_C_NT_USER_NAME : gss_nt_riv5_name;
        } else if (oid_equal(type, GSS_C_NT_HOSTBASED_SERVICE)) {
            size_t at = text.find('@');
            n->service = text.substr(0, at);
            if (at != std::string::npos)
                n->host = text.substr(at + 1);
            if (n->service.empty())
                return fail(GSS_S_BAD_NAME, RIV5_G_BAD_NAME_SYNTAX);
            n->text = text;
            n->type = GSS_C_NT_HOSTBASED_SERVICE;
        } else {
            return fail(GSS_S_BAD_NAMETYPE, 0);
        }
        *out = n.release();
        return ok();
    });
}

OM_uint32 gss_display_name(OM_uint32 *minor_status, gss_const_name_t name, gss_buffer_t text,
                           gss_OID *type) {
    clear_buffer(text);
    if (type)
        *type = GSS_C_NO_OID;
    return barrier(minor_status, [&]() -> Status {
        if (!text)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!name)
            return fail(GSS_S_BAD_NAME, 0);
        if (!name->princ) {
            set_buffer(text, name->text);
        } else {
            char *s = nullptr;
            riv5_error_code ret = riv5_unparse_name(nullptr, name->princ.get(), &s);
            if (ret)
                return fail(GSS_S_FAILURE, ret);
            std::unique_ptr<char, decltype(&free)> hold(s, free);
            set_buffer(text, std::string_view(s));
        }
        if (type)
            *type = name->type;
        return ok();
    });
}

OM_uint32 gss_compare_name(OM_uint32 *minor_status, gss_const_name_t a, gss_const_name_t b,
                           int *equal) {
    return barrier(minor_status, [&]() -> Status {
        if (!equal)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        *equal = 0;
        if (!a || !b)
            return fail(GSS_S_BAD_NAME, 0);
        KContext kc;
        riv5_error_code ret = new_kcontext(kc);
        Principal pa, pb;
        if (!ret)
            ret = resolve_name(kc.get(), *a, pa);
        if (!ret)
            ret = resolve_name(kc.get(), *b, pb);
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        *equal = riv5_principal_compare(kc.get(), pa.get(), pb.get()) ? 1 : 0;
        return ok();
    });
}

OM_uint32 gss_duplicate_name(OM_uint32 *minor_status, gss_const_name_t src, gss_name_t *dest) {
    if (dest)
        *dest = GSS_C_NO_NAME;
    return barrier(minor_status, [&]() -> Status {
        if (!dest)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!src)
            return fail(GSS_S_BAD_NAME, 0);
        auto n = std::make_unique<gss_name_struct>();
        if (src->princ) {
            riv5_principal p = nullptr;
            riv5_error_code ret = riv5_copy_principal(nullptr, src->princ.get(), &p);
            if (ret)
                return fail(GSS_S_FAILURE, ret);
            n->princ.reset(p);
        }
        n->service = src->service;
        n->host = src->host;
        n->text = src->text;
        n->type = src->type;
        n->mn = src->mn;
        *dest = n.release();
        return ok();
    });
}

OM_uint32 gss_release_name(OM_uint32 *minor_status, gss_name_t *name) {
    return barrier(minor_status, [&]() -> Status {
        if (name) {
            delete *name;
            *name = GSS_C_NO_NAME;
        }
        return ok();
    });
}

OM_uint32 gss_inquire_name(OM_uint32 *minor_status, gss_const_name_t name, int *name_is_MN,
                           gss_OID *MN_mech, gss_buffer_set_t *attrs) {
    if (MN_mech)
        *MN_mech = GSS_C_NO_OID;
    if (attrs)
        *attrs = GSS_C_NO_BUFFER_SET;
    return barrier(minor_status, [&]() -> Status {
        if (!name)
            return fail(GSS_S_BAD_NAME, 0);
        if (name_is_MN)
            *name_is_MN = name->mn ? 1 : 0;
        if (MN_mech)
            *MN_mech = name->mn ? gss_mech_riv5 : GSS_C_NO_OID;
        if (attrs) {
            *attrs = static_cast<gss_buffer_set_t>(calloc(1, sizeof(gss_buffer_set_desc)));
            if (!*attrs)
                throw std::bad_alloc();
        }
        return ok();
    });
}

OM_uint32 gss_get_name_attribute(OM_uint32 *minor_status, gss_const_name_t name,
                                 gss_buffer_t, int *authenticated, int *complete,
                                 gss_buffer_t value, gss_buffer_t display_value, int *more) {
    clear_buffer(value);
    clear_buffer(display_value);
    if (authenticated)
        *authenticated = 0;
    if (complete)
        *complete = 0;
    if (more)
        *more = 0;
    return barrier(minor_status, [&]() -> Status {
        if (!name)
            return fail(GSS_S_BAD_NAME, 0);
        return fail(GSS_S_UNAVAILABLE, 0);
    });
}

OM_uint32 gss_localname(OM_uint32 *minor_status, gss_const_name_t name, gss_const_OID mech,
                        gss_buffer_t localname) {
    clear_buffer(localname);
    return barrier(minor_status, [&]() -> Status {
        if (!localname)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!name)
            return fail(GSS_S_BAD_NAME, 0);
        if (mech && !is_krb_oid(mech))
            return fail(GSS_S_BAD_MECH, 0);
        KContext kc;
        riv5_error_code ret = new_kcontext(kc);
        Principal p;
        if (!ret)
            ret = resolve_name(kc.get(), *name, p);
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        char buf[1024];
        ret = riv5_aname_to_localname(kc.get(), p.get(), sizeof(buf), buf);
        if (ret)
            return fail(GSS_S_UNAVAILABLE, ret);
        set_buffer(localname, std::string_view(buf));
        return ok();
    });
}

}  // extern "C"
