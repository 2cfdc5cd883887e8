// Codecs of the structures shared by several messages: PrincipalName and Realm, HostAddress,
// EncryptionKey, Checksum, EncryptedData, PA-DATA, AuthorizationData, LastReq,
// TransitedEncoding and Ticket.
#include <cerrno>

#include "fields.h"

namespace riv5::asn1 {
namespace {

// ---- Descriptions -------------------------------------------------------------------------

using N = riv5_principal_data;

using PrincipalName =
    Seq<N, Plain, Req<0, Int32, &N::type>, ArrayAt<1, GString, &N::data, &N::length>>;

using AD = riv5_address;
using Address = Seq<AD, Plain, Req<0, Int32, &AD::addrtype>,
                    CountedOctets<1, &AD::length, &AD::contents>>;

using KB = riv5_keyblock;
using Keyblock =
    Seq<KB, Plain, Req<0, Int32, &KB::enctype>, CountedOctets<1, &KB::length, &KB::contents>>;

using CK = riv5_checksum;
using ChecksumSeq = Seq<CK, Plain, Req<0, Int32, &CK::checksum_type>,
                        CountedOctets<1, &CK::length, &CK::contents>>;

using ED = riv5_enc_data;
using EncDataSeq = Seq<ED, Plain, Req<0, Int32, &ED::enctype>, Opt<1, Uint32, &ED::kvno>,
                       Req<2, Octets, &ED::ciphertext>>;

using PA = riv5_pa_data;
using PaData = Seq<PA, Plain, Req<1, Int32, &PA::pa_type>,
                   CountedOctets<2, &PA::length, &PA::contents>>;

using ADE = riv5_authdata;
using AuthDataEntry = Seq<ADE, Plain, Req<0, Int32, &ADE::ad_type>,
                          CountedOctets<1, &ADE::length, &ADE::contents>>;

using LR = riv5_last_req_entry;
using LastReqEntry = Seq<LR, Plain, Req<0, Int32, &LR::lr_type>, Req<1, Time, &LR::value>>;

// tr-type [0]: an Int32 that must fit an octet.
struct TrType : SetIfNonzero {
    static riv5_error_code dec(const Element &e, riv5_octet *out) {
        riv5_int32 type = 0;
        RIV5_TRY(dec_int32(e, &type));
        if (type < 0 || type > 255)
            return ASN1_OVERFLOW;
        *out = static_cast<riv5_octet>(type);
        return 0;
    }
    static riv5_error_code enc(Writer &w, riv5_octet v) {
        enc_int32(w, v);
        return 0;
    }
};

using TR = riv5_transited;
using TransitedSeq = Seq<TR, Plain, Req<0, TrType, &TR::tr_type>, Req<1, Octets, &TR::tr_contents>>;

using TK = riv5_ticket;
using Ticket = Seq<TK, App<RIV5_APP_TICKET>, Pvno<0, RIV5KRB_AP_ERR_BADVERSION>,
                   PrincipalAt<1, 2, true, &TK::server>, Req<3, EncData, &TK::enc_part>>;

// A record with one buffer of contents, released on a failed decode.
template <typename T> void free_entry(T *p) {
    free(p->contents);
    free(p);
}
void free_last_req_entry(LR *p) { free(p); }

using PaDataPtr = New<PaData, free_entry<PA>>;
using AuthDataPtr = New<AuthDataEntry, free_entry<ADE>>;
using LastReqPtr = New<LastReqEntry, free_last_req_entry>;

}  // namespace

// ---- Principals ---------------------------------------------------------------------------

riv5_error_code dec_principal_name(const Element &e, riv5_principal p) {
    return PrincipalName::dec(e, p);
}

// Builds a principal with a realm and no components. out is written only on success, and the
// caller then owns the result.
riv5_error_code new_principal_realm(Bytes realm, riv5_principal *out) {
    riv5_principal p = alloc_zeroed<riv5_principal_data>();
    if (!p)
        return ENOMEM;
    riv5_error_code ret = make_data(realm, &p->realm);
    if (ret) {
        free(p);
        return ret;
    }
    *out = p;
    return 0;
}

riv5_error_code dec_principal(const Element *realm, const Element *name, riv5_principal *out) {
    *out = nullptr;
    riv5_principal p = alloc_zeroed<riv5_principal_data>();
    if (!p)
        return ENOMEM;
    // A missing realm element becomes an empty realm made by make_data, so the realm's data
    // pointer is non-null in that case too.
    riv5_error_code ret = realm ? dec_gstring(*realm, &p->realm) : make_data(Bytes(), &p->realm);
    // A null name is allowed and leaves a zeroed type and no components; dec_s4u_userid relies on
    // this for its optional name.
    if (!ret && name)
        ret = dec_principal_name(*name, p);
    if (ret) {
        free_principal(p);
        return ret;
    }
    *out = p;
    return 0;
}

riv5_error_code enc_principal_name(Writer &w, riv5_const_principal p) {
    if (!p || p->length < 0 || (p->length > 0 && !p->data))
        return EINVAL;
    return PrincipalName::enc(w, p);
}

// Writes the bare string without a context tag, because the tag depends on the enclosing message:
// [1] in a ticket, [2] in S4UUserID.
riv5_error_code enc_realm(Writer &w, riv5_const_principal p) {
    if (!p)
        return EINVAL;
    enc_gstring(w, bytes_of(p->realm));
    return 0;
}

// ---- HostAddress --------------------------------------------------------------------------

riv5_error_code dec_address(const Element &e, riv5_address **out) {
    return New<Address, free_address>::dec(e, out);
}

riv5_error_code dec_addresses(const Element &e, riv5_address ***out) {
    return ListOf<AddressPtr, free_addresses>::dec(e, out);
}

riv5_error_code enc_address(Writer &w, const riv5_address *a) {
    if (!a || a->addrtype == ADDRTYPE_ADDRPORT || a->addrtype == ADDRTYPE_IPPORT)
        return EINVAL;
    return Address::enc(w, a);
}

riv5_error_code enc_addresses(Writer &w, riv5_address *const *list) {
    return ListOf<AddressPtr, free_addresses>::enc(w, list);
}

// ---- EncryptionKey, Checksum, EncryptedData -----------------------------------------------

riv5_error_code dec_keyblock(const Element &e, riv5_keyblock **out) {
    return New<Keyblock, free_keyblock>::dec(e, out);
}

riv5_error_code enc_keyblock(Writer &w, const riv5_keyblock *k) { return Keyblock::enc(w, k); }

riv5_error_code dec_checksum(const Element &e, riv5_checksum *out) {
    return ChecksumSeq::dec(e, out);
}

riv5_error_code enc_checksum(Writer &w, const riv5_checksum *c) {
    return ChecksumSeq::enc(w, c);
}

riv5_error_code dec_enc_data(const Element &e, riv5_enc_data *out) {
    return EncDataSeq::dec(e, out);
}

riv5_error_code enc_enc_data(Writer &w, const riv5_enc_data *d) { return EncDataSeq::enc(w, d); }

// ---- PA-DATA, AuthorizationData, LastReq, TransitedEncoding --------------------------------

riv5_error_code dec_pa_data_list(const Element &e, riv5_pa_data ***out) {
    return ListOf<PaDataPtr, free_pa_data>::dec(e, out);
}

riv5_error_code enc_pa_data_list(Writer &w, riv5_pa_data *const *list) {
    return ListOf<PaDataPtr, free_pa_data>::enc(w, list);
}

riv5_error_code dec_authdata_list(const Element &e, riv5_authdata ***out) {
    return ListOf<AuthDataPtr, free_authdata>::dec(e, out);
}

riv5_error_code enc_authdata_list(Writer &w, riv5_authdata *const *list) {
    return ListOf<AuthDataPtr, free_authdata>::enc(w, list);
}

riv5_error_code dec_last_req(const Element &e, riv5_last_req_entry ***out) {
    return ListOf<LastReqPtr, free_last_req>::dec(e, out);
}

riv5_error_code enc_last_req(Writer &w, riv5_last_req_entry *const *list) {
    return ListOf<LastReqPtr, free_last_req>::enc(w, list);
}

riv5_error_code dec_transited(const Element &e, riv5_transited *out) {
    return TransitedSeq::dec(e, out);
}

riv5_error_code enc_transited(Writer &w, const riv5_transited *t) {
    return TransitedSeq::enc(w, t);
}

// ---- Ticket -------------------------------------------------------------------------------

riv5_error_code dec_ticket(const Element &e, riv5_ticket **out) {
    return New<Ticket, free_ticket>::dec(e, out);
}

riv5_error_code enc_ticket(Writer &w, const riv5_ticket *t) { return Ticket::enc(w, t); }

riv5_error_code dec_tickets(const Element &e, riv5_ticket ***out) {
    return ListOf<TicketPtr, free_tickets>::dec(e, out);
}

riv5_error_code enc_tickets(Writer &w, riv5_ticket *const *list) {
    return ListOf<TicketPtr, free_tickets>::enc(w, list);
}

}  // namespace riv5::asn1
