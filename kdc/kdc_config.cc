/*
 * Turns profile text into typed settings, either for one realm under "realms" or value by value
 * under "kdcdefaults". Both roads go through get_one or get_all, which return allocated strings
 * for the caller to free, and the values are then parsed as numbers, durations, enctypes or
 * booleans. The realm reader treats missing or unparsable values as absent and leaves their valid
 * bits clear, whereas the kdcdefaults getters report an error. The caller opens a profile with
 * kdc_aprof_init and passes it to those getters; the realm reader instead obtains one from the
 * context and releases it itself.
 */
#include "kdc_config.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

namespace {

char *dup_or_null(const std::string &s)
{
    return strdup(s.c_str());
}

// All values of the relation under names, joined by single blanks.
riv5_error_code get_all(profile_t p, const char *const *names, char **out)
{
    *out = nullptr;
    char **values = nullptr;
    long ret = profile_get_values(p, names, &values);
    if (ret != 0)
        return static_cast<riv5_error_code>(ret);
    std::string joined;
    for (char **v = values; v != nullptr && *v != nullptr; v++) {
        // The blank goes in only once there is text before it: values "88" and "750" give "88
        // 750", with no blank at either end.
        if (!joined.empty())
            joined += ' ';
        joined += *v;
    }
    profile_free_list(values);
    *out = dup_or_null(joined);
    return *out == nullptr ? ENOMEM : 0;
}

// Takes the first value and ignores later ones, so "88" and "750" give "88". The caller frees the
// result.
riv5_error_code get_one(profile_t p, const char *const *names, char **out)
{
    *out = nullptr;
    char **values = nullptr;
    long ret = profile_get_values(p, names, &values);
    if (ret != 0)
        return static_cast<riv5_error_code>(ret);
    // A lookup that succeeds with an empty list is reported as ENOENT, so callers never receive
    // success with a null string.
    if (values == nullptr || values[0] == nullptr) {
        profile_free_list(values);
        return ENOENT;
    }
    *out = strdup(values[0]);
    profile_free_list(values);
    return *out == nullptr ? ENOMEM : 0;
}

}  // namespace

// Compares whole words without regard to case: "YES" is true, but "yes " with a trailing blank
// matches nothing. On a false return *out is untouched, so a caller's default survives. s must not
// be null.
bool kdc_parse_boolean(const char *s, riv5_boolean *out)
{
    static const char *const yes[] = {"y", "yes", "true", "t", "1", "on"};
    static const char *const no[] = {"n", "no", "false", "nil", "0", "off"};
    for (const char *w : yes) {
        if (strcasecmp(s, w) == 0) {
            *out = TRUE;
            return true;
        }
    }
    for (const char *w : no) {
        if (strcasecmp(s, w) == 0) {
            *out = FALSE;
            return true;
        }
    }
    return false;
}

riv5_error_code kdc_read_realm_params(riv5_context ctx, const char *realm,
                                      kdc_realm_params **out)
{
    *out = nullptr;
    // Zeroed memory is already the "everything absent" state, and it lets kdc_free_realm_params
    // run on a half-filled struct.
    auto *rp = static_cast<kdc_realm_params *>(std::calloc(1, sizeof(kdc_realm_params)));
    if (rp == nullptr)
        return ENOMEM;
    profile_t p = nullptr;
    riv5_error_code ret = riv5_get_profile(ctx, &p);
    if (ret != 0 || p == nullptr) {
        // No configuration: every parameter is absent.
        *out = rp;
        return 0;
    }
    // Builds the path realms, realm, relation, with the terminating null the profile library
    // needs. Callers keep the array in a named variable because data() points into it.
    auto names = [&](const char *rel) {
        return std::array<const char *, 4>{"realms", realm, rel, nullptr};
    };
    struct StringRel {
        const char *name;
        char **field;
        // Set for relations whose values form one list; for the others the first value counts.
        bool all;
    } strings[] = {
        {"profile", &rp->realm_profile, false},
        {"master_key_name", &rp->realm_mkey_name, false},
        {"key_stash_file", &rp->realm_stash_file, false},
        {"kdc_ports", &rp->realm_kdc_ports, false},
        {"kdc_tcp_ports", &rp->realm_kdc_tcp_ports, false},
        {"no_host_referral", &rp->realm_no_referral, true},
        {"host_based_services", &rp->realm_host_based_services, true},
    };
    for (const StringRel &s : strings) {
        auto n = names(s.name);
        riv5_error_code r = s.all ? get_all(p, n.data(), s.field) : get_one(p, n.data(), s.field);
        // Other errors, such as a missing relation, leave the string null and the loop goes on.
        // Lack of memory must not pass for an absent setting, so it undoes the whole read.
        if (r == ENOMEM) {
            profile_release(p);
            kdc_free_realm_params(rp);
            return ENOMEM;
        }
    }

    char *v = nullptr;
    auto n = names("master_key_type");
    // v is freed only after a successful get_one, which resets it to null at its start; that is
    // why the loops below can reuse it.
    if (get_one(p, n.data(), &v) == 0) {
        if (riv5_string_to_enctype(v, &rp->realm_enctype) == 0)
            rp->realm_enctype_valid = 1;
        std::free(v);
    }
    struct DeltaRel {
        const char *name;
        riv5_deltat *field;
        // Picks the valid flag to set. The flags are bit-fields, which have no address, so the
        // table cannot hold a pointer to them as it does for the value.
        int which;
    } deltas[] = {{"max_life", &rp->realm_max_life, 0},
                  {"max_renewable_life", &rp->realm_max_rlife, 1}};
    for (const DeltaRel &d : deltas) {
        auto dn = names(d.name);
        if (get_one(p, dn.data(), &v) == 0) {
            if (riv5_string_to_deltat(v, d.field) == 0) {
                if (d.which == 0)
                    rp->realm_max_life_valid = 1;
                else
                    rp->realm_max_rlife_valid = 1;
            }
            std::free(v);
        }
    }
    struct BoolRel {
        const char *name;
        riv5_boolean *field;
        int which;
    } bools[] = {{"reject_bad_transit", &rp->realm_reject_bad_transit, 0},
                 {"restrict_anonymous_to_tgt", &rp->realm_restrict_anon, 1},
                 {"des_crc_session_supported", &rp->realm_assume_des_crc_sess, 2}};
    for (const BoolRel &b : bools) {
        auto bn = names(b.name);
        if (get_one(p, bn.data(), &v) == 0) {
            // An unrecognized word leaves both the value and its valid bit clear, just as if the
            // relation were absent.
            if (kdc_parse_boolean(v, b.field)) {
                if (b.which == 0)
                    rp->realm_reject_bad_transit_valid = 1;
                else if (b.which == 1)
                    rp->realm_restrict_anon_valid = 1;
                else
                    rp->realm_assume_des_crc_sess_valid = 1;
            }
            std::free(v);
        }
    }
    // The strings in rp are copies, so they stay valid after the profile is released.
    profile_release(p);
    *out = rp;
    return 0;
}

// Accepts null. Absent strings are null too, which free ignores, so a partly read struct can be
// passed.
void kdc_free_realm_params(kdc_realm_params *rp)
{
    if (rp == nullptr)
        return;
    std::free(rp->realm_profile);
    std::free(rp->realm_mkey_name);
    std::free(rp->realm_stash_file);
    std::free(rp->realm_kdc_ports);
    std::free(rp->realm_kdc_tcp_ports);
    std::free(rp->realm_no_referral);
    std::free(rp->realm_host_based_services);
    std::free(rp);
}

riv5_error_code kdc_aprof_init(const char *fname, const char *envname, profile_t *out)
{
    *out = nullptr;
    // secure_getenv returns null when the process runs with raised privileges, so the environment
    // cannot redirect the profile there and fname is used.
    const char *env = envname != nullptr ? secure_getenv(envname) : nullptr;
    const char *path = env != nullptr ? env : fname;
    if (path == nullptr)
        return ENOENT;
    long ret = profile_init_path(path, out);
    return static_cast<riv5_error_code>(ret);
}

riv5_error_code kdc_aprof_get_string(profile_t p, const char *name, char **out)
{
    const char *names[] = {"kdcdefaults", name, nullptr};
    return get_one(p, names, out);
}

riv5_error_code kdc_aprof_get_string_all(profile_t p, const char *name, char **out)
{
    const char *names[] = {"kdcdefaults", name, nullptr};
    return get_all(p, names, out);
}

// Accepts a whole decimal number: "88" gives 88, while "88x" and "3000000000" give EINVAL. *out
// changes only on success.
riv5_error_code kdc_aprof_get_int32(profile_t p, const char *name, riv5_int32 *out)
{
    char *v = nullptr;
    riv5_error_code ret = kdc_aprof_get_string(p, name, &v);
    if (ret != 0)
        return ret;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    long n = std::strtol(v, &end, 10);
    // Must be worked out before v is freed, since end points into it. The explicit range test is
    // needed where long is wider than 32 bits.
    bool ok = end != v && *end == '\0' && errno == 0 && n >= INT32_MIN && n <= INT32_MAX;
    std::free(v);
    if (!ok)
        return EINVAL;
    *out = static_cast<riv5_int32>(n);
    return 0;
}

// Returns the lookup's error when the value is absent and EINVAL when the word is unknown; *out
// keeps its old value in both cases.
riv5_error_code kdc_aprof_get_boolean(profile_t p, const char *name, riv5_boolean *out)
{
    char *v = nullptr;
    riv5_error_code ret = kdc_aprof_get_string(p, name, &v);
    if (ret != 0)
        return ret;
    bool ok = kdc_parse_boolean(v, out);
    std::free(v);
    return ok ? 0 : EINVAL;
}
