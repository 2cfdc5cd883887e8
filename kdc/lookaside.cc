#include "lookaside.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <span>
#include <vector>


#include "murmur3.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::span<const unsigned char> bytes_of(const riv5_data *d)
{
    if (d == nullptr || d->length == 0)
        return {};
    return {reinterpret_cast<const unsigned char *>(d->data), d->length};
}

class LookasideCache {
public:
    struct Entry;
    using Queue = std::list<Entry>;
    using Bucket = std::list<Queue::iterator>;

    struct Entry {
        riv5_timestamp time = 0;
        Bytes request;
        Bytes reply;  // empty while the request is being processed
        uint32_t bucket = 0;
        Bucket::iterator in_bucket;

        size_t size() const
        {
            return kdc_lookaside_entry_overhead + request.size() + reply.size();
        }
    };

    void setup(uint32_t seed, kdc_clock_fn clock)
    {
        clear();
        seed_ = seed;
        clock_ = clock;
    }

    void clear()
    {
        for (auto &b : buckets_)
            b.clear();
        queue_.clear();
        total_size_ = 0;
    }

    Queue::iterator *find(std::span<const unsigned char> req)
    {
        Bucket &b = buckets_[bucket_of(req)];
        for (auto &it : b) {
            const Bytes &r = it->request;
            if (r.size() == req.size() && std::equal(r.begin(), r.end(), req.begin()))
                return &it;
        }
        return nullptr;
    }

    void insert(riv5_context ctx, std::span<const unsigned char> req,
                std::span<const unsigned char> reply)
    {
        const uint32_t bucket = bucket_of(req);
        const size_t new_size = kdc_lookaside_entry_overhead + req.size() + reply.size();
        riv5_timestamp now;
        if (clock_ == nullptr || clock_(ctx, &now) != 0)
            return;

        expire(now, new_size);

        try {
            Entry e;
            e.time = now;
            e.request.assign(req.begin(), req.end());
            e.reply.assign(reply.begin(), reply.end());
            e.bucket = bucket;
            queue_.push_back(std::move(e));
        } catch (const std::bad_alloc &) {
            return;
        }
        auto qit = std::prev(queue_.end());
        try {
            buckets_[bucket].push_front(qit);
        } catch (const std::bad_alloc &) {
            queue_.pop_back();
            return;
        }
        qit->in_bucket = buckets_[bucket].begin();
        total_size_ += qit->size();
    }

    // Gives the reply to the newest entry of the request, as removing that entry and inserting
    // the request with its reply would, without copying the request again.
    void complete(riv5_context ctx, std::span<const unsigned char> req,
                  std::span<const unsigned char> reply)
    {
        Queue::iterator *found = find(req);
        if (found == nullptr) {
            insert(ctx, req, reply);
            return;
        }
        const Queue::iterator it = *found;
        riv5_timestamp now;
        if (clock_ == nullptr || clock_(ctx, &now) != 0) {
            discard(it);
            return;
        }
        // Out of the queue while older entries expire, so that it is not counted or expired.
        total_size_ -= it->size();
        Queue held;
        held.splice(held.begin(), queue_, it);
        expire(now, kdc_lookaside_entry_overhead + req.size() + reply.size());
        Bucket &bucket = buckets_[it->bucket];
        try {
            it->reply.assign(reply.begin(), reply.end());
        } catch (const std::bad_alloc &) {
            bucket.erase(it->in_bucket);
            return;
        }
        it->time = now;
        queue_.splice(queue_.end(), held, it);
        bucket.splice(bucket.begin(), bucket, it->in_bucket);
        total_size_ += it->size();
    }

    void discard(Queue::iterator it)
    {
        total_size_ -= it->size();
        buckets_[it->bucket].erase(it->in_bucket);
        queue_.erase(it);
    }

    size_t count() const { return queue_.size(); }
    size_t total_size() const { return total_size_; }

private:
    // Expires from the oldest entry until the head is young and an entry of new_size fits.
    void expire(riv5_timestamp now, size_t new_size)
    {
        while (!queue_.empty()) {
            const Entry &oldest = queue_.front();
            const int64_t age = int64_t(now) - int64_t(oldest.time);
            const bool young = age < kdc_lookaside_stale && age > -int64_t(kdc_lookaside_stale);
            if (young && total_size_ + new_size <= kdc_lookaside_max_size)
                break;
            discard(queue_.begin());
        }
    }

    uint32_t bucket_of(std::span<const unsigned char> req) const
    {
        return kdc::murmur3_x86_32(req, seed_) & (kdc_lookaside_buckets - 1);
    }

    std::array<Bucket, kdc_lookaside_buckets> buckets_;
    Queue queue_;
    size_t total_size_ = 0;
    uint32_t seed_ = 0;
    kdc_clock_fn clock_ = nullptr;
};

LookasideCache &cache()
{
    static LookasideCache c;
    return c;
}

}  // namespace

void kdc_lookaside_setup(uint32_t seed, kdc_clock_fn clock) { cache().setup(seed, clock); }

int kdc_check_lookaside(riv5_context ctx, const riv5_data *request, riv5_data **reply_out)
{
    *reply_out = nullptr;
    auto *it = cache().find(bytes_of(request));
    if (it == nullptr)
        return 0;
    const Bytes &reply = (*it)->reply;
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

void kdc_insert_lookaside(riv5_context ctx, const riv5_data *request, const riv5_data *reply)
{
    cache().insert(ctx, bytes_of(request), bytes_of(reply));
}

void kdc_complete_lookaside(riv5_context ctx, const riv5_data *request, const riv5_data *reply)
{
    cache().complete(ctx, bytes_of(request), bytes_of(reply));
}

void kdc_remove_lookaside(riv5_context, const riv5_data *request)
{
    auto *it = cache().find(bytes_of(request));
    if (it != nullptr)
        cache().discard(*it);
}

void kdc_free_lookaside(riv5_context) { cache().clear(); }

size_t kdc_lookaside_count() { return cache().count(); }
size_t kdc_lookaside_total_size() { return cache().total_size(); }
