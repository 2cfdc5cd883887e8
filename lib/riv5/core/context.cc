// The library context: constructors, default realm, time offsets, settings read from
// [libdefaults], extension slots and environment access.
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core_int.h"
#include "riv5int/i18n.h"
#include "riv5int/plugin.h"

using namespace riv5core;

namespace {

// Builds, configures and tears down the library context and answers queries against it. The
// constructors differ only in the file list and flags they pass to make_context, which loads the
// profile, lets read_settings fill the cached fields, and frees the half-built context on failure.
// Settings outside that cached set are looked up in the profile on each call through
// riv5int_libdefault_string, which the typed getters convert from text. The secure flag is fixed
// at construction and later makes riv5int_getenv ignore the environment, which also affects path
// expansion.
constexpr riv5_deltat kDefaultClockskew = 300;

// With secure set, the environment is never consulted and only the built-in default is used.
// Otherwise RIV5_CONFIG replaces the default list and is not added to it.
std::vector<std::string> library_files(bool secure)
{
    if (!secure) {
        // secure_getenv returns null in set-user-ID and similar privileged processes, so those
        // also end up with the built-in default.
        const char *env = secure_getenv("RIV5_CONFIG");
        if (env != nullptr)
            return split_colons(env);
    }
    return {RIV5_DEFAULT_CONFIG};
}

std::vector<std::string> kdc_files()
{
    const char *env = secure_getenv("RIV5_KDC_PROFILE");
    if (env != nullptr)
        return split_colons(env);
    return {RIV5_DEFAULT_KDC_PROFILE};
}

// Both a missing and an unparsable value yield def, so a bad boolean cannot stop a context from
// being created.
int read_bool(profile_t p, const char *name, int def)
{
    int v = def;
    if (profile_get_boolean(p, "libdefaults", name, nullptr, def, &v) != 0)
        return def;
    return v;
}

// Fills the cached fields from an already opened profile. On failure it leaves whatever was
// allocated in ctx, relying on make_context to call riv5_free_context.
riv5_error_code read_settings(riv5_context ctx)
{
    profile_t p = ctx->profile;
    char *s = nullptr;
    ctx->clockskew = kDefaultClockskew;
    if (profile_get_string(p, "libdefaults", "clockskew", nullptr, nullptr, &s) == 0 && s != nullptr) {
        // An unparsable clockskew is ignored and the default assigned above stays in force.
        riv5_deltat d;
        if (riv5_string_to_deltat(s, &d) == 0)
            ctx->clockskew = d;
        free(s);
        s = nullptr;
    }
    ctx->allow_weak_crypto = read_bool(p, "allow_weak_crypto", 0) ? TRUE : FALSE;
    ctx->dns_canonicalize_hostname = read_bool(p, "dns_canonicalize_hostname", 1) ? TRUE : FALSE;
    ctx->rdns = read_bool(p, "rdns", 0) ? TRUE : FALSE;

    if (profile_get_string(p, "libdefaults", "plugin_base_dir", nullptr, RIV5_PLUGIN_BASE_DIR,
                           &ctx->plugin_base_dir) != 0 ||
        ctx->plugin_base_dir == nullptr)
        return ENOMEM;

    // Ties each option name to the context field it fills, so the three lists share the same parse
    // and fallback steps.
    struct {
        const char *name;
        riv5_enctype **slot;
    } lists[] = {{"permitted_enctypes", &ctx->permitted_enctypes},
                 {"default_tkt_enctypes", &ctx->tkt_enctypes},
                 {"default_tgs_enctypes", &ctx->tgs_enctypes}};
    for (auto &l : lists) {
        char *value = nullptr;
        if (profile_get_string(p, "libdefaults", l.name, nullptr, nullptr, &value) != 0)
            value = nullptr;
        riv5_enctype *list = nullptr;
        // A missing option is parsed as the word "DEFAULT", so the field always ends up with a
        // parsed list.
        riv5_error_code ret =
            riv5int_parse_enctype_list(ctx, l.name, value != nullptr ? value : "DEFAULT", nullptr, &list);
        free(value);
        if (ret != 0)
            return ret;
        if (list[0] == 0) {
            // A list that parses to nothing counts as absent.
            free(list);
            ret = riv5int_parse_enctype_list(ctx, l.name, "DEFAULT", nullptr, &list);
            if (ret != 0)
                return ret;
        }
        *l.slot = list;
    }
    return 0;
}

// Sets *out only on success. The callers run it inside guard, since building file lists and
// strings may throw.
riv5_error_code make_context(const std::vector<std::string> &files, bool secure, bool kdc,
                             riv5_context *out)
{
    riv5int_init_error_tables();
    riv5int_i18n_init();
    // Zeroed memory matters: riv5_free_context may run before some fields are set and then finds
    // null pointers and empty slots.
    auto *ctx = static_cast<riv5_context>(calloc(1, sizeof(struct _riv5_context)));
    if (ctx == nullptr)
        return ENOMEM;
    ctx->magic = RV5M_CONTEXT;
    ctx->secure = secure ? TRUE : FALSE;
    ctx->kdc_profile = kdc ? TRUE : FALSE;
    long ret = profile_from_files(files, &ctx->profile);
    if (ret == 0)
        ret = read_settings(ctx);
    if (ret != 0) {
        riv5_free_context(ctx);
        return static_cast<riv5_error_code>(ret);
    }
    *out = ctx;
    return 0;
}

// A typed relation value: EINVAL without somewhere to put it, the lookup's error, otherwise
// what parse(text, *out) makes of the text.
template <typename T, typename Parse>
riv5_error_code libdefault_typed(riv5_context ctx, const riv5_data *realm, const char *option,
                                 T *out, Parse &&parse)
{
    if (out == nullptr)
        return EINVAL;
    char *v = nullptr;
    riv5_error_code ret = riv5int_libdefault_string(ctx, realm, option, &v);
    if (ret != 0)
        return ret;
    ret = parse(v, *out);
    free(v);
    return ret;
}

}  // namespace

extern "C" {

riv5_error_code riv5_init_context(riv5_context *ctx)
{
    if (ctx == nullptr)
        return EINVAL;
    *ctx = nullptr;
    return guard([&] { return make_context(library_files(false), false, false, ctx); });
}

riv5_error_code riv5_init_secure_context(riv5_context *ctx)
{
    if (ctx == nullptr)
        return EINVAL;
    *ctx = nullptr;
    return guard([&] { return make_context(library_files(true), true, false, ctx); });
}

riv5_error_code riv5int_init_context_kdc(riv5_context *ctx)
{
    if (ctx == nullptr)
        return EINVAL;
    *ctx = nullptr;
    // The KDC files go in front of the ordinary library files in the list. This context is not
    // secure, so RIV5_CONFIG is still honoured here.
    return guard([&] {
        std::vector<std::string> files = kdc_files();
        for (std::string &f : library_files(false))
            files.push_back(std::move(f));
        return make_context(files, false, true, ctx);
    });
}

// Accepts null and a partly built context. Slots go first, so that their release functions still
// receive a context whose profile and other fields are intact.
void riv5_free_context(riv5_context ctx)
{
    if (ctx == nullptr)
        return;
    // Released from the highest slot down. A slot without a release function is merely cleared, so
    // its value remains the owner's responsibility.
    for (int i = RIV5INT_NSLOTS - 1; i >= 0; i--) {
        struct riv5int_slot &s = ctx->slots[i];
        if (s.release != nullptr && s.value != nullptr)
            s.release(ctx, s.value);
        s.value = nullptr;
        s.release = nullptr;
    }
    riv5int_plugin_free_registry(ctx);
    profile_release(ctx->profile);
    zapfree_str(ctx->default_realm);
    free(ctx->permitted_enctypes);
    free(ctx->tkt_enctypes);
    free(ctx->tgs_enctypes);
    free(ctx->plugin_base_dir);
    free(ctx->err.msg);
    // Clears the type marker before the memory goes back to the allocator.
    ctx->magic = 0;
    free(ctx);
}

// Returns a string the caller must release. A realm set by riv5_set_default_realm wins; otherwise
// the profile is read each time and the answer is not cached in ctx.
riv5_error_code riv5_get_default_realm(riv5_context ctx, char **realm)
{
    if (ctx == nullptr || realm == nullptr)
        return EINVAL;
    *realm = nullptr;
    if (ctx->default_realm != nullptr) {
        *realm = dup_string(ctx->default_realm);
        return *realm == nullptr ? ENOMEM : 0;
    }
    char *v = nullptr;
    long ret = profile_get_string(ctx->profile, "libdefaults", "default_realm", nullptr, nullptr, &v);
    if (ret != 0)
        return static_cast<riv5_error_code>(ret);
    // The lookup can succeed without finding a value, because its default is null; that case gets
    // its own error code.
    if (v == nullptr)
        return RIV5_CONFIG_NODEFREALM;
    *realm = v;
    return 0;
}

// A null realm drops the override, so later lookups go back to the profile.
riv5_error_code riv5_set_default_realm(riv5_context ctx, const char *realm)
{
    if (ctx == nullptr)
        return EINVAL;
    char *copy = nullptr;
    if (realm != nullptr) {
        // Copied before the old value is released: an allocation failure leaves the previous realm
        // in place, and realm may even point at the current default_realm.
        copy = dup_string(realm);
        if (copy == nullptr)
            return ENOMEM;
    }
    zapfree_str(ctx->default_realm);
    ctx->default_realm = copy;
    return 0;
}

riv5_error_code riv5_set_time_offsets(riv5_context ctx, riv5_timestamp seconds,
                                      riv5_int32 microseconds)
{
    if (ctx == nullptr)
        return EINVAL;
    ctx->time_offset_sec = seconds;
    ctx->time_offset_usec = microseconds;
    ctx->time_offset_valid = TRUE;
    return 0;
}

// Either output may be null. Offsets never set read as zero; riv5int_get_kdc_offset also tells
// whether they were set.
riv5_error_code riv5_get_time_offsets(riv5_context ctx, riv5_timestamp *seconds,
                                      riv5_int32 *microseconds)
{
    if (ctx == nullptr)
        return EINVAL;
    if (seconds != nullptr)
        *seconds = ctx->time_offset_sec;
    if (microseconds != nullptr)
        *microseconds = ctx->time_offset_usec;
    return 0;
}

// Stores the difference between the given time and the system clock. With the clock at 1000 s and
// 900000 us, setting 1010 s and 100000 us stores 10 and -800000, so the microsecond part can be
// negative.
riv5_error_code riv5_set_real_time(riv5_context ctx, riv5_timestamp seconds,
                                   riv5_int32 microseconds)
{
    if (ctx == nullptr)
        return EINVAL;
    riv5_timestamp now_s;
    riv5_int32 now_us;
    // The null context keeps any offset already stored in ctx out of this reading.
    riv5_error_code ret = riv5_us_timeofday(nullptr, &now_s, &now_us);
    if (ret != 0)
        return ret;
    long long off_s = static_cast<long long>(seconds) - now_s;
    // A microseconds value of -1 means unknown: only whole seconds are adjusted.
    long long off_us = microseconds == -1 ? 0 : static_cast<long long>(microseconds) - now_us;
    ctx->time_offset_sec = static_cast<riv5_timestamp>(off_s);
    ctx->time_offset_usec = static_cast<riv5_int32>(off_us);
    ctx->time_offset_valid = TRUE;
    return 0;
}

riv5_error_code riv5int_set_kdc_offset(riv5_context ctx, riv5_timestamp seconds,
                                       riv5_int32 microseconds)
{
    return riv5_set_time_offsets(ctx, seconds, microseconds);
}

riv5_error_code riv5int_get_kdc_offset(riv5_context ctx, riv5_timestamp *seconds,
                                       riv5_int32 *microseconds, riv5_boolean *valid)
{
    if (ctx == nullptr)
        return EINVAL;
    if (seconds != nullptr)
        *seconds = ctx->time_offset_sec;
    if (microseconds != nullptr)
        *microseconds = ctx->time_offset_usec;
    if (valid != nullptr)
        *valid = ctx->time_offset_valid;
    return 0;
}

// Works without a context, giving the same 300 seconds a context starts with.
riv5_deltat riv5int_get_clockskew(riv5_context ctx)
{
    return ctx != nullptr ? ctx->clockskew : kDefaultClockskew;
}

riv5_error_code riv5_get_profile(riv5_context ctx, profile_t *out)
{
    if (ctx == nullptr || out == nullptr)
        return EINVAL;
    return static_cast<riv5_error_code>(profile_copy(ctx->profile, out));
}

// Looks in the realm's subsection of libdefaults first, then in libdefaults itself. The caller
// frees *out. An option found in neither place is PROF_NO_RELATION, which the typed getters pass
// on unchanged.
riv5_error_code riv5int_libdefault_string(riv5_context ctx, const riv5_data *realm,
                                          const char *option, char **out)
{
    if (ctx == nullptr || option == nullptr || out == nullptr)
        return EINVAL;
    *out = nullptr;
    return guard([&]() -> riv5_error_code {
        char *v = nullptr;
        if (realm != nullptr && realm->length > 0) {
            std::string r(view(*realm));
            long ret = profile_get_string(ctx->profile, "libdefaults", r.c_str(), option, nullptr, &v);
            if (ret != 0)
                return static_cast<riv5_error_code>(ret);
        }
        // Reached with v still null when no realm was given or its subsection lacks the option.
        if (v == nullptr) {
            long ret = profile_get_string(ctx->profile, "libdefaults", option, nullptr, nullptr, &v);
            if (ret != 0)
                return static_cast<riv5_error_code>(ret);
        }
        if (v == nullptr)
            return PROF_NO_RELATION;
        *out = v;
        return 0;
    });
}

riv5_error_code riv5int_libdefault_boolean(riv5_context ctx, const riv5_data *realm,
                                           const char *option, int *out)
{
    return libdefault_typed(ctx, realm, option, out, [](const char *v, int &b) -> riv5_error_code {
        static const char *const yes[] = {"y", "yes", "true", "t", "1", "on"};
        static const char *const no[] = {"n", "no", "false", "f", "nil", "0", "off"};
        riv5_error_code ret = PROF_BAD_BOOLEAN;
        for (const char *w : yes)
            if (strcasecmp(v, w) == 0) {
                b = 1;
                ret = 0;
            }
        for (const char *w : no)
            if (strcasecmp(v, w) == 0) {
                b = 0;
                ret = 0;
            }
        return ret;
    });
}

riv5_error_code riv5int_libdefault_integer(riv5_context ctx, const riv5_data *realm,
                                           const char *option, int *out)
{
    return libdefault_typed(ctx, realm, option, out, [](const char *v, int &i) -> riv5_error_code {
        const char *s = v;
        while (*s == ' ' || *s == '\t')
            s++;
        char *end = nullptr;
        errno = 0;
        long n = strtol(s, &end, 10);
        while (end != nullptr && (*end == ' ' || *end == '\t'))
            end++;
        if (*s == '\0' || end == s || *end != '\0' || errno == ERANGE || n > INT32_MAX ||
            n < INT32_MIN)
            return PROF_BAD_INTEGER;
        i = static_cast<int>(n);
        return 0;
    });
}

riv5_error_code riv5int_libdefault_deltat(riv5_context ctx, const riv5_data *realm,
                                          const char *option, riv5_deltat *out)
{
    return libdefault_typed(ctx, realm, option, out, [](const char *v, riv5_deltat &d) {
        return riv5_string_to_deltat(v, &d);
    });
}

riv5_boolean riv5int_context_has_kdc_profile(riv5_context ctx)
{
    return ctx != nullptr && ctx->kdc_profile;
}

void *riv5int_ctx_get(riv5_context ctx, int slot)
{
    if (ctx == nullptr || slot < 0 || slot >= RIV5INT_NSLOTS)
        return nullptr;
    return ctx->slots[slot].value;
}

// Stores a value with the function that releases it; riv5_free_context calls that function for
// whatever is still in the slot. An invalid slot or null ctx is ignored, and value is then not
// released.
void riv5int_ctx_set(riv5_context ctx, int slot, void *value, riv5int_slot_release_fn release)
{
    if (ctx == nullptr || slot < 0 || slot >= RIV5INT_NSLOTS)
        return;
    // The new value is in place before the old one is released, so a release function that looks
    // at the slot does not find the dying pointer. Storing the same pointer again releases
    // nothing.
    struct riv5int_slot old = ctx->slots[slot];
    ctx->slots[slot].value = value;
    ctx->slots[slot].release = release;
    if (old.release != nullptr && old.value != nullptr && old.value != value)
        old.release(ctx, old.value);
}

// Hides every variable from a secure context. A null context is allowed and leaves only the
// process-level check in secure_getenv.
const char *riv5int_getenv(riv5_context ctx, const char *name)
{
    if (name == nullptr || (ctx != nullptr && ctx->secure))
        return nullptr;
    return secure_getenv(name);
}

riv5_boolean riv5int_is_secure_context(riv5_context ctx)
{
    return ctx != nullptr && ctx->secure ? TRUE : FALSE;
}

riv5_error_code riv5int_expand_path_tokens(riv5_context ctx, const char *in, char **out)
{
    if (in == nullptr || out == nullptr)
        return EINVAL;
    *out = nullptr;
    // Copies text up to each token, appends the replacement and continues after the brace. In
    // "a%{uid}b" open is 1 and close is 6, so the token is the 3 characters from index 3 and
    // scanning resumes at 7. Replacements are not scanned again, and a percent sign without a
    // brace is ordinary text.
    return guard([&]() -> riv5_error_code {
        std::string result;
        std::string_view s(in);
        size_t pos = 0;
        while (pos < s.size()) {
            size_t open = s.find("%{", pos);
            if (open == std::string_view::npos) {
                result.append(s.substr(pos));
                break;
            }
            result.append(s.substr(pos, open - pos));
            size_t close = s.find('}', open + 2);
            // An unterminated token fails the whole call, as an unknown one does below, so no
            // partly expanded path is returned.
            if (close == std::string_view::npos)
                return EINVAL;
            std::string_view token = s.substr(open + 2, close - open - 2);
            if (token == "uid") {
                result += std::to_string(getuid());
            } else if (token == "euid") {
                result += std::to_string(geteuid());
            } else if (token == "username") {
                struct passwd pw, *res = nullptr;
                std::vector<char> buf(16384);
                // A zero return with res null means the user has no entry, so both conditions are
                // needed.
                if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
                    return ENOENT;
                result += pw.pw_name;
            } else if (token == "TEMP") {
                // Goes through riv5int_getenv, so a secure context gets /tmp whatever TMPDIR says;
                // an empty TMPDIR does the same.
                const char *t = riv5int_getenv(ctx, "TMPDIR");
                result += (t != nullptr && *t != '\0') ? t : "/tmp";
            } else {
                return EINVAL;
            }
            pos = close + 1;
        }
        *out = dup_string(result);
        return *out == nullptr ? ENOMEM : 0;
    });
}

}  // extern "C"
