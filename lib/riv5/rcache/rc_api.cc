// The C entry points of the replay cache. A handle names one file and holds no descriptor; every
// store opens the file, takes an exclusive lock, checks and records, and closes it again.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include <riv5/core.h>
#include <riv5/rcache.h>
#include <riv5/riv5_err.h>
#include <riv5int/context.h>

#include "../store/store_file.hpp"
#include "rc_file.hpp"
#include <riv5int/barrier.h>

// Records message tags in a file so that a tag seen again while its record is still live is
// reported as a replay. riv5_get_server_rcache() only works out the path; riv5_rc_store() checks
// its arguments and calls store(), which reads the file, lets riv5rc::decide() judge the tag and
// writes the result under one lock. A handle ends with riv5_rc_close(), which leaves the file in
// place, or riv5_rc_destroy(), which removes it.
struct _riv5_rcache {
    std::string path;
    std::string name;
};

namespace {

constexpr size_t kMaxEscaped = 200;

// ELOOP counts as a permission problem because O_NOFOLLOW produces it when the path is a symbolic
// link.
riv5_error_code io_code(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
    case ELOOP:
        return RIV5_RC_IO_PERM;
    case ENOMEM:
        return ENOMEM;
    default:
        return RIV5_RC_IO;
    }
}

// Letters, digits, ".", "-" and "_" are kept; every other byte becomes %XX.
std::string escape_piece(const riv5_data *piece) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; piece != nullptr && i < piece->length; i++) {
        unsigned char c = static_cast<unsigned char>(piece->data[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            // The percent sign is itself escaped, so two different inputs cannot give the same
            // text. A slash becomes %2F and cannot add a directory level to the path.
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

riv5_error_code store(riv5_context ctx, riv5_rcache rc, const riv5_data *tag, riv5_timestamp msgtime) {
    using riv5int::WipedBytes;
    riv5rc::Record incoming;
    incoming.time = msgtime;
    memcpy(incoming.tag, tag->data, riv5rc::kTagLength);

    riv5store::UniqueFd fd(
        riv5store::open_cloexec(rc->path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid())
        return io_code(errno);
    int e = riv5store::check_private_file(fd.get(), true, false);
    if (e != 0)
        return e == EPERM ? RIV5_RC_IO_PERM : io_code(e);
    // Taken before the read and kept through the write; otherwise two processes could both find
    // the tag absent and both accept it.
    riv5store::OfdLock lock;
    e = lock.lock(fd.get(), true);
    if (e != 0)
        return io_code(e);
    WipedBytes file;
    e = riv5store::read_all(fd.get(), riv5rc::kMaxFileSize, file);
    std::vector<riv5rc::Record> records;
    bool reset = false;
    if (e == EFBIG)
        reset = true;
    else if (e != 0)
        return io_code(e);
    else if (!riv5rc::parse(file.span(), records))
        reset = true;  // a damaged or new file starts again with an empty header
    if (reset)
        records.clear();

    // Read after the lock is held, so time spent waiting for it does not make the clock value
    // stale.
    riv5_timestamp now = 0;
    riv5_error_code rc2 = riv5_timeofday(ctx, &now);
    if (rc2 != 0)
        return rc2;
    riv5rc::Decision d = riv5rc::decide(records, incoming, now, riv5int_get_clockskew(ctx));
    // A replay returns before any write, so the file stays as it was.
    if (d.verdict == riv5rc::Verdict::replay)
        return RIV5_RC_REPLAY;

    WipedBytes out;
    off_t at;
    if (reset || d.compacted) {
        riv5rc::encode_header(out);
        for (const auto &r : d.keep)
            riv5rc::encode_record(r, out);
        at = 0;
    } else {
        // Here keep holds just the new record, which goes at the old end: after a header and three
        // records that is 16 + 3 * 36 = 124.
        for (const auto &r : d.keep)
            riv5rc::encode_record(r, out);
        at = static_cast<off_t>(file.size());
    }
    e = riv5store::pwrite_all(fd.get(), out.span(), at);
    // A rewrite can be shorter than the old file. Going from 210 records to 11 shrinks it from
    // 7576 to 412 bytes, and without the cut the old records past that point would be read again.
    if (e == 0 && (reset || d.compacted) && ftruncate(fd.get(), static_cast<off_t>(out.size())) != 0)
        e = errno;
    if (e != 0) {
        // Cuts a partly written record off again. Left there, it would make the length uneven and
        // parse() would reject the whole file at the next store.
        if (!reset && !d.compacted)
            (void)ftruncate(fd.get(), at);
        return e == ENOSPC ? RIV5_RC_IO_SPACE : RIV5_RC_IO;
    }
    return 0;
}

}  // namespace

extern "C" {

riv5_error_code riv5_get_server_rcache(riv5_context ctx, const riv5_data *piece, riv5_rcache *out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (piece == nullptr)
        return EINVAL;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        std::string esc = escape_piece(piece);
        // The limit applies to the escaped text: 67 bytes that all need escaping become 201
        // characters and are refused.
        if (esc.size() > kMaxEscaped)
            return RIV5_RC_PARSE;
        const char *dir = riv5int_getenv(ctx, "RIV5RCACHEDIR");
        if (dir == nullptr || *dir == '\0')
            dir = "/var/tmp";
        auto *rc = new _riv5_rcache;
        // The effective user id in the name gives each user a separate file.
        rc->path = std::string(dir) + "/riv5_rc_" + esc + "_" + std::to_string(geteuid());
        rc->name = "FILE:" + rc->path;
        *out = rc;
        return 0;
    });
}

riv5_error_code riv5_rc_store(riv5_context ctx, riv5_rcache rc, const riv5_data *tag, riv5_timestamp msgtime) {
    // The length must match exactly because store() copies kTagLength bytes without looking at it.
    if (rc == nullptr || tag == nullptr || tag->data == nullptr || tag->length != riv5rc::kTagLength)
        return EINVAL;
    return riv5int::barrier<riv5_error_code>(RIV5_RC_IO, [&]() -> riv5_error_code {
        return store(ctx, rc, tag, msgtime);
    });
}

// The text belongs to the handle and is valid until the handle is closed or destroyed.
const char *riv5_rc_get_name(riv5_context, riv5_rcache rc) {
    return rc == nullptr ? nullptr : rc->name.c_str();
}

riv5_error_code riv5_rc_close(riv5_context, riv5_rcache rc) {
    delete rc;
    return 0;
}

riv5_error_code riv5_rc_destroy(riv5_context, riv5_rcache rc) {
    if (rc == nullptr)
        return EINVAL;
    riv5_error_code result = 0;
    // A missing file is no error, since the handle may never have stored anything. The handle is
    // freed even when the removal fails.
    if (unlink(rc->path.c_str()) != 0 && errno != ENOENT)
        result = RIV5_RC_IO;
    delete rc;
    return result;
}

}  // extern "C"
