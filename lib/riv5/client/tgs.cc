// Service tickets through the TGS: one TGS exchange, the cache-first credential fetch with
// the direct cross-realm step, user-to-user, renewal and validation.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <riv5/ap.h>
#include <riv5/ccache.h>

#include "client_int.h"
#include <riv5int/barrier.h>
#include <riv5int/time.h>

using namespace riv5::client;

namespace {

// The end time a cached ticket must reach to be handed out: at least one second left, since a
// ticket in its last second gives a GSS-API context, or a server checking it a moment later,
// no time at all.
riv5_timestamp still_valid_after(riv5_context ctx) {
    riv5_timestamp now = 0;
    riv5_timeofday(ctx, &now);
    return riv5int_ts_incr(now, 1);
}

// Gets Kerberos service tickets by presenting a ticket the client already holds. tgs_exchange does
// the round trip: it builds a request from a TgsParams, proves knowledge of the ticket's session
// key through tgs_ap_req, then decrypts and checks the reply before filling the caller's
// credentials. The entry points differ mainly in which ticket they present and how they set
// TgsParams. cached_tgt and tgt_for_realm supply that ticket, from the cache or by walking between
// realms. Creds frees what it holds, so handing its contents on means copying the struct and then
// zeroing the source, or both copies would be freed.
struct Creds {
    riv5_creds c{};
    riv5_context ctx;
    explicit Creds(riv5_context x) : ctx(x) {}
    ~Creds() { riv5_free_cred_contents(ctx, &c); }
};

// Copies the encoded bytes into out and frees der, so the caller must neither use nor free der
// afterwards. der must not be null, which is why callers test the encoder's result first.
riv5_error_code to_bytes(riv5_data *der, std::string &out) {  // takes der
    out.assign(der->data, der->length);
    riv5_free_data(nullptr, der);
    return 0;
}

// PA-TGS-REQ: an AP-REQ with the TGT whose authenticator (usage 7) carries a checksum of the
// request body (usage 6) and a fresh subkey.
riv5_error_code tgs_ap_req(riv5_context ctx, const riv5_creds &tgt, const riv5_kdc_req *req,
                           riv5_keyblock *subkey, std::string &out) {
    riv5_data *body = nullptr;
    RIV5_TRY(encode_riv5_kdc_req_body(req, &body));
    riv5_checksum cksum{};
    riv5_error_code ret = riv5_c_make_checksum(ctx, 0, &tgt.keyblock,
                                               RIV5_KEYUSAGE_TGS_REQ_AUTH_CKSUM, body, &cksum);
    riv5_free_data(ctx, body);
    RIV5_TRY(ret);
    riv5_authenticator auth{};
    auth.client = tgt.client;
    auth.checksum = &cksum;
    auth.subkey = subkey;
    ret = riv5_us_timeofday(ctx, &auth.ctime, &auth.cusec);
    riv5_data *plain = nullptr;
    if (!ret)
        ret = encode_riv5_authenticator(&auth, &plain);
    riv5_free_checksum_contents(ctx, &cksum);
    RIV5_TRY(ret);
    riv5_ap_req ap{};
    ret = riv5int_encrypt_data(ctx, &tgt.keyblock, RIV5_KEYUSAGE_TGS_REQ_AUTH, nullptr, plain,
                               &ap.authenticator);
    riv5int_free_plaintext(plain);
    free(plain);
    if (!ret)
        ret = decode_riv5_ticket(&tgt.ticket, &ap.ticket);
    riv5_data *der = nullptr;
    if (!ret)
        ret = encode_riv5_ap_req(&ap, &der);
    riv5_free_ticket(ctx, ap.ticket);
    free(ap.authenticator.ciphertext.data);
    RIV5_TRY(ret);
    return to_bytes(der, out);
}

// Inputs of one exchange. The pointers are borrowed and must stay valid until tgs_exchange
// returns. The defaults ask for an ordinary ticket; a zero or null field lets tgs_exchange choose
// the value or leave that part out.
struct TgsParams {
    riv5_flags kdc_options = 0;
    // Zero asks for the end time of the ticket being presented.
    riv5_timestamp till = 0;
    riv5_timestamp rtime = 0;
    // Zero offers the permitted types from the default list. Any other value is the sole type
    // offered, and the reply's session key must then be of that type.
    riv5_enctype enctype = 0;
    // An encoded ticket to attach to the request. It is used for user-to-user and, with
    // user_to_user left false, as the evidence ticket of riv5_get_credentials_for_proxy.
    const riv5_data *second_ticket = nullptr;
    bool user_to_user = false;  // the additional ticket's key encrypts the result
    // Adds the forwardable option when the presented ticket is forwardable. Forwarding turns this
    // off so that its caller's forwardable argument decides alone.
    bool inherit_forwardable = true;
    riv5_authdata **authdata = nullptr;
    // Service-for-user additions: pa-data after PA-TGS-REQ (given the request and its subkey),
    // the client the reply must name, and a check of the reply's pa-data.
    std::function<riv5_error_code(const riv5_kdc_req *, const riv5_keyblock &,
                                  std::vector<std::pair<riv5_preauthtype, std::string>> &)>
        extra_padata;
    // Null means that the reply must name the client of the presented ticket. The service-for-user
    // calls need another name here, because they present the service's ticket but receive one for
    // the user.
    riv5_const_principal expect_client = nullptr;
    bool any_client = false;  // an enterprise user: the KDC names the user as it knows it
    std::function<riv5_error_code(const riv5_kdc_rep *, const riv5_keyblock &)> check_reply;
};

// One TGS exchange with `tgt` for `server`.
riv5_error_code tgs_exchange(riv5_context ctx, const riv5_creds &tgt, riv5_const_principal server,
                             const TgsParams &p, riv5_creds *out) {
    memset(out, 0, sizeof(*out));
    std::unique_ptr<riv5_kdc_req, void (*)(riv5_kdc_req *)> req(
        static_cast<riv5_kdc_req *>(calloc(1, sizeof(riv5_kdc_req))),
        [](riv5_kdc_req *r) { riv5_free_kdc_req(nullptr, r); });
    if (!req)
        return ENOMEM;
    req->msg_type = RIV5_TGS_REQ;
    req->kdc_options = p.kdc_options;
    if (p.inherit_forwardable && (tgt.ticket_flags & RIV5_TKT_FLG_FORWARDABLE))
        req->kdc_options |= RIV5_KDC_OPT_FORWARDABLE;
    RIV5_TRY(riv5_copy_principal(ctx, server, &req->server));
    req->till = p.till ? p.till : tgt.times.endtime;
    req->rtime = p.rtime;
    RIV5_TRY(random_nonce(ctx, &req->nonce));
    std::vector<riv5_enctype> etypes;
    if (p.enctype) {
        etypes.push_back(p.enctype);
    } else {
        riv5_enctype *list = nullptr;
        RIV5_TRY(riv5int_get_default_tgs_enctypes(ctx, &list));
        for (riv5_enctype *e = list; e && *e; e++)
            if (riv5_is_permitted_enctype(ctx, *e))
                etypes.push_back(*e);
        riv5_free_enctypes(ctx, list);
    }
    if (etypes.empty())
        return RIV5_PROG_ETYPE_NOSUPP;
    req->nktypes = static_cast<int>(etypes.size());
    req->ktype = static_cast<riv5_enctype *>(calloc(etypes.size(), sizeof(riv5_enctype)));
    if (!req->ktype)
        return ENOMEM;
    memcpy(req->ktype, etypes.data(), etypes.size() * sizeof(riv5_enctype));
    if (p.second_ticket) {
        if (p.user_to_user)
            req->kdc_options |= RIV5_KDC_OPT_ENC_TKT_IN_SKEY;
        req->second_ticket = static_cast<riv5_ticket **>(calloc(2, sizeof(riv5_ticket *)));
        if (!req->second_ticket)
            return ENOMEM;
        RIV5_TRY(decode_riv5_ticket(p.second_ticket, &req->second_ticket[0]));
    }
    riv5_keyblock subkey{};
    RIV5_TRY(riv5_c_make_random_key(ctx, tgt.keyblock.enctype, &subkey));
    std::unique_ptr<riv5_keyblock, void (*)(riv5_keyblock *)> subkey_guard(
        &subkey, [](riv5_keyblock *k) { riv5_free_keyblock_contents(nullptr, k); });
    if (p.authdata && p.authdata[0]) {
        riv5_data *ad = nullptr;
        RIV5_TRY(encode_riv5_authdata(p.authdata, &ad));
        riv5_error_code ret = riv5int_encrypt_data(ctx, &subkey, RIV5_KEYUSAGE_TGS_REQ_AD_SUBKEY,
                                                   nullptr, ad, &req->authorization_data);
        riv5_free_data(ctx, ad);
        RIV5_TRY(ret);
    }
    std::string apreq;
    RIV5_TRY(tgs_ap_req(ctx, tgt, req.get(), &subkey, apreq));
    std::vector<std::pair<riv5_preauthtype, std::string>> padata = {{RIV5_PADATA_TGS_REQ, apreq}};
    if (p.extra_padata)
        RIV5_TRY(p.extra_padata(req.get(), subkey, padata));
    RIV5_TRY(set_padata(req.get(), padata));
    riv5_data *msg = nullptr;
    RIV5_TRY(encode_riv5_tgs_req(req.get(), &msg));

    // The KDC of the realm that issued the TGT.
    const riv5_data &tgs_realm =
        riv5_is_tgs_principal(tgt.server) ? tgt.server->data[1] : tgt.server->realm;
    riv5_data reply{};
    int primary = 0;
    riv5_error_code ret = riv5int_sendto_kdc(ctx, msg, &tgs_realm, &reply, &primary, 0, nullptr,
                                             nullptr);
    riv5_free_data(ctx, msg);
    RIV5_TRY(ret);
    std::unique_ptr<riv5_data, void (*)(riv5_data *)> reply_guard(
        &reply, [](riv5_data *d) { riv5_free_data_contents(nullptr, d); });
    if (riv5_is_krb_error(&reply)) {
        riv5_error *er = nullptr;
        RIV5_TRY(decode_riv5_error(&reply, &er));
        ret = riv5int_krberror_code(static_cast<riv5_int32>(er->error));
        set_kdc_error_message(ctx, ret, er);
        riv5_free_error(ctx, er);
        return ret;
    }
    riv5_kdc_rep *rep = nullptr;
    RIV5_TRY(decode_riv5_tgs_rep(&reply, &rep));
    std::unique_ptr<riv5_kdc_rep, KdcRepFree> rep_guard(rep);
    riv5_data plain{};
    if (riv5int_decrypt_data(ctx, &subkey, RIV5_KEYUSAGE_TGS_REP_ENCPART_SUBKEY, nullptr,
                             &rep->enc_part, &plain) &&
        riv5int_decrypt_data(ctx, &tgt.keyblock, RIV5_KEYUSAGE_TGS_REP_ENCPART_SESSKEY, nullptr,
                             &rep->enc_part, &plain))
        return RIV5KRB_AP_ERR_BAD_INTEGRITY;
    riv5_enc_kdc_rep_part *part = nullptr;
    ret = decode_riv5_enc_kdc_rep_part(&plain, &part);
    riv5int_free_plaintext(&plain);
    RIV5_TRY(ret);
    rep->enc_part2 = part;
    if (part->nonce != req->nonce || !riv5_principal_compare(ctx, part->server, rep->ticket->server) ||
        (!p.any_client &&
         !riv5_principal_compare(ctx, rep->client, p.expect_client ? p.expect_client : tgt.client)))
        return RIV5_KDCREP_MODIFIED;
    if (p.check_reply)
        RIV5_TRY(p.check_reply(rep, subkey));
    if (!(p.kdc_options & RIV5_KDC_OPT_CANONICALIZE) &&
        !riv5_realm_compare(ctx, part->server, server) && !riv5_is_tgs_principal(part->server))
        return RIV5_KDCREP_MODIFIED;
    if (!etype_requested(etypes, part->session->enctype))
        return RIV5_PROG_ETYPE_NOSUPP;
    riv5_timestamp start = part->times.starttime ? part->times.starttime : part->times.authtime;
    if (part->times.endtime <= start)
        return RIV5KDC_ERR_NEVER_VALID;
    riv5_data tkt{};
    RIV5_TRY(riv5int_asn1_find_field(&reply, 1, 5, &tkt));
    RIV5_TRY(creds_from_reply(ctx, rep, part, &tkt, out));
    if (p.second_ticket && p.user_to_user) {
        out->is_skey = 1;
        riv5_data *copy = nullptr;
        if (!riv5_copy_data(ctx, p.second_ticket, &copy)) {
            out->second_ticket = *copy;
            free(copy);
        }
    }
    return 0;
}

// A TGT of the client for `realm` from the cache, valid now.
riv5_error_code cached_tgt(riv5_context ctx, riv5_ccache cc, riv5_const_principal client,
                           const riv5_data &realm, const riv5_data &issuer, riv5_creds *out) {
    riv5_creds match{};
    match.client = const_cast<riv5_principal>(client);
    std::string r(realm.data ? realm.data : "", realm.length);
    std::string i(issuer.data ? issuer.data : "", issuer.length);
    riv5_principal tgs = nullptr;
    RIV5_TRY(riv5_build_principal_ext(ctx, &tgs, issuer.length, i.c_str(), RIV5_TGS_NAME_SIZE,
                                         RIV5_TGS_NAME, realm.length, r.c_str(), 0));
    match.server = tgs;
    match.times.endtime = still_valid_after(ctx);
    riv5_error_code ret = riv5_cc_retrieve_cred(ctx, cc, RIV5_TC_MATCH_TIMES, &match, out);
    riv5_free_principal(ctx, tgs);
    return ret;
}

// Limits how far referrals and realm walks are followed, on top of the check for repeated realms.
// In riv5_get_credentials, referrals at hops 0 to 9 are followed and one at hop 10 is an error.
constexpr int kMaxHops = 10;

// A TGT of `client` for realm `target`: cached, else obtained along the realm path from the
// local TGT, each step stored in the cache.
riv5_error_code tgt_for_realm(riv5_context ctx, riv5_ccache cc, riv5_const_principal client,
                              const riv5_data &target, riv5_flags options, riv5_creds *out) {
    const riv5_data &crealm = client->realm;
    if (!cached_tgt(ctx, cc, client, target, crealm, out))
        return 0;
    Creds cur(ctx);
    riv5_error_code ret = cached_tgt(ctx, cc, client, crealm, crealm, &cur.c);
    if (ret)
        return ret == RIV5_CC_END ? RIV5_CC_NOTFOUND : ret;
    if (target.length == crealm.length && !memcmp(target.data, crealm.data, crealm.length)) {
        *out = cur.c;
        cur.c = riv5_creds{};
        return 0;
    }
    riv5_principal *path = nullptr;
    RIV5_TRY(riv5_walk_realm_tree(ctx, &crealm, &target, &path, '.'));
    std::unique_ptr<riv5_principal, void (*)(riv5_principal *)> path_guard(
        path, [](riv5_principal *l) { riv5_free_realm_tree(nullptr, l); });
    size_t n = 0;
    while (path && path[n])
        n++;
    std::vector<std::string> seen;
    for (size_t i = 1; i < n;) {
        Creds next(ctx);
        TgsParams p;
        RIV5_TRY(tgs_exchange(ctx, cur.c, path[i], p, &next.c));
        if (!riv5_is_tgs_principal(next.c.server))
            return RIV5_KDCREP_MODIFIED;
        std::string realm(next.c.server->data[1].data, next.c.server->data[1].length);
        if (std::find(seen.begin(), seen.end(), realm) != seen.end() || seen.size() > kMaxHops)
            return RIV5_KDC_REFERRAL_LOOP;
        seen.push_back(realm);
        if (!(options & RIV5_GC_NO_STORE))
            RIV5_TRY(riv5_cc_store_cred(ctx, cc, &next.c));
        // A TGT for a nearer realm on the path is accepted; the walk goes on from it.
        size_t at = n;
        for (size_t k = i; k < n; k++)
            if (path[k]->data[1].length == realm.size() &&
                !memcmp(path[k]->data[1].data, realm.data(), realm.size()))
                at = k;
        if (at == n)
            return RIV5_KDCREP_MODIFIED;
        riv5_free_cred_contents(ctx, &cur.c);
        cur.c = next.c;
        next.c = riv5_creds{};
        i = at + 1;
    }
    *out = cur.c;
    cur.c = riv5_creds{};
    return 0;
}

}  // namespace

extern "C" {

riv5_error_code riv5_get_credentials(riv5_context ctx, riv5_flags options, riv5_ccache ccache,
                                     riv5_creds *in_creds, riv5_creds **out_creds) {
    if (!out_creds)
        return EINVAL;
    *out_creds = nullptr;
    if (!ccache || !in_creds || !in_creds->client || !in_creds->server)
        return EINVAL;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        // 1. The cache.
        riv5_creds match{};
        match.client = in_creds->client;
        match.server = in_creds->server;
        riv5_flags which = RIV5_TC_MATCH_TIMES;
        match.times.endtime = still_valid_after(ctx);
        if (in_creds->keyblock.enctype) {
            match.keyblock.enctype = in_creds->keyblock.enctype;
            which |= RIV5_TC_MATCH_KTYPE;
        }
        if (options & RIV5_GC_USER_USER) {
            match.is_skey = 1;
            match.second_ticket = in_creds->second_ticket;
            which |= RIV5_TC_MATCH_IS_SKEY | RIV5_TC_MATCH_2ND_TKT;
        }
        Creds found(ctx);
        if (!riv5_cc_retrieve_cred(ctx, ccache, which, &match, &found.c))
            return riv5_copy_creds(ctx, &found.c, out_creds);
        if (options & RIV5_GC_CACHED)
            return RIV5_CC_NOTFOUND;

        // 2. A TGT for the server's realm: cached, else along the realm path.
        const riv5_data &crealm = in_creds->client->realm;
        riv5_principal server = nullptr;
        RIV5_TRY(riv5_copy_principal(ctx, in_creds->server, &server));
        std::unique_ptr<riv5_principal_data, PrincipalFree> server_guard(server);
        bool referral_mode = server->realm.length == 0;
        if (referral_mode) {
            std::string r(crealm.data, crealm.length);
            RIV5_TRY(riv5_set_principal_realm(ctx, server, r.c_str()));
        }
        Creds tgt(ctx);
        RIV5_TRY(tgt_for_realm(ctx, ccache, in_creds->client, server->realm, options, &tgt.c));

        // 3. The ticket, following referrals (a TGT for another realm instead of the ticket).
        TgsParams p;
        p.till = in_creds->times.endtime;
        p.enctype = in_creds->keyblock.enctype;
        if (options & RIV5_GC_CANONICALIZE)
            p.kdc_options |= RIV5_KDC_OPT_CANONICALIZE;
        if (options & RIV5_GC_FORWARDABLE)
            p.kdc_options |= RIV5_KDC_OPT_FORWARDABLE;
        if (options & RIV5_GC_USER_USER) {
            if (!in_creds->second_ticket.length)
                return RIV5_NO_TKT_SUPPLIED;
            p.second_ticket = &in_creds->second_ticket;
            p.user_to_user = true;
        }
        p.authdata = in_creds->authdata;
        if (referral_mode)
            p.kdc_options |= RIV5_KDC_OPT_CANONICALIZE;
        Creds got(ctx);
        std::vector<std::string> seen;
        for (int hop = 0;; hop++) {
            riv5_creds out{};
            riv5_error_code ret = tgs_exchange(ctx, tgt.c, server, p, &out);
            if (ret == RIV5KDC_ERR_S_PRINCIPAL_UNKNOWN && referral_mode && hop > 0 &&
                server->length == 2) {
                // The referral chain ended: try the host's realm on the ordinary path.
                std::string host(server->data[1].data, server->data[1].length);
                char **realms = nullptr;
                if (!riv5_get_host_realm(ctx, host.c_str(), &realms) && realms && realms[0] &&
                    realms[0][0]) {
                    riv5_error_code r2 = riv5_set_principal_realm(ctx, server, realms[0]);
                    riv5_free_host_realm(ctx, realms);
                    RIV5_TRY(r2);
                    riv5_free_cred_contents(ctx, &tgt.c);
                    tgt.c = riv5_creds{};
                    RIV5_TRY(tgt_for_realm(ctx, ccache, in_creds->client, server->realm,
                                              options, &tgt.c));
                    referral_mode = false;
                    continue;
                }
                riv5_free_host_realm(ctx, realms);
            }
            RIV5_TRY(ret);
            bool referral = riv5_is_tgs_principal(out.server) && !riv5_is_tgs_principal(server) &&
                            !(out.server->data[1].length == out.server->realm.length &&
                              !memcmp(out.server->data[1].data, out.server->realm.data,
                                      out.server->realm.length));
            if (!referral) {
                got.c = out;
                break;
            }
            std::string next(out.server->data[1].data, out.server->data[1].length);
            if (hop >= kMaxHops || std::find(seen.begin(), seen.end(), next) != seen.end()) {
                riv5_free_cred_contents(ctx, &out);
                return RIV5_KDC_REFERRAL_LOOP;
            }
            seen.push_back(next);
            if (!(options & RIV5_GC_NO_STORE))
                riv5_cc_store_cred(ctx, ccache, &out);
            riv5_free_cred_contents(ctx, &tgt.c);
            tgt.c = out;
            RIV5_TRY(riv5_set_principal_realm(ctx, server, next.c_str()));
        }
        if (!(options & RIV5_GC_NO_STORE)) {
            RIV5_TRY(riv5_cc_store_cred(ctx, ccache, &got.c));
            if (!riv5_principal_compare(ctx, got.c.server, in_creds->server)) {
                // Also under the name asked for.
                riv5_creds alias{};
                RIV5_TRY(riv5int_copy_creds_contents(ctx, &got.c, &alias));
                riv5_free_principal(ctx, alias.server);
                riv5_error_code ret = riv5_copy_principal(ctx, in_creds->server, &alias.server);
                if (!ret)
                    ret = riv5_cc_store_cred(ctx, ccache, &alias);
                riv5_free_cred_contents(ctx, &alias);
                RIV5_TRY(ret);
            }
        }
        return riv5_copy_creds(ctx, &got.c, out_creds);
    });
}

// The service's own TGT for its realm from the cache.
static riv5_error_code service_tgt(riv5_context ctx, riv5_ccache ccache, riv5_creds *out,
                                   riv5_principal *self) {
    RIV5_TRY(riv5_cc_get_principal(ctx, ccache, self));
    riv5_error_code ret = cached_tgt(ctx, ccache, *self, (*self)->realm, (*self)->realm, out);
    if (ret) {
        riv5_free_principal(ctx, *self);
        *self = nullptr;
    }
    return ret == RIV5_CC_END ? RIV5_CC_NOTFOUND : ret;
}

// Passes an encoder's error through, or converts its output. Callers run the encoder in a
// statement of its own because, inside one call, der could be read before the encoder had set it.
static riv5_error_code encode_bytes(riv5_error_code ret, riv5_data *der, std::string &out) {
    if (ret)
        return ret;
    return to_bytes(der, out);
}

riv5_error_code riv5_get_credentials_for_user(riv5_context ctx, riv5_flags options,
                                              riv5_ccache ccache, riv5_creds *in_creds,
                                              riv5_data *subject_cert, riv5_creds **out_creds) {
    if (!out_creds)
        return EINVAL;
    *out_creds = nullptr;
    if (subject_cert || !ccache || !in_creds || !in_creds->client || !in_creds->server)
        return EINVAL;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        Creds tgt(ctx);
        riv5_principal self = nullptr;
        RIV5_TRY(service_tgt(ctx, ccache, &tgt.c, &self));
        std::unique_ptr<riv5_principal_data, PrincipalFree> self_guard(self);
        riv5_const_principal user = in_creds->client;
        std::string sent_userid, sent_cksum;
        TgsParams p;
        if (options & RIV5_GC_CANONICALIZE)
            p.kdc_options |= RIV5_KDC_OPT_CANONICALIZE;
        p.expect_client = user->type == RIV5_NT_ENTERPRISE_PRINCIPAL ? nullptr : user;
        p.any_client = user->type == RIV5_NT_ENTERPRISE_PRINCIPAL;
        p.extra_padata = [&](const riv5_kdc_req *req, const riv5_keyblock &subkey,
                             std::vector<std::pair<riv5_preauthtype, std::string>> &pa) {
            // PA-FOR-USER: HMAC-MD5 under the TGT session key, usage 17.
            riv5_data pkg{0, 8, const_cast<char *>("Kerberos")};
            riv5_data bytes{};
            RIV5_TRY(riv5int_s4u_for_user_bytes(user, &pkg, &bytes));
            riv5_pa_for_user fu{};
            fu.user = const_cast<riv5_principal>(user);
            fu.auth_package = pkg;
            riv5_error_code ret = riv5_c_make_checksum(ctx, CKSUMTYPE_HMAC_MD5_ARCFOUR, &tgt.c.keyblock,
                                                       RIV5_KEYUSAGE_APP_DATA_CKSUM, &bytes, &fu.cksum);
            riv5_free_data_contents(ctx, &bytes);
            RIV5_TRY(ret);
            riv5_data *der = nullptr;
            std::string s1;
            ret = encode_riv5_pa_for_user(&fu, &der);
            ret = encode_bytes(ret, der, s1);
            riv5_free_checksum_contents(ctx, &fu.cksum);
            RIV5_TRY(ret);
            pa.emplace_back(RIV5_PADATA_FOR_USER, s1);
            // PA-S4U-X509-USER: the user id with the request nonce, keyed with the subkey.
            riv5_pa_s4u_x509_user xu{};
            xu.user_id.nonce = req->nonce;
            xu.user_id.user = const_cast<riv5_principal>(user);
            xu.user_id.options = RIV5_S4U_OPTS_USE_REPLY_KEY_USAGE;
            riv5_data *uid = nullptr;
            RIV5_TRY(encode_riv5_s4u_userid(&xu.user_id, &uid));
            ret = riv5_c_make_checksum(ctx, 0, &subkey, RIV5_KEYUSAGE_PA_S4U_X509_USER_REQUEST, uid,
                                       &xu.cksum);
            sent_userid.assign(uid->data, uid->length);
            if (!ret)
                sent_cksum.assign(reinterpret_cast<char *>(xu.cksum.contents), xu.cksum.length);
            riv5_free_data(ctx, uid);
            RIV5_TRY(ret);
            std::string s2;
            ret = encode_riv5_pa_s4u_x509_user(&xu, &der);
            ret = encode_bytes(ret, der, s2);
            riv5_free_checksum_contents(ctx, &xu.cksum);
            RIV5_TRY(ret);
            pa.emplace_back(RIV5_PADATA_S4U_X509_USER, s2);
            return 0;
        };
        p.check_reply = [&](const riv5_kdc_rep *rep, const riv5_keyblock &subkey) -> riv5_error_code {
            std::string reply_cksum;
            for (size_t i = 0; rep->padata && rep->padata[i]; i++) {
                const riv5_pa_data *pa = rep->padata[i];
                if (pa->pa_type != RIV5_PADATA_S4U_X509_USER)
                    continue;
                riv5_data d{0, pa->length, reinterpret_cast<char *>(pa->contents)};
                riv5_pa_s4u_x509_user *xu = nullptr;
                if (decode_riv5_pa_s4u_x509_user(&d, &xu))
                    return RIV5_KDCREP_MODIFIED;
                riv5_data uid{};
                riv5_boolean valid = 0;
                riv5_error_code ret = riv5int_asn1_find_field(&d, 1, 0, &uid);
                bool same = !ret && uid.length == sent_userid.size() &&
                            !memcmp(uid.data, sent_userid.data(), uid.length);
                if (same && riv5_c_is_keyed_cksum(xu->cksum.checksum_type))
                    ret = riv5_c_verify_checksum(ctx, &subkey, RIV5_KEYUSAGE_PA_S4U_X509_USER_REPLY,
                                                 &uid, &xu->cksum, &valid);
                reply_cksum.assign(reinterpret_cast<char *>(xu->cksum.contents), xu->cksum.length);
                riv5_free_pa_s4u_x509_user(ctx, xu);
                if (!same || ret || !valid)
                    return RIV5_KDCREP_MODIFIED;
            }
            // In the encrypted pa-data, 130 binds both checksums: request's then reply's.
            const riv5_enc_kdc_rep_part *part = rep->enc_part2;
            for (size_t i = 0; part && part->enc_padata && part->enc_padata[i]; i++) {
                const riv5_pa_data *pa = part->enc_padata[i];
                if (pa->pa_type != RIV5_PADATA_S4U_X509_USER)
                    continue;
                std::string want = sent_cksum + reply_cksum;
                if (pa->length != want.size() || memcmp(pa->contents, want.data(), want.size()))
                    return RIV5_KDCREP_MODIFIED;
            }
            return 0;
        };
        Creds got(ctx);
        riv5_error_code ret = tgs_exchange(ctx, tgt.c, in_creds->server, p, &got.c);
        if (ret == RIV5_KDCREP_MODIFIED && !riv5_realm_compare(ctx, user, in_creds->server))
            ret = RIV5KDC_ERR_C_PRINCIPAL_UNKNOWN;  // users of other realms are not reached
        RIV5_TRY(ret);
        if (!(options & RIV5_GC_NO_STORE))
            RIV5_TRY(riv5_cc_store_cred(ctx, ccache, &got.c));
        return riv5_copy_creds(ctx, &got.c, out_creds);
    });
}

riv5_error_code riv5_get_credentials_for_proxy(riv5_context ctx, riv5_flags options,
                                               riv5_ccache ccache, riv5_creds *in_creds,
                                               riv5_ticket *evidence_tkt,
                                               riv5_creds **out_creds) {
    if (!out_creds)
        return EINVAL;
    *out_creds = nullptr;
    if (!ccache || !in_creds || !in_creds->client || !in_creds->server || !evidence_tkt)
        return EINVAL;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        Creds tgt(ctx);
        riv5_principal self = nullptr;
        RIV5_TRY(service_tgt(ctx, ccache, &tgt.c, &self));
        std::unique_ptr<riv5_principal_data, PrincipalFree> self_guard(self);
        riv5_data *evidence = nullptr;
        RIV5_TRY(encode_riv5_ticket(evidence_tkt, &evidence));
        std::unique_ptr<riv5_data, void (*)(riv5_data *)> ev_guard(
            evidence, [](riv5_data *d) { riv5_free_data(nullptr, d); });
        TgsParams p;
        p.kdc_options = RIV5_KDC_OPT_CNAME_IN_ADDL_TKT | RIV5_KDC_OPT_FORWARDABLE;
        if (options & RIV5_GC_CANONICALIZE)
            p.kdc_options |= RIV5_KDC_OPT_CANONICALIZE;
        p.second_ticket = evidence;
        p.expect_client = in_creds->client;
        Creds got(ctx);
        RIV5_TRY(tgs_exchange(ctx, tgt.c, in_creds->server, p, &got.c));
        if (!(options & RIV5_GC_NO_STORE))
            RIV5_TRY(riv5_cc_store_cred(ctx, ccache, &got.c));
        return riv5_copy_creds(ctx, &got.c, out_creds);
    });
}

riv5_error_code riv5_fwd_tgt_creds(riv5_context ctx, riv5_auth_context ac, const char *,
                                   riv5_principal client, riv5_principal, riv5_ccache cc,
                                   int forwardable, riv5_data *outbuf) {
    if (!outbuf || !ac || !cc)
        return EINVAL;
    outbuf->length = 0;
    outbuf->data = nullptr;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        riv5_principal me = nullptr;
        if (client)
            RIV5_TRY(riv5_copy_principal(ctx, client, &me));
        else
            RIV5_TRY(riv5_cc_get_principal(ctx, cc, &me));
        std::unique_ptr<riv5_principal_data, PrincipalFree> me_guard(me);
        Creds tgt(ctx);
        riv5_error_code ret = cached_tgt(ctx, cc, me, me->realm, me->realm, &tgt.c);
        RIV5_TRY(ret == RIV5_CC_END ? RIV5_CC_NOTFOUND : ret);
        TgsParams p;
        p.inherit_forwardable = false;
        p.kdc_options = RIV5_KDC_OPT_FORWARDED | (forwardable ? RIV5_KDC_OPT_FORWARDABLE : 0);
        Creds fwd(ctx);
        RIV5_TRY(tgs_exchange(ctx, tgt.c, tgt.c.server, p, &fwd.c));
        riv5_data *der = nullptr;
        RIV5_TRY(riv5_mk_1cred(ctx, ac, &fwd.c, &der, nullptr));
        *outbuf = *der;
        free(der);
        return 0;
    });
}

static riv5_error_code renew_or_validate(riv5_context ctx, riv5_creds *creds,
                                         riv5_principal client, riv5_ccache ccache,
                                         const char *service, bool renew) {
    if (!creds || !client || !ccache)
        return EINVAL;
    memset(creds, 0, sizeof(*creds));
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        riv5_principal server = nullptr;
        RIV5_TRY(service_principal(ctx, client, service, &server));
        std::unique_ptr<riv5_principal_data, PrincipalFree> guard(server);
        riv5_creds match{};
        match.client = client;
        match.server = server;
        Creds old(ctx);
        riv5_error_code ret = riv5_cc_retrieve_cred(ctx, ccache, 0, &match, &old.c);
        if (ret)
            return ret == RIV5_CC_END ? RIV5_CC_NOTFOUND : ret;
        TgsParams p;
        p.kdc_options = renew ? RIV5_KDC_OPT_RENEW : RIV5_KDC_OPT_VALIDATE;
        p.till = renew ? old.c.times.renew_till : old.c.times.endtime;
        // A renewable ticket asks to stay renewable until the same renew-till.
        if (old.c.ticket_flags & RIV5_TKT_FLG_RENEWABLE) {
            p.kdc_options |= RIV5_KDC_OPT_RENEWABLE;
            p.rtime = old.c.times.renew_till;
        }
        // The ticket presents itself: the TGS request goes out with it as the "TGT".
        return tgs_exchange(ctx, old.c, old.c.server, p, creds);
    });
}

riv5_error_code riv5_get_renewed_creds(riv5_context ctx, riv5_creds *creds, riv5_principal client,
                                       riv5_ccache ccache, const char *in_tkt_service) {
    return renew_or_validate(ctx, creds, client, ccache, in_tkt_service, true);
}

riv5_error_code riv5_get_validated_creds(riv5_context ctx, riv5_creds *creds,
                                         riv5_principal client, riv5_ccache ccache,
                                         const char *in_tkt_service) {
    return renew_or_validate(ctx, creds, client, ccache, in_tkt_service, false);
}

}  // extern "C"
