// MEMORY credential caches: a process-wide table of named caches guarded by one mutex.
#include <map>
#include <mutex>

#include "cc_backend.hpp"

namespace riv5cc {

namespace {

struct MemCache {
    bool initialized = false;
    Princ principal;
    std::vector<Cred> creds;
    void wipe() {
        creds.clear();  // WipedBytes wipe their contents
        principal = Princ{};
        initialized = false;
    }
};

std::mutex &table_mutex() {
    static std::mutex m;
    return m;
}

// Callers hold table_mutex(). The map is never freed, so it stays usable while static objects are
// destroyed at exit.
std::map<std::string, std::shared_ptr<MemCache>> &table() {
    static auto *t = new std::map<std::string, std::shared_ptr<MemCache>>;
    return *t;
}

class MemoryBackend : public Backend {
public:
    explicit MemoryBackend(std::string name) : name_(std::move(name)) {
        std::lock_guard<std::mutex> g(table_mutex());
        // Looking up a new name inserts an empty slot, so merely opening a handle registers an
        // uninitialised cache.
        auto &slot = table()[name_];
        if (!slot)
            slot = std::make_shared<MemCache>();
        cache_ = slot;
    }

    const char *type() const override { return "MEMORY"; }
    const std::string &residual() const override { return name_; }
    riv5_flags flags() const override { return flags_; }

    riv5_error_code initialize(riv5_context, const Princ &client) override {
        std::lock_guard<std::mutex> g(table_mutex());
        // Must come before the writes below: after a destroy(), cache_ may no longer be the object
        // registered under this name.
        attach();
        cache_->creds.clear();
        cache_->principal = client;
        cache_->initialized = true;
        return 0;
    }

    riv5_error_code store(riv5_context, const Cred &cred) override {
        std::lock_guard<std::mutex> g(table_mutex());
        if (!cache_->initialized)
            return RIV5_FCC_NOFILE;
        cache_->creds.push_back(cred);
        return 0;
    }

    riv5_error_code read(riv5_context, Image &out, bool creds) override {
        std::lock_guard<std::mutex> g(table_mutex());
        // Cleared before the check, so a failed read leaves an empty image. On success the caller
        // gets copies that stay valid after the mutex is released.
        out = Image{};
        if (!cache_->initialized)
            return RIV5_FCC_NOFILE;
        out.principal = cache_->principal;
        if (creds)
            out.creds = cache_->creds;
        return 0;
    }

    // drop runs with the table mutex held. The mutex is not recursive, so drop must not call into
    // any MEMORY cache.
    riv5_error_code remove_if(riv5_context, const std::function<bool(const Cred &)> &drop,
                              size_t *removed) override {
        std::lock_guard<std::mutex> g(table_mutex());
        *removed = 0;
        if (!cache_->initialized)
            return RIV5_FCC_NOFILE;
        std::vector<Cred> keep;
        for (auto &c : cache_->creds) {
            if (drop(c))
                ++*removed;
            else
                keep.push_back(std::move(c));
        }
        cache_->creds = std::move(keep);
        return 0;
    }

    riv5_error_code set_flags(riv5_context, riv5_flags flags) override {
        std::lock_guard<std::mutex> g(table_mutex());
        // Clearing RIV5_TC_OPENCLOSE needs an initialised cache, while setting it works on any.
        // The flags belong to this handle, not to the shared cache.
        if (!(flags & RIV5_TC_OPENCLOSE) && !cache_->initialized)
            return RIV5_FCC_NOFILE;
        flags_ = flags;
        return 0;
    }

    riv5_error_code destroy(riv5_context) override {
        std::lock_guard<std::mutex> g(table_mutex());
        cache_->wipe();
        auto it = table().find(name_);
        // The name may belong to a newer cache by now. If A and B share one, A destroys it and C
        // opens the name afresh, B's destroy() must leave C's entry in place.
        if (it != table().end() && it->second == cache_)
            table().erase(it);
        return 0;
    }

private:
    // A handle whose cache was destroyed starts a new one under the same name when it is
    // initialised again.
    void attach() {
        // If the name is free, the old object goes back in, so other handles still holding it see
        // the new contents; otherwise this handle joins the cache that took the name.
        auto &slot = table()[name_];
        if (!slot)
            slot = cache_;
        else
            cache_ = slot;
    }

    std::string name_;
    std::shared_ptr<MemCache> cache_;
    riv5_flags flags_ = RIV5_TC_OPENCLOSE;
};

}  // namespace

std::unique_ptr<Backend> make_memory_backend(const std::string &name) {
    return std::make_unique<MemoryBackend>(name);
}

}  // namespace riv5cc
