// Field descriptions: a SEQUENCE of explicitly tagged fields is described once, as a list of
// field types, and one walker decodes and encodes it from that list. Everything is resolved at
// compile time; a described codec compiles to the same calls a hand-written one would make.
//
// Describing a type
//
//   using ApRepEncPart = Seq<riv5_ap_rep_enc_part, App<RIV5_APP_ENC_AP_REP_PART>,
//                            Req<0, Time, &riv5_ap_rep_enc_part::ctime>,
//                            Req<1, Usec, &riv5_ap_rep_enc_part::cusec>,
//                            Opt<2, KeyPtr, &riv5_ap_rep_enc_part::subkey>,
//                            Opt<3, Uint32, &riv5_ap_rep_enc_part::seq_number>>;
//
//   Seq<Record, Frame, Field...> gives
//     ApRepEncPart::dec(const Element &e, Record *p)   the element `e` into the zeroed record
//     ApRepEncPart::enc(Writer &w, const Record *p)    EINVAL on a null record
//   and plugs straight into RIV5INT_DEFINE_CODEC(name, type, X::enc, X::dec, free). A decode
//   stops at the first field that fails and leaves what it decoded in the record, for the
//   record's free routine. A required pointer left null fails the encode with EINVAL from its
//   element encoder. For a frame of its own (a choice of application tags, say) use the parts:
//   X::open(e, reader), X::dec_fields(reader, p), X::enc_fields(w, p) (EncKDCRepPart, kdc.cc).
//
//   Frame: Plain (a bare SEQUENCE) or App<n> ([APPLICATION n] around the SEQUENCE).
//
//   Fields, in tag order. The member is a path of member pointers, so a nested member reads
//   `&riv5_enc_tkt_part::times, &riv5_ticket_times::endtime`.
//     Req<tag, Codec, member...>        required; always written
//     Opt<tag, Codec, member...>        optional; written when Codec::set(value) (nonzero
//                                       number, non-null pointer, non-empty list or data)
//     OptAlways<tag, Codec, member...>  optional on input; always written
//     OptWith<tag, Codec, &R::guard, member...>
//                                       optional; written when the member `guard` is nonzero
//                                       (a usec that goes with its timestamp)
//     PrincipalAt<realm_tag, name_tag, required, &R::member>
//                                       a principal carried as a Realm and a PrincipalName
//     Pvno<tag, bad_pvno>               the protocol version, refused with bad_pvno
//     PvnoMsgtype<tag, type, bad_pvno[, &R::msg_type]>
//                                       pvno [tag] and msg-type [tag+1], the type kept
//     CountedOctets<tag, &R::length, &R::contents>
//                                       a required OCTET STRING as a length and a buffer
//     ArrayAt<tag, Codec, &R::array, &R::count[, min_room]>
//                                       a required SEQUENCE OF as an array and its count
//     Inline<tag, D>                    [tag] holds a SEQUENCE whose fields are members of
//                                       this same record, read and written by D::dec(e, R *)
//                                       and D::enc(w, const R *) (D is a Seq or hand-written)
//
// Element codecs (the Codec of a field) read and write one value of the member's type:
//
//   struct Usec {
//       static riv5_error_code dec(const Element &e, riv5_int32 *out);
//       static riv5_error_code enc(Writer &w, riv5_int32 v);
//       static bool set(riv5_int32 v);     // only needed when an Opt field uses it
//   };
//
// Codec<V, dec_fn, enc_fn[, SetRule]> makes one from a decoder dec_fn(e, V *) and an encoder
// enc_fn(w, V) or enc_fn(w, const V *); SetRule gives set() (SetIfNonzero by default,
// SetIfListed for null-terminated lists, one of your own for a structure: SetIfCiphertext in
// kdc.cc). Those of the primitive and shared types are below (Int32, Usec, Time, Flags,
// Octets, GString, KeyPtr, EncData, Addresses, AuthData, PaDataList, Tickets, ...);
// As<V, Wire> keeps a value of one integer type in a member of another. Record<D> and
// New<D, free> make one from a Seq, for a member held by value or by pointer;
// ListOf<C, free_list> a SEQUENCE OF into a null-terminated list (ListOf<New<D, free>, ...>
// for a list of described records).
//
// Irregular fields
//
// A field is any type with
//     template <typename R> static riv5_error_code dec(FieldWalk &f, R *rec);
//     template <typename R> static riv5_error_code enc(Writer &w, const R *rec);
// (they may take the record type itself instead of a template). dec takes its tags from `f`
// with f.req(tag, element) / f.opt(tag, element, present), in ascending order, into f.el
// or elements of its own (a field may call other fields with its `f`); enc brackets
// each with w.begin_context(tag) ... w.end(). Write one beside the type when a field does not
// fit the forms above: a default on absence (ErrorText, msg.cc), several tags read together
// (ReqNames, kdc.cc), a fallback on encode (ErrorServer, msg.cc), a check between fields, a
// CHOICE. A type whose whole frame is irregular stays hand-written on Fields and Writer; it
// can still use the codecs here for its plain fields.
#ifndef RIV5_ASN1_FIELDS_H
#define RIV5_ASN1_FIELDS_H

#include <cstdint>

#include "prim.h"

namespace riv5::asn1 {

// ---- Member paths -------------------------------------------------------------------------

template <auto M, auto... Rest, typename R> constexpr auto &member(R &rec) {
    if constexpr (sizeof...(Rest) == 0)
        return rec.*M;
    else
        return member<Rest...>(rec.*M);
}

// ---- Frames -------------------------------------------------------------------------------

struct Plain {
    static riv5_error_code open(const Element &e, Reader &r) { return open_seq(e, r); }
    static void begin(Writer &w) { w.begin_seq(); }
    static void end(Writer &w) { w.end(); }
};

template <uint8_t N> struct App {
    static riv5_error_code open(const Element &e, Reader &r) { return open_app_seq(e, N, r); }
    static void begin(Writer &w) {
        w.begin_app(N);
        w.begin_seq();
    }
    static void end(Writer &w) {
        w.end();
        w.end();
    }
};

// ---- The walker ---------------------------------------------------------------------------

// The fields of one SEQUENCE being read, and the element the fields read into in turn (set up
// once per SEQUENCE rather than once per field). A field that needs a second element at once
// (a realm and a name) keeps that one itself.
struct FieldWalk : Fields {
    explicit FieldWalk(Reader r) : Fields(r) {}
    Element el;
};

template <typename R, typename Frame, typename... Fs> struct Seq {
    using record = R;

    static riv5_error_code open(const Element &e, Reader &r) { return Frame::open(e, r); }
    // The fields of an opened SEQUENCE, then what may follow them.
    static riv5_error_code dec_fields(Reader r, R *p) {
        FieldWalk f(r);
        riv5_error_code ret = 0;
        static_cast<void>((((ret = Fs::dec(f, p)) == 0) && ...));
        return ret ? ret : f.finish();
    }
    static riv5_error_code dec(const Element &e, R *p) {
        Reader r;
        RIV5_TRY(open(e, r));
        return dec_fields(r, p);
    }
    static riv5_error_code enc_fields(Writer &w, const R *p) {
        riv5_error_code ret = 0;
        static_cast<void>((((ret = Fs::enc(w, p)) == 0) && ...));
        return ret;
    }
    static riv5_error_code enc(Writer &w, const R *p) {
        if (!p)
            return EINVAL;
        Frame::begin(w);
        RIV5_TRY(enc_fields(w, p));
        Frame::end(w);
        return 0;
    }
};

// ---- Fields -------------------------------------------------------------------------------

// When an optional field is written.
struct Always {
    template <typename C, typename V, typename R> static bool write(const V &, const R &) {
        return true;
    }
};
struct IfSet {
    template <typename C, typename V, typename R> static bool write(const V &v, const R &) {
        return C::set(v);
    }
};
template <auto Guard> struct IfMember {
    template <typename C, typename V, typename R> static bool write(const V &, const R &rec) {
        return rec.*Guard != 0;
    }
};

template <uint8_t Tag, bool Required, typename When, typename C, auto... M> struct Field {
    template <typename R> static riv5_error_code dec(FieldWalk &f, R *rec) {
        Element &el = f.el;
        if constexpr (Required) {
            RIV5_TRY(f.req(Tag, el));
        } else {
            bool present = false;
            RIV5_TRY(f.opt(Tag, el, present));
            if (!present)
                return 0;
        }
        return C::dec(el, &member<M...>(*rec));
    }
    template <typename R> static riv5_error_code enc(Writer &w, const R *rec) {
        const auto &v = member<M...>(*rec);
        if (!When::template write<C>(v, *rec))
            return 0;
        w.begin_context(Tag);
        RIV5_TRY(C::enc(w, v));
        w.end();
        return 0;
    }
};

template <uint8_t Tag, typename C, auto... M> using Req = Field<Tag, true, Always, C, M...>;
template <uint8_t Tag, typename C, auto... M> using Opt = Field<Tag, false, IfSet, C, M...>;
template <uint8_t Tag, typename C, auto... M> using OptAlways = Field<Tag, false, Always, C, M...>;
template <uint8_t Tag, typename C, auto Guard, auto... M>
using OptWith = Field<Tag, false, IfMember<Guard>, C, M...>;

// A principal as Realm [realm_tag] and PrincipalName [name_tag]. Optional: read when either is
// there, written (both) when the principal is set.
template <uint8_t RealmTag, uint8_t NameTag, bool Required, auto M> struct PrincipalAt {
    template <typename R> static riv5_error_code dec(FieldWalk &f, R *rec) {
        Element &realm = f.el, name;
        if constexpr (Required) {
            RIV5_TRY(f.req(RealmTag, realm));
            RIV5_TRY(f.req(NameTag, name));
            return dec_principal(&realm, &name, &(rec->*M));
        } else {
            bool has_realm = false, has_name = false;
            RIV5_TRY(f.opt(RealmTag, realm, has_realm));
            RIV5_TRY(f.opt(NameTag, name, has_name));
            if (!has_realm && !has_name)
                return 0;
            return dec_principal(has_realm ? &realm : nullptr, has_name ? &name : nullptr,
                                 &(rec->*M));
        }
    }
    template <typename R> static riv5_error_code enc(Writer &w, const R *rec) {
        riv5_const_principal p = rec->*M;
        if (!Required && !p)
            return 0;
        w.begin_context(RealmTag);
        RIV5_TRY(enc_realm(w, p));
        w.end();
        w.begin_context(NameTag);
        RIV5_TRY(enc_principal_name(w, p));
        w.end();
        return 0;
    }
};

// The protocol version number alone.
template <uint8_t Tag, riv5_error_code BadPvno> struct Pvno {
    template <typename R> static riv5_error_code dec(FieldWalk &f, R *) {
        Element &el = f.el;
        riv5_int32 v = 0;
        RIV5_TRY(f.req(Tag, el));
        RIV5_TRY(dec_int32(el, &v));
        return v == RIV5_PVNO ? 0 : BadPvno;
    }
    template <typename R> static riv5_error_code enc(Writer &w, const R *) {
        w.begin_context(Tag);
        enc_int32(w, RIV5_PVNO);
        w.end();
        return 0;
    }
};

// pvno [tag] and msg-type [tag+1]; a member named after them is set to the type.
template <uint8_t Tag, riv5_msgtype Type, riv5_error_code BadPvno, auto... Keep>
struct PvnoMsgtype {
    template <typename R> static riv5_error_code dec(FieldWalk &f, [[maybe_unused]] R *rec) {
        RIV5_TRY(dec_pvno_msgtype(f, Tag, Type, BadPvno));
        ((rec->*Keep = Type), ...);
        return 0;
    }
    template <typename R> static riv5_error_code enc(Writer &w, const R *) {
        enc_pvno_msgtype(w, Tag, Type);
        return 0;
    }
};

template <uint8_t Tag, typename D> struct Inline {
    template <typename R> static riv5_error_code dec(FieldWalk &f, R *rec) {
        Element &el = f.el;
        RIV5_TRY(f.req(Tag, el));
        return D::dec(el, rec);
    }
    template <typename R> static riv5_error_code enc(Writer &w, const R *rec) {
        w.begin_context(Tag);
        RIV5_TRY(D::enc(w, rec));
        w.end();
        return 0;
    }
};

// A required OCTET STRING [tag] kept as a length and a buffer of the record.
template <uint8_t Tag, auto Len, auto Buf> struct CountedOctets {
    template <typename R> static riv5_error_code dec(FieldWalk &f, R *rec) {
        Element &el = f.el;
        RIV5_TRY(f.req(Tag, el));
        return dec_octets(el, &(rec->*Len), &(rec->*Buf));
    }
    template <typename R> static riv5_error_code enc(Writer &w, const R *rec) {
        w.begin_context(Tag);
        enc_octets(w, bytes_of(rec->*Buf, rec->*Len));
        w.end();
        return 0;
    }
};

// A required [tag] SEQUENCE OF values of codec C kept as an array and its count (see
// dec_array for min_room).
template <uint8_t Tag, typename C, auto Array, auto Count, size_t MinRoom = 0> struct ArrayAt {
    template <typename R> static riv5_error_code dec(FieldWalk &f, R *rec) {
        Element &el = f.el;
        RIV5_TRY(f.req(Tag, el));
        return dec_array(el, &(rec->*Array), &(rec->*Count), MinRoom,
                         [](const Element &x, auto *out) { return C::dec(x, out); });
    }
    template <typename R> static riv5_error_code enc(Writer &w, const R *rec) {
        const auto n = rec->*Count;
        w.begin_context(Tag);
        w.begin_seq();
        for (auto i = decltype(n){0}; i < n; i++)
            RIV5_TRY(C::enc(w, (rec->*Array)[i]));
        w.end();
        w.end();
        return 0;
    }
};

// ---- Element codecs -----------------------------------------------------------------------

struct SetIfNonzero {
    template <typename V> static bool set(const V &v) { return v != 0; }
};
struct SetIfListed {
    template <typename T> static bool set(T *const *list) { return list_len(list) != 0; }
};

// A codec from a decoder dec(e, V *) and an encoder enc(w, V) or enc(w, const V *), returning
// a code or nothing.
template <typename V, auto Dec, auto Enc, typename SetRule = SetIfNonzero>
struct Codec : SetRule {
    using value = V;
    static riv5_error_code dec(const Element &e, V *out) { return Dec(e, out); }
    static riv5_error_code enc(Writer &w, const V &v) {
        auto call = [&] {
            if constexpr (std::is_invocable_v<decltype(Enc), Writer &, const V &>)
                return Enc(w, v);
            else
                return Enc(w, &v);
        };
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            return 0;
        } else {
            return call();
        }
    }
};

using Int32 = Codec<riv5_int32, dec_int32, enc_int32>;
using Usec = Codec<riv5_int32, dec_usec, enc_int32>;  // 0 to 999999
using Uint32 = Codec<riv5_ui_4, dec_uint32, enc_uint32>;
using Time = Codec<riv5_timestamp, dec_time, enc_time>;
using Flags = Codec<riv5_flags, dec_flags, enc_flags>;
using Bool = Codec<riv5_boolean, dec_bool, enc_bool>;

// A member of type V carried as the integer of codec Wire: As<riv5_int32, Uint32> for nonces
// kept signed.
template <typename V, typename Wire> struct As : SetIfNonzero {
    static riv5_error_code dec(const Element &e, V *out) {
        typename Wire::value v{};
        RIV5_TRY(Wire::dec(e, &v));
        *out = static_cast<V>(v);
        return 0;
    }
    static riv5_error_code enc(Writer &w, V v) {
        return Wire::enc(w, static_cast<typename Wire::value>(v));
    }
};
using Nonce = As<riv5_int32, Uint32>;

struct Octets {
    static riv5_error_code dec(const Element &e, riv5_data *out) { return dec_octets(e, out); }
    static riv5_error_code enc(Writer &w, const riv5_data &v) {
        enc_octets(w, bytes_of(v));
        return 0;
    }
    static bool set(const riv5_data &v) { return v.length != 0; }
};
struct GString : Octets {
    static riv5_error_code dec(const Element &e, riv5_data *out) { return dec_gstring(e, out); }
    static riv5_error_code enc(Writer &w, const riv5_data &v) {
        enc_gstring(w, bytes_of(v));
        return 0;
    }
};

using KeyPtr = Codec<riv5_keyblock *, dec_keyblock, enc_keyblock>;
using AddressPtr = Codec<riv5_address *, dec_address, enc_address>;
using TicketPtr = Codec<riv5_ticket *, dec_ticket, enc_ticket>;
using EncData = Codec<riv5_enc_data, dec_enc_data, enc_enc_data>;
using Checksum = Codec<riv5_checksum, dec_checksum, enc_checksum>;
using Transited = Codec<riv5_transited, dec_transited, enc_transited>;
using Addresses = Codec<riv5_address **, dec_addresses, enc_addresses, SetIfListed>;
using AuthData = Codec<riv5_authdata **, dec_authdata_list, enc_authdata_list, SetIfListed>;
using PaDataList = Codec<riv5_pa_data **, dec_pa_data_list, enc_pa_data_list, SetIfListed>;
using Tickets = Codec<riv5_ticket **, dec_tickets, enc_tickets, SetIfListed>;
using LastReq = Codec<riv5_last_req_entry **, dec_last_req, enc_last_req, SetIfListed>;

// A checksum held by pointer: allocated when the field is there.
struct ChecksumPtr : SetIfNonzero {
    static riv5_error_code dec(const Element &e, riv5_checksum **out) {
        *out = alloc_zeroed<riv5_checksum>();
        if (!*out)
            return ENOMEM;
        return dec_checksum(e, *out);
    }
    static riv5_error_code enc(Writer &w, const riv5_checksum *c) { return enc_checksum(w, c); }
};

// A described SEQUENCE as the value of a member held by value.
template <typename D> struct Record {
    using V = typename D::record;
    static riv5_error_code dec(const Element &e, V *out) { return D::dec(e, out); }
    static riv5_error_code enc(Writer &w, const V &v) { return D::enc(w, &v); }
};

// A described SEQUENCE as a member held by pointer: the record is allocated once the element
// is known to be one, and released with Free(record) when its fields fail.
template <typename D, auto Free> struct New : SetIfNonzero {
    using V = typename D::record;
    static riv5_error_code dec(const Element &e, V **out) {
        *out = nullptr;
        Reader r;
        RIV5_TRY(D::open(e, r));
        V *p = alloc_zeroed<V>();
        if (!p)
            return ENOMEM;
        riv5_error_code ret = D::dec_fields(r, p);
        if (ret) {
            Free(p);
            return ret;
        }
        *out = p;
        return 0;
    }
    static riv5_error_code enc(Writer &w, const V *v) { return D::enc(w, v); }
};

// A SEQUENCE OF values of codec C into a null-terminated list, released with FreeList when an
// item fails.
template <typename C, auto FreeList> struct ListOf : SetIfListed {
    template <typename T> static riv5_error_code dec(const Element &e, T ***out) {
        return dec_list<T>(
            e, out, [](const Element &x, T **item) { return C::dec(x, item); }, FreeList);
    }
    template <typename T> static riv5_error_code enc(Writer &w, T *const *list) {
        w.begin_seq();
        for (size_t i = 0; list && list[i]; i++)
            RIV5_TRY(C::enc(w, list[i]));
        w.end();
        return 0;
    }
};

}  // namespace riv5::asn1

#endif
