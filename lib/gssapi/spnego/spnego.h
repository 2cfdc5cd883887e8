// SPNEGO (RFC 4178) over the Kerberos mechanism: the optimistic Kerberos token, and the
// mechanism-list MIC when the peer asks for it.
#ifndef RIV5_GSSAPI_SPNEGO_SPNEGO_H
#define RIV5_GSSAPI_SPNEGO_SPNEGO_H

#include "../kmech/kctx.h"


namespace riv5gss {

struct SpnegoState {
    bool initiator = true;
    bool complete = false;
    gss_OID chosen = nullptr;              // the Kerberos OID in use
    std::vector<uint8_t> mech_types_der;   // the MechTypeList as the initiator sent it
    bool sent_mic = false;
};

Status spnego_init_first(SpnegoState &sp, std::unique_ptr<KrbContext> &krb,
                         const gss_cred_id_struct &cred, const gss_name_struct &target,
                         OM_uint32 req_flags, gss_channel_bindings_t cb, gss_buffer_t out);
Status spnego_init_next(SpnegoState &sp, KrbContext &krb, Bytes token, gss_buffer_t out);
// body: the octets after the SPNEGO OID of the initial token (first call), or the whole token.
Status spnego_accept(SpnegoState &sp, std::unique_ptr<KrbContext> &krb,
                     const gss_cred_id_struct &cred, Bytes body, gss_channel_bindings_t cb,
                     gss_buffer_t out, gss_cred_id_t *delegated, bool *delegated_made);

}  // namespace riv5gss


#endif
