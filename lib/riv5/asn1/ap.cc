// The AP exchange: AP-REQ, Authenticator, AP-REP, EncAPRepPart.
#include "fields.h"

namespace riv5::asn1 {
namespace {

using T = riv5_ap_req;
using ApReq = Seq<T, App<RIV5_AP_REQ>, PvnoMsgtype<0, RIV5_AP_REQ, RIV5KRB_AP_ERR_BADVERSION>,
                  Req<2, Flags, &T::ap_options>, Req<3, TicketPtr, &T::ticket>,
                  Req<4, EncData, &T::authenticator>>;

using A = riv5_authenticator;
using Authenticator =
    Seq<A, App<RIV5_APP_AUTHENTICATOR>, Pvno<0, RIV5KRB_AP_ERR_BADVERSION>,
        PrincipalAt<1, 2, true, &A::client>, Opt<3, ChecksumPtr, &A::checksum>,
        Req<4, Usec, &A::cusec>, Req<5, Time, &A::ctime>, Opt<6, KeyPtr, &A::subkey>,
        Opt<7, Uint32, &A::seq_number>, Opt<8, AuthData, &A::authorization_data>>;

using ApRep =
    Seq<riv5_ap_rep, App<RIV5_AP_REP>, PvnoMsgtype<0, RIV5_AP_REP, RIV5KRB_AP_ERR_BADVERSION>,
        Req<2, EncData, &riv5_ap_rep::enc_part>>;

using P = riv5_ap_rep_enc_part;
using ApRepEncPart = Seq<P, App<RIV5_APP_ENC_AP_REP_PART>, Req<0, Time, &P::ctime>,
                         Req<1, Usec, &P::cusec>, Opt<2, KeyPtr, &P::subkey>,
                         Opt<3, Uint32, &P::seq_number>>;

}  // namespace
}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {
RIV5INT_DEFINE_CODEC(ap_req, riv5_ap_req, ApReq::enc, ApReq::dec, riv5_free_ap_req)
RIV5INT_DEFINE_PART_CODEC(authenticator, riv5_authenticator, Authenticator::enc,
                          Authenticator::dec, riv5_free_authenticator)
RIV5INT_DEFINE_CODEC(ap_rep, riv5_ap_rep, ApRep::enc, ApRep::dec, riv5_free_ap_rep)
RIV5INT_DEFINE_PART_CODEC(ap_rep_enc_part, riv5_ap_rep_enc_part, ApRepEncPart::enc,
                          ApRepEncPart::dec, riv5_free_ap_rep_enc_part)
}
