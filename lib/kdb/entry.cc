// Entry records: validation, ordering of key data, copies and frees.
#include "entry_shelf.h"
#include "kdb_int.h"
#include "riv5int/tldata.h"

#include <algorithm>

namespace kdb {

// Accepts a null list. The link is read before the node is freed, and contents are wiped first
// because tagged data may hold secrets that should not linger in the heap.
void free_tl_list(riv5_tl_data *tl)
{
    while (tl != nullptr) {
        riv5_tl_data *next = tl->tl_data_next;
        if (tl->tl_data_contents != nullptr) {
            riv5int_zap(tl->tl_data_contents, tl->tl_data_length);
            free(tl->tl_data_contents);
        }
        free(tl);
        tl = next;
    }
}

riv5_error_code unparse(riv5_context ctx, riv5_const_principal p, std::string &out)
{
    char *s = nullptr;
    riv5_error_code code = riv5_unparse_name(ctx, p, &s);
    if (code != 0)
        return code;
    // Copying into a std::string can throw, and s would leak then. It is freed and the exception
    // passed on, so callers must be ready for one as well as for an error code.
    try {
        out = s;
    } catch (...) {
        riv5_free_unparsed_name(ctx, s);
        throw;
    }
    riv5_free_unparsed_name(ctx, s);
    return 0;
}

// Checks that counts, lengths and pointers agree, so that loops driven by the counts stay in
// bounds. copy_entry depends on the same facts but doesn't test them itself. It stops at the first
// problem, with the reason in the context's error message.
riv5_error_code validate_entry(riv5_context ctx, const riv5_db_entry *e)
{
    auto bad = [&](const char *why) {
        riv5_set_error_message(ctx, EINVAL, _("Invalid database entry: %s"), why);
        return EINVAL;
    };
    if (e == nullptr || e->princ == nullptr)
        return bad("no principal");
    if (e->n_tl_data < 0 || e->n_key_data < 0)
        return bad("negative count");
    int n = 0;
    for (const riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next) {
        // The cap also ends the walk if the list is linked into a circle, which would otherwise
        // loop forever.
        if (++n > 32767)
            return bad("too much tagged data");
        if (t->tl_data_length > 0 && t->tl_data_contents == nullptr)
            return bad("tagged data without contents");
    }
    if (n != e->n_tl_data)
        return bad("tagged-data count does not match the list");
    if (e->n_key_data > 0 && e->key_data == nullptr)
        return bad("key-data count without keys");
    for (int i = 0; i < e->n_key_data; i++) {
        const riv5_key_data &k = e->key_data[i];
        // The version doubles as the number of slots in use: version 1 fills slot 0, version 2
        // fills slots 0 and 1. The loop below relies on that to stay inside the two-element
        // arrays.
        if (k.key_data_ver != 1 && k.key_data_ver != 2)
            return bad("key-data version other than 1 or 2");
        if (k.key_data_type[0] == 0)
            return bad("key data without an encryption type");
        for (int j = 0; j < k.key_data_ver; j++)
            if (k.key_data_length[j] > 0 && k.key_data_contents[j] == nullptr)
                return bad("key data without contents");
    }
    if (e->e_length > 0 && e->e_data == nullptr)
        return bad("extra data without contents");
    return 0;
}

// Puts the highest key version first. The sort is stable, so keys sharing a version keep their
// relative order: versions 1, 3, 2, 3 become 3, 3, 2, 1 with the two 3s in the order they came.
// The early return also covers a null array with a zero count.
void sort_key_data(riv5_db_entry *e)
{
    if (e->n_key_data < 2)
        return;
    std::stable_sort(e->key_data, e->key_data + e->n_key_data,
                     [](const riv5_key_data &a, const riv5_key_data &b) {
                         return a.key_data_kvno > b.key_data_kvno;
                     });
}

// Makes a deep copy of one key. On ENOMEM out holds no allocations, so the caller has nothing to
// release for it.
riv5_error_code copy_key_data(const riv5_key_data &in, riv5_key_data &out)
{
    out = in;
    // The struct assignment has just copied the source's pointers. They are cleared before
    // anything can fail, or the cleanup below would wipe and free the source's keys.
    out.key_data_contents[0] = out.key_data_contents[1] = nullptr;
    for (int j = 0; j < in.key_data_ver && j < 2; j++) {
        // An empty slot gets length 0 and a null pointer, which avoids malloc(0) and its possible
        // null result being taken for ENOMEM.
        if (in.key_data_length[j] == 0 || in.key_data_contents[j] == nullptr) {
            out.key_data_length[j] = 0;
            continue;
        }
        out.key_data_contents[j] =
            static_cast<riv5_octet *>(malloc(in.key_data_length[j]));
        if (out.key_data_contents[j] == nullptr) {
            riv5_dbe_free_key_data_contents(nullptr, &out);
            return ENOMEM;
        }
        memcpy(out.key_data_contents[j], in.key_data_contents[j], in.key_data_length[j]);
    }
    return 0;
}

riv5_error_code copy_entry(riv5_context ctx, const riv5_db_entry *in, riv5_db_entry **out)
{
    *out = nullptr;
    auto *e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    if (e == nullptr)
        return ENOMEM;
    *e = *in;
    e->princ = nullptr;
    e->tl_data = nullptr;
    e->key_data = nullptr;
    e->e_data = nullptr;
    e->n_key_data = 0;
    e->n_tl_data = 0;
    riv5_error_code code = 0;
    if (in->princ != nullptr)
        code = riv5_copy_principal(ctx, in->princ, &e->princ);
    if (code == 0 && in->e_length > 0) {
        e->e_data = static_cast<riv5_octet *>(malloc(in->e_length));
        if (e->e_data == nullptr)
            code = ENOMEM;
        else
            memcpy(e->e_data, in->e_data, in->e_length);
    }
    if (code == 0 && in->n_key_data > 0) {
        e->key_data = static_cast<riv5_key_data *>(calloc(in->n_key_data, sizeof(riv5_key_data)));
        if (e->key_data == nullptr)
            code = ENOMEM;
        for (int i = 0; code == 0 && i < in->n_key_data; i++) {
            code = copy_key_data(in->key_data[i], e->key_data[i]);
            if (code == 0)
                e->n_key_data = static_cast<riv5_int16>(i + 1);
        }
    }
    riv5int::TlListBuilder list(&e->tl_data);
    for (const riv5_tl_data *t = in->tl_data; code == 0 && t != nullptr; t = t->tl_data_next) {
        if (!list.append(t->tl_data_type, t->tl_data_contents, t->tl_data_length)) {
            code = ENOMEM;
            break;
        }
        e->n_tl_data++;
    }
    if (code != 0) {
        riv5_db_free_principal(ctx, e);
        return code;
    }
    *out = e;
    return 0;
}

}  // namespace kdb

using namespace kdb;

extern "C" {

// Wipes and frees both slots whatever the version says, then resets them, so a second call finds
// nothing to do. The context is unused, which is why copy_key_data may pass null.
void riv5_dbe_free_key_data_contents(riv5_context, riv5_key_data *k)
{
    if (k == nullptr)
        return;
    for (int j = 0; j < 2; j++) {
        if (k->key_data_contents[j] != nullptr) {
            riv5int_zap(k->key_data_contents[j], k->key_data_length[j]);
            free(k->key_data_contents[j]);
        }
        k->key_data_contents[j] = nullptr;
        k->key_data_length[j] = 0;
    }
}

// Releases what the entry owns but not the entry itself, so it suits entries held by value. Keys
// and extra data are wiped before being freed.
void riv5_dbe_free_contents(riv5_context ctx, riv5_db_entry *e)
{
    if (e == nullptr)
        return;
    if (e->princ != nullptr)
        riv5_free_principal(ctx, e->princ);
    free_tl_list(e->tl_data);
    if (e->key_data != nullptr) {
        for (int i = 0; i < e->n_key_data; i++)
            riv5_dbe_free_key_data_contents(ctx, &e->key_data[i]);
        free(e->key_data);
    }
    if (e->e_data != nullptr) {
        riv5int_zap(e->e_data, e->e_length);
        free(e->e_data);
    }
    // Zeroing drops the stale pointers and counts, which makes a repeated call harmless.
    memset(e, 0, sizeof(*e));
}

void riv5_db_free_principal(riv5_context ctx, riv5_db_entry *e)
{
    if (e == nullptr || kdb::release_shared_entry(e))
        return;
    riv5_dbe_free_contents(ctx, e);
    free(e);
}

void *riv5_db_alloc(riv5_context, void *ptr, size_t size)
{
    // A new block is zeroed and has at least one byte, so null means out of memory even for size
    // 0. Memory gained by growing an existing block isn't zeroed.
    if (ptr == nullptr)
        return calloc(1, size == 0 ? 1 : size);
    return realloc(ptr, size);
}

void riv5_db_free(riv5_context, void *ptr) { free(ptr); }

// Accepts null, which PolicyHolder counts on when no policy applies.
void riv5_db_free_policy(riv5_context, riv5_db_policy *p)
{
    if (p == nullptr)
        return;
    free(p->name);
    free(p->allowed_keysalts);
    free_tl_list(p->tl_data);
    free(p);
}

}  // extern "C"
