// Prints the cost of one call of each codec and request-reading routine on the messages a TGS
// exchange carries: a TGS-REQ with its AP-REQ and authenticator, the service ticket, the
// EncTGSRepPart and the TGS-REP around them.
#include <riv5/ap.h>
#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5int/asn1.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// The best of five rounds of n/5 calls: the machine may be shared, and the best round is the
// one least disturbed by other work.
template <class F> double per_op_ns(int n, F &&f) {
    // One untimed call first, so that first allocations and cold caches stay out of the rounds.
    f();
    // n = 100000 gives 20000 calls a round. Below 5 the division gives 0 and 1 is used instead, so
    // n = 3 still makes five timed calls and the division by per_round is never by zero.
    int per_round = n / 5 > 0 ? n / 5 : 1;
    double best = 0;
    for (int round = 0; round < 5; round++) {
        auto t0 = Clock::now();
        for (int i = 0; i < per_round; i++)
            f();
        auto t1 = Clock::now();
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / per_round;
        // best starts at 0, below any real time, so the first round has to set it whatever its
        // value.
        if (round == 0 || ns < best)
            best = ns;
    }
    return best;
}

// Ends the program on a nonzero code. The timed lambdas call it too, so a call that fails early
// cannot pass for a fast one.
void check(riv5_error_code ret, const char *what) {
    if (ret) {
        std::fprintf(stderr, "%s: error %d\n", what, static_cast<int>(ret));
        std::exit(1);
    }
}

// Releases what an encoder returned: a heap-allocated riv5_data and the separate buffer it points
// to. The buffer goes first because its address is lost with the struct. A null pointer is
// accepted.
void free_code(riv5_data *d) {
    if (d)
        std::free(d->data);
    std::free(d);
}

// The caller owns the principal returned; main frees its three at the end, once the structs that
// borrow them are no longer used.
riv5_principal name(riv5_context ctx, const char *text) {
    riv5_principal p = nullptr;
    check(riv5_parse_name(ctx, text, &p), text);
    return p;
}

void print(const char *what, double ns) { std::printf("%-44s %9.0f ns\n", what, ns); }

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (n <= 0)
        n = 1;
    riv5_context ctx = nullptr;
    check(riv5_init_context(&ctx), "context");

    // The keys nest as in a real exchange: tgt_key encrypts the TGT, session lies inside it and
    // encrypts the authenticator, and subkey travels in the authenticator, keys its checksum and
    // later encrypts the reply.
    riv5_keyblock tgt_key{}, session{}, subkey{};
    check(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &tgt_key), "key");
    check(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &session), "key");
    check(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &subkey), "key");
    riv5_principal client = name(ctx, "user00042@BENCH.TEST");
    riv5_principal tgs = name(ctx, "krbtgt/BENCH.TEST@BENCH.TEST");
    riv5_principal service = name(ctx, "host/svc00042.bench.test@BENCH.TEST");
    riv5_timestamp now = 0;
    riv5_int32 usec = 0;
    check(riv5_us_timeofday(ctx, &now, &usec), "time");

    // The TGT: an encrypted part under the krbtgt key.
    riv5_enc_tkt_part tpart{};
    tpart.flags = 0x40e10000;
    tpart.session = &session;
    tpart.client = client;
    tpart.times.authtime = now;
    // The ticket ends 36000 s (10 hours) after now and is renewable for 604800 s (7 days), so it
    // is still current when the rd_req measurement reads it.
    tpart.times.endtime = now + 36000;
    tpart.times.renew_till = now + 604800;
    riv5_ticket tgt{};
    tgt.server = tgs;
    tgt.enc_part.kvno = 1;
    tgt.enc_part2 = &tpart;
    check(riv5_encrypt_tkt_part(ctx, &tgt_key, &tgt), "encrypt ticket");
    // tpart served as the plaintext. With the pointer cleared, tgt carries just the encrypted
    // part, while tpart itself stays in use as encoder input below.
    tgt.enc_part2 = nullptr;

    // The authenticator under the TGT session key, and the AP-REQ.
    riv5_checksum cksum{};
    riv5_data body{};
    body.length = 120;
    body.data = static_cast<char *>(std::calloc(1, 120));
    check(riv5_c_make_checksum(ctx, 0, &subkey, RIV5_KEYUSAGE_TGS_REQ_AUTH_CKSUM, &body, &cksum),
          "checksum");
    // auth borrows client, cksum and subkey rather than owning them, so it is not handed to a
    // library free routine; the cleanup at the end releases them one by one.
    riv5_authenticator auth{};
    auth.client = client;
    auth.checksum = &cksum;
    auth.ctime = now;
    auth.cusec = usec;
    auth.subkey = &subkey;
    auth.seq_number = 12345678;
    riv5_data *auth_der = nullptr;
    check(encode_riv5_authenticator(&auth, &auth_der), "authenticator");
    riv5_ap_req apreq{};
    apreq.ticket = &tgt;
    // This must be the key sealed in the TGT: the reader opens the ticket with tgt_key, finds the
    // session key there and decrypts the authenticator with it.
    check(riv5int_encrypt_data(ctx, &session, RIV5_KEYUSAGE_TGS_REQ_AUTH, nullptr, auth_der,
                               &apreq.authenticator),
          "encrypt authenticator");
    riv5_data *apreq_der = nullptr;
    check(encode_riv5_ap_req(&apreq, &apreq_der), "ap-req");

    // The TGS-REQ carrying it.
    riv5_pa_data pa{};
    pa.pa_type = 1;
    pa.length = apreq_der->length;
    // pa shares the buffer of apreq_der, so apreq_der has to outlive the encoding of req, and
    // nothing is freed through pa.
    pa.contents = reinterpret_cast<riv5_octet *>(apreq_der->data);
    riv5_pa_data *padata[] = {&pa, nullptr};
    riv5_enctype etypes[] = {ENCTYPE_AES256_CTS_HMAC_SHA1_96, ENCTYPE_AES128_CTS_HMAC_SHA1_96};
    riv5_kdc_req req{};
    req.msg_type = RIV5_TGS_REQ;
    req.padata = padata;
    req.kdc_options = 0x40810000;
    req.server = service;
    req.till = now + 36000;
    req.nonce = 0x1234567;
    // Has to equal the number of entries in etypes, which has no terminator, unlike padata with
    // its closing null.
    req.nktypes = 2;
    req.ktype = etypes;
    riv5_data *req_der = nullptr;
    check(encode_riv5_tgs_req(&req, &req_der), "tgs-req");

    // The service ticket and the reply.
    riv5_keyblock svc_key{}, svc_session{};
    check(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &svc_key), "key");
    check(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &svc_session), "key");
    // A shallow copy: flags, times and the client pointer are those of the TGT, and the session
    // key alone is replaced.
    riv5_enc_tkt_part spart = tpart;
    spart.session = &svc_session;
    riv5_ticket sticket{};
    sticket.server = service;
    sticket.enc_part.kvno = 2;
    // Left set after the encryption, unlike in the TGT, because the encrypt_tkt_part measurement
    // encrypts this ticket again from it.
    sticket.enc_part2 = &spart;
    riv5_last_req_entry lr{};
    riv5_last_req_entry *lrs[] = {&lr, nullptr};
    riv5_enc_kdc_rep_part rpart{};
    rpart.msg_type = RIV5_TGS_REP;
    rpart.session = &svc_session;
    rpart.last_req = lrs;
    rpart.nonce = req.nonce;
    rpart.flags = spart.flags;
    rpart.times = spart.times;
    rpart.server = service;
    riv5_kdc_rep rep{};
    rep.msg_type = RIV5_TGS_REP;
    rep.client = client;
    rep.ticket = &sticket;
    rep.enc_part2 = &rpart;
    // Has to come before rep is encoded, since the reply carries the ticket in its encrypted form.
    check(riv5_encrypt_tkt_part(ctx, &svc_key, &sticket), "encrypt ticket");

    // Kept for the whole run: it gives the size printed next and is the input of the EncTicketPart
    // decoding.
    riv5_data *tpart_der = nullptr;
    check(encode_riv5_enc_tkt_part(&tpart, &tpart_der), "enc-tkt-part");

    std::printf("bench_asn1: %d iterations; sizes: TGS-REQ %u, AP-REQ %u, EncTicketPart %u\n", n,
                req_der->length, apreq_der->length, tpart_der->length);

    // The figure includes allocating and freeing the result, as in the other encode and decode
    // measurements.
    print("encode EncTicketPart", per_op_ns(n, [&] {
              riv5_data *d = nullptr;
              check(encode_riv5_enc_tkt_part(&tpart, &d), "encode");
              free_code(d);
          }));
    print("encode EncTGSRepPart", per_op_ns(n, [&] {
              riv5_data *d = nullptr;
              // The tag is an argument because both reply kinds share this structure; the Kerberos
              // standard gives EncTGSRepPart application tag 26.
              check(riv5int_encode_enc_kdc_rep_part_tag(&rpart, 26, &d), "encode");
              free_code(d);
          }));
    print("encode TGS-REP", per_op_ns(n, [&] {
              riv5_data *d = nullptr;
              check(encode_riv5_tgs_rep(&rep, &d), "encode");
              free_code(d);
          }));
    print("encode Authenticator", per_op_ns(n, [&] {
              riv5_data *d = nullptr;
              check(encode_riv5_authenticator(&auth, &d), "encode");
              free_code(d);
          }));
    print("decode TGS-REQ", per_op_ns(n, [&] {
              riv5_kdc_req *r = nullptr;
              check(decode_riv5_tgs_req(req_der, &r), "decode");
              riv5_free_kdc_req(ctx, r);
          }));
    print("decode AP-REQ", per_op_ns(n, [&] {
              riv5_ap_req *r = nullptr;
              check(decode_riv5_ap_req(apreq_der, &r), "decode");
              riv5_free_ap_req(ctx, r);
          }));
    print("decode Authenticator", per_op_ns(n, [&] {
              riv5_authenticator *a = nullptr;
              check(decode_riv5_authenticator(auth_der, &a), "decode");
              riv5_free_authenticator(ctx, a);
          }));
    print("decode EncTicketPart", per_op_ns(n, [&] {
              riv5_enc_tkt_part *p = nullptr;
              check(decode_riv5_enc_tkt_part(tpart_der, &p), "decode");
              riv5_free_enc_tkt_part(ctx, p);
          }));
    print("unparse name (two components)", per_op_ns(n, [&] {
              char *s = nullptr;
              check(riv5_unparse_name(ctx, service, &s), "unparse");
              std::free(s);
          }));

    // With the crypto: reading the TGS-REQ's AP-REQ, the authenticator copy, and the reply.
    riv5_ap_req *decoded = nullptr;
    // Decoded once, outside the timing, so the rd_req figure leaves out the DER decoding of the
    // AP-REQ itself.
    check(decode_riv5_ap_req(apreq_der, &decoded), "decode");
    riv5_auth_context ac = nullptr;
    check(riv5_auth_con_init(ctx, &ac), "auth context");
    // The same AP-REQ is presented on each pass below, and check would end the run if a repeat
    // were refused. The flags are therefore cleared before the first read.
    check(riv5_auth_con_setflags(ctx, ac, 0), "flags");
    check(riv5_auth_con_setuseruserkey(ctx, ac, &tgt_key), "key");
    print("rd_req_decoded_anyflag (with crypto)", per_op_ns(n, [&] {
              riv5_ticket *t = nullptr;
              check(riv5_rd_req_decoded_anyflag(ctx, &ac, decoded, tgs, nullptr, nullptr, &t),
                    "rd_req");
              riv5_free_ticket(ctx, t);
          }));
    // Copies the authenticator that the rd_req calls left in ac, so this measurement has to follow
    // that one.
    print("auth_con_getauthenticator", per_op_ns(n, [&] {
              riv5_authenticator *a = nullptr;
              check(riv5_auth_con_getauthenticator(ctx, ac, &a), "getauthenticator");
              riv5_free_authenticator(ctx, a);
          }));
    print("encrypt_tkt_part (with crypto)", per_op_ns(n, [&] {
              check(riv5_encrypt_tkt_part(ctx, &svc_key, &sticket), "encrypt");
          }));
    print("encode_kdc_rep (with crypto)", per_op_ns(n, [&] {
              riv5_data *d = nullptr;
              // The reply is encrypted under subkey, the key the client sent in its authenticator,
              // not under the TGT session key.
              check(riv5_encode_kdc_rep(ctx, RIV5_TGS_REP, &rpart, 1, &subkey, &rep, &d),
                    "encode_kdc_rep");
              free_code(d);
          }));

    riv5_auth_con_free(ctx, ac);
    riv5_free_ap_req(ctx, decoded);
    free_code(req_der);
    free_code(apreq_der);
    free_code(auth_der);
    free_code(tpart_der);
    std::free(body.data);
    // These ciphertexts hang off structs on the stack, so the buffers are freed directly and the
    // structs are left alone.
    std::free(rep.enc_part.ciphertext.data);
    std::free(sticket.enc_part.ciphertext.data);
    std::free(tgt.enc_part.ciphertext.data);
    std::free(apreq.authenticator.ciphertext.data);
    riv5_free_checksum_contents(ctx, &cksum);
    riv5_free_keyblock_contents(ctx, &tgt_key);
    riv5_free_keyblock_contents(ctx, &session);
    riv5_free_keyblock_contents(ctx, &subkey);
    riv5_free_keyblock_contents(ctx, &svc_key);
    riv5_free_keyblock_contents(ctx, &svc_session);
    riv5_free_principal(ctx, client);
    riv5_free_principal(ctx, tgs);
    riv5_free_principal(ctx, service);
    // The context goes last, because the library free calls above still take it.
    riv5_free_context(ctx);
    return 0;
}
