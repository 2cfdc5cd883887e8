// Stand-alone codecs of the shared structures and the pre-authentication records:
// Checksum, EncryptionKey, EncryptedData, METHOD-DATA, TYPED-DATA, AuthorizationData,
// PA-ENC-TS-ENC, ETYPE-INFO, ETYPE-INFO2, PA-PAC-REQUEST.
#include "fields.h"

namespace riv5::asn1 {
namespace {

using TS = riv5_pa_enc_ts;
using PaEncTs = Seq<TS, Plain, Req<0, Time, &TS::patimestamp>, OptAlways<1, Usec, &TS::pausec>>;

using PaPacReq = Seq<riv5_pa_pac_req, Plain, Req<0, Bool, &riv5_pa_pac_req::include_pac>>;

riv5_error_code dec_keyblock_rec(const Element &e, riv5_keyblock *k) {
    riv5_keyblock *tmp = nullptr;
    RIV5_TRY(dec_keyblock(e, &tmp));
    *k = *tmp;
    free(tmp);
    return 0;
}

void free_keyblock_rec(riv5_context, riv5_keyblock *k) { free_keyblock(k); }
void free_checksum_rec(riv5_context, riv5_checksum *c) { free_checksum(c); }
void free_plain(riv5_context, void *p) { free(p); }

// ---- ETYPE-INFO and ETYPE-INFO2 -----------------------------------------------------------

using E = riv5_etype_info_entry;

// salt [1], kept as a buffer and its length; an absent one is RIV5_ETYPE_NO_SALT. ETYPE-INFO2
// carries it as a KerberosString and leaves an empty one out; ETYPE-INFO as an OCTET STRING.
template <bool V2> struct Salt {
    static riv5_error_code dec(FieldWalk &f, E *en) {
        Element &el = f.el;
        bool present = false;
        en->length = RIV5_ETYPE_NO_SALT;
        RIV5_TRY(f.opt(1, el, present));
        if (!present)
            return 0;
        riv5_data s{};
        RIV5_TRY(V2 ? dec_gstring(el, &s) : dec_octets(el, &s));
        en->salt = reinterpret_cast<riv5_octet *>(s.data);
        en->length = s.length;
        return 0;
    }
    static riv5_error_code enc(Writer &w, const E *en) {
        if (en->length == RIV5_ETYPE_NO_SALT || (V2 && en->length == 0))
            return 0;
        w.begin_context(1);
        Bytes s = bytes_of(en->salt, en->length);
        if (V2)
            enc_gstring(w, s);
        else
            enc_octets(w, s);
        w.end();
        return 0;
    }
};

using EtypeInfoEntry = Seq<E, Plain, Req<0, Int32, &E::etype>, Salt<false>>;
using EtypeInfo2Entry =
    Seq<E, Plain, Req<0, Int32, &E::etype>, Salt<true>, Opt<2, Octets, &E::s2kparams>>;

void free_etype_entry(E *en) {
    free(en->salt);
    free_data_contents(&en->s2kparams);
    free(en);
}

using EtypeInfo = ListOf<New<EtypeInfoEntry, free_etype_entry>, free_etype_info>;
using EtypeInfo2 = ListOf<New<EtypeInfo2Entry, free_etype_entry>, free_etype_info>;

// ---- TYPED-DATA ---------------------------------------------------------------------------

using PA = riv5_pa_data;

// data-value [1], kept as a buffer and its length; written when not empty.
struct DataValue {
    static riv5_error_code dec(FieldWalk &f, PA *p) {
        Element &el = f.el;
        bool present = false;
        RIV5_TRY(f.opt(1, el, present));
        return present ? dec_octets(el, &p->length, &p->contents) : 0;
    }
    static riv5_error_code enc(Writer &w, const PA *p) {
        if (!p->length)
            return 0;
        w.begin_context(1);
        enc_octets(w, bytes_of(p->contents, p->length));
        w.end();
        return 0;
    }
};

using TypedItem = Seq<PA, Plain, Req<0, Int32, &PA::pa_type>, DataValue>;
void free_typed_item(PA *p) {
    free(p->contents);
    free(p);
}
using TypedData = ListOf<New<TypedItem, free_typed_item>, free_pa_data>;

}  // namespace
}  // namespace riv5::asn1

using namespace riv5::asn1;

// encode_riv5_<name> and decode_riv5_<name> for a SEQUENCE OF held as a null-terminated list
// of T, with the list's encoder and decoder.
#define RIV5INT_DEFINE_LIST_CODEC(name, T, enc, dec)                                          \
    riv5_error_code encode_riv5_##name(T *const *rep, riv5_data **code) {                     \
        return encode_with(code, [&](Writer &w) { return enc(w, rep); });                     \
    }                                                                                         \
    riv5_error_code decode_riv5_##name(const riv5_data *code, T ***rep) {                     \
        return decode_with(code, rep, [](const Element &e, T ***out) { return dec(e, out); }); \
    }

extern "C" {

RIV5INT_DEFINE_PART_CODEC(pa_enc_ts, riv5_pa_enc_ts, PaEncTs::enc, PaEncTs::dec, free_plain)
RIV5INT_DEFINE_CODEC(pa_pac_req, riv5_pa_pac_req, PaPacReq::enc, PaPacReq::dec, free_plain)
RIV5INT_DEFINE_CODEC(checksum, riv5_checksum, enc_checksum, dec_checksum, free_checksum_rec)
RIV5INT_DEFINE_CODEC(encryption_key, riv5_keyblock, enc_keyblock, dec_keyblock_rec,
                     free_keyblock_rec)
RIV5INT_DEFINE_CODEC(enc_data, riv5_enc_data, enc_enc_data, dec_enc_data, riv5_free_enc_data)

RIV5INT_DEFINE_LIST_CODEC(padata_sequence, riv5_pa_data, enc_pa_data_list, dec_pa_data_list)
RIV5INT_DEFINE_LIST_CODEC(typed_data, riv5_pa_data, TypedData::enc, TypedData::dec)
RIV5INT_DEFINE_LIST_CODEC(authdata, riv5_authdata, enc_authdata_list, dec_authdata_list)
RIV5INT_DEFINE_LIST_CODEC(etype_info, riv5_etype_info_entry, EtypeInfo::enc, EtypeInfo::dec)
RIV5INT_DEFINE_LIST_CODEC(etype_info2, riv5_etype_info_entry, EtypeInfo2::enc, EtypeInfo2::dec)

}  // extern "C"
