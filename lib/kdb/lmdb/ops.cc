// The LMDB module's operations table.
#include "lmdb/module_int.h"

namespace kdb {

// Binds the generic database interface to this module, so callers reach the LMDB functions through
// these pointers. The lockout and delegation checks come from the enclosing namespace instead of
// lmdb. The two null entries are operations the module does not provide. The designated
// initialisers must stay in the order in which the struct declares its members.
const riv5_kdb_module_ops lmdb_module_ops = {
    .version = RIV5_KDB_MODULE_VERSION,
    .name = "lmdb",
    .open = lmdb::m_open,
    .close = lmdb::m_close,
    .create = lmdb::m_create,
    .destroy = lmdb::m_destroy,
    .promote = lmdb::m_promote,
    .refresh_config = lmdb::m_refresh,
    .lock = lmdb::m_lock,
    .unlock = lmdb::m_unlock,
    .get_principal = lmdb::m_get_principal,
    .put_principal = lmdb::m_put_principal,
    .delete_principal = lmdb::m_delete_principal,
    .rename_principal = lmdb::m_rename_principal,
    .iterate = lmdb::m_iterate,
    .put_lockout = lmdb::m_put_lockout,
    .create_policy = lmdb::m_create_policy,
    .get_policy = lmdb::m_get_policy,
    .put_policy = lmdb::m_put_policy,
    .delete_policy = lmdb::m_delete_policy,
    .iter_policy = lmdb::m_iter_policy,
    .check_policy_as = lockout_check_as,
    .audit_as_req = lockout_audit_as,
    .check_policy_tgs = lmdb::m_check_policy_tgs,
    .check_allowed_to_delegate = delegation_check,
    .check_transited_realms = nullptr,
    .sign_authdata = nullptr,
    .put_lockouts = lmdb::m_put_lockouts,
};

}  // namespace kdb
