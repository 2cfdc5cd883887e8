// Random numbers: OpenSSL's default generator, seeded by OpenSSL from the operating system and
// reseeded after fork. Bytes handed in are only mixed into it, never used as its whole seed.
//
// Every RAND_add makes OpenSSL reseed its generators, which costs far more than the few bytes
// of timing a server hands in per request are worth. Small inputs therefore wait in a pool and
// go to RAND_add together once the pool holds entropy_pool_flush bytes; large inputs, and the
// pool with them, go at once, and so does the pool when fresh operating-system entropy is asked
// for and before the process forks (so that a child's generator has taken it in too).
#include "api.h"
#include "entropy.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <mutex>

namespace riv5c {

namespace {

struct EntropyPool {
    std::mutex mu;
    uint8_t bytes[entropy_pool_flush + entropy_direct_min] = {};
    size_t used = 0;

    // Hands the pooled bytes to OpenSSL and clears the pool. Caller holds mu.
    void flush_locked() noexcept {
        if (used != 0)
            RAND_add(bytes, int(used), 0.0);
        wipe(bytes, used);
        used = 0;
    }
};

EntropyPool &pool() noexcept {
    static EntropyPool p;
    return p;
}

// The pool is handed over before a fork, so the child starts with an empty one and nothing goes
// in twice; the lock is held across the fork so that the child never inherits it locked.
void fork_prepare() noexcept {
    EntropyPool &p = pool();
    p.mu.lock();
    p.flush_locked();
}
void fork_parent() noexcept { pool().mu.unlock(); }
void fork_child() noexcept {
    EntropyPool &p = pool();
    wipe(p.bytes, p.used);
    p.used = 0;
    p.mu.unlock();
}

EntropyPool &pool_for_use() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
    return pool();
}

} // namespace

void entropy_add(BV in) {
    EntropyPool &p = pool_for_use();
    std::lock_guard<std::mutex> g(p.mu);
    if (in.size() >= entropy_direct_min) {
        p.flush_locked();
        RAND_add(in.data(), int(in.size()), 0.0);
        return;
    }
    // used < entropy_pool_flush and in.size() < entropy_direct_min: the bytes fit.
    std::memcpy(p.bytes + p.used, in.data(), in.size());
    p.used += in.size();
    if (p.used >= entropy_pool_flush)
        p.flush_locked();
}

void entropy_flush() {
    EntropyPool &p = pool_for_use();
    std::lock_guard<std::mutex> g(p.mu);
    p.flush_locked();
}

size_t entropy_pending() {
    EntropyPool &p = pool_for_use();
    std::lock_guard<std::mutex> g(p.mu);
    return p.used;
}

} // namespace riv5c

using namespace riv5c;

extern "C" {

riv5_error_code riv5_c_random_make_octets(riv5_context, riv5_data *data) {
    if (data == nullptr || (data->length != 0 && data->data == nullptr))
        return EINVAL;
    St s = random_bytes(reinterpret_cast<uint8_t *>(data->data), data->length);
    return s == St::ok ? 0 : RIV5_CRYPTO_INTERNAL;
}

riv5_error_code riv5_c_random_add_entropy(riv5_context, unsigned int source, const riv5_data *data) {
    if (source >= RIV5_C_RANDSOURCE_MAX || data == nullptr || (data->length != 0 && data->data == nullptr))
        return EINVAL;
    if (data->length > unsigned(INT32_MAX))
        return EINVAL;
    if (data->length != 0)
        return guard([&]() -> riv5_error_code {
            entropy_add(data_bv(data));
            return 0;
        });
    return 0;
}

riv5_error_code riv5_c_random_seed(riv5_context ctx, riv5_data *data) {
    return riv5_c_random_add_entropy(ctx, RIV5_C_RANDSOURCE_OLDAPI, data);
}

riv5_error_code riv5_c_random_os_entropy(riv5_context, int strong, int *success) {
    try {
        entropy_flush();
    } catch (...) {
        // The pool is only a batch of optional extra input; the poll below still runs.
    }
    bool ok = RAND_poll() == 1;
    if (strong) {
        unsigned char buf[32];
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            got += size_t(n);
        }
        if (got == sizeof buf)
            RAND_add(buf, int(sizeof buf), 0.0);
        else
            ok = false;
        riv5int_zap(buf, sizeof buf);
    }
    if (success != nullptr)
        *success = ok ? 1 : 0;
    return 0;
}

} // extern "C"
