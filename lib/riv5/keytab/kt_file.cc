// FILE and WRFILE keytabs: one implementation over the keytab file format; the two prefixes only
// say how the name was written. Reads take a shared lock, changes an exclusive one, and every
// change is synced to disk before the lock is dropped.
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <riv5/core.h>
#include <riv5/riv5_err.h>
#include <riv5/rv5m_err.h>

#include "../store/store_file.hpp"
#include "kt_types.hpp"

namespace riv5kt {

using riv5store::OfdLock;
using riv5store::UniqueFd;

namespace {

// Backs the two operation tables at the end with a keytab file; a handle holds only a name, with
// no open descriptor or cached contents. Reads load and decode the whole file afresh, then pick
// one entry or move all records into a Snapshot cursor. Changes go through change_file, which
// opens, locks, reads and decodes before running the body of the add or removal, so the body works
// on what the disk holds. An add writes where the decoded records end; a removal overwrites one
// record in place.
struct FileKt {
    const char *prefix;
    std::string path;
};

FileKt *data_of(riv5_keytab kt) { return static_cast<FileKt *>(kt->data); }

// Only bad_version is an error. An empty file gives 0, so reads see no entries and file_add can
// still write the first header.
riv5_error_code status_code(Status s) { return s == Status::bad_version ? RIV5_KEYTAB_BADVNO : 0; }

// Reads and decodes the whole file under a shared lock.
riv5_error_code load(const std::string &path, Image &img) {
    WipedBytes file;
    riv5_error_code e = read_shared(path, file);
    if (e != 0)
        return e;
    return status_code(decode(file.span(), img));
}

riv5_error_code file_resolve_as(const riv5_kt_ops *ops, const char *prefix, const char *residual, riv5_keytab *out) {
    return guarded([&] {
        auto d = std::make_unique<FileKt>();
        d->prefix = prefix;
        d->path = residual;
        return make_kt(ops, std::move(d), out);
    });
}

riv5_error_code file_resolve(riv5_context, const char *residual, riv5_keytab *out) {
    return file_resolve_as(&file_ops, "FILE", residual, out);
}

riv5_error_code wrfile_resolve(riv5_context, const char *residual, riv5_keytab *out) {
    return file_resolve_as(&wrfile_ops, "WRFILE", residual, out);
}

riv5_error_code file_get_name(riv5_context, riv5_keytab kt, char *name, unsigned int len) {
    return guarded([&] { return put_name(data_of(kt)->prefix, data_of(kt)->path, name, len); });
}

riv5_error_code file_close(riv5_context, riv5_keytab kt) {
    delete data_of(kt);
    delete kt;
    return 0;
}

riv5_error_code file_get(riv5_context, riv5_keytab kt, riv5_const_principal princ, riv5_kvno vno,
                         riv5_enctype enctype, riv5_keytab_entry *entry) {
    return guarded([&]() -> riv5_error_code {
        Image img;
        riv5_error_code rc = load(data_of(kt)->path, img);
        if (rc != 0)
            return rc;
        std::vector<const Entry *> list;
        // Holes and undecodable records are passed over here, whereas a scan stops at the first
        // undecodable one.
        for (const auto &r : img.records)
            if (r.kind == RecordKind::entry)
                list.push_back(&r.entry);
        return get_selected(list, princ, vno, enctype, entry);
    });
}

riv5_error_code file_start(riv5_context, riv5_keytab kt, riv5_kt_cursor *cursor) {
    return guarded([&]() -> riv5_error_code {
        Image img;
        riv5_error_code rc = load(data_of(kt)->path, img);
        if (rc != 0)
            return rc;
        auto *s = new Snapshot;
        s->records = std::move(img.records);
        *cursor = s;
        return 0;
    });
}

// Opens the file for a change under an exclusive lock and reads it.
riv5_error_code open_locked(const std::string &path, bool create, UniqueFd &fd, OfdLock &lock,
                            WipedBytes &file) {
    // O_NOFOLLOW refuses a path whose last component is a symbolic link. O_NONBLOCK keeps the open
    // from waiting on a special file before the S_ISREG test rejects it, and is cleared again
    // before the reads.
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    fd.reset(riv5store::open_cloexec(path.c_str(), flags, 0600));
    if (!fd.valid())
        return errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return RIV5_KT_IOERR;
    int fl = fcntl(fd.get(), F_GETFL);
    (void)fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    int e = lock.lock(fd.get(), true);
    if (e != 0)
        return e;
    // Read only once the lock is held: an append offset taken from an earlier read could overwrite
    // a record another process has just added.
    e = riv5store::read_all(fd.get(), kMaxFileSize, file);
    if (e == EFBIG)
        return RIV5_KT_FORMAT;
    return e;
}

// The file opened for a change under an exclusive lock, its bytes and their decoding.
struct Change {
    // Members are destroyed in reverse order, so the lock goes before the descriptor it was taken
    // on.
    UniqueFd fd;
    OfdLock lock;
    WipedBytes file;
    Image img;
    Status st{};
};

// A change of the file about one entry: body(entry, change) with the file open for it.
template <typename F>
riv5_error_code change_file(riv5_keytab kt, const riv5_keytab_entry *entry, bool create, F &&body) {
    return guarded([&]() -> riv5_error_code {
        // Converted before the file is opened, so running out of memory here does not create or
        // touch it.
        Entry e;
        entry_from_c(*entry, e);
        Change c;
        riv5_error_code rc = open_locked(data_of(kt)->path, create, c.fd, c.lock, c.file);
        if (rc != 0)
            return rc;
        c.st = decode(c.file.span(), c.img);
        rc = status_code(c.st);
        return rc != 0 ? rc : body(e, c);
    });
}

riv5_error_code file_add(riv5_context, riv5_keytab kt, riv5_keytab_entry *entry) {
    return change_file(kt, entry, true, [](const Entry &e, Change &c) -> riv5_error_code {
        WipedBytes out;
        off_t at;
        if (c.st == Status::empty) {
            encode_file_header(2, out);
            c.img.version = 2;
            at = 0;
        } else {
            at = static_cast<off_t>(c.img.append_at);
        }
        if (!encode_record(e, c.img.version, out))
            return RIV5_KT_FORMAT;
        off_t old_end = static_cast<off_t>(c.file.size());
        // Bytes past the last decoded record, such as a torn write, are cut off first. With
        // records ending at 100 in a file of 109 bytes, at is 100 and the last 9 bytes go.
        if (at < old_end && ftruncate(c.fd.get(), at) != 0)
            return errno;
        int err = riv5store::pwrite_all(c.fd.get(), out.span(), at);
        if (err == 0 && fsync(c.fd.get()) != 0)
            err = errno;
        // Cutting back to at leaves no partial record behind. A failed first add has at 0 and
        // leaves an empty file, which the next add starts over.
        if (err != 0) {
            (void)ftruncate(c.fd.get(), at);
            return err;
        }
        return 0;
    });
}

riv5_error_code file_remove(riv5_context, riv5_keytab kt, riv5_keytab_entry *entry) {
    return change_file(kt, entry, false, [](const Entry &want, Change &c) -> riv5_error_code {
        for (const auto &r : c.img.records) {
            if (r.kind != RecordKind::entry || !same_key(r.entry, want))
                continue;
            // Version 2 is big-endian; any other version uses the byte order of the host.
            riv5int::OrderedWriter w(c.img.version == 2 ? true : riv5int::host_is_big_endian());
            // A negative length marks a hole. For a 60-byte record the field becomes -60, stored
            // as 0xFFFFFFC4, and 60 zero bytes follow, so the key is overwritten and later records
            // keep their offsets.
            w.u32(static_cast<uint32_t>(-static_cast<int64_t>(r.length)));
            WipedBytes zeros(r.length);
            w.bytes(zeros.span());
            int err = riv5store::pwrite_all(c.fd.get(), w.buffer().span(), static_cast<off_t>(r.offset));
            if (err == 0 && fsync(c.fd.get()) != 0)
                err = errno;
            // Only the first match is removed; a duplicate takes another call.
            return err;
        }
        return RIV5_KT_NOTFOUND;
    });
}

}  // namespace

// The two tables differ only in name and resolve function, so a FILE handle accepts adds and
// removals as well.
const riv5_kt_ops file_ops = {0,          "FILE",        file_resolve, file_get_name, file_close, file_get,
                              file_start, snapshot_next, snapshot_end, file_add,      file_remove};
const riv5_kt_ops wrfile_ops = {0,          "WRFILE",      wrfile_resolve, file_get_name, file_close, file_get,
                                file_start, snapshot_next, snapshot_end,   file_add,      file_remove};

}  // namespace riv5kt
