// kadm5_get_config_params of the server library: the common completion, with the database
// library finding a realm's database name.
#include "config_params.h"
#include "riv5/kdb.h"

extern "C" kadm5_ret_t kadm5_get_config_params(riv5_context ctx, int use_kdc_config,
                                               kadm5_config_params *in,
                                               kadm5_config_params *out) {
    return kadm5::get_config_params(ctx, use_kdc_config, in, out, riv5_db_get_dbname);
}
