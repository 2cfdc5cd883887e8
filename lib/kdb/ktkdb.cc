// The database keytab "KDB:": keys read from the realm database and decrypted with the
// loaded master keys. It cannot be scanned or written.
#include <mutex>

#include <riv5/crypto.h>
#include <riv5/keytab.h>

#include "kdb_int.h"

namespace kdb {

namespace {

// Guards kt_context, which threads share: choose, ktkdb_forget and riv5_ktkdb_set_context hold it
// for every read or write.
std::mutex kt_lock;
riv5_context kt_context = nullptr;

struct KtData {
    riv5_context bound = nullptr;  // from riv5_ktkdb_resolve
};

// Picks the context whose database serves a lookup: first the one bound to the keytab, then the
// process-wide one, last the caller's own if it has a database handle with ops. Null means no
// database, and kt_get turns that into RIV5_KDB_DBNOTINITED.
riv5_context choose(riv5_context caller, const KtData *d)
{
    if (d->bound != nullptr)
        return d->bound;
    {
        std::lock_guard<std::mutex> g(kt_lock);
        if (kt_context != nullptr)
            return kt_context;
    }
    DbHandle *h = handle_if(caller);
    return h != nullptr && h->ops != nullptr ? caller : nullptr;
}

riv5_error_code make_handle(riv5_context bound, riv5_keytab *out)
{
    auto *kt = static_cast<struct _riv5_kt *>(calloc(1, sizeof(struct _riv5_kt)));
    auto *d = new (std::nothrow) KtData;
    // One allocation may fail without the other; free and delete both accept null, so both are
    // released here.
    if (kt == nullptr || d == nullptr) {
        free(kt);
        delete d;
        return ENOMEM;
    }
    d->bound = bound;
    kt->magic = RV5M_KEYTAB;
    kt->ops = &riv5_kt_kdb_ops;
    kt->data = d;
    *out = kt;
    return 0;
}

// The handle stays unbound, so choose decides anew at each lookup; the name after the prefix is
// ignored.
riv5_error_code kt_resolve(riv5_context, const char *, riv5_keytab *out)
{
    return make_handle(nullptr, out);
}

riv5_error_code kt_get_name(riv5_context, riv5_keytab, char *name, unsigned int len)
{
    // Four characters and the ending NUL take five bytes, so a buffer of 4 is refused.
    if (name == nullptr || len < 5)
        return RIV5_KT_NAME_TOOLONG;
    memcpy(name, "KDB:", 5);
    return 0;
}

riv5_error_code kt_close(riv5_context, riv5_keytab kt)
{
    if (kt == nullptr)
        return 0;
    delete static_cast<KtData *>(kt->data);
    free(kt);
    return 0;
}

riv5_error_code kt_get(riv5_context caller, riv5_keytab kt, riv5_const_principal princ,
                       riv5_kvno kvno, riv5_enctype enctype, riv5_keytab_entry *out)
{
    return guard([&]() -> riv5_error_code {
        riv5_context ctx = choose(caller, static_cast<const KtData *>(kt->data));
        if (ctx == nullptr)
            return RIV5_KDB_DBNOTINITED;
        DbHandle *h = handle_if(ctx);
        if (h == nullptr || h->ops == nullptr || h->mkeys == nullptr)
            return RIV5_KDB_DBNOTINITED;
        riv5_db_entry *e = nullptr;
        riv5_error_code code = riv5_db_get_principal(ctx, princ, 0, &e);
        if (code == RIV5_KDB_NOENTRY)
            return RIV5_KT_NOTFOUND;
        if (code != 0)
            return code;
        EntryHold hold{e};
        riv5_key_data *kd = nullptr;
        // A zero enctype or kvno in the request becomes -1 in the search.
        code = riv5_dbe_find_enctype(ctx, e, enctype == 0 ? -1 : enctype, -1,
                                     kvno == 0 ? -1 : static_cast<riv5_int32>(kvno), &kd);
        if (code != 0)
            return RIV5_KT_NOTFOUND;
        riv5_keyblock *mkey = nullptr;
        // Not finding a master key does not end the lookup: decryption gets a null mkey and its
        // result decides.
        if (riv5_dbe_find_mkey(ctx, e, &mkey) != 0)
            mkey = nullptr;
        riv5_keyblock key = {};
        code = riv5_dbe_decrypt_key_data(ctx, mkey, kd, &key, nullptr);
        if (code != 0)
            return code;
        riv5_principal copy = nullptr;
        // The last step that can fail, so *out is written on success alone; on failure the
        // decrypted key is freed first.
        code = riv5_copy_principal(caller, princ, &copy);
        if (code != 0) {
            riv5_free_keyblock_contents(ctx, &key);
            return code;
        }
        memset(out, 0, sizeof(*out));
        out->magic = RV5M_KEYTAB_ENTRY;
        out->principal = copy;
        out->vno = kd->key_data_kvno;
        // The key's contents pass to the caller with this copy and are not freed here.
        out->key = key;
        if (enctype != 0)
            out->key.enctype = enctype;
        return 0;
    });
}

}  // namespace

// Called when a context's database handle goes away.
void ktkdb_forget(riv5_context ctx)
{
    std::lock_guard<std::mutex> g(kt_lock);
    // Another context's setting is left in place; without this reset choose would return a context
    // whose handle is gone.
    if (kt_context == ctx)
        kt_context = nullptr;
}

}  // namespace kdb

extern "C" {

const riv5_kt_ops riv5_kt_kdb_ops = {
    RV5M_KEYTAB, "KDB",   kdb::kt_resolve, kdb::kt_get_name, kdb::kt_close, kdb::kt_get,
    nullptr,         nullptr, nullptr,         nullptr,          nullptr,
};

// The handle keeps ctx as a plain pointer that choose prefers to all others, so ctx must outlive
// it.
riv5_error_code riv5_ktkdb_resolve(riv5_context ctx, const char *, struct _riv5_kt **kt)
{
    if (kt == nullptr)
        return EINVAL;
    kdb::register_tables();
    return kdb::make_handle(ctx, kt);
}

// A null ctx clears the setting, and unbound keytabs fall back to the caller's own database.
riv5_error_code riv5_ktkdb_set_context(riv5_context ctx)
{
    std::lock_guard<std::mutex> g(kdb::kt_lock);
    kdb::kt_context = ctx;
    return 0;
}

}  // extern "C"
