// Authorization-data call points of the request roads. No authorization-data module is loaded
// yet and initial tickets carry no authorization data of their own, so the chain has nothing to
// add for an AS request.
#include "kdc_util.h"

riv5_error_code load_authdata_plugins(riv5_context) { return 0; }

riv5_error_code unload_authdata_plugins(riv5_context) { return 0; }

riv5_error_code handle_authdata(riv5_context, unsigned int, riv5_db_entry *, riv5_db_entry *,
                                riv5_db_entry *, riv5_keyblock *, riv5_keyblock *,
                                riv5_keyblock *, riv5_data *, riv5_kdc_req *,
                                riv5_const_principal, riv5_enc_tkt_part *, riv5_enc_tkt_part *)
{
    return 0;
}
