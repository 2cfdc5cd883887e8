// Helpers of the client exchanges and the initial-credentials options object.
#include <cstring>
#include <new>

#include "client_int.h"

namespace riv5::client {

namespace {
// One pointer for the whole process, not one per context. It refers to a local array of the code
// that is prompting, which is why it is set just before the prompter runs and reset to null right
// after.
riv5_prompt_type *current_prompt_types = nullptr;
}

// Copies the library's string into out and frees it, so callers have no C string to release. out
// is left as it was when unparsing fails.
riv5_error_code unparse(riv5_context ctx, riv5_const_principal p, std::string &out) {
    char *s = nullptr;
    RIV5_TRY(riv5_unparse_name(ctx, p, &s));
    out = s;
    riv5_free_unparsed_name(ctx, s);
    return 0;
}

void set_prompt_types(riv5_context, riv5_prompt_type *types) { current_prompt_types = types; }

// Adds in 64 bits and clamps the sum to the 32-bit range, so a long lifetime cannot wrap into the
// past. For example, 2147483000 + 86400 gives 2147569400, which is cut to 2147483647.
riv5_timestamp sat_add(riv5_timestamp t, riv5_deltat d) {
    int64_t v = static_cast<int64_t>(t) + d;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<riv5_timestamp>(v);
}

// Leaves *out alone when the lookup fails, so the caller puts its default there before the call.
void libdefault_deltat(riv5_context ctx, const riv5_data *realm, const char *name,
                       riv5_deltat *out) {
    riv5_deltat v = 0;
    if (!riv5int_libdefault_deltat(ctx, realm, name, &v))
        *out = v;
}

// The mask clears the top bit, which keeps the nonce non-negative in a signed 32-bit integer: four
// bytes of 0xFF become 2147483647.
riv5_error_code random_nonce(riv5_context ctx, riv5_int32 *out) {
    unsigned char b[4];
    riv5_data d{0, sizeof(b), reinterpret_cast<char *>(b)};
    RIV5_TRY(riv5_c_random_make_octets(ctx, &d));
    *out = static_cast<riv5_int32>((static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]) &
                                   0x7FFFFFFFu);
    return 0;
}

// The old list is freed first, so the new items must be complete and must not point into it;
// taking them by value as strings ensures that. The array comes from calloc with one extra slot,
// so it ends in null at every step, and after an ENOMEM halfway the request still holds a proper
// shorter list.
riv5_error_code set_padata(riv5_kdc_req *req,
                           std::vector<std::pair<riv5_preauthtype, std::string>> items) {
    riv5_free_pa_data(nullptr, req->padata);
    req->padata = static_cast<riv5_pa_data **>(calloc(items.size() + 1, sizeof(riv5_pa_data *)));
    if (!req->padata)
        return ENOMEM;
    for (size_t i = 0; i < items.size(); i++) {
        auto *p = static_cast<riv5_pa_data *>(calloc(1, sizeof(riv5_pa_data)));
        if (!p)
            return ENOMEM;
        p->pa_type = items[i].first;
        p->length = static_cast<unsigned int>(items[i].second.size());
        // The extra byte keeps the allocation from being of size zero for an entry without
        // contents, where malloc may return null and look like a failure.
        p->contents = static_cast<riv5_octet *>(malloc(p->length + 1));
        if (!p->contents) {
            free(p);
            return ENOMEM;
        }
        memcpy(p->contents, items[i].second.data(), p->length);
        req->padata[i] = p;
    }
    return 0;
}

bool etype_requested(const std::vector<riv5_enctype> &list, riv5_enctype e) {
    return std::find(list.begin(), list.end(), e) != list.end();
}

// The bound is inclusive: with a permitted skew of 300 seconds, a difference of exactly 300 passes
// and 301 does not. The difference is taken in 64 bits because two 32-bit times can be further
// apart than 32 bits hold. If the clock cannot be read, the answer is false.
bool within_skew(riv5_context ctx, riv5_timestamp t) {
    riv5_timestamp now = 0;
    if (riv5_timeofday(ctx, &now))
        return false;
    int64_t d = static_cast<int64_t>(t) - now;
    return (d < 0 ? -d : d) <= riv5int_get_clockskew(ctx);
}

// The copy into a string supplies the terminating null that counted realm data need not have. The
// realm is passed twice, as the realm of the principal and as its second component, and the final
// 0 ends the argument list.
riv5_error_code tgs_principal(riv5_context ctx, const riv5_data *realm, riv5_principal *out) {
    std::string r(realm->data ? realm->data : "", realm->length);
    return riv5_build_principal_ext(ctx, out, realm->length, r.c_str(), RIV5_TGS_NAME_SIZE,
                                    RIV5_TGS_NAME, realm->length, r.c_str(), 0);
}

// A null service means the TGS of the client's realm. A name with "@" is parsed as it stands, so
// it may lie in another realm; for the rest, such as "host/a", the client's realm is added after
// parsing. If adding it fails, *out is null again.
riv5_error_code service_principal(riv5_context ctx, riv5_const_principal client,
                                  const char *service, riv5_principal *out) {
    if (!service)
        return tgs_principal(ctx, &client->realm, out);
    if (strchr(service, '@'))
        return riv5_parse_name(ctx, service, out);
    RIV5_TRY(riv5_parse_name_flags(ctx, service, RIV5_PRINCIPAL_PARSE_NO_REALM, out));
    std::string r(client->realm.data ? client->realm.data : "", client->realm.length);
    riv5_error_code ret = riv5_set_principal_realm(ctx, *out, r.c_str());
    if (ret) {
        riv5_free_principal(ctx, *out);
        *out = nullptr;
    }
    return ret;
}

// Fills a zeroed local structure and assigns it to *creds as the last step, so a failure leaves
// the caller's structure untouched. The server name and session key come from the decrypted part,
// not from the clear part of the reply.
riv5_error_code creds_from_reply(riv5_context ctx, const riv5_kdc_rep *rep,
                                 const riv5_enc_kdc_rep_part *part, const riv5_data *ticket,
                                 riv5_creds *creds) {
    riv5_creds c{};
    riv5_error_code ret = riv5_copy_principal(ctx, rep->client, &c.client);
    if (!ret)
        ret = riv5_copy_principal(ctx, part->server, &c.server);
    if (!ret)
        ret = riv5_copy_keyblock_contents(ctx, part->session, &c.keyblock);
    if (!ret && part->caddrs && part->caddrs[0])
        ret = riv5_copy_addresses(ctx, part->caddrs, &c.addresses);
    if (!ret) {
        riv5_data *copy = nullptr;
        ret = riv5_copy_data(ctx, ticket, &copy);
        if (!ret) {
            // Takes over the copied bytes; the free that follows releases just the small structure
            // that pointed to them.
            c.ticket = *copy;
            free(copy);
        }
    }
    if (ret) {
        riv5_free_cred_contents(ctx, &c);
        return ret;
    }
    c.times = part->times;
    // A reply may omit the start time, and the ticket is then valid from the time of
    // authentication. Filling it in spares later users of the credentials that case.
    if (!c.times.starttime)
        c.times.starttime = c.times.authtime;
    c.ticket_flags = part->flags;
    c.is_skey = 0;
    *creds = c;
    return 0;
}

// Without e-text the function returns before it touches the context, so a message set earlier
// stays. Otherwise that message is cleared even when the e-text adds nothing.
void set_kdc_error_message(riv5_context ctx, riv5_error_code code, const riv5_error *er) {
    if (er == nullptr || er->text.length == 0 || er->text.data == nullptr)
        return;
    std::string etext(er->text.data, er->text.length);
    // Some e-texts arrive with terminating nulls counted in their length. They are dropped before
    // the comparison with the table's text, where they would make equal texts differ.
    while (!etext.empty() && etext.back() == '\0')
        etext.pop_back();
    // The table's text: what the context gives once no extended message is set.
    riv5_clear_error_message(ctx);
    const char *msg = riv5_get_error_message(ctx, code);
    std::string table = msg != nullptr ? msg : "";
    riv5_free_error_message(ctx, msg);
    if (etext.empty() || etext == table)
        return;
    riv5_set_error_message(ctx, code, "%s (%s)", table.c_str(), etext.c_str());
}

}  // namespace riv5::client

using namespace riv5::client;

extern "C" {

// Meant to be called from inside a prompter, to learn what each prompt asks for. Outside a prompt
// it returns null.
riv5_prompt_type *riv5_get_prompt_types(riv5_context) { return current_prompt_types; }

riv5_error_code riv5_get_init_creds_opt_alloc(riv5_context, riv5_get_init_creds_opt **opt) {
    if (!opt)
        return EINVAL;
    *opt = new (std::nothrow) _riv5_get_init_creds_opt();
    return *opt ? 0 : ENOMEM;
}

// Frees the address list, which is the object's own copy, and wipes the values stored by set_pa
// before their memory is released. The three ccache handles are borrowed and stay open, so they
// must outlive the use of the object.
void riv5_get_init_creds_opt_free(riv5_context ctx, riv5_get_init_creds_opt *opt) {
    if (!opt)
        return;
    riv5_free_addresses(ctx, opt->addresses);
    for (auto &p : opt->pa)
        riv5int_zap(p.second.data(), p.second.size());
    delete opt;
}

// The set_ marks in this and the next setters separate "not given" from a value of zero or false.
// Without the mark build_request takes the libdefaults setting instead.
void riv5_get_init_creds_opt_set_tkt_life(riv5_get_init_creds_opt *opt, riv5_deltat life) {
    if (opt) {
        opt->tkt_life = life;
        opt->set_life = true;
    }
}

// A life of 0 is a real choice: it keeps the ticket from being renewable even if renew_lifetime is
// configured.
void riv5_get_init_creds_opt_set_renew_life(riv5_get_init_creds_opt *opt, riv5_deltat life) {
    if (opt) {
        opt->renew_life = life;
        opt->set_renew = true;
    }
}

void riv5_get_init_creds_opt_set_forwardable(riv5_get_init_creds_opt *opt, int v) {
    if (opt) {
        opt->forwardable = v != 0;
        opt->set_forwardable = true;
    }
}

void riv5_get_init_creds_opt_set_proxiable(riv5_get_init_creds_opt *opt, int v) {
    if (opt) {
        opt->proxiable = v != 0;
        opt->set_proxiable = true;
    }
}

void riv5_get_init_creds_opt_set_canonicalize(riv5_get_init_creds_opt *opt, int v) {
    if (opt) {
        opt->canonicalize = v != 0;
        opt->set_canonicalize = true;
    }
}

// This option needs no set_ mark, since build_request has no configured value to fall back on.
void riv5_get_init_creds_opt_set_anonymous(riv5_get_init_creds_opt *opt, int v) {
    if (opt)
        opt->anonymous = v != 0;
}

// Stores a copy, so the caller keeps its list. A null or empty list is also recorded as a choice:
// the request then carries no addresses and the noaddresses setting is not consulted. If the copy
// fails, the previous list and mark stay.
void riv5_get_init_creds_opt_set_address_list(riv5_get_init_creds_opt *opt,
                                              riv5_address **addresses) {
    if (!opt)
        return;
    riv5_address **copy = nullptr;
    if (addresses && addresses[0] && riv5_copy_addresses(nullptr, addresses, &copy))
        return;
    riv5_free_addresses(nullptr, opt->addresses);
    opt->addresses = copy;
    opt->set_addresses = true;
}

// A count of zero or less gives an empty list, which request_enctypes treats as not set. There is
// no return value to report an allocation failure, so the exception ends here and does not reach a
// C caller.
void riv5_get_init_creds_opt_set_etype_list(riv5_get_init_creds_opt *opt,
                                            riv5_enctype *etype_list, int n) {
    if (!opt)
        return;
    try {
        opt->etypes.assign(etype_list, etype_list + (n > 0 ? n : 0));
    } catch (const std::bad_alloc &) {
    }
}

void riv5_get_init_creds_opt_set_change_password_prompt(riv5_get_init_creds_opt *opt, int v) {
    if (opt)
        opt->change_password_prompt = v != 0;
}

// Naming a cache makes FAST mandatory: setup_fast then returns every failure to get the armor
// ticket. A cache given by handle does not have this effect.
riv5_error_code riv5_get_init_creds_opt_set_fast_ccache_name(riv5_context,
                                                             riv5_get_init_creds_opt *opt,
                                                             const char *name) {
    if (!opt || !name)
        return EINVAL;
    try {
        opt->fast_ccache_name = name;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    opt->fast_required = true;
    return 0;
}

riv5_error_code riv5_get_init_creds_opt_set_fast_ccache(riv5_context,
                                                        riv5_get_init_creds_opt *opt,
                                                        riv5_ccache ccache) {
    if (!opt)
        return EINVAL;
    opt->fast_ccache = ccache;
    return 0;
}

// The bit for required FAST can only switch the requirement on. Flags without it leave an earlier
// requirement, also one from a cache name, in force.
riv5_error_code riv5_get_init_creds_opt_set_fast_flags(riv5_context, riv5_get_init_creds_opt *opt,
                                                       riv5_flags flags) {
    if (!opt)
        return EINVAL;
    opt->fast_flags = flags;
    if (flags & RIV5_GIC_OPT_FAST_REQUIRED)
        opt->fast_required = true;
    return 0;
}

riv5_error_code riv5_get_init_creds_opt_set_in_ccache(riv5_context, riv5_get_init_creds_opt *opt,
                                                      riv5_ccache ccache) {
    if (!opt)
        return EINVAL;
    opt->in_ccache = ccache;
    return 0;
}

riv5_error_code riv5_get_init_creds_opt_set_out_ccache(riv5_context, riv5_get_init_creds_opt *opt,
                                                       riv5_ccache ccache) {
    if (!opt)
        return EINVAL;
    opt->out_ccache = ccache;
    return 0;
}

// Attributes are appended in call order, and a repeated name adds another entry. A null value is
// stored as an empty string.
riv5_error_code riv5_get_init_creds_opt_set_pa(riv5_context, riv5_get_init_creds_opt *opt,
                                               const char *attr, const char *value) {
    if (!opt || !attr)
        return EINVAL;
    try {
        opt->pa.emplace_back(attr, value ? value : "");
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

}  // extern "C"
