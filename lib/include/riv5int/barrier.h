/*
 * riv5int/barrier.h: the one error barrier of the libraries' C entry points, and the one
 * early-return macro. C++ only.
 *
 * Every C entry point runs its C++ body through riv5int::barrier, so no exception crosses a C
 * interface: std::bad_alloc becomes ENOMEM and anything else the library's own internal-error
 * code, given by the library. Inside the body, failures are codes, returned early with RIV5_TRY.
 * An entry point with no code to return (a flag, a pointer or nothing, as the RPC and XDR calls)
 * has the same single barrier in riv5int::barrier_or and riv5int::barrier_void.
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

// Runs body, which returns a flag or a pointer, and gives fallback for anything it throws, after
// telling failed(err) with err ENOMEM for std::bad_alloc and EIO for anything else (the place
// where such an interface reports its errno: errno itself, rpc_createerr, the client's error).
template <typename R, typename F, typename Failed>
R barrier_or(R fallback, F &&body, Failed &&failed) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc &) {
        failed(ENOMEM);
    } catch (...) {
        failed(EIO);
    }
    return fallback;
}

template <typename R, typename F>
R barrier_or(R fallback, F &&body) noexcept {
    return barrier_or(fallback, std::forward<F>(body), [](int) noexcept {});
}

// Runs body, which returns nothing, and drops what it throws.
template <typename F>
void barrier_void(F &&body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

}  // namespace riv5int

#endif /* __cplusplus */

#endif /* RIV5INT_BARRIER_H */
