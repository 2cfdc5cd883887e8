// Internal declarations of the GSS-API library: the objects behind the opaque handles, the
// error barrier every entry point goes through, and the helpers shared by the generic layer and
// the mechanisms.
#ifndef RIV5_GSSAPI_GSS_INT_H
#define RIV5_GSSAPI_GSS_INT_H

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_riv5.h>
#include <riv5.h>
#include <riv5/rvgm_err.h>


namespace riv5gss {

using Bytes = std::span<const uint8_t>;

// ---- Small holders --------------------------------------------------------------------------

struct ContextFree {
    void operator()(riv5_context c) const { riv5_free_context(c); }
};
// A protocol-library context owned by a GSS object.
using KContext = std::unique_ptr<std::remove_pointer_t<riv5_context>, ContextFree>;
// A fresh context, or the error that stopped it.
riv5_error_code new_kcontext(KContext &out);

struct PrincipalFree {
    void operator()(riv5_principal p) const { riv5_free_principal(nullptr, p); }
};
using Principal = std::unique_ptr<std::remove_pointer_t<riv5_principal>, PrincipalFree>;

// A keyblock that is wiped and freed with its holder.
struct Key {
    riv5_keyblock kb{};
    Key() = default;
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    ~Key() { clear(); }
    void clear() {
        if (kb.contents)
            riv5_free_keyblock_contents(nullptr, &kb);
        kb = riv5_keyblock{};
    }
    riv5_error_code set(const riv5_keyblock &from) {
        clear();
        return riv5_copy_keyblock_contents(nullptr, &from, &kb);
    }
    bool empty() const { return kb.contents == nullptr; }
};

inline Bytes bytes_of(const riv5_data &d) {
    return d.length ? Bytes(reinterpret_cast<const uint8_t *>(d.data), d.length) : Bytes();
}
inline Bytes bytes_of(const gss_buffer_t b) {
    return b && b->length && b->value ? Bytes(static_cast<const uint8_t *>(b->value), b->length)
                                      : Bytes();
}
inline riv5_data data_view(Bytes b) {
    riv5_data d{};
    d.length = static_cast<unsigned int>(b.size());
    d.data = b.empty() ? nullptr : const_cast<char *>(reinterpret_cast<const char *>(b.data()));
    return d;
}

// ---- Results and the error barrier ----------------------------------------------------------

// A major status with its minor code.
struct Status {
    OM_uint32 major = GSS_S_COMPLETE;
    OM_uint32 minor = 0;
};
inline Status ok(OM_uint32 supplementary = 0) { return {supplementary, 0}; }
inline Status fail(OM_uint32 major, riv5_error_code minor) {
    return {major, static_cast<OM_uint32>(minor)};
}

// Runs body (returning Status) for an entry point: a null minor_status is refused, and no
// exception leaves the library (allocation failures become GSS_S_FAILURE / ENOMEM).
template <typename F> OM_uint32 barrier(OM_uint32 *minor_status, F &&body) {
    if (!minor_status)
        return GSS_S_CALL_INACCESSIBLE_WRITE;
    *minor_status = 0;
    try {
        Status s = body();
        *minor_status = s.minor;
        return s.major;
    } catch (const std::bad_alloc &) {
        *minor_status = ENOMEM;
    } catch (...) {
        *minor_status = EINVAL;
    }
    return GSS_S_FAILURE;
}

// Registers the core's error tables and the mechanism table once.
void init_error_tables();

// ---- Buffers and OIDs -----------------------------------------------------------------------

// Fills buf with a malloc'd copy of the bytes followed by a NUL that length does not count.
void set_buffer(gss_buffer_t buf, Bytes b);
inline void set_buffer(gss_buffer_t buf, std::string_view s) {
    set_buffer(buf, Bytes(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
}
inline void clear_buffer(gss_buffer_t buf) {
    if (buf) {
        buf->length = 0;
        buf->value = nullptr;
    }
}

bool oid_equal(gss_const_OID a, gss_const_OID b);
bool is_krb_oid(gss_const_OID o);
bool is_spnego_oid(gss_const_OID o);
// The static OID equal to o among the library's own, or null.
gss_OID static_oid(gss_const_OID o);
// A new OID set holding copies of the given OIDs.
gss_OID_set make_oid_set(std::initializer_list<gss_const_OID> oids);

// ---- Names ----------------------------------------------------------------------------------

}  // namespace riv5gss

struct gss_name_struct {
    riv5gss::Principal princ;  // a principal, or null for an unresolved host-based name
    std::string service, host; // host-based names until they are resolved
    std::string text;          // the imported text of a host-based name
    gss_OID type = nullptr;    // the type it was imported with, or gss_nt_riv5_name
    bool mn = false;           // returned by the mechanism
};

namespace riv5gss {

// A principal for the name (host-based names resolved now); out is a new principal.
riv5_error_code resolve_name(riv5_context ctx, const gss_name_struct &name, Principal &out);
// A new mechanism name for a copy of the principal.
gss_name_t make_mn(riv5_const_principal p);

// ---- Credentials ----------------------------------------------------------------------------

}  // namespace riv5gss

struct gss_cred_id_struct {
    gss_cred_usage_t usage = GSS_C_INITIATE;
    riv5gss::Principal princ;  // initiator principal; acceptor: null means any
    std::string ccache;        // initiator: the full name of the cache
    bool owns_cache = false;   // a MEMORY cache destroyed with the credential
    std::string keytab;        // acceptor: the keytab name fixed at acquisition
    bool allow_krb = true, allow_spnego = true;
    std::vector<gss_OID> neg_mechs;  // what SPNEGO offers (static OIDs)
    ~gss_cred_id_struct();
};

namespace riv5gss {

bool cred_initiates(const gss_cred_id_struct &c);
bool cred_accepts(const gss_cred_id_struct &c);
// The default initiator credential (no name) and the default acceptor credential (any name).
Status default_initiator_cred(std::unique_ptr<gss_cred_id_struct> &out);
Status default_acceptor_cred(std::unique_ptr<gss_cred_id_struct> &out);
// A credential over the delegated credentials: a new MEMORY cache initialised for their client.
Status cred_from_creds(riv5_context ctx, riv5_creds **creds, gss_cred_id_t *out);

}  // namespace riv5gss


#endif
