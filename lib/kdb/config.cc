// Module section and relations of the default realm.
#include "kdb_int.h"

#include <riv5/profile.h>

namespace kdb {

namespace {

// The first value found among the given relation paths; empty when none.
bool lookup(profile_t prof, const char *a, const char *b, const char *c, std::string &out)
{
    // The value handed back is copied into out and released here, so callers never hold profile
    // memory. On failure out keeps whatever it held before; test the result, not the string.
    char *v = nullptr;
    if (profile_get_string(prof, a, b, c, nullptr, &v) != 0 || v == nullptr)
        return false;
    out = v;
    profile_release_string(v);
    return true;
}

// Holds one profile handle for the length of a scope. A failed riv5_get_profile leaves it null,
// which users must test for; copying is deleted because two holders would release the same handle
// twice.
class Profile {
public:
    explicit Profile(riv5_context ctx)
    {
        if (riv5_get_profile(ctx, &p_) != 0)
            p_ = nullptr;
    }
    ~Profile()
    {
        if (p_ != nullptr)
            profile_release(p_);
    }
    Profile(const Profile &) = delete;
    Profile &operator=(const Profile &) = delete;
    profile_t get() const { return p_; }

private:
    profile_t p_ = nullptr;
};

// A realm's own database_module wins over the one in dbdefaults. With neither, or with a null
// profile, the realm name itself becomes the section, so realm EXAMPLE.COM reads its settings from
// dbmodules/EXAMPLE.COM.
std::string section_of(profile_t prof, const std::string &realm)
{
    std::string s;
    if (prof != nullptr) {
        if (lookup(prof, "realms", realm.c_str(), "database_module", s))
            return s;
        if (lookup(prof, "dbdefaults", "database_module", nullptr, s))
            return s;
    }
    return realm;
}

// Takes a profile handle on each call and asks the module section first, then dbdefaults as the
// shared fallback.
bool relation(riv5_context ctx, const std::string &section, const char *name, std::string &out)
{
    Profile prof(ctx);
    if (prof.get() == nullptr)
        return false;
    if (lookup(prof.get(), "dbmodules", section.c_str(), name, out))
        return true;
    return lookup(prof.get(), "dbdefaults", name, nullptr, out);
}

// Matches whole words without regard to case. For other text, the empty string included, it
// returns false and leaves out unset.
bool parse_bool(const std::string &v, bool &out)
{
    static const char *const yes[] = {"y", "yes", "true", "t", "1", "on"};
    static const char *const no[] = {"n", "no", "false", "nil", "0", "off"};
    for (const char *w : yes)
        if (strcasecmp(v.c_str(), w) == 0)
            return out = true, true;
    for (const char *w : no)
        if (strcasecmp(v.c_str(), w) == 0)
            return out = false, true;
    return false;
}

// The result is a malloc'd copy that the caller must free. Null means either a missing relation or
// a failure; exceptions stop here because this runs as a plain function pointer.
char *cb_string(riv5_context ctx, const riv5_kdb_modconf *conf, const char *name)
{
    try {
        std::string v;
        if (!relation(ctx, conf->section, name, v))
            return nullptr;
        return dup_bytes(v.data(), v.size());
    } catch (...) {
        return nullptr;
    }
}

int cb_boolean(riv5_context ctx, const riv5_kdb_modconf *conf, const char *name, int dflt)
{
    try {
        std::string v;
        bool b;
        // The && order matters: b has no value until parse_bool succeeds.
        if (relation(ctx, conf->section, name, v) && parse_bool(v, b))
            return b ? 1 : 0;
    } catch (...) {
    }
    return dflt;
}

int cb_integer(riv5_context ctx, const riv5_kdb_modconf *conf, const char *name, int dflt)
{
    try {
        std::string v;
        // An empty value has to be excluded here, since strtol would turn it into 0 with end on
        // the terminator and it would pass as a number.
        if (relation(ctx, conf->section, name, v) && !v.empty()) {
            char *end = nullptr;
            long n = strtol(v.c_str(), &end, 0);
            // Base 0 reads "0x10" as 16 and "010" as 8. The whole text must be used up, so "10m"
            // gives dflt, and the range test comes before the narrowing to int.
            if (end != nullptr && *end == '\0' && n >= INT32_MIN && n <= INT32_MAX)
                return static_cast<int>(n);
        }
    } catch (...) {
    }
    return dflt;
}

}  // namespace

riv5_error_code DbConfig::load(riv5_context ctx)
{
    char *r = nullptr;
    riv5_error_code code = riv5_get_default_realm(ctx, &r);
    if (code != 0)
        return code;
    realm = r;
    riv5_free_default_realm(ctx, r);
    Profile prof(ctx);
    // The realm must be set first, as it can become the section name. modconf then borrows the
    // character data of both strings, so its pointers are renewed after each change to them.
    section = section_of(prof.get(), realm);
    modconf.section = section.c_str();
    modconf.realm = realm.c_str();
    modconf.get_string = cb_string;
    modconf.get_boolean = cb_boolean;
    modconf.get_integer = cb_integer;
    return 0;
}

std::string DbConfig::get_string(riv5_context ctx, const char *name, const char *dflt) const
{
    std::string v;
    if (relation(ctx, section, name, v))
        return v;
    // A null dflt yields an empty string. A relation that is present but empty also returns empty,
    // not dflt.
    return dflt != nullptr ? dflt : "";
}

bool DbConfig::get_boolean(riv5_context ctx, const char *name, bool dflt) const
{
    // Reads the section through modconf, not the member string, so load must have succeeded
    // before.
    return cb_boolean(ctx, &modconf, name, dflt ? 1 : 0) != 0;
}

int DbConfig::get_integer(riv5_context ctx, const char *name, int dflt) const
{
    return cb_integer(ctx, &modconf, name, dflt);
}

}  // namespace kdb

extern "C" riv5_error_code riv5_db_get_dbname(profile_t profile, const char *realm, char **out)
{
    return kdb::guard([&]() -> riv5_error_code {
        if (realm == nullptr || out == nullptr)
            return EINVAL;
        *out = nullptr;
        std::string s = kdb::section_of(profile, realm), v;
        // The first hit ends the search: module section, then realm, then dbdefaults. The built-in
        // name is used only when all three fail or there is no profile.
        bool found = profile != nullptr &&
                     (kdb::lookup(profile, "dbmodules", s.c_str(), "database_name", v) ||
                      kdb::lookup(profile, "realms", realm, "database_name", v) ||
                      kdb::lookup(profile, "dbdefaults", "database_name", nullptr, v));
        if (!found)
            v = RIV5_KDB_DEFAULT_DBNAME;
        *out = kdb::dup_bytes(v.data(), v.size());
        return *out == nullptr ? ENOMEM : 0;
    });
}
