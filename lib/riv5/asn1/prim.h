// Codecs of the primitive and shared Kerberos types, the sequence-field walker, and the memory
// helpers every message family uses. Internal to the message module.
#ifndef RIV5_ASN1_PRIM_H
#define RIV5_ASN1_PRIM_H

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5/codec.h>
#include <riv5/riv5_err.h>
#include <riv5/rvas_err.h>
#include <riv5int/barrier.h>

#include "der.h"

namespace riv5::asn1 {

inline constexpr riv5_magic kMagicData = static_cast<riv5_magic>(0x970EA702);

// ---- Memory -------------------------------------------------------------------------------

template <typename T> T *alloc_zeroed() { return static_cast<T *>(calloc(1, sizeof(T))); }
void zap(void *p, size_t n);
// A new copy of `b` with one hidden NUL after it (data never null).
riv5_error_code make_data(Bytes b, riv5_data *out);
riv5_error_code make_octets(Bytes b, unsigned int *len, riv5_octet **out);
inline Bytes bytes_of(const riv5_data &d) {
    return Bytes(reinterpret_cast<const uint8_t *>(d.data), d.data ? d.length : 0);
}
inline Bytes bytes_of(const riv5_octet *p, unsigned int len) {
    return Bytes(reinterpret_cast<const uint8_t *>(p), p ? len : 0);
}
// Null-terminated pointer lists.
template <typename T> size_t list_len(T *const *list) {
    size_t n = 0;
    if (list)
        while (list[n])
            n++;
    return n;
}

void free_data_contents(riv5_data *d);
void free_principal(riv5_principal p);
void free_principals(riv5_principal *list);
void free_keyblock(riv5_keyblock *k);
void free_checksum_contents(riv5_checksum *c);
void free_checksum(riv5_checksum *c);
void free_address(riv5_address *a);
void free_addresses(riv5_address **list);
void free_authdata(riv5_authdata **list);
void free_pa_data(riv5_pa_data **list);
void free_enc_data_contents(riv5_enc_data *e);
void free_last_req(riv5_last_req_entry **list);
void free_ticket(riv5_ticket *t);
void free_tickets(riv5_ticket **list);
void free_enc_tkt_part(riv5_enc_tkt_part *p);
void free_kdc_req(riv5_kdc_req *r);
void free_enc_kdc_rep_part(riv5_enc_kdc_rep_part *p);
void free_kdc_rep(riv5_kdc_rep *r);
void free_cred_info(riv5_cred_info *ci);
void free_cred_infos(riv5_cred_info **list);
void free_s4u_userid_contents(riv5_s4u_userid *u);
void free_fast_finished(riv5_fast_finished *f);
void free_verifier_mac(riv5_verifier_mac *v);
void free_etype_info(riv5_etype_info_entry **list);

// ---- Sequence walking ---------------------------------------------------------------------

// Walks the explicitly tagged fields [n] of one SEQUENCE in ascending order. opt/req give the
// single element inside [tag]; unknown tags above every known one are skipped by finish().
class Fields {
public:
    explicit Fields(Reader r) : r_(r) {}
    riv5_error_code opt(uint8_t tag, Element &inner, bool &present);
    riv5_error_code req(uint8_t tag, Element &inner) {
        bool present = false;
        RIV5_TRY(opt(tag, inner, present));
        return present ? 0 : missing(tag);
    }
    riv5_error_code finish();

private:
    // The one element of the field contents `body`, whose contents sit at `level`.
    static riv5_error_code read_single(Bytes body, Level level, Element &inner, bool &present);
    // opt() for every case but a short [tag] next.
    riv5_error_code opt_general(uint8_t tag, Element &inner, bool &present);
    // Why the required [tag] is not next.
    riv5_error_code missing(uint8_t tag) const;

    Reader r_;
    int last_ = -1;
};

// Opens the SEQUENCE `e` (universal, constructed) as a field walker.
riv5_error_code open_seq(const Element &e, Reader &out);
// Opens [APPLICATION n] around a SEQUENCE.
riv5_error_code open_app_seq(const Element &e, uint8_t app, Reader &out);
// Reads the one top-level element of `der` in `mode`; trailing bytes fail.
riv5_error_code read_top(const riv5_data *der, Element &e, Mode mode = Mode::der);
// The first element of a decrypted part. Ciphers that work in whole blocks leave padding after
// the encoding, and the encoding alone says where it ends, so what follows is not looked at.
riv5_error_code read_first(const riv5_data *der, Element &e, Mode mode = Mode::der);
riv5_error_code finish_writer(Writer &w, riv5_data **code);

// ---- Primitive decoders (argument: the element inside a field) -----------------------------

riv5_error_code dec_int32(const Element &e, riv5_int32 *out);
riv5_error_code dec_uint32(const Element &e, riv5_ui_4 *out);
riv5_error_code dec_usec(const Element &e, riv5_int32 *out);
riv5_error_code dec_bool(const Element &e, riv5_boolean *out);
riv5_error_code dec_octets(const Element &e, riv5_data *out);
riv5_error_code dec_octets(const Element &e, unsigned int *len, riv5_octet **out);
riv5_error_code dec_gstring(const Element &e, riv5_data *out);
riv5_error_code dec_time(const Element &e, riv5_timestamp *out);
riv5_error_code dec_flags(const Element &e, riv5_flags *out);

// ---- Primitive encoders -------------------------------------------------------------------

void enc_int(Writer &w, int64_t v);
inline void enc_int32(Writer &w, riv5_int32 v) { enc_int(w, v); }
inline void enc_uint32(Writer &w, riv5_ui_4 v) { enc_int(w, static_cast<int64_t>(v)); }
void enc_bool(Writer &w, bool v);
void enc_octets(Writer &w, Bytes b);
void enc_gstring(Writer &w, Bytes b);
void enc_time(Writer &w, riv5_timestamp t);
void enc_flags(Writer &w, riv5_flags f);

// ---- Shared structures --------------------------------------------------------------------

// PrincipalName into the components and name type of `p` (realm untouched).
riv5_error_code dec_principal_name(const Element &e, riv5_principal p);
// A new principal from a realm element and an optional PrincipalName element.
riv5_error_code dec_principal(const Element *realm, const Element *name, riv5_principal *out);
riv5_error_code new_principal_realm(Bytes realm, riv5_principal *out);
riv5_error_code enc_principal_name(Writer &w, riv5_const_principal p);
riv5_error_code enc_realm(Writer &w, riv5_const_principal p);

riv5_error_code dec_address(const Element &e, riv5_address **out);
riv5_error_code dec_addresses(const Element &e, riv5_address ***out);
riv5_error_code enc_address(Writer &w, const riv5_address *a);
riv5_error_code enc_addresses(Writer &w, riv5_address *const *list);

riv5_error_code dec_keyblock(const Element &e, riv5_keyblock **out);
riv5_error_code enc_keyblock(Writer &w, const riv5_keyblock *k);
riv5_error_code dec_checksum(const Element &e, riv5_checksum *out);
riv5_error_code enc_checksum(Writer &w, const riv5_checksum *c);
riv5_error_code dec_enc_data(const Element &e, riv5_enc_data *out);
riv5_error_code enc_enc_data(Writer &w, const riv5_enc_data *d);

riv5_error_code dec_pa_data_list(const Element &e, riv5_pa_data ***out);
riv5_error_code enc_pa_data_list(Writer &w, riv5_pa_data *const *list);
riv5_error_code dec_authdata_list(const Element &e, riv5_authdata ***out);
riv5_error_code enc_authdata_list(Writer &w, riv5_authdata *const *list);
riv5_error_code dec_last_req(const Element &e, riv5_last_req_entry ***out);
riv5_error_code enc_last_req(Writer &w, riv5_last_req_entry *const *list);
riv5_error_code dec_transited(const Element &e, riv5_transited *out);
riv5_error_code enc_transited(Writer &w, const riv5_transited *t);

riv5_error_code dec_ticket(const Element &e, riv5_ticket **out);
riv5_error_code enc_ticket(Writer &w, const riv5_ticket *t);
riv5_error_code dec_tickets(const Element &e, riv5_ticket ***out);
riv5_error_code enc_tickets(Writer &w, riv5_ticket *const *list);

// Sequence-of helper: calls fn(element) for each element of SEQUENCE `e`.
template <typename Fn> riv5_error_code for_each_in_seq(const Element &e, Fn &&fn) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    while (!r.empty()) {
        Element item;
        RIV5_TRY(r.next(item));
        RIV5_TRY(fn(item));
    }
    return 0;
}

// Builds a null-terminated list of n+1 pointers.
template <typename T> T **alloc_list(size_t n) {
    return static_cast<T **>(calloc(n + 1, sizeof(T *)));
}

// Decodes a SEQUENCE OF into a null-terminated list using dec(element, T **).
template <typename T, typename Dec, typename Free>
riv5_error_code dec_list(const Element &e, T ***out, Dec &&dec, Free &&fr) {
    *out = nullptr;
    Reader r;
    RIV5_TRY(open_seq(e, r));
    size_t n = 0;
    {
        Reader count = r;
        while (!count.empty()) {
            Element item;
            RIV5_TRY(count.next(item));
            n++;
        }
    }
    T **list = alloc_list<T>(n);
    if (!list)
        return ENOMEM;
    for (size_t i = 0; i < n; i++) {
        Element item;
        riv5_error_code ret = r.next(item);
        if (!ret)
            ret = dec(item, &list[i]);
        if (ret) {
            fr(list);
            return ret;
        }
    }
    *out = list;
    return 0;
}

// Decodes a SEQUENCE OF into a counted array using dec(element, T *): room for every element
// (at least min_room of them; none when that is 0 and the sequence empty), the count following
// the elements decoded so far.
template <typename T, typename Count, typename Dec>
riv5_error_code dec_array(const Element &e, T **out, Count *count, size_t min_room, Dec &&dec) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    size_t n = 0;
    for (Reader c = r; !c.empty(); n++) {
        Element x;
        RIV5_TRY(c.next(x));
    }
    if (n > 0 || min_room > 0) {
        *out = static_cast<T *>(calloc(n > min_room ? n : min_room, sizeof(T)));
        if (!*out)
            return ENOMEM;
    }
    for (size_t i = 0; i < n; i++) {
        Element x;
        RIV5_TRY(r.next(x));
        RIV5_TRY(dec(x, &(*out)[i]));
        *count = static_cast<Count>(i + 1);
    }
    return 0;
}

}  // namespace riv5::asn1


#include <new>

namespace riv5::asn1 {

// Entry-point wrappers: no exception leaves the C interface.
template <typename Enc> riv5_error_code encode_with(riv5_data **code, Enc &&enc) {
    if (!code)
        return EINVAL;
    *code = nullptr;
    return riv5int::barrier<riv5_error_code>(ASN1_PARSE_ERROR, [&]() -> riv5_error_code {
        Writer w;
        RIV5_TRY(enc(w));
        return finish_writer(w, code);
    });
}

enum class Trailing { refuse, ignore };

// The modes of the message decoders' entry points (the element reader's own default is DER).
// The requests whose fields the KDC locates and checksums as the client sent them read BER,
// with everything inside them: AS-REQ, TGS-REQ and the request body, the FAST armored request
// and KrbFastReq, PA-S4U-X509-USER.
inline constexpr Mode kRequestMode = Mode::ber;
// Every other message type read from a peer: BER as well, for now. The peers' cross-check
// suite sends each one with indefinite and non-minimal lengths and expects it decoded; a
// decoder becomes DER-only once that suite no longer asks it to read BER.
inline constexpr Mode kPeerMode = Mode::ber;

template <typename T, typename Dec>
riv5_error_code decode_with(const riv5_data *code, T **rep, Dec &&dec,
                            Trailing trailing = Trailing::refuse, Mode mode = kPeerMode) {
    if (!rep)
        return EINVAL;
    *rep = nullptr;
    return riv5int::barrier<riv5_error_code>(ASN1_PARSE_ERROR, [&]() -> riv5_error_code {
        Element e;
        RIV5_TRY(trailing == Trailing::ignore ? read_first(code, e, mode)
                                              : read_top(code, e, mode));
        return dec(e, rep);
    });
}

// Decodes a message record of type T in place: calloc, fill with fn(record), free on failure.
template <typename T, typename Fn, typename Free>
riv5_error_code decode_record(T **out, Fn &&fn, Free &&fr) {
    *out = nullptr;
    T *rec = alloc_zeroed<T>();
    if (!rec)
        return ENOMEM;
    riv5_error_code ret = fn(rec);
    if (ret) {
        fr(rec);
        return ret;
    }
    *out = rec;
    return 0;
}

// pvno [n] and msg-type [n+1] of a message.
riv5_error_code dec_pvno_msgtype(Fields &f, uint8_t first_tag, riv5_msgtype expected,
                                 riv5_error_code bad_pvno);
void enc_pvno_msgtype(Writer &w, uint8_t first_tag, riv5_msgtype type);

// KDC-REQ-BODY into the body fields of `req`.
riv5_error_code dec_kdc_req_body(const Element &e, riv5_kdc_req *req);
riv5_error_code enc_kdc_req_body(Writer &w, const riv5_kdc_req *req);

}  // namespace riv5::asn1

namespace riv5::asn1 {
riv5_error_code enc_enc_kdc_rep_part_tagged(Writer &w, const riv5_enc_kdc_rep_part *p,
                                            uint8_t app);
riv5_error_code enc_enc_tkt_part(Writer &w, const riv5_enc_tkt_part *p);
}  // namespace riv5::asn1

// Defines encode_riv5_<name> and decode_riv5_<name> for a record decoded in place.
#define RIV5INT_DEFINE_CODEC_WITH(name, type, enc, dec, fr, trailing, mode)                   \
    riv5_error_code encode_riv5_##name(const type *rep, riv5_data **code) {                   \
        return encode_with(code, [&](Writer &w) { return enc(w, rep); });                     \
    }                                                                                         \
    riv5_error_code decode_riv5_##name(const riv5_data *code, type **rep) {                   \
        return decode_with(                                                                   \
            code, rep,                                                                        \
            [](const Element &e, type **out) {                                                \
                return decode_record(                                                         \
                    out, [&](type *p) { return dec(e, p); }, [](type *p) { fr(nullptr, p); }); \
            },                                                                                \
            trailing, mode);                                                                  \
    }
#define RIV5INT_DEFINE_CODEC(name, type, enc, dec, fr)                                        \
    RIV5INT_DEFINE_CODEC_WITH(name, type, enc, dec, fr, Trailing::refuse, kPeerMode)
// The same for a part that only ever arrives decrypted (see read_first).
#define RIV5INT_DEFINE_PART_CODEC(name, type, enc, dec, fr)                                   \
    RIV5INT_DEFINE_CODEC_WITH(name, type, enc, dec, fr, Trailing::ignore, kPeerMode)

#endif
