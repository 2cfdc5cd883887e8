// Initial credentials and service tickets against a scripted KDC on loopback that speaks the
// protocol with our own codec and crypto: pre-authentication with encrypted timestamps, the
// encrypted pa-data checksum, TGS requests with subkeys, renewal, and reply tampering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/ap.h>
#include <riv5/ccache.h>
#include <riv5/client.h>
#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/riv5_err.h>
#include <riv5int/asn1.h>

#include "udp_server.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Borrows the vector's bytes: the result is valid only while b lives and keeps its size, and it
// must not be passed to riv5_free_data.
riv5_data view(const Bytes &b) {
    return riv5_data{0, static_cast<unsigned int>(b.size()),
                     const_cast<char *>(reinterpret_cast<const char *>(b.data()))};
}

// Copies the bytes, then frees the struct together with its data, so d must not be used again. d
// must not be null, since its length is read before anything else.
Bytes take(riv5_data *d) {
    Bytes b(reinterpret_cast<uint8_t *>(d->data), reinterpret_cast<uint8_t *>(d->data) + d->length);
    riv5_free_data(nullptr, d);
    return b;
}

// What the scripted KDC does wrong, one knob per tamper case.
struct Script {
    // When false, an AS-REQ without a timestamp gets its ticket on the first round.
    bool require_preauth = true;
    // The reply carries the request's nonce plus one, in AS and TGS replies alike.
    bool wrong_nonce = false;
    bool bad_enc_pa_rep = false;
    // Sets the end time equal to authtime in the encrypted reply part only; the ticket has been
    // sealed by then and keeps its real end time.
    bool never_valid = false;
    // Replaces the session key after the ticket is sealed, so the reply names a DES3 key while the
    // ticket still holds the first one.
    bool unrequested_etype = false;
    riv5_ui_4 error_code = 0;  // answer every AS-REQ with this error
    // Flips a bit in the checksum of the S4U reply pa-data. The copy kept for the encrypted
    // pa-data is made earlier and stays correct.
    bool bad_s4u_reply = false;
    bool fast_unwrapped_reply = false;  // answer armored requests without PA-FX-FAST
    bool fast_bad_finished = false;
    std::string referral_from, referral_to;  // WRONG_REALM for clients of referral_from
    bool bounce = false;                       // and back again from referral_to
    std::string tgs_referral;  // answer service requests of EXAMPLE.TEST with this realm's TGT
    bool key_expired = false;   // KEY_EXP for TGT requests
    bool offer_fast = false;    // an empty PA-FX-FAST in the encrypted pa-data
    int s4u_enc_padata = 0;     // 1: bind both S4U checksums in the encrypted pa-data, 2: wrongly
};

// One object plays the KDC of each configured realm. udp_ passes a datagram to answer(), which
// sends it to the plain AS path, to fast_as() or to tgs(); the last two and the plain path all
// build their ticket with ticket() and seal the answer with reply(). Tests steer it by changing
// script between client calls, and script itself is not guarded against a write during a request.
class Kdc {
public:
    Kdc(riv5_context ctx, const std::string &password) : ctx_(ctx) {
        riv5_data pw{0, static_cast<unsigned int>(password.size()), const_cast<char *>(password.data())};
        // Realm followed by user name, 12 + 4 = 16 bytes. preauth_required() sends the same salt
        // to the client; if the two differ, the client derives another key from the right
        // password.
        riv5_data salt{0, 16, const_cast<char *>("EXAMPLE.TESTuser")};
        EXPECT_EQ(riv5_c_string_to_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &pw, &salt, &user_key_), 0);
        EXPECT_EQ(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &tgs_key_), 0);
        EXPECT_EQ(riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &svc_key_), 0);
        // Started last, so that no request can arrive before the three keys exist.
        udp_.start([this](const Bytes &in) { return answer(in); });
    }
    ~Kdc() {
        // The handler uses the keys freed below, so it has to be stopped first.
        udp_.stop();
        riv5_free_keyblock_contents(ctx_, &user_key_);
        riv5_free_keyblock_contents(ctx_, &tgs_key_);
        riv5_free_keyblock_contents(ctx_, &svc_key_);
    }
    int port() const { return udp_.port(); }
    Script script;
    // Atomic because the handler increments them while tests read them. They count decoded
    // requests, including those that are answered with an error.
    std::atomic<int> as_requests{0}, tgs_requests{0};
    // Public because tests open service tickets with it and put it into a host keytab.
    riv5_keyblock svc_key_{};

private:
    // The error borrows client and server from req, so it must be built before req is freed, and
    // nothing in er is freed here. Only the encoder's output is owned, and take() releases that.
    Bytes error(riv5_ui_4 code, const riv5_kdc_req *req, const Bytes &e_data = {}) {
        riv5_error er{};
        er.error = code;
        riv5_timeofday(ctx_, &er.stime);
        er.client = req->client;
        er.server = req->server;
        er.e_data = view(e_data);
        riv5_data *d = nullptr;
        EXPECT_EQ(encode_riv5_error(&er, &d), 0);
        return take(d);
    }

    // Builds the hints for a client that sent no timestamp: the enctype with its salt, and an
    // empty ENC_TIMESTAMP entry that offers the mechanism. The list travels as the e-data of error
    // 25.
    Bytes preauth_required(const riv5_kdc_req *req) {
        riv5_etype_info_entry e{};
        e.etype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
        e.salt = reinterpret_cast<riv5_octet *>(const_cast<char *>("EXAMPLE.TESTuser"));
        e.length = 16;
        riv5_etype_info_entry *list[2] = {&e, nullptr};
        riv5_data *info = nullptr;
        EXPECT_EQ(encode_riv5_etype_info2(list, &info), 0);
        riv5_pa_data a{0, RIV5_PADATA_ETYPE_INFO2, info->length, reinterpret_cast<riv5_octet *>(info->data)};
        riv5_pa_data b{0, RIV5_PADATA_ENC_TIMESTAMP, 0, nullptr};
        riv5_pa_data *pa[3] = {&a, &b, nullptr};
        riv5_data *md = nullptr;
        EXPECT_EQ(encode_riv5_padata_sequence(pa, &md), 0);
        // Entry a points into info, so info can go only after the sequence has been encoded.
        riv5_free_data(ctx_, info);
        return error(25, req, take(md));
    }

    // The first ENC_TIMESTAMP entry decides. Success means that it decrypts under user_key_, which
    // proves the client derived the same key; the time inside is not compared with the clock.
    // Without such an entry the answer is false.
    bool timestamp_ok(const riv5_kdc_req *req) {
        for (size_t i = 0; req->padata && req->padata[i]; i++) {
            if (req->padata[i]->pa_type != RIV5_PADATA_ENC_TIMESTAMP)
                continue;
            riv5_data d{0, req->padata[i]->length, reinterpret_cast<char *>(req->padata[i]->contents)};
            riv5_enc_data *enc = nullptr;
            if (decode_riv5_enc_data(&d, &enc))
                return false;
            riv5_data plain{};
            bool ok = !riv5int_decrypt_data(ctx_, &user_key_, 1, nullptr, enc, &plain);
            riv5_free_enc_data(ctx_, enc);
            riv5int_free_plaintext(&plain);
            return ok;
        }
        return false;
    }

    // A ticket for `server` to `client`, encrypted in `key`; returns its session key.
    riv5_ticket *ticket(riv5_const_principal client, riv5_const_principal server,
                        const riv5_keyblock &key, riv5_keyblock *session, riv5_timestamp till,
                        riv5_flags flags, riv5_timestamp renew_till = 0,
                        riv5_enctype session_type = ENCTYPE_AES128_CTS_HMAC_SHA1_96) {
        // The new session key goes out through the parameter and is the caller's to free. The
        // ticket is the return value and holds its own copies of key and principals, so
        // riv5_free_ticket can release it independently.
        riv5_c_make_random_key(ctx_, session_type, session);
        auto *t = static_cast<riv5_ticket *>(calloc(1, sizeof(riv5_ticket)));
        riv5_copy_principal(ctx_, server, &t->server);
        auto *part = static_cast<riv5_enc_tkt_part *>(calloc(1, sizeof(riv5_enc_tkt_part)));
        riv5_copy_keyblock(ctx_, session, &part->session);
        riv5_copy_principal(ctx_, client, &part->client);
        part->flags = flags;
        riv5_timeofday(ctx_, &part->times.authtime);
        part->times.endtime = till;
        // A renew_till passed without the RENEWABLE flag is dropped, so the ticket does not carry
        // a renewal limit it has no right to.
        part->times.renew_till = (flags & RIV5_TKT_FLG_RENEWABLE) ? renew_till : 0;
        // The clear part stays attached after encryption, because reply() reads the flags, times
        // and client from it.
        t->enc_part2 = part;
        t->enc_part.kvno = 1;
        EXPECT_EQ(riv5_encrypt_tkt_part(ctx_, &key, t), 0);
        return t;
    }

    // Builds the encrypted part from the ticket's own flags and times, so that both tell the same
    // story unless a knob says otherwise. Nearly everything in part and rep is borrowed from the
    // arguments, which is why only the ciphertext, the checksum and its encoding are freed at the
    // end.
    Bytes reply(riv5_msgtype type, const riv5_kdc_req *req, riv5_ticket *t,
                const riv5_keyblock &session, const riv5_keyblock &reply_key, bool subkey,
                const Bytes &request, riv5_pa_data *extra = nullptr) {
        riv5_enc_kdc_rep_part part{};
        part.session = const_cast<riv5_keyblock *>(&session);
        part.nonce = script.wrong_nonce ? req->nonce + 1 : req->nonce;
        part.flags = t->enc_part2->flags;
        part.times = t->enc_part2->times;
        if (script.never_valid)
            part.times.endtime = part.times.authtime;
        part.server = t->server;
        riv5_checksum ck{};
        riv5_pa_data pa{};
        riv5_pa_data fast_signal{0, RIV5_PADATA_FX_FAST, 0, nullptr};
        // The list ends at its first null: without offer_fast it holds pa alone, with it pa and
        // then the empty FAST entry.
        riv5_pa_data *list[3] = {&pa, script.offer_fast ? &fast_signal : nullptr, nullptr};
        riv5_data *ckder = nullptr;
        // Points at the bytes of s4u_bind_, which must not change before riv5_encode_kdc_rep has
        // run.
        riv5_pa_data bind{0, RIV5_PADATA_S4U_X509_USER, static_cast<unsigned>(s4u_bind_.size()),
                          reinterpret_cast<riv5_octet *>(s4u_bind_.data())};
        riv5_pa_data *bind_list[2] = {&bind, nullptr};
        // Needs a TGS reply, the knob, and checksums collected from an S4U request. An ordinary
        // service ticket therefore carries no binding unless an earlier request left one in
        // s4u_bind_.
        if (type == RIV5_TGS_REP && script.s4u_enc_padata && !s4u_bind_.empty())
            part.enc_padata = bind_list;
        // Only the plain AS path passes the request bytes. fast_as() and tgs() pass an empty
        // vector and so get neither this checksum nor the ENC_PA_REP flag.
        if (type == RIV5_AS_REP && !request.empty()) {
            riv5_data r = view(request);
            // Computed over the whole AS-REQ as received and under the reply key, so the client
            // can tell whether its request was changed on the way.
            EXPECT_EQ(riv5_c_make_checksum(ctx_, 0, &reply_key, RIV5_KEYUSAGE_AS_REQ, &r, &ck), 0);
            if (script.bad_enc_pa_rep)
                ck.contents[0] ^= 1;
            EXPECT_EQ(encode_riv5_checksum(&ck, &ckder), 0);
            pa.pa_type = RIV5_PADATA_REQ_ENC_PA_REP;
            pa.length = ckder->length;
            pa.contents = reinterpret_cast<riv5_octet *>(ckder->data);
            part.enc_padata = list;
            // Announces the encrypted pa-data to the client. The flag goes into the reply part
            // only; the sealed ticket does not have it.
            part.flags |= RIV5_TKT_FLG_ENC_PA_REP;
        }
        riv5_kdc_rep rep{};
        riv5_pa_data *reply_padata[2] = {extra, nullptr};
        if (extra)
            rep.padata = reply_padata;
        // A TGS-REQ does not name its client, so the name comes from the ticket just issued. That
        // also yields the impersonated user in the S4U cases.
        rep.client = type == RIV5_AS_REP ? req->client : t->enc_part2->client;
        rep.ticket = t;
        riv5_data *out = nullptr;
        EXPECT_EQ(riv5_encode_kdc_rep(ctx_, type, &part, subkey, &reply_key, &rep, &out), 0);
        // The encoder leaves the ciphertext in rep; the other pointers in rep belong to the
        // caller.
        free(rep.enc_part.ciphertext.data);
        riv5_free_checksum_contents(ctx_, &ck);
        if (ckder)
            riv5_free_data(ctx_, ckder);
        return take(out);
    }

    // AES128 when the client asks for it, else its first choice.
    static riv5_enctype session_type(const riv5_kdc_req *req) {
        // A request listing AES256 and then AES128 gets AES128, one listing only AES256 gets
        // AES256, and an empty list gives AES128.
        for (int i = 0; i < req->nktypes; i++)
            if (req->ktype[i] == ENCTYPE_AES128_CTS_HMAC_SHA1_96)
                return req->ktype[i];
        return req->nktypes ? req->ktype[0] : ENCTYPE_AES128_CTS_HMAC_SHA1_96;
    }

    Bytes answer(const Bytes &msg) {
        // Held for the whole request, so that two requests cannot mix their use of s4u_bind_.
        std::lock_guard<std::mutex> lock(mu_);
        riv5_data d = view(msg);
        riv5_kdc_req *req = nullptr;
        if (riv5_is_as_req(&d) && !decode_riv5_as_req(&d, &req)) {
            as_requests++;
            // Tested before the knobs below, so referrals, error_code, key_expired and
            // require_preauth have no effect on an armored request.
            if (req->padata && req->padata[0]->pa_type == RIV5_PADATA_FX_FAST) {
                Bytes out = fast_as(req, msg);
                riv5_free_kdc_req(ctx_, req);
                return out;
            }
            Bytes out;
            // Built with its length because a riv5_data need not end in NUL.
            std::string crealm(req->client->realm.data, req->client->realm.length);
            bool refer = !script.referral_from.empty() && crealm == script.referral_from;
            bool back = script.bounce && crealm == script.referral_to;
            if (refer || back) {
                // A copy takes the new realm, so that req stays as decoded and each principal is
                // freed once. error() is not used here because it would name the client of the
                // request instead of the moved one.
                riv5_principal moved = nullptr;
                riv5_copy_principal(ctx_, req->client, &moved);
                riv5_set_principal_realm(ctx_, moved, (refer ? script.referral_to : script.referral_from).c_str());
                riv5_error er{};
                er.error = 68;
                riv5_timeofday(ctx_, &er.stime);
                er.client = moved;
                er.server = req->server;
                riv5_data *dd = nullptr;
                encode_riv5_error(&er, &dd);
                riv5_free_principal(ctx_, moved);
                riv5_free_kdc_req(ctx_, req);
                return take(dd);
            }
            // The order matters. A fixed error wins over everything below. Key expiry hits only
            // requests for a krbtgt, so a ticket for the password-change service can still be had.
            // Then a timestamp that does not decrypt gets error 24, and a request not led by a
            // timestamp gets the pre-authentication hints.
            if (script.error_code)
                out = error(script.error_code, req);
            else if (script.key_expired && riv5_is_tgs_principal(req->server))
                out = error(23, req);
            else if (script.require_preauth && !timestamp_ok(req))
                out = req->padata && req->padata[0]->pa_type == RIV5_PADATA_ENC_TIMESTAMP
                          ? error(24, req)
                          : preauth_required(req);
            else {
                riv5_keyblock session{};
                // AS tickets are sealed under tgs_key_ whatever server was asked for, including
                // the host principal requested by the legacy keytab call. rtime takes effect only
                // when the client asked for a renewable ticket.
                riv5_ticket *t = ticket(req->client, req->server, tgs_key_, &session, req->till,
                                        RIV5_TKT_FLG_INITIAL | RIV5_TKT_FLG_PRE_AUTH |
                                            ((req->kdc_options & RIV5_KDC_OPT_RENEWABLE) ? RIV5_TKT_FLG_RENEWABLE : 0),
                                        req->rtime, session_type(req));
                if (script.unrequested_etype) {
                    riv5_free_keyblock_contents(ctx_, &session);
                    riv5_c_make_random_key(ctx_, ENCTYPE_DES3_CBC_SHA1, &session);
                }
                // msg holds the exact bytes received; a re-encoded request might not match what
                // the client checksummed.
                out = reply(RIV5_AS_REP, req, t, session, user_key_, false, msg);
                riv5_free_ticket(ctx_, t);
                riv5_free_keyblock_contents(ctx_, &session);
            }
            riv5_free_kdc_req(ctx_, req);
            return out;
        }
        if (riv5_is_tgs_req(&d) && !decode_riv5_tgs_req(&d, &req)) {
            tgs_requests++;
            Bytes out = tgs(req);
            riv5_free_kdc_req(ctx_, req);
            return out;
        }
        return {};
    }

    // Seals a KrbFastResponse for the armor key.
    Bytes fast_reply_padata(const riv5_keyblock &armor, riv5_fast_response *fr) {
        riv5_data *der = nullptr;
        EXPECT_EQ(encode_riv5_fast_response(fr, &der), 0);
        riv5_enc_data enc{};
        EXPECT_EQ(riv5int_encrypt_data(ctx_, &armor, 52, nullptr, der, &enc), 0);
        riv5_free_data(ctx_, der);
        riv5_data *rep = nullptr;
        EXPECT_EQ(encode_riv5_pa_fx_fast_reply(&enc, &rep), 0);
        free(enc.ciphertext.data);
        return take(rep);
    }

    // Handles both rounds of an armored login. It recovers the armor key from the AP-REQ, checks
    // that the outer body was not altered, and looks for an encrypted challenge in the inner
    // request. Without a valid challenge the answer is a sealed PREAUTH_REQUIRED, otherwise a
    // ticket.
    Bytes fast_as(riv5_kdc_req *req, const Bytes &) {
        riv5_data d{0, req->padata[0]->length, reinterpret_cast<char *>(req->padata[0]->contents)};
        riv5_fast_armored_req *ar = nullptr;
        EXPECT_EQ(decode_riv5_pa_fx_fast_request(&d, &ar), 0);
        riv5_ap_req *ap = nullptr;
        EXPECT_EQ(decode_riv5_ap_req(&ar->armor->armor_value, &ap), 0);
        // The armor ticket must be a TGT issued by this object, since tgs_key_ is the only key
        // tried. Its session key then opens the authenticator, which holds the subkey.
        EXPECT_EQ(riv5_decrypt_tkt_part(ctx_, &tgs_key_, ap->ticket), 0);
        riv5_data plain{};
        EXPECT_EQ(riv5int_decrypt_data(ctx_, ap->ticket->enc_part2->session, 11, nullptr,
                                       &ap->authenticator, &plain), 0);
        riv5_authenticator *auth = nullptr;
        EXPECT_EQ(decode_riv5_authenticator(&plain, &auth), 0);
        riv5int_free_plaintext(&plain);
        riv5_keyblock *armor = nullptr;
        // The client has to combine the same keys with the same strings in the same order. Any
        // swap gives a different armor key, and the checksum and decryption below fail.
        EXPECT_EQ(riv5_c_fx_cf2_simple(ctx_, auth->subkey, "subkeyarmor",
                                       ap->ticket->enc_part2->session, "ticketarmor", &armor), 0);
        riv5_data *body = nullptr;
        // The body is encoded again from the decoded request; this works because DER has one
        // encoding for a given value, so the checksum still matches.
        encode_riv5_kdc_req_body(req, &body);
        riv5_boolean valid = 0;
        EXPECT_EQ(riv5_c_verify_checksum(ctx_, armor, 50, body, &ar->req_checksum, &valid), 0);
        EXPECT_TRUE(valid);
        riv5_free_data(ctx_, body);
        // Pre-authentication data is taken from this inner request. The ticket's client, server
        // and end time still come from the outer one.
        EXPECT_EQ(riv5int_decrypt_data(ctx_, armor, 51, nullptr, &ar->enc_part, &plain), 0);
        riv5_fast_req *fr = nullptr;
        EXPECT_EQ(decode_riv5_fast_req(&plain, &fr), 0);
        riv5int_free_plaintext(&plain);
        // Stays false when no challenge entry is found, which sends the first armored round to the
        // error branch and the second, carrying the challenge, to the ticket.
        bool challenge_ok = false;
        for (size_t i = 0; fr->req_body->padata && fr->req_body->padata[i]; i++) {
            riv5_pa_data *p = fr->req_body->padata[i];
            if (p->pa_type != RIV5_PADATA_ENCRYPTED_CHALLENGE)
                continue;
            riv5_data pd{0, p->length, reinterpret_cast<char *>(p->contents)};
            riv5_enc_data *enc = nullptr;
            decode_riv5_enc_data(&pd, &enc);
            riv5_keyblock *ck = nullptr;
            // Mixes the armor key with the user's long-term key, so a correct challenge proves
            // both the password and possession of the armor.
            riv5_c_fx_cf2_simple(ctx_, armor, "clientchallengearmor", &user_key_, "challengelongterm", &ck);
            riv5_data ts{};
            challenge_ok = !riv5int_decrypt_data(ctx_, ck, 54, nullptr, enc, &ts);
            riv5int_free_plaintext(&ts);
            riv5_free_keyblock(ctx_, ck);
            riv5_free_enc_data(ctx_, enc);
        }
        Bytes out;
        riv5_fast_response resp{};
        resp.nonce = req->nonce;
        if (!challenge_ok) {
            // PREAUTH_REQUIRED inside the armor, offering the encrypted challenge.
            riv5_error er{};
            er.error = 25;
            riv5_timeofday(ctx_, &er.stime);
            er.server = req->server;
            riv5_data *erder = nullptr;
            encode_riv5_error(&er, &erder);
            // The error itself, an empty entry offering the challenge, and a cookie of six bytes
            // are sealed together, so that the client can trust hints found inside the armor.
            riv5_pa_data e1{0, RIV5_PADATA_FX_ERROR, erder->length, reinterpret_cast<riv5_octet *>(erder->data)};
            riv5_pa_data e2{0, RIV5_PADATA_ENCRYPTED_CHALLENGE, 0, nullptr};
            riv5_pa_data e3{0, RIV5_PADATA_FX_COOKIE, 6, reinterpret_cast<riv5_octet *>(const_cast<char *>("cookie"))};
            riv5_pa_data *list[4] = {&e1, &e2, &e3, nullptr};
            resp.padata = list;
            // Sealing copies the error into the encrypted message; only then may erder, which e1
            // points at, be freed.
            Bytes sealed = fast_reply_padata(*armor, &resp);
            riv5_free_data(ctx_, erder);
            riv5_pa_data fx{0, RIV5_PADATA_FX_FAST, static_cast<unsigned>(sealed.size()), sealed.data()};
            riv5_pa_data *md[2] = {&fx, nullptr};
            riv5_data *mdder = nullptr;
            encode_riv5_padata_sequence(md, &mdder);
            // The sealed data travels as the pa-data list of an ordinary error 25, which is the
            // unprotected outer message.
            out = error(25, req, take(mdder));
        } else {
            riv5_keyblock session{};
            // No renew time or session type is passed, so this path gives a ticket that is not
            // renewable and has an AES128 session key.
            riv5_ticket *t = ticket(req->client, req->server, tgs_key_, &session, req->till,
                                    RIV5_TKT_FLG_INITIAL | RIV5_TKT_FLG_PRE_AUTH);
            riv5_data *tder = nullptr;
            encode_riv5_ticket(t, &tder);
            // The KDC's challenge, a strengthen key and the finished checksum over the ticket.
            riv5_keyblock *kk = nullptr;
            // The KDC proves that it knows the user's key as well. Its string differs from the
            // client's, so the two directions use different keys.
            riv5_c_fx_cf2_simple(ctx_, armor, "kdcchallengearmor", &user_key_, "challengelongterm", &kk);
            riv5_pa_enc_ts ts{};
            riv5_us_timeofday(ctx_, &ts.patimestamp, &ts.pausec);
            riv5_data *tsder = nullptr;
            encode_riv5_pa_enc_ts(&ts, &tsder);
            riv5_enc_data kenc{};
            riv5int_encrypt_data(ctx_, kk, 55, nullptr, tsder, &kenc);
            riv5_data *kencder = nullptr;
            encode_riv5_enc_data(&kenc, &kencder);
            riv5_pa_data kc{0, RIV5_PADATA_ENCRYPTED_CHALLENGE, kencder->length,
                            reinterpret_cast<riv5_octet *>(kencder->data)};
            riv5_pa_data *list[2] = {&kc, nullptr};
            resp.padata = list;
            riv5_keyblock strengthen{};
            riv5_c_make_random_key(ctx_, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &strengthen);
            // The strengthen key travels only inside the sealed response, and the reply key
            // depends on it. A client that skips the FAST layer cannot decrypt the reply.
            resp.strengthen_key = &strengthen;
            riv5_fast_finished fin{};
            riv5_timeofday(ctx_, &fin.timestamp);
            fin.client = req->client;
            // Covers the encoded ticket, so a ticket swapped outside the armor no longer matches
            // the finished message.
            riv5_c_make_checksum(ctx_, 0, armor, 53, tder, &fin.ticket_checksum);
            if (script.fast_bad_finished)
                fin.ticket_checksum.contents[0] ^= 1;
            resp.finished = &fin;
            // The response must be complete here: changes made to resp, fin or strengthen after
            // this line would not reach the client.
            Bytes sealed = fast_reply_padata(*armor, &resp);
            riv5_keyblock *reply_key = nullptr;
            riv5_c_fx_cf2_simple(ctx_, &strengthen, "strengthenkey", &user_key_, "replykey", &reply_key);
            riv5_pa_data fx{0, RIV5_PADATA_FX_FAST, static_cast<unsigned>(sealed.size()), sealed.data()};
            // For the downgrade case the FAST entry is left out while the reply stays encrypted
            // under the strengthened key. The client has to refuse it for the missing armor.
            out = reply(RIV5_AS_REP, req, t, session, *reply_key, false, {},
                        script.fast_unwrapped_reply ? nullptr : &fx);
            riv5_free_keyblock(ctx_, reply_key);
            riv5_free_checksum_contents(ctx_, &fin.ticket_checksum);
            riv5_free_keyblock_contents(ctx_, &strengthen);
            riv5_free_data(ctx_, kencder);
            free(kenc.ciphertext.data);
            riv5_free_data(ctx_, tsder);
            riv5_free_keyblock(ctx_, kk);
            riv5_free_data(ctx_, tder);
            riv5_free_ticket(ctx_, t);
            riv5_free_keyblock_contents(ctx_, &session);
        }
        riv5_free_fast_req(ctx_, fr);
        riv5_free_keyblock(ctx_, armor);
        riv5_free_authenticator(ctx_, auth);
        riv5_free_ap_req(ctx_, ap);
        riv5_free_fast_armored_req(ctx_, ar);
        return out;
    }

    // Authenticates the request through the AP-REQ in padata[0], then settles in turn who the
    // ticket is for, which server it names and which key seals it. The answer is encrypted under
    // the authenticator's subkey, so the client must have sent one.
    Bytes tgs(const riv5_kdc_req *req) {
        riv5_data ap{0, req->padata[0]->length, reinterpret_cast<char *>(req->padata[0]->contents)};
        riv5_ap_req *apreq = nullptr;
        EXPECT_EQ(decode_riv5_ap_req(&ap, &apreq), 0);
        bool renew = req->kdc_options & RIV5_KDC_OPT_RENEW;
        const riv5_keyblock &key = renew ? tgs_key_ : tgs_key_;
        EXPECT_EQ(riv5_decrypt_tkt_part(ctx_, &key, apreq->ticket), 0);
        riv5_data plain{};
        EXPECT_EQ(riv5int_decrypt_data(ctx_, apreq->ticket->enc_part2->session, 7, nullptr,
                                       &apreq->authenticator, &plain), 0);
        riv5_authenticator *auth = nullptr;
        EXPECT_EQ(decode_riv5_authenticator(&plain, &auth), 0);
        riv5int_free_plaintext(&plain);
        // The checksum covers the request body.
        riv5_data *body = nullptr;
        encode_riv5_kdc_req_body(req, &body);
        riv5_boolean valid = 0;
        // Keyed with the session key of the presented ticket, this ties the body to the
        // authenticator; a changed server or option would fail here.
        EXPECT_EQ(riv5_c_verify_checksum(ctx_, apreq->ticket->enc_part2->session, 6, body,
                                         auth->checksum, &valid), 0);
        EXPECT_TRUE(valid);
        riv5_free_data(ctx_, body);
        // Borrowed from the presented ticket and replaced below when the request acts for somebody
        // else, so it is not freed on its own.
        riv5_principal client = apreq->ticket->enc_part2->client;
        riv5_principal user = nullptr;
        riv5_pa_data *s4u_reply = nullptr;
        std::string s4u_reply_bytes;
        for (size_t i = 0; req->padata[i]; i++) {
            riv5_pa_data *pa = req->padata[i];
            riv5_data d{0, pa->length, reinterpret_cast<char *>(pa->contents)};
            if (pa->pa_type == RIV5_PADATA_FOR_USER) {
                riv5_pa_for_user *fu = nullptr;
                EXPECT_EQ(decode_riv5_pa_for_user(&d, &fu), 0);
                riv5_data bytes{};
                // Rebuilds the byte string that the client checksummed from the decoded user and
                // package name.
                riv5int_s4u_for_user_bytes(fu->user, &fu->auth_package, &bytes);
                riv5_boolean ok = 0;
                EXPECT_EQ(fu->cksum.checksum_type, CKSUMTYPE_HMAC_MD5_ARCFOUR);
                EXPECT_EQ(riv5_c_verify_checksum(ctx_, apreq->ticket->enc_part2->session, 17, &bytes,
                                                 &fu->cksum, &ok), 0);
                EXPECT_TRUE(ok);
                riv5_free_data_contents(ctx_, &bytes);
                // Copied because fu, which owns the name, is freed in the next step while the user
                // is needed until the ticket is issued.
                riv5_copy_principal(ctx_, fu->user, &user);
                riv5_free_pa_for_user(ctx_, fu);
            }
            if (pa->pa_type == RIV5_PADATA_S4U_X509_USER) {
                riv5_pa_s4u_x509_user *xu = nullptr;
                EXPECT_EQ(decode_riv5_pa_s4u_x509_user(&d, &xu), 0);
                // The nonce inside the pa-data has to repeat the one of the request, which keeps
                // it from being moved to another request.
                EXPECT_EQ(xu->user_id.nonce, req->nonce);
                riv5_data uid{};
                // Takes the user id's bytes from the received message and not from the decoded
                // struct, so the checksum is verified over what the client really sent.
                EXPECT_EQ(riv5int_asn1_find_field(&d, 1, 0, &uid), 0);
                riv5_boolean ok = 0;
                EXPECT_EQ(riv5_c_verify_checksum(ctx_, auth->subkey, 26, &uid, &xu->cksum, &ok), 0);
                EXPECT_TRUE(ok);
                // Holds the request checksum followed by the reply checksum. Two 12-byte checksums
                // give 24 bytes, and the client expects both in this order. assign() drops what an
                // earlier request left.
                s4u_bind_.assign(reinterpret_cast<char *>(xu->cksum.contents), xu->cksum.length);
                riv5_free_checksum_contents(ctx_, &xu->cksum);
                EXPECT_EQ(riv5_c_make_checksum(ctx_, 0, auth->subkey, 27, &uid, &xu->cksum), 0);
                s4u_bind_.append(reinterpret_cast<char *>(xu->cksum.contents), xu->cksum.length);
                // Each knob damages a single copy: value 2 spoils the binding and leaves the reply
                // entry correct, while bad_s4u_reply spoils the reply entry after its checksum was
                // added to the binding.
                if (script.s4u_enc_padata == 2)
                    s4u_bind_[0] ^= 1;
                if (script.bad_s4u_reply)
                    xu->cksum.contents[0] ^= 1;
                riv5_data *der = nullptr;
                EXPECT_EQ(encode_riv5_pa_s4u_x509_user(xu, &der), 0);
                s4u_reply_bytes.assign(der->data, der->length);
                riv5_free_data(ctx_, der);
                riv5_free_pa_s4u_x509_user(ctx_, xu);
            }
        }
        riv5_ticket *evidence = nullptr;
        // For a proxy request the client is read from the evidence ticket. It must be sealed under
        // svc_key_, as the tickets for ordinary services issued below are.
        if (req->kdc_options & RIV5_KDC_OPT_CNAME_IN_ADDL_TKT) {
            EXPECT_EQ(riv5_decrypt_tkt_part(ctx_, &svc_key_, req->second_ticket[0]), 0);
            evidence = req->second_ticket[0];
            client = evidence->enc_part2->client;
        }
        if (user)
            client = user;
        riv5_principal issue_for = req->server;
        riv5_principal referral = nullptr;
        std::string srealm(req->server->realm.data, req->server->realm.length);
        if (!script.tgs_referral.empty() && srealm == "EXAMPLE.TEST" &&
            !riv5_is_tgs_principal(req->server)) {
            riv5_build_principal(ctx_, &referral, 12, "EXAMPLE.TEST", "krbtgt",
                                 script.tgs_referral.c_str(), (char *)nullptr);
            issue_for = referral;
        }
        // Tickets meant to come back to this KDC need tgs_key_, or the next request could not open
        // them. That covers renewals, referrals and cross-realm steps.
        bool tgs_ticket = renew || riv5_is_tgs_principal(issue_for);
        riv5_keyblock session{};
        // A renewed ticket runs to the end time asked for; others end 60 seconds earlier. With
        // flags 0 the result is not itself renewable.
        riv5_ticket *t = ticket(client, issue_for, tgs_ticket ? tgs_key_ : svc_key_, &session,
                                renew ? req->till : req->till - 60, 0);
        riv5_free_principal(ctx_, referral);
        riv5_pa_data reply_pa{0, RIV5_PADATA_S4U_X509_USER,
                              static_cast<unsigned>(s4u_reply_bytes.size()),
                              reinterpret_cast<riv5_octet *>(s4u_reply_bytes.data())};
        if (!s4u_reply_bytes.empty())
            s4u_reply = &reply_pa;
        // The true argument tells the encoder that the key is the authenticator's subkey and not
        // the session key.
        Bytes out = reply(RIV5_TGS_REP, req, t, session, *auth->subkey, true, {}, s4u_reply);
        riv5_free_principal(ctx_, user);
        riv5_free_ticket(ctx_, t);
        riv5_free_keyblock_contents(ctx_, &session);
        riv5_free_authenticator(ctx_, auth);
        riv5_free_ap_req(ctx_, apreq);
        return out;
    }

    riv5_context ctx_;
    // Survives from one request to the next: written by an S4U request in tgs() and read by
    // reply().
    std::string s4u_bind_;
    // One tgs_key_ serves the three realms, so a krbtgt issued in one of them is accepted when
    // presented to another.
    riv5_keyblock user_key_{}, tgs_key_{};
    std::mutex mu_;
    LoopbackUdpServer udp_;
};

// EXAMPLE.TEST, OTHER.TEST and TEST point at the same port, so the referral and cross-realm tests
// need just one Kdc. Each test gets its own directory, contexts and request counters.
class Client : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/riv5-clienttest-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("RIV5RCACHEDIR", dir_.c_str(), 1);
        // The Kdc needs a context before its port exists, and the client's configuration needs the
        // port. This fixes the order: kctx_, Kdc, riv5.conf, ctx_.
        kdc_ctx();
        kdc_ = std::make_unique<Kdc>(kctx_, "secret");
        std::string conf = dir_ + "/riv5.conf";
        std::ofstream(conf) << "[libdefaults]\n default_realm = EXAMPLE.TEST\n"
                            << "[realms]\n EXAMPLE.TEST = {\n  kdc = 127.0.0.1:" << kdc_->port()
                            << "\n }\n OTHER.TEST = {\n  kdc = 127.0.0.1:" << kdc_->port()
                            << "\n }\n TEST = {\n  kdc = 127.0.0.1:" << kdc_->port() << "\n }\n";
        setenv("RIV5_CONFIG", conf.c_str(), 1);
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
        ASSERT_EQ(riv5_parse_name(ctx_, "user@EXAMPLE.TEST", &client_), 0);
    }
    void kdc_ctx() {
        std::string conf = dir_ + "/kdc.conf";
        std::ofstream(conf) << "[libdefaults]\n default_realm = EXAMPLE.TEST\n";
        setenv("RIV5_CONFIG", conf.c_str(), 1);
        ASSERT_EQ(riv5_init_context(&kctx_), 0);
    }
    void TearDown() override {
        riv5_free_principal(ctx_, client_);
        // The Kdc frees its keys through kctx_, so it must be destroyed before that context.
        kdc_.reset();
        riv5_free_context(ctx_);
        riv5_free_context(kctx_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str())) {
        }
    }
    riv5_error_code tgt(const char *password, riv5_creds *creds, riv5_ccache out = nullptr) {
        riv5_get_init_creds_opt *opt = nullptr;
        EXPECT_EQ(riv5_get_init_creds_opt_alloc(ctx_, &opt), 0);
        // Asks for two hours of renewable life; the renewal test depends on the TGT coming back
        // renewable.
        riv5_get_init_creds_opt_set_renew_life(opt, 7200);
        if (out)
            riv5_get_init_creds_opt_set_out_ccache(ctx_, opt, out);
        riv5_error_code ret =
            riv5_get_init_creds_password(ctx_, creds, client_, password, nullptr, nullptr, 0, nullptr, opt);
        riv5_get_init_creds_opt_free(ctx_, opt);
        return ret;
    }
    // A memory cache `name` holding the client's TGT.
    riv5_error_code cache_with_tgt(const char *name, riv5_ccache *cc) {
        riv5_error_code ret = riv5_cc_resolve(ctx_, name, cc);
        if (ret)
            return ret;
        riv5_creds creds{};
        // The TGT reaches the cache through the output-cache option, so the local copy can be
        // freed. If the login fails, *cc is already resolved and remains the caller's.
        ret = tgt("secret", &creds, *cc);
        riv5_free_cred_contents(ctx_, &creds);
        return ret;
    }
    std::string dir_;
    riv5_context ctx_ = nullptr, kctx_ = nullptr;
    riv5_principal client_ = nullptr;
    std::unique_ptr<Kdc> kdc_;
};

riv5_error_code prompt_secret(riv5_context, void *data, const char *, const char *, int n,
                              riv5_prompt prompts[]) {
    // data must point to an int. It is counted before the checks, so a refused call shows up in
    // the count too.
    ++*static_cast<int *>(data);
    // 13 characters of "Password for " and 17 of the principal make the 30 compared; whatever
    // follows, such as a colon, is ignored.
    if (n != 1 || !prompts[0].hidden || strncmp(prompts[0].prompt, "Password for user@EXAMPLE.TEST", 30))
        return EINVAL;
    // The caller supplies the reply buffer, which must hold seven bytes with the NUL; the length
    // set next leaves the NUL out.
    strcpy(prompts[0].reply->data, "secret");
    prompts[0].reply->length = 6;
    return 0;
}

}  // namespace

// No service is named, so the result is a TGT, whose krbtgt name has two components.
TEST_F(Client, PasswordWithEncryptedTimestamp) {
    riv5_creds creds{};
    ASSERT_EQ(tgt("secret", &creds), 0);
    EXPECT_EQ(kdc_->as_requests.load(), 2);  // PREAUTH_REQUIRED, then the timestamp
    EXPECT_TRUE(riv5_principal_compare(ctx_, creds.client, client_));
    EXPECT_EQ(creds.server->length, 2);
    EXPECT_TRUE(creds.ticket_flags & RIV5_TKT_FLG_INITIAL);
    EXPECT_TRUE(creds.ticket_flags & RIV5_TKT_FLG_RENEWABLE);
    EXPECT_GT(creds.times.endtime, creds.times.authtime);
    riv5_ticket *t = nullptr;
    EXPECT_EQ(riv5_decode_ticket(&creds.ticket, &t), 0);
    riv5_free_ticket(ctx_, t);
    riv5_free_cred_contents(ctx_, &creds);
}

TEST_F(Client, PrompterAskedOnceAndWrongPassword) {
    riv5_creds creds{};
    int asked = 0;
    // The login takes two exchanges with the KDC, yet the password obtained for the first answer
    // has to be reused.
    ASSERT_EQ(riv5_get_init_creds_password(ctx_, &creds, client_, nullptr, prompt_secret, &asked, 0,
                                           nullptr, nullptr), 0);
    EXPECT_EQ(asked, 1);
    riv5_free_cred_contents(ctx_, &creds);
    // The KDC turns the undecryptable timestamp into error 24, and the caller is expected to see
    // it as an integrity failure. The call after it has neither password nor prompter and must
    // fail without reading one.
    EXPECT_EQ(tgt("wrong", &creds), RIV5KRB_AP_ERR_BAD_INTEGRITY);
    EXPECT_EQ(riv5_get_init_creds_password(ctx_, &creds, client_, nullptr, nullptr, nullptr, 0,
                                           nullptr, nullptr), RIV5_LIBOS_CANTREADPWD);
}

TEST_F(Client, ReplyTampering) {
    struct Case {
        const char *what;
        void (*set)(Script &);
        riv5_error_code want;
    } cases[] = {
        {"wrong nonce", [](Script &s) { s.wrong_nonce = true; }, RIV5_KDCREP_MODIFIED},
        {"bad encrypted pa-data checksum", [](Script &s) { s.bad_enc_pa_rep = true; }, RIV5_KDCREP_MODIFIED},
        {"never valid", [](Script &s) { s.never_valid = true; }, RIV5KDC_ERR_NEVER_VALID},
        {"session key of an enctype not requested", [](Script &s) { s.unrequested_etype = true; },
         RIV5_PROG_ETYPE_NOSUPP},
        {"a KDC error", [](Script &s) { s.error_code = 6; }, RIV5KDC_ERR_C_PRINCIPAL_UNKNOWN},
    };
    for (const auto &c : cases) {
        // A fresh Script for each case keeps a knob of the previous one from causing the failure.
        kdc_->script = Script();
        c.set(kdc_->script);
        riv5_creds creds{};
        EXPECT_EQ(tgt("secret", &creds), c.want) << c.what;
    }
}

TEST_F(Client, OutputCacheServiceTicketAndRenewal) {
    riv5_ccache cc = nullptr;
    ASSERT_EQ(cache_with_tgt("MEMORY:client-test", &cc), 0);

    riv5_creds in{};
    // Only the server is allocated for this request; the client is borrowed from the fixture. That
    // is why in.server alone is freed and not the contents of in.
    in.client = client_;
    ASSERT_EQ(riv5_parse_name(ctx_, "svc/host.example.test@EXAMPLE.TEST", &in.server), 0);
    riv5_creds *out = nullptr;
    ASSERT_EQ(riv5_get_credentials(ctx_, 0, cc, &in, &out), 0);
    EXPECT_EQ(kdc_->tgs_requests.load(), 1);
    EXPECT_TRUE(riv5_principal_compare(ctx_, out->server, in.server));
    // The service ticket decrypts with the service key.
    riv5_ticket *t = nullptr;
    ASSERT_EQ(riv5_decode_ticket(&out->ticket, &t), 0);
    EXPECT_EQ(riv5_decrypt_tkt_part(ctx_, &kdc_->svc_key_, t), 0);
    riv5_free_ticket(ctx_, t);
    riv5_free_creds(ctx_, out);
    // Second time from the cache; RIV5_GC_CACHED for something absent.
    ASSERT_EQ(riv5_get_credentials(ctx_, 0, cc, &in, &out), 0);
    EXPECT_EQ(kdc_->tgs_requests.load(), 1);
    riv5_free_creds(ctx_, out);
    riv5_principal other = nullptr;
    ASSERT_EQ(riv5_parse_name(ctx_, "other@EXAMPLE.TEST", &other), 0);
    riv5_creds in2{};
    in2.client = client_;
    in2.server = other;
    // With RIV5_GC_CACHED the library may not ask the KDC, which would gladly issue a ticket for
    // this name.
    EXPECT_EQ(riv5_get_credentials(ctx_, RIV5_GC_CACHED, cc, &in2, &out), RIV5_CC_NOTFOUND);
    riv5_free_principal(ctx_, other);
    riv5_free_principal(ctx_, in.server);

    // Renewal presents the TGT itself.
    riv5_creds renewed{};
    ASSERT_EQ(riv5_get_renewed_creds(ctx_, &renewed, client_, cc, nullptr), 0);
    // One request for the service ticket and one for the renewal; the cached lookup in between
    // added none.
    EXPECT_EQ(kdc_->tgs_requests.load(), 2);
    EXPECT_TRUE(riv5_is_tgs_principal(renewed.server));
    riv5_free_cred_contents(ctx_, &renewed);
    riv5_cc_destroy(ctx_, cc);
}

// Checks the boundary by moving the client's clock. With an end time of 1000 the ticket is found
// at 998 and 999 and is gone at 1000 and 1001. RIV5_GC_CACHED matters here, since a fresh ticket
// from the KDC would hide the expiry.
TEST_F(Client, CachedTicketInItsLastSecondIsNotHandedOut) {
    riv5_ccache cc = nullptr;
    ASSERT_EQ(cache_with_tgt("MEMORY:client-last-second", &cc), 0);
    riv5_creds in{};
    in.client = client_;
    ASSERT_EQ(riv5_parse_name(ctx_, "svc/host.example.test@EXAMPLE.TEST", &in.server), 0);
    riv5_creds *out = nullptr;
    ASSERT_EQ(riv5_get_credentials(ctx_, 0, cc, &in, &out), 0);
    riv5_timestamp end = out->times.endtime;
    riv5_free_creds(ctx_, out);
    struct Case {
        riv5_timestamp now;
        riv5_error_code want;
    } cases[] = {{end - 2, 0}, {end - 1, 0}, {end, RIV5_CC_NOTFOUND}, {end + 1, RIV5_CC_NOTFOUND}};
    for (const auto &c : cases) {
        ASSERT_EQ(riv5_set_real_time(ctx_, c.now, 0), 0);
        // Cleared so that a failed lookup does not leave the pointer already freed in the round
        // before.
        out = nullptr;
        EXPECT_EQ(riv5_get_credentials(ctx_, RIV5_GC_CACHED, cc, &in, &out), c.want)
            << "now = end - " << (end - c.now);
        riv5_free_creds(ctx_, out);
    }
    riv5_free_principal(ctx_, in.server);
    riv5_cc_destroy(ctx_, cc);
}

TEST_F(Client, VerifyInitCreds) {
    riv5_creds creds{};
    ASSERT_EQ(tgt("secret", &creds), 0);
    riv5_principal host = nullptr;
    ASSERT_EQ(riv5_parse_name(ctx_, "host/box.example.test@EXAMPLE.TEST", &host), 0);
    std::string ktname = "FILE:" + dir_ + "/host.keytab";
    riv5_keytab kt = nullptr;
    ASSERT_EQ(riv5_kt_resolve(ctx_, ktname.c_str(), &kt), 0);
    riv5_verify_init_creds_opt opt;
    riv5_verify_init_creds_opt_init(&opt);
    // No key for the host: unverified success, unless nofail is set.
    EXPECT_EQ(riv5_verify_init_creds(ctx_, &creds, host, kt, nullptr, &opt), 0);
    riv5_verify_init_creds_opt_set_ap_req_nofail(&opt, 1);
    EXPECT_NE(riv5_verify_init_creds(ctx_, &creds, host, kt, nullptr, &opt), 0);
    riv5_keytab_entry e{};
    e.principal = host;
    e.vno = 1;
    // Shares its contents with the Kdc's key, so it must not be freed here. Being the key that
    // seals service tickets, it lets the host open the one the library fetches.
    e.key = kdc_->svc_key_;
    ASSERT_EQ(riv5_kt_add_entry(ctx_, kt, &e), 0);
    riv5_ccache cc = nullptr;
    ASSERT_EQ(riv5_verify_init_creds(ctx_, &creds, host, kt, &cc, &opt), 0);
    ASSERT_NE(cc, nullptr);  // the cache holding the host ticket
    // Twice in a row: no replay cache gets in the way.
    EXPECT_EQ(riv5_verify_init_creds(ctx_, &creds, host, kt, nullptr, &opt), 0);
    riv5_cc_destroy(ctx_, cc);
    riv5_kt_close(ctx_, kt);
    riv5_free_principal(ctx_, host);
    riv5_free_cred_contents(ctx_, &creds);
}

// Here in.client is the user to impersonate and in.server the service itself, the owner of the TGT
// in cc.
TEST_F(Client, ServiceForUserAndProxy) {
    // The service's own TGT in its cache.
    riv5_ccache cc = nullptr;
    ASSERT_EQ(cache_with_tgt("MEMORY:s4u-test", &cc), 0);
    riv5_creds in{};
    ASSERT_EQ(riv5_parse_name(ctx_, "alice@EXAMPLE.TEST", &in.client), 0);
    ASSERT_EQ(riv5_copy_principal(ctx_, client_, &in.server), 0);
    riv5_creds *self = nullptr;
    ASSERT_EQ(riv5_get_credentials_for_user(ctx_, 0, cc, &in, nullptr, &self), 0);
    EXPECT_TRUE(riv5_principal_compare(ctx_, self->client, in.client));
    kdc_->script.bad_s4u_reply = true;
    riv5_creds *bad = nullptr;
    EXPECT_EQ(riv5_get_credentials_for_user(ctx_, RIV5_GC_NO_STORE, cc, &in, nullptr, &bad),
              RIV5_KDCREP_MODIFIED);
    kdc_->script.bad_s4u_reply = false;
    // Mode 1 puts the right pair of checksums into the encrypted pa-data and must succeed; mode 2
    // flips one bit of the pair and must be taken for a modified reply.
    for (int mode : {1, 2}) {
        kdc_->script.s4u_enc_padata = mode;
        riv5_creds *bound = nullptr;
        EXPECT_EQ(riv5_get_credentials_for_user(ctx_, RIV5_GC_NO_STORE, cc, &in, nullptr, &bound),
                  mode == 1 ? 0 : RIV5_KDCREP_MODIFIED);
        riv5_free_creds(ctx_, bound);
    }
    kdc_->script.s4u_enc_padata = 0;
    riv5_data cert{0, 1, const_cast<char *>("x")};
    EXPECT_EQ(riv5_get_credentials_for_user(ctx_, 0, cc, &in, &cert, &bad), EINVAL);

    // S4U2Proxy with that ticket as evidence (the scripted KDC issued it under the service key).
    riv5_ticket *evidence = nullptr;
    // Decoding leaves the encrypted part closed. The KDC opens it with svc_key_ and finds alice as
    // the client, so proxy->client is hers although the request is made with the service's TGT.
    ASSERT_EQ(riv5_decode_ticket(&self->ticket, &evidence), 0);
    riv5_creds pin{};
    // Copied, unlike the borrowed clients elsewhere, because pin and in are both released with
    // riv5_free_cred_contents.
    ASSERT_EQ(riv5_copy_principal(ctx_, in.client, &pin.client), 0);
    ASSERT_EQ(riv5_parse_name(ctx_, "backend/db.example.test@EXAMPLE.TEST", &pin.server), 0);
    riv5_creds *proxy = nullptr;
    ASSERT_EQ(riv5_get_credentials_for_proxy(ctx_, 0, cc, &pin, evidence, &proxy), 0);
    EXPECT_TRUE(riv5_principal_compare(ctx_, proxy->client, in.client));
    EXPECT_TRUE(riv5_principal_compare(ctx_, proxy->server, pin.server));
    EXPECT_EQ(proxy->is_skey, 0u);
    riv5_free_creds(ctx_, proxy);
    riv5_free_ticket(ctx_, evidence);
    riv5_free_cred_contents(ctx_, &pin);
    riv5_free_creds(ctx_, self);
    riv5_free_cred_contents(ctx_, &in);
    riv5_cc_destroy(ctx_, cc);
}

TEST_F(Client, ForwardedTgtInKrbCred) {
    riv5_ccache cc = nullptr;
    ASSERT_EQ(riv5_cc_resolve(ctx_, "MEMORY:fwd-test", &cc), 0);
    riv5_creds creds{};
    ASSERT_EQ(tgt("secret", &creds, cc), 0);
    riv5_keyblock key{};
    ASSERT_EQ(riv5_c_make_random_key(ctx_, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &key), 0);
    riv5_auth_context out = nullptr, in = nullptr;
    ASSERT_EQ(riv5_auth_con_init(ctx_, &out), 0);
    ASSERT_EQ(riv5_auth_con_init(ctx_, &in), 0);
    riv5_auth_con_setflags(ctx_, out, 0);
    riv5_auth_con_setflags(ctx_, in, 0);
    // The sender's sending subkey and the receiver's receiving subkey are the same key, which
    // replaces the AP exchange that would normally agree on one. Flags of 0 leave the time and
    // sequence options off on both sides.
    riv5_auth_con_setsendsubkey(ctx_, out, &key);
    riv5_auth_con_setrecvsubkey(ctx_, in, &key);
    riv5_data cred{};
    ASSERT_EQ(riv5_fwd_tgt_creds(ctx_, out, "host.example.test", client_, nullptr, cc, 1, &cred), 0);
    riv5_creds **got = nullptr;
    ASSERT_EQ(riv5_rd_cred(ctx_, in, &cred, &got, nullptr), 0);
    // The result is a null-terminated array, so an empty one has null in its first slot.
    ASSERT_NE(got[0], nullptr);
    EXPECT_TRUE(riv5_is_tgs_principal(got[0]->server));
    EXPECT_TRUE(riv5_principal_compare(ctx_, got[0]->client, client_));
    riv5_free_tgt_creds(ctx_, got);
    free(cred.data);
    riv5_auth_con_free(ctx_, out);
    riv5_auth_con_free(ctx_, in);
    riv5_free_keyblock_contents(ctx_, &key);
    riv5_free_cred_contents(ctx_, &creds);
    riv5_cc_destroy(ctx_, cc);
}

TEST_F(Client, FastArmorWithEncryptedChallenge) {
    riv5_ccache armor = nullptr;
    // Fetched before the loop, while the script has its defaults. The option below takes a name,
    // so this handle has to stay open for the name to keep finding the TGT.
    ASSERT_EQ(cache_with_tgt("MEMORY:armor", &armor), 0);
    riv5_creds creds{};
    struct Case {
        const char *what;
        void (*set)(Script &);
        riv5_error_code want;
    } cases[] = {{"armored exchange", [](Script &) {}, 0},
                 {"reply without FAST (downgrade)", [](Script &s) { s.fast_unwrapped_reply = true; },
                  RIV5_KDCREP_MODIFIED},
                 {"bad finished checksum", [](Script &s) { s.fast_bad_finished = true; },
                  RIV5_KDCREP_MODIFIED}};
    for (const auto &c : cases) {
        kdc_->script = Script();
        c.set(kdc_->script);
        riv5_ccache out = nullptr;
        ASSERT_EQ(riv5_cc_resolve(ctx_, "MEMORY:fast-out", &out), 0);
        riv5_get_init_creds_opt *opt = nullptr;
        ASSERT_EQ(riv5_get_init_creds_opt_alloc(ctx_, &opt), 0);
        ASSERT_EQ(riv5_get_init_creds_opt_set_fast_ccache_name(ctx_, opt, "MEMORY:armor"), 0);
        riv5_get_init_creds_opt_set_out_ccache(ctx_, opt, out);
        riv5_error_code ret = riv5_get_init_creds_password(ctx_, &creds, client_, "secret", nullptr,
                                                           nullptr, 0, nullptr, opt);
        EXPECT_EQ(ret, c.want) << c.what;
        if (!ret) {
            riv5_principal tgs = nullptr;
            riv5_parse_name(ctx_, "krbtgt/EXAMPLE.TEST@EXAMPLE.TEST", &tgs);
            riv5_data v{};
            // The cache remembers the pre-authentication type used as decimal text: "138" after
            // this armored login, "2" after the timestamp login in the signal test.
            ASSERT_EQ(riv5_cc_get_config(ctx_, out, tgs, "pa_type", &v), 0);
            EXPECT_EQ(std::string(v.data, v.length), "138");
            riv5_free_data_contents(ctx_, &v);
            ASSERT_EQ(riv5_cc_get_config(ctx_, out, tgs, "fast_avail", &v), 0);
            riv5_free_data_contents(ctx_, &v);
            riv5_free_principal(ctx_, tgs);
            riv5_free_cred_contents(ctx_, &creds);
        }
        riv5_get_init_creds_opt_free(ctx_, opt);
        riv5_cc_destroy(ctx_, out);
    }
    // A named armor cache without a TGT: the failure is returned.
    riv5_get_init_creds_opt *opt = nullptr;
    ASSERT_EQ(riv5_get_init_creds_opt_alloc(ctx_, &opt), 0);
    // Nothing was ever stored under this name. A silent fallback to an unarmored login would
    // succeed, because the password is right, and the check would catch it.
    ASSERT_EQ(riv5_get_init_creds_opt_set_fast_ccache_name(ctx_, opt, "MEMORY:empty-armor"), 0);
    EXPECT_NE(riv5_get_init_creds_password(ctx_, &creds, client_, "secret", nullptr, nullptr, 0,
                                           nullptr, opt), 0);
    riv5_get_init_creds_opt_free(ctx_, opt);
    riv5_cc_destroy(ctx_, armor);
}

TEST_F(Client, ClientReferralsWhenCanonicalizing) {
    kdc_->script.referral_from = "EXAMPLE.TEST";
    kdc_->script.referral_to = "OTHER.TEST";
    riv5_get_init_creds_opt *opt = nullptr;
    ASSERT_EQ(riv5_get_init_creds_opt_alloc(ctx_, &opt), 0);
    riv5_creds creds{};
    // Without CANONICALIZE the error is the answer.
    EXPECT_EQ(riv5_get_init_creds_password(ctx_, &creds, client_, "secret", nullptr, nullptr, 0,
                                           nullptr, opt), RIV5KDC_ERR_WRONG_REALM);
    riv5_get_init_creds_opt_set_canonicalize(opt, 1);
    // The password also works in OTHER.TEST because the KDC's hint still names the salt
    // EXAMPLE.TESTuser; a salt built from the new realm would give another key.
    ASSERT_EQ(riv5_get_init_creds_password(ctx_, &creds, client_, "secret", nullptr, nullptr, 0,
                                           nullptr, opt), 0);
    EXPECT_EQ(std::string(creds.client->realm.data, creds.client->realm.length), "OTHER.TEST");
    // The second component of the krbtgt name shows that the TGT belongs to the new realm too.
    EXPECT_EQ(std::string(creds.server->data[1].data, creds.server->data[1].length), "OTHER.TEST");
    riv5_free_cred_contents(ctx_, &creds);
    // Back and forth: a loop.
    kdc_->script.bounce = true;
    EXPECT_EQ(riv5_get_init_creds_password(ctx_, &creds, client_, "secret", nullptr, nullptr, 0,
                                           nullptr, opt), RIV5_KDC_REFERRAL_LOOP);
    riv5_get_init_creds_opt_free(ctx_, opt);
}

TEST_F(Client, CrossRealmPathAndReferrals) {
    riv5_ccache cc = nullptr;
    ASSERT_EQ(cache_with_tgt("MEMORY:xrealm", &cc), 0);
    // A service of another realm: along the hierarchical path EXAMPLE.TEST, TEST, OTHER.TEST.
    riv5_creds in{};
    in.client = client_;
    ASSERT_EQ(riv5_parse_name(ctx_, "svc/host.other.test@OTHER.TEST", &in.server), 0);
    riv5_creds *out = nullptr;
    ASSERT_EQ(riv5_get_credentials(ctx_, 0, cc, &in, &out), 0);
    // Three requests: krbtgt/TEST with the first TGT, krbtgt/OTHER.TEST with that one, and finally
    // the service itself.
    EXPECT_EQ(kdc_->tgs_requests.load(), 3);
    EXPECT_TRUE(riv5_principal_compare(ctx_, out->server, in.server));
    riv5_free_creds(ctx_, out);
    riv5_free_principal(ctx_, in.server);
    // An empty realm: the KDC refers to OTHER.TEST, which then issues the ticket.
    kdc_->script.tgs_referral = "OTHER.TEST";
    ASSERT_EQ(riv5_parse_name_flags(ctx_, "svc/ref.example.test", RIV5_PRINCIPAL_PARSE_NO_REALM,
                                    &in.server), 0);
    ASSERT_EQ(riv5_set_principal_realm(ctx_, in.server, ""), 0);
    ASSERT_EQ(riv5_get_credentials(ctx_, 0, cc, &in, &out), 0);
    EXPECT_EQ(std::string(out->server->realm.data, out->server->realm.length), "OTHER.TEST");
    riv5_free_creds(ctx_, out);
    // Stored under the name asked for too: the cache answers without the KDC.
    int before = kdc_->tgs_requests.load();
    ASSERT_EQ(riv5_get_credentials(ctx_, RIV5_GC_CACHED, cc, &in, &out), 0);
    EXPECT_EQ(kdc_->tgs_requests.load(), before);
    riv5_free_creds(ctx_, out);
    riv5_free_principal(ctx_, in.server);
    riv5_cc_destroy(ctx_, cc);
}

namespace {
// A global because the test passes no data pointer to the prompter; the test must reset it before
// use.
int mismatch_calls = 0;
// Answers the two prompts of a password change with "one" and "two", which never match. Anything
// other than that pair with a banner is refused with EINVAL, so an unexpected prompt ends the
// attempt with a different error.
riv5_error_code mismatching(riv5_context, void *, const char *, const char *banner, int n,
                            riv5_prompt prompts[]) {
    mismatch_calls++;
    if (n != 2 || !banner || strcmp(prompts[0].prompt, "Enter new password"))
        return EINVAL;
    strcpy(prompts[0].reply->data, "one");
    prompts[0].reply->length = 3;
    strcpy(prompts[1].reply->data, "two");
    prompts[1].reply->length = 3;
    return 0;
}
}  // namespace

// Only krbtgt requests report the expiry, so the client can still get its ticket for the change.
// The mismatch ends things before a new password is sent, and no password server is configured for
// this fixture.
TEST_F(Client, ExpiredPasswordOffersAChange) {
    kdc_->script.key_expired = true;
    riv5_creds creds{};
    mismatch_calls = 0;
    // The change is offered through the prompter; three mismatches end it.
    EXPECT_EQ(riv5_get_init_creds_password(ctx_, &creds, client_, "secret", mismatching, nullptr, 0,
                                           nullptr, nullptr), RIV5_LIBOS_BADPWDMATCH);
    EXPECT_EQ(mismatch_calls, 3);
    // Without the prompt the expiry is the answer.
    riv5_get_init_creds_opt *opt = nullptr;
    ASSERT_EQ(riv5_get_init_creds_opt_alloc(ctx_, &opt), 0);
    riv5_get_init_creds_opt_set_change_password_prompt(opt, 0);
    // The same prompter is passed, so it is the option alone that keeps it from being asked.
    EXPECT_EQ(riv5_get_init_creds_password(ctx_, &creds, client_, "secret", mismatching, nullptr, 0,
                                           nullptr, opt), RIV5KDC_ERR_KEY_EXPIRED);
    riv5_get_init_creds_opt_free(ctx_, opt);
}

TEST_F(Client, FastSupportSignalIsRecorded) {
    // Puts an empty FAST entry beside the checksum in the encrypted pa-data. The client should
    // note this in the output cache as fast_avail, even though this login itself is not armored.
    kdc_->script.offer_fast = true;
    riv5_ccache cc = nullptr;
    ASSERT_EQ(riv5_cc_resolve(ctx_, "MEMORY:signal", &cc), 0);
    riv5_creds creds{};
    ASSERT_EQ(tgt("secret", &creds, cc), 0);
    riv5_principal tgs = nullptr;
    ASSERT_EQ(riv5_parse_name(ctx_, "krbtgt/EXAMPLE.TEST@EXAMPLE.TEST", &tgs), 0);
    riv5_data v{};
    ASSERT_EQ(riv5_cc_get_config(ctx_, cc, tgs, "fast_avail", &v), 0);
    EXPECT_EQ(std::string(v.data, v.length), "yes");
    riv5_free_data_contents(ctx_, &v);
    ASSERT_EQ(riv5_cc_get_config(ctx_, cc, tgs, "pa_type", &v), 0);
    EXPECT_EQ(std::string(v.data, v.length), "2");
    riv5_free_data_contents(ctx_, &v);
    riv5_free_principal(ctx_, tgs);
    riv5_free_cred_contents(ctx_, &creds);
    riv5_cc_destroy(ctx_, cc);
}

TEST_F(Client, KeytabAndLegacyCalls) {
    std::string ktname = "FILE:" + dir_ + "/user.keytab";
    riv5_keytab kt = nullptr;
    ASSERT_EQ(riv5_kt_resolve(ctx_, ktname.c_str(), &kt), 0);
    riv5_creds creds{};
    // A keytab file that is not there: that failure, not a missing key.
    EXPECT_EQ(riv5_get_init_creds_keytab(ctx_, &creds, client_, kt, 0, nullptr, nullptr),
              ENOENT);
    riv5_data pw{0, 6, const_cast<char *>("secret")};
    riv5_data salt{0, 16, const_cast<char *>("EXAMPLE.TESTuser")};
    riv5_keytab_entry e{};
    e.principal = client_;
    e.vno = 1;
    // Same password, salt and enctype as in the Kdc constructor, so the keytab key equals
    // user_key_. e.key is owned by this test, while e.principal is borrowed from the fixture.
    ASSERT_EQ(riv5_c_string_to_key(ctx_, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &pw, &salt, &e.key), 0);
    ASSERT_EQ(riv5_kt_add_entry(ctx_, kt, &e), 0);
    ASSERT_EQ(riv5_get_init_creds_keytab(ctx_, &creds, client_, kt, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(riv5_is_tgs_principal(creds.server));
    riv5_free_cred_contents(ctx_, &creds);

    // The legacy call: any server, the caller's principals kept, stored without initialising.
    riv5_ccache cc = nullptr;
    ASSERT_EQ(riv5_cc_resolve(ctx_, "MEMORY:legacy", &cc), 0);
    ASSERT_EQ(riv5_cc_initialize(ctx_, cc, client_), 0);
    riv5_creds in{};
    ASSERT_EQ(riv5_copy_principal(ctx_, client_, &in.client), 0);
    ASSERT_EQ(riv5_parse_name(ctx_, "host/replica.example.test@EXAMPLE.TEST", &in.server), 0);
    // The end time is filled in by the caller before this call, here ten minutes ahead, and it
    // becomes the till of the request.
    riv5_timeofday(ctx_, &in.times.endtime);
    in.times.endtime += 600;
    // Both results are checked: the ticket is written into in itself, and the cache can find it
    // under the same client and server.
    ASSERT_EQ(riv5_get_in_tkt_with_keytab(ctx_, 0, nullptr, nullptr, nullptr, kt, cc, &in, nullptr), 0);
    EXPECT_GT(in.ticket.length, 0u);
    riv5_creds match{}, found{};
    match.client = client_;
    match.server = in.server;
    EXPECT_EQ(riv5_cc_retrieve_cred(ctx_, cc, 0, &match, &found), 0);
    riv5_free_cred_contents(ctx_, &found);
    riv5_kdc_rep *rep = nullptr;
    // Asking for the raw reply through the last argument is refused with EINVAL, where the same
    // call with null succeeded above.
    EXPECT_EQ(riv5_get_in_tkt_with_keytab(ctx_, 0, nullptr, nullptr, nullptr, kt, cc, &in, &rep), EINVAL);
    riv5_free_cred_contents(ctx_, &in);
    riv5_free_keyblock_contents(ctx_, &e.key);
    riv5_cc_destroy(ctx_, cc);
    riv5_kt_close(ctx_, kt);
}
