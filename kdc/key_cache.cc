// Keys unwrapped from the database, kept per realm so that the master key is not applied to the
// same stored key again and again. A key is found by its enctype and its stored bytes (the key
// as the database keeps it, encrypted under the master key): a changed key has other stored
// bytes, so it is a miss by construction and is decrypted afresh, even at the same key version.
// The cache is bounded; the least recently used key goes first and is zeroed as it goes, as is
// every key on SIGHUP and when the realm is released.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <riv5int/support.h>

#include "kdc_util.h"

namespace {

// Stored keys longer than this are decrypted every time (no enctype's key comes near it).
constexpr size_t max_stored = 256;

// One unwrapped key and what it was unwrapped from: the enctype (two bytes, big-endian) and the
// stored bytes.
struct Node {
    std::vector<unsigned char> stored;
    riv5_keyblock key{};

    Node() = default;
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    ~Node()
    {
        if (key.contents != nullptr) {
            riv5int_zap(key.contents, key.length);
            std::free(key.contents);
        }
        if (!stored.empty())
            riv5int_zap(stored.data(), stored.size());
    }
    std::string_view name() const
    {
        return {reinterpret_cast<const char *>(stored.data()), stored.size()};
    }
};

// The lookup name of a key data: enctype and stored bytes, in buf; empty when not held.
std::string_view name_of(const riv5_key_data &kd, unsigned char (&buf)[max_stored + 2])
{
    size_t len = kd.key_data_length[0];
    if (len == 0 || len > max_stored || kd.key_data_contents[0] == nullptr)
        return {};
    auto type = static_cast<uint16_t>(kd.key_data_type[0]);
    buf[0] = static_cast<unsigned char>(type >> 8);
    buf[1] = static_cast<unsigned char>(type & 0xff);
    std::memcpy(buf + 2, kd.key_data_contents[0], len);
    return {reinterpret_cast<const char *>(buf), len + 2};
}

}  // namespace

struct kdc_key_cache {
    // Most recently used first; the index names point into the nodes.
    std::list<Node> lru;
    std::unordered_map<std::string_view, std::list<Node>::iterator> index;
    size_t limit = kdc_key_cache_default_size;
};

namespace {

riv5_error_code plain_decrypt(riv5_context ctx, const riv5_key_data *kd, riv5_keyblock *out)
{
    return riv5_dbe_decrypt_key_data(ctx, nullptr, kd, out, nullptr);
}

void evict_oldest(kdc_key_cache &cache)
{
    auto last = std::prev(cache.lru.end());
    cache.index.erase(last->name());
    cache.lru.erase(last);  // the node zeroes its key
}

riv5_error_code cached_decrypt(realm_data *realm, const riv5_key_data *kd, riv5_keyblock *out)
{
    riv5_context ctx = realm->realm_context;
    unsigned char buf[max_stored + 2];
    std::string_view name = name_of(*kd, buf);
    riv5_error_code ret;
    if (name.empty()) {
        ret = plain_decrypt(ctx, kd, out);
        riv5int_zap(buf, sizeof(buf));
        return ret;
    }
    try {
        if (realm->realm_key_cache == nullptr)
            realm->realm_key_cache = new kdc_key_cache;
        kdc_key_cache &cache = *realm->realm_key_cache;
        auto found = cache.index.find(name);
        if (found != cache.index.end()) {
            cache.lru.splice(cache.lru.begin(), cache.lru, found->second);
            riv5int_zap(buf, sizeof(buf));
            return riv5_copy_keyblock_contents(ctx, &found->second->key, out);
        }
        riv5_keyblock fresh{};
        ret = plain_decrypt(ctx, kd, &fresh);
        if (ret != 0) {
            riv5int_zap(buf, sizeof(buf));
            return ret;
        }
        if (cache.limit == 0) {
            *out = fresh;
            riv5int_zap(buf, sizeof(buf));
            return 0;
        }
        while (cache.lru.size() >= cache.limit)
            evict_oldest(cache);
        cache.lru.emplace_front();
        Node &node = cache.lru.front();
        node.key = fresh;  // owned by the node from here on
        node.stored.assign(buf, buf + name.size());
        riv5int_zap(buf, sizeof(buf));
        try {
            cache.index.emplace(node.name(), cache.lru.begin());
        } catch (const std::bad_alloc &) {
            cache.lru.pop_front();
            throw;
        }
        return riv5_copy_keyblock_contents(ctx, &node.key, out);
    } catch (const std::bad_alloc &) {
        riv5int_zap(buf, sizeof(buf));
        kdc_drop_key_cache(realm);
        return plain_decrypt(ctx, kd, out);
    }
}

}  // namespace

riv5_error_code kdc_decrypt_entry_key(realm_data *realm, const riv5_db_entry *entry,
                                      const riv5_key_data *kd, riv5_keyblock *out)
{
    *out = riv5_keyblock{};
    if (kd == nullptr)
        return EINVAL;
    // Key data that is not the entry's own is decrypted as it is.
    if (realm == nullptr || entry == nullptr || entry->n_key_data <= 0 || kd < entry->key_data ||
        kd >= entry->key_data + entry->n_key_data)
        return plain_decrypt(realm != nullptr ? realm->realm_context : nullptr, kd, out);
    return cached_decrypt(realm, kd, out);
}

riv5_error_code kdc_decrypt_key(riv5_context ctx, const riv5_key_data *kd, riv5_keyblock *out)
{
    *out = riv5_keyblock{};
    if (kd == nullptr)
        return EINVAL;
    for (int i = 0; i < shandle.kdc_numrealms; i++) {
        realm_data *r = shandle.kdc_realmlist[i];
        if (r != nullptr && r->realm_context == ctx)
            return cached_decrypt(r, kd, out);
    }
    return plain_decrypt(ctx, kd, out);
}

void kdc_set_key_cache_size(realm_data *realm, size_t entries)
{
    try {
        if (realm->realm_key_cache == nullptr)
            realm->realm_key_cache = new kdc_key_cache;
        kdc_key_cache &cache = *realm->realm_key_cache;
        cache.limit = entries;
        while (cache.lru.size() > cache.limit)
            evict_oldest(cache);
    } catch (const std::bad_alloc &) {
    }
}

void kdc_drop_key_cache(realm_data *realm)
{
    if (realm == nullptr || realm->realm_key_cache == nullptr)
        return;
    delete realm->realm_key_cache;  // every node zeroes its key
    realm->realm_key_cache = nullptr;
}

size_t kdc_key_cache_count(const realm_data *realm)
{
    if (realm == nullptr || realm->realm_key_cache == nullptr)
        return 0;
    return realm->realm_key_cache->lru.size();
}
