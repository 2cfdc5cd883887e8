// Cache configuration entries: credentials whose server is
// riv5_ccache_conf_data/<key>[/<principal>]@X-CACHECONF: and whose ticket holds the value.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <riv5/ccache.h>
#include <riv5/core.h>
#include <riv5/riv5_err.h>
#include <riv5/rv5m_err.h>

#include "cc_api_int.hpp"
#include "cc_convert.hpp"
#include "riv5int/barrier.h"
#include "riv5int/bytes_order.h"

using riv5cc::Backend;
using riv5cc::Cred;
using riv5cc::Image;
using riv5cc::Princ;
using riv5cc::guarded;
using riv5cc::valid_handle;

namespace {

// The server name under which a configuration entry about a principal (or none) is kept.
riv5_error_code config_server(riv5_context ctx, riv5_const_principal about, const char *key,
                              Princ &s) {
    s.type = 0;
    // These fields are what lookups compare. The comparison of principals leaves out the type, so
    // the 0 above has no effect on matching.
    s.realm = "X-CACHECONF:";
    s.comps = {"riv5_ccache_conf_data", key};
    if (about == nullptr)
        return 0;
    char *text = nullptr;
    // The principal goes in as one component in its text form: key "k" about u@R gives the
    // components riv5_ccache_conf_data, k and u@R.
    RIV5_TRY(riv5_unparse_name(ctx, about, &text));
    auto release = [ctx](char *t) { riv5_free_unparsed_name(ctx, t); };
    // The holder frees the text even if adding the component throws.
    std::unique_ptr<char, decltype(release)> held(text, release);
    s.comps.emplace_back(text);
    return 0;
}

// Accepts bytes 0x21 to 0x7e, so an empty key, spaces, control characters and non-ASCII bytes are
// refused. The cast makes byte 0xe9 compare as 233, which is above 126.
bool printable_key(const char *key) {
    if (key == nullptr || *key == '\0')
        return false;
    for (const char *p = key; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x21 || static_cast<unsigned char>(*p) > 0x7e)
            return false;
    return true;
}

}  // namespace

extern "C" {

riv5_error_code riv5_cc_set_config(riv5_context ctx, riv5_ccache cache, riv5_const_principal principal,
                                   const char *key, riv5_data *data) {
    if (!valid_handle(cache) || !printable_key(key))
        return EINVAL;
    return guarded([&]() -> riv5_error_code {
        Image img;
        // The principal read here becomes the client of the new entry. An unreadable cache also
        // fails at this point, before anything is removed.
        riv5_error_code rc = cache->backend->read(ctx, img, false);
        if (rc != 0)
            return rc;
        Princ server;
        RIV5_TRY(config_server(ctx, principal, key, server));
        size_t removed = 0;
        // Storing adds a credential without replacing an equal one, so earlier entries for this
        // key and principal are removed first, duplicates included.
        rc = cache->backend->remove_if(
            ctx, [&](const Cred &c) { return c.server == server; }, &removed);
        if (rc != 0)
            return rc;
        // Null data means delete: the removal above was the whole job. Data of length 0 instead
        // stores an entry with an empty ticket.
        if (data == nullptr)
            return 0;
        Cred c;
        c.client = img.principal;
        c.server = server;
        if (data->length != 0)
            c.ticket = riv5int::WipedBytes(reinterpret_cast<const uint8_t *>(data->data), data->length);
        return cache->backend->store(ctx, c);
    });
}

riv5_error_code riv5_cc_get_config(riv5_context ctx, riv5_ccache cache, riv5_const_principal principal,
                                   const char *key, riv5_data *data) {
    if (!valid_handle(cache) || key == nullptr || data == nullptr)
        return EINVAL;
    // The result is cleared before any work, so a failed call leaves an empty record.
    data->magic = RV5M_DATA;
    data->length = 0;
    data->data = nullptr;
    return guarded([&]() -> riv5_error_code {
        Image img;
        riv5_error_code rc = cache->backend->read(ctx, img, true);
        if (rc != 0)
            return rc;
        Princ server;
        RIV5_TRY(config_server(ctx, principal, key, server));
        for (const auto &c : img.creds) {
            // The first match in cache order wins.
            if (c.server.realm != server.realm || c.server.comps != server.comps)
                continue;
            // The caller owns this buffer. The extra byte holds a NUL that the length leaves out:
            // the value "yes" takes 4 bytes and reports length 3. An empty value still gets a
            // non-null buffer.
            data->data = static_cast<char *>(malloc(c.ticket.size() + 1));
            if (data->data == nullptr)
                return ENOMEM;
            if (!c.ticket.empty())
                memcpy(data->data, c.ticket.data(), c.ticket.size());
            data->data[c.ticket.size()] = '\0';
            data->length = static_cast<unsigned int>(c.ticket.size());
            return 0;
        }
        return RIV5_CC_NOTFOUND;
    });
}

}  // extern "C"
