// Shared decoded entries: the shelf of kept entries and the registry of holders that
// riv5_db_free_principal consults.
#include "entry_shelf.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>

#include <riv5int/support.h>

namespace kdb {

namespace {

struct Holders {
    size_t count = 0;
    bool shelved = false;
};

// Every shared entry with its holders. The count lets riv5_db_free_principal skip the lock
// in programs that share no entry.
std::mutex registry_mu;
std::unordered_map<riv5_db_entry *, Holders> &registry()
{
    static auto *r = new std::unordered_map<riv5_db_entry *, Holders>;
    return *r;
}
std::atomic<size_t> shared_count{0};

void free_now(riv5_db_entry *e)
{
    riv5_dbe_free_contents(nullptr, e);
    free(e);
}

uint64_t name_hash(std::string_view name)
{
    return std::hash<std::string_view>{}(name) | 1;
}

bool same(const std::vector<uint8_t> &kept, std::span<const uint8_t> bytes)
{
    return kept.size() == bytes.size() &&
           (bytes.empty() || std::memcmp(kept.data(), bytes.data(), bytes.size()) == 0);
}

}  // namespace

riv5_db_entry *EntryShelf::take(std::string_view name, std::span<const uint8_t> rec,
                                std::span<const uint8_t> lock)
{
    if (slots_.empty())
        return nullptr;
    const uint64_t h = name_hash(name);
    for (Slot &s : slots_) {
        if (s.hash != h || s.name != name)
            continue;
        if (!same(s.rec, rec) || !same(s.lock, lock))
            return nullptr;  // the record changed: decoded afresh, and offered again
        std::lock_guard<std::mutex> g(registry_mu);
        auto it = registry().find(s.entry);
        if (it == registry().end())
            return nullptr;
        it->second.count++;
        s.used = ++clock_;
        return s.entry;
    }
    return nullptr;
}

void EntryShelf::offer(std::string_view name, std::span<const uint8_t> rec,
                       std::span<const uint8_t> lock, bool always, riv5_db_entry *entry) noexcept
{
    if (entry == nullptr)
        return;
    try {
        // Everything that may fail comes before the entry is registered (the room first: the
        // slots never move afterwards).
        if (slots_.capacity() < max_slots)
            slots_.reserve(max_slots);
        const uint64_t h = name_hash(name);
        uint64_t &ghost = ghosts_[h % ghost_size];
        Slot *old = nullptr;
        for (Slot &s : slots_) {
            if (s.hash == h && s.name == name)
                old = &s;
        }
        if (!always && old == nullptr && ghost != h) {
            ghost = h;  // asked for once: kept if asked for again soon
            return;
        }
        Slot fresh;
        fresh.hash = h;
        fresh.name.assign(name);
        fresh.rec.assign(rec.begin(), rec.end());
        fresh.lock.assign(lock.begin(), lock.end());
        fresh.entry = entry;
        fresh.used = ++clock_;
        {
            std::lock_guard<std::mutex> g(registry_mu);
            registry().emplace(entry, Holders{1, true});
        }
        shared_count.fetch_add(1, std::memory_order_relaxed);
        if (old == nullptr && slots_.size() < max_slots) {
            slots_.push_back(std::move(fresh));  // within the reserved room: no throw
            return;
        }
        Slot *victim = old;
        if (victim == nullptr) {
            victim = &slots_[0];
            for (Slot &s : slots_) {
                if (s.used < victim->used)
                    victim = &s;
            }
        }
        drop(*victim);
        *victim = std::move(fresh);
    } catch (...) {
        // Not kept (nothing was registered): the entry stays the caller's own.
    }
}

void EntryShelf::drop(Slot &s) noexcept
{
    // The record holds the keys as stored.
    if (!s.rec.empty())
        riv5int_zap(s.rec.data(), s.rec.size());
    riv5_db_entry *e = s.entry;
    s.entry = nullptr;
    if (e == nullptr)
        return;
    bool free_it = false;
    {
        std::lock_guard<std::mutex> g(registry_mu);
        auto it = registry().find(e);
        if (it != registry().end()) {
            it->second.shelved = false;
            if (it->second.count == 0) {
                registry().erase(it);
                free_it = true;
            }
        }
    }
    if (free_it) {
        shared_count.fetch_sub(1, std::memory_order_relaxed);
        free_now(e);
    }
}

void EntryShelf::clear() noexcept
{
    for (Slot &s : slots_)
        drop(s);
    slots_.clear();
    ghosts_.fill(0);
}

bool release_shared_entry(riv5_db_entry *entry) noexcept
{
    if (shared_count.load(std::memory_order_relaxed) == 0)
        return false;
    bool free_it = false;
    {
        std::lock_guard<std::mutex> g(registry_mu);
        auto it = registry().find(entry);
        if (it == registry().end())
            return false;
        if (it->second.count > 0)
            it->second.count--;
        if (it->second.count == 0 && !it->second.shelved) {
            registry().erase(it);
            free_it = true;
        }
    }
    if (free_it) {
        shared_count.fetch_sub(1, std::memory_order_relaxed);
        free_now(entry);
    }
    return true;
}

}  // namespace kdb
