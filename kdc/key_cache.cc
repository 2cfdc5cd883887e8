// Decrypted keys of ticket-granting principals, kept in the realm record so that the master key
// is not applied to the same key data on every request. A principal's keys are held together
// with a copy of the entry's key data as stored; when the entry fetched for a request carries
// other key data (a new key version, a changed key), every key held for that principal is
// zeroed and dropped before anything is decrypted again.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <riv5int/support.h>

#include "kdc_util.h"

namespace {

// At most this many principals are held per realm (the local ticket-granting principal and a
// few cross-realm ones); the least recently used one goes first.
constexpr size_t max_principals = 8;
// Entries with more key data than this are not held.
constexpr int max_key_data = 32;

// One key data of the entry as stored (under the master key), and its decryption once made.
struct Slot {
    riv5_ui_2 kvno = 0;
    riv5_int16 enctype = 0;
    std::vector<unsigned char> sealed;
    riv5_keyblock key{};  // contents null until decrypted

    Slot() = default;
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;
    // The decrypted key has one owner: a move leaves none behind.
    Slot(Slot &&o) noexcept
        : kvno(o.kvno), enctype(o.enctype), sealed(std::move(o.sealed)), key(o.key)
    {
        o.key = riv5_keyblock{};
    }
    Slot &operator=(Slot &&o) noexcept
    {
        if (this != &o) {
            zap_key();
            kvno = o.kvno;
            enctype = o.enctype;
            sealed = std::move(o.sealed);
            key = o.key;
            o.key = riv5_keyblock{};
        }
        return *this;
    }
    ~Slot() { zap_key(); }

    void zap_key()
    {
        if (key.contents != nullptr) {
            riv5int_zap(key.contents, key.length);
            std::free(key.contents);
        }
        key = riv5_keyblock{};
    }

    bool same_as(const riv5_key_data &kd) const
    {
        return kd.key_data_kvno == kvno && kd.key_data_type[0] == enctype &&
               kd.key_data_length[0] == sealed.size() &&
               (sealed.empty() ||
                std::memcmp(kd.key_data_contents[0], sealed.data(), sealed.size()) == 0);
    }
};

void zap_slot(Slot &s)
{
    s.zap_key();
    if (!s.sealed.empty())
        riv5int_zap(s.sealed.data(), s.sealed.size());
}

struct Held {
    riv5_principal princ = nullptr;
    std::vector<Slot> slots;  // parallel to the entry's key data
    uint64_t used = 0;

    bool same_keys(const riv5_db_entry &e) const
    {
        if (size_t(e.n_key_data) != slots.size())
            return false;
        for (size_t i = 0; i < slots.size(); i++) {
            if (!slots[i].same_as(e.key_data[i]))
                return false;
        }
        return true;
    }
};

void zap_keys(Held &h)
{
    for (Slot &s : h.slots)
        zap_slot(s);
    h.slots.clear();
}

void release(riv5_context ctx, Held &h)
{
    zap_keys(h);
    riv5_free_principal(ctx, h.princ);
    h.princ = nullptr;
}

// Copies the entry's key data as stored into the record's slots.
void take_snapshot(Held &h, const riv5_db_entry &e)
{
    zap_keys(h);
    h.slots.resize(size_t(e.n_key_data));
    for (int i = 0; i < e.n_key_data; i++) {
        const riv5_key_data &kd = e.key_data[i];
        Slot &s = h.slots[size_t(i)];
        s.kvno = kd.key_data_kvno;
        s.enctype = kd.key_data_type[0];
        if (kd.key_data_length[0] > 0 && kd.key_data_contents[0] != nullptr)
            s.sealed.assign(kd.key_data_contents[0],
                            kd.key_data_contents[0] + kd.key_data_length[0]);
    }
}

}  // namespace

struct kdc_key_cache {
    std::vector<Held> held;
    uint64_t clock = 0;
};

namespace {

riv5_error_code plain_decrypt(riv5_context ctx, const riv5_key_data *kd, riv5_keyblock *out)
{
    return riv5_dbe_decrypt_key_data(ctx, nullptr, kd, out, nullptr);
}

// The record for the entry's principal, its slots matching the entry's key data; null when no
// record could be made for it.
Held *held_for(riv5_context ctx, kdc_key_cache &cache, const riv5_db_entry &entry)
{
    for (Held &h : cache.held) {
        if (!riv5_principal_compare(ctx, h.princ, entry.princ))
            continue;
        if (!h.same_keys(entry))
            take_snapshot(h, entry);
        return &h;
    }
    size_t at = cache.held.size();
    if (at < max_principals) {
        cache.held.emplace_back();
    } else {
        at = 0;
        for (size_t i = 1; i < cache.held.size(); i++) {
            if (cache.held[i].used < cache.held[at].used)
                at = i;
        }
        release(ctx, cache.held[at]);
    }
    Held &h = cache.held[at];
    if (riv5_copy_principal(ctx, entry.princ, &h.princ) != 0) {
        cache.held.erase(cache.held.begin() + std::ptrdiff_t(at));
        return nullptr;
    }
    take_snapshot(h, entry);
    return &h;
}

}  // namespace

riv5_error_code kdc_decrypt_entry_key(realm_data *realm, const riv5_db_entry *entry,
                                      const riv5_key_data *kd, riv5_keyblock *out)
{
    riv5_context ctx = realm->realm_context;
    *out = riv5_keyblock{};
    if (entry == nullptr || entry->princ == nullptr || !riv5_is_tgs_principal(entry->princ) ||
        entry->n_key_data <= 0 || entry->n_key_data > max_key_data || kd < entry->key_data ||
        kd >= entry->key_data + entry->n_key_data)
        return plain_decrypt(ctx, kd, out);
    try {
        if (realm->realm_key_cache == nullptr)
            realm->realm_key_cache = new kdc_key_cache;
        kdc_key_cache &cache = *realm->realm_key_cache;
        Held *h = held_for(ctx, cache, *entry);
        if (h == nullptr)
            return plain_decrypt(ctx, kd, out);
        h->used = ++cache.clock;
        Slot &s = h->slots[size_t(kd - entry->key_data)];
        if (s.key.contents == nullptr) {
            riv5_keyblock fresh{};
            riv5_error_code ret = plain_decrypt(ctx, kd, &fresh);
            if (ret != 0)
                return ret;
            s.key = fresh;
        }
        return riv5_copy_keyblock_contents(ctx, &s.key, out);
    } catch (const std::bad_alloc &) {
        kdc_drop_key_cache(realm);
        return plain_decrypt(ctx, kd, out);
    }
}

void kdc_drop_key_cache(realm_data *realm)
{
    if (realm == nullptr || realm->realm_key_cache == nullptr)
        return;
    for (Held &h : realm->realm_key_cache->held)
        release(realm->realm_context, h);
    delete realm->realm_key_cache;
    realm->realm_key_cache = nullptr;
}

size_t kdc_key_cache_count(const realm_data *realm)
{
    if (realm == nullptr || realm->realm_key_cache == nullptr)
        return 0;
    size_t n = 0;
    for (const Held &h : realm->realm_key_cache->held) {
        for (const Slot &s : h.slots) {
            if (s.key.contents != nullptr)
                n++;
        }
    }
    return n;
}
