#include "lookaside.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "murmur3.h"

namespace {

std::span<const unsigned char> bytes_of(const riv5_data *d)
{
    if (d == nullptr || d->length == 0)
        return {};
    return {reinterpret_cast<const unsigned char *>(d->data), d->length};
}

// Each entry is this header with the request bytes after it, in one allocation, and the reply
// in a second one (two allocations of ordinary size rather than one large one). The header links
// the entry into the queue (oldest first) and into its bucket's chain (newest first).
struct Node {
    Node *older, *newer;
    Node *bucket_prev, *bucket_next;
    riv5_timestamp time;
    uint32_t bucket;
    size_t request_len, reply_len;
    unsigned char *reply_bytes;  // null while the request is being processed

    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(this + 1); }
    std::span<const unsigned char> reply() { return {reply_bytes, reply_len}; }
    size_t size() const { return kdc_lookaside_entry_overhead + request_len + reply_len; }
};

void free_node(Node *n)
{
    std::free(n->reply_bytes);
    std::free(n);
}

// Stores the reply in the entry (which has none); false when it cannot be allocated.
bool set_reply(Node *n, std::span<const unsigned char> reply)
{
    if (reply.empty())
        return true;
    n->reply_bytes = static_cast<unsigned char *>(std::malloc(reply.size()));
    if (n->reply_bytes == nullptr)
        return false;
    std::memcpy(n->reply_bytes, reply.data(), reply.size());
    n->reply_len = reply.size();
    return true;
}

Node *make_node(std::span<const unsigned char> req, std::span<const unsigned char> reply)
{
    auto *n = static_cast<Node *>(std::malloc(sizeof(Node) + req.size()));
    if (n == nullptr)
        return nullptr;
    *n = Node{};
    n->request_len = req.size();
    if (!req.empty())
        std::memcpy(n->bytes(), req.data(), req.size());
    if (!set_reply(n, reply)) {
        free_node(n);
        return nullptr;
    }
    return n;
}

class LookasideCache {
public:
    LookasideCache() { buckets_.fill(nullptr); }
    ~LookasideCache() { clear(); }
    LookasideCache(const LookasideCache &) = delete;
    LookasideCache &operator=(const LookasideCache &) = delete;

    void setup(uint32_t seed, kdc_clock_fn clock)
    {
        clear();
        seed_ = seed;
        clock_ = clock;
        generation_++;
    }

    // The bucket of the request: from the key when it was made under the current seed.
    uint32_t bucket_for(std::span<const unsigned char> req, const kdc_lookaside_key *key) const
    {
        if (key != nullptr && key->generation == generation_)
            return key->bucket;
        return bucket_of(req);
    }

    kdc_lookaside_key key_of(std::span<const unsigned char> req) const
    {
        return kdc_lookaside_key{bucket_of(req), generation_};
    }

    void clear()
    {
        while (oldest_ != nullptr) {
            Node *n = oldest_;
            oldest_ = n->newer;
            free_node(n);
        }
        newest_ = nullptr;
        buckets_.fill(nullptr);
        total_size_ = 0;
        count_ = 0;
    }

    Node *find(std::span<const unsigned char> req, const kdc_lookaside_key *key = nullptr)
    {
        for (Node *n = buckets_[bucket_for(req, key)]; n != nullptr; n = n->bucket_next) {
            if (n->request_len == req.size() &&
                (req.empty() || std::memcmp(n->bytes(), req.data(), req.size()) == 0))
                return n;
        }
        return nullptr;
    }

    void insert(riv5_context ctx, std::span<const unsigned char> req,
                std::span<const unsigned char> reply, const kdc_lookaside_key *key = nullptr)
    {
        const uint32_t bucket = bucket_for(req, key);
        const size_t new_size = kdc_lookaside_entry_overhead + req.size() + reply.size();
        riv5_timestamp now;
        if (clock_ == nullptr || clock_(ctx, &now) != 0)
            return;
        expire(now, new_size);
        Node *n = make_node(req, reply);
        if (n == nullptr)
            return;
        n->time = now;
        n->bucket = bucket;
        link(n);
    }

    // Gives the reply to the newest entry of the request, as removing that entry and inserting
    // the request with its reply would.
    void complete(riv5_context ctx, std::span<const unsigned char> req,
                  std::span<const unsigned char> reply, const kdc_lookaside_key *key)
    {
        Node *old = find(req, key);
        if (old == nullptr) {
            insert(ctx, req, reply, key);
            return;
        }
        riv5_timestamp now;
        if (clock_ == nullptr || clock_(ctx, &now) != 0) {
            discard(old);
            return;
        }
        // Out of the queue and the bucket while older entries expire, so that it is not counted
        // or expired; then back in as the newest entry, with the reply.
        unlink_queue(old);
        unlink_bucket(old);
        total_size_ -= old->size();
        count_--;
        expire(now, kdc_lookaside_entry_overhead + req.size() + reply.size());
        std::free(old->reply_bytes);
        old->reply_bytes = nullptr;
        old->reply_len = 0;
        if (!set_reply(old, reply)) {
            free_node(old);
            return;
        }
        old->time = now;
        link(old);
    }

    void discard(Node *n)
    {
        unlink_queue(n);
        unlink_bucket(n);
        total_size_ -= n->size();
        count_--;
        free_node(n);
    }

    size_t count() const { return count_; }
    size_t total_size() const { return total_size_; }

private:
    // Expires from the oldest entry until the head is young and an entry of new_size fits.
    void expire(riv5_timestamp now, size_t new_size)
    {
        while (oldest_ != nullptr) {
            const int64_t age = int64_t(now) - int64_t(oldest_->time);
            const bool young = age < kdc_lookaside_stale && age > -int64_t(kdc_lookaside_stale);
            if (young && total_size_ + new_size <= kdc_lookaside_max_size)
                break;
            discard(oldest_);
        }
    }

    // Adds a node as the newest entry and the first of its bucket.
    void link(Node *n)
    {
        n->older = newest_;
        n->newer = nullptr;
        if (newest_ != nullptr)
            newest_->newer = n;
        else
            oldest_ = n;
        newest_ = n;
        Node *&head = buckets_[n->bucket];
        n->bucket_prev = nullptr;
        n->bucket_next = head;
        if (head != nullptr)
            head->bucket_prev = n;
        head = n;
        total_size_ += n->size();
        count_++;
    }

    void unlink_queue(Node *n)
    {
        (n->older != nullptr ? n->older->newer : oldest_) = n->newer;
        (n->newer != nullptr ? n->newer->older : newest_) = n->older;
        n->older = n->newer = nullptr;
    }

    void unlink_bucket(Node *n)
    {
        (n->bucket_prev != nullptr ? n->bucket_prev->bucket_next : buckets_[n->bucket]) =
            n->bucket_next;
        if (n->bucket_next != nullptr)
            n->bucket_next->bucket_prev = n->bucket_prev;
        n->bucket_prev = n->bucket_next = nullptr;
    }

    uint32_t bucket_of(std::span<const unsigned char> req) const
    {
        return kdc::murmur3_x86_32(req, seed_) & (kdc_lookaside_buckets - 1);
    }

    std::array<Node *, kdc_lookaside_buckets> buckets_;
    Node *oldest_ = nullptr;
    Node *newest_ = nullptr;
    size_t total_size_ = 0;
    size_t count_ = 0;
    uint32_t seed_ = 0;
    uint32_t generation_ = 0;
    kdc_clock_fn clock_ = nullptr;
};

LookasideCache &cache()
{
    static LookasideCache c;
    return c;
}

}  // namespace

void kdc_lookaside_setup(uint32_t seed, kdc_clock_fn clock) { cache().setup(seed, clock); }

namespace {

int check_with(const riv5_data *request, const kdc_lookaside_key *key, riv5_data **reply_out)
{
    *reply_out = nullptr;
    Node *n = cache().find(bytes_of(request), key);
    if (n == nullptr)
        return 0;
    const std::span<const unsigned char> reply = n->reply();
    if (reply.empty())
        return 1;
    // The copy is allocated as the protocol library allocates counted data, so that the network
    // loop can release it with riv5_free_data.
    auto *copy = static_cast<riv5_data *>(std::calloc(1, sizeof(riv5_data)));
    if (copy == nullptr)
        return 0;
    copy->data = static_cast<char *>(std::malloc(reply.size()));
    if (copy->data == nullptr) {
        std::free(copy);
        return 0;
    }
    std::memcpy(copy->data, reply.data(), reply.size());
    copy->length = static_cast<unsigned int>(reply.size());
    *reply_out = copy;
    return 1;
}

}  // namespace

int kdc_check_lookaside(riv5_context, const riv5_data *request, riv5_data **reply_out)
{
    return check_with(request, nullptr, reply_out);
}

int kdc_begin_lookaside(riv5_context ctx, const riv5_data *request, riv5_data **reply_out,
                        kdc_lookaside_key *key)
{
    *key = cache().key_of(bytes_of(request));
    if (check_with(request, key, reply_out))
        return 1;
    cache().insert(ctx, bytes_of(request), {}, key);
    return 0;
}

void kdc_insert_lookaside(riv5_context ctx, const riv5_data *request, const riv5_data *reply)
{
    cache().insert(ctx, bytes_of(request), bytes_of(reply));
}

void kdc_complete_lookaside(riv5_context ctx, const riv5_data *request, const riv5_data *reply,
                            const kdc_lookaside_key *key)
{
    cache().complete(ctx, bytes_of(request), bytes_of(reply), key);
}

void kdc_remove_lookaside(riv5_context, const riv5_data *request, const kdc_lookaside_key *key)
{
    Node *n = cache().find(bytes_of(request), key);
    if (n != nullptr)
        cache().discard(n);
}

void kdc_free_lookaside(riv5_context) { cache().clear(); }

size_t kdc_lookaside_count() { return cache().count(); }
size_t kdc_lookaside_total_size() { return cache().total_size(); }
