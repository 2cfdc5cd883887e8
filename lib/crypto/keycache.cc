// Process-wide cache of derived keys (Ke, Ki, Kc per base key and usage). Off by default: a program
// that derives the same keys over and over (the KDC with its ticket-granting key) turns it on with
// riv5int_c_set_derived_key_cache. Entries are compared on the full base key and zeroed on
// eviction.
//
// An entry also keeps, once its keys are used a third time, a cipher context keyed with Ke and
// the HMAC states of Ki and Kc, so that keys used again and again skip the key schedules. Keys
// used only once or twice (fresh session keys) never pay for contexts of their own: they run in
// this thread's contexts.
#include "etypes.h"

#include <algorithm>
#include <cstring>

namespace riv5c {

struct UsageEntry {
    std::mutex mu; // held by the UsageKeys using the entry's keys and contexts
    bool have_enc = false, have_cksum = false;
    unsigned enc_uses = 0, cksum_uses = 0; // through UsageKeys, counted up to contexts_from
    uint8_t ke[max_derived_len] = {}, ki[max_derived_len] = {}, kc[max_derived_len] = {};
    std::unique_ptr<OwnedCipher> cipher; // Ke
    std::unique_ptr<HmacKeyed> ki_mac, kc_mac;

    UsageEntry() = default;
    UsageEntry(const UsageEntry &) = delete;
    UsageEntry &operator=(const UsageEntry &) = delete;
    ~UsageEntry() {
        wipe(ke, sizeof ke);
        wipe(ki, sizeof ki);
        wipe(kc, sizeof kc);
    }
};

namespace {

struct Slot {
    int32_t enctype = 0;
    int32_t usage = 0;
    uint64_t used = 0;
    size_t base_len = 0;
    uint8_t base[max_derived_len] = {};
    std::shared_ptr<UsageEntry> entry;

    Slot() = default;
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;
    Slot(Slot &&o) noexcept
        : enctype(o.enctype), usage(o.usage), used(o.used), base_len(o.base_len), entry(std::move(o.entry)) {
        std::memcpy(base, o.base, sizeof base);
        wipe(o.base, sizeof o.base);
    }
    ~Slot() { wipe(base, sizeof base); }
};

struct Cache {
    std::mutex mu;
    size_t capacity = 0;
    uint64_t tick = 0;
    std::vector<Slot> slots;
};

Cache &cache() {
    static Cache c;
    return c;
}

// Constant-time comparison of a slot's base key with a key, inline: a miss compares the key
// with every slot of its enctype and usage.
bool same_key(const Slot &s, BV key) noexcept {
    if (s.base_len != key.size())
        return false;
    uint64_t diff = 0;
    size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        uint64_t a, b;
        std::memcpy(&a, s.base + i, 8);
        std::memcpy(&b, key.data() + i, 8);
        diff |= a ^ b;
    }
    for (; i < key.size(); i++)
        diff |= uint64_t(s.base[i] ^ key[i]);
    return diff == 0;
}

// The entry for the base key and usage, made when missing; null when the cache is off.
std::shared_ptr<UsageEntry> find_entry(const EncInfo &et, BV key, int32_t usage) {
    if (key.size() > max_derived_len)
        return nullptr;
    Cache &c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    if (c.capacity == 0)
        return nullptr;
    for (Slot &s : c.slots) {
        if (s.enctype == et.num && s.usage == usage && same_key(s, key)) {
            s.used = ++c.tick;
            return s.entry;
        }
    }
    auto e = std::make_shared<UsageEntry>();
    Slot *slot = nullptr;
    if (c.slots.size() < c.capacity) {
        slot = &c.slots.emplace_back();
    } else {
        slot = &*std::min_element(c.slots.begin(), c.slots.end(),
                                  [](const Slot &a, const Slot &b) { return a.used < b.used; });
    }
    slot->enctype = et.num;
    slot->usage = usage;
    slot->used = ++c.tick;
    wipe(slot->base, sizeof slot->base);
    std::memcpy(slot->base, key.data(), key.size());
    slot->base_len = key.size();
    slot->entry = e; // the entry it replaces goes once its last user is done with it
    return e;
}

// An entry's keys get contexts of their own from this use on: a key used only once or twice
// (a session key) does not pay for making and freeing them.
constexpr unsigned contexts_from = 3;

const uint8_t kinds_enc[2] = {0xAA, 0x55};
const uint8_t kinds_cksum[1] = {0x99};

// The digest of the enctype's HMAC; false for CMAC (Camellia).
bool hmac_md(const EncInfo &et, Md *md) {
    switch (et.num) {
    case 16:
    case 17:
    case 18:
        *md = Md::sha1;
        return true;
    case 19:
        *md = Md::sha256;
        return true;
    case 20:
        *md = Md::sha384;
        return true;
    default:
        return false;
    }
}

// Makes sure the entry holds the derived keys wanted. Caller holds e.mu.
St fill(UsageEntry &e, const EncInfo &et, BV key, int32_t usage, UsageKeys::Want want) {
    if (want == UsageKeys::want_enc) {
        if (e.have_enc)
            return St::ok;
        uint8_t *outs[2] = {e.ke, e.ki};
        St s = et.prof->derive_kinds(et, key, usage, kinds_enc, outs);
        e.have_enc = s == St::ok;
        return s;
    }
    if (e.have_cksum)
        return St::ok;
    uint8_t *outs[1] = {e.kc};
    St s = et.prof->derive_kinds(et, key, usage, kinds_cksum, outs);
    e.have_cksum = s == St::ok;
    return s;
}

} // namespace

size_t derived_len(const EncInfo &et, uint8_t kind) noexcept {
    if (et.num == 19)
        return 16;
    if (et.num == 20)
        return kind == 0xAA ? 32 : 24;
    return et.keylength;
}

St Profile::derive_kinds(const EncInfo &et, BV key, int32_t usage, std::span<const uint8_t> kinds,
                         uint8_t *const *outs) const {
    for (size_t i = 0; i < kinds.size(); i++) {
        Bytes k;
        St s = derive_usage(et, key, usage, kinds[i], k);
        if (s != St::ok)
            return s;
        if (k.size() != derived_len(et, kinds[i]))
            return St::internal;
        std::memcpy(outs[i], k.data(), k.size());
    }
    return St::ok;
}

UsageKeys::~UsageKeys() {
    wipe(k1_, sizeof k1_);
    wipe(k2_, sizeof k2_);
}

void UsageKeys::use_local(const EncInfo &et, const uint8_t *k1, const uint8_t *k2, Want want) {
    Md md = Md::sha1;
    const bool hm = hmac_md(et, &md);
    if (want == want_enc) {
        ke_ = &scratch_cipher_.emplace(et.blk, BV(k1, derived_len(et, 0xAA)));
        BV ki(k2, derived_len(et, 0x55));
        if (hm)
            ki_ = &hmac1_.emplace(md, ki);
        else
            ki_ = &cmac1_.emplace(et.blk, ki);
    } else {
        BV kc(k1, derived_len(et, 0x99));
        if (hm)
            kc_ = &hmac2_.emplace(md, kc);
        else
            kc_ = &cmac2_.emplace(et.blk, kc);
    }
}

St UsageKeys::get(const EncInfo &et, BV key, int32_t usage, Want want) {
    entry_ = find_entry(et, key, usage);
    if (!entry_) {
        uint8_t *outs[2] = {k1_, k2_};
        St s = want == want_enc ? et.prof->derive_kinds(et, key, usage, kinds_enc, outs)
                                : et.prof->derive_kinds(et, key, usage, kinds_cksum, outs);
        if (s != St::ok)
            return s;
        use_local(et, k1_, k2_, want);
        return St::ok;
    }
    lock_ = std::unique_lock<std::mutex>(entry_->mu);
    UsageEntry &e = *entry_;
    unsigned &uses = want == want_enc ? e.enc_uses : e.cksum_uses;
    if (uses < contexts_from)
        uses++;
    St s = fill(e, et, key, usage, want);
    if (s != St::ok)
        return s;
    if (uses < contexts_from) {
        if (want == want_enc)
            use_local(et, e.ke, e.ki, want);
        else
            use_local(et, e.kc, nullptr, want);
        return St::ok;
    }
    // Used over and over: from now on with contexts of the entry's own.
    Md md = Md::sha1;
    const bool hm = hmac_md(et, &md);
    auto keyed = [&](std::unique_ptr<HmacKeyed> &slot, const uint8_t *k, uint8_t kind) -> St {
        if (!slot) {
            auto h = std::make_unique<HmacKeyed>(md, BV(k, derived_len(et, kind)));
            if (h->status() != St::ok)
                return h->status();
            slot = std::move(h);
        }
        return St::ok;
    };
    if (want == want_enc) {
        if (!e.cipher)
            e.cipher = std::make_unique<OwnedCipher>(et.blk, BV(e.ke, derived_len(et, 0xAA)));
        ke_ = e.cipher.get();
        if (hm) {
            if ((s = keyed(e.ki_mac, e.ki, 0x55)) != St::ok)
                return s;
            ki_ = e.ki_mac.get();
        } else {
            ki_ = &cmac1_.emplace(et.blk, BV(e.ki, derived_len(et, 0x55)));
        }
    } else {
        if (hm) {
            if ((s = keyed(e.kc_mac, e.kc, 0x99)) != St::ok)
                return s;
            kc_ = e.kc_mac.get();
        } else {
            kc_ = &cmac2_.emplace(et.blk, BV(e.kc, derived_len(et, 0x99)));
        }
    }
    return St::ok;
}

void keycache_set_capacity(size_t entries) {
    Cache &c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    c.capacity = entries;
    if (c.slots.size() > entries)
        c.slots.clear();
    c.slots.reserve(entries);
}

size_t keycache_capacity() noexcept { return cache().capacity; }

void keycache_clear() noexcept {
    Cache &c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    c.slots.clear();
}

St derived_key(const EncInfo &et, BV key, int32_t usage, uint8_t kind, Bytes &out) {
    std::shared_ptr<UsageEntry> e = find_entry(et, key, usage);
    if (!e)
        return et.prof->derive_usage(et, key, usage, kind, out);
    std::lock_guard<std::mutex> g(e->mu);
    const bool cksum = kind == 0x99;
    if (!cksum && kind != 0xAA && kind != 0x55)
        return St::inval;
    St s = fill(*e, et, key, usage, cksum ? UsageKeys::want_cksum : UsageKeys::want_enc);
    if (s != St::ok)
        return s;
    const uint8_t *k = cksum ? e->kc : kind == 0xAA ? e->ke : e->ki;
    out.assign(k, k + derived_len(et, kind));
    return St::ok;
}

} // namespace riv5c
