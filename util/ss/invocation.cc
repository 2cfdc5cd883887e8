// The registry of invocations: creation, deletion, request tables and the name used in messages.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "ss_internal.h"

extern "C" {
// C callers index this pointer directly, so it has to equal `slots.data()` whenever the vector may
// have moved. It stays null until the first invocation is created. Lookups inside the library go
// through `owners` instead, which is why a slot and its owner have to change together.
invocation **_ss_table = nullptr;
char *_ss_pager_name = nullptr;
}

namespace ss {
namespace {

// Slot i of `slots` is what _ss_table[i] shows; `owners` keeps the records alive. A deleted
// invocation leaves a placeholder in its slot so that its index is never handed out again.
std::vector<invocation *> slots;
std::vector<std::unique_ptr<owned_invocation>> owners;
invocation retired_slot{};

}  // namespace

// The record holds raw pointers into the vectors and the string, and growing any of them can move
// its storage. Each change to them therefore needs a call here before anyone reads the record
// again.
void owned_invocation::sync() {
    rec.prompt = prompt.data();
    rec.tables = tables.data();
    rec.info_dirs = dir_ptrs.data();
}

owned_invocation *find(int32_t sci_idx) {
    // The lower bound is tested first because a negative index would turn into a huge value in the
    // cast. Deleted indexes and the spare last one pass this test but hold an empty owner, so they
    // also yield null.
    if (sci_idx < 1 || static_cast<size_t>(sci_idx) >= owners.size())
        return nullptr;
    return owners[sci_idx].get();
}

invocation *find_record(int32_t sci_idx) {
    owned_invocation *o = find(sci_idx);
    return o ? &o->rec : nullptr;
}

}  // namespace ss

using ss::owned_invocation;

extern "C" int32_t ss_create_invocation(const char *subsystem, const char *version, void *info,
                                        const request_table *table, int32_t *code_ptr) {
    *code_ptr = 0;
    try {
        auto rec = std::make_unique<owned_invocation>();
        if (ss::slots.empty()) {
            ss::slots.assign(2, nullptr);
            ss::owners.resize(2);
            _ss_table = ss::slots.data();
        }
        ss::init_messages();

        // The first null slot from 1 on is the new index; the registry keeps a null slot after it.
        size_t n = 1;
        // With index 1 deleted and 2 in use, slot 1 holds the placeholder, so the scan goes on to
        // the null slot 3 and the vectors grow to 5.
        while (n < ss::slots.size() && ss::slots[n] != nullptr)
            n++;
        rec->prompt = std::string(subsystem) + ":  ";
        rec->tables = {table, nullptr};
        rec->dir_ptrs = {nullptr};
        if (ss::slots.size() < n + 2) {
            ss::slots.resize(n + 2, nullptr);
            ss::owners.resize(n + 2);
            _ss_table = ss::slots.data();
        }

        invocation &r = rec->rec;
        // Only the pointers are kept, so the caller's strings must outlive the invocation; the
        // prompt above has its own copy.
        r.subsystem = subsystem;
        r.version = version;
        r.argc = 0;
        r.argv = nullptr;
        r.request_name = nullptr;
        r.info = info;
        r.abbrevs = nullptr;
        r.flags &= ~(SS_INV_NO_ESCAPES | SS_INV_NO_ABBREVS);
        r.abort = 0;
        r.exit_code = 0;
        rec->sync();

        // The address is taken before the move empties `rec`. It stays valid afterwards because
        // the move hands over the heap object without relocating it.
        ss::slots[n] = &rec->rec;
        ss::owners[n] = std::move(rec);
        return static_cast<int32_t>(n);
    } catch (const std::bad_alloc &) {
        *code_ptr = ENOMEM;
        return 0;
    }
}

extern "C" void ss_delete_invocation(int32_t sci_idx) {
    owned_invocation *o = ss::find(sci_idx);
    if (!o)
        return;
    // Remove the help directories one by one, as ss_delete_info_dir would.
    while (!o->dirs.empty()) {
        int32_t code;
        ss_delete_info_dir(sci_idx, o->dirs.front().get(), &code);
        // A directory that cannot be removed would stay at the front and keep this loop running
        // forever.
        if (code != 0)
            break;
    }
    // The slot is redirected before the record is freed, so `_ss_table` does not point at released
    // memory.
    ss::slots[sci_idx] = &ss::retired_slot;
    ss::owners[sci_idx].reset();
}

extern "C" void ss_add_request_table(int32_t sci_idx, const request_table *table,
                                     int32_t position, int32_t *code_ptr) {
    owned_invocation *o = ss::find(sci_idx);
    if (!o) {
        *code_ptr = SS_ERR_NO_INVOCATION;
        return;
    }
    try {
        size_t count = o->tables.size() - 1;
        // The terminating null is left out of `count`, so a new table lands before it at the
        // latest. With one table, positions 1 and 5 both give 1, and a negative position gives 0.
        size_t at = position < 0 ? 0 : std::min(static_cast<size_t>(position), count);
        o->tables.insert(o->tables.begin() + static_cast<std::ptrdiff_t>(at), table);
        o->sync();
        *code_ptr = 0;
    } catch (const std::bad_alloc &) {
        *code_ptr = ENOMEM;
    }
}

extern "C" void ss_delete_request_table(int32_t sci_idx, const request_table *table,
                                        int32_t *code_ptr) {
    owned_invocation *o = ss::find(sci_idx);
    if (!o) {
        *code_ptr = SS_ERR_NO_INVOCATION;
        return;
    }
    auto end = o->tables.end() - 1;  // the terminating null
    // Searching short of the terminator means a null `table` is reported as not found instead of
    // erasing the end mark. If a table was added twice, only its first entry goes.
    auto it = std::find(o->tables.begin(), end, table);
    if (it == end) {
        *code_ptr = SS_ERR_NO_TABLE;
        return;
    }
    o->tables.erase(it);
    o->sync();
    *code_ptr = 0;
}

extern "C" char *ss_name(int32_t sci_idx) {
    invocation *inv = ss::find_record(sci_idx);
    if (!inv)
        return nullptr;
    if (inv->request_name == nullptr)
        return strdup(inv->subsystem);
    // The 4 covers the blank, both parentheses and the NUL: "prog" and "get_principal" need 4 + 13
    // + 4 = 21 bytes.
    size_t len = strlen(inv->subsystem) + strlen(inv->request_name) + 4;
    char *name = static_cast<char *>(malloc(len));
    if (name)
        snprintf(name, len, "%s (%s)", inv->subsystem, inv->request_name);
    return name;
}
