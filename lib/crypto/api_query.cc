// Enctype and checksum queries, and the shared helpers of the C entry points.
#include "api.h"
#include "cksum.h"

namespace riv5c {

riv5_error_code to_code(St s) noexcept {
    switch (s) {
    case St::ok:
        return 0;
    case St::bad_enctype:
        return RIV5_BAD_ENCTYPE;
    case St::bad_keysize:
        return RIV5_BAD_KEYSIZE;
    case St::bad_msize:
        return RIV5_BAD_MSIZE;
    case St::integrity:
        return RIV5KRB_AP_ERR_BAD_INTEGRITY;
    case St::internal:
        return RIV5_CRYPTO_INTERNAL;
    case St::nomem:
        return ENOMEM;
    case St::bad_params:
        return RIV5_ERR_BAD_S2K_PARAMS;
    case St::bad_utf8:
        return RIV5_ERR_INVALID_UTF8;
    case St::inapp_cksum:
        return RIV5KRB_AP_ERR_INAPP_CKSUM;
    case St::sumtype_nosupp:
        return RIV5_PROG_SUMTYPE_NOSUPP;
    case St::inval:
        return EINVAL;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // warning about unhandled enumerators can point out a new status that has no code yet.
    return RIV5_CRYPTO_INTERNAL;
}

// Tests the pointers, then the enctype, then the length, so a key of an unsupported enctype
// reports RIV5_BAD_ENCTYPE whatever its length. *et is set only on success. Callers rely on the
// exact length afterwards and pass key_bv(key) to the profiles without another check.
riv5_error_code check_key(const riv5_keyblock *key, const EncInfo **et) noexcept {
    if (key == nullptr || (key->length != 0 && key->contents == nullptr))
        return EINVAL;
    const EncInfo *e = impl_enctype(key->enctype);
    if (e == nullptr)
        return RIV5_BAD_ENCTYPE;
    if (key->length != e->keylength)
        return RIV5_BAD_KEYSIZE;
    *et = e;
    return 0;
}

// A null *out with a true result means empty input, so callers have to test the return value and
// not the pointer. The copy belongs to the caller.
bool dup_bytes(BV in, uint8_t **out) noexcept {
    *out = nullptr;
    if (in.empty())
        return true;
    auto *p = static_cast<uint8_t *>(std::malloc(in.size()));
    if (p == nullptr)
        return false;
    std::memcpy(p, in.data(), in.size());
    *out = p;
    return true;
}

} // namespace riv5c

using namespace riv5c;

extern "C" {

// Asks impl_enctype, so an enctype that is only known by name counts as not valid.
riv5_boolean riv5_c_valid_enctype(riv5_enctype e) { return impl_enctype(e) != nullptr; }

// Looks the number up by name only, so it also answers for enctypes that cannot be used here. An
// unknown number gives false; a false result thus does not say that the enctype is usable.
riv5_boolean riv5_c_weak_enctype(riv5_enctype e) {
    const EncInfo *et = find_enctype(e);
    return et != nullptr && et->weak;
}

riv5_error_code riv5_c_enctype_compare(riv5_context, riv5_enctype e1, riv5_enctype e2,
                                       riv5_boolean *similar) {
    if (similar == nullptr)
        return EINVAL;
    if (find_enctype(e1) == nullptr || find_enctype(e2) == nullptr)
        return RIV5_BAD_ENCTYPE;
    // Enctypes 1 to 3 count as similar to one another: 1 and 3 compare as TRUE, while 3 and 16 do
    // not. Other enctypes are similar only to themselves, and both numbers must be known before
    // this is reached.
    auto des = [](riv5_enctype e) { return e >= 1 && e <= 3; };
    *similar = (e1 == e2 || (des(e1) && des(e2))) ? TRUE : FALSE;
    return 0;
}

riv5_boolean riv5_c_valid_cksumtype(riv5_cksumtype t) { return find_cksum(t) != nullptr; }

riv5_boolean riv5_c_is_keyed_cksum(riv5_cksumtype t) {
    const CksumInfo *c = find_cksum(t);
    return c != nullptr && c->keyed;
}

riv5_boolean riv5_c_is_coll_proof_cksum(riv5_cksumtype t) {
    const CksumInfo *c = find_cksum(t);
    return c != nullptr && c->coll_proof;
}

// The checksum type comes from the enctype's own table entry; a names-only enctype is refused.
riv5_error_code riv5int_c_mandatory_cksumtype(riv5_context, riv5_enctype e, riv5_cksumtype *out) {
    const EncInfo *et = impl_enctype(e);
    if (out == nullptr)
        return EINVAL;
    if (et == nullptr)
        return RIV5_BAD_ENCTYPE;
    *out = et->cksum;
    return 0;
}

// Key sizes are answered for names-only entries too: legacy formats carry their keys.
riv5_error_code riv5_c_keylengths(riv5_context, riv5_enctype e, size_t *keybytes, size_t *keylength) {
    // An entry without a profile is names-only and passes. An entry that has a profile must also
    // be accepted by impl_enctype, otherwise it is refused like an unknown number. Either output
    // pointer may be null when the caller wants just one size.
    const EncInfo *et = find_enctype(e);
    if (et == nullptr || (et->prof != nullptr && impl_enctype(e) == nullptr))
        return RIV5_BAD_ENCTYPE;
    if (keybytes != nullptr)
        *keybytes = et->keybytes;
    if (keylength != nullptr)
        *keylength = et->keylength;
    return 0;
}

// Enctype 23 uses the stream cipher RC4, which has no blocks, so it reports 1 instead of asking
// blk_size.
riv5_error_code riv5_c_block_size(riv5_context, riv5_enctype e, size_t *blocksize) {
    const EncInfo *et = impl_enctype(e);
    if (blocksize == nullptr)
        return EINVAL;
    if (et == nullptr)
        return RIV5_BAD_ENCTYPE;
    *blocksize = et->num == 23 ? 1 : blk_size(et->blk);
    return 0;
}

// Applies the same input limit as encrypt_with, so a length this accepts is not refused there as
// too long. Callers size their ciphertext buffers with the result.
riv5_error_code riv5_c_encrypt_length(riv5_context, riv5_enctype e, size_t inputlen, size_t *length) {
    const EncInfo *et = impl_enctype(e);
    if (length == nullptr)
        return EINVAL;
    if (et == nullptr)
        return RIV5_BAD_ENCTYPE;
    if (inputlen > size_t(UINT32_MAX) - 64)
        return RIV5_BAD_MSIZE;
    *length = et->encrypt_len(inputlen);
    return 0;
}

// Gives the size of one piece of a message laid out as header, data, padding and trailer. With an
// 8-byte confounder the arcfour header is 16 + 8 = 24 bytes, because its MAC stands in front of
// the data. An unknown type is EINVAL and leaves *size alone.
riv5_error_code riv5_c_crypto_length(riv5_context, riv5_enctype e, int type, unsigned int *size) {
    const EncInfo *et = impl_enctype(e);
    if (size == nullptr)
        return EINVAL;
    if (et == nullptr)
        return RIV5_BAD_ENCTYPE;
    switch (type) {
    case RIV5_CRYPTO_TYPE_HEADER:
        // For arcfour everything before the plaintext: the 16-byte MAC and the confounder.
        *size = unsigned(et->num == 23 ? 16 + et->conf : et->conf);
        return 0;
    case RIV5_CRYPTO_TYPE_PADDING:
        *size = unsigned(et->padding);
        return 0;
    case RIV5_CRYPTO_TYPE_TRAILER:
        *size = unsigned(et->trailer);
        return 0;
    case RIV5_CRYPTO_TYPE_CHECKSUM:
        *size = unsigned(et->cksum_len);
        return 0;
    default:
        return EINVAL;
    }
}

// A null length pointer is reported ahead of an unknown checksum type.
riv5_error_code riv5_c_checksum_length(riv5_context, riv5_cksumtype t, size_t *length) {
    const CksumInfo *c = find_cksum(t);
    if (length == nullptr)
        return EINVAL;
    if (c == nullptr)
        return RIV5_PROG_SUMTYPE_NOSUPP;
    *length = c->length;
    return 0;
}

riv5_error_code riv5_c_prf_length(riv5_context, riv5_enctype e, size_t *length) {
    const EncInfo *et = impl_enctype(e);
    if (length == nullptr)
        return EINVAL;
    if (et == nullptr)
        return RIV5_BAD_ENCTYPE;
    *length = et->prf_len;
    return 0;
}

riv5_boolean riv5int_c_legacy_available(void) { return legacy_available() ? TRUE : FALSE; }

// Returns a pointer to static storage that later calls share: callers must not free it, and it
// stays valid for the life of the process. Names-only entries are included and flagged by their
// missing profile.
const struct riv5int_enctype_info *riv5int_c_enctype_table(size_t *count) {
    static riv5int_enctype_info tab[16];
    // The initialiser of a function-local static runs once, even when several threads make the
    // first call together, so tab is filled before any caller gets it. The bound of 16 must grow
    // with the enctype table, since entries beyond it are left out.
    static size_t n = [] {
        size_t i = 0;
        for (const EncInfo &e : enctype_table())
            if (i < 16)
                tab[i++] = {e.num, e.name, e.keybytes, e.keylength, riv5_boolean(e.weak ? TRUE : FALSE),
                            riv5_boolean(e.prof == nullptr ? TRUE : FALSE), e.cksum};
        return i;
    }();
    if (count != nullptr)
        *count = n;
    return tab;
}

// A false return from the cache becomes ENOMEM, and guard keeps an exception from crossing the C
// boundary.
riv5_error_code riv5int_c_set_derived_key_cache(size_t entries) {
    return guard([&] { return keycache_set_capacity(entries) ? 0 : ENOMEM; });
}

void riv5int_c_clear_derived_key_cache(void) { keycache_clear(); }

} // extern "C"
