// The C entry points of keytabs and the process-wide registry of keytab types.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <riv5/core.h>
#include <riv5/keytab.h>
#include <riv5/riv5_err.h>
#include <riv5/rv5m_err.h>
#include <riv5int/context.h>
#include <riv5int/support.h>

#include "../store/store_names.hpp"
#include "kt_types.hpp"
#include <riv5int/barrier.h>

namespace {

// A function-local static is built on first use, so registration from another file's static
// initializer still finds a constructed mutex.
std::mutex &registry_mutex() {
    static std::mutex m;
    return m;
}

// Callers hold registry_mutex while they use the returned vector. It is allocated once and not
// deleted, so it outlives static destruction at process exit.
std::vector<const riv5_kt_ops *> &registry() {
    static auto *r = new std::vector<const riv5_kt_ops *>{&riv5kt::file_ops, &riv5kt::wrfile_ops,
                                                         &riv5kt::memory_ops, &riv5kt::srvtab_ops};
    return *r;
}

// The match is exact and case-sensitive. The returned pointer is used after the lock is dropped,
// which works because the registry only grows and stores pointers to tables, not the tables
// themselves.
const riv5_kt_ops *find_ops(const std::string &prefix) {
    std::lock_guard<std::mutex> g(registry_mutex());
    for (const riv5_kt_ops *ops : registry())
        if (ops->prefix != nullptr && prefix == ops->prefix)
            return ops;
    return nullptr;
}

// Shared guard of the entry points that take a handle; it must pass before kt->ops is
// dereferenced.
bool valid(riv5_keytab kt) { return kt != nullptr && kt->ops != nullptr; }

// The configured or built-in name, with its tokens expanded.
riv5_error_code default_name(riv5_context ctx, const char *env, const char *relation, const char *builtin,
                             std::string &out) {
    const char *e = riv5int_getenv(ctx, env);
    std::string name;
    // A variable that is set but empty counts as unset, so lookup goes on to the profile relation
    // and then to the built-in name.
    if (e != nullptr && *e != '\0') {
        name = e;
    } else {
        char *prof = nullptr;
        if (riv5int_libdefault_string(ctx, nullptr, relation, &prof) == 0 && prof != nullptr && *prof != '\0')
            name = prof;
        else
            name = builtin;
        // Freed on both outcomes, since an empty profile string is still an allocation; free
        // accepts null.
        free(prof);
    }
    // Expansion applies to whichever source won, so a name from the environment or the profile may
    // hold tokens too, like %{euid} in the built-in client name.
    char *expanded = nullptr;
    riv5_error_code rc = riv5int_expand_path_tokens(ctx, name.c_str(), &expanded);
    if (rc != 0)
        return rc;
    out = expanded;
    free(expanded);
    return 0;
}

}  // namespace

extern "C" {

riv5_error_code riv5_kt_register(riv5_context, const riv5_kt_ops *ops) {
    if (ops == nullptr || ops->prefix == nullptr || ops->resolve == nullptr)
        return EINVAL;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        std::lock_guard<std::mutex> g(registry_mutex());
        for (const riv5_kt_ops *o : registry()) {
            if (o == ops)
                return 0;
            if (strcmp(o->prefix, ops->prefix) == 0)
                return RIV5_KT_TYPE_EXISTS;
        }
        registry().push_back(ops);
        return 0;
    });
}

riv5_error_code riv5_kt_resolve(riv5_context ctx, const char *name, riv5_keytab *out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (name == nullptr)
        return EINVAL;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        riv5store::SplitName sn = riv5store::split_name(name);
        std::string prefix = sn.type.empty() ? "FILE" : sn.type;
        const riv5_kt_ops *ops = find_ops(prefix);
        if (ops == nullptr)
            return RIV5_KT_UNKNOWN_TYPE;
        if (sn.residual.empty() && prefix != "KDB")
            return RIV5_KT_BADNAME;
        riv5_keytab kt = nullptr;
        riv5_error_code rc = ops->resolve(ctx, sn.residual.c_str(), &kt);
        if (rc != 0)
            return rc;
        if (kt != nullptr && kt->magic == 0)
            kt->magic = RV5M_KEYTAB;
        *out = kt;
        return 0;
    });
}

riv5_error_code riv5_kt_default_name(riv5_context ctx, char *name, int len) {
    if (name == nullptr || len <= 0)
        return EINVAL;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        std::string n;
        riv5_error_code rc = default_name(ctx, "RIV5_KTNAME", "default_keytab_name", "FILE:/etc/riv5.keytab", n);
        if (rc != 0)
            return rc;
        if (n.size() + 1 > static_cast<size_t>(len))
            return RIV5_KT_NAME_TOOLONG;
        memcpy(name, n.c_str(), n.size() + 1);
        return 0;
    });
}

// Goes through the fixed 4096-byte buffer, so a longer expanded name fails with
// RIV5_KT_NAME_TOOLONG.
riv5_error_code riv5_kt_default(riv5_context ctx, riv5_keytab *out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    char name[4096];
    riv5_error_code rc = riv5_kt_default_name(ctx, name, sizeof(name));
    if (rc != 0)
        return rc;
    return riv5_kt_resolve(ctx, name, out);
}

riv5_error_code riv5_kt_client_default(riv5_context ctx, riv5_keytab *out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        std::string n;
        riv5_error_code rc = default_name(ctx, "RIV5_CLIENT_KTNAME", "default_client_keytab_name",
                                          "FILE:/var/lib/riv5/user/%{euid}/client.keytab", n);
        if (rc != 0)
            return rc;
        return riv5_kt_resolve(ctx, n.c_str(), out);
    });
}

riv5_error_code riv5_kt_get_name(riv5_context ctx, riv5_keytab kt, char *name, unsigned int len) {
    if (!valid(kt) || name == nullptr || kt->ops->get_name == nullptr)
        return EINVAL;
    return kt->ops->get_name(ctx, kt, name, len);
}

const char *riv5_kt_get_type(riv5_context, riv5_keytab kt) {
    if (!valid(kt))
        return nullptr;
    return kt->ops->prefix;
}

// Closing a null handle succeeds. Releasing the handle itself is the job of the type's close
// operation.
riv5_error_code riv5_kt_close(riv5_context ctx, riv5_keytab kt) {
    if (!valid(kt))
        return 0;
    if (kt->ops->close != nullptr)
        return kt->ops->close(ctx, kt);
    return 0;
}

riv5_error_code riv5_kt_get_entry(riv5_context ctx, riv5_keytab kt, riv5_const_principal princ, riv5_kvno vno,
                                  riv5_enctype enctype, riv5_keytab_entry *entry) {
    if (!valid(kt) || princ == nullptr || entry == nullptr)
        return EINVAL;
    // Cleared before the type is asked, so a lookup that fails without touching the entry leaves
    // null pointers that riv5_kt_free_entry can take.
    memset(entry, 0, sizeof(*entry));
    if (kt->ops->get == nullptr)
        return RIV5_KT_NOTFOUND;
    return kt->ops->get(ctx, kt, princ, vno, enctype, entry);
}

// Begins a scan. The cursor is nulled first, so after a failed start that leaves it alone
// riv5_kt_next_entry refuses it and riv5_kt_end_seq_get does nothing.
riv5_error_code riv5_kt_start_seq_get(riv5_context ctx, riv5_keytab kt, riv5_kt_cursor *cursor) {
    if (!valid(kt) || cursor == nullptr)
        return EINVAL;
    *cursor = nullptr;
    if (kt->ops->start_seq_get == nullptr)
        return EOPNOTSUPP;
    return kt->ops->start_seq_get(ctx, kt, cursor);
}

riv5_error_code riv5_kt_next_entry(riv5_context ctx, riv5_keytab kt, riv5_keytab_entry *entry,
                                   riv5_kt_cursor *cursor) {
    if (!valid(kt) || entry == nullptr || cursor == nullptr || *cursor == nullptr)
        return EINVAL;
    // Overwrites whatever the entry held, so a caller that reuses one entry in a loop must free
    // its contents before the next call.
    memset(entry, 0, sizeof(*entry));
    if (kt->ops->get_next == nullptr)
        return EOPNOTSUPP;
    return kt->ops->get_next(ctx, kt, entry, cursor);
}

riv5_error_code riv5_kt_end_seq_get(riv5_context ctx, riv5_keytab kt, riv5_kt_cursor *cursor) {
    if (!valid(kt) || cursor == nullptr)
        return EINVAL;
    // A null cursor means no scan is open, so ending twice is harmless once the type has nulled
    // the cursor.
    if (*cursor == nullptr || kt->ops->end_get == nullptr)
        return 0;
    return kt->ops->end_get(ctx, kt, cursor);
}

riv5_error_code riv5_kt_add_entry(riv5_context ctx, riv5_keytab kt, riv5_keytab_entry *entry) {
    if (!valid(kt) || entry == nullptr || entry->principal == nullptr)
        return EINVAL;
    // A type without an add operation is read-only, and the caller learns that from
    // RIV5_KT_NOWRITE; removal works the same way.
    if (kt->ops->add == nullptr)
        return RIV5_KT_NOWRITE;
    return kt->ops->add(ctx, kt, entry);
}

riv5_error_code riv5_kt_remove_entry(riv5_context ctx, riv5_keytab kt, riv5_keytab_entry *entry) {
    if (!valid(kt) || entry == nullptr || entry->principal == nullptr)
        return EINVAL;
    if (kt->ops->remove == nullptr)
        return RIV5_KT_NOWRITE;
    return kt->ops->remove(ctx, kt, entry);
}

// Frees what the entry holds, not the entry structure, which belongs to the caller.
riv5_error_code riv5_kt_free_entry(riv5_context ctx, riv5_keytab_entry *entry) {
    if (entry == nullptr)
        return 0;
    riv5_free_principal(ctx, entry->principal);
    entry->principal = nullptr;
    if (entry->key.contents != nullptr) {
        // The key is wiped before free, while its length is still known, so the bytes do not
        // linger in the heap.
        riv5int_zap(entry->key.contents, entry->key.length);
        free(entry->key.contents);
    }
    entry->key.contents = nullptr;
    entry->key.length = 0;
    return 0;
}

}  // extern "C"
