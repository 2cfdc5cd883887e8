// The release routines of records the administration libraries hand out, the same for both:
// every record is malloc'd in the layout the XDR routines free, and secrets are zeroed first.
#include <cstdlib>
#include <cstring>

#include "riv5/kadm5_admin.h"
#include "riv5/kadm5_rpc.h"
#include "riv5int/xdr.h"

extern "C" {

kadm5_ret_t kadm5_free_principal_ent(void *, kadm5_principal_ent_t ent) {
    if (ent == nullptr) return 0;
    rpc_xdr_free(riv5int::xdr_proc<xdr_kadm5_principal_ent_rec>, ent);
    memset(ent, 0, sizeof(*ent));
    return 0;
}

kadm5_ret_t kadm5_free_policy_ent(void *, kadm5_policy_ent_t ent) {
    if (ent == nullptr) return 0;
    rpc_xdr_free(riv5int::xdr_proc<xdr_kadm5_policy_ent_rec>, ent);
    memset(ent, 0, sizeof(*ent));
    return 0;
}

kadm5_ret_t kadm5_free_name_list(void *, char **names, int count) {
    if (names == nullptr) return 0;
    for (int i = 0; i < count; i++) free(names[i]);
    free(names);
    return 0;
}

kadm5_ret_t kadm5_free_strings(void *, riv5_string_attr *strings, int count) {
    if (strings == nullptr) return 0;
    for (int i = 0; i < count; i++) {
        free(strings[i].key);
        free(strings[i].value);
    }
    free(strings);
    return 0;
}

}  // extern "C"
