// The structure and API version checks both administration libraries make at initialisation.
#ifndef KADM5_VERSIONS_H
#define KADM5_VERSIONS_H

#include "riv5/kadm5_admin.h"

namespace kadm5 {

kadm5_ret_t check_versions(riv5_ui_4 struct_version, riv5_ui_4 api_version);

}  // namespace kadm5

#endif
