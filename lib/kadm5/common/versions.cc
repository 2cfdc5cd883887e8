// Version checks of the administration libraries.
#include "versions.h"

namespace kadm5 {

kadm5_ret_t check_versions(riv5_ui_4 sv, riv5_ui_4 av) {
    if ((sv & ~0xffu) != KADM5_STRUCT_VERSION_MASK) return KADM5_BAD_STRUCT_VERSION;
    if (sv < KADM5_STRUCT_VERSION_1) return KADM5_OLD_STRUCT_VERSION;
    if (sv > KADM5_STRUCT_VERSION_1) return KADM5_NEW_STRUCT_VERSION;
    if ((av & ~0xffu) != KADM5_API_VERSION_MASK) return KADM5_BAD_API_VERSION;
    if (av < KADM5_API_VERSION_2) return KADM5_OLD_LIB_API_VERSION;
    if (av > KADM5_API_VERSION_4) return KADM5_NEW_LIB_API_VERSION;
    return 0;
}

}  // namespace kadm5
