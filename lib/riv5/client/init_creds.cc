// Initial credentials: the AS exchange with encrypted-timestamp pre-authentication, the reply
// checks, and storing the result.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client_int.h"
#include "fast_int.h"
#include <riv5int/barrier.h>

using namespace riv5::client;

namespace {

// Limits the requests sent by one call of rounds(), and also the number of attempts up to which
// run() starts over after a password change.
constexpr int kMaxRounds = 10;
// A KDC could pass the client from realm to realm without end; run() gives up at the eleventh
// referral.
constexpr int kMaxReferrals = 10;

// Where the long-term key comes from. use_password selects the path, and the members of the other
// path are then not used. The keytab and the prompter data are borrowed, so they must stay valid
// for the whole exchange.
struct KeySource {
    // Password path.
    bool use_password = false;
    std::string password;
    // Kept apart from the string, because an empty password is still a given password and must not
    // cause a prompt.
    bool have_password = false;
    riv5_prompter_fct prompter = nullptr;
    void *prompter_data = nullptr;
    // Keytab path.
    riv5_keytab keytab = nullptr;
};

// Salt and string-to-key parameters chosen from a KDC's hints.
struct Hint {
    riv5_enctype etype = 0;
    std::string salt;
    // Separates an empty salt sent by the KDC from no salt at all. In the second case get_key
    // derives the default salt from the client name.
    bool have_salt = false;
    std::string params;
};

// State of one request for initial credentials. run() prepares the server name and the armor, then
// makes attempts: build_request fills req_, and rounds() alternates send() with handle_error()
// until a reply or a final error arrives. handle_reply() checks the reply against req_, etypes_
// and sent_, so these three must stay unchanged between sending and checking. A password change, a
// client referral or a turn to the primary KDCs starts a new attempt on the same object, which
// keeps the password and the armor ticket.
class InitCreds {
public:
    InitCreds(riv5_context ctx, riv5_get_init_creds_opt *opt, KeySource src)
        : ctx_(ctx), opt_(opt), src_(std::move(src)) {}
    // Runs on every way out of run(), also the early returns, so those need no cleanup for the
    // members. The password is wiped while the string still owns its buffer.
    ~InitCreds() {
        riv5_free_keyblock_contents(ctx_, &key_);
        riv5int_zap(src_.password.data(), src_.password.size());
        riv5_free_kdc_req(ctx_, req_);
        riv5_free_creds(ctx_, armor_);
        riv5_free_keyblock(ctx_, armor_key_);
        riv5_free_data_contents(ctx_, &sent_);
    }

    riv5_error_code run(riv5_creds *creds, riv5_principal client, riv5_deltat start_time,
                        const char *service, riv5_flags legacy_options, bool legacy,
                        riv5_const_principal legacy_server, riv5_address *const *legacy_addrs,
                        const riv5_enctype *legacy_ktypes, const riv5_ticket_times *legacy_times);

private:
    riv5_error_code build_request(riv5_const_principal client, riv5_const_principal server,
                                  riv5_deltat start_time, riv5_flags legacy_options, bool legacy,
                                  riv5_address *const *legacy_addrs,
                                  const riv5_enctype *legacy_ktypes,
                                  const riv5_ticket_times *legacy_times);
    riv5_error_code request_enctypes(riv5_const_principal client, const riv5_enctype *given,
                                     std::vector<riv5_enctype> &out);
    riv5_error_code get_key(const Hint &h);
    riv5_error_code read_password();
    riv5_error_code handle_error(riv5_error *er, bool &retry);
    riv5_error_code handle_reply(const riv5_data &reply, riv5_creds *creds);
    riv5_error_code hints_from(riv5_pa_data **pa, riv5_enctype only, Hint &h);
    riv5_error_code add_enc_ts();
    riv5_error_code send(riv5_data &reply);
    riv5_error_code setup_fast(riv5_const_principal client);
    riv5_error_code rounds(riv5_creds *creds);
    riv5_error_code change_expired_password();
    riv5_error_code add_enc_challenge();
    riv5_error_code check_kdc_challenge(riv5_pa_data **pa);

    riv5_context ctx_;
    // Null on the legacy path, so each use tests it first.
    riv5_get_init_creds_opt *opt_;
    KeySource src_;
    riv5_kdc_req *req_ = nullptr;
    // The enctypes sent in the request, in order of preference. handle_reply refuses a reply or
    // session key of another enctype.
    std::vector<riv5_enctype> etypes_;
    riv5_keyblock key_{};
    // Cleared when key_ no longer fits the principal or password, after a referral or a password
    // change. handle_reply then derives the key again.
    bool have_key_ = false;
    // True once this attempt has prepared pre-authentication data. A PREAUTH_FAILED after that
    // means that the KDC rejected the key, not that it lacks data.
    bool sent_preauth_ = false;
    bool skew_retried_ = false;
    riv5_data sent_{};  // the exact bytes of the last AS-REQ
    // The end and renewal times asked for, kept as upper bounds for the reply.
    riv5_timestamp req_till_ = 0, req_rtime_ = 0;
    // Passed by address to riv5int_sendto_kdc on each send. run() sets it to 1 to ask the primary
    // KDCs, and a nonzero value there also rules out that second try.
    int use_primary_ = 0;
    // The mechanism used in this attempt, 0 for none. send() looks at it to build a new encrypted
    // challenge each round, handle_reply() to demand the KDC's own challenge, and run() to record
    // it in the output cache.
    riv5_preauthtype pa_used_ = 0;
    // FAST: the armor TGT, the key of the current armor, the KDC's cookie.
    riv5_creds *armor_ = nullptr;
    // Replaced on every send, so it can open just the answer to the latest request.
    riv5_keyblock *armor_key_ = nullptr;
    std::string cookie_;
    std::string referral_;  // the realm a WRONG_REALM answer names
    bool fast_offered_ = false;  // the encrypted pa-data held PA-FX-FAST (RFC 6806)
};

// Internal results (never returned to callers): a client referral to referral_; a changed
// password after KEY_EXP.
constexpr riv5_error_code kReferral = -1;
constexpr riv5_error_code kPasswordChanged = -2;

// Asks at most once per object: the answer is kept for later enctypes, salts and attempts. The
// prompt appears when a key is first needed, which is after the KDC has answered, so an unknown
// client is refused without a prompt.
riv5_error_code InitCreds::read_password() {
    if (src_.have_password)
        return 0;
    if (!src_.prompter)
        return RIV5_LIBOS_CANTREADPWD;
    std::string name;
    riv5_error_code ret = unparse(ctx_, req_->client, name);
    if (ret)
        return ret;
    std::string text = "Password for " + name;
    std::vector<char> buf(1024);
    // The length is the buffer's capacity when the prompter is called, and is read back afterwards
    // as the length of the answer.
    riv5_data reply{0, static_cast<unsigned int>(buf.size()), buf.data()};
    riv5_prompt prompt{text.data(), 1, &reply};
    riv5_prompt_type type = RIV5_PROMPT_TYPE_PASSWORD;
    set_prompt_types(ctx_, &type);
    ret = src_.prompter(ctx_, src_.prompter_data, nullptr, nullptr, 1, &prompt);
    // Reset before the result is looked at, because the pointer refers to the local variable type.
    set_prompt_types(ctx_, nullptr);
    if (!ret) {
        src_.password.assign(reply.data, reply.length);
        src_.have_password = true;
    }
    // The buffer is wiped after a failed prompt too, since part of a password may have been typed.
    riv5int_zap(buf.data(), buf.size());
    return ret;
}

// Derives key_ for the enctype, salt and parameters of the hint, or fetches it from the keytab.
// The old key is dropped first, and have_key_ becomes true only at the end, so a failure cannot
// leave a key of an earlier enctype in use.
riv5_error_code InitCreds::get_key(const Hint &h) {
    riv5_free_keyblock_contents(ctx_, &key_);
    key_ = riv5_keyblock{};
    have_key_ = false;
    if (src_.use_password) {
        RIV5_TRY(read_password());
        riv5_data pw{0, static_cast<unsigned int>(src_.password.size()), src_.password.data()};
        riv5_data salt{};
        bool own_salt = false;
        if (h.have_salt) {
            salt.length = static_cast<unsigned int>(h.salt.size());
            salt.data = const_cast<char *>(h.salt.data());
        } else {
            // The default salt is built from the realm and name in the request, so it follows
            // req_->client after a referral. It is allocated here, unlike the hint's salt, and
            // own_salt records that it must be freed.
            RIV5_TRY(riv5_principal2salt(ctx_, req_->client, &salt));
            own_salt = true;
        }
        riv5_data params{0, static_cast<unsigned int>(h.params.size()),
                         const_cast<char *>(h.params.data())};
        riv5_error_code ret = riv5_c_string_to_key_with_params(
            ctx_, h.etype, &pw, &salt, h.params.empty() ? nullptr : &params, &key_);
        if (own_salt)
            riv5_free_data_contents(ctx_, &salt);
        RIV5_TRY(ret);
    } else {
        riv5_keytab_entry e{};
        riv5_error_code ret = riv5_kt_get_entry(ctx_, src_.keytab, req_->client, 0, h.etype, &e);
        if (ret)
            return ret;
        // The entry is released right away, so key_ needs its own copy.
        ret = riv5_copy_keyblock_contents(ctx_, &e.key, &key_);
        riv5_kt_free_entry(ctx_, &e);
        RIV5_TRY(ret);
    }
    have_key_ = true;
    return 0;
}

// Chooses the preference list from the caller's zero-terminated array, else the options object,
// else the configured defaults, and drops what is not permitted. For a keytab it also drops
// enctypes without a key there; otherwise the KDC could choose one that the client cannot decrypt.
// Success means that out has at least one entry.
riv5_error_code InitCreds::request_enctypes(riv5_const_principal client,
                                            const riv5_enctype *given,
                                            std::vector<riv5_enctype> &out) {
    out.clear();
    std::vector<riv5_enctype> pref;
    if (given) {
        for (const riv5_enctype *e = given; *e; e++)
            pref.push_back(*e);
    } else if (opt_ && !opt_->etypes.empty()) {
        pref = opt_->etypes;
    } else {
        riv5_enctype *list = nullptr;
        RIV5_TRY(riv5int_get_default_tkt_enctypes(ctx_, &list));
        for (riv5_enctype *e = list; e && *e; e++)
            pref.push_back(*e);
        riv5_free_enctypes(ctx_, list);
    }
    // A keytab that cannot be read at all (a missing file) is that failure, not a keytab
    // without a matching key.
    riv5_error_code kt_failure = 0;
    for (riv5_enctype e : pref) {
        if (!riv5_is_permitted_enctype(ctx_, e))
            continue;
        if (!src_.use_password) {
            // Only the enctypes the keytab holds for the client.
            riv5_keytab_entry entry{};
            riv5_error_code r = riv5_kt_get_entry(ctx_, src_.keytab, client, 0, e, &entry);
            if (r != 0) {
                // The two "not found" codes are normal for an enctype that the keytab does not
                // hold. The first failure of another kind is remembered, and it counts only if no
                // enctype is left at the end.
                if (r != RIV5_KT_NOTFOUND && r != RIV5_KT_KVNONOTFOUND && kt_failure == 0)
                    kt_failure = r;
                continue;
            }
            riv5_kt_free_entry(ctx_, &entry);
        }
        out.push_back(e);
    }
    if (out.empty()) {
        if (!src_.use_password && kt_failure != 0) {
            char name[1024] = "";
            (void)riv5_kt_get_name(ctx_, src_.keytab, name, sizeof(name));
            // The text is copied before the new message is set, since the new one is built from it
            // and replaces what the context holds.
            const char *msg = riv5_get_error_message(ctx_, kt_failure);
            std::string text = msg != nullptr ? msg : "";
            riv5_free_error_message(ctx_, msg);
            riv5_set_error_message(ctx_, kt_failure, "Keytab %s: %s", name, text.c_str());
            return kt_failure;
        }
        if (!src_.use_password) {
            std::string name;
            unparse(ctx_, client, name);
            riv5_set_error_message(ctx_, RIV5_KT_NOTFOUND,
                                   "No key for %s in the keytab matches a permitted encryption "
                                   "type",
                                   name.c_str());
            return RIV5_KT_NOTFOUND;
        }
        return RIV5_PROG_ETYPE_NOSUPP;
    }
    return 0;
}

// Builds a new request for every attempt, with a new nonce and times based on the current clock.
// The legacy path takes options and times as the caller gave them; the other path uses the options
// object first and the libdefaults of the client's realm second. After a failure req_ may be
// partly filled, and the destructor or the next attempt frees it.
riv5_error_code InitCreds::build_request(riv5_const_principal client, riv5_const_principal server,
                                         riv5_deltat start_time, riv5_flags legacy_options,
                                         bool legacy, riv5_address *const *legacy_addrs,
                                         const riv5_enctype *legacy_ktypes,
                                         const riv5_ticket_times *legacy_times) {
    riv5_free_kdc_req(ctx_, req_);
    req_ = static_cast<riv5_kdc_req *>(calloc(1, sizeof(riv5_kdc_req)));
    if (!req_)
        return ENOMEM;
    req_->msg_type = RIV5_AS_REQ;
    RIV5_TRY(riv5_copy_principal(ctx_, client, &req_->client));
    RIV5_TRY(riv5_copy_principal(ctx_, server, &req_->server));
    riv5_timestamp now = 0;
    RIV5_TRY(riv5_timeofday(ctx_, &now));
    const riv5_data *realm = &client->realm;
    if (legacy) {
        req_->kdc_options = legacy_options;
        if (legacy_times->starttime)
            req_->from = legacy_times->starttime;
        req_->till = legacy_times->endtime;
        if (legacy_options & RIV5_KDC_OPT_RENEWABLE)
            req_->rtime = legacy_times->renew_till;
        if (legacy_addrs && legacy_addrs[0])
            RIV5_TRY(riv5_copy_addresses(ctx_, legacy_addrs, &req_->addresses));
    } else {
        riv5_timestamp start = now;
        // A postdated ticket: lifetimes count from the later start, not from now. With a start in
        // 3600 seconds and a life of 86400, the end time is now + 90000.
        if (start_time > 0) {
            start = sat_add(now, start_time);
            req_->from = start;
            req_->kdc_options |= RIV5_KDC_OPT_POSTDATED | RIV5_KDC_OPT_ALLOW_POSTDATE;
        }
        // One day, used if neither the options nor the configuration name a lifetime.
        riv5_deltat life = 86400;
        riv5_deltat renew = 0;
        int flag = 0;
        if (opt_ && opt_->set_life)
            life = opt_->tkt_life;
        else
            libdefault_deltat(ctx_, realm, "ticket_lifetime", &life);
        if (opt_ && opt_->set_renew)
            renew = opt_->renew_life;
        else
            libdefault_deltat(ctx_, realm, "renew_lifetime", &renew);
        req_->till = sat_add(start, life);
        // A renewal time is sent only with the RENEWABLE option. If it is zero here, req_rtime_ is
        // zero as well, and the reply's renewal time has no limit to meet.
        if (renew > 0) {
            req_->kdc_options |= RIV5_KDC_OPT_RENEWABLE;
            req_->rtime = sat_add(start, renew);
        }
        flag = 0;
        // An explicit choice in the options wins, even when it is false. Otherwise the flag counts
        // if the lookup succeeds and yields true. flag is reset before each lookup so that no
        // earlier result carries over.
        if (opt_ && opt_->set_forwardable ? opt_->forwardable
                                          : (!riv5int_libdefault_boolean(ctx_, realm, "forwardable", &flag) && flag))
            req_->kdc_options |= RIV5_KDC_OPT_FORWARDABLE;
        flag = 0;
        if (opt_ && opt_->set_proxiable ? opt_->proxiable
                                        : (!riv5int_libdefault_boolean(ctx_, realm, "proxiable", &flag) && flag))
            req_->kdc_options |= RIV5_KDC_OPT_PROXIABLE;
        flag = 0;
        if (opt_ && opt_->set_canonicalize ? opt_->canonicalize
                                           : (!riv5int_libdefault_boolean(ctx_, realm, "canonicalize", &flag) && flag))
            req_->kdc_options |= RIV5_KDC_OPT_CANONICALIZE;
        if (opt_ && opt_->anonymous)
            req_->kdc_options |= RIV5_KDC_OPT_REQUEST_ANONYMOUS;
        // An address list that was set but is empty means a ticket without addresses, so the
        // configuration is not asked.
        if (opt_ && opt_->set_addresses) {
            if (opt_->addresses && opt_->addresses[0])
                RIV5_TRY(riv5_copy_addresses(ctx_, opt_->addresses, &req_->addresses));
        } else {
            // The default is 1, no addresses. Local addresses go into the request only if the
            // configuration turns noaddresses off.
            flag = 1;
            if (!riv5int_libdefault_boolean(ctx_, realm, "noaddresses", &flag) && !flag)
                RIV5_TRY(riv5_os_localaddr(ctx_, &req_->addresses));
        }
    }
    req_till_ = req_->till;
    req_rtime_ = req_->rtime;
    RIV5_TRY(request_enctypes(client, legacy_ktypes, etypes_));
    req_->nktypes = static_cast<int>(etypes_.size());
    // The count cannot be zero, because request_enctypes fails on an empty list, so a null result
    // here means that memory ran out.
    req_->ktype = static_cast<riv5_enctype *>(calloc(etypes_.size(), sizeof(riv5_enctype)));
    if (!req_->ktype)
        return ENOMEM;
    memcpy(req_->ktype, etypes_.data(), etypes_.size() * sizeof(riv5_enctype));
    RIV5_TRY(random_nonce(ctx_, &req_->nonce));
    // Ask for the encrypted pa-data checksum of the request (RFC 6806), unless armored.
    if (armor_)
        return set_padata(req_, {});
    return set_padata(req_, {{RIV5_PADATA_REQ_ENC_PA_REP, {}}});
}

// Picks enctype, salt and parameters from the KDC's pa-data. With only set, the entry must have
// that enctype; with 0, the first entry whose enctype was requested is taken, so the KDC's order
// decides. If nothing fits, the enctype is only or the first one requested, and the salt stays
// open for the default. A list that does not decode is passed over.
riv5_error_code InitCreds::hints_from(riv5_pa_data **pa, riv5_enctype only, Hint &h) {
    h = Hint();
    bool found = false;
    for (size_t i = 0; pa && pa[i] && !found; i++) {
        if (pa[i]->pa_type != RIV5_PADATA_ETYPE_INFO2 && pa[i]->pa_type != RIV5_PADATA_ETYPE_INFO)
            continue;
        riv5_data d{0, pa[i]->length, reinterpret_cast<char *>(pa[i]->contents)};
        riv5_etype_info_entry **list = nullptr;
        bool v2 = pa[i]->pa_type == RIV5_PADATA_ETYPE_INFO2;
        if ((v2 ? decode_riv5_etype_info2(&d, &list) : decode_riv5_etype_info(&d, &list)))
            continue;
        for (size_t k = 0; list && list[k] && !found; k++) {
            riv5_etype_info_entry *en = list[k];
            bool wanted = only ? en->etype == only
                               : std::find(etypes_.begin(), etypes_.end(), en->etype) != etypes_.end();
            if (!wanted)
                continue;
            h.etype = en->etype;
            // The special length marks an entry without a salt, while a length of 0 is a salt that
            // is empty. Taking one for the other would give a wrong key from a correct password.
            if (en->length != RIV5_ETYPE_NO_SALT) {
                h.salt.assign(reinterpret_cast<char *>(en->salt), en->length);
                h.have_salt = true;
            }
            h.params.assign(en->s2kparams.data ? en->s2kparams.data : "", en->s2kparams.length);
            found = true;
        }
        riv5_free_etype_info(ctx_, list);
    }
    // A PW-SALT entry is applied last, so its salt replaces one from the enctype list.
    for (size_t i = 0; pa && pa[i]; i++) {
        if (pa[i]->pa_type == RIV5_PADATA_PW_SALT) {
            h.salt.assign(reinterpret_cast<char *>(pa[i]->contents), pa[i]->length);
            h.have_salt = true;
        }
    }
    if (!h.etype)
        h.etype = only ? only : etypes_[0];
    return 0;
}

// Encrypts the current time under the long-term key, which shows the KDC that the client knows
// that key now. key_ must be set, so get_key comes first.
riv5_error_code InitCreds::add_enc_ts() {
    riv5_pa_enc_ts ts{};
    RIV5_TRY(riv5_us_timeofday(ctx_, &ts.patimestamp, &ts.pausec));
    riv5_data *plain = nullptr;
    RIV5_TRY(encode_riv5_pa_enc_ts(&ts, &plain));
    riv5_enc_data enc{};
    riv5_error_code ret = riv5int_encrypt_data(ctx_, &key_, RIV5_KEYUSAGE_AS_REQ_PA_ENC_TS,
                                               nullptr, plain, &enc);
    riv5_free_data(ctx_, plain);
    RIV5_TRY(ret);
    riv5_data *der = nullptr;
    ret = encode_riv5_enc_data(&enc, &der);
    free(enc.ciphertext.data);
    RIV5_TRY(ret);
    std::string bytes(der->data, der->length);
    riv5_free_data(ctx_, der);
    // set_padata replaces the whole list, so the request for the encrypted checksum has to be
    // repeated here. Without it the KDC would not be asked to protect this request.
    return set_padata(req_, {{RIV5_PADATA_ENC_TIMESTAMP, bytes}, {RIV5_PADATA_REQ_ENC_PA_REP, {}}});
}

// Encodes req_, armored if there is an armor ticket, and sends it to the realm of its client. The
// caller owns the reply.
riv5_error_code InitCreds::send(riv5_data &reply) {
    riv5_free_data_contents(ctx_, &sent_);
    riv5_data *der = nullptr;
    if (armor_) {
        // A fresh armor for every round; the cookie carries the KDC's state.
        riv5_data apreq{};
        riv5_keyblock *key = nullptr;
        RIV5_TRY(fast_armor(ctx_, armor_, &apreq, &key));
        // The old armor key is freed once the new one exists. It must be in place before the
        // challenge is built, and the challenge must be in the pa-data before fast_wrap encrypts
        // them.
        riv5_free_keyblock(ctx_, armor_key_);
        armor_key_ = key;
        // The encrypted challenge is bound to this round's armor key.
        riv5_error_code ret = pa_used_ == RIV5_PADATA_ENCRYPTED_CHALLENGE ? add_enc_challenge() : 0;
        if (!ret)
            ret = fast_wrap(ctx_, req_, apreq, *armor_key_, &der);
        riv5_free_data_contents(ctx_, &apreq);
        RIV5_TRY(ret);
    } else {
        RIV5_TRY(encode_riv5_as_req(req_, &der));
    }
    // Keeps the bytes that go out, not a later encoding of req_: the checksum in the reply is
    // verified over them. der was just the carrier, so only its structure is freed.
    sent_ = *der;
    free(der);
    return riv5int_sendto_kdc(ctx_, &sent_, &req_->client->realm, &reply, &use_primary_, 0,
                              nullptr, nullptr);
}

// Gets the armor ticket: a TGT for the realm of the client being authenticated, obtained with the
// identity in the armor cache. If both a handle and a name are set, the handle is used. With
// neither, armor_ stays null, and the other methods take that as "no FAST".
riv5_error_code InitCreds::setup_fast(riv5_const_principal client) {
    if (!opt_ || (!opt_->fast_ccache && opt_->fast_ccache_name.empty()))
        return 0;
    riv5_ccache cc = opt_->fast_ccache;
    bool own = false;
    if (!cc) {
        RIV5_TRY(riv5_cc_resolve(ctx_, opt_->fast_ccache_name.c_str(), &cc));
        own = true;
    }
    riv5_creds in{};
    riv5_error_code ret = riv5_cc_get_principal(ctx_, cc, &in.client);
    if (!ret)
        ret = tgs_principal(ctx_, &client->realm, &in.server);
    if (!ret)
        ret = riv5_get_credentials(ctx_, 0, cc, &in, &armor_);
    riv5_free_principal(ctx_, in.client);
    riv5_free_principal(ctx_, in.server);
    // A cache given by handle belongs to the caller and stays open; one resolved from a name is
    // closed here.
    if (own)
        riv5_cc_close(ctx_, cc);
    // Optional FAST gives way only if the cache has no usable ticket. Other errors are returned
    // even then, since they do not merely say that armor is unavailable.
    if (ret && !opt_->fast_required &&
        (ret == RIV5_CC_NOTFOUND || ret == RIV5KRB_AP_ERR_TKT_EXPIRED || ret == RIV5_CC_END ||
         ret == RIV5_FCC_NOFILE))
        return 0;  // an armor cache given by handle is used when it can be
    return ret;
}

// Mixes the armor key with the long-term key. Client and KDC use different first labels, so the
// two challenges have different keys and one cannot be sent back as the other.
static riv5_error_code challenge_key(riv5_context ctx, const riv5_keyblock &armor,
                                     const riv5_keyblock &longterm, const char *pepper,
                                     riv5_keyblock **out) {
    return riv5_c_fx_cf2_simple(ctx, &armor, pepper, &longterm, "challengelongterm", out);
}

// The counterpart of add_enc_ts under FAST: the same encoded timestamp, but encrypted under the
// challenge key. It has to be made again in each round, because the armor key is new each time.
riv5_error_code InitCreds::add_enc_challenge() {
    riv5_keyblock *ck = nullptr;
    RIV5_TRY(challenge_key(ctx_, *armor_key_, key_, "clientchallengearmor", &ck));
    riv5_pa_enc_ts ts{};
    riv5_data *plain = nullptr, *der = nullptr;
    riv5_enc_data enc{};
    riv5_error_code ret = riv5_us_timeofday(ctx_, &ts.patimestamp, &ts.pausec);
    if (!ret)
        ret = encode_riv5_pa_enc_ts(&ts, &plain);
    if (!ret)
        ret = riv5int_encrypt_data(ctx_, ck, RIV5_KEYUSAGE_ENC_CHALLENGE_CLIENT, nullptr, plain,
                                   &enc);
    riv5_free_data(ctx_, plain);
    riv5_free_keyblock(ctx_, ck);
    if (!ret)
        ret = encode_riv5_enc_data(&enc, &der);
    // On the paths that fail before encryption the pointer is still null, and free accepts that.
    free(enc.ciphertext.data);
    RIV5_TRY(ret);
    std::string bytes(der->data, der->length);
    riv5_free_data(ctx_, der);
    std::vector<std::pair<riv5_preauthtype, std::string>> pa = {
        {RIV5_PADATA_ENCRYPTED_CHALLENGE, bytes}};
    // A cookie from an earlier answer goes back to the KDC unchanged.
    if (!cookie_.empty())
        pa.emplace_back(RIV5_PADATA_FX_COOKIE, cookie_);
    return set_padata(req_, pa);
}

// The KDC proves it knew the long-term key with its own encrypted challenge.
riv5_error_code InitCreds::check_kdc_challenge(riv5_pa_data **pa) {
    // The first entry of this type decides. An absent, undecodable, undecryptable or out-of-date
    // challenge ends in the same error, RIV5_KDCREP_MODIFIED.
    for (size_t i = 0; pa && pa[i]; i++) {
        if (pa[i]->pa_type != RIV5_PADATA_ENCRYPTED_CHALLENGE)
            continue;
        riv5_data d{0, pa[i]->length, reinterpret_cast<char *>(pa[i]->contents)};
        riv5_enc_data *enc = nullptr;
        if (decode_riv5_enc_data(&d, &enc))
            return RIV5_KDCREP_MODIFIED;
        riv5_keyblock *kk = nullptr;
        riv5_data plain{};
        riv5_error_code ret = challenge_key(ctx_, *armor_key_, key_, "kdcchallengearmor", &kk);
        if (!ret)
            ret = riv5int_decrypt_data(ctx_, kk, RIV5_KEYUSAGE_ENC_CHALLENGE_KDC, nullptr, enc,
                                       &plain);
        riv5_free_keyblock(ctx_, kk);
        riv5_free_enc_data(ctx_, enc);
        riv5_pa_enc_ts *ts = nullptr;
        if (!ret)
            ret = decode_riv5_pa_enc_ts(&plain, &ts);
        riv5int_free_plaintext(&plain);
        // The timestamp is read only when decoding succeeded; after a failure ts is null. The skew
        // limit keeps an old challenge from being accepted.
        bool ok = !ret && within_skew(ctx_, ts->patimestamp);
        free(ts);
        return ok ? 0 : RIV5_KDCREP_MODIFIED;
    }
    return RIV5_KDCREP_MODIFIED;
}

// A KRB-ERROR: pre-authentication hints, skew retry; anything else is the answer.
riv5_error_code InitCreds::handle_error(riv5_error *outer_er, bool &retry) {
    // Returning 0 with retry set tells rounds() to send req_ again; a nonzero result ends the
    // attempt. Besides ordinary codes these are kReferral and kPasswordChanged, which run() turns
    // into a new attempt.
    retry = false;
    riv5_error *er = outer_er;
    riv5_error *inner = nullptr;
    riv5_pa_data **hints = nullptr;
    // Frees the inner error and the hints on every return. It holds pointers to the variables
    // because both are still null here and are filled later.
    struct Cleanup {
        riv5_context c;
        riv5_error **e;
        riv5_pa_data ***h;
        ~Cleanup() {
            riv5_free_error(c, *e);
            riv5_free_pa_data(c, *h);
        }
    } cleanup{ctx_, &inner, &hints};
    if (armor_) {
        // Only the armored part is trusted: its PA-FX-ERROR is the real error, its pa-data the
        // hints and cookie. An unarmored error is returned as it is.
        riv5_pa_data **outer = nullptr;
        riv5_fast_response *fr = nullptr;
        if (er->e_data.length)
            decode_riv5_padata_sequence(&er->e_data, &outer);
        bool armored = outer && !fast_unwrap(ctx_, outer, *armor_key_, &fr);
        riv5_free_pa_data(ctx_, outer);
        if (armored) {
            for (size_t i = 0; fr->padata && fr->padata[i]; i++) {
                riv5_pa_data *p = fr->padata[i];
                riv5_data d{0, p->length, reinterpret_cast<char *>(p->contents)};
                // The first PA-FX-ERROR is kept, whereas a later cookie replaces an earlier one.
                if (p->pa_type == RIV5_PADATA_FX_ERROR && !inner)
                    decode_riv5_error(&d, &inner);
                if (p->pa_type == RIV5_PADATA_FX_COOKIE)
                    cookie_.assign(d.data, d.length);
            }
            // The pa-data move from the response to hints. Clearing the field keeps them from
            // being freed twice, once with fr and once by the cleanup.
            hints = fr->padata;
            fr->padata = nullptr;
            riv5_free_fast_response(ctx_, fr);
            if (inner)
                er = inner;
        } else {
            riv5_error_code code = riv5int_krberror_code(static_cast<riv5_int32>(er->error));
            set_kdc_error_message(ctx_, code, er);
            return code;
        }
    } else if (er->e_data.length) {
        decode_riv5_padata_sequence(&er->e_data, &hints);
    }
    riv5_error_code code = riv5int_krberror_code(static_cast<riv5_int32>(er->error));
    switch (er->error) {
    case 25:  // PREAUTH_REQUIRED
    case 91:  // MORE_PREAUTH_DATA_REQUIRED
    case 24:  // PREAUTH_FAILED
    {
        // The KDC has tried the key and refused it, so the same key would fail again. A password
        // user gets the error that stands for a wrong password, and a keytab user the KDC's own
        // code.
        if (er->error == 24 && sent_preauth_)
            return src_.use_password ? RIV5KRB_AP_ERR_BAD_INTEGRITY : code;
        // Exactly one mechanism is possible in each mode: the encrypted challenge with armor, the
        // encrypted timestamp without it. If the KDC does not list it, another round would change
        // nothing.
        riv5_preauthtype want = armor_ ? RIV5_PADATA_ENCRYPTED_CHALLENGE : RIV5_PADATA_ENC_TIMESTAMP;
        bool offered = false;
        for (size_t i = 0; hints && hints[i]; i++)
            offered |= hints[i]->pa_type == want;
        if (!offered) {
            if (er->error != 24)
                riv5_set_error_message(ctx_, code, "No supported pre-authentication mechanism");
            return code;
        }
        Hint h;
        hints_from(hints, 0, h);
        RIV5_TRY(get_key(h));
        // Under armor the challenge cannot be made yet, since its key depends on the armor of the
        // next round. Setting pa_used_ below makes send() add it.
        if (!armor_)
            RIV5_TRY(add_enc_ts());
        sent_preauth_ = true;
        pa_used_ = want;
        retry = true;
        return 0;
    }
    case 23: {  // KEY_EXP: offer the change through the prompter
        // Both name components are compared. A request for the password-changing service itself
        // must not start another password change, or the two would call each other without end.
        bool changepw = req_->server->length == 2 &&
                        std::string(req_->server->data[0].data, req_->server->data[0].length) ==
                            "regctl" &&
                        std::string(req_->server->data[1].data, req_->server->data[1].length) ==
                            "changepw";
        if (src_.use_password && src_.prompter && (!opt_ || opt_->change_password_prompt) &&
            !changepw) {
            riv5_error_code ret = change_expired_password();
            return ret ? ret : kPasswordChanged;
        }
        break;
    }
    case 68: {  // WRONG_REALM: a client referral when canonicalizing or for enterprise names
        bool canon = req_->kdc_options & RIV5_KDC_OPT_CANONICALIZE;
        bool enterprise = req_->client->type == RIV5_NT_ENTERPRISE_PRINCIPAL;
        // A referral must name a realm other than the present one; the same realm would repeat the
        // request. Without a usable realm the KDC's error is reported as it is.
        if ((canon || enterprise) && er->client && er->client->realm.length &&
            !riv5_realm_compare(ctx_, er->client, req_->client)) {
            referral_.assign(er->client->realm.data, er->client->realm.length);
            return kReferral;
        }
        break;
    }
    case 37: {  // SKEW
        // kdc_timesync counts as on unless the configuration says otherwise.
        int timesync = 1;
        riv5int_libdefault_boolean(ctx_, &req_->client->realm, "kdc_timesync", &timesync);
        // The clock is corrected once per attempt. If the KDC still complains after that, its
        // error is final.
        if (timesync && !skew_retried_) {
            skew_retried_ = true;
            RIV5_TRY(riv5_set_real_time(ctx_, er->stime, er->susec));
            // The timestamp in the pa-data was taken with the old clock and has to be encrypted
            // anew. With armor, send() does this in every round.
            if (sent_preauth_ && !armor_)
                RIV5_TRY(add_enc_ts());
            retry = true;
            return 0;
        }
        break;
    }
    default:
        break;
    }
    set_kdc_error_message(ctx_, code, er);
    return code;
}

// Decrypts the AS-REP, checks it against the request, and fills creds only if every check passes.
// The order matters: the FAST response is verified before its pa-data are used as hints, the key
// is known before the KDC's challenge is opened, and fields of the encrypted part are compared
// after decryption.
riv5_error_code InitCreds::handle_reply(const riv5_data &reply, riv5_creds *creds) {
    riv5_kdc_rep *rep = nullptr;
    RIV5_TRY(decode_riv5_as_rep(&reply, &rep));
    std::unique_ptr<riv5_kdc_rep, KdcRepFree> guard(rep);
    riv5_data tkt{};
    // Finds the Ticket, field 5 of the reply, in the received bytes. Both the FAST checksum and
    // the stored credentials need these bytes, which a new encoding might not reproduce.
    RIV5_TRY(riv5int_asn1_find_field(&reply, 1, 5, &tkt));
    // Under FAST the armored response is authoritative: it must be there, answer this request
    // and vouch for the ticket received.
    std::unique_ptr<riv5_fast_response, void (*)(riv5_fast_response *)> fast(
        nullptr, [](riv5_fast_response *f) { riv5_free_fast_response(nullptr, f); });
    riv5_pa_data **reply_pa = rep->padata;
    if (armor_) {
        riv5_fast_response *fr = nullptr;
        if (fast_unwrap(ctx_, rep->padata, *armor_key_, &fr))
            return RIV5_KDCREP_MODIFIED;
        fast.reset(fr);
        // The nonce ties the response to this request. The finished part has to be present, as it
        // carries the ticket checksum and the client name that are compared next.
        if (fr->nonce != req_->nonce || !fr->finished)
            return RIV5_KDCREP_MODIFIED;
        riv5_boolean valid = 0;
        if (riv5_c_verify_checksum(ctx_, armor_key_, RIV5_KEYUSAGE_FAST_FINISHED, &tkt,
                                   &fr->finished->ticket_checksum, &valid) || !valid)
            return RIV5_KDCREP_MODIFIED;
        if (!riv5_principal_compare(ctx_, fr->finished->client, rep->client))
            return RIV5_KDCREP_MODIFIED;
        // From here on, hints and the KDC's challenge come from the armored pa-data and no longer
        // from the outer list.
        reply_pa = fr->padata;
    }
    // There is no key yet if the KDC did not ask for pre-authentication, and it is of the wrong
    // kind if the KDC encrypted the reply in another enctype. In both cases the key is derived for
    // the reply's enctype.
    if (!have_key_ || key_.enctype != rep->enc_part.enctype) {
        Hint h;
        hints_from(reply_pa, rep->enc_part.enctype, h);
        RIV5_TRY(get_key(h));
    }
    // Checked with the long-term key itself, before any strengthening, because the challenge keys
    // are built from that key.
    if (armor_ && pa_used_ == RIV5_PADATA_ENCRYPTED_CHALLENGE)
        RIV5_TRY(check_kdc_challenge(reply_pa));
    // The reply key: the long-term key, strengthened when the KDC sent a strengthen key.
    riv5_keyblock *strengthened = nullptr;
    if (fast && fast->strengthen_key)
        RIV5_TRY(riv5_c_fx_cf2_simple(ctx_, fast->strengthen_key, "strengthenkey", &key_,
                                         "replykey", &strengthened));
    std::unique_ptr<riv5_keyblock, void (*)(riv5_keyblock *)> sguard(
        strengthened, [](riv5_keyblock *k) { riv5_free_keyblock(nullptr, k); });
    const riv5_keyblock *reply_key = strengthened ? strengthened : &key_;
    riv5_data plain{};
    // Each decryption failure becomes this one error, since the usual cause is a wrong password or
    // an outdated key.
    if (riv5int_decrypt_data(ctx_, reply_key, RIV5_KEYUSAGE_AS_REP_ENCPART, nullptr,
                             &rep->enc_part, &plain))
        return RIV5KRB_AP_ERR_BAD_INTEGRITY;
    riv5_enc_kdc_rep_part *part = nullptr;
    riv5_error_code ret = decode_riv5_enc_kdc_rep_part(&plain, &part);
    riv5int_free_plaintext(&plain);
    RIV5_TRY(ret);
    // Hands the decrypted part to rep, so the guard releases it on each return below.
    rep->enc_part2 = part;

    // Checks of the reply against the request.
    if (part->nonce != req_->nonce)
        return RIV5_KDCREP_MODIFIED;
    // Both the key that encrypted the reply and the new session key must be of a requested
    // enctype. If the request listed only one enctype, a reply in a second one is refused here
    // although it decrypted.
    if (!etype_requested(etypes_, rep->enc_part.enctype) ||
        !etype_requested(etypes_, part->session->enctype))
        return RIV5_PROG_ETYPE_NOSUPP;
    // The server name outside the encryption could have been changed on the way, so it must match
    // the name in the decrypted part.
    if (!riv5_principal_compare(ctx_, part->server, rep->ticket->server))
        return RIV5_KDCREP_MODIFIED;
    // The checksum of the request is asked for (and so required) only outside FAST: an armored
    // exchange is protected by the armor itself.
    bool enc_pa_ok = false;
    if ((part->flags & RIV5_TKT_FLG_ENC_PA_REP) && !armor_) {
        riv5_checksum *ck = nullptr;
        for (size_t i = 0; part->enc_padata && part->enc_padata[i]; i++) {
            riv5_pa_data *p = part->enc_padata[i];
            if (p->pa_type != RIV5_PADATA_REQ_ENC_PA_REP)
                continue;
            riv5_data d{0, p->length, reinterpret_cast<char *>(p->contents)};
            decode_riv5_checksum(&d, &ck);
        }
        riv5_boolean valid = 0;
        // The checksum shows that the KDC saw the request exactly as it was sent, for instance
        // with its enctype list intact. If the flag is set, a missing checksum is as bad as a
        // wrong one.
        if (!ck || riv5_c_verify_checksum(ctx_, reply_key, RIV5_KEYUSAGE_AS_REQ, &sent_, ck, &valid) ||
            !valid) {
            riv5_free_checksum(ctx_, ck);
            return RIV5_KDCREP_MODIFIED;
        }
        riv5_free_checksum(ctx_, ck);
        enc_pa_ok = true;
    }
    for (size_t i = 0; part->enc_padata && part->enc_padata[i]; i++)
        if (part->enc_padata[i]->pa_type == RIV5_PADATA_FX_FAST)
            fast_offered_ = true;
    bool canon = req_->kdc_options & RIV5_KDC_OPT_CANONICALIZE;
    bool same_client = riv5_principal_compare(ctx_, rep->client, req_->client);
    bool same_server = riv5_principal_compare(ctx_, part->server, req_->server);
    // Without canonicalization the KDC must answer for exactly the names that were asked for.
    if (!canon && (!same_client || !same_server))
        return RIV5_KDCREP_MODIFIED;
    // With canonicalization the names may differ, but only if the exchange was protected by the
    // request checksum or by the armor. Otherwise the change of names might stem from a request
    // altered on the way.
    if (canon && (!same_client || !same_server) && !enc_pa_ok && !armor_)
        return RIV5_KDCREP_MODIFIED;
    riv5_timestamp start = part->times.starttime ? part->times.starttime : part->times.authtime;
    // The KDC may shorten the lifetime but not extend it: if the request ends at 90000, an end
    // time of 90000 passes and 90001 is refused. A request without an end time sets no limit.
    if (req_till_ && part->times.endtime > req_till_)
        return RIV5_KDCREP_MODIFIED;
    if ((req_->kdc_options & RIV5_KDC_OPT_RENEWABLE) && req_rtime_ &&
        part->times.renew_till > req_rtime_)
        return RIV5_KDCREP_MODIFIED;
    // A postdated ticket is accepted only if one was asked for.
    if ((part->flags & RIV5_TKT_FLG_POSTDATED) && !(req_->kdc_options & RIV5_KDC_OPT_POSTDATED))
        return RIV5_KDCREP_MODIFIED;
    // The end must lie after the start. A ticket with equal times would not be valid for a single
    // second.
    if (part->times.endtime <= start)
        return RIV5KDC_ERR_NEVER_VALID;
    int timesync = 1;
    riv5int_libdefault_boolean(ctx_, &req_->client->realm, "kdc_timesync", &timesync);
    // With time synchronization the context adopts the KDC's clock from the authentication time,
    // so a difference is corrected and not refused. Without it the local clock counts, and the
    // reply must lie within the permitted skew.
    if (timesync) {
        RIV5_TRY(riv5_set_real_time(ctx_, part->times.authtime, -1));
    } else if (!within_skew(ctx_, part->times.authtime)) {
        return RIV5_KDCREP_SKEW;
    }

    // The credentials: the reply's names, the ticket bytes as received.
    return creds_from_reply(ctx_, rep, part, &tkt, creds);
}

// Gets a ticket for the password-changing service with the expired password, asks for a new one
// and sets it. On success src_ holds the new password, so the attempt that run() starts next needs
// no prompt.
riv5_error_code InitCreds::change_expired_password() {
    RIV5_TRY(read_password());
    riv5_get_init_creds_opt *o = nullptr;
    RIV5_TRY(riv5_get_init_creds_opt_alloc(ctx_, &o));
    // The ticket serves for one password change, so it lives 300 seconds and is neither
    // forwardable nor proxiable. Turning off the change prompt keeps the nested call from coming
    // back to this method.
    riv5_get_init_creds_opt_set_tkt_life(o, 300);
    riv5_get_init_creds_opt_set_forwardable(o, 0);
    riv5_get_init_creds_opt_set_proxiable(o, 0);
    riv5_get_init_creds_opt_set_change_password_prompt(o, 0);
    riv5_creds cpw{};
    riv5_error_code ret = riv5_get_init_creds_password(ctx_, &cpw, req_->client,
                                                       src_.password.c_str(), src_.prompter,
                                                       src_.prompter_data, 0,
                                                       RIV5_CHANGEPW_SERVICE, o);
    riv5_get_init_creds_opt_free(ctx_, o);
    RIV5_TRY(ret);
    std::vector<char> b1(1024), b2(1024);
    std::string newpw;
    // Starting with the mismatch code lets the loop begin. It allows three tries, and only a
    // mismatch leads to another one; if the third pair differs too, this code is the result.
    ret = RIV5_LIBOS_BADPWDMATCH;
    for (int tries = 0; tries < 3 && ret == RIV5_LIBOS_BADPWDMATCH; tries++) {
        // The descriptors are set up again for every try, because the prompter changes their
        // lengths to those of the answers.
        riv5_data r1{0, static_cast<unsigned int>(b1.size()), b1.data()};
        riv5_data r2{0, static_cast<unsigned int>(b2.size()), b2.data()};
        char p1[] = "Enter new password", p2[] = "Enter it again";
        riv5_prompt prompts[2] = {{p1, 1, &r1}, {p2, 1, &r2}};
        riv5_prompt_type types[2] = {RIV5_PROMPT_TYPE_NEW_PASSWORD,
                                     RIV5_PROMPT_TYPE_NEW_PASSWORD_AGAIN};
        set_prompt_types(ctx_, types);
        ret = src_.prompter(ctx_, src_.prompter_data, nullptr,
                            "The password has expired and must be changed now.", 2, prompts);
        set_prompt_types(ctx_, nullptr);
        if (ret)
            break;
        // The lengths are compared first, so memcmp never reads beyond the shorter answer.
        if (r1.length != r2.length || memcmp(r1.data, r2.data, r1.length)) {
            ret = RIV5_LIBOS_BADPWDMATCH;
            continue;
        }
        newpw.assign(r1.data, r1.length);
        ret = 0;
    }
    riv5int_zap(b1.data(), b1.size());
    riv5int_zap(b2.data(), b2.size());
    if (!ret) {
        int code = 0;
        riv5_data text{};
        ret = riv5_change_password(ctx_, &cpw, newpw.c_str(), &code, nullptr, &text);
        // The call can succeed while the server refuses the new password, for example under its
        // password policy. The server's text then becomes the message, with its length given
        // because it need not end in a null.
        if (!ret && code != RIV5_CHPW_RESULT_SUCCESS) {
            ret = RIV5KDC_ERR_KEY_EXPIRED;
            riv5_set_error_message(ctx_, ret, "%.*s", static_cast<int>(text.length),
                                   text.data ? text.data : "");
        }
        riv5_free_data_contents(ctx_, &text);
        if (!ret) {
            // The old password is wiped before the assignment, which may release its buffer. The
            // cached key belongs to that password, so it is marked as unusable.
            riv5int_zap(src_.password.data(), src_.password.size());
            src_.password = newpw;
            have_key_ = false;
        }
    }
    riv5int_zap(newpw.data(), newpw.size());
    riv5_free_cred_contents(ctx_, &cpw);
    return ret;
}

// Sends req_ until a reply or a final error comes. Only handle_error can ask for another round;
// whatever handle_reply returns ends the loop.
riv5_error_code InitCreds::rounds(riv5_creds *creds) {
    riv5_error_code ret = 0;
    for (int round = 0; round < kMaxRounds; round++) {
        riv5_data reply{};
        ret = send(reply);
        if (ret)
            break;
        if (riv5_is_krb_error(&reply)) {
            riv5_error *er = nullptr;
            ret = decode_riv5_error(&reply, &er);
            riv5_free_data_contents(ctx_, &reply);
            if (ret)
                break;
            bool retry = false;
            ret = handle_error(er, retry);
            riv5_free_error(ctx_, er);
            if (ret || !retry)
                break;
            // Each retry sets this code in advance, so if the KDC still wants more after the tenth
            // request, the caller gets an error and not a leftover 0.
            ret = RIV5_PREAUTH_FAILED;  // stays when the rounds run out
            continue;
        }
        ret = handle_reply(reply, creds);
        riv5_free_data_contents(ctx_, &reply);
        break;
    }
    return ret;
}

// Runs whole attempts until one gives a final result, then stores the credentials if an output
// cache is set. Before each new attempt the branch that asks for it changes something: the
// password, the realm or the choice of KDCs. creds holds credentials only when the result is 0.
riv5_error_code InitCreds::run(riv5_creds *creds, riv5_principal client, riv5_deltat start_time,
                               const char *service, riv5_flags legacy_options, bool legacy,
                               riv5_const_principal legacy_server,
                               riv5_address *const *legacy_addrs,
                               const riv5_enctype *legacy_ktypes,
                               const riv5_ticket_times *legacy_times) {
    riv5_principal server = nullptr;
    // server is a copy in both cases, because a referral rewrites it and the caller's principal
    // must not change.
    if (legacy_server)
        RIV5_TRY(riv5_copy_principal(ctx_, legacy_server, &server));
    else
        RIV5_TRY(service_principal(ctx_, client, service, &server));
    std::unique_ptr<riv5_principal_data, PrincipalFree> server_guard(server);
    // The armor ticket is fetched once and serves all attempts; the legacy path has no options
    // object that could name a cache.
    if (!legacy)
        RIV5_TRY(setup_fast(client));
    riv5_principal cur_client = nullptr;
    RIV5_TRY(riv5_copy_principal(ctx_, client, &cur_client));
    std::unique_ptr<riv5_principal_data, PrincipalFree> client_guard(cur_client);
    riv5_error_code ret = 0;
    bool tried_primary = false;
    std::vector<std::string> realms_seen;
    for (int attempt = 0;; attempt++) {
        RIV5_TRY(build_request(cur_client, server, start_time, legacy_options, legacy,
                                  legacy_addrs, legacy_ktypes, legacy_times));
        // These values describe a single request. If they were kept, the first PREAUTH_FAILED of
        // the new attempt would count as a rejected key, and send() would add a challenge before
        // the KDC had given its hints.
        sent_preauth_ = false;
        skew_retried_ = false;
        pa_used_ = 0;
        referral_.clear();
        ret = rounds(creds);
        if (ret == kPasswordChanged && attempt < kMaxRounds)
            continue;  // again, with the new password
        if (ret == kReferral) {
            // Client referral: start again in the realm the KDC named, within the hop limit.
            std::string here(cur_client->realm.data, cur_client->realm.length);
            // The realm being left is recorded before the test, so a way back is noticed. On A to
            // B to A the list is A, B when the second referral names A, and the result is
            // RIV5_KDC_REFERRAL_LOOP.
            realms_seen.push_back(here);
            if (static_cast<int>(realms_seen.size()) > kMaxReferrals ||
                std::find(realms_seen.begin(), realms_seen.end(), referral_) != realms_seen.end())
                return RIV5_KDC_REFERRAL_LOOP;
            // Tested before the client's realm is changed, since it compares the server's second
            // component with the old realm.
            bool was_tgs = riv5_is_tgs_principal(server) &&
                           server->data[1].length == cur_client->realm.length &&
                           !memcmp(server->data[1].data, cur_client->realm.data,
                                   cur_client->realm.length);
            RIV5_TRY(riv5_set_principal_realm(ctx_, cur_client, referral_.c_str()));
            // A TGT request has the realm in two places, so krbtgt/A@A must become krbtgt/B@B. For
            // another service only its realm changes.
            if (was_tgs) {
                riv5_principal tgs = nullptr;
                RIV5_TRY(tgs_principal(ctx_, &cur_client->realm, &tgs));
                // The guard frees the old principal, so server has to be pointed at the new one at
                // once.
                server_guard.reset(tgs);
                server = tgs;
            } else {
                RIV5_TRY(riv5_set_principal_realm(ctx_, server, referral_.c_str()));
            }
            // The default salt contains the realm, so a key derived for the old realm need not fit
            // the new one. The password itself is kept.
            have_key_ = false;
            continue;
        }
        // A non-primary KDC's refusal is asked once more of the primary KDCs.
        if (ret && ret != RIV5_KDC_UNREACH && ret != RIV5_REALM_UNKNOWN &&
            ret != RIV5_REALM_CANT_RESOLVE && !use_primary_ && !tried_primary) {
            // The lookup only tests whether the realm has a primary KDC; the list is freed unused.
            // A replica may not yet know a recent password change. If the second attempt fails as
            // well, its error is the one returned. The excluded codes mean that no KDC was found
            // or reached.
            riv5int_serverlist list{};
            if (!riv5int_locate_server(ctx_, &cur_client->realm, RIV5INT_LOCATE_PRIMARY_KDC, 0,
                                       &list)) {
                riv5int_free_serverlist(&list);
                tried_primary = true;
                use_primary_ = 1;
                continue;
            }
        }
        break;
    }
    riv5_free_data_contents(ctx_, &sent_);
    // The cache is initialized for the client name in the reply, which canonicalization or a
    // referral may have changed from the one requested.
    if (!ret && opt_ && opt_->out_ccache) {
        ret = riv5_cc_initialize(ctx_, opt_->out_ccache, creds->client);
        if (!ret)
            ret = riv5_cc_store_cred(ctx_, opt_->out_ccache, creds);
        // Notes for later users of the cache, stored under the TGS of the client's realm: the
        // mechanism used, as a decimal string, and whether the KDC offers FAST. Failures to write
        // them are ignored, since the credentials are already stored.
        if (!ret && (pa_used_ || armor_ || fast_offered_)) {
            riv5_principal tgs = nullptr;
            if (!tgs_principal(ctx_, &creds->client->realm, &tgs)) {
                std::string v = std::to_string(pa_used_);
                riv5_data d{0, static_cast<unsigned int>(v.size()), v.data()};
                if (pa_used_)
                    riv5_cc_set_config(ctx_, opt_->out_ccache, tgs, "pa_type", &d);
                riv5_data yes{0, 3, const_cast<char *>("yes")};
                if (armor_ || fast_offered_)
                    riv5_cc_set_config(ctx_, opt_->out_ccache, tgs, "fast_avail", &yes);
                riv5_free_principal(ctx_, tgs);
            }
        }
        // If storing fails, the credentials are freed too, so the caller does not receive an error
        // together with memory to release.
        if (ret)
            riv5_free_cred_contents(ctx_, creds);
    }
    return ret;
}

// Shared entry of the password and keytab calls. It takes over the key source, and opt may be
// null.
riv5_error_code start(riv5_context ctx, riv5_creds *creds, riv5_principal client,
                      KeySource src, riv5_deltat start_time, const char *service,
                      riv5_get_init_creds_opt *opt) {
    if (!creds || !client)
        return EINVAL;
    // Earlier contents are overwritten, not freed, so creds must not own anything when it is
    // passed in.
    memset(creds, 0, sizeof(*creds));
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        InitCreds ic(ctx, opt, std::move(src));
        return ic.run(creds, client, start_time, service, 0, false, nullptr, nullptr, nullptr,
                      nullptr);
    });
}

// Runs call with a key source over the keytab given, or over the default keytab opened for the
// call.
template <typename F>
riv5_error_code with_keytab(riv5_context ctx, riv5_keytab keytab, F &&call) {
    // Set only if the default keytab is opened here, so that a keytab from the caller is not
    // closed. src merely borrows the keytab, and call must be finished with it on return.
    riv5_keytab own = nullptr;
    if (!keytab) {
        RIV5_TRY(riv5_kt_default(ctx, &own));
        keytab = own;
    }
    KeySource src;
    src.keytab = keytab;
    riv5_error_code ret = call(std::move(src));
    if (own)
        riv5_kt_close(ctx, own);
    return ret;
}

}  // namespace

extern "C" {

// With a null password the prompter is asked once a key is needed. Without a prompter as well, the
// result is then RIV5_LIBOS_CANTREADPWD. A null in_tkt_service asks for a TGT.
riv5_error_code riv5_get_init_creds_password(riv5_context ctx, riv5_creds *creds,
                                             riv5_principal client, const char *password,
                                             riv5_prompter_fct prompter, void *data,
                                             riv5_deltat start_time,
                                             const char *in_tkt_service,
                                             riv5_get_init_creds_opt *opt) {
    KeySource src;
    src.use_password = true;
    if (password) {
        src.password = password;
        src.have_password = true;
    }
    src.prompter = prompter;
    src.prompter_data = data;
    return start(ctx, creds, client, std::move(src), start_time, in_tkt_service, opt);
}

// The client must have a key in the keytab for at least one permitted enctype; otherwise the call
// fails before anything is sent to a KDC.
riv5_error_code riv5_get_init_creds_keytab(riv5_context ctx, riv5_creds *creds,
                                           riv5_principal client, riv5_keytab keytab,
                                           riv5_deltat start_time, const char *in_tkt_service,
                                           riv5_get_init_creds_opt *opt) {
    return with_keytab(ctx, keytab, [&](KeySource src) {
        return start(ctx, creds, client, std::move(src), start_time, in_tkt_service, opt);
    });
}

// Uses creds for input and output: client, server and times describe the request, and the result
// replaces the rest. It works on a separate structure, so a failed exchange leaves creds as it
// was.
static riv5_error_code legacy_in_tkt(riv5_context ctx, riv5_flags options,
                                     riv5_address *const *addrs, riv5_enctype *ktypes,
                                     KeySource src, riv5_ccache ccache, riv5_creds *creds,
                                     riv5_kdc_rep **ret_as_reply) {
    // Returning the raw reply is not supported, so asking for it is refused and not silently
    // ignored.
    if (ret_as_reply || !creds || !creds->client || !creds->server)
        return EINVAL;
    riv5_creds out{};
    riv5_error_code ret;
    try {
        InitCreds ic(ctx, nullptr, std::move(src));
        ret = ic.run(&out, creds->client, 0, nullptr, options, true, creds->server, addrs, ktypes,
                     &creds->times);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    if (ret)
        return ret;
    // The caller's principals are kept; everything else comes from the reply.
    riv5_principal client = creds->client, server = creds->server;
    // The principals from the reply are dropped in favour of the caller's, whose pointers
    // therefore stay valid. The old key, addresses, tickets and authorization data are freed
    // before the assignment overwrites their pointers.
    riv5_free_principal(ctx, out.client);
    riv5_free_principal(ctx, out.server);
    out.client = client;
    out.server = server;
    riv5_free_keyblock_contents(ctx, &creds->keyblock);
    riv5_free_addresses(ctx, creds->addresses);
    riv5_free_data_contents(ctx, &creds->ticket);
    riv5_free_data_contents(ctx, &creds->second_ticket);
    riv5_free_authdata(ctx, creds->authdata);
    *creds = out;
    // The cache is not initialized here, so it must be ready for storing. If storing fails, the
    // error is returned but creds already holds the new credentials.
    if (ccache)
        ret = riv5_cc_store_cred(ctx, ccache, creds);
    return ret;
}

// The unnamed list of pre-authentication types is ignored, because the KDC's hints decide what is
// sent. ktypes ends with a zero entry, and null selects the configured enctypes.
riv5_error_code riv5_get_in_tkt_with_password(riv5_context ctx, riv5_flags options,
                                              riv5_address *const *addrs, riv5_enctype *ktypes,
                                              riv5_preauthtype *, const char *password,
                                              riv5_ccache ccache, riv5_creds *creds,
                                              riv5_kdc_rep **ret_as_reply) {
    KeySource src;
    src.use_password = true;
    if (password) {
        src.password = password;
        src.have_password = true;
    }
    return legacy_in_tkt(ctx, options, addrs, ktypes, std::move(src), ccache, creds, ret_as_reply);
}

// As with the password variant, the list of pre-authentication types has no effect. A null keytab
// means the default one, which stays open until the credentials have been stored in ccache.
riv5_error_code riv5_get_in_tkt_with_keytab(riv5_context ctx, riv5_flags options,
                                            riv5_address *const *addrs, riv5_enctype *ktypes,
                                            riv5_preauthtype *, riv5_keytab keytab,
                                            riv5_ccache ccache, riv5_creds *creds,
                                            riv5_kdc_rep **ret_as_reply) {
    return with_keytab(ctx, keytab, [&](KeySource src) {
        return legacy_in_tkt(ctx, options, addrs, ktypes, std::move(src), ccache, creds, ret_as_reply);
    });
}

}  // extern "C"
