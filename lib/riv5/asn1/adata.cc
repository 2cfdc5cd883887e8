// Authorization-data records: AD-KDCIssued, the signed delegation path (AD-SIGNEDPATH and the
// AD-SIGNEDPATH-DATA its checksum covers) and AD-CAMMAC with its Verifier-MAC.
#include "fields.h"

namespace riv5::asn1 {
namespace {

// ---- AD-KDCIssued -------------------------------------------------------------------------

using K = riv5_ad_kdcissued;
using KdcIssued = Seq<K, Plain, Req<0, Checksum, &K::ad_checksum>,
                      PrincipalAt<1, 2, false, &K::i_principal>, Req<3, AuthData, &K::elements>>;

// ---- Signed path --------------------------------------------------------------------------

// Principal ::= SEQUENCE { name [0] PrincipalName, realm [1] Realm }. The whole frame is read
// before the principal is made.
struct PathPrincipal {
    static riv5_error_code dec(const Element &e, riv5_principal *out) {
        *out = nullptr;
        Reader r;
        RIV5_TRY(open_seq(e, r));
        Fields f(r);
        Element name, realm;
        RIV5_TRY(f.req(0, name));
        RIV5_TRY(f.req(1, realm));
        RIV5_TRY(f.finish());
        return dec_principal(&realm, &name, out);
    }
    static riv5_error_code enc(Writer &w, riv5_const_principal p) {
        if (!p)
            return EINVAL;
        w.begin_seq();
        w.begin_context(0);
        RIV5_TRY(enc_principal_name(w, p));
        w.end();
        w.begin_context(1);
        RIV5_TRY(enc_realm(w, p));
        w.end();
        w.end();
        return 0;
    }
};
using PathPrincipals = ListOf<PathPrincipal, free_principals>;

using S = riv5_ad_signedpath;
using SignedPath = Seq<S, Plain, Req<0, Int32, &S::enctype>, Req<1, Checksum, &S::checksum>,
                       Opt<2, PathPrincipals, &S::delegated>, Opt<3, PaDataList, &S::method_data>>;

using SD = riv5_ad_signedpath_data;
using SignedPathData =
    Seq<SD, Plain, Req<0, PathPrincipal, &SD::client>, Req<1, Time, &SD::authtime>,
        Opt<2, PathPrincipals, &SD::delegated>, Opt<3, PaDataList, &SD::method_data>,
        Opt<4, AuthData, &SD::authorization_data>>;

// ---- AD-CAMMAC ----------------------------------------------------------------------------

// identifier [0]: a PrincipalName with no realm.
struct NameOnly : SetIfNonzero {
    static riv5_error_code dec(const Element &e, riv5_principal *out) {
        return dec_principal(nullptr, &e, out);
    }
    static riv5_error_code enc(Writer &w, riv5_const_principal p) {
        return enc_principal_name(w, p);
    }
};

using V = riv5_verifier_mac;
using VerifierMac = Seq<V, Plain, Opt<0, NameOnly, &V::princ>, Opt<1, Uint32, &V::kvno>,
                        Opt<2, Int32, &V::enctype>, Req<3, Checksum, &V::checksum>>;
using VerifierMacPtr = New<VerifierMac, free_verifier_mac>;

void free_verifier_macs(riv5_verifier_mac **list) {
    for (size_t i = 0; list && list[i]; i++)
        free_verifier_mac(list[i]);
    free(list);
}

// other-verifiers [3] SEQUENCE (SIZE (1..MAX)) OF Verifier, where Verifier ::= CHOICE
// { mac Verifier-MAC, ... }: only the MAC form is known.
struct OtherVerifiers : ListOf<VerifierMacPtr, free_verifier_macs> {
    static riv5_error_code dec(const Element &e, riv5_verifier_mac ***out) {
        RIV5_TRY((ListOf<VerifierMacPtr, free_verifier_macs>::dec(e, out)));
        return (*out)[0] ? 0 : ASN1_BAD_LENGTH;
    }
};

using C = riv5_cammac;
using Cammac = Seq<C, Plain, Req<0, AuthData, &C::elements>,
                   Opt<1, VerifierMacPtr, &C::kdc_verifier>,
                   Opt<2, VerifierMacPtr, &C::svc_verifier>,
                   Opt<3, OtherVerifiers, &C::other_verifiers>>;

}  // namespace
}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {

RIV5INT_DEFINE_CODEC(ad_kdcissued, riv5_ad_kdcissued, KdcIssued::enc, KdcIssued::dec,
                     riv5_free_ad_kdcissued)
RIV5INT_DEFINE_CODEC(ad_signedpath, riv5_ad_signedpath, SignedPath::enc, SignedPath::dec,
                     riv5_free_ad_signedpath)
RIV5INT_DEFINE_CODEC(cammac, riv5_cammac, Cammac::enc, Cammac::dec, riv5_free_cammac)

riv5_error_code encode_riv5_ad_signedpath_data(const riv5_ad_signedpath_data *rep,
                                               riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return SignedPathData::enc(w, rep); });
}

}  // extern "C"
