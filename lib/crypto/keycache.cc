// Process-wide cache of derived keys (Ke, Ki, Kc per base key and usage). Off by default: a program
// that derives the same keys over and over (the KDC with its ticket-granting key) turns it on with
// riv5int_c_set_derived_key_cache. Entries are compared on the full base key and zeroed on
// eviction.
#include "etypes.h"

#include <mutex>

namespace riv5c {

namespace {

struct Entry {
    int32_t enctype = 0;
    int32_t usage = 0;
    uint8_t kind = 0;
    uint64_t used = 0;
    Bytes base;
    Bytes derived;
};

struct Cache {
    std::mutex mu;
    size_t capacity = 0;
    uint64_t tick = 0;
    std::vector<Entry> entries;
};

Cache &cache() {
    static Cache c;
    return c;
}

} // namespace

void keycache_set_capacity(size_t entries) {
    Cache &c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    c.capacity = entries;
    if (c.entries.size() > entries)
        c.entries.clear();
    c.entries.reserve(entries);
}

size_t keycache_capacity() noexcept { return cache().capacity; }

void keycache_clear() noexcept {
    Cache &c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    c.entries.clear();
}

St derived_key(const EncInfo &et, BV key, int32_t usage, uint8_t kind, Bytes &out) {
    Cache &c = cache();
    std::unique_lock<std::mutex> g(c.mu);
    if (c.capacity == 0) {
        g.unlock();
        return et.prof->derive_usage(et, key, usage, kind, out);
    }
    for (Entry &e : c.entries) {
        if (e.enctype == et.num && e.usage == usage && e.kind == kind && ct_equal(bv(e.base), key)) {
            e.used = ++c.tick;
            out = e.derived;
            return St::ok;
        }
    }
    g.unlock();
    St s = et.prof->derive_usage(et, key, usage, kind, out);
    if (s != St::ok)
        return s;
    g.lock();
    if (c.capacity == 0)
        return St::ok;
    Entry *slot = nullptr;
    if (c.entries.size() < c.capacity) {
        slot = &c.entries.emplace_back();
    } else {
        slot = &c.entries[0];
        for (Entry &e : c.entries)
            if (e.used < slot->used)
                slot = &e;
    }
    slot->enctype = et.num;
    slot->usage = usage;
    slot->kind = kind;
    slot->used = ++c.tick;
    slot->base.assign(key.begin(), key.end());
    slot->derived = out;
    return St::ok;
}

} // namespace riv5c
