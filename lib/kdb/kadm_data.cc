// The administration record kept in tagged data type 3, through its XDR routine.
#include <riv5/kadm5_rpc.h>

#include "kdb_int.h"

using namespace kdb;

extern "C" {

// An entry without this record, or with an empty one, still succeeds: rec comes back zeroed with
// just its version set. Otherwise the decoded members of rec belong to the caller.
riv5_error_code riv5_dbe_lookup_kadm_data(riv5_context, riv5_db_entry *entry,
                                          mga_princ_ent_rec *rec)
{
    if (entry == nullptr || rec == nullptr)
        return EINVAL;
    // XDR decoding allocates where a pointer is null and writes through one that is not, so rec
    // has to start zeroed.
    memset(rec, 0, sizeof(*rec));
    const riv5_tl_data *t = entry->tl_data;
    while (t != nullptr && t->tl_data_type != RIV5_TL_KADM_DATA)
        t = t->tl_data_next;
    if (t == nullptr || t->tl_data_length == 0) {
        rec->version = MGA_PRINC_VERSION_1;
        return 0;
    }
    RPC_XDR x;
    rpc_xdrmem_create(&x, reinterpret_cast<char *>(t->tl_data_contents), t->tl_data_length,
                      RPC_XDR_DECODE);
    if (!xdr_mga_princ_ent_rec(&x, rec)) {
        // A decode that fails halfway may already have allocated members. They are released first,
        // then the memset removes the stale pointers.
        mga_free_princ_ent(rec);
        memset(rec, 0, sizeof(*rec));
        return RIV5_KDB_TRUNCATED_RECORD;
    }
    return 0;
}

riv5_error_code riv5_dbe_update_kadm_data(riv5_context ctx, riv5_db_entry *entry,
                                          const mga_princ_ent_rec *rec)
{
    if (entry == nullptr || rec == nullptr)
        return EINVAL;
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    if (!xdr_mga_princ_ent_rec(&x, const_cast<mga_princ_ent_rec *>(rec))) {
        rpc_xdr_destroy(&x);
        return EINVAL;
    }
    unsigned int n = rpc_xdr_getpos(&x);
    // tl_data_length has 16 bits, so an encoding of 65536 bytes would be stored with length 0.
    if (n > 0xffff) {
        rpc_xdr_destroy(&x);
        return EINVAL;
    }
    riv5_tl_data t = {};
    t.tl_data_type = RIV5_TL_KADM_DATA;
    t.tl_data_length = static_cast<riv5_ui_2>(n);
    // t borrows the stream's buffer, so the destroy must come after the update call.
    t.tl_data_contents = static_cast<riv5_octet *>(rpc_xdralloc_getdata(&x));
    riv5_error_code code = riv5_dbe_update_tl_data(ctx, entry, &t);
    rpc_xdr_destroy(&x);
    return code;
}

}  // extern "C"
