// Helpers shared by the core module's files (not installed, not used outside the core module).
#ifndef RIV5_CORE_INT_H
#define RIV5_CORE_INT_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <string_view>

#include "riv5.h"
#include "riv5int/barrier.h"
#include "riv5int/context.h"
#include "riv5int/support.h"

namespace riv5core {

// A malloc copy of the bytes with one NUL after them (not counted); null on failure.
inline char *dup_bytes(const void *p, size_t n)
{
    char *out = static_cast<char *>(malloc(n + 1));
    if (out == nullptr)
        return nullptr;
    if (n > 0)
        memcpy(out, p, n);
    out[n] = '\0';
    return out;
}

inline char *dup_string(std::string_view s) { return dup_bytes(s.data(), s.size()); }

// Fills a riv5_data with a malloc copy of the bytes (NUL-terminated, not counted).
inline riv5_error_code set_data(riv5_data *d, std::string_view s)
{
    char *p = dup_string(s);
    if (p == nullptr)
        return ENOMEM;
    d->magic = RV5M_DATA;
    d->length = static_cast<unsigned int>(s.size());
    d->data = p;
    return 0;
}

inline std::string_view view(const riv5_data &d)
{
    return d.length == 0 || d.data == nullptr ? std::string_view()
                                              : std::string_view(d.data, d.length);
}

// Zeroes and frees a NUL-terminated string.
inline void zapfree_str(char *s)
{
    if (s != nullptr) {
        riv5int_zap(s, strlen(s));
        free(s);
    }
}

inline void zapfree(void *p, size_t n)
{
    if (p != nullptr) {
        riv5int_zap(p, n);
        free(p);
    }
}

// The core's error barrier: an allocation failure is ENOMEM, anything else EINVAL.
template <typename F> riv5_error_code guard(F &&f) noexcept
{
    return riv5int::barrier<riv5_error_code>(EINVAL, std::forward<F>(f));
}

// Builds a principal record from parts; components and realm are copied.
riv5_error_code make_principal(std::string_view realm, const std::string_view *comps, size_t n,
                               riv5_int32 type, riv5_principal *out);

// The name type a principal gets from its components when none is given.
riv5_int32 infer_name_type(const std::string_view *comps, size_t n);

}  // namespace riv5core

#endif

#ifndef RIV5_CORE_INT_H_MORE
#define RIV5_CORE_INT_H_MORE
namespace riv5core {
// The process-wide message shown by riv5_get_error_message(NULL, code).
void set_noctx_message(riv5_error_code code, const std::string &text);
void clear_noctx_message();
}  // namespace riv5core
#endif

#ifndef RIV5_CORE_INT_H_PROFILE
#define RIV5_CORE_INT_H_PROFILE
#include <vector>
namespace riv5core {
long profile_from_files(const std::vector<std::string> &files, profile_t *out);
std::vector<std::string> split_colons(std::string_view s);
}  // namespace riv5core
#endif
