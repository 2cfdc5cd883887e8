// The C entry points of credential caches: argument checks, name resolution, default names,
// contents, cursors and matching.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <riv5/ccache.h>
#include <riv5/core.h>
#include <riv5/riv5_err.h>
#include <riv5/rv5m_err.h>
#include <riv5int/context.h>

#include "cc_backend.hpp"
#include "cc_convert.hpp"
#include "cc_api_int.hpp"
#include "cc_match.hpp"
#include "../store/store_file.hpp"
#include "../store/store_names.hpp"

using riv5cc::Backend;
using riv5cc::Cred;
using riv5cc::Image;
using riv5cc::Princ;
using riv5cc::guarded;
using riv5cc::make_handle;
using riv5cc::valid_handle;
using riv5cc::collection_dir;

// The cursor type of riv5/ccache.h holds library-internal types (see _riv5_ccache).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
struct _riv5_cc_cursor {
    // A snapshot taken when the iteration starts, so later stores or removals in the cache do not
    // change what a running cursor returns.
    std::vector<Cred> creds;
    // Index of the next credential to return; once it reaches creds.size() the iteration is over.
    size_t pos = 0;
};
#pragma GCC diagnostic pop

namespace riv5cc {

// Takes ownership of b. A failing new throws instead of returning null, so callers run this inside
// guarded(); b is then destroyed with the parameter.
riv5_error_code make_handle(std::unique_ptr<Backend> b, riv5_ccache *out) {
    auto *h = new _riv5_ccache;
    h->magic = RV5M_CCACHE;
    h->backend = std::move(b);
    *out = h;
    return 0;
}

// A leading ':' marks the path of one cache file, so ":/run/cc/tkt1" gives "/run/cc". Otherwise
// the residual is the directory itself and loses its trailing slashes: "/run/cc//" becomes
// "/run/cc", while "/" is kept because one character must remain.
std::string collection_dir(const std::string &residual) {
    if (!residual.empty() && residual[0] == ':')
        return riv5store::dirname_of(residual.substr(1));
    std::string d = residual;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

}  // namespace riv5cc

namespace {

// Used when neither the environment nor the configuration names a cache. The token is expanded in
// riv5_cc_default_name(), as are tokens in names from those two sources.
constexpr const char *kDefaultCcache = "FILE:/tmp/riv5cc_%{uid}";

// Types are compared case-sensitively, and an empty type selects FILE. A known type without a
// usable residual gives RIV5_CC_BADNAME, an unknown one RIV5_CC_UNKNOWN_TYPE, so callers can tell
// a malformed name from an unsupported type.
riv5_error_code resolve_backend(const std::string &name, std::unique_ptr<Backend> &out) {
    riv5store::SplitName sn = riv5store::split_name(name);
    if (sn.type.empty() || sn.type == "FILE") {
        if (sn.residual.empty())
            return RIV5_CC_BADNAME;
        out = riv5cc::make_file_backend(sn.residual);
        return 0;
    }
    if (sn.type == "DIR") {
        // A lone ':' announces a file path but gives none, so it is refused like an empty
        // residual.
        if (sn.residual.empty() || sn.residual == ":")
            return RIV5_CC_BADNAME;
        return riv5cc::make_dir_backend(sn.residual, out);
    }
    if (sn.type == "MEMORY") {
        if (sn.residual.empty())
            return RIV5_CC_BADNAME;
        out = riv5cc::make_memory_backend(sn.residual);
        return 0;
    }
    return RIV5_CC_UNKNOWN_TYPE;
}

// Gives free() the signature that riv5int_ctx_set() takes for cleaning up a slot.
void free_string_slot(riv5_context, void *p) { free(p); }

}  // namespace

extern "C" {

riv5_error_code riv5_cc_resolve(riv5_context ctx, const char *name, riv5_ccache *out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (name == nullptr)
        return EINVAL;
    return guarded([&] {
        std::unique_ptr<Backend> b;
        riv5_error_code rc = resolve_backend(name, b);
        if (rc != 0)
            return rc;
        return make_handle(std::move(b), out);
    });
}

// Looks in the context's cached slot, then RIV5CCNAME, then default_ccache_name in the
// configuration, then the built-in name. The string belongs to the context, so callers must not
// free it. Null means there was no context or token expansion failed.
const char *riv5_cc_default_name(riv5_context ctx) {
    if (ctx == nullptr)
        return nullptr;
    void *cached = riv5int_ctx_get(ctx, RIV5INT_SLOT_CCNAME);
    if (cached != nullptr)
        return static_cast<const char *>(cached);
    std::string name;
    const char *env = riv5int_getenv(ctx, "RIV5CCNAME");
    // A variable that is set but empty counts as unset.
    if (env != nullptr && *env != '\0') {
        name = env;
    } else {
        char *prof = nullptr;
        if (riv5int_libdefault_string(ctx, nullptr, "default_ccache_name", &prof) == 0 && prof != nullptr &&
            *prof != '\0')
            name = prof;
        else
            name = kDefaultCcache;
        // name holds its own copy by now. This also covers a lookup that failed or gave an empty
        // string, and free() ignores null.
        free(prof);
    }
    char *expanded = nullptr;
    if (riv5int_expand_path_tokens(ctx, name.c_str(), &expanded) != 0 || expanded == nullptr)
        return nullptr;
    // The slot takes over expanded, and later calls return this pointer without consulting the
    // environment or configuration again while it stays cached.
    riv5int_ctx_set(ctx, RIV5INT_SLOT_CCNAME, expanded, free_string_slot);
    return expanded;
}

riv5_error_code riv5_cc_default(riv5_context ctx, riv5_ccache *out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    const char *name = riv5_cc_default_name(ctx);
    // riv5_cc_default_name() gives no error code, so a null context is told apart here and other
    // failures are reported as ENOMEM.
    if (name == nullptr)
        return ctx == nullptr ? EINVAL : ENOMEM;
    return riv5_cc_resolve(ctx, name, out);
}

// A null type means FILE. FILE creates an empty file at once, DIR asks for a new path in the
// default collection, and MEMORY just picks a random name.
riv5_error_code riv5_cc_new_unique(riv5_context ctx, const char *type, const char *hint, riv5_ccache *out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    return guarded([&]() -> riv5_error_code {
        std::string t = type != nullptr ? type : "FILE";
        if (t == "FILE") {
            char *tmpl = nullptr;
            riv5_error_code rc = riv5int_expand_path_tokens(ctx, "%{TEMP}/riv5cc_XXXXXX", &tmpl);
            if (rc != 0)
                return rc;
            std::string path(tmpl);
            free(tmpl);
            // mkostemp() overwrites the X characters in place, so it needs a writable buffer with
            // its own terminator.
            std::vector<char> buf(path.begin(), path.end());
            buf.push_back('\0');
            // The file is created exclusively, which reserves the name. The descriptor is then
            // closed because the backend is given a path, not a descriptor.
            int fd = mkostemp(buf.data(), O_CLOEXEC);
            if (fd < 0)
                return riv5cc::file_errno(errno);
            fchmod(fd, 0600);
            close(fd);
            return make_handle(riv5cc::make_file_backend(buf.data()), out);
        }
        if (t == "DIR") {
            const char *def = riv5_cc_default_name(ctx);
            if (def == nullptr)
                return ENOMEM;
            riv5store::SplitName sn = riv5store::split_name(def);
            // The collection is taken from the default cache name, so this works just when that
            // name is of type DIR; with "FILE:/tmp/x" there is no directory to create in.
            if (sn.type != "DIR" || sn.residual.empty())
                return RIV5_CC_BADNAME;
            std::string path;
            riv5_error_code rc = riv5cc::dir_new_unique(collection_dir(sn.residual), path);
            if (rc != 0)
                return rc;
            std::unique_ptr<Backend> b;
            // The leading ':' makes the backend treat path as one cache file and not as a
            // collection directory.
            rc = riv5cc::make_dir_backend(":" + path, b);
            if (rc != 0)
                return rc;
            return make_handle(std::move(b), out);
        }
        if (t == "MEMORY") {
            static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
            unsigned char rnd[16];
            // A short read counts as failure too, since the rest of rnd would be uninitialised.
            if (getrandom(rnd, sizeof(rnd), 0) != static_cast<ssize_t>(sizeof(rnd)))
                return errno != 0 ? errno : EIO;
            std::string name;
            for (unsigned char c : rnd)
                name.push_back(alphabet[c % 62]);
            return make_handle(riv5cc::make_memory_backend(name), out);
        }
        return RIV5_CC_UNKNOWN_TYPE;
    });
}

// The pointer refers to a string held by the backend: it must not be freed or used after the
// handle is closed or destroyed.
const char *riv5_cc_get_name(riv5_context, riv5_ccache cache) {
    if (!valid_handle(cache))
        return nullptr;
    return cache->backend->residual().c_str();
}

const char *riv5_cc_get_type(riv5_context, riv5_ccache cache) {
    if (!valid_handle(cache))
        return nullptr;
    return cache->backend->type();
}

// Unlike riv5_cc_get_name(), this returns a strdup() copy that the caller owns and that outlives
// the handle.
riv5_error_code riv5_cc_get_full_name(riv5_context, riv5_ccache cache, char **out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (!valid_handle(cache))
        return EINVAL;
    std::string full = std::string(cache->backend->type()) + ":" + cache->backend->residual();
    *out = strdup(full.c_str());
    return *out == nullptr ? ENOMEM : 0;
}

// Deleting the handle also deletes its backend, but destroy() is not called on it. Null is
// accepted.
riv5_error_code riv5_cc_close(riv5_context, riv5_ccache cache) {
    delete cache;
    return 0;
}

// The handle is freed whatever the result, even when it is invalid or the backend fails, so the
// caller must not close it afterwards.
riv5_error_code riv5_cc_destroy(riv5_context ctx, riv5_ccache cache) {
    if (!valid_handle(cache)) {
        delete cache;
        return EINVAL;
    }
    riv5_error_code rc = guarded([&] { return cache->backend->destroy(ctx); });
    delete cache;
    return rc;
}

riv5_error_code riv5_cc_initialize(riv5_context ctx, riv5_ccache cache, riv5_const_principal client) {
    if (!valid_handle(cache) || client == nullptr)
        return EINVAL;
    return guarded([&] {
        Princ p;
        riv5cc::princ_from_c(client, p);
        return cache->backend->initialize(ctx, p);
    });
}

riv5_error_code riv5_cc_store_cred(riv5_context ctx, riv5_ccache cache, riv5_creds *creds) {
    if (!valid_handle(cache) || creds == nullptr)
        return EINVAL;
    return guarded([&] {
        Cred c;
        riv5cc::cred_from_c(*creds, c);
        return cache->backend->store(ctx, c);
    });
}

riv5_error_code riv5_cc_get_principal(riv5_context ctx, riv5_ccache cache, riv5_principal *out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (!valid_handle(cache))
        return EINVAL;
    return guarded([&] {
        Image img;
        // With false the backend need not supply the credentials, as just the default principal is
        // used here.
        riv5_error_code rc = cache->backend->read(ctx, img, false);
        if (rc != 0)
            return rc;
        return riv5cc::princ_to_c(img.principal, out);
    });
}

riv5_error_code riv5_cc_start_seq_get(riv5_context ctx, riv5_ccache cache, riv5_cc_cursor *cursor) {
    if (cursor == nullptr)
        return EINVAL;
    *cursor = nullptr;
    if (!valid_handle(cache))
        return EINVAL;
    return guarded([&] {
        Image img;
        riv5_error_code rc = cache->backend->read(ctx, img, true);
        if (rc != 0)
            return rc;
        auto *cur = new _riv5_cc_cursor;
        cur->creds = std::move(img.creds);
        *cursor = cur;
        return 0;
    });
}

// Works from the cursor's snapshot and does not look at cache.
riv5_error_code riv5_cc_next_cred(riv5_context ctx, riv5_ccache cache, riv5_cc_cursor *cursor,
                                  riv5_creds *creds) {
    if (cursor == nullptr || *cursor == nullptr || creds == nullptr)
        return EINVAL;
    _riv5_cc_cursor *cur = *cursor;
    if (cur->pos >= cur->creds.size())
        return RIV5_CC_END;
    riv5_error_code rc = guarded([&] { return riv5cc::cred_to_c(cur->creds[cur->pos], creds); });
    // The position moves after a successful conversion, so a call that failed, for instance for
    // lack of memory, can be repeated for the same credential.
    if (rc == 0)
        cur->pos++;
    return rc;
}

// Clearing *cursor makes a second call harmless, and a null cursor or *cursor is accepted.
riv5_error_code riv5_cc_end_seq_get(riv5_context, riv5_ccache, riv5_cc_cursor *cursor) {
    if (cursor == nullptr)
        return 0;
    delete *cursor;
    *cursor = nullptr;
    return 0;
}

riv5_error_code riv5_cc_retrieve_cred(riv5_context ctx, riv5_ccache cache, riv5_flags which, riv5_creds *match,
                                      riv5_creds *out) {
    if (!valid_handle(cache) || match == nullptr || out == nullptr)
        return EINVAL;
    // Clears out before the lookup, so a read failure or a missing match leaves no stale pointers
    // in it.
    memset(out, 0, sizeof(*out));
    return guarded([&] {
        Image img;
        riv5_error_code rc = cache->backend->read(ctx, img, true);
        if (rc != 0)
            return rc;
        riv5cc::Matcher m(ctx, which, *match);
        // best points into img.creds, so it has to be converted while img is still alive.
        const Cred *best = m.best(img.creds);
        if (best == nullptr)
            return static_cast<riv5_error_code>(RIV5_CC_NOTFOUND);
        return riv5cc::cred_to_c(*best, out);
    });
}

// Removes all credentials that match, where riv5_cc_retrieve_cred() picks a single one.
riv5_error_code riv5_cc_remove_cred(riv5_context ctx, riv5_ccache cache, riv5_flags which, riv5_creds *match) {
    if (!valid_handle(cache) || match == nullptr)
        return EINVAL;
    return guarded([&] {
        riv5cc::Matcher m(ctx, which, *match);
        size_t removed = 0;
        riv5_error_code rc =
            cache->backend->remove_if(ctx, [&](const Cred &c) { return m.matches(c); }, &removed);
        if (rc != 0)
            return rc;
        // Removing nothing is reported as RIV5_CC_NOTFOUND, not as success.
        return removed == 0 ? static_cast<riv5_error_code>(RIV5_CC_NOTFOUND) : 0;
    });
}

riv5_error_code riv5_cc_set_flags(riv5_context ctx, riv5_ccache cache, riv5_flags flags) {
    if (!valid_handle(cache))
        return EINVAL;
    return guarded([&] { return cache->backend->set_flags(ctx, flags); });
}

riv5_error_code riv5_cc_get_flags(riv5_context, riv5_ccache cache, riv5_flags *flags) {
    if (!valid_handle(cache) || flags == nullptr)
        return EINVAL;
    *flags = cache->backend->flags();
    return 0;
}

}  // extern "C"
