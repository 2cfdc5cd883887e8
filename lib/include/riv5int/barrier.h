/*
 * riv5int/barrier.h: the one error barrier of the libraries' C entry points, and the one
 * early-return macro. C++ only.
 *
 * Every C entry point runs its C++ body through riv5int::barrier, so no exception crosses a C
 * interface: std::bad_alloc becomes ENOMEM and anything else the library's own internal-error
 * code, given by the library. Inside the body, failures are codes, returned early with RIV5_TRY.
 */
#ifndef RIV5INT_BARRIER_H
#define RIV5INT_BARRIER_H

#ifdef __cplusplus

#include <cerrno>
#include <new>
#include <utility>

/* Returns the code of expr from the calling function when it is not 0. */
#define RIV5_TRY(expr)                                                                        \
    do {                                                                                      \
        auto riv5_try_ret_ = (expr);                                                          \
        if (riv5_try_ret_ != 0)                                                               \
            return riv5_try_ret_;                                                             \
    } while (0)

namespace riv5int {

// Runs body, which returns the library's code type, and maps what it throws: std::bad_alloc to
// ENOMEM, anything else to internal_error.
template <typename Code, typename F>
Code barrier(Code internal_error, F &&body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return internal_error;
    }
}

}  // namespace riv5int

#endif /* __cplusplus */

#endif /* RIV5INT_BARRIER_H */
