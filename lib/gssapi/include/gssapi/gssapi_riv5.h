/*
 * gssapi/gssapi_riv5.h: the Kerberos mechanism of libgssapi_riv5: its OIDs and the
 * process-wide acceptor identity.
 */
#ifndef RIV5_GSSAPI_RIV5_H_
#define RIV5_GSSAPI_RIV5_H_

#include <gssapi/gssapi.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* 1.2.840.113554.1.2.2, its pre-standard alias 1.3.5.1.5.2, and SPNEGO 1.3.6.1.5.5.2. */
extern gss_OID gss_mech_riv5;
extern gss_OID gss_mech_riv5_old;
extern gss_OID gss_mech_spnego;
/* The Kerberos principal name type, 1.2.840.113554.1.2.2.1. */
extern gss_OID gss_nt_riv5_name;

/* The keytab every later acceptor credential of the process uses instead of the default one
 * (null clears it). The name is resolved but not opened. */
OM_uint32 riv5_gss_register_acceptor_identity(const char *keytab);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_GSSAPI_RIV5_H_ */
