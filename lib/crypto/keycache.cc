// Process-wide cache of derived keys (Ke, Ki, Kc per base key and usage). Off by default: a program
// that derives the same keys over and over (the KDC with its ticket-granting key) turns it on with
// riv5int_c_set_derived_key_cache. Entries are compared on the full base key and zeroed on
// eviction.
//
// An entry also keeps, once its keys are used a third time, a cipher context keyed with Ke and
// the HMAC states of Ki and Kc, so that keys used again and again skip the key schedules. Keys
// used only once or twice (fresh session keys) never pay for contexts of their own: they run in
// this thread's contexts. Contexts take about 2 KiB an entry, derived keys a few hundred bytes:
// at most 512 entries hold contexts at a time, so that a large cache (a KDC keeping the derived
// keys of all its users) stays small; the others keep their derived keys only.
#include "etypes.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace riv5c {

namespace {

constexpr size_t max_entries_with_contexts = 512;
std::atomic<size_t> entries_with_contexts{0};

} // namespace

struct UsageEntry {
    std::mutex mu; // held by the UsageKeys using the entry's keys and contexts
    bool have_enc = false, have_cksum = false;
    unsigned enc_uses = 0, cksum_uses = 0; // through UsageKeys, counted up to contexts_from
    uint8_t ke[max_derived_len] = {}, ki[max_derived_len] = {}, kc[max_derived_len] = {};
    std::unique_ptr<OwnedCipher> cipher; // Ke
    std::unique_ptr<Mac> ki_mac, kc_mac; // HmacKeyed, or CmacKeyed for Camellia
    bool holds_contexts = false;         // counted in entries_with_contexts

    UsageEntry() = default;
    UsageEntry(const UsageEntry &) = delete;
    UsageEntry &operator=(const UsageEntry &) = delete;
    ~UsageEntry() {
        if (holds_contexts)
            entries_with_contexts.fetch_sub(1, std::memory_order_relaxed);
        wipe(ke, sizeof ke);
        wipe(ki, sizeof ki);
        wipe(kc, sizeof kc);
    }
};

namespace {

// A cache slot: the base key, usage and enctype an entry belongs to, its place in a hash
// bucket's chain and in the least-recently-used order (slot numbers, -1 for none).
struct Slot {
    int32_t enctype = 0;
    int32_t usage = 0;
    uint64_t hash = 0;
    int32_t chain = -1;
    int32_t newer = -1, older = -1;
    size_t base_len = 0;
    uint8_t base[max_derived_len] = {};
    std::shared_ptr<UsageEntry> entry;

    Slot() = default;
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;
    Slot(Slot &&o) noexcept
        : enctype(o.enctype), usage(o.usage), hash(o.hash), chain(o.chain), newer(o.newer), older(o.older),
          base_len(o.base_len), entry(std::move(o.entry)) {
        std::memcpy(base, o.base, sizeof base);
        wipe(o.base, sizeof o.base);
        o.hash = 0;
    }
    ~Slot() {
        wipe(base, sizeof base);
        wipe(&hash, sizeof hash);
    }
};

// Slots found through a hash table (a keyed hash of enctype, usage and base key, its seed
// random per process), evicted least recently used first. The slots never move once made:
// the vector is reserved to the capacity.
struct Cache {
    std::mutex mu;
    size_t capacity = 0;
    std::vector<Slot> slots;
    std::vector<int32_t> buckets; // a power of two of them, at least twice the capacity
    int32_t newest = -1, oldest = -1;
    uint64_t seed = 0;
    bool seeded = false;

    void reset(size_t cap) {
        slots.clear();
        capacity = cap;
        size_t nb = 16;
        while (nb < 2 * cap)
            nb *= 2;
        buckets.assign(cap != 0 ? nb : 0, -1);
        slots.reserve(cap);
        newest = oldest = -1;
    }
    int32_t &bucket(uint64_t h) { return buckets[size_t(h) & (buckets.size() - 1)]; }

    void unlink_lru(int32_t i) {
        Slot &s = slots[size_t(i)];
        if (s.newer != -1)
            slots[size_t(s.newer)].older = s.older;
        else
            newest = s.older;
        if (s.older != -1)
            slots[size_t(s.older)].newer = s.newer;
        else
            oldest = s.newer;
        s.newer = s.older = -1;
    }
    void push_newest(int32_t i) {
        Slot &s = slots[size_t(i)];
        s.newer = -1;
        s.older = newest;
        if (newest != -1)
            slots[size_t(newest)].newer = i;
        newest = i;
        if (oldest == -1)
            oldest = i;
    }
    void unlink_bucket(int32_t i) {
        int32_t *p = &bucket(slots[size_t(i)].hash);
        while (*p != -1 && *p != i)
            p = &slots[size_t(*p)].chain;
        if (*p == i)
            *p = slots[size_t(i)].chain;
        slots[size_t(i)].chain = -1;
    }
};

Cache &cache() {
    static Cache c;
    return c;
}

// Constant-time comparison of a slot's base key with a key.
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

uint64_t mix(uint64_t h, uint64_t w) noexcept {
    h ^= w;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 31);
}

uint64_t slot_hash(uint64_t seed, int32_t enctype, int32_t usage, BV key) noexcept {
    uint64_t h = mix(seed, uint64_t(uint32_t(enctype)) << 32 | uint32_t(usage));
    size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, key.data() + i, 8);
        h = mix(h, w);
    }
    uint64_t rest = key.size();
    for (; i < key.size(); i++)
        rest = rest << 8 | key[i];
    return mix(h, rest);
}

// The entry for the base key and usage, made when missing; null when the cache is off.
std::shared_ptr<UsageEntry> find_entry(const EncInfo &et, BV key, int32_t usage) {
    if (key.size() > max_derived_len)
        return nullptr;
    Cache &c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    if (c.capacity == 0)
        return nullptr;
    if (!c.seeded) {
        uint8_t sb[8];
        if (random_bytes(sb, sizeof sb) == St::ok)
            std::memcpy(&c.seed, sb, sizeof sb);
        wipe(sb, sizeof sb);
        c.seeded = true;
    }
    const uint64_t h = slot_hash(c.seed, et.num, usage, key);
    for (int32_t i = c.bucket(h); i != -1; i = c.slots[size_t(i)].chain) {
        Slot &s = c.slots[size_t(i)];
        if (s.hash == h && s.enctype == et.num && s.usage == usage && same_key(s, key)) {
            if (c.newest != i) {
                c.unlink_lru(i);
                c.push_newest(i);
            }
            return s.entry;
        }
    }
    auto e = std::make_shared<UsageEntry>();
    int32_t i;
    if (c.slots.size() < c.capacity) {
        i = int32_t(c.slots.size());
        c.slots.emplace_back();
    } else {
        i = c.oldest;
        c.unlink_lru(i);
        c.unlink_bucket(i);
    }
    Slot &slot = c.slots[size_t(i)];
    slot.enctype = et.num;
    slot.usage = usage;
    slot.hash = h;
    wipe(slot.base, sizeof slot.base);
    std::memcpy(slot.base, key.data(), key.size());
    slot.base_len = key.size();
    slot.entry = e; // the entry it replaces goes once its last user is done with it
    slot.chain = c.bucket(h);
    c.bucket(h) = i;
    c.push_newest(i);
    return e;
}

// An entry's keys get contexts of their own from this use on: a key used only once or twice
// (a session key) does not pay for making and freeing them.
constexpr unsigned contexts_from = 3;

const uint8_t kinds_enc[2] = {0xAA, 0x55};
const uint8_t kinds_cksum[1] = {0x99};

// Whether the entry may hold contexts of its own: it does already, or one of the places for
// them is free. Caller holds e.mu.
bool claim_contexts(UsageEntry &e) {
    if (e.holds_contexts)
        return true;
    size_t n = entries_with_contexts.load(std::memory_order_relaxed);
    while (n < max_entries_with_contexts) {
        if (entries_with_contexts.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
            e.holds_contexts = true;
            return true;
        }
    }
    return false;
}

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
    if (uses < contexts_from || !claim_contexts(e)) {
        if (want == want_enc)
            use_local(et, e.ke, e.ki, want);
        else
            use_local(et, e.kc, nullptr, want);
        return St::ok;
    }
    // Used over and over: from now on with contexts of the entry's own.
    Md md = Md::sha1;
    const bool hm = hmac_md(et, &md);
    auto keyed = [&](std::unique_ptr<Mac> &slot, const uint8_t *k, uint8_t kind) -> St {
        if (slot)
            return St::ok;
        BV kb(k, derived_len(et, kind));
        if (hm) {
            auto h = std::make_unique<HmacKeyed>(md, kb);
            if (h->status() != St::ok)
                return h->status();
            slot = std::move(h);
        } else {
            auto c = std::make_unique<CmacKeyed>(et.blk, kb);
            if (c->status() != St::ok)
                return c->status();
            slot = std::move(c);
        }
        return St::ok;
    };
    if (want == want_enc) {
        if (!e.cipher)
            e.cipher = std::make_unique<OwnedCipher>(et.blk, BV(e.ke, derived_len(et, 0xAA)));
        ke_ = e.cipher.get();
        if ((s = keyed(e.ki_mac, e.ki, 0x55)) != St::ok)
            return s;
        ki_ = e.ki_mac.get();
    } else {
        if ((s = keyed(e.kc_mac, e.kc, 0x99)) != St::ok)
            return s;
        kc_ = e.kc_mac.get();
    }
    return St::ok;
}

bool keycache_set_capacity(size_t entries) {
    if (entries > size_t(INT32_MAX) / 4)
        return false;
    Cache &c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    c.reset(entries);
    return true;
}

size_t keycache_capacity() noexcept { return cache().capacity; }

size_t keycache_entries_with_contexts() noexcept {
    return entries_with_contexts.load(std::memory_order_relaxed);
}

bool keycache_holds(int32_t enctype, BV key, int32_t usage) {
    Cache &c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    for (const Slot &s : c.slots)
        if (s.entry && s.enctype == enctype && s.usage == usage && same_key(s, key))
            return true;
    return false;
}

void keycache_clear() noexcept {
    Cache &c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    c.slots.clear();
    std::fill(c.buckets.begin(), c.buckets.end(), -1);
    c.newest = c.oldest = -1;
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
