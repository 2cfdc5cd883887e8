// The enctype table and the encryption profiles behind it.
#pragma once

#include "common.h"

#include <cstring>
#include <mutex>
#include <optional>

namespace riv5c RIV5C_HIDDEN {

struct EncInfo;

// One family of enctypes (RFC 3961 simplified profile, RFC 8009, RFC 6803, RFC 4757).
class Profile {
public:
    virtual ~Profile() = default;
    // Encrypts conf | plain into out (et.encrypt_len(plain.size()) bytes). state is null or
    // et.state_len bytes, used and updated in place.
    virtual St encrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *state, BV conf, BV plain,
                       uint8_t *out) const = 0;
    // Checks and decrypts ct into out (at least ct.size() bytes); *outlen gets the plaintext
    // length. The integrity value is checked before anything is left in out.
    virtual St decrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *state, BV ct, uint8_t *out,
                       size_t *outlen) const = 0;
    // The enctype's mandatory checksum over data (et.cksum_len bytes).
    virtual St checksum(const EncInfo &et, BV key, int32_t usage, BV data, Bytes &out) const = 0;
    virtual St prf(const EncInfo &et, BV key, BV in, Bytes &out) const = 0;
    // params are already checked to be empty or of the enctype's form.
    virtual St string_to_key(const EncInfo &et, BV password, BV salt, BV params, Bytes &key) const = 0;
    // The default is the identity on et.keylength bytes.
    virtual St random_to_key(const EncInfo &et, BV in, uint8_t *out) const;
    // Derives the key for a usage and one of the kinds 0x99 (Kc), 0xAA (Ke), 0x55 (Ki), uncached.
    virtual St derive_usage(const EncInfo &et, BV key, int32_t usage, uint8_t kind, Bytes &out) const;
    // Derives the keys of the given kinds into outs[i] (derived_len(et, kinds[i]) bytes each).
    // The default derives them one by one with derive_usage.
    virtual St derive_kinds(const EncInfo &et, BV key, int32_t usage, std::span<const uint8_t> kinds,
                            uint8_t *const *outs) const;
};

struct EncInfo {
    int32_t num;
    const char *name;
    size_t keybytes, keylength;
    size_t conf, trailer, padding; // confounder, integrity value, padding unit
    size_t prf_len;
    size_t state_len;              // cipher state bytes
    int32_t cksum;                 // mandatory checksum type
    size_t cksum_len;
    uint32_t default_iter;         // 0: the enctype takes no parameters
    bool weak;
    const Profile *prof;           // null for names-only entries
    Blk blk;

    size_t encrypt_len(size_t n) const noexcept;
};

// Any enctype in the table, names-only entries included; null when unknown.
const EncInfo *find_enctype(int32_t num) noexcept;
// An enctype we can compute with (23 only when the legacy provider loaded); null otherwise.
const EncInfo *impl_enctype(int32_t num) noexcept;
// The whole table, in enctype order.
std::span<const EncInfo> enctype_table() noexcept;

// Derived key through the process-wide derived-key cache when it is on.
St derived_key(const EncInfo &et, BV key, int32_t usage, uint8_t kind, Bytes &out);

// Length of the derived key of a kind (0xAA, 0x55, 0x99) for the enctype.
size_t derived_len(const EncInfo &et, uint8_t kind) noexcept;
inline constexpr size_t max_derived_len = 32;

struct UsageEntry;

// The derived keys of one base key and usage, ready for use: Ke as a cipher and Ki as a MAC
// (want_enc), or Kc as a MAC. With the derived-key cache on they come from its entry, and from
// the third use on with cipher and MAC contexts kept in the entry (the entry is held, and
// its contexts are this object's alone, until the object ends); otherwise they are derived for
// this object and held in this thread's contexts only while it lives.
class UsageKeys {
public:
    enum Want { want_enc, want_cksum };
    UsageKeys() = default;
    ~UsageKeys();
    UsageKeys(const UsageKeys &) = delete;
    UsageKeys &operator=(const UsageKeys &) = delete;

    St get(const EncInfo &et, BV key, int32_t usage, Want want);
    Cipher &ke() { return *ke_; }
    Mac &ki() { return *ki_; }
    Mac &kc() { return *kc_; }

private:
    void use_local(const EncInfo &et, const uint8_t *k1, const uint8_t *k2, Want want);
    uint8_t k1_[max_derived_len] = {}, k2_[max_derived_len] = {};
    std::shared_ptr<UsageEntry> entry_;
    std::unique_lock<std::mutex> lock_;
    std::optional<ScratchCipher> scratch_cipher_;
    std::optional<HmacOnce> hmac1_, hmac2_;
    std::optional<CmacOnce> cmac1_, cmac2_;
    Cipher *ke_ = nullptr;
    Mac *ki_ = nullptr, *kc_ = nullptr;
};

// Profiles.
// The three derived-key profiles (RFC 3961 simplified, RFC 8009, RFC 6803) share their frame:
// encryption lays out conf | plain | zero padding in out under the usage's Ke and Ki and seals
// it; decryption checks that ct holds the confounder, the integrity value and whole padding
// units, gets the keys and opens it; the checksum is the MAC under Kc, cut to et.cksum_len. The
// default seal and open are those of the profiles whose integrity value covers the plaintext
// (RFC 3961 simplified, RFC 6803), with CBC for des3-cbc-sha1 and CTS otherwise.
class DerivedKeyProfile : public Profile {
public:
    St encrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *state, BV conf, BV plain,
               uint8_t *out) const final;
    St decrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *state, BV ct, uint8_t *out,
               size_t *outlen) const final;
    St checksum(const EncInfo &et, BV key, int32_t usage, BV data, Bytes &out) const final;

protected:
    // out holds the clen bytes to encrypt; they are encrypted in place and the trailer put behind
    // them, state (null or et.state_len bytes) chaining as the profile defines.
    virtual St seal(const EncInfo &et, UsageKeys &k, uint8_t *state, uint8_t *out, size_t clen) const;
    // ct holds clen encrypted bytes and the trailer; on success the plaintext is in out and
    // *outlen set, on failure what was written to out is zeroed (finish_decrypt) and state is
    // as it was.
    virtual St open(const EncInfo &et, UsageKeys &k, uint8_t *state, BV ct, size_t clen, uint8_t *out,
                    size_t *outlen) const;
};

// The tail of a decryption. check_mac: an earlier failure, or the computed integrity value
// against the received one (compared in constant time).
St check_mac(St s, BV computed, BV received) noexcept;
// finish_decrypt: on failure the clen bytes of plaintext written to out are zeroed; on success
// the confounder is dropped, *outlen set, and the bytes freed at the end are zeroed.
St finish_decrypt(St s, const EncInfo &et, uint8_t *out, size_t clen, size_t *outlen) noexcept;
// The PBKDF2 iteration count: params as a big-endian count, or the enctype's default.
uint32_t s2k_iterations(const EncInfo &et, BV params) noexcept;

// The 16-byte initial vector of one call: the caller's cipher state, or zeros without one.
// store() hands the chained vector back, called only once the operation has succeeded.
class CallIv {
public:
    explicit CallIv(uint8_t *state) noexcept : state_(state) {
        if (state != nullptr)
            std::memcpy(iv_, state, sizeof iv_);
    }
    uint8_t *get() noexcept { return iv_; }
    void store() const noexcept {
        if (state_ != nullptr)
            std::memcpy(state_, iv_, sizeof iv_);
    }

private:
    uint8_t iv_[16] = {};
    uint8_t *state_;
};

const Profile &simplified_profile();
const Profile &aes_sha2_profile();
const Profile &camellia_profile();
const Profile &arcfour_profile();

// Keyed checksum -138 (RFC 4757), with any key.
St hmac_md5_checksum(BV key, int32_t usage, BV data, Bytes &out);
// Usage translation of RFC 4757.
uint32_t arcfour_usage(int32_t usage) noexcept;

// Derived-key cache control; capacity 0 turns it off and empties it. False (and nothing
// changed) for a capacity beyond what the cache can index; the cache's own tables throw
// std::bad_alloc when they cannot grow.
bool keycache_set_capacity(size_t entries);
size_t keycache_capacity() noexcept;
// Entries holding cipher and MAC contexts of their own (at most 512).
size_t keycache_entries_with_contexts() noexcept;
// Whether the cache holds an entry for the base key and usage (for tests).
bool keycache_holds(int32_t enctype, BV key, int32_t usage);
void keycache_clear() noexcept;

} // namespace riv5c
