// MEMORY keytabs: a process-wide table of named entry lists; a list is wiped and freed when its
// last handle is closed.
#include <cerrno>
#include <map>
#include <mutex>
#include <new>

#include <riv5/riv5_err.h>

#include "kt_types.hpp"

namespace riv5kt {

namespace {

// Keeps named entry lists in memory, in a table guarded by a single mutex. Resolving a name finds
// or creates its list and counts a handle; closing counts down, and the last close empties the
// list and drops it from the table. Lookups copy their answer out and scans walk a copied
// Snapshot, so no caller keeps a pointer into a list once the mutex is released.
struct MemList {
    std::vector<Entry> entries;
    size_t handles = 0;
};

std::mutex &mem_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::shared_ptr<MemList>> &mem_table() {
    // Allocated once and never deleted, so the table still exists for handles closed while the
    // process exits.
    static auto *t = new std::map<std::string, std::shared_ptr<MemList>>;
    return *t;
}

struct MemKt {
    std::string name;
    std::shared_ptr<MemList> list;
};

MemKt *data_of(riv5_keytab kt) { return static_cast<MemKt *>(kt->data); }

riv5_error_code mem_resolve(riv5_context, const char *residual, riv5_keytab *out) {
    return guarded([&] {
        auto d = std::make_unique<MemKt>();
        d->name = residual;
        std::lock_guard<std::mutex> g(mem_mutex());
        auto &slot = mem_table()[d->name];
        if (!slot)
            slot = std::make_shared<MemList>();
        // A separate count is needed because the table holds a reference too, so the shared_ptr
        // count does not drop to zero with the last handle.
        slot->handles++;
        d->list = slot;
        return make_kt(&memory_ops, std::move(d), out);
    });
}

riv5_error_code mem_get_name(riv5_context, riv5_keytab kt, char *name, unsigned int len) {
    return guarded([&] { return put_name("MEMORY", data_of(kt)->name, name, len); });
}

riv5_error_code mem_close(riv5_context, riv5_keytab kt) {
    MemKt *d = data_of(kt);
    {
        std::lock_guard<std::mutex> g(mem_mutex());
        // With two handles on a name, the first close takes the count from 2 to 1 and keeps the
        // entries; the second reaches 0, and the next resolve of that name starts an empty list.
        if (--d->list->handles == 0) {
            d->list->entries.clear();
            auto it = mem_table().find(d->name);
            if (it != mem_table().end() && it->second == d->list)
                mem_table().erase(it);
        }
    }
    delete d;
    delete kt;
    return 0;
}

riv5_error_code mem_get(riv5_context, riv5_keytab kt, riv5_const_principal princ, riv5_kvno vno,
                        riv5_enctype enctype, riv5_keytab_entry *entry) {
    return guarded([&]() -> riv5_error_code {
        std::lock_guard<std::mutex> g(mem_mutex());
        std::vector<const Entry *> list;
        for (const auto &e : data_of(kt)->list->entries)
            list.push_back(&e);
        // list points into entries, so the mutex stays held until the chosen entry is copied; a
        // concurrent add could move the vector's storage.
        return get_selected(list, princ, vno, enctype, entry);
    });
}

riv5_error_code mem_start(riv5_context, riv5_keytab kt, riv5_kt_cursor *cursor) {
    return guarded([&] {
        auto s = std::make_unique<Snapshot>();
        std::lock_guard<std::mutex> g(mem_mutex());
        for (const auto &e : data_of(kt)->list->entries) {
            Record r;
            r.entry = e;
            s->records.push_back(std::move(r));
        }
        *cursor = s.release();
        return 0;
    });
}

riv5_error_code mem_add(riv5_context, riv5_keytab kt, riv5_keytab_entry *entry) {
    return guarded([&] {
        Entry e;
        entry_from_c(*entry, e);
        std::lock_guard<std::mutex> g(mem_mutex());
        // Duplicates are kept in order of arrival, which settles ties in lookups.
        data_of(kt)->list->entries.push_back(std::move(e));
        return 0;
    });
}

riv5_error_code mem_remove(riv5_context, riv5_keytab kt, riv5_keytab_entry *entry) {
    return guarded([&]() -> riv5_error_code {
        Entry want;
        entry_from_c(*entry, want);
        std::lock_guard<std::mutex> g(mem_mutex());
        auto &v = data_of(kt)->list->entries;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (same_key(*it, want)) {
                // The loop must end here, as erase invalidates the iterator; later duplicates
                // stay.
                v.erase(it);
                return 0;
            }
        }
        return RIV5_KT_NOTFOUND;
    });
}

}  // namespace

const riv5_kt_ops memory_ops = {0,         "MEMORY",      mem_resolve,  mem_get_name, mem_close, mem_get,
                                mem_start, snapshot_next, snapshot_end, mem_add,      mem_remove};

}  // namespace riv5kt
