// Decoded entries a KDC keeps while their stored records stay the same, so that the entries of
// the ticket-granting service and of services asked for again and again are not decoded on
// every request. A kept entry is handed to every lookup whose record bytes (principal and
// lockout records, as LMDB hands them out) are the very bytes it was decoded from; it is shared,
// so its holders only read it, and riv5_db_free_principal lets go of it rather than freeing it.
// The library's own lockout bookkeeping writes the three lockout attributes into the entry it is
// given; a write changes the lockout record, so the next lookup decodes afresh.
#ifndef RIV5_KDB_ENTRY_SHELF_H
#define RIV5_KDB_ENTRY_SHELF_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <riv5/kdb.h>

namespace kdb {

class EntryShelf {
public:
    EntryShelf() = default;
    EntryShelf(const EntryShelf &) = delete;
    EntryShelf &operator=(const EntryShelf &) = delete;
    ~EntryShelf() { clear(); }

    // The kept entry of name decoded from exactly these records, with one more holder; null
    // when there is none.
    riv5_db_entry *take(std::string_view name, std::span<const uint8_t> rec,
                        std::span<const uint8_t> lock);
    // Offers an entry just decoded from these records, which the caller holds. Kept when always
    // is set or when the same name was asked for not long ago; the least recently used entry
    // goes when the shelf is full. Never throws: an entry not kept stays the caller's own.
    void offer(std::string_view name, std::span<const uint8_t> rec,
               std::span<const uint8_t> lock, bool always, riv5_db_entry *entry) noexcept;
    // Lets go of every kept entry (freed now, or by their last holders).
    void clear() noexcept;
    size_t size() const { return slots_.size(); }

private:
    struct Slot {
        uint64_t hash = 0;
        std::string name;
        std::vector<uint8_t> rec, lock;
        riv5_db_entry *entry = nullptr;
        uint64_t used = 0;
    };
    static constexpr size_t max_slots = 128;
    static constexpr size_t ghost_size = 1024;
    void drop(Slot &s) noexcept;

    std::vector<Slot> slots_;
    // Hashes of names asked for lately (one place per hash, overwritten): a second lookup of
    // a name still there admits its entry.
    std::array<uint64_t, ghost_size> ghosts_{};
    uint64_t clock_ = 0;
};

// For riv5_db_free_principal: true when the entry is shared (one holder fewer; freed when it is
// off the shelf and the last holder lets go), false when it is a plain entry of its own.
bool release_shared_entry(riv5_db_entry *entry) noexcept;

}  // namespace kdb

#endif
