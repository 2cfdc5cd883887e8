/*
 * Builds Kerberos requests as byte strings and judges the replies, leaving the sending to the
 * caller. An AS exchange comes first: make_as_req, then check_as_rep, which can fill a Tgt. That
 * Tgt feeds make_tgs_req and check_tgs_rep until free_tgt releases it. Both reply checks run
 * through open_reply, which needs the nonce and the user or service of the matching request.
 * Principals and user keys are cached by index in the Client and share its one context, with no
 * locking.
 */
#include "kdc_msgs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <riv5int/crypto.h>

#include "bench_keys.h"

namespace bench {

namespace {

// Key usage numbers are mixed into the encryption, so data made under one does not decrypt under
// another; both ends must use the same number. The TGS reply uses 8, the usage for the session
// key, because make_tgs_req puts no subkey in the authenticator.
constexpr riv5_keyusage usage_pa_enc_ts = 1;
constexpr riv5_keyusage usage_as_rep = 3;
constexpr riv5_keyusage usage_tgs_req_cksum = 6;
constexpr riv5_keyusage usage_tgs_req_auth = 7;
constexpr riv5_keyusage usage_tgs_rep = 8;
constexpr riv5_preauthtype pa_tgs_req = 1;
constexpr riv5_preauthtype pa_enc_timestamp = 2;
// 8 * 3600 = 28800 seconds, within the 86400 the realm maker allows an entry.
constexpr riv5_timestamp ticket_life = 8 * 3600;

// Borrows the bytes of `s`: the result is valid while `s` lives unchanged and must not be freed.
// The const_cast is there because riv5_data holds a non-const pointer.
riv5_data as_data(const std::string &s)
{
    riv5_data d{};
    d.length = static_cast<unsigned int>(s.size());
    d.data = const_cast<char *>(s.data());
    return d;
}

// Copies by length, so zero bytes in the encoding survive, then frees `d` itself along with its
// data.
void take(riv5_context ctx, riv5_data *d, std::string &out)
{
    out.assign(d->data, d->length);
    riv5_free_data(ctx, d);
}

}  // namespace

Client::Client(const std::string &realm) : realm_(realm)
{
    if (riv5_init_context(&ctx_) != 0)
        throw std::runtime_error("cannot make a library context");
    // The realm serves both as the principal's realm and as its second component, giving
    // krbtgt/REALM@REALM. The nullptr ends the component list.
    if (riv5_build_principal(ctx_, &tgs_, static_cast<unsigned int>(realm.size()), realm.c_str(),
                             "krbtgt", realm.c_str(), nullptr) != 0)
        throw std::runtime_error("cannot make the krbtgt name");
}

Client::~Client()
{
    for (riv5_principal p : users_)
        riv5_free_principal(ctx_, p);
    for (riv5_principal p : services_)
        riv5_free_principal(ctx_, p);
    // Slots skipped when the vector grew hold no key. For the others this frees the key bytes, and
    // the unique_ptr later frees the struct. The context goes last since the frees above use it.
    for (auto &k : keys_)
        if (k)
            riv5_free_keyblock_contents(ctx_, k.get());
    riv5_free_principal(ctx_, tgs_);
    riv5_free_context(ctx_);
}

// Asking for user 5 first grows the cache to six slots, five of them null until needed. The Client
// owns the result, and later growth moves the slots but not the principal they point to.
riv5_principal Client::user_principal(unsigned i)
{
    if (users_.size() <= i)
        users_.resize(i + 1, nullptr);
    if (users_[i] == nullptr) {
        std::string name = user_name(i) + "@" + realm_;
        if (riv5_parse_name(ctx_, name.c_str(), &users_[i]) != 0)
            throw std::runtime_error("cannot parse " + name);
    }
    return users_[i];
}

riv5_principal Client::service_principal(unsigned i)
{
    if (services_.size() <= i)
        services_.resize(i + 1, nullptr);
    if (services_[i] == nullptr) {
        std::string name = service_name(i) + "@" + realm_;
        if (riv5_parse_name(ctx_, name.c_str(), &services_[i]) != 0)
            throw std::runtime_error("cannot parse " + name);
    }
    return services_[i];
}

// Each key sits behind a unique_ptr so that a returned pointer stays valid when the vector grows.
// A key enters the cache once its derivation has succeeded.
const riv5_keyblock *Client::user_key(unsigned i)
{
    if (keys_.size() <= i)
        keys_.resize(i + 1);
    if (!keys_[i]) {
        auto k = std::make_unique<riv5_keyblock>();
        if (known_key(ctx_, user_name(i), k.get()) != 0)
            throw std::runtime_error("cannot derive a user key");
        keys_[i] = std::move(k);
    }
    return keys_[i].get();
}

riv5_error_code Client::make_as_req(unsigned user, bool with_ts, riv5_int32 nonce,
                                    std::string &out)
{
    riv5_timestamp now = 0;
    riv5_int32 usec = 0;
    riv5_error_code ret = riv5_us_timeofday(ctx_, &now, &usec);
    if (ret != 0)
        return ret;

    riv5_pa_data pa{};
    // The library reads pre-authentication data as a null-terminated list of pointers.
    riv5_pa_data *padata[2] = {&pa, nullptr};
    riv5_data *pa_bytes = nullptr;
    if (with_ts) {
        riv5_pa_enc_ts ts{now, usec};
        riv5_data *plain = nullptr;
        ret = encode_riv5_pa_enc_ts(&ts, &plain);
        if (ret != 0)
            return ret;
        riv5_enc_data enc{};
        // The timestamp is encrypted with the user's own key, which proves to the KDC that the
        // sender knows it.
        ret = riv5int_c_encrypt_alloc(ctx_, user_key(user), usage_pa_enc_ts, plain, &enc);
        riv5_free_data(ctx_, plain);
        if (ret != 0)
            return ret;
        ret = encode_riv5_enc_data(&enc, &pa_bytes);
        riv5_free_enc_data_contents(ctx_, &enc);
        if (ret != 0)
            return ret;
        pa.pa_type = pa_enc_timestamp;
        pa.length = pa_bytes->length;
        // `pa` borrows these bytes, so `pa_bytes` must live until the whole request is encoded.
        pa.contents = reinterpret_cast<riv5_octet *>(pa_bytes->data);
    }

    // Offering this one type asks for a session key of the same type as the keys in the database.
    riv5_enctype etypes[1] = {key_enctype};
    riv5_kdc_req req{};
    req.msg_type = 10;
    req.padata = with_ts ? padata : nullptr;
    // Both names are borrowed from the Client, so `req` must not be freed as a whole.
    req.client = user_principal(user);
    req.server = tgs_;
    req.till = now + ticket_life;
    req.nonce = nonce;
    req.nktypes = 1;
    req.ktype = etypes;
    riv5_data *code = nullptr;
    ret = encode_riv5_as_req(&req, &code);
    riv5_free_data(ctx_, pa_bytes);
    if (ret != 0)
        return ret;
    take(ctx_, code, out);
    return 0;
}

// `ok` stays false even for a well-formed KRB-ERROR. `krb_error` is set when one decodes and stays
// -1 otherwise.
Outcome Client::error_outcome(const std::string &reply)
{
    Outcome o;
    riv5_data d = as_data(reply);
    riv5_error *err = nullptr;
    if (!riv5_is_krb_error(&d) || decode_riv5_error(&d, &err) != 0) {
        o.what = "undecodable";
        return o;
    }
    o.krb_error = static_cast<int>(err->error);
    o.what = "krb-error";
    riv5_free_error(ctx_, err);
    return o;
}

// On success with `rep_out` set, the caller takes over both structures, and `enc_out` must then be
// non-null too. In the other cases both are freed here and the out pointers are left untouched.
Outcome Client::open_reply(const std::string &reply, int type, const riv5_keyblock *key,
                           riv5_keyusage usage, riv5_int32 nonce, riv5_const_principal client,
                           riv5_const_principal server, riv5_kdc_rep **rep_out,
                           riv5_enc_kdc_rep_part **enc_out)
{
    Outcome o;
    riv5_data d = as_data(reply);
    riv5_kdc_rep *rep = nullptr;
    // The -1 merely stands for a message of another type. That and a failed decode both lead to
    // error_outcome, which tries the bytes as a KRB-ERROR.
    riv5_error_code ret = type == 11 ? (riv5_is_as_rep(&d) ? decode_riv5_as_rep(&d, &rep) : -1)
                                     : (riv5_is_tgs_rep(&d) ? decode_riv5_tgs_rep(&d, &rep) : -1);
    if (ret != 0)
        return error_outcome(reply);
    riv5_data plain{};
    if (riv5int_c_decrypt_alloc(ctx_, key, usage, &rep->enc_part, &plain) != 0) {
        riv5_free_kdc_rep(ctx_, rep);
        o.what = "decrypt";
        return o;
    }
    riv5_enc_kdc_rep_part *enc = nullptr;
    ret = decode_riv5_enc_kdc_rep_part(&plain, &enc);
    // The plaintext holds the session key, so it is wiped before its memory is released.
    riv5int_zap(plain.data, plain.length);
    riv5_free_data_contents(ctx_, &plain);
    if (ret != 0) {
        riv5_free_kdc_rep(ctx_, rep);
        o.what = "enc-part";
        return o;
    }
    // The first mismatch decides the tag, so a reply with a wrong nonce and a wrong client counts
    // as "nonce". The server has to match both in the encrypted part and in the ticket.
    if (enc->nonce != nonce)
        o.what = "nonce";
    else if (rep->client == nullptr || !riv5_principal_compare(ctx_, rep->client, client))
        o.what = "client";
    else if (enc->server == nullptr || !riv5_principal_compare(ctx_, enc->server, server) ||
             rep->ticket == nullptr || !riv5_principal_compare(ctx_, rep->ticket->server, server))
        o.what = "server";
    else if (enc->session == nullptr || enc->session->length == 0)
        o.what = "session-key";
    else
        o.ok = true;
    if (o.ok && rep_out != nullptr) {
        *rep_out = rep;
        *enc_out = enc;
    } else {
        riv5_free_enc_kdc_rep_part(ctx_, enc);
        riv5_free_kdc_rep(ctx_, rep);
    }
    return o;
}

Outcome Client::check_as_rep(unsigned user, riv5_int32 nonce, const std::string &reply, Tgt *tgt)
{
    riv5_kdc_rep *rep = nullptr;
    riv5_enc_kdc_rep_part *enc = nullptr;
    // Without `tgt` no reply is asked for, so open_reply frees everything and the block below is
    // skipped.
    Outcome o = open_reply(reply, 11, user_key(user), usage_as_rep, nonce, user_principal(user),
                           tgs_, tgt != nullptr ? &rep : nullptr, &enc);
    if (o.ok && tgt != nullptr) {
        tgt->user = user;
        tgt->ticket = rep->ticket;
        // The ticket now belongs to `tgt`; clearing the pointer keeps riv5_free_kdc_rep from
        // freeing it.
        rep->ticket = nullptr;
        if (riv5_copy_keyblock_contents(ctx_, enc->session, &tgt->session) != 0) {
            o.ok = false;
            o.what = "session-key";
        }
        riv5_free_enc_kdc_rep_part(ctx_, enc);
        riv5_free_kdc_rep(ctx_, rep);
    }
    return o;
}

// Works from the inside out: body, checksum, authenticator, AP-REQ, pre-authentication data,
// request. `tgt` is read but not consumed, so one ticket can serve many requests.
riv5_error_code Client::make_tgs_req(const Tgt &tgt, unsigned service, riv5_int32 nonce,
                                     std::string &out)
{
    riv5_timestamp now = 0;
    riv5_int32 usec = 0;
    riv5_error_code ret = riv5_us_timeofday(ctx_, &now, &usec);
    if (ret != 0)
        return ret;

    riv5_enctype etypes[1] = {key_enctype};
    riv5_kdc_req req{};
    req.msg_type = 12;
    req.server = service_principal(service);
    req.till = now + ticket_life;
    req.nonce = nonce;
    req.nktypes = 1;
    req.ktype = etypes;

    // The authenticator's checksum covers the request body.
    riv5_data *body = nullptr;
    // The fields of the body must be final here, as a later change would break the checksum.
    // `padata` lies outside the body and can be added afterwards.
    ret = encode_riv5_kdc_req_body(&req, &body);
    if (ret != 0)
        return ret;
    riv5_checksum cksum{};
    ret = riv5_c_make_checksum(ctx_, 0, &tgt.session, usage_tgs_req_cksum, body, &cksum);
    riv5_free_data(ctx_, body);
    if (ret != 0)
        return ret;

    riv5_authenticator auth{};
    auth.client = user_principal(tgt.user);
    auth.checksum = &cksum;
    auth.ctime = now;
    auth.cusec = usec;
    riv5_data *auth_bytes = nullptr;
    ret = encode_riv5_authenticator(&auth, &auth_bytes);
    riv5_free_checksum_contents(ctx_, &cksum);
    if (ret != 0)
        return ret;
    riv5_ap_req ap{};
    // The ticket is borrowed from `tgt`, which is why the cleanup below frees the authenticator
    // and not the whole `ap`.
    ap.ticket = tgt.ticket;
    ret = riv5int_c_encrypt_alloc(ctx_, &tgt.session, usage_tgs_req_auth, auth_bytes,
                                  &ap.authenticator);
    riv5_free_data(ctx_, auth_bytes);
    if (ret != 0)
        return ret;
    riv5_data *ap_bytes = nullptr;
    ret = encode_riv5_ap_req(&ap, &ap_bytes);
    riv5_free_enc_data_contents(ctx_, &ap.authenticator);
    if (ret != 0)
        return ret;

    riv5_pa_data pa{};
    pa.pa_type = pa_tgs_req;
    pa.length = ap_bytes->length;
    pa.contents = reinterpret_cast<riv5_octet *>(ap_bytes->data);
    riv5_pa_data *padata[2] = {&pa, nullptr};
    req.padata = padata;
    riv5_data *code = nullptr;
    ret = encode_riv5_tgs_req(&req, &code);
    riv5_free_data(ctx_, ap_bytes);
    if (ret != 0)
        return ret;
    take(ctx_, code, out);
    return 0;
}

// The tests form a chain in which each uses what the one before it decoded, and the first to fail
// gives the text. The texts are literals, so the caller frees nothing.
const char *Client::self_check_tgs_req(const Tgt &tgt, const std::string &req)
{
    riv5_data d = as_data(req);
    riv5_kdc_req *r = nullptr;
    if (!riv5_is_tgs_req(&d) || decode_riv5_tgs_req(&d, &r) != 0)
        return "undecodable TGS-REQ";
    const char *bad = nullptr;
    riv5_ap_req *ap = nullptr;
    riv5_authenticator *auth = nullptr;
    riv5_data plain{};
    riv5_data *body = nullptr;
    riv5_boolean valid = FALSE;
    if (r->padata == nullptr || r->padata[0] == nullptr || r->padata[0]->pa_type != pa_tgs_req) {
        bad = "no PA-TGS-REQ";
    } else {
        riv5_data apd{};
        apd.length = r->padata[0]->length;
        apd.data = reinterpret_cast<char *>(r->padata[0]->contents);
        if (decode_riv5_ap_req(&apd, &ap) != 0)
            bad = "undecodable AP-REQ";
        else if (ap->ticket == nullptr ||
                 ap->ticket->enc_part.ciphertext.length != tgt.ticket->enc_part.ciphertext.length)
            bad = "not the TGT";
        else if (riv5int_c_decrypt_alloc(ctx_, &tgt.session, usage_tgs_req_auth,
                                         &ap->authenticator, &plain) != 0)
            bad = "authenticator does not decrypt";
        else if (decode_riv5_authenticator(&plain, &auth) != 0)
            bad = "undecodable authenticator";
        else if (auth->client == nullptr ||
                 !riv5_principal_compare(ctx_, auth->client, user_principal(tgt.user)))
            bad = "authenticator client";
        else if (auth->checksum == nullptr || encode_riv5_kdc_req_body(r, &body) != 0 ||
                 riv5_c_verify_checksum(ctx_, &tgt.session, usage_tgs_req_cksum, body,
                                        auth->checksum, &valid) != 0 ||
                 !valid)
            bad = "body checksum";
    }
    // Reached whichever test ended the chain; what was not decoded by then is still null or zeroed
    // from its declaration.
    riv5_free_data(ctx_, body);
    riv5_free_authenticator(ctx_, auth);
    riv5_free_data_contents(ctx_, &plain);
    riv5_free_ap_req(ctx_, ap);
    riv5_free_kdc_req(ctx_, r);
    return bad;
}

Outcome Client::check_tgs_rep(const Tgt &tgt, unsigned service, riv5_int32 nonce,
                              const std::string &reply)
{
    // A TGS reply is opened with the ticket's session key, where an AS reply takes the user's key.
    // The null pointers make open_reply free the decoded reply.
    return open_reply(reply, 13, &tgt.session, usage_tgs_rep, nonce, user_principal(tgt.user),
                      service_principal(service), nullptr, nullptr);
}

// Releases what check_as_rep put in `tgt`; the struct itself stays with the caller.
void Client::free_tgt(Tgt &tgt)
{
    riv5_free_ticket(ctx_, tgt.ticket);
    tgt.ticket = nullptr;
    riv5_free_keyblock_contents(ctx_, &tgt.session);
}

}  // namespace bench
