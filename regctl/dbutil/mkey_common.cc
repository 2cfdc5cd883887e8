// Master-key helpers shared by the dump and the master-key commands.
#include "mkey_common.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <riv5/kadm5_admin.h>
#include <riv5/kdb_err.h>

#include "storetool.h"

namespace {

// Key data built before it is put into an entry; zeroed and freed unless released.
class KeyDataArray {
public:
    explicit KeyDataArray(riv5_context ctx, size_t n) : ctx_(ctx), v_(n) {}
    ~KeyDataArray()
    {
        for (riv5_key_data &k : v_)
            riv5_dbe_free_key_data_contents(ctx_, &k);
    }
    riv5_key_data &operator[](size_t i) { return v_[i]; }
    size_t size() const { return v_.size(); }
    // Moves the keys into a malloc'd array for the entry.
    riv5_key_data *release()
    {
        auto *arr = static_cast<riv5_key_data *>(calloc(v_.size() ? v_.size() : 1,
                                                        sizeof(riv5_key_data)));
        if (arr == nullptr)
            return nullptr;
        if (!v_.empty())
            memcpy(arr, v_.data(), v_.size() * sizeof(riv5_key_data));
        v_.clear();
        return arr;
    }

private:
    riv5_context ctx_;
    std::vector<riv5_key_data> v_;
};

// Records the entry's master key version and swaps its keys for the new ones, zeroing the old.
riv5_error_code replace_keys(riv5_context ctx, riv5_db_entry *entry, KeyDataArray &keys,
                             riv5_kvno mkvno)
{
    riv5_error_code ret = riv5_dbe_update_mkvno(ctx, entry, mkvno);
    if (ret != 0)
        return ret;
    size_t n = keys.size();
    riv5_key_data *arr = keys.release();
    if (arr == nullptr)
        return ENOMEM;
    for (int i = 0; i < entry->n_key_data; i++)
        riv5_dbe_free_key_data_contents(ctx, &entry->key_data[i]);
    free(entry->key_data);
    entry->key_data = arr;
    entry->n_key_data = static_cast<riv5_int16>(n);
    return 0;
}

void free_aux(riv5_context ctx, riv5_mkey_aux_node *list)
{
    riv5_dbe_free_mkey_aux_list(ctx, list);
}

}  // namespace

riv5_kvno get_next_kvno(riv5_context context, riv5_db_entry *entry)
{
    riv5_kvno k = riv5_db_get_key_data_kvno(context, entry->n_key_data, entry->key_data) + 1;
    return k == 0 ? 1 : k;
}

riv5_error_code add_new_mkey(riv5_context context, riv5_db_entry *master_entry,
                             const riv5_keyblock *new_mkey, riv5_kvno use_mkvno)
{
    riv5_kvno new_kvno = get_next_kvno(context, master_entry);
    if (use_mkvno != 0 && new_kvno != use_mkvno)
        return RIV5_KDB_KVNONOMATCH;

    const riv5_keylist_node *list = nullptr;
    riv5_error_code ret = riv5_db_get_mkey_list(context, &list);
    if (ret != 0)
        return ret;
    size_t nkeys = 0;
    for (const riv5_keylist_node *n = list; n != nullptr; n = n->next)
        nkeys++;
    // Every old key needs its position: the loaded list must be the entry's keys.
    if (nkeys != static_cast<size_t>(master_entry->n_key_data))
        return EINVAL;

    KeyDataArray keys(context, nkeys + 1);
    ret = riv5_dbe_encrypt_key_data(context, new_mkey, new_mkey, nullptr,
                                    static_cast<int>(new_kvno), &keys[0]);
    if (ret != 0)
        return ret;

    riv5_mkey_aux_node *aux = nullptr, **tail = &aux;
    struct AuxFree {
        riv5_context c;
        riv5_mkey_aux_node **l;
        ~AuxFree() { free_aux(c, *l); }
    } aux_hold{context, &aux};
    size_t i = 1;
    for (const riv5_keylist_node *n = list; n != nullptr; n = n->next, i++) {
        auto *node = static_cast<riv5_mkey_aux_node *>(calloc(1, sizeof(riv5_mkey_aux_node)));
        if (node == nullptr)
            return ENOMEM;
        *tail = node;
        tail = &node->next;
        node->mkey_kvno = n->kvno;
        ret = riv5_dbe_encrypt_key_data(context, &n->keyblock, new_mkey, nullptr,
                                        static_cast<int>(new_kvno), &node->latest_mkey);
        if (ret != 0)
            return ret;
        ret = riv5_dbe_encrypt_key_data(context, new_mkey, &n->keyblock, nullptr,
                                        static_cast<int>(n->kvno), &keys[i]);
        if (ret != 0)
            return ret;
    }

    ret = riv5_dbe_update_mkey_aux(context, master_entry, aux);
    if (ret == 0)
        ret = replace_keys(context, master_entry, keys, new_kvno);
    if (ret != 0)
        return ret;
    master_entry->mask |= KADM5_KEY_DATA;
    return 0;
}

riv5_error_code reencrypt_keys(riv5_context context, riv5_db_entry *entry,
                               const riv5_keyblock *new_mkey, riv5_kvno new_mkvno)
{
    riv5_keyblock *old_mkey = nullptr;
    riv5_error_code ret = riv5_dbe_find_mkey(context, entry, &old_mkey);
    if (ret != 0)
        return ret;
    KeyDataArray keys(context, static_cast<size_t>(entry->n_key_data));
    for (int i = 0; i < entry->n_key_data; i++) {
        const riv5_key_data &kd = entry->key_data[i];
        riv5_keyblock plain = {};
        riv5_keysalt salt = {};
        ret = riv5_dbe_decrypt_key_data(context, old_mkey, &kd, &plain, &salt);
        if (ret != 0)
            return ret;
        ret = riv5_dbe_encrypt_key_data(context, new_mkey, &plain,
                                        kd.key_data_ver > 1 ? &salt : nullptr,
                                        kd.key_data_kvno, &keys[size_t(i)]);
        riv5_free_keyblock_contents(context, &plain);
        riv5_free_data_contents(context, &salt.data);
        if (ret != 0)
            return ret;
    }
    return replace_keys(context, entry, keys, new_mkvno);
}

riv5_error_code master_key_convert(riv5_context context, riv5_db_entry *entry,
                                   const riv5_keyblock *new_mkey, riv5_kvno new_mkvno)
{
    if (riv5_principal_compare(context, entry->princ, master_princ))
        return add_new_mkey(context, entry, new_mkey, new_mkvno);
    return reencrypt_keys(context, entry, new_mkey, new_mkvno);
}
