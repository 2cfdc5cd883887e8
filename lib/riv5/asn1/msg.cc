// Application messages: KRB-SAFE, KRB-PRIV and EncKrbPrivPart, KRB-CRED and EncKrbCredPart,
// KRB-ERROR.
#include "fields.h"

namespace riv5::asn1 {
namespace {

constexpr riv5_error_code kBadVersion = RIV5KRB_AP_ERR_BADVERSION;

// user-data [0], timestamp [1], usec [2], seq-number [3], s-address [4], r-address [5]: the
// common body of KRB-SAFE-BODY and EncKrbPrivPart.
template <typename T, typename Frame>
using Body = Seq<T, Frame, Req<0, Octets, &T::user_data>, Opt<1, Time, &T::timestamp>,
                 OptWith<2, Usec, &T::timestamp, &T::usec>, Opt<3, Uint32, &T::seq_number>,
                 Req<4, AddressPtr, &T::s_address>, Opt<5, AddressPtr, &T::r_address>>;

// ---- KRB-SAFE, KRB-PRIV -------------------------------------------------------------------

using Safe = Seq<riv5_safe, App<RIV5_SAFE>, PvnoMsgtype<0, RIV5_SAFE, kBadVersion>,
                 Inline<2, Body<riv5_safe, Plain>>, Req<3, ChecksumPtr, &riv5_safe::checksum>>;

using Priv = Seq<riv5_priv, App<RIV5_PRIV>, PvnoMsgtype<0, RIV5_PRIV, kBadVersion>,
                 Req<3, EncData, &riv5_priv::enc_part>>;

// The body is itself the SEQUENCE inside the application tag.
using EncPrivPart = Body<riv5_priv_enc_part, App<RIV5_APP_ENC_PRIV_PART>>;

// ---- KRB-CRED -----------------------------------------------------------------------------

using Cred = Seq<riv5_cred, App<RIV5_CRED>, PvnoMsgtype<0, RIV5_CRED, kBadVersion>,
                 Req<2, Tickets, &riv5_cred::tickets>, Req<3, EncData, &riv5_cred::enc_part>>;

using I = riv5_cred_info;
using Times = riv5_ticket_times;
using CredInfoFields =
    Seq<I, Plain, Req<0, KeyPtr, &I::session>, PrincipalAt<1, 2, false, &I::client>,
        OptAlways<3, Flags, &I::flags>, Opt<4, Time, &I::times, &Times::authtime>,
        Opt<5, Time, &I::times, &Times::starttime>, Opt<6, Time, &I::times, &Times::endtime>,
        Opt<7, Time, &I::times, &Times::renew_till>, PrincipalAt<8, 9, false, &I::server>,
        Opt<10, Addresses, &I::caddrs>>;

struct CredInfo {
    static riv5_error_code dec(const Element &e, I **out) {
        return decode_record(
            out, [&](I *ci) { return CredInfoFields::dec(e, ci); }, free_cred_info);
    }
    static riv5_error_code enc(Writer &w, const I *ci) { return CredInfoFields::enc(w, ci); }
};

using C = riv5_cred_enc_part;
using EncCredPart =
    Seq<C, App<RIV5_APP_ENC_CRED_PART>, Req<0, ListOf<CredInfo, free_cred_infos>, &C::ticket_info>,
        Opt<1, Nonce, &C::nonce>, Opt<2, Time, &C::timestamp>,
        OptWith<3, Usec, &C::timestamp, &C::usec>, Opt<4, AddressPtr, &C::s_address>,
        Opt<5, AddressPtr, &C::r_address>>;

// ---- KRB-ERROR ----------------------------------------------------------------------------

using R = riv5_error;

// error-code [6]: an Int32 kept unsigned.
using ErrorCode = As<riv5_ui_4, Int32>;

// realm [9] and sname [10]. Without a server the answer still goes out: the client's realm
// (or an empty one) and an empty name.
struct ErrorServer {
    using Server = PrincipalAt<9, 10, true, &R::server>;
    static riv5_error_code dec(FieldWalk &f, R *er) { return Server::dec(f, er); }
    static riv5_error_code enc(Writer &w, const R *er) {
        if (er->server)
            return Server::enc(w, er);
        w.begin_context(9);
        if (er->client)
            RIV5_TRY(enc_realm(w, er->client));
        else
            enc_gstring(w, Bytes());
        w.end();
        w.begin_context(10);
        riv5_principal_data empty{};
        RIV5_TRY(enc_principal_name(w, &empty));
        w.end();
        return 0;
    }
};

// e-text [11]: absent reads as empty.
struct ErrorText {
    static riv5_error_code dec(FieldWalk &f, R *er) {
        Element &el = f.el;
        bool present = false;
        RIV5_TRY(f.opt(11, el, present));
        return present ? dec_gstring(el, &er->text) : make_data(Bytes(), &er->text);
    }
    static riv5_error_code enc(Writer &w, const R *er) {
        return Opt<11, GString, &R::text>::enc(w, er);
    }
};

using Error =
    Seq<R, App<RIV5_ERROR>, PvnoMsgtype<0, RIV5_ERROR, kBadVersion>, Opt<2, Time, &R::ctime>,
        OptWith<3, Usec, &R::ctime, &R::cusec>, Req<4, Time, &R::stime>,
        Req<5, Usec, &R::susec>, Req<6, ErrorCode, &R::error>,
        PrincipalAt<7, 8, false, &R::client>, ErrorServer, ErrorText,
        Opt<12, Octets, &R::e_data>>;

}  // namespace
}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {
RIV5INT_DEFINE_CODEC(safe, riv5_safe, Safe::enc, Safe::dec, riv5_free_safe)
RIV5INT_DEFINE_CODEC(priv, riv5_priv, Priv::enc, Priv::dec, riv5_free_priv)
RIV5INT_DEFINE_PART_CODEC(enc_priv_part, riv5_priv_enc_part, EncPrivPart::enc, EncPrivPart::dec,
                          riv5_free_priv_enc_part)
RIV5INT_DEFINE_CODEC(cred, riv5_cred, Cred::enc, Cred::dec, riv5_free_cred)
RIV5INT_DEFINE_PART_CODEC(enc_cred_part, riv5_cred_enc_part, EncCredPart::enc, EncCredPart::dec,
                          riv5_free_cred_enc_part)
RIV5INT_DEFINE_CODEC(error, riv5_error, Error::enc, Error::dec, riv5_free_error)
}
