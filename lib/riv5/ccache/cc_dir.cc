// DIR collections: a directory of FILE-format caches named "tkt*" and a "primary" file naming the
// current one. "DIR:<dir>" is the collection (its current cache at resolve time);
// "DIR::<dir>/<file>" is one cache of it.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cc_backend.hpp"
#include "../store/store_file.hpp"
#include "../store/store_names.hpp"

namespace riv5cc {

namespace {

// Maps names in a directory collection to single cache files and keeps track of which one is
// current. Each backend wraps a file backend for one fixed path and passes reading, storing and
// removal to it, adding the creation of the directory and the upkeep of the primary file. A
// collection name is turned into a path once, when the backend is made, so a later switch doesn't
// move handles that already exist. The primary file is replaced by a rename, so a reader sees
// either the old name or the new one.
constexpr size_t kMaxPrimary = 4096;

// The bare name "tkt" passes, since it is also the default primary. Refusing a slash keeps the
// name inside its directory.
bool valid_subsidiary(const std::string &name) {
    return name.size() >= 3 && name.compare(0, 3, "tkt") == 0 && name.find('/') == std::string::npos;
}

riv5_error_code write_primary(const std::string &dir, const std::string &name) {
    std::string tmpl = dir + "/primary-XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    // The temporary file is in the same directory because rename can't cross file systems.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    riv5store::UniqueFd fd(mkostemp(buf.data(), O_CLOEXEC));
    if (!fd.valid())
        return file_errno(errno);
    std::string line = name + "\n";
    int e = riv5store::pwrite_all(fd.get(), {reinterpret_cast<const uint8_t *>(line.data()), line.size()}, 0);
    // Flushed before the rename, so the new name does not go live ahead of its contents.
    if (e == 0 && fsync(fd.get()) != 0)
        e = errno;
    fd.reset();
    std::string target = dir + "/primary";
    if (e == 0 && rename(buf.data(), target.c_str()) != 0)
        e = errno;
    if (e != 0) {
        // Whichever step failed, the temporary file is removed and the existing primary stays as
        // it was.
        unlink(buf.data());
        return file_errno(e);
    }
    return 0;
}

class DirBackend : public Backend {
public:
    // Members are initialised in the order they are declared, and name_ and file_ are built from
    // path_, so path_ must stay declared before them. The leading colon makes the residual name
    // this one cache, not the collection.
    DirBackend(std::string dir, std::string path)
        : dir_(std::move(dir)), path_(std::move(path)), name_(":" + path_), file_(make_file_backend(path_)) {}

    const char *type() const override { return "DIR"; }
    const std::string &residual() const override { return name_; }
    riv5_flags flags() const override { return file_->flags(); }

    riv5_error_code initialize(riv5_context ctx, const Princ &client) override {
        riv5_error_code rc = dir_ensure(dir_);
        if (rc != 0)
            return rc;
        struct stat st;
        std::string primary = dir_ + "/primary";
        // Looked up before the cache is created and acted on after it. The first cache of a
        // collection becomes its primary, while later ones leave the existing choice alone. If
        // creating the cache fails, no primary is written.
        bool had_primary = lstat(primary.c_str(), &st) == 0;
        rc = file_->initialize(ctx, client);
        if (rc == 0 && !had_primary)
            rc = write_primary(dir_, path_.substr(dir_.size() + 1));
        return rc;
    }
    riv5_error_code store(riv5_context ctx, const Cred &c) override { return file_->store(ctx, c); }
    riv5_error_code read(riv5_context ctx, Image &out, bool creds) override {
        return file_->read(ctx, out, creds);
    }
    riv5_error_code remove_if(riv5_context ctx, const std::function<bool(const Cred &)> &drop,
                              size_t *removed) override {
        return file_->remove_if(ctx, drop, removed);
    }
    riv5_error_code set_flags(riv5_context ctx, riv5_flags f) override { return file_->set_flags(ctx, f); }
    riv5_error_code destroy(riv5_context ctx) override { return file_->destroy(ctx); }
    riv5_error_code make_primary(riv5_context) override {
        riv5_error_code rc = dir_ensure(dir_);
        if (rc != 0)
            return rc;
        return write_primary(dir_, path_.substr(dir_.size() + 1));
    }

private:
    std::string dir_, path_, name_;
    std::unique_ptr<Backend> file_;
};

}  // namespace

std::string dir_primary_name(const std::string &dir) {
    std::string path = dir + "/primary";
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
    // FIFO. Any failure to open or read falls back to the name "tkt".
    riv5store::UniqueFd fd(riv5store::open_cloexec(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid())
        return "tkt";
    riv5int::WipedBytes buf;
    if (riv5store::read_all(fd.get(), kMaxPrimary, buf) != 0)
        return "tkt";
    return riv5store::parse_primary(std::string_view(reinterpret_cast<const char *>(buf.data()), buf.size()));
}

riv5_error_code dir_ensure(const std::string &dir) {
    // Creates one level only, so the parent must exist. An existing entry is then checked with
    // stat, which accepts a link to a directory, and anything else there gives a permission error.
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0)
            return file_errno(errno);
        if (!S_ISDIR(st.st_mode))
            return RIV5_FCC_PERM;
        return 0;
    }
    return file_errno(errno);
}

riv5_error_code dir_new_unique(const std::string &dir, std::string &path_out) {
    riv5_error_code rc = dir_ensure(dir);
    if (rc != 0)
        return rc;
    std::string tmpl = dir + "/tktXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // Creating the file reserves the name. It stays empty, and so reads as not initialised until a
    // principal is written to it.
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0)
        return file_errno(errno);
    close(fd);
    path_out = buf.data();
    return 0;
}

riv5_error_code make_dir_backend(const std::string &residual, std::unique_ptr<Backend> &out) {
    std::string dir, path;
    if (!residual.empty() && residual[0] == ':') {
        // For ":/run/cc/tktab" the path is /run/cc/tktab and the directory /run/cc. A path with no
        // slash, or ending in one, is refused.
        path = residual.substr(1);
        size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos || slash + 1 >= path.size())
            return RIV5_CC_BADNAME;
        dir = slash == 0 ? "/" : path.substr(0, slash);
        if (!valid_subsidiary(path.substr(slash + 1)))
            return RIV5_CC_BADNAME;
    } else {
        dir = residual;
        // "/run/cc//" becomes "/run/cc", while a lone "/" is kept.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        path = dir + "/" + dir_primary_name(dir);
    }
    out = std::make_unique<DirBackend>(dir, path);
    return 0;
}

}  // namespace riv5cc
