// A preloaded counter of heap allocations for the KDC benchmark. With RIV5_BENCH_ALLOC_FILE set
// to a path, every malloc, calloc, realloc and aligned allocation of the process (and of the
// processes it forks, which share the mapping) adds one to a 64-bit counter at the start of that
// file, which the benchmark driver reads before and after a run. Without the variable nothing is
// counted. Only for the benchmark: never linked into a program.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {

std::atomic<uint64_t> *counter = nullptr;

inline void count()
{
    if (counter != nullptr)
        counter->fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void open_counter()
{
    const char *path = std::getenv("RIV5_BENCH_ALLOC_FILE");
    if (path == nullptr || *path == '\0')
        return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (ftruncate(fd, 4096) == 0) {
        void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED)
            counter = static_cast<std::atomic<uint64_t> *>(p);
    }
    close(fd);
}

}  // namespace

extern "C" {

void *malloc(size_t n) noexcept
{
    count();
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) noexcept
{
    count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n) noexcept
{
    count();
    return __libc_realloc(p, n);
}

void *memalign(size_t align, size_t n) noexcept
{
    count();
    return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n) noexcept
{
    count();
    return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n) noexcept
{
    count();
    void *p = __libc_memalign(align, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
