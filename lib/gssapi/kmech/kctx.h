// The Kerberos mechanism's context: role, key, sequence state, flags, names and end time, and
// the routines that establish it and protect messages with it.
#ifndef RIV5_GSSAPI_KMECH_KCTX_H
#define RIV5_GSSAPI_KMECH_KCTX_H

#include <riv5int/support.h>

#include "../gss_int.h"


namespace riv5gss {

// Receive-side sequence state: the next expected number and which of the 64 numbers below it
// have arrived (bit i: expected - 1 - i).
struct SeqWindow {
    uint64_t expected = 0;
    uint64_t seen = 0;
    // The supplementary status bits for a verified token numbered n, given the context flags.
    OM_uint32 check(uint64_t n, OM_uint32 flags);
};

// Per-message token formats: RFC 4121 for the AES and Camellia enctypes, the RC4-HMAC tokens
// for enctype 23 and the older format with the triple-DES algorithms for enctype 16.
enum class TokenFormat { kCfx, kRc4, kDes3 };

// The token format for a context key's enctype, or false for enctypes the mechanism refuses.
bool token_format_for(riv5_enctype e, TokenFormat &out);

struct KrbContext {
    KContext kc;
    bool initiator = true;
    bool complete = false;
    gss_OID mech = nullptr;  // static
    Principal initiator_name, acceptor_name;
    Key key;
    bool acceptor_subkey = false;
    TokenFormat format = TokenFormat::kCfx;
    OM_uint32 flags = 0;  // the context flags (DELEG .. INTEG)
    uint32_t endtime = 0;
    uint64_t send_seq = 0;
    SeqWindow recv;
    riv5_auth_context ac = nullptr;  // the initiator's, until the AP-REP has been read

    KrbContext() = default;
    KrbContext(const KrbContext &) = delete;
    KrbContext &operator=(const KrbContext &) = delete;
    ~KrbContext();

    riv5_context ctx() const { return kc.get(); }
    // Seconds left, 0 when past.
    OM_uint32 lifetime() const;
    bool expired() const { return lifetime() == 0; }
};

// ---- Establishment ------------------------------------------------------------------------

// The initiator's first call: the AP-REQ token for the target, in *out.
Status krb_init_first(KrbContext &k, const gss_cred_id_struct &cred,
                      const gss_name_struct &target, gss_OID mech, OM_uint32 req_flags,
                      gss_channel_bindings_t cb, gss_buffer_t out);
// The initiator's second call: the acceptor's AP-REP (or KRB-ERROR) token.
Status krb_init_next(KrbContext &k, Bytes token);
// The acceptor: the mechanism octets of the initiator's token (after the OID).
Status krb_accept(KrbContext &k, const gss_cred_id_struct &cred, gss_OID mech, Bytes body,
                  gss_channel_bindings_t cb, gss_buffer_t out, gss_cred_id_t *delegated,
                  bool *delegated_made);

// The flags the caller sees for a complete context.
inline OM_uint32 returned_flags(const KrbContext &k) {
    return k.flags | GSS_C_PROT_READY_FLAG | GSS_C_TRANS_FLAG;
}

// ---- The authenticator checksum (type 0x8003) ---------------------------------------------

inline constexpr riv5_cksumtype kGssChecksum = 0x8003;

// MD5 of the channel bindings in their wire form (16 octets); false when the cryptography
// library fails.
bool channel_bindings_hash(gss_channel_bindings_t cb, uint8_t out[16]);
// The checksum octets: length, bindings hash, flags, and the KRB-CRED when delegating; empty
// when the bindings cannot be hashed.
std::vector<uint8_t> make_auth_checksum(gss_channel_bindings_t cb, OM_uint32 flags,
                                        Bytes krb_cred);
struct AuthChecksum {
    uint8_t bnd[16];
    OM_uint32 flags = 0;
    bool has_deleg = false;
    Bytes deleg;
};
// Parses the checksum octets; RIV5_G_BAD_AUTH_CHECKSUM when they do not fit.
riv5_error_code parse_auth_checksum(Bytes in, AuthChecksum &out);

// ---- Per-message tokens -------------------------------------------------------------------

Status krb_get_mic(KrbContext &k, Bytes msg, gss_buffer_t out);
Status krb_verify_mic(KrbContext &k, Bytes msg, Bytes token);
Status krb_wrap(KrbContext &k, bool conf, Bytes msg, gss_buffer_t out);
Status krb_unwrap(KrbContext &k, Bytes token, gss_buffer_t out, int *conf_state);

// The per-message token forms of one profile.
struct TokenForms {
    Status (*get_mic)(KrbContext &k, Bytes msg, gss_buffer_t out);
    Status (*verify_mic)(KrbContext &k, Bytes msg, Bytes token);
    Status (*wrap)(KrbContext &k, bool conf, Bytes msg, gss_buffer_t out);
    Status (*unwrap)(KrbContext &k, Bytes token, gss_buffer_t out, int *conf_state);
};
// The RFC 4121 forms; the RC4-HMAC and the triple-DES forms, framed with the mechanism OID.
extern const TokenForms kCfxForms, kRc4Forms, kDes3Forms;
// The generic framing with the context's OID around the mechanism octets, and its reader (a
// truncated token when fewer than `min` mechanism octets are framed).
Status frame_token(const KrbContext &k, const std::vector<uint8_t> &inner, gss_buffer_t out);
Status unframe_token(Bytes token, size_t min, Bytes &inner);
// Checks the eight header octets of an older-profile Wrap token (at least eight are present)
// and tells whether its data are sealed.
Status check_wrap_header(Bytes inner, uint8_t sign_alg, uint8_t seal_alg, bool *sealed);

// ---- Export and import --------------------------------------------------------------------

riv5_error_code krb_export(const KrbContext &k, std::vector<uint8_t> &out);
Status krb_import(Bytes in, std::unique_ptr<KrbContext> &out);

}  // namespace riv5gss


#endif
