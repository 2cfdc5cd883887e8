// Tagged data: list operations, the typed layouts and string attributes.
#include "bytes.h"
#include "kdb_int.h"

namespace kdb {

namespace {

// Returns the first element of the type, so where a type occurs twice the one nearer the head
// counts. The pointer is into the entry's own list and is good only until that element is updated
// or deleted.
const riv5_tl_data *find_tl(const riv5_db_entry *e, riv5_int16 type)
{
    for (const riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next)
        if (t->tl_data_type == type)
            return t;
    return nullptr;
}

// Stores bytes the caller keeps owning. The const_cast is harmless because riv5_dbe_update_tl_data
// only reads the contents and copies them.
riv5_error_code update_bytes(riv5_context ctx, riv5_db_entry *e, riv5_int16 type,
                             std::span<const uint8_t> b)
{
    // The length field has 16 bits: without this test 65536 bytes would be stored with length 0.
    if (b.size() > 0xffff)
        return EINVAL;
    riv5_tl_data t = {};
    t.tl_data_type = type;
    t.tl_data_length = static_cast<riv5_ui_2>(b.size());
    t.tl_data_contents = const_cast<riv5_octet *>(b.data());
    return riv5_dbe_update_tl_data(ctx, e, &t);
}

// Reads an element that must be exactly four bytes long. A missing element is no error: the result
// is 0 with found false, so callers can tell it from a stored 0.
riv5_error_code lookup_le32(riv5_db_entry *e, riv5_int16 type, uint32_t *out, bool *found)
{
    *out = 0;
    *found = false;
    const riv5_tl_data *t = find_tl(e, type);
    if (t == nullptr)
        return 0;
    Reader r(t->tl_data_contents, t->tl_data_length);
    // Both shorter and longer contents are refused; five bytes would pass le32 but leave one
    // unread.
    if (!r.le32(*out) || !r.empty())
        return RIV5_KDB_TRUNCATED_RECORD;
    *found = true;
    return 0;
}

// A timestamp element; 0 when the entry has none.
riv5_error_code lookup_time(riv5_db_entry *e, riv5_int16 type, riv5_timestamp *t)
{
    uint32_t v;
    bool found;
    riv5_error_code code = lookup_le32(e, type, &v, &found);
    *t = static_cast<riv5_timestamp>(v);
    return code;
}

// A list element of version 1: each node read by read_one(reader, node), which sets node as soon
// as it allocates it (the node then belongs to the list, freed with it on any failure). unit: what
// the rest must be a multiple of. No element: an empty list.
template <typename Node, typename ReadOne>
riv5_error_code lookup_v1_list(riv5_db_entry *e, riv5_int16 type, size_t unit, Node **list,
                               void (*free_list)(riv5_context, Node *), ReadOne &&read_one)
{
    *list = nullptr;
    const riv5_tl_data *t = find_tl(e, type);
    if (t == nullptr)
        return 0;
    Reader r(t->tl_data_contents, t->tl_data_length);
    uint16_t ver;
    // The unit test turns away a cut-off list before any node is allocated. With unit 6, an
    // element of 14 bytes is the version and two nodes, while 13 bytes leave 11 and fail.
    if (!r.le16(ver) || ver != 1 || r.remaining() % unit != 0)
        return RIV5_KDB_TRUNCATED_RECORD;
    // tail points at the link to fill next, so nodes keep their stored order and the first one
    // needs no special case.
    Node *head = nullptr, **tail = &head;
    while (!r.empty()) {
        Node *n = nullptr;
        riv5_error_code code = read_one(r, n);
        // Linked before the code is looked at: a node whose reading failed halfway is then on the
        // list and freed with it.
        if (n != nullptr) {
            *tail = n;
            tail = &n->next;
        }
        if (code != 0) {
            // The caller's list is still null here, so a failure never hands out part of a list.
            free_list(nullptr, head);
            return code;
        }
    }
    *list = head;
    return 0;
}

riv5_error_code update_le32(riv5_context ctx, riv5_db_entry *e, riv5_int16 type, uint32_t v)
{
    Writer w;
    w.le32(v);
    return update_bytes(ctx, e, type, w.span());
}

// String attributes as (key, value) pairs.
riv5_error_code parse_strings(const riv5_db_entry *e,
                              std::vector<std::pair<std::string, std::string>> &out)
{
    // The contents are key, NUL, value, NUL, repeated. A missing element gives no pairs and no
    // error.
    const riv5_tl_data *t = find_tl(e, RIV5_TL_STRING_ATTRS);
    if (t == nullptr)
        return 0;
    std::string_view s(reinterpret_cast<const char *>(t->tl_data_contents), t->tl_data_length);
    while (!s.empty()) {
        size_t k = s.find('\0');
        if (k == std::string_view::npos)
            return RIV5_KDB_TRUNCATED_RECORD;
        // The search starts after the key's NUL. For "a\0b\0" k is 1 and v is 3, so the value is
        // the v - k - 1 = 1 byte at offset 2, and 4 bytes are dropped for the next round. An empty
        // value is allowed; a missing final NUL is not.
        size_t v = s.find('\0', k + 1);
        if (v == std::string_view::npos)
            return RIV5_KDB_TRUNCATED_RECORD;
        out.emplace_back(std::string(s.substr(0, k)), std::string(s.substr(k + 1, v - k - 1)));
        s.remove_prefix(v + 1);
    }
    return 0;
}

}  // namespace

}  // namespace kdb

using namespace kdb;

extern "C" {

// The caller puts the wanted type in ret_tl and gets length and contents back. The contents stay
// the entry's: they must not be freed, and an update or delete of that type ends their life. A
// missing element is success with length 0 and null contents.
riv5_error_code riv5_dbe_lookup_tl_data(riv5_context, riv5_db_entry *entry,
                                        riv5_tl_data *ret_tl)
{
    if (entry == nullptr || ret_tl == nullptr)
        return EINVAL;
    const riv5_tl_data *t = find_tl(entry, ret_tl->tl_data_type);
    ret_tl->tl_data_length = t ? t->tl_data_length : 0;
    ret_tl->tl_data_contents = t ? t->tl_data_contents : nullptr;
    return 0;
}

// Replaces the first element of the same type in place, or adds a new one at the head of the list.
// The entry gets its own copy of the contents; empty contents are kept as a null pointer.
riv5_error_code riv5_dbe_update_tl_data(riv5_context, riv5_db_entry *entry,
                                        riv5_tl_data *new_tl)
{
    if (entry == nullptr || new_tl == nullptr)
        return EINVAL;
    // Copied before anything in the entry changes. A failed malloc then leaves the entry as it
    // was, and new_tl may point at the very contents about to be freed.
    riv5_octet *copy = nullptr;
    if (new_tl->tl_data_length > 0) {
        copy = static_cast<riv5_octet *>(malloc(new_tl->tl_data_length));
        if (copy == nullptr)
            return ENOMEM;
        memcpy(copy, new_tl->tl_data_contents, new_tl->tl_data_length);
    }
    // Elements of type RIV5_TL_DB_ARGS pile up instead of replacing one another, so several can
    // stand in one entry.
    if (new_tl->tl_data_type != RIV5_TL_DB_ARGS) {
        for (riv5_tl_data *t = entry->tl_data; t != nullptr; t = t->tl_data_next) {
            if (t->tl_data_type != new_tl->tl_data_type)
                continue;
            if (t->tl_data_contents != nullptr) {
                // The old contents are wiped before they go back to the heap, using the old
                // length, which is overwritten just below.
                riv5int_zap(t->tl_data_contents, t->tl_data_length);
                free(t->tl_data_contents);
            }
            t->tl_data_contents = copy;
            t->tl_data_length = new_tl->tl_data_length;
            return 0;
        }
    }
    // calloc leaves the other fields zero. On failure the copy is still ours to free, as no
    // element owns it yet.
    auto *n = static_cast<riv5_tl_data *>(calloc(1, sizeof(riv5_tl_data)));
    if (n == nullptr) {
        free(copy);
        return ENOMEM;
    }
    n->tl_data_type = new_tl->tl_data_type;
    n->tl_data_length = new_tl->tl_data_length;
    n->tl_data_contents = copy;
    n->tl_data_next = entry->tl_data;
    entry->tl_data = n;
    // The count must match the list: it goes up only for a new element, not for a replacement.
    entry->n_tl_data++;
    return 0;
}

riv5_error_code riv5_dbe_update_tl_data_new(riv5_context ctx, riv5_db_entry *entry,
                                            riv5_tl_data *new_tl)
{
    return riv5_dbe_update_tl_data(ctx, entry, new_tl);
}

// Removes every element of the type, not just the first; finding none is still success.
riv5_error_code riv5_dbe_delete_tl_data(riv5_context, riv5_db_entry *entry, riv5_int16 type)
{
    if (entry == nullptr)
        return EINVAL;
    // pp is the link that leads to the current element, so the head is removed in the same way as
    // the others. After a removal pp stays put, because it already leads to the next element.
    riv5_tl_data **pp = &entry->tl_data;
    while (*pp != nullptr) {
        riv5_tl_data *t = *pp;
        if (t->tl_data_type != type) {
            pp = &t->tl_data_next;
            continue;
        }
        *pp = t->tl_data_next;
        // free_tl_list takes a whole list, so the element is cut loose first or the rest of the
        // entry's list would go with it.
        t->tl_data_next = nullptr;
        free_tl_list(t);
        entry->n_tl_data--;
    }
    return 0;
}

riv5_error_code riv5_dbe_lookup_last_pwd_change(riv5_context, riv5_db_entry *entry,
                                                riv5_timestamp *t)
{
    return lookup_time(entry, RIV5_TL_LAST_PWD_CHANGE, t);
}

// The time is stored as its 32-bit pattern in little-endian order, and lookup_time casts it back
// the same way.
riv5_error_code riv5_dbe_update_last_pwd_change(riv5_context ctx, riv5_db_entry *entry,
                                                riv5_timestamp t)
{
    return guard([&] {
        return update_le32(ctx, entry, RIV5_TL_LAST_PWD_CHANGE, static_cast<uint32_t>(t));
    });
}

riv5_error_code riv5_dbe_lookup_last_admin_unlock(riv5_context, riv5_db_entry *entry,
                                                  riv5_timestamp *t)
{
    return lookup_time(entry, RIV5_TL_LAST_ADMIN_UNLOCK, t);
}

// The element is a 32-bit time followed by the principal's name. With no element the result is
// success, time 0 and a null principal. who may be null when only the time is wanted.
riv5_error_code riv5_dbe_lookup_mod_princ_data(riv5_context ctx, riv5_db_entry *entry,
                                               riv5_timestamp *t, riv5_principal *who)
{
    *t = 0;
    if (who != nullptr)
        *who = nullptr;
    const riv5_tl_data *tl = find_tl(entry, RIV5_TL_MOD_PRINC);
    if (tl == nullptr)
        return 0;
    return guard([&]() -> riv5_error_code {
        Reader r(tl->tl_data_contents, tl->tl_data_length);
        uint32_t v;
        if (!r.le32(v))
            return RIV5_KDB_TRUNCATED_RECORD;
        std::span<const uint8_t> rest = r.rest();
        size_t n = rest.size();
        if (n > 0 && rest[n - 1] == 0)
            n--;  // the NUL is optional for readers
        std::string name(reinterpret_cast<const char *>(rest.data()), n);
        // The name is passed on as a C string, so a NUL inside it would silently cut it short.
        if (name.find('\0') != std::string::npos)
            return RIV5_KDB_TRUNCATED_RECORD;
        // The time is set only after the name has parsed, so it stays 0 on any error.
        if (who != nullptr) {
            riv5_error_code code = riv5_parse_name(ctx, name.c_str(), who);
            if (code != 0)
                return code;
        }
        *t = static_cast<riv5_timestamp>(v);
        return 0;
    });
}

riv5_error_code riv5_dbe_update_mod_princ_data(riv5_context ctx, riv5_db_entry *entry,
                                               riv5_timestamp t, riv5_const_principal who)
{
    return guard([&]() -> riv5_error_code {
        std::string name;
        riv5_error_code code = unparse(ctx, who, name);
        if (code != 0)
            return code;
        // Written with the closing NUL, which the lookup strips again. The length limit is checked
        // in update_bytes.
        Writer w;
        w.le32(static_cast<uint32_t>(t));
        w.bytes(name.data(), name.size());
        w.u8(0);
        return update_bytes(ctx, entry, RIV5_TL_MOD_PRINC, w.span());
    });
}

riv5_error_code riv5_dbe_update_mod_princ_data_new(riv5_context ctx, riv5_db_entry *entry,
                                                   riv5_timestamp t, riv5_const_principal who)
{
    return riv5_dbe_update_mod_princ_data(ctx, entry, t, who);
}

// Finds which master key version the entry is under: the stored number if there is one, else a
// value worked out from the loaded keys.
riv5_error_code riv5_dbe_get_mkvno(riv5_context ctx, riv5_db_entry *entry, riv5_kvno *mkvno)
{
    uint32_t v;
    bool found;
    riv5_error_code code = lookup_le32(entry, RIV5_TL_MKVNO, &v, &found);
    if (code != 0)
        return code;
    if (found) {
        // A version must lie in 1 to 65535, the range riv5_dbe_update_mkvno accepts; 0 cannot
        // stand for "not set" because that is shown by the missing element.
        if (v == 0 || v > 65535)
            return RIV5_KDB_TRUNCATED_RECORD;
        *mkvno = v;
        return 0;
    }
    // Entries stored before any rotation: the oldest loaded master key.
    DbHandle *h = handle_if(ctx);
    // 0 means none seen yet. Loaded versions 3, 2 and 5 give 2; with no handle or no loaded keys
    // the answer is 1.
    riv5_kvno lowest = 0;
    for (const riv5_keylist_node *n = h ? h->mkeys : nullptr; n != nullptr; n = n->next)
        if (lowest == 0 || n->kvno < lowest)
            lowest = n->kvno;
    *mkvno = lowest != 0 ? lowest : 1;
    return 0;
}

riv5_error_code riv5_dbe_update_mkvno(riv5_context ctx, riv5_db_entry *entry, riv5_kvno mkvno)
{
    if (mkvno > 65535 || mkvno == 0)
        return EINVAL;
    return guard([&] { return update_le32(ctx, entry, RIV5_TL_MKVNO, mkvno); });
}

// Each node takes six bytes: a 16-bit version and a 32-bit time. The caller frees the list with
// riv5_dbe_free_actkvno_list.
riv5_error_code riv5_dbe_lookup_actkvno(riv5_context, riv5_db_entry *entry,
                                        riv5_actkvno_node **list)
{
    auto read_one = [](Reader &r, riv5_actkvno_node *&n) -> riv5_error_code {
        uint16_t kvno = 0;
        uint32_t when = 0;
        if (!r.le16(kvno) || !r.le32(when) || kvno == 0)
            return RIV5_KDB_TRUNCATED_RECORD;
        n = static_cast<riv5_actkvno_node *>(calloc(1, sizeof(riv5_actkvno_node)));
        if (n == nullptr)
            return ENOMEM;
        n->act_kvno = kvno;
        n->act_time = static_cast<riv5_timestamp>(when);
        return 0;
    };
    return lookup_v1_list(entry, RIV5_TL_ACTKVNO, 6, list, riv5_dbe_free_actkvno_list, read_one);
}

// Replaces the whole stored list. A null list is stored as the bare version, which the lookup
// reads back as an empty list.
riv5_error_code riv5_dbe_update_actkvno(riv5_context ctx, riv5_db_entry *entry,
                                        const riv5_actkvno_node *list)
{
    return guard([&]() -> riv5_error_code {
        Writer w;
        w.le16(1);
        for (const riv5_actkvno_node *n = list; n != nullptr; n = n->next) {
            // Tested before the cast to 16 bits: 65537 would otherwise be stored as 1. Nothing has
            // been written to the entry yet, so it is unchanged on failure.
            if (n->act_kvno == 0 || n->act_kvno > 65535)
                return EINVAL;
            w.le16(static_cast<uint16_t>(n->act_kvno));
            w.le32(static_cast<uint32_t>(n->act_time));
        }
        return update_bytes(ctx, entry, RIV5_TL_ACTKVNO, w.span());
    });
}

void riv5_dbe_free_actkvno_list(riv5_context, riv5_actkvno_node *list)
{
    while (list != nullptr) {
        riv5_actkvno_node *next = list->next;
        free(list);
        list = next;
    }
}

riv5_error_code riv5_dbe_lookup_mkey_aux(riv5_context, riv5_db_entry *entry,
                                         riv5_mkey_aux_node **list)
{
    auto read_one = [](Reader &r, riv5_mkey_aux_node *&n) -> riv5_error_code {
        uint16_t old_kvno, kvno, enctype, len;
        std::span<const uint8_t> b;
        // A node is four 16-bit numbers and then len bytes of key, so its size varies; that is why
        // the list is read with unit 1, which refuses no length up front.
        if (!r.le16(old_kvno) || !r.le16(kvno) || !r.le16(enctype) || !r.le16(len) ||
            !r.bytes(len, b) || old_kvno == 0 || kvno == 0)
            return RIV5_KDB_TRUNCATED_RECORD;
        // From here on the node belongs to lookup_v1_list. calloc keeps the key pointer null, so
        // the node can be freed even if the malloc below fails.
        n = static_cast<riv5_mkey_aux_node *>(calloc(1, sizeof(riv5_mkey_aux_node)));
        if (n == nullptr)
            return ENOMEM;
        n->mkey_kvno = old_kvno;
        n->latest_mkey.key_data_ver = 1;
        n->latest_mkey.key_data_kvno = kvno;
        n->latest_mkey.key_data_type[0] = static_cast<riv5_int16>(enctype);
        n->latest_mkey.key_data_length[0] = len;
        if (len > 0) {
            n->latest_mkey.key_data_contents[0] = static_cast<riv5_octet *>(malloc(len));
            if (n->latest_mkey.key_data_contents[0] == nullptr)
                return ENOMEM;
            memcpy(n->latest_mkey.key_data_contents[0], b.data(), len);
        }
        return 0;
    };
    return lookup_v1_list(entry, RIV5_TL_MKEY_AUX, 1, list, riv5_dbe_free_mkey_aux_list, read_one);
}

riv5_error_code riv5_dbe_update_mkey_aux(riv5_context ctx, riv5_db_entry *entry,
                                         riv5_mkey_aux_node *list)
{
    // Unlike the activation list, an empty list here removes the element altogether.
    if (list == nullptr)
        return riv5_dbe_delete_tl_data(ctx, entry, RIV5_TL_MKEY_AUX);
    return guard([&]() -> riv5_error_code {
        Writer w;
        w.le16(1);
        for (const riv5_mkey_aux_node *n = list; n != nullptr; n = n->next) {
            const riv5_key_data &k = n->latest_mkey;
            if (n->mkey_kvno == 0 || n->mkey_kvno > 65535 || k.key_data_kvno == 0)
                return EINVAL;
            w.le16(static_cast<uint16_t>(n->mkey_kvno));
            w.le16(k.key_data_kvno);
            w.le16(static_cast<uint16_t>(k.key_data_type[0]));
            w.le16(k.key_data_length[0]);
            w.bytes(k.key_data_contents[0], k.key_data_length[0]);
        }
        return update_bytes(ctx, entry, RIV5_TL_MKEY_AUX, w.span());
    });
}

void riv5_dbe_free_mkey_aux_list(riv5_context ctx, riv5_mkey_aux_node *list)
{
    while (list != nullptr) {
        // The link is read before the node that holds it is freed.
        riv5_mkey_aux_node *next = list->next;
        riv5_dbe_free_key_data_contents(ctx, &list->latest_mkey);
        free(list);
        list = next;
    }
}

riv5_error_code riv5_dbe_get_strings(riv5_context, riv5_db_entry *entry,
                                     riv5_string_attr **strings, int *count)
{
    *strings = nullptr;
    *count = 0;
    return guard([&]() -> riv5_error_code {
        std::vector<std::pair<std::string, std::string>> v;
        riv5_error_code code = parse_strings(entry, v);
        if (code != 0)
            return code;
        // One element more than needed, so that no pairs still gives a real array: calloc of zero
        // elements may return null, which would be taken for lack of memory.
        auto *a = static_cast<riv5_string_attr *>(calloc(v.size() + 1, sizeof(riv5_string_attr)));
        if (a == nullptr)
            return ENOMEM;
        for (size_t i = 0; i < v.size(); i++) {
            a[i].key = dup_bytes(v[i].first.data(), v[i].first.size());
            a[i].value = dup_bytes(v[i].second.data(), v[i].second.size());
            if (a[i].key == nullptr || a[i].value == nullptr) {
                // i + 1 takes in the pair that failed, where one of the two pointers may be set;
                // free ignores the null one.
                riv5_dbe_free_strings(nullptr, a, static_cast<int>(i + 1));
                return ENOMEM;
            }
        }
        *strings = a;
        *count = static_cast<int>(v.size());
        return 0;
    });
}

void riv5_dbe_free_strings(riv5_context, riv5_string_attr *strings, int count)
{
    if (strings == nullptr)
        return;
    for (int i = 0; i < count; i++) {
        free(strings[i].key);
        free(strings[i].value);
    }
    free(strings);
}

// A key that is not there is success with a null value, so callers must test the value as well as
// the code. The value is a copy to be freed with riv5_dbe_free_string.
riv5_error_code riv5_dbe_get_string(riv5_context, riv5_db_entry *entry, const char *key,
                                    char **value)
{
    *value = nullptr;
    return guard([&]() -> riv5_error_code {
        std::vector<std::pair<std::string, std::string>> v;
        riv5_error_code code = parse_strings(entry, v);
        if (code != 0)
            return code;
        for (auto &[k, val] : v) {
            if (k == key) {
                *value = dup_bytes(val.data(), val.size());
                return *value == nullptr ? ENOMEM : 0;
            }
        }
        return 0;
    });
}

void riv5_dbe_free_string(riv5_context, char *value) { free(value); }

// Rebuilds the whole element from its pairs. A null value deletes the key, while an empty one is
// stored as an empty string.
riv5_error_code riv5_dbe_set_string(riv5_context ctx, riv5_db_entry *entry, const char *key,
                                    const char *value)
{
    if (entry == nullptr || key == nullptr)
        return EINVAL;
    return guard([&]() -> riv5_error_code {
        std::vector<std::pair<std::string, std::string>> v;
        riv5_error_code code = parse_strings(entry, v);
        if (code != 0)
            return code;
        bool found = false;
        for (size_t i = 0; i < v.size(); i++) {
            if (v[i].first != key)
                continue;
            found = true;
            if (value == nullptr)
                v.erase(v.begin() + static_cast<long>(i));
            else
                v[i].second = value;
            // Leaves at once, since an erase has shifted the pairs behind i. Only the first pair
            // with this key is changed.
            break;
        }
        if (!found && value == nullptr)
            return 0;
        if (!found)
            v.emplace_back(key, value);
        // Once the last pair is gone the element goes too, rather than staying with no contents.
        if (v.empty())
            return riv5_dbe_delete_tl_data(ctx, entry, RIV5_TL_STRING_ATTRS);
        Writer w;
        for (auto &[k, val] : v) {
            w.bytes(k.data(), k.size());
            w.u8(0);
            w.bytes(val.data(), val.size());
            w.u8(0);
        }
        // Each pair costs its two lengths plus 2, so "ab" with "c" takes 5 bytes. The limit is
        // tested here to return its own error; update_bytes would answer EINVAL.
        if (w.size() > 0xffff)
            return RIV5_KDB_STRINGS_TOOLONG;
        return update_bytes(ctx, entry, RIV5_TL_STRING_ATTRS, w.span());
    });
}

}  // extern "C"
