// The LMDB module: its own KDC hook (the lockout and delegation hooks are the library's).
#include "lmdb/module_int.h"

namespace kdb::lmdb {

riv5_error_code m_check_policy_tgs(riv5_context, void *, struct _riv5_kdc_req *,
                                   riv5_db_entry *, struct _riv5_ticket *, const char **,
                                   riv5_pa_data ***)
{
    return 0;
}

}  // namespace kdb::lmdb
