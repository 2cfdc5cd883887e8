// FAST (RFC 6113): PA-FX-FAST-REQUEST with KrbFastArmoredReq and KrbFastArmor, KrbFastReq,
// PA-FX-FAST-REPLY with KrbFastArmoredRep, KrbFastResponse and KrbFastFinished.
#include "fields.h"

namespace riv5::asn1 {
namespace {

// CHOICE { armored-data [0] SEQUENCE }, the one alternative known, as the frame of the
// armored request and reply.
struct ArmoredData {
    static riv5_error_code open(const Element &e, Reader &r) {
        if (!e.is(kContext, true, 0))
            return ASN1_BAD_ID;
        Reader choice = contents_of(e);
        Element seq;
        RIV5_TRY(choice.next(seq));
        if (!choice.empty())
            return ASN1_BAD_LENGTH;
        return open_seq(seq, r);
    }
    static void begin(Writer &w) {
        w.begin_context(0);
        w.begin_seq();
    }
    static void end(Writer &w) {
        w.end();
        w.end();
    }
};

using FA = riv5_fast_armor;
using Armor = Seq<FA, Plain, Req<0, Int32, &FA::armor_type>, Req<1, Octets, &FA::armor_value>>;
void free_armor(FA *a) {
    free_data_contents(&a->armor_value);
    free(a);
}

using A = riv5_fast_armored_req;
using ArmoredReq = Seq<A, ArmoredData, Opt<0, New<Armor, free_armor>, &A::armor>,
                       Req<1, Checksum, &A::req_checksum>, Req<2, EncData, &A::enc_part>>;

// padata [1] and req-body [2] make up the inner request, allocated once both are there. It
// has no message type of its own; msg_type stays 0.
struct InnerRequest {
    static riv5_error_code dec(FieldWalk &f, riv5_fast_req *fr) {
        Element &pa = f.el, body;
        RIV5_TRY(f.req(1, pa));
        RIV5_TRY(f.req(2, body));
        fr->req_body = alloc_zeroed<riv5_kdc_req>();
        if (!fr->req_body)
            return ENOMEM;
        RIV5_TRY(dec_pa_data_list(pa, &fr->req_body->padata));
        return dec_kdc_req_body(body, fr->req_body);
    }
    static riv5_error_code enc(Writer &w, const riv5_fast_req *fr) {
        if (!fr->req_body)
            return EINVAL;
        w.begin_context(1);
        RIV5_TRY(enc_pa_data_list(w, fr->req_body->padata));
        w.end();
        w.begin_context(2);
        RIV5_TRY(enc_kdc_req_body(w, fr->req_body));
        w.end();
        return 0;
    }
};

using FR = riv5_fast_req;
using FastReq = Seq<FR, Plain, Req<0, Flags, &FR::fast_options>, InnerRequest>;

// KrbFastArmoredRep ::= SEQUENCE { enc-fast-rep [0] EncryptedData }, read into the
// EncryptedData itself.
struct WholeEncData {
    static riv5_error_code dec(const Element &e, riv5_enc_data *d) { return dec_enc_data(e, d); }
    static riv5_error_code enc(Writer &w, const riv5_enc_data *d) { return enc_enc_data(w, d); }
};
using ArmoredRep = Seq<riv5_enc_data, ArmoredData, Inline<0, WholeEncData>>;

using FF = riv5_fast_finished;
using Finished = Seq<FF, Plain, Req<0, Time, &FF::timestamp>, Req<1, Usec, &FF::usec>,
                     PrincipalAt<2, 3, true, &FF::client>, Req<4, Checksum, &FF::ticket_checksum>>;

using FS = riv5_fast_response;
using FastResponse =
    Seq<FS, Plain, Req<0, PaDataList, &FS::padata>, Opt<1, KeyPtr, &FS::strengthen_key>,
        Opt<2, New<Finished, free_fast_finished>, &FS::finished>, Req<3, Nonce, &FS::nonce>>;

}  // namespace
}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {
RIV5INT_DEFINE_CODEC_WITH(pa_fx_fast_request, riv5_fast_armored_req, ArmoredReq::enc,
                          ArmoredReq::dec, riv5_free_fast_armored_req, Trailing::refuse,
                          kRequestMode)
RIV5INT_DEFINE_CODEC_WITH(fast_req, riv5_fast_req, FastReq::enc, FastReq::dec, riv5_free_fast_req,
                          Trailing::ignore, kRequestMode)
RIV5INT_DEFINE_CODEC(pa_fx_fast_reply, riv5_enc_data, ArmoredRep::enc, ArmoredRep::dec,
                     riv5_free_enc_data)
RIV5INT_DEFINE_PART_CODEC(fast_response, riv5_fast_response, FastResponse::enc,
                          FastResponse::dec, riv5_free_fast_response)
}
