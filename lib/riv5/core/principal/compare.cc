// Principal comparisons and well-known principals.
#include "../core_int.h"

using namespace riv5core;

namespace {

// Compares principals by realm and components, and recognises a few special ones. The public
// comparisons reject null arguments and then go through compare or data_eq, differing in whether
// the realm counts and whether ASCII case is folded. The flags variant may first swap enterprise
// names for principals parsed from their text. The anonymous principal and its realm are shared
// static data, which callers must neither change nor free.
bool data_eq(const riv5_data &a, const riv5_data &b, bool casefold)
{
    if (a.length != b.length)
        return false;
    // Empty data may have a null pointer, so it is settled before the bytes are touched.
    if (a.length == 0)
        return true;
    if (casefold) {
        for (unsigned int i = 0; i < a.length; i++) {
            unsigned char x = static_cast<unsigned char>(a.data[i]);
            unsigned char y = static_cast<unsigned char>(b.data[i]);
            // Only ASCII letters are folded, whatever the locale: 'A' is 65 and becomes 97, while
            // bytes above 127 must match exactly.
            if (x >= 'A' && x <= 'Z')
                x = static_cast<unsigned char>(x + 32);
            if (y >= 'A' && y <= 'Z')
                y = static_cast<unsigned char>(y + 32);
            if (x != y)
                return false;
        }
        return true;
    }
    return memcmp(a.data, b.data, a.length) == 0;
}

// Name types are not compared, so two principals that differ only in type are equal. The component
// counts are checked first, which keeps the loop within both arrays.
bool compare(riv5_const_principal a, riv5_const_principal b, bool ignore_realm, bool casefold)
{
    if (a->length != b->length)
        return false;
    if (!ignore_realm && !data_eq(a->realm, b->realm, casefold))
        return false;
    for (riv5_int32 i = 0; i < a->length; i++)
        if (!data_eq(a->data[i], b->data[i], casefold))
            return false;
    return true;
}

// An enterprise name with one component, re-parsed from that component's text.
riv5_principal reparse_enterprise(riv5_context ctx, riv5_const_principal p)
{
    if (p->type != RIV5_NT_ENTERPRISE_PRINCIPAL || p->length != 1)
        return nullptr;
    std::string text(view(p->data[0]));
    // The parser takes a C string and would stop at an embedded zero byte, comparing only part of
    // the name.
    if (text.find('\0') != std::string::npos)
        return nullptr;
    riv5_principal out = nullptr;
    if (riv5_parse_name_flags(ctx, text.c_str(), RIV5_PRINCIPAL_PARSE_REQUIRE_REALM, &out) != 0)
        return nullptr;
    return out;
}

// These arrays are writable because riv5_data holds a plain char pointer; each length is sizeof
// minus 1 to leave out the terminator.
char anon_comp0[] = RIV5_WELLKNOWN_NAMESTR;
char anon_comp1[] = RIV5_ANONYMOUS_PRINCSTR;
char anon_realm[] = RIV5_ANONYMOUS_REALMSTR;
riv5_data anon_comps[2] = {
    {0, sizeof(anon_comp0) - 1, anon_comp0},
    {0, sizeof(anon_comp1) - 1, anon_comp1},
};
const riv5_principal_data anon_princ = {
    0, {0, sizeof(anon_realm) - 1, anon_realm}, anon_comps, 2, RIV5_NT_WELLKNOWN};

}  // namespace

extern "C" {

riv5_boolean riv5_principal_compare(riv5_context, riv5_const_principal a, riv5_const_principal b)
{
    if (a == nullptr || b == nullptr)
        return FALSE;
    return compare(a, b, false, false) ? TRUE : FALSE;
}

riv5_boolean riv5_principal_compare_any_realm(riv5_context, riv5_const_principal a,
                                              riv5_const_principal b)
{
    if (a == nullptr || b == nullptr)
        return FALSE;
    return compare(a, b, true, false) ? TRUE : FALSE;
}

riv5_boolean riv5_principal_compare_flags(riv5_context ctx, riv5_const_principal a,
                                          riv5_const_principal b, int flags)
{
    if (a == nullptr || b == nullptr)
        return FALSE;
    try {
        bool ignore_realm = (flags & RIV5_PRINCIPAL_COMPARE_IGNORE_REALM) != 0;
        bool casefold = (flags & RIV5_PRINCIPAL_COMPARE_CASEFOLD) != 0;
        riv5_principal ua = nullptr, ub = nullptr;
        // Enterprise names are replaced on either side or both, and other names are compared as
        // they are. A name that can't be parsed makes the result FALSE instead of falling back to
        // its raw text.
        if (flags & RIV5_PRINCIPAL_COMPARE_ENTERPRISE) {
            bool a_ent = a->type == RIV5_NT_ENTERPRISE_PRINCIPAL && a->length == 1;
            bool b_ent = b->type == RIV5_NT_ENTERPRISE_PRINCIPAL && b->length == 1;
            if (a_ent) {
                ua = reparse_enterprise(ctx, a);
                if (ua == nullptr)
                    return FALSE;
            }
            if (b_ent) {
                ub = reparse_enterprise(ctx, b);
                if (ub == nullptr) {
                    // The first name may already have been parsed, so it is released before this
                    // early return.
                    riv5_free_principal(ctx, ua);
                    return FALSE;
                }
            }
        }
        // The originals stay in use wherever no replacement was made; only the parsed copies are
        // freed below.
        bool eq = compare(ua != nullptr ? ua : a, ub != nullptr ? ub : b, ignore_realm, casefold);
        riv5_free_principal(ctx, ua);
        riv5_free_principal(ctx, ub);
        return eq ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

riv5_boolean riv5_realm_compare(riv5_context, riv5_const_principal a, riv5_const_principal b)
{
    if (a == nullptr || b == nullptr)
        return FALSE;
    return data_eq(a->realm, b->realm, false) ? TRUE : FALSE;
}

riv5_boolean riv5_is_referral_realm(const riv5_data *realm)
{
    // A null pointer is not a referral realm; only a present but empty realm is.
    return realm != nullptr && realm->length == 0 ? TRUE : FALSE;
}

riv5_const_principal riv5_anonymous_principal(void) { return &anon_princ; }

const riv5_data *riv5_anonymous_realm(void) { return &anon_princ.realm; }

riv5_boolean riv5_is_config_principal(riv5_context, riv5_const_principal p)
{
    if (p == nullptr)
        return FALSE;
    // The realm alone isn't enough: at least two components are needed too.
    return view(p->realm) == RIV5_CONF_REALM && p->length >= 2 ? TRUE : FALSE;
}

riv5_boolean riv5_is_tgs_principal(riv5_const_principal p)
{
    if (p == nullptr)
        return FALSE;
    // The count is tested first, so the first component is read only if it exists. The realm and
    // the second component play no part.
    return p->length == 2 && view(p->data[0]) == RIV5_TGS_NAME ? TRUE : FALSE;
}

}  // extern "C"
