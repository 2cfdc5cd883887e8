// Shared pieces of the built-in keytab types: entry selection and conversion to C records.
#pragma once

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <riv5/keytab.h>
#include <riv5/riv5_err.h>

#include "kt_codec.hpp"

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5kt {

// Runs f, turning an escaping exception into an error code, for the C entry points of the types.
template <typename F>
riv5_error_code guarded(F &&f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return RIV5_KT_IOERR;
    }
}

// The entry riv5_kt_get_entry returns from a list in file order, or null.
const Entry *select_entry(const std::vector<const Entry *> &entries, const Princ &princ, riv5_kvno vno,
                          riv5_enctype enctype);
// riv5_kt_get_entry's answer from such a list: the selected entry as a C record, or RIV5_KT_NOTFOUND.
riv5_error_code get_selected(const std::vector<const Entry *> &entries, riv5_const_principal princ,
                             riv5_kvno vno, riv5_enctype enctype, riv5_keytab_entry *out);
bool vno_matches(const Entry &e, riv5_kvno vno);
// Whether e is the key that riv5_kt_remove_entry names with want: principal, enctype, version.
bool same_key(const Entry &e, const Entry &want);

void entry_from_c(const riv5_keytab_entry &in, Entry &out);
riv5_error_code entry_to_c(const Entry &in, riv5_keytab_entry *out);

// A scan over a snapshot: entries, or a marker for a record that could not be decoded.
struct Snapshot {
    std::vector<Record> records;
    size_t pos = 0;
};

riv5_error_code next_from_snapshot(Snapshot &s, riv5_keytab_entry *out);
// The next_entry and end_get operations of a type whose cursor is a Snapshot.
riv5_error_code snapshot_next(riv5_context, riv5_keytab, riv5_keytab_entry *entry, riv5_kt_cursor *cursor);
riv5_error_code snapshot_end(riv5_context, riv5_keytab, riv5_kt_cursor *cursor);

// Reads the whole file under a shared lock; RIV5_KT_FORMAT when it is larger than a keytab may be.
riv5_error_code read_shared(const std::string &path, WipedBytes &file);

extern const riv5_kt_ops file_ops;
extern const riv5_kt_ops wrfile_ops;
extern const riv5_kt_ops memory_ops;
extern const riv5_kt_ops srvtab_ops;

// A handle whose data is a heap object the type's close operation deletes.
template <typename T>
riv5_error_code make_kt(const riv5_kt_ops *ops, std::unique_ptr<T> data, riv5_keytab *out) {
    auto *kt = new _riv5_kt;
    kt->magic = static_cast<riv5_magic>(0);
    kt->ops = ops;
    kt->data = data.release();
    *out = kt;
    return 0;
}

// Copies "PREFIX:residual" into a caller's buffer.
riv5_error_code put_name(const char *prefix, const std::string &residual, char *name, unsigned int len);

}  // namespace riv5kt

#pragma GCC visibility pop
