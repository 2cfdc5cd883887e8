/*
 * gssapi/gssapi_ext.h: the extensions libgssapi_riv5 offers beyond RFC 2744: OID text forms,
 * buffer sets and the naming extensions (RFC 6680), password credentials, SPNEGO's
 * negotiation list (RFC 4178), local names.
 */
#ifndef RIV5_GSSAPI_EXT_H_
#define RIV5_GSSAPI_EXT_H_

#include <gssapi/gssapi.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Declares the extension calls with C linkage and default symbol visibility, so C callers can link
   to them even when the library hides its other symbols. Each call returns its major status and
   takes the minor status pointer first; results come back through pointer parameters. A buffer set
   is a counted array of buffer descriptors, passed around by pointer. */
typedef struct gss_buffer_set_desc_struct {
    size_t count;
    gss_buffer_desc *elements;
} gss_buffer_set_desc, *gss_buffer_set_t;

/* The null handle means no set at all, which differs from a set whose count is 0. */
#define GSS_C_NO_BUFFER_SET ((gss_buffer_set_t)0)

OM_uint32 gss_str_to_oid(OM_uint32 *minor_status, gss_buffer_t oid_str, gss_OID *oid);
OM_uint32 gss_oid_to_str(OM_uint32 *minor_status, gss_OID oid, gss_buffer_t oid_str);
OM_uint32 gss_release_oid(OM_uint32 *minor_status, gss_OID *oid);
OM_uint32 gss_release_buffer_set(OM_uint32 *minor_status, gss_buffer_set_t *buffer_set);

OM_uint32 gss_inquire_name(OM_uint32 *minor_status, gss_const_name_t name, int *name_is_MN,
                           gss_OID *MN_mech, gss_buffer_set_t *attrs);
/* Following RFC 6680, the caller sets *more to -1 before the first call and repeats the call until
   it becomes 0, one value per call. */
OM_uint32 gss_get_name_attribute(OM_uint32 *minor_status, gss_const_name_t name,
                                 gss_buffer_t attr, int *authenticated, int *complete,
                                 gss_buffer_t value, gss_buffer_t display_value, int *more);
OM_uint32 gss_localname(OM_uint32 *minor_status, gss_const_name_t name,
                        gss_const_OID mech_type, gss_buffer_t localname);

/* Here const applies to the gss_buffer_t pointer itself, not to the descriptor it points to. */
OM_uint32 gss_acquire_cred_with_password(OM_uint32 *minor_status, gss_const_name_t desired_name,
                                         const gss_buffer_t password, OM_uint32 time_req,
                                         const gss_OID_set desired_mechs,
                                         gss_cred_usage_t cred_usage,
                                         gss_cred_id_t *output_cred_handle,
                                         gss_OID_set *actual_mechs, OM_uint32 *time_rec);
OM_uint32 gss_set_neg_mechs(OM_uint32 *minor_status, gss_cred_id_t cred_handle,
                            const gss_OID_set mech_set);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_GSSAPI_EXT_H_ */
