// The library's static OIDs, OID sets, the braced OID text form, buffers and buffer sets.
#include <cstdlib>
#include <cstring>

#include <riv5int/asn1.h>
#include <riv5int/support.h>

#include "gss_int.h"

using namespace riv5gss;

namespace {

#define OID_DESC(name, bytes) gss_OID_desc name = {sizeof(bytes) - 1, const_cast<char *>(bytes)}

OID_DESC(kerberos_mech_oid, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02");
OID_DESC(kerberos_old_mech_oid, "\x2b\x05\x01\x05\x02");
OID_DESC(spnego_oid, "\x2b\x06\x01\x05\x05\x02");
OID_DESC(kerberos_name_oid, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01");
OID_DESC(user_name_oid, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01");
OID_DESC(machine_uid_oid, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x02");
OID_DESC(string_uid_oid, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x03");
OID_DESC(hostbased_oid, "\x2b\x06\x01\x05\x06\x02");
OID_DESC(anonymous_oid, "\x2b\x06\x01\x05\x06\x03");
OID_DESC(export_name_oid, "\x2b\x06\x01\x05\x06\x04");

gss_OID const kStatic[] = {&kerberos_mech_oid,       &kerberos_old_mech_oid,    &spnego_oid,
                           &kerberos_name_oid,  &user_name_oid,   &machine_uid_oid,
                           &string_uid_oid, &hostbased_oid,   &anonymous_oid,
                           &export_name_oid};

bool is_static(gss_const_OID o) {
    for (gss_OID s : kStatic)
        if (s == o)
            return true;
    return false;
}

void free_oid_contents(gss_OID_desc &o) {
    free(o.elements);
    o.elements = nullptr;
    o.length = 0;
}

bool parse_arcs(std::string_view s, std::vector<uint64_t> &arcs) {
    size_t i = 0;
    auto blanks = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            i++;
    };
    blanks();
    if (i >= s.size() || s[i] != '{')
        return false;
    i++;
    for (;;) {
        blanks();
        if (i >= s.size())
            return false;
        if (s[i] == '}') {
            i++;
            break;
        }
        if (s[i] < '0' || s[i] > '9')
            return false;
        if (!arcs.empty() && i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9')
            return false;
        uint64_t v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            uint64_t d = static_cast<uint64_t>(s[i] - '0');
            if (v > (UINT64_MAX - d) / 10)
                return false;
            v = v * 10 + d;
            i++;
        }
        arcs.push_back(v);
    }
    blanks();
    return i == s.size() && arcs.size() >= 2 && arcs[0] <= 2 && (arcs[0] == 2 || arcs[1] < 40);
}

}  // namespace

extern "C" {
gss_OID gss_mech_riv5 = &kerberos_mech_oid;
gss_OID gss_mech_riv5_old = &kerberos_old_mech_oid;
gss_OID gss_mech_spnego = &spnego_oid;
gss_OID gss_nt_riv5_name = &kerberos_name_oid;
gss_OID GSS_C_NT_USER_NAME = &user_name_oid;
gss_OID GSS_C_NT_MACHINE_UID_NAME = &machine_uid_oid;
gss_OID GSS_C_NT_STRING_UID_NAME = &string_uid_oid;
gss_OID GSS_C_NT_HOSTBASED_SERVICE = &hostbased_oid;
gss_OID GSS_C_NT_ANONYMOUS = &anonymous_oid;
gss_OID GSS_C_NT_EXPORT_NAME = &export_name_oid;
}

namespace riv5gss {

void set_buffer(gss_buffer_t buf, Bytes b) {
    char *p = static_cast<char *>(malloc(b.size() + 1));
    if (!p)
        throw std::bad_alloc();
    if (!b.empty())
        memcpy(p, b.data(), b.size());
    p[b.size()] = '\0';
    buf->value = p;
    buf->length = b.size();
}

bool oid_equal(gss_const_OID a, gss_const_OID b) {
    if (a == b)
        return true;
    if (!a || !b || a->length != b->length)
        return false;
    return a->length == 0 || memcmp(a->elements, b->elements, a->length) == 0;
}

bool is_krb_oid(gss_const_OID o) { return oid_equal(o, &kerberos_mech_oid) || oid_equal(o, &kerberos_old_mech_oid); }
bool is_spnego_oid(gss_const_OID o) { return oid_equal(o, &spnego_oid); }

gss_OID static_oid(gss_const_OID o) {
    for (gss_OID s : kStatic)
        if (oid_equal(s, o))
            return s;
    return nullptr;
}

gss_OID_set make_oid_set(std::initializer_list<gss_const_OID> oids) {
    OM_uint32 minor;
    gss_OID_set set = GSS_C_NO_OID_SET;
    if (gss_create_empty_oid_set(&minor, &set) != GSS_S_COMPLETE)
        throw std::bad_alloc();
    for (gss_const_OID o : oids) {
        if (gss_add_oid_set_member(&minor, o, &set) != GSS_S_COMPLETE) {
            gss_release_oid_set(&minor, &set);
            throw std::bad_alloc();
        }
    }
    return set;
}

}  // namespace riv5gss

extern "C" {

OM_uint32 gss_release_buffer(OM_uint32 *minor_status, gss_buffer_t buffer) {
    return barrier(minor_status, [&]() -> Status {
        if (buffer && buffer->value) {
            riv5int_zap(buffer->value, buffer->length);
            free(buffer->value);
        }
        clear_buffer(buffer);
        return ok();
    });
}

OM_uint32 gss_str_to_oid(OM_uint32 *minor_status, gss_buffer_t oid_str, gss_OID *oid) {
    if (oid)
        *oid = GSS_C_NO_OID;
    return barrier(minor_status, [&]() -> Status {
        if (!oid)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!oid_str || (oid_str->length && !oid_str->value))
            return fail(GSS_S_CALL_INACCESSIBLE_READ, 0);
        std::string_view s(static_cast<const char *>(oid_str->value), oid_str->length);
        if (!s.empty() && s.back() == '\0')
            s.remove_suffix(1);
        if (s.find('\0') != std::string_view::npos)
            return fail(GSS_S_FAILURE, RIV5_G_BAD_OID_TEXT);
        std::vector<uint64_t> arcs;
        if (!parse_arcs(s, arcs))
            return fail(GSS_S_FAILURE, RIV5_G_BAD_OID_TEXT);
        riv5_data der{};
        riv5_error_code ret = riv5int_asn1_oid_encode(arcs.data(), arcs.size(), &der);
        if (ret)
            return fail(GSS_S_FAILURE, ret == EINVAL ? RIV5_G_BAD_OID_TEXT : ret);
        gss_OID o = static_cast<gss_OID>(malloc(sizeof(gss_OID_desc)));
        if (!o) {
            free(der.data);
            throw std::bad_alloc();
        }
        o->length = der.length;
        o->elements = der.data;
        *oid = o;
        return ok();
    });
}

OM_uint32 gss_oid_to_str(OM_uint32 *minor_status, gss_OID oid, gss_buffer_t oid_str) {
    clear_buffer(oid_str);
    return barrier(minor_status, [&]() -> Status {
        if (!oid_str)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!oid || !oid->length || !oid->elements)
            return fail(GSS_S_CALL_INACCESSIBLE_READ, 0);
        riv5_data der{};
        der.length = oid->length;
        der.data = static_cast<char *>(oid->elements);
        uint64_t *arcs = nullptr;
        size_t n = 0;
        riv5_error_code ret = riv5int_asn1_oid_decode(&der, &arcs, &n);
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        std::string s = "{";
        for (size_t i = 0; i < n; i++)
            s += " " + std::to_string(arcs[i]);
        free(arcs);
        s += " }";
        set_buffer(oid_str, s);
        return ok();
    });
}

OM_uint32 gss_release_oid(OM_uint32 *minor_status, gss_OID *oid) {
    return barrier(minor_status, [&]() -> Status {
        if (oid && *oid && !is_static(*oid)) {
            free((*oid)->elements);
            free(*oid);
        }
        if (oid)
            *oid = GSS_C_NO_OID;
        return ok();
    });
}

OM_uint32 gss_create_empty_oid_set(OM_uint32 *minor_status, gss_OID_set *set) {
    if (set)
        *set = GSS_C_NO_OID_SET;
    return barrier(minor_status, [&]() -> Status {
        if (!set)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        gss_OID_set s = static_cast<gss_OID_set>(calloc(1, sizeof(gss_OID_set_desc)));
        if (!s)
            throw std::bad_alloc();
        *set = s;
        return ok();
    });
}

OM_uint32 gss_test_oid_set_member(OM_uint32 *minor_status, gss_const_OID member,
                                  gss_OID_set set, int *present) {
    return barrier(minor_status, [&]() -> Status {
        if (!present)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        *present = 0;
        if (!member || !set)
            return fail(GSS_S_CALL_INACCESSIBLE_READ, 0);
        for (size_t i = 0; i < set->count; i++)
            if (oid_equal(&set->elements[i], member))
                *present = 1;
        return ok();
    });
}

OM_uint32 gss_add_oid_set_member(OM_uint32 *minor_status, gss_const_OID member,
                                 gss_OID_set *set) {
    return barrier(minor_status, [&]() -> Status {
        if (!member || !set || !*set)
            return fail(GSS_S_CALL_INACCESSIBLE_READ, 0);
        gss_OID_set s = *set;
        for (size_t i = 0; i < s->count; i++)
            if (oid_equal(&s->elements[i], member))
                return ok();
        void *copy = malloc(member->length ? member->length : 1);
        if (!copy)
            throw std::bad_alloc();
        if (member->length)
            memcpy(copy, member->elements, member->length);
        gss_OID grown =
            static_cast<gss_OID>(realloc(s->elements, (s->count + 1) * sizeof(gss_OID_desc)));
        if (!grown) {
            free(copy);
            throw std::bad_alloc();
        }
        s->elements = grown;
        s->elements[s->count].length = member->length;
        s->elements[s->count].elements = copy;
        s->count++;
        return ok();
    });
}

OM_uint32 gss_release_oid_set(OM_uint32 *minor_status, gss_OID_set *set) {
    return barrier(minor_status, [&]() -> Status {
        if (set && *set) {
            for (size_t i = 0; i < (*set)->count; i++)
                free_oid_contents((*set)->elements[i]);
            free((*set)->elements);
            free(*set);
        }
        if (set)
            *set = GSS_C_NO_OID_SET;
        return ok();
    });
}

OM_uint32 gss_release_buffer_set(OM_uint32 *minor_status, gss_buffer_set_t *set) {
    return barrier(minor_status, [&]() -> Status {
        if (set && *set) {
            OM_uint32 m;
            for (size_t i = 0; i < (*set)->count; i++)
                gss_release_buffer(&m, &(*set)->elements[i]);
            free((*set)->elements);
            free(*set);
        }
        if (set)
            *set = GSS_C_NO_BUFFER_SET;
        return ok();
    });
}

OM_uint32 gss_inquire_names_for_mech(OM_uint32 *minor_status, gss_const_OID mechanism,
                                     gss_OID_set *name_types) {
    if (name_types)
        *name_types = GSS_C_NO_OID_SET;
    return barrier(minor_status, [&]() -> Status {
        if (!name_types)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!is_krb_oid(mechanism) && !is_spnego_oid(mechanism))
            return fail(GSS_S_BAD_MECH, 0);
        *name_types = make_oid_set({&kerberos_name_oid, &user_name_oid, &hostbased_oid});
        return ok();
    });
}

}  // extern "C"
