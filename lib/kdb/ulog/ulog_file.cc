// The update-log file: mapping, header checks and repair, slots, block growth and resize.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bytes.h"
#include "ulog/ulog_int.h"

namespace kdb {

namespace {

// Zero needs its own test because it passes the modulo test, and the block size is used as a
// divisor.
bool valid_block(uint32_t b) { return b != 0 && b % ULOG_BLOCK == 0 && b <= ULOG_MAX_BLOCK; }

size_t page_size()
{
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

// Entry headers are copied in and out of the mapping, so a change to eh reaches the file only
// through write_eh.
void read_eh(const unsigned char *p, ulog_entry_header &eh) { memcpy(&eh, p, sizeof(eh)); }
void write_eh(unsigned char *p, const ulog_entry_header &eh) { memcpy(p, &eh, sizeof(eh)); }

// Replaces the mapping, which makes earlier pointers from hdr() and slot() stale. On failure lc is
// left with a null map and zero capacity.
int map_file(LogContext *lc, size_t size)
{
    if (lc->map != nullptr)
        munmap(lc->map, lc->map_size);
    lc->map = nullptr;
    lc->map_size = 0;
    lc->pub.header = nullptr;
    lc->pub.capacity = 0;
    // Below this size the capacity subtraction would wrap.
    if (size < ULOG_HEADER_SIZE)
        return EINVAL;
    int prot = PROT_READ | (lc->readonly ? 0 : PROT_WRITE);
    void *m = mmap(nullptr, size, prot, MAP_SHARED, lc->pub.fd, 0);
    if (m == MAP_FAILED)
        return errno;
    lc->map = static_cast<unsigned char *>(m);
    lc->map_size = size;
    lc->pub.header = lc->hdr();
    // Rounds down, so a partial block at the end does not count as a slot.
    lc->pub.capacity = static_cast<uint32_t>((size - ULOG_HEADER_SIZE) / block_of(lc->hdr()));
    return 0;
}

// Sets the file to `size` bytes and maps it again.
int resize_file(LogContext *lc, size_t size)
{
    // If this fails, the old mapping is still in place; if mapping again fails, there is none.
    if (ftruncate(lc->pub.fd, static_cast<off_t>(size)) != 0)
        return errno;
    return map_file(lc, size);
}

// Checks shape first, then counts, then slots, since each step divides by or indexes with values
// the earlier ones have vetted.
bool header_ok(LogContext *lc)
{
    const ulog_header *h = lc->hdr();
    if (h->magic != KDB_ULOG_HDR_MAGIC || h->version != KDB_VERSION || !valid_block(h->block_size))
        return false;
    if ((lc->map_size - ULOG_HEADER_SIZE) % h->block_size != 0)
        return false;
    uint32_t cap = static_cast<uint32_t>((lc->map_size - ULOG_HEADER_SIZE) / h->block_size);
    // A state other than stable means a writer stopped between marking the header and finishing
    // its change.
    if (cap == 0 || h->state != KDB_STABLE || h->entry_count > cap)
        return false;
    // An empty log may still carry a last serial and time, which give its base position, so only
    // the first ones must be zero.
    if (h->entry_count == 0)
        return h->first_serial == 0 && h->first_time.seconds == 0 && h->first_time.useconds == 0;
    // The serials must be consecutive: first 5 and last 9 require a count of 5.
    if (h->first_serial == 0 || h->last_serial < h->first_serial ||
        h->last_serial - h->first_serial + 1 != h->entry_count)
        return false;
    ulog_entry_header eh;
    // Only the two ends are read here. Damage in between shows up when slot_bytes reads that
    // entry.
    if (!slot_bytes(lc, h->last_serial, eh, nullptr) ||
        !slot_bytes(lc, h->first_serial, eh, nullptr))
        return false;
    return true;
}

}  // namespace

uint32_t block_of(const ulog_header *h)
{
    return h != nullptr && valid_block(h->block_size) ? h->block_size : ULOG_BLOCK;
}

int remap(LogContext *lc)
{
    struct stat st;
    if (fstat(lc->pub.fd, &st) != 0)
        return errno;
    size_t size = static_cast<size_t>(st.st_size);
    // With the size unchanged the mapping stays, but the block size in the shared header may have
    // changed, so the capacity is worked out again.
    if (lc->map != nullptr && size == lc->map_size) {
        lc->pub.capacity =
            static_cast<uint32_t>((size - ULOG_HEADER_SIZE) / block_of(lc->hdr()));
        return 0;
    }
    if (size < ULOG_HEADER_SIZE) {
        if (lc->readonly)
            return EINVAL;
        return resize_file(lc, ULOG_HEADER_SIZE + size_t(ULOG_DEFAULT_ENTRIES) * ULOG_BLOCK);
    }
    return map_file(lc, size);
}

// off must lie within the mapping; only the end is clipped.
void sync_range(LogContext *lc, size_t off, size_t len)
{
    if (lc->readonly || lc->map == nullptr)
        return;
    // msync needs a page-aligned start. With 4096-byte pages, offset 5000 is flushed from 4096.
    size_t start = off - off % page_size();
    size_t end = off + len;
    if (end > lc->map_size)
        end = lc->map_size;
    msync(lc->map + start, end - start, MS_SYNC);
}

void sync_header(LogContext *lc) { sync_range(lc, 0, ULOG_HEADER_SIZE); }

// Empties the log by clearing the header only. Old slot bytes stay, but with a count of zero
// nothing refers to them. The block size is read before the clearing and kept.
void reinit(LogContext *lc)
{
    ulog_header *h = lc->hdr();
    uint32_t block = block_of(h);
    // Trims the file to whole slots: room for two and a half blocks becomes two, and room for none
    // becomes the default number.
    if ((lc->map_size - ULOG_HEADER_SIZE) % block != 0 ||
        lc->map_size < ULOG_HEADER_SIZE + block) {
        size_t cap = (lc->map_size - ULOG_HEADER_SIZE) / block;
        if (cap == 0)
            cap = ULOG_DEFAULT_ENTRIES;
        if (resize_file(lc, ULOG_HEADER_SIZE + cap * block) != 0)
            return;
        // The resize moved the mapping, so the old header pointer is stale.
        h = lc->hdr();
    }
    memset(h, 0, ULOG_HEADER_SIZE);
    h->magic = KDB_ULOG_HDR_MAGIC;
    h->version = KDB_VERSION;
    h->state = KDB_STABLE;
    h->block_size = static_cast<uint16_t>(block);
    lc->pub.capacity = static_cast<uint32_t>((lc->map_size - ULOG_HEADER_SIZE) / block);
    sync_header(lc);
}

// Costs all logged entries, after which replicas need a full resync. The null test must come
// before header_ok, which reads the mapping.
bool repair(LogContext *lc)
{
    if (lc->readonly || lc->map == nullptr || header_ok(lc))
        return false;
    reinit(lc);
    return true;
}

// The slots form a ring. With a capacity of 4, serials 1 to 4 use slots 0 to 3 and serial 5
// overwrites slot 0. Serial 0 names no entry.
unsigned char *slot(LogContext *lc, kdb_sno_t serial)
{
    uint32_t block = block_of(lc->hdr());
    uint32_t cap = lc->pub.capacity;
    if (cap == 0 || serial == 0)
        return nullptr;
    size_t s = (serial - 1) % cap;
    size_t off = ULOG_HEADER_SIZE + s * block;
    if (off + block > lc->map_size)
        return nullptr;
    return lc->map + off;
}

bool slot_bytes(LogContext *lc, kdb_sno_t serial, ulog_entry_header &eh,
                std::vector<unsigned char> *data)
{
    unsigned char *p = slot(lc, serial);
    if (p == nullptr)
        return false;
    // The slot is read inside its block: the header, then the entry's counted bytes.
    Reader r(p, block_of(lc->hdr()));
    std::span<const uint8_t> head, body;
    static_assert(sizeof(eh) == ULOG_ENTRY_HEADER_SIZE);
    if (!r.bytes(ULOG_ENTRY_HEADER_SIZE, head))
        return false;
    memcpy(&eh, head.data(), sizeof(eh));
    if (eh.magic != KDB_ULOG_MAGIC || eh.serial != serial || eh.committed == 0 ||
        !r.bytes(eh.size, body))
        return false;
    if (data != nullptr)
        data->assign(body.begin(), body.end());
    return true;
}

// Rounds need up to whole ULOG_BLOCK units; with units of 2048, a need of 5000 gives 6144. The
// number of slots stays the same and the file grows.
bool grow_block(LogContext *lc, size_t need)
{
    uint32_t old_block = block_of(lc->hdr());
    size_t nb = (need + ULOG_BLOCK - 1) / ULOG_BLOCK * ULOG_BLOCK;
    if (nb <= old_block)
        return true;
    if (nb > ULOG_MAX_BLOCK)
        return false;
    uint32_t cap = lc->pub.capacity;
    // Flushed before anything moves, so that an interrupted move is seen by header_ok and the log
    // is reset instead of read with mixed offsets.
    lc->hdr()->state = KDB_UNSTABLE;
    sync_header(lc);
    if (resize_file(lc, ULOG_HEADER_SIZE + size_t(cap) * nb) != 0)
        return false;
    // New offsets are never below old ones: move from the last slot down.
    for (size_t s = cap; s-- > 0;) {
        unsigned char *from = lc->map + ULOG_HEADER_SIZE + s * old_block;
        unsigned char *to = lc->map + ULOG_HEADER_SIZE + s * nb;
        memmove(to, from, old_block);
        if (to != from)
            memset(to + old_block, 0, nb - old_block);
    }
    lc->hdr()->block_size = static_cast<uint16_t>(nb);
    // The remap counted slots with the old block size still in the header: ten slots at doubled
    // size came out as twenty.
    lc->pub.capacity = cap;
    // Slots and block size must reach the disk before the header claims to be stable.
    sync_range(lc, 0, lc->map_size);
    lc->hdr()->state = KDB_STABLE;
    sync_header(lc);
    return true;
}

// An entry's slot depends on the capacity, so kept entries are copied out and put back. Shrinking
// from 8 to 4 with last serial 10 and a count of 8 keeps serials 7 to 10, and serial 7 moves from
// slot 6 to slot 2. The header must be valid on entry.
int resize(LogContext *lc, uint32_t capacity)
{
    if (capacity == 0 || capacity == lc->pub.capacity)
        return 0;
    ulog_header *h = lc->hdr();
    uint32_t block = block_of(h);
    struct Held {
        kdb_sno_t serial;
        std::vector<unsigned char> bytes;  // the whole slot
    };
    std::vector<Held> held;
    uint32_t keep = h->entry_count < capacity ? h->entry_count : capacity;
    for (uint32_t i = 0; i < keep; i++) {
        kdb_sno_t sn = h->last_serial - keep + 1 + i;
        unsigned char *p = slot(lc, sn);
        held.push_back({sn, std::vector<unsigned char>(p, p + block)});
    }
    ulog_header saved = *h;
    h->state = KDB_UNSTABLE;
    sync_header(lc);
    int e = resize_file(lc, ULOG_HEADER_SIZE + size_t(capacity) * block);
    if (e != 0)
        return e;
    h = lc->hdr();
    for (Held &x : held)
        memcpy(slot(lc, x.serial), x.bytes.data(), block);
    *h = saved;
    // The restored copy carries the state from before the change, so it is marked again until the
    // slots are flushed.
    h->state = KDB_UNSTABLE;
    h->entry_count = keep;
    // The last serial and time stay as saved, so an empty log keeps its position.
    if (keep == 0) {
        h->first_serial = 0;
        h->first_time = kdbe_time_t{0, 0};
    } else {
        ulog_entry_header eh;
        read_eh(slot(lc, held.front().serial), eh);
        h->first_serial = held.front().serial;
        h->first_time = eh.time;
    }
    sync_range(lc, 0, lc->map_size);
    h->state = KDB_STABLE;
    sync_header(lc);
    return 0;
}

// The first half of a store; commit_slot is the second. The header stays unstable in between, and
// the bytes must already fit the block.
void write_slot(LogContext *lc, kdb_sno_t serial, kdbe_time_t t,
                const std::vector<unsigned char> &xdr)
{
    ulog_header *h = lc->hdr();
    h->state = KDB_UNSTABLE;
    sync_header(lc);
    unsigned char *p = slot(lc, serial);
    ulog_entry_header eh{};
    eh.magic = KDB_ULOG_MAGIC;
    eh.serial = serial;
    eh.time = t;
    eh.committed = 0;
    eh.size = static_cast<uint32_t>(xdr.size());
    write_eh(p, eh);
    if (!xdr.empty())
        memcpy(p + ULOG_ENTRY_HEADER_SIZE, xdr.data(), xdr.size());
    sync_range(lc, static_cast<size_t>(p - lc->map), ULOG_ENTRY_HEADER_SIZE + xdr.size());
}

void commit_slot(LogContext *lc, kdb_sno_t serial, kdbe_time_t t)
{
    ulog_header *h = lc->hdr();
    unsigned char *p = slot(lc, serial);
    ulog_entry_header eh;
    read_eh(p, eh);
    // The flag is flushed before the header advances, so a stable header does not name an
    // uncommitted entry.
    eh.committed = 1;
    write_eh(p, eh);
    sync_range(lc, static_cast<size_t>(p - lc->map), ULOG_ENTRY_HEADER_SIZE);
    uint32_t cap = lc->pub.capacity;
    // Serials must arrive in sequence. In a full log of 4 slots, committing serial 5 has
    // overwritten serial 1, so the first becomes 5 - 4 + 1 = 2 and its time is read from that
    // slot.
    if (h->entry_count == 0) {
        h->first_serial = serial;
        h->first_time = t;
        h->entry_count = 1;
    } else if (h->entry_count < cap) {
        h->entry_count++;
    } else {
        // Full: the slot just written held the oldest entry.
        h->first_serial = serial - cap + 1;
        ulog_entry_header first;
        read_eh(slot(lc, h->first_serial), first);
        h->first_time = first.time;
    }
    h->last_serial = serial;
    h->last_time = t;
    h->state = KDB_STABLE;
    sync_header(lc);
}

riv5_error_code append(LogContext *lc, kdb_sno_t serial, kdbe_time_t t,
                       const kdb_incr_update_t &upd)
{
    std::vector<unsigned char> xdr;
    // Encoding comes first, so a failure here leaves the log untouched.
    riv5_error_code code = encode_update(upd, xdr);
    if (code != 0)
        return code;
    if (xdr.size() + ULOG_ENTRY_HEADER_SIZE > block_of(lc->hdr()) &&
        !grow_block(lc, xdr.size() + ULOG_ENTRY_HEADER_SIZE)) {
        // An update that cannot be stored would leave a gap in the serials. The log is emptied
        // instead, which sends replicas to a full resync, and the caller sees success.
        reinit(lc);
        return 0;
    }
    write_slot(lc, serial, t, xdr);
    commit_slot(lc, serial, t);
    return 0;
}

}  // namespace kdb
