// The master-key stash file (a keytab-format file).
#include "kdb_int.h"

namespace kdb {

riv5_error_code fetch_stash(riv5_context ctx, riv5_principal, const char *file, riv5_kvno *,
                            riv5_keyblock *)
{
    riv5_set_error_message(ctx, RIV5_KDB_CANTREAD_STORED, _("Cannot read the stash %s"),
                           file != nullptr ? file : "");
    return RIV5_KDB_CANTREAD_STORED;
}

}  // namespace kdb
