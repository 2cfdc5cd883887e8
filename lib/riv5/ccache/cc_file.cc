// FILE credential caches: one file in the binary cache format. Every operation opens, locks,
// works and closes, unless the handle is in no-open-close mode, when all operations use the
// descriptor opened at that time.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <riv5/core.h>
#include <riv5int/context.h>

#include "cc_backend.hpp"
#include "../store/store_file.hpp"

namespace riv5cc {

using riv5store::OfdLock;
using riv5store::UniqueFd;

// Runs the operations on one cache file under a lock: shared for reading, exclusive for changes.
// Changes to an existing cache go through one path that opens, locks, reads and decodes the file,
// and then either append a record or rewrite the contents in place. Initialising instead opens or
// creates the file and replaces its contents with a new header. System errors are translated to
// cache error codes on the way out. The clock offset kept in the header is taken from the context
// on initialising and offered back to it after a successful read.
riv5_error_code file_errno(int e) {
    switch (e) {
    case ENOENT:
        return RIV5_FCC_NOFILE;
    case EACCES:
    case EPERM:
    case ELOOP:
        return RIV5_FCC_PERM;
    case EFBIG:
        return RIV5_CC_FORMAT;
    case ENOMEM:
        return ENOMEM;
    default:
        // A zero errno on a failure path becomes an internal error, so a failure isn't returned as
        // success.
        return e != 0 ? e : RIV5_FCC_INTERNAL;
    }
}

// Carries the context's clock offset into a new file. With no context or no valid offset, the
// header simply has none.
Header header_for(riv5_context ctx) {
    Header h;
    riv5_timestamp sec = 0;
    riv5_int32 usec = 0;
    riv5_boolean valid = FALSE;
    if (ctx != nullptr && riv5int_get_kdc_offset(ctx, &sec, &usec, &valid) == 0 && valid) {
        h.has_offset = true;
        h.offset_sec = sec;
        h.offset_usec = usec;
    }
    return h;
}

// Gives the context the file's offset, unless the context already has a valid one: that one wins,
// and the first cache read with an offset sets it for the rest.
void adopt_time_offset(riv5_context ctx, const Header &h) {
    if (ctx == nullptr || !h.has_offset)
        return;
    riv5_timestamp sec = 0;
    riv5_int32 usec = 0;
    riv5_boolean valid = FALSE;
    if (riv5int_get_kdc_offset(ctx, &sec, &usec, &valid) != 0 || valid)
        return;
    // On by default: a failed lookup of the setting also counts as on.
    int sync = 1;
    if (riv5int_libdefault_boolean(ctx, nullptr, "kdc_timesync", &sync) != 0)
        sync = 1;
    if (sync)
        riv5int_set_kdc_offset(ctx, h.offset_sec, h.offset_usec);
}

namespace {

// Records added to an existing file take the file's own version and byte order.
void encode_in_version(const Cred &c, int version, WipedBytes &out) {
    encode_cred_version(c, version, riv5int::host_is_big_endian(), out);
}

riv5_error_code status_code(Status s) {
    switch (s) {
    case Status::ok:
        return 0;
    // An empty file is reported like a missing one, so callers handle both as a cache that isn't
    // initialised.
    case Status::empty:
        return RIV5_FCC_NOFILE;
    case Status::bad_version:
        return RIV5_CCACHE_BADVNO;
    default:
        return RIV5_CC_FORMAT;
    }
}

class FileBackend : public Backend {
public:
    explicit FileBackend(std::string path) : path_(std::move(path)) {}

    const char *type() const override { return "FILE"; }
    const std::string &residual() const override { return path_; }
    riv5_flags flags() const override { return kept_.valid() ? 0 : RIV5_TC_OPENCLOSE; }

    riv5_error_code initialize(riv5_context ctx, const Princ &client) override {
        // Declared before the lock so that it is destroyed after it: the lock object goes while
        // its descriptor is still open.
        UniqueFd own;
        int fd = -1;
        riv5_error_code rc = open_for_init(own, fd);
        if (rc != 0)
            return rc;
        OfdLock lock;
        int e = lock.lock(fd, true);
        if (e != 0)
            return file_errno(e);
        WipedBytes buf;
        // Encoded before the file is emptied, so running out of memory here leaves the old
        // contents alone.
        encode_header(header_for(ctx), client, buf);
        if (ftruncate(fd, 0) != 0)
            return file_errno(errno);
        return write_or_cut(fd, buf, 0);
    }

    riv5_error_code store(riv5_context ctx, const Cred &cred) override {
        Locked l;
        riv5_error_code rc = load_for_write(l);
        if (rc != 0)
            return rc;
        off_t end = static_cast<off_t>(l.img.complete_end);
        // A record cut short at the end is dropped before appending, since anything written after
        // it could not be decoded. With 500 bytes of which 420 are complete, the file is cut to
        // 420 and the new record starts there.
        if (l.img.complete_end < l.file.size() && ftruncate(l.fd, end) != 0)
            return file_errno(errno);
        WipedBytes rec;
        encode_in_version(cred, l.img.header.version, rec);
        return write_or_cut(l.fd, rec, end);
    }

    riv5_error_code read(riv5_context ctx, Image &out, bool creds) override {
        UniqueFd own;
        int fd = -1;
        if (kept_.valid()) {
            fd = kept_.get();
        } else {
            // Unlike the opens for writing, this one follows symbolic links. O_NONBLOCK keeps the
            // open from waiting if the path is a FIFO with no writer.
            own.reset(riv5store::open_cloexec(path_.c_str(), O_RDONLY | O_NONBLOCK));
            if (!own.valid())
                return file_errno(errno);
            fd = own.get();
        }
        OfdLock lock;
        int e = lock.lock(fd, false);
        if (e != 0)
            return file_errno(e);
        WipedBytes file;
        e = riv5store::read_all(fd, kMaxFileSize, file);
        if (e != 0)
            return file_errno(e);
        riv5_error_code rc = status_code(decode(file.span(), out, creds));
        // The offset is adopted only from a file that decoded properly.
        if (rc == 0)
            adopt_time_offset(ctx, out.header);
        return rc;
    }

    riv5_error_code remove_if(riv5_context ctx, const std::function<bool(const Cred &)> &drop,
                              size_t *removed) override {
        *removed = 0;
        Locked l;
        riv5_error_code rc = load_for_write(l);
        if (rc != 0)
            return rc;
        WipedBytes out;
        // The header and principal are copied byte for byte, so the file keeps its version and
        // header fields. The kept credentials are encoded again in that same version.
        out.append(l.file.data(), l.img.header_end);
        for (const auto &c : l.img.creds) {
            if (drop(c)) {
                ++*removed;
                continue;
            }
            encode_in_version(c, l.img.header.version, out);
        }
        // With no match the file isn't written to at all.
        if (*removed == 0)
            return 0;
        // The file is overwritten from the start, then cut to its new size. With a 100-byte header
        // and three 200-byte credentials, dropping one writes 500 bytes and cuts the 700-byte file
        // there.
        int e = riv5store::pwrite_all(l.fd, out.span(), 0);
        if (e == 0 && ftruncate(l.fd, static_cast<off_t>(out.size())) != 0)
            e = errno;
        return e == 0 ? 0 : (e == ENOSPC ? e : RIV5_CC_WRITE);
    }

private:
    // The file open for a change: the descriptor (own's, or the one kept open), its exclusive
    // lock, its bytes and their decoding.
    struct Locked {
        // own holds the descriptor just when this operation opened it, and is left empty when the
        // kept one is used. fd is the number to work with in both cases. The lock comes after own,
        // so it is destroyed first.
        UniqueFd own;
        int fd = -1;
        OfdLock lock;
        WipedBytes file;
        Image img;
    };

    // Opens the file for writing, locks it exclusively, and reads and decodes what it holds.
    riv5_error_code load_for_write(Locked &l) {
        riv5_error_code rc = open_for_write(l.own, l.fd);
        if (rc != 0)
            return rc;
        int e = l.lock.lock(l.fd, true);
        if (e != 0)
            return file_errno(e);
        e = riv5store::read_all(l.fd, kMaxFileSize, l.file);
        if (e != 0)
            return file_errno(e);
        return status_code(decode(l.file.span(), l.img, true));
    }

    // Writes bytes at `at`; on failure the file is cut back to there.
    static riv5_error_code write_or_cut(int fd, const WipedBytes &bytes, off_t at) {
        int e = riv5store::pwrite_all(fd, bytes.span(), at);
        if (e != 0) {
            (void)ftruncate(fd, at);
            return e == ENOSPC ? e : RIV5_CC_WRITE;
        }
        return 0;
    }

public:
    riv5_error_code set_flags(riv5_context ctx, riv5_flags flags) override {
        // Setting the flag closes the kept descriptor and returns to opening the file for each
        // operation. Clearing it opens the file now and keeps it.
        if (flags & RIV5_TC_OPENCLOSE) {
            kept_.reset();
            return 0;
        }
        if (kept_.valid())
            return 0;
        UniqueFd fd(riv5store::open_cloexec(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK));
        // Without write access, or when the path is a symbolic link, the handle is opened for
        // reading only. Reads then work, and changes are refused with a permission error.
        if (!fd.valid() && (errno == EACCES || errno == EROFS || errno == ELOOP))
            fd.reset(riv5store::open_cloexec(path_.c_str(), O_RDONLY | O_NONBLOCK));
        if (!fd.valid())
            return file_errno(errno);
        struct stat st;
        if (fstat(fd.get(), &st) != 0)
            return file_errno(errno);
        // An uninitialised cache can't be kept open. The new descriptor closes on return and the
        // mode stays as it was.
        if (st.st_size == 0)
            return RIV5_FCC_NOFILE;
        kept_ = std::move(fd);
        return 0;
    }

    riv5_error_code destroy(riv5_context ctx) override {
        kept_.reset();
        UniqueFd fd(riv5store::open_cloexec(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK));
        // Emptying the file first means that a process still holding it open finds no credentials.
        // This is best effort: whatever happens here, the unlink below is still tried.
        if (fd.valid() && riv5store::check_private_file(fd.get(), true, false) == 0) {
            OfdLock lock;
            if (lock.lock(fd.get(), true) == 0)
                (void)ftruncate(fd.get(), 0);
        }
        fd.reset();
        if (unlink(path_.c_str()) != 0)
            return errno == ENOENT ? RIV5_FCC_NOFILE : file_errno(errno);
        return 0;
    }

private:
    // The descriptor to write through, with the safety checks of a write.
    riv5_error_code open_for_write(UniqueFd &own, int &fd) {
        if (kept_.valid()) {
            fd = kept_.get();
            // The kept descriptor may have been opened for reading only, so its access mode is
            // checked before it is used for a write.
            if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
                return RIV5_FCC_PERM;
        } else {
            // O_NOFOLLOW makes a symbolic link fail with ELOOP, which is reported as a permission
            // error.
            own.reset(riv5store::open_cloexec(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK));
            if (!own.valid())
                return file_errno(errno);
            fd = own.get();
        }
        int e = riv5store::check_private_file(fd, true, true);
        return e == 0 ? 0 : file_errno(e);
    }

    riv5_error_code open_for_init(UniqueFd &own, int &fd) {
        if (kept_.valid()) {
            fd = kept_.get();
            if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
                return RIV5_FCC_PERM;
            int e = riv5store::check_private_file(fd, true, true);
            return e == 0 ? 0 : file_errno(e);
        }
        for (int attempt = 0; attempt < 10; attempt++) {
            // O_EXCL makes creation fail if anything exists at the path, so success means the file
            // is new and ours, with mode 0600 at most.
            own.reset(riv5store::open_cloexec(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
            if (own.valid()) {
                fd = own.get();
                return 0;
            }
            if (errno != EEXIST)
                return file_errno(errno);
            // Something is already there, so it is opened for reuse. If it vanished since the
            // attempt above, the loop goes back to creating, up to ten tries in all.
            own.reset(riv5store::open_cloexec(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK));
            if (!own.valid()) {
                if (errno == ENOENT)
                    continue;  // removed in between: try to create it again
                return file_errno(errno);
            }
            fd = own.get();
            struct stat st;
            int e = riv5store::check_private_file(fd, true, true, &st);
            if (e != 0)
                return file_errno(e);
            // Takes away group and other access before new contents go in: mode 0644 masks to 044
            // and is set to 0600, while 0600 masks to 0 and is left alone.
            if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)
                return file_errno(errno);
            // Non-blocking mode was wanted for the open itself, so it is switched off again and
            // the descriptor behaves like a newly created one.
            int fl = fcntl(fd, F_GETFL);
            (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
            return 0;
        }
        return RIV5_FCC_INTERNAL;
    }

    std::string path_;
    // Valid just while the handle is in no-open-close mode, and it is what flags() reports from.
    UniqueFd kept_;
};

}  // namespace

std::unique_ptr<Backend> make_file_backend(const std::string &path) { return std::make_unique<FileBackend>(path); }

}  // namespace riv5cc
