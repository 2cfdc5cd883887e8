// SRVTAB keytabs: the old service-key table, read only.
#include <new>

#include <riv5/riv5_err.h>

#include "kt_types.hpp"

namespace riv5kt {

namespace {

// Serves lookups and scans from a service-key table in a file. A handle stores just the path; each
// lookup or scan start reads the file again under a shared lock and decodes it into a local
// vector. A lookup copies one entry out, while a scan moves the entries into a Snapshot that the
// shared cursor functions walk and free.
struct SrvtabKt {
    std::string path;
};

SrvtabKt *data_of(riv5_keytab kt) { return static_cast<SrvtabKt *>(kt->data); }

riv5_error_code load(const std::string &path, std::vector<Entry> &out) {
    WipedBytes file;
    riv5_error_code e = read_shared(path, file);
    if (e != 0)
        return e;
    // A table that does not decode fails the whole lookup or scan, whatever entries were decoded
    // before the failure.
    return decode_srvtab(file.span(), out) ? 0 : static_cast<riv5_error_code>(RIV5_KT_FORMAT);
}

riv5_error_code st_resolve(riv5_context, const char *residual, riv5_keytab *out) {
    return guarded([&] {
        auto d = std::make_unique<SrvtabKt>();
        d->path = residual;
        return make_kt(&srvtab_ops, std::move(d), out);
    });
}

riv5_error_code st_get_name(riv5_context, riv5_keytab kt, char *name, unsigned int len) {
    return guarded([&] { return put_name("SRVTAB", data_of(kt)->path, name, len); });
}

riv5_error_code st_close(riv5_context, riv5_keytab kt) {
    delete data_of(kt);
    delete kt;
    return 0;
}

riv5_error_code st_get(riv5_context, riv5_keytab kt, riv5_const_principal princ, riv5_kvno vno,
                       riv5_enctype enctype, riv5_keytab_entry *entry) {
    return guarded([&]() -> riv5_error_code {
        std::vector<Entry> entries;
        riv5_error_code rc = load(data_of(kt)->path, entries);
        if (rc != 0)
            return rc;
        // These pointers go into entries, which must stay unchanged until get_selected has copied
        // its answer.
        std::vector<const Entry *> list;
        for (const auto &e : entries)
            list.push_back(&e);
        return get_selected(list, princ, vno, enctype, entry);
    });
}

riv5_error_code st_start(riv5_context, riv5_keytab kt, riv5_kt_cursor *cursor) {
    return guarded([&]() -> riv5_error_code {
        std::vector<Entry> entries;
        riv5_error_code rc = load(data_of(kt)->path, entries);
        if (rc != 0)
            return rc;
        auto s = std::make_unique<Snapshot>();
        for (auto &e : entries) {
            Record r;
            // The local vector is about to go away, so the entry is moved rather than copied.
            r.entry = std::move(e);
            s->records.push_back(std::move(r));
        }
        *cursor = s.release();
        return 0;
    });
}

}  // namespace

// With null add and remove operations, the library answers both calls with RIV5_KT_NOWRITE.
const riv5_kt_ops srvtab_ops = {0,        "SRVTAB",      st_resolve,   st_get_name, st_close, st_get,
                                st_start, snapshot_next, snapshot_end, nullptr,     nullptr};

}  // namespace riv5kt
