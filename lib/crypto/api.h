// Helpers of the C entry points: the noexcept boundary, status-to-code mapping and checks of
// keyblocks and counted data handed in by callers.
#pragma once

#include <riv5/crypto.h>
#include <riv5/riv5_err.h>
#include <riv5/rv5m_err.h>
#include <riv5int/barrier.h>
#include <riv5int/crypto.h>
#include <riv5int/support.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "etypes.h"

namespace riv5c RIV5C_HIDDEN {

riv5_error_code to_code(St s) noexcept;

// Encryption with a given confounder (its length the enctype's), or a random one when conf is
// null: riv5_c_encrypt, and the vector tests' own riv5int_c_encrypt_with_confounder.
riv5_error_code encrypt_with(const riv5_keyblock *key, riv5_keyusage usage, const riv5_data *state,
                             const riv5_data *conf, const riv5_data *input, riv5_enc_data *out);

// The crypto library's error barrier: no exception leaves the library.
template <class F> riv5_error_code guard(F &&f) noexcept {
    return riv5int::barrier<riv5_error_code>(RIV5_CRYPTO_INTERNAL, std::forward<F>(f));
}

inline BV data_bv(const riv5_data *d) noexcept {
    if (d == nullptr || d->length == 0 || d->data == nullptr)
        return BV();
    return BV(reinterpret_cast<const uint8_t *>(d->data), d->length);
}

inline BV key_bv(const riv5_keyblock *k) noexcept {
    if (k == nullptr || k->length == 0 || k->contents == nullptr)
        return BV();
    return BV(k->contents, k->length);
}

// Null-safe check of counted data: a nonzero length needs bytes.
inline bool data_ok(const riv5_data *d) noexcept {
    return d != nullptr && (d->length == 0 || d->data != nullptr);
}

// Looks up the key's enctype and checks the key's length: 0 or a code.
riv5_error_code check_key(const riv5_keyblock *key, const EncInfo **et) noexcept;

// malloc copy of bytes (null for zero length); false on allocation failure.
bool dup_bytes(BV in, uint8_t **out) noexcept;

// Zero and free.
inline void zap_free(void *p, size_t n) noexcept {
    if (p != nullptr) {
        riv5int_zap(p, n);
        std::free(p);
    }
}

} // namespace riv5c
