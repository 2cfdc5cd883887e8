// Salts (RFC 4120 default salt and the database salt types) and key/salt lists.
#include <string>
#include <vector>

#include "core_int.h"
#include "names.h"

using namespace riv5core;

namespace {

// Any failure of set_data is reported as ENOMEM.
riv5_error_code salt_from(std::string_view s, riv5_data *salt)
{
    return set_data(salt, s) == 0 ? 0 : ENOMEM;
}

// Joins the components with nothing in between: "host" and "a" give "hosta", the same as a single
// component "hosta".
std::string components(riv5_const_principal p)
{
    std::string s;
    for (riv5_int32 i = 0; i < p->length; i++)
        s.append(view(p->data[i]));
    return s;
}

// Writes *e only when the name is found, so the caller's variable keeps its state after a miss.
bool is_enctype(std::string_view s, riv5_enctype *e)
{
    const EnctypeName *n = find_enctype_name(s);
    if (n == nullptr)
        return false;
    *e = n->number;
    return true;
}

// One key/salt piece: the whole piece an enctype name (normal salt); else split at the first
// ":"; else the longest enctype-name prefix followed by ".", "-" (or another separator the
// caller names) and a salt name.
bool parse_tuple(std::string_view piece, std::string_view seps, riv5_key_salt_tuple *out)
{
    riv5_enctype e;
    riv5_int32 st;
    if (is_enctype(piece, &e)) {
        *out = {e, RIV5_KDB_SALTTYPE_NORMAL};
        return true;
    }
    size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
        if (is_enctype(piece.substr(0, colon), &e) && find_salttype_name(piece.substr(colon + 1), &st)) {
            *out = {e, st};
            return true;
        }
        // A piece containing a colon is decided by its first colon alone and never reaches the
        // separator scan below.
        return false;
    }
    // Scans from the right because enctype names may contain "-" themselves. For
    // "aes256-cts-normal" the split at index 10 is tried first, as "aes256-cts" and "normal", and
    // only then the one at index 6. Both halves must be known names for a split to count.
    for (size_t i = piece.size(); i-- > 0;) {
        char c = piece[i];
        // The dot and the dash separate whatever the caller passes; seps can only add to them.
        if (c != '.' && c != '-' && (c == ':' || seps.find(c) == std::string_view::npos))
            continue;
        if (is_enctype(piece.substr(0, i), &e) && find_salttype_name(piece.substr(i + 1), &st)) {
            *out = {e, st};
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

// Puts the realm in front of the joined components: realm "R.ORG" with "host" and "a" gives
// "R.ORGhosta".
riv5_error_code riv5_principal2salt(riv5_context, riv5_const_principal p, riv5_data *salt)
{
    if (p == nullptr || salt == nullptr)
        return EINVAL;
    return guard([&] { return salt_from(std::string(view(p->realm)) + components(p), salt); });
}

riv5_error_code riv5_principal2salt_norealm(riv5_context, riv5_const_principal p, riv5_data *salt)
{
    if (p == nullptr || salt == nullptr)
        return EINVAL;
    return guard([&] { return salt_from(components(p), salt); });
}

// Chooses the salt source by type. Depending on the type, p or stored may be unused and therefore
// null; each case checks what it needs. An unknown type is an error, with no fallback to the
// normal salt.
riv5_error_code riv5int_compute_salt(riv5_context ctx, riv5_int32 salttype, riv5_const_principal p,
                                     const riv5_data *stored, riv5_data *salt)
{
    if (salt == nullptr)
        return EINVAL;
    switch (salttype) {
    case RIV5_KDB_SALTTYPE_NORMAL:
        return riv5_principal2salt(ctx, p, salt);
    case RIV5_KDB_SALTTYPE_V4:
        return salt_from("", salt);
    case RIV5_KDB_SALTTYPE_NOREALM:
        return riv5_principal2salt_norealm(ctx, p, salt);
    case RIV5_KDB_SALTTYPE_ONLYREALM:
        if (p == nullptr)
            return EINVAL;
        return salt_from(view(p->realm), salt);
    case RIV5_KDB_SALTTYPE_SPECIAL:
        if (stored == nullptr)
            return EINVAL;
        return salt_from(view(*stored), salt);
    // Stored salt data wins when present; otherwise the realm of the principal is used.
    case RIV5_KDB_SALTTYPE_AFS3:
        if (stored != nullptr)
            return salt_from(view(*stored), salt);
        if (p == nullptr)
            return EINVAL;
        return salt_from(view(p->realm), salt);
    default:
        return RIV5_PROG_KEYTYPE_NOSUPP;
    }
}

// Null separator arguments select the defaults, which split tuples at a comma, blank or tab. On
// error the outputs stay null and 0, even if earlier pieces parsed.
riv5_error_code riv5_string_to_keysalts(const char *string, const char *tupleseps,
                                        const char *ksaltseps, riv5_boolean dups,
                                        riv5_key_salt_tuple **list, riv5_int32 *count)
{
    if (string == nullptr || list == nullptr || count == nullptr)
        return EINVAL;
    *list = nullptr;
    *count = 0;
    return guard([&]() -> riv5_error_code {
        std::string_view tseps(tupleseps != nullptr ? tupleseps : ", \t");
        std::string_view kseps(ksaltseps != nullptr ? ksaltseps : ":.");
        std::string_view s(string);
        std::vector<riv5_key_salt_tuple> v;
        size_t pos = 0;
        // After the last piece end equals the size, so pos moves one past it and the loop stops.
        // For "a,b" pos takes the values 0, 2 and 4.
        while (pos <= s.size()) {
            size_t end = s.find_first_of(tseps, pos);
            if (end == std::string_view::npos)
                end = s.size();
            std::string_view piece = s.substr(pos, end - pos);
            pos = end + 1;
            // Leading, trailing and repeated separators produce empty pieces, which are not
            // errors.
            if (piece.empty())
                continue;
            riv5_key_salt_tuple t;
            if (!parse_tuple(piece, kseps, &t))
                return EINVAL;
            // A duplicate has the same enctype and the same salt type. Unless dups is set, the
            // first occurrence keeps its place and later ones are dropped.
            bool seen = false;
            for (const auto &x : v)
                if (x.ks_enctype == t.ks_enctype && x.ks_salttype == t.ks_salttype)
                    seen = true;
            if (seen && !dups)
                continue;
            v.push_back(t);
        }
        // Input without any tuple succeeds with a null list and a count of 0.
        if (v.empty())
            return 0;
        // The vector ends with this scope, so the result moves to a C allocation that the caller
        // takes over.
        auto *out = static_cast<riv5_key_salt_tuple *>(calloc(v.size(), sizeof(riv5_key_salt_tuple)));
        if (out == nullptr)
            return ENOMEM;
        std::copy(v.begin(), v.end(), out);
        *list = out;
        *count = static_cast<riv5_int32>(v.size());
        return 0;
    });
}

// Calls fn in list order and stops at the first nonzero result, which it returns. A count of 0
// succeeds without a call, even with a null list.
riv5_error_code riv5_keysalt_iterate(riv5_key_salt_tuple *list, riv5_int32 count,
                                     riv5_boolean ignoresalt,
                                     riv5_error_code (*fn)(riv5_key_salt_tuple *, riv5_pointer),
                                     riv5_pointer arg)
{
    if (fn == nullptr || (list == nullptr && count > 0))
        return EINVAL;
    for (riv5_int32 i = 0; i < count; i++) {
        // Ignoring salts means one call per enctype, made with the first tuple that has it.
        // Entries (1, 0), (1, 4), (2, 0) give calls for the first and third.
        if (ignoresalt) {
            bool earlier = false;
            for (riv5_int32 j = 0; j < i; j++)
                if (list[j].ks_enctype == list[i].ks_enctype)
                    earlier = true;
            if (earlier)
                continue;
        }
        riv5_error_code ret = fn(&list[i], arg);
        if (ret != 0)
            return ret;
    }
    return 0;
}

// A negative salttype matches any salt, which makes this a test for the enctype alone.
riv5_boolean riv5_keysalt_is_present(const riv5_key_salt_tuple *list, riv5_int32 count,
                                     riv5_enctype enctype, riv5_int32 salttype)
{
    if (list == nullptr)
        return FALSE;
    for (riv5_int32 i = 0; i < count; i++)
        if (list[i].ks_enctype == enctype && (salttype < 0 || list[i].ks_salttype == salttype))
            return TRUE;
    return FALSE;
}

}  // extern "C"
