// riv5_aprof_*: the key distribution centre's own profile (its files are named by an
// environment variable or a default path).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "profile_chain.h"
#include "riv5/kadm5_srv.h"
#include "riv5/prof_err.h"
#include "riv5int/barrier.h"

namespace {

profile_t as_profile(riv5_pointer a) { return static_cast<profile_t>(a); }

// Appends the relation's values to *out. An empty list is turned into PROF_NO_RELATION, so after a
// zero return *out holds at least one value; one() depends on that when it calls front() or
// back().
riv5_error_code values(riv5_pointer a, const char **hierarchy, std::vector<std::string> *out) {
    if (a == nullptr || hierarchy == nullptr) return EINVAL;
    char **vals = nullptr;
    long ret = profile_get_values(as_profile(a), hierarchy, &vals);
    if (ret != 0) return static_cast<riv5_error_code>(ret);
    for (char **v = vals; v != nullptr && *v != nullptr; v++) out->emplace_back(*v);
    profile_free_list(vals);
    if (out->empty()) return PROF_NO_RELATION;
    return 0;
}

// A relation may be given several times. For the values "a" and "b", a nonzero uselast picks "b"
// and zero picks "a".
riv5_error_code one(riv5_pointer a, const char **h, riv5_boolean uselast, std::string *out) {
    std::vector<std::string> v;
    riv5_error_code ret = values(a, h, &v);
    if (ret != 0) return ret;
    *out = uselast ? v.back() : v.front();
    return 0;
}

// The accessors build strings and vectors, which can throw, while their callers use C linkage;
// work of that kind is therefore run through this wrapper, with KADM5_FAILURE as the barrier's
// code.
template <typename F>
riv5_error_code guard(F f) {
    return riv5int::barrier<riv5_error_code>(KADM5_FAILURE, [&]() -> riv5_error_code {
        return f();
    });
}

// Runs use(value) on the chosen value of the relation, behind the barrier.
template <typename F>
riv5_error_code with_one(riv5_pointer a, const char **h, riv5_boolean uselast, F use) {
    return guard([&]() -> riv5_error_code {
        std::string v;
        riv5_error_code ret = one(a, h, uselast, &v);
        if (ret != 0) return ret;
        return use(v);
    });
}

}  // namespace

extern "C" {

// *acontext is cleared first and set only on success, so a failed call leaves null there, which
// riv5_aprof_finish accepts.
riv5_error_code riv5_aprof_init(const char *fname, const char *envname, riv5_pointer *acontext) {
    if (acontext == nullptr) return EINVAL;
    *acontext = nullptr;
    return guard([&]() -> riv5_error_code {
        // secure_getenv returns null in a process running with raised privileges, so the variable
        // then counts as unset.
        const char *env = envname != nullptr ? secure_getenv(envname) : nullptr;
        profile_t p = nullptr;
        bool any = false;
        long ret = kadm5::open_profile_files(fname, env, &p, &any);
        if (ret != 0) return static_cast<riv5_error_code>(ret);
        // Success with any still false is reported as ENOENT. The profile is released here because
        // the caller gets no handle to finish.
        if (!any) {
            profile_release(p);
            return ENOENT;
        }
        *acontext = p;
        return 0;
    });
}

riv5_error_code riv5_aprof_get_string(riv5_pointer a, const char **hierarchy, riv5_boolean uselast,
                                      char **out) {
    // The caller gets a malloc'd copy, since v ends with the callback. *out is written only on
    // success.
    return with_one(a, hierarchy, uselast, [&](const std::string &v) -> riv5_error_code {
        char *s = strdup(v.c_str());
        if (s == nullptr) return ENOMEM;
        *out = s;
        return 0;
    });
}

riv5_error_code riv5_aprof_get_string_all(riv5_pointer a, const char *name, char **out) {
    return guard([&]() -> riv5_error_code {
        const char *h[] = {"kdcdefaults", name, nullptr};
        std::vector<std::string> v;
        riv5_error_code ret = values(a, h, &v);
        if (ret != 0) return ret;
        std::string joined;
        // The values "88" and "750" give "88 750". The blank depends on joined being nonempty, so
        // an empty first value adds no leading blank.
        for (const auto &s : v) {
            if (!joined.empty()) joined += ' ';
            joined += s;
        }
        char *s = strdup(joined.c_str());
        if (s == nullptr) return ENOMEM;
        *out = s;
        return 0;
    });
}

riv5_error_code riv5_aprof_get_int32(riv5_pointer a, const char **hierarchy, riv5_boolean uselast,
                                     riv5_int32 *out) {
    return with_one(a, hierarchy, uselast, [&](const std::string &v) -> riv5_error_code {
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it, so a stale value would reject a
        // good number.
        errno = 0;
        long n = strtol(v.c_str(), &end, 10);
        // The whole text must be a number: "12x" stops at the x and fails. Empty text needs its
        // own test because end would then point at the terminator. The range test matters where
        // long is wider than 32 bits.
        if (v.empty() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX)
            return EINVAL;
        *out = static_cast<riv5_int32>(n);
        return 0;
    });
}

riv5_error_code riv5_aprof_get_boolean(riv5_pointer a, const char **hierarchy,
                                       riv5_boolean uselast, riv5_boolean *out) {
    return with_one(a, hierarchy, uselast, [&](const std::string &v) -> riv5_error_code {
        bool b = false;
        if (!kadm5::parse_boolean(v, &b)) return EINVAL;
        *out = b;
        return 0;
    });
}

riv5_error_code riv5_aprof_get_deltat(riv5_pointer a, const char **hierarchy, riv5_boolean uselast,
                                      riv5_deltat *out) {
    return with_one(a, hierarchy, uselast, [&](const std::string &v) -> riv5_error_code {
        // The parser writes to *out itself and its error code goes back to the caller unchanged.
        return riv5_string_to_deltat(v.c_str(), out);
    });
}

riv5_error_code riv5_aprof_getvals(riv5_pointer a, const char **hierarchy, char ***out) {
    if (a == nullptr || hierarchy == nullptr || out == nullptr) return EINVAL;
    // Hands over the profile library's own list without copying it; the caller releases it with
    // riv5_aprof_free_vals. No C++ containers are involved, so this call does not go through
    // guard().
    return static_cast<riv5_error_code>(profile_get_values(as_profile(a), hierarchy, out));
}

void riv5_aprof_free_vals(char **vals) { profile_free_list(vals); }

riv5_error_code riv5_aprof_finish(riv5_pointer a) {
    if (a != nullptr) profile_release(as_profile(a));
    return 0;
}

}  // extern "C"
