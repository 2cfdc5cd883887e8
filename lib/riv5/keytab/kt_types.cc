// Shared pieces of the built-in keytab types.
#include "kt_types.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5/core.h>
#include <riv5/riv5_err.h>
#include <riv5/rv5m_err.h>

#include <fcntl.h>

#include "../ccache/cc_convert.hpp"
#include "../store/store_file.hpp"

namespace riv5kt {

// Supplies the matching, conversion, cursor and file-reading steps that the keytab types share.
// Version matching serves both lookup and removal: an entry that stores just 8 bits of its version
// is compared with the low byte of the wanted one, so 260 finds 4. Scans walk a Snapshot that owns
// its records until snapshot_end deletes it.
bool vno_matches(const Entry &e, riv5_kvno vno) {
    if (e.vno8_only)
        return (vno & 0xFF) == e.vno;
    return e.vno == vno;
}

// Not symmetric: e must be the stored entry, since only its vno8_only flag is consulted. Version 0
// is no wildcard here, unlike in select_entry.
bool same_key(const Entry &e, const Entry &want) {
    return e.principal == want.principal && e.enctype == want.enctype && vno_matches(e, want.vno);
}

const Entry *select_entry(const std::vector<const Entry *> &entries, const Princ &princ, riv5_kvno vno,
                          riv5_enctype enctype) {
    const Entry *best = nullptr;
    for (const Entry *e : entries) {
        if (!(e->principal == princ))
            continue;
        if (enctype != 0 && e->enctype != enctype)
            continue;
        if (vno != 0) {
            // With a version given, the first match in list order ends the search.
            if (vno_matches(*e, vno))
                return e;
            continue;
        }
        // Strictly greater, so the first of equal versions stays: of 3, 5 and 5, the earlier 5 is
        // returned.
        if (best == nullptr || e->vno > best->vno)
            best = e;
    }
    return best;
}

void entry_from_c(const riv5_keytab_entry &in, Entry &out) {
    out = Entry{};
    riv5cc::princ_from_c(in.principal, out.principal);
    out.timestamp = in.timestamp;
    out.vno = in.vno;
    out.enctype = in.key.enctype;
    if (in.key.length != 0 && in.key.contents != nullptr)
        out.key = WipedBytes(in.key.contents, in.key.length);
}

riv5_error_code entry_to_c(const Entry &in, riv5_keytab_entry *out) {
    memset(out, 0, sizeof(*out));
    out->magic = RV5M_KEYTAB_ENTRY;
    riv5_error_code rc = riv5cc::princ_to_c(in.principal, &out->principal);
    if (rc != 0)
        return rc;
    out->timestamp = in.timestamp;
    out->vno = in.vno;
    out->key.magic = RV5M_KEYBLOCK;
    out->key.enctype = in.enctype;
    out->key.length = static_cast<unsigned int>(in.key.size());
    if (!in.key.empty()) {
        // The caller releases this through riv5_kt_free_entry, so it comes from malloc, not new.
        out->key.contents = static_cast<riv5_octet *>(malloc(in.key.size()));
        if (out->key.contents == nullptr) {
            // The principal is already built by now, so it is freed and the record zeroed, leaving
            // the caller no half-filled entry.
            riv5_free_principal(nullptr, out->principal);
            memset(out, 0, sizeof(*out));
            return ENOMEM;
        }
        memcpy(out->key.contents, in.key.data(), in.key.size());
    }
    return 0;
}

riv5_error_code next_from_snapshot(Snapshot &s, riv5_keytab_entry *out) {
    while (s.pos < s.records.size()) {
        const Record &r = s.records[s.pos];
        if (r.kind == RecordKind::hole) {
            s.pos++;
            continue;
        }
        // pos stays put, so further calls report the same bad record and the scan cannot get past
        // it.
        if (r.kind == RecordKind::bad)
            return RIV5_KT_FORMAT;
        riv5_error_code rc = entry_to_c(r.entry, out);
        // A failed conversion leaves pos unchanged, so a retry returns the same entry.
        if (rc == 0)
            s.pos++;
        return rc;
    }
    return RIV5_KT_END;
}

riv5_error_code snapshot_next(riv5_context, riv5_keytab, riv5_keytab_entry *entry, riv5_kt_cursor *cursor) {
    return guarded([&] { return next_from_snapshot(*static_cast<Snapshot *>(*cursor), entry); });
}

riv5_error_code snapshot_end(riv5_context, riv5_keytab, riv5_kt_cursor *cursor) {
    // Deleting null does nothing, so a second call on the cleared cursor has no effect.
    delete static_cast<Snapshot *>(*cursor);
    *cursor = nullptr;
    return 0;
}

riv5_error_code get_selected(const std::vector<const Entry *> &entries, riv5_const_principal princ,
                             riv5_kvno vno, riv5_enctype enctype, riv5_keytab_entry *out) {
    Princ p;
    riv5cc::princ_from_c(princ, p);
    const Entry *e = select_entry(entries, p, vno, enctype);
    if (e == nullptr)
        return RIV5_KT_NOTFOUND;
    return entry_to_c(*e, out);
}

riv5_error_code read_shared(const std::string &path, WipedBytes &file) {
    riv5store::UniqueFd fd(riv5store::open_cloexec(path.c_str(), O_RDONLY | O_NONBLOCK));
    if (!fd.valid())
        return errno;
    riv5store::OfdLock lock;
    int e = lock.lock(fd.get(), false);
    if (e != 0)
        return e;
    // The lock is dropped on return; callers decode their own copy of the bytes.
    e = riv5store::read_all(fd.get(), kMaxFileSize, file);
    return e == EFBIG ? static_cast<riv5_error_code>(RIV5_KT_FORMAT) : e;
}

riv5_error_code put_name(const char *prefix, const std::string &residual, char *name, unsigned int len) {
    if (name == nullptr)
        return EINVAL;
    std::string full = std::string(prefix) + ":" + residual;
    // The terminating zero counts: a 12-character name needs a len of at least 13. Nothing is
    // written when it does not fit.
    if (full.size() + 1 > len)
        return RIV5_KT_NAME_TOOLONG;
    memcpy(name, full.c_str(), full.size() + 1);
    return 0;
}

}  // namespace riv5kt
