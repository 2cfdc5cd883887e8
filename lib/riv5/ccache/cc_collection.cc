// Collections: switching the primary cache, the collection cursor and the search of a
// collection for a principal's cache.
#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5/ccache.h>
#include <riv5/core.h>
#include <riv5/riv5_err.h>
#include <riv5/rv5m_err.h>

#include "cc_api_int.hpp"
#include "cc_convert.hpp"
#include "../store/store_names.hpp"

using riv5cc::Backend;
using riv5cc::Cred;
using riv5cc::Image;
using riv5cc::Princ;
using riv5cc::guarded;
using riv5cc::valid_handle;
using riv5cc::collection_dir;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
// Lists the caches of the collection behind the context's default name and searches them for one
// principal's cache. A cursor is a list of full cache names, built in one go when it is created,
// plus the index of the next one, so caches that appear later are not seen. Each step resolves one
// name into an open handle that the caller must close. The search drives a cursor of its own,
// keeps the handle that matches and closes the ones that don't. Switching the primary cache is
// left to the handle's backend.
struct _riv5_cccol_cursor {
    std::vector<std::string> names;
    size_t pos = 0;
};
#pragma GCC diagnostic pop

namespace {

// An empty file counts as no cache, in line with the decoder, which reports a zero-length file as
// not initialised. stat follows symbolic links, so a link to a non-empty regular file passes.
bool file_nonempty(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

extern "C" {

riv5_boolean riv5_cc_support_switch(riv5_context, const char *type) {
    return type != nullptr && strcmp(type, "DIR") == 0 ? TRUE : FALSE;
}

riv5_error_code riv5_cc_switch(riv5_context ctx, riv5_ccache cache) {
    if (!valid_handle(cache))
        return EINVAL;
    return guarded([&] { return cache->backend->make_primary(ctx); });
}

riv5_error_code riv5_cccol_cursor_new(riv5_context ctx, riv5_cccol_cursor *cursor) {
    if (cursor == nullptr)
        return EINVAL;
    *cursor = nullptr;
    return guarded([&]() -> riv5_error_code {
        const char *def = riv5_cc_default_name(ctx);
        if (def == nullptr)
            return ENOMEM;
        auto cur = std::make_unique<_riv5_cccol_cursor>();
        riv5store::SplitName sn = riv5store::split_name(def);
        // The type of the default name decides what is listed. A type not handled below leaves the
        // list empty, and the call still succeeds.
        if (sn.type == "DIR") {
            std::string dir = collection_dir(sn.residual);
            std::string primary = riv5cc::dir_primary_name(dir);
            std::vector<std::string> others;
            if (DIR *d = opendir(dir.c_str())) {
                while (struct dirent *ent = readdir(d)) {
                    std::string n = ent->d_name;
                    // Comparing from position 0 is valid for names shorter than three characters:
                    // "tk" simply compares unequal. The primary is left out here because it is
                    // added separately, ahead of the others.
                    if (n.compare(0, 3, "tkt") != 0 || n == primary)
                        continue;
                    struct stat st;
                    std::string p = dir + "/" + n;
                    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                        others.push_back(n);
                }
                closedir(d);
            }
            // readdir gives no defined order, so sorting makes the listing repeatable.
            std::sort(others.begin(), others.end());
            struct stat st;
            std::string pp = dir + "/" + primary;
            // The primary file can name a cache that doesn't exist, so it is checked like the
            // rest. With primary "tktb" and files "tkta", "tktb" and "tktc", the cursor yields
            // tktb, tkta, tktc.
            if (lstat(pp.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                cur->names.push_back("DIR::" + pp);
            for (const auto &n : others)
                cur->names.push_back("DIR::" + dir + "/" + n);
        } else if (sn.type.empty() || sn.type == "FILE") {
            if (file_nonempty(sn.residual))
                cur->names.push_back(std::string("FILE:") + sn.residual);
        } else if (sn.type == "MEMORY") {
            std::unique_ptr<Backend> b = riv5cc::make_memory_backend(sn.residual);
            Image img;
            // Reading just the header and principal is enough to learn whether the memory cache
            // holds anything.
            if (b->read(ctx, img, false) == 0)
                cur->names.push_back(def);
        }
        *cursor = cur.release();
        return 0;
    });
}

riv5_error_code riv5_cccol_cursor_next(riv5_context ctx, riv5_cccol_cursor cursor, riv5_ccache *cache) {
    if (cache == nullptr)
        return EINVAL;
    *cache = nullptr;
    if (cursor == nullptr)
        return EINVAL;
    // The end of the list is reported as success with a null cache, so callers must test the
    // handle as well as the code.
    if (cursor->pos >= cursor->names.size())
        return 0;
    // The position moves on before the name is resolved, so after a failure the next call goes to
    // the following cache.
    return riv5_cc_resolve(ctx, cursor->names[cursor->pos++].c_str(), cache);
}

riv5_error_code riv5_cccol_cursor_free(riv5_context, riv5_cccol_cursor *cursor) {
    if (cursor == nullptr)
        return 0;
    delete *cursor;
    *cursor = nullptr;
    return 0;
}

riv5_error_code riv5_cc_cache_match(riv5_context ctx, riv5_const_principal client, riv5_ccache *out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (client == nullptr)
        return EINVAL;
    riv5_cccol_cursor cur = nullptr;
    riv5_error_code rc = riv5_cccol_cursor_new(ctx, &cur);
    if (rc != 0)
        return rc;
    for (;;) {
        riv5_ccache c = nullptr;
        rc = riv5_cccol_cursor_next(ctx, cur, &c);
        if (rc != 0 || c == nullptr)
            break;
        riv5_principal p = nullptr;
        // A cache whose principal can't be read is passed over and doesn't end the search.
        if (riv5_cc_get_principal(ctx, c, &p) == 0) {
            bool same = riv5_principal_compare(ctx, p, client);
            riv5_free_principal(ctx, p);
            if (same) {
                *out = c;
                // Leaving the loop here skips the close below: the open handle now belongs to the
                // caller.
                break;
            }
        }
        riv5_cc_close(ctx, c);
    }
    riv5_cccol_cursor_free(ctx, &cur);
    if (rc != 0)
        return rc;
    return *out != nullptr ? 0 : static_cast<riv5_error_code>(RIV5_CC_NOTFOUND);
}

}  // extern "C"
