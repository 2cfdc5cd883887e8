// riv5_read_realm_params: the relations of a realm's subsection that the key distribution
// centre reads, each present or absent (no defaults here).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <libintl.h>
#include <syslog.h>

#include "profile_chain.h"
#include "riv5/klog.h"
#include "riv5/kadm5_srv.h"
#include "riv5int/context.h"

#define _(s) dgettext(RIV5_TEXT_DOMAIN, s)

namespace {

// A value that does not parse counts as absent; the administrator hears of it once.
void warn(const std::string &realm, const char *name, const std::string &value) {
    riv5_klog_syslog(LOG_WARNING, _("invalid value \"%s\" for %s in realm %s"), value.c_str(),
                     name, realm.c_str());
}

void fill(const kadm5::ProfileChain &c, const std::string &realm, riv5_realm_params *p) {
    auto rel = [&](const char *name) { return c.first({"realms", realm, name}); };
    auto text = [&](const char *name, char **field) {
        if (auto v = rel(name)) {
            *field = strdup(v->c_str());
            if (*field == nullptr) throw std::bad_alloc();
        }
    };
    auto joined = [&](const char *name, char **field) {
        auto vals = c.values({"realms", realm, name});
        if (vals.empty()) return;
        std::string s;
        for (const auto &v : vals) {
            if (!s.empty()) s += ' ';
            s += v;
        }
        *field = strdup(s.c_str());
        if (*field == nullptr) throw std::bad_alloc();
    };
    text("profile", &p->realm_profile);
    text("master_key_name", &p->realm_mkey_name);
    text("key_stash_file", &p->realm_stash_file);
    text("kdc_ports", &p->realm_kdc_ports);
    text("kdc_tcp_ports", &p->realm_kdc_tcp_ports);
    joined("no_host_referral", &p->realm_no_referral);
    joined("host_based_services", &p->realm_host_based_services);
    if (auto v = rel("master_key_type")) {
        if (riv5_string_to_enctype(v->c_str(), &p->realm_enctype) == 0)
            p->realm_enctype_valid = 1;
        else
            warn(realm, "master_key_type", *v);
    }
    auto duration = [&](const char *name, riv5_deltat *field) -> bool {
        auto v = rel(name);
        if (!v) return false;
        if (riv5_string_to_deltat(v->c_str(), field) == 0) return true;
        warn(realm, name, *v);
        return false;
    };
    if (duration("max_life", &p->realm_max_life)) p->realm_max_life_valid = 1;
    if (duration("max_renewable_life", &p->realm_max_rlife)) p->realm_max_rlife_valid = 1;
    auto boolean = [&](const char *name, riv5_boolean *field) -> bool {
        auto v = rel(name);
        if (!v) return false;
        bool b = false;
        if (kadm5::parse_boolean(*v, &b)) {
            *field = b;
            return true;
        }
        warn(realm, name, *v);
        return false;
    };
    if (boolean("reject_bad_transit", &p->realm_reject_bad_transit))
        p->realm_reject_bad_transit_valid = 1;
    if (boolean("restrict_anonymous_to_tgt", &p->realm_restrict_anon))
        p->realm_restrict_anon_valid = 1;
    if (boolean("des_crc_session_supported", &p->realm_assume_des_crc_sess))
        p->realm_assume_des_crc_sess_valid = 1;
}

}  // namespace

extern "C" riv5_error_code riv5_free_realm_params(riv5_context, riv5_realm_params *p) {
    if (p == nullptr) return 0;
    free(p->realm_profile);
    free(p->realm_mkey_name);
    free(p->realm_stash_file);
    free(p->realm_kdc_ports);
    free(p->realm_kdc_tcp_ports);
    free(p->realm_no_referral);
    free(p->realm_host_based_services);
    free(p);
    return 0;
}

extern "C" riv5_error_code riv5_read_realm_params(riv5_context ctx, const char *realm,
                                                  riv5_realm_params **out) {
    if (ctx == nullptr || realm == nullptr || out == nullptr) return EINVAL;
    *out = nullptr;
    auto *p = static_cast<riv5_realm_params *>(calloc(1, sizeof(riv5_realm_params)));
    if (p == nullptr) return ENOMEM;
    try {
        kadm5::ProfileChain chain;
        if (!riv5int_context_has_kdc_profile(ctx)) {
            profile_t kdc = nullptr;
            bool any = false;
            if (kadm5::open_profile_files(RIV5_DEFAULT_KDC_PROFILE,
                                          riv5int_getenv(ctx, "RIV5_KDC_PROFILE"), &kdc,
                                          &any) == 0) {
                chain.add(kdc);
                profile_release(kdc);
            }
        }
        profile_t cp = nullptr;
        if (riv5_get_profile(ctx, &cp) == 0) {
            chain.add(cp);
            profile_release(cp);
        }
        fill(chain, realm, p);
    } catch (const std::bad_alloc &) {
        riv5_free_realm_params(ctx, p);
        return ENOMEM;
    }
    *out = p;
    return 0;
}
