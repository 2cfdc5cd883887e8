// Realm records: building one from the command-line values and the realm's parameters, finding
// the realm of a request, releasing records, and the refresh on SIGHUP.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <riv5/klog.h>
#include <riv5int/support.h>
#if __has_include(<riv5/keytab.h>)
#include <riv5/keytab.h>
#define KDC_HAVE_KEYTAB 1
#endif

#include "kdc_config.h"
#include "kdc_util.h"

namespace {

bool rkey_init_done = false;

char *copy_string(const char *s)
{
    return s == nullptr ? nullptr : strdup(s);
}

// One referral list: the daemon's and the realm's, each between blanks, or "*", or nothing.
riv5_error_code combine_lists(const char *daemon_list, const char *realm_list, char **out)
try {
    *out = nullptr;
    std::string result;
    if (daemon_list != nullptr && riv5_match_config_pattern(daemon_list, "*")) {
        result = "*";
    } else if (realm_list != nullptr) {
        if (riv5_match_config_pattern(realm_list, "*"))
            result = "*";
        else if (daemon_list != nullptr)
            result = std::string(" ") + daemon_list + " " + realm_list + " ";
        else
            result = std::string(" ") + realm_list + " ";
    } else if (daemon_list != nullptr) {
        result = std::string(" ") + daemon_list + " ";
    } else {
        return 0;
    }
    *out = strdup(result.c_str());
    return *out == nullptr ? ENOMEM : 0;
} catch (const std::bad_alloc &) {
    return ENOMEM;
}

}  // namespace

riv5_error_code handle_referral_params(const char *params_no_referral,
                                       const char *params_hostbased, const char *no_referral,
                                       const char *hostbased, realm_data *rdp)
{
    riv5_error_code ret = combine_lists(no_referral, params_no_referral, &rdp->realm_no_referral);
    if (ret != 0)
        return ret;
    if (rdp->realm_no_referral != nullptr &&
        riv5_match_config_pattern(rdp->realm_no_referral, "*")) {
        rdp->realm_hostbased = nullptr;
        return 0;
    }
    return combine_lists(hostbased, params_hostbased, &rdp->realm_hostbased);
}

riv5_error_code init_realm(realm_data *rdp, const realm_build_args &args)
{
    std::memset(rdp, 0, sizeof(*rdp));
    riv5_error_code ret;
    kdc_realm_params *rparams = nullptr;
    riv5_boolean from_keyboard = args.from_keyboard;
    riv5_data seed{};

    if (args.name == nullptr) {
        ret = EINVAL;
        goto whoops;
    }
    rdp->realm_name = copy_string(args.name);
    if (rdp->realm_name == nullptr) {
        ret = ENOMEM;
        goto whoops;
    }

    ret = riv5int_init_context_kdc(&rdp->realm_context);
    if (ret != 0) {
        rdp->realm_context = nullptr;
        kdc_err(nullptr, ret, "while getting context for realm %s", args.name);
        goto whoops;
    }
    if (time_offset != 0)
        riv5_set_time_offsets(rdp->realm_context, time_offset, 0);

    ret = kdc_read_realm_params(rdp->realm_context, rdp->realm_name, &rparams);
    if (ret != 0) {
        kdc_err(rdp->realm_context, ret, "while reading realm parameters");
        goto whoops;
    }

    if (rparams->realm_profile != nullptr) {
        rdp->realm_profile = copy_string(rparams->realm_profile);
        if (rdp->realm_profile == nullptr) {
            ret = ENOMEM;
            goto whoops;
        }
    }
    rdp->realm_mpname = copy_string(rparams->realm_mkey_name != nullptr ? rparams->realm_mkey_name
                                    : args.mkey_name != nullptr      ? args.mkey_name
                                                                     : "K/M");
    if (rdp->realm_mpname == nullptr) {
        ret = ENOMEM;
        goto whoops;
    }
    rdp->realm_ports = copy_string(rparams->realm_kdc_ports != nullptr ? rparams->realm_kdc_ports
                                                                       : args.default_udp_ports);
    if (rdp->realm_ports == nullptr) {
        ret = ENOMEM;
        goto whoops;
    }
    rdp->realm_tcp_ports = copy_string(rparams->realm_kdc_tcp_ports != nullptr
                                           ? rparams->realm_kdc_tcp_ports
                                           : args.default_tcp_ports);
    if (rdp->realm_tcp_ports == nullptr) {
        ret = ENOMEM;
        goto whoops;
    }
    if (rparams->realm_stash_file != nullptr) {
        rdp->realm_stash = copy_string(rparams->realm_stash_file);
        if (rdp->realm_stash == nullptr) {
            ret = ENOMEM;
            goto whoops;
        }
        from_keyboard = FALSE;
    }

    rdp->realm_maxlife = rparams->realm_max_life_valid ? rparams->realm_max_life : 86400;
    rdp->realm_maxrlife = rparams->realm_max_rlife_valid ? rparams->realm_max_rlife : 604800;
    rdp->realm_reject_bad_transit =
        rparams->realm_reject_bad_transit_valid ? rparams->realm_reject_bad_transit : TRUE;
    rdp->realm_restrict_anon =
        rparams->realm_restrict_anon_valid ? rparams->realm_restrict_anon
                                           : args.default_restrict_anon;
    rdp->realm_assume_des_crc_sess =
        rparams->realm_assume_des_crc_sess_valid ? rparams->realm_assume_des_crc_sess : TRUE;
    rdp->realm_mkey.enctype = rparams->realm_enctype_valid ? rparams->realm_enctype
                              : from_keyboard              ? args.mkey_type
                                                           : ENCTYPE_UNKNOWN;

    ret = handle_referral_params(rparams->realm_no_referral, rparams->realm_host_based_services,
                                 args.no_referral, args.hostbased, rdp);
    if (ret == ENOMEM)
        goto whoops;
    kdc_free_realm_params(rparams);
    rparams = nullptr;

    ret = riv5_set_default_realm(rdp->realm_context, args.name);
    if (ret != 0) {
        kdc_err(rdp->realm_context, ret, "while setting default realm to %s", args.name);
        goto whoops;
    }

    ret = riv5_db_open(rdp->realm_context, args.db_args, RIV5_KDB_OPEN_RW | RIV5_KDB_SRV_TYPE_KDC);
    if (ret != 0) {
        kdc_err(rdp->realm_context, ret, "while initializing database for realm %s", args.name);
        goto whoops;
    }

    ret = riv5_db_setup_mkey_name(rdp->realm_context, rdp->realm_mpname, rdp->realm_name,
                                  nullptr, &rdp->realm_mprinc);
    if (ret != 0) {
        kdc_err(rdp->realm_context, ret, "while setting up master key name %s for realm %s",
                rdp->realm_mpname, args.name);
        goto whoops;
    }

    {
        riv5_kvno mkvno = 0;
        ret = riv5_db_fetch_mkey(rdp->realm_context, rdp->realm_mprinc, rdp->realm_mkey.enctype,
                                 from_keyboard, FALSE, rdp->realm_stash, &mkvno, nullptr,
                                 &rdp->realm_mkey);
    }
    if (ret != 0) {
        kdc_err(rdp->realm_context, ret, "while fetching master key %s for realm %s",
                rdp->realm_mpname, args.name);
        goto whoops;
    }

    ret = riv5_db_fetch_mkey_list(rdp->realm_context, rdp->realm_mprinc, &rdp->realm_mkey);
    if (ret != 0) {
        kdc_err(rdp->realm_context, ret, "while fetching master keys list for realm %s",
                args.name);
        goto whoops;
    }

    ret = riv5_ktkdb_resolve(rdp->realm_context, nullptr, &rdp->realm_keytab);
    if (ret != 0) {
        kdc_err(rdp->realm_context, ret, "while resolving kdb keytab for realm %s", args.name);
        goto whoops;
    }

    ret = riv5_build_principal(rdp->realm_context, &rdp->realm_tgsprinc,
                               static_cast<unsigned int>(std::strlen(args.name)), args.name,
                               RIV5_TGS_NAME, args.name, static_cast<char *>(nullptr));
    if (ret != 0) {
        kdc_err(rdp->realm_context, ret, "while building TGS name for realm %s", args.name);
        goto whoops;
    }

    if (!rkey_init_done) {
        seed.length = rdp->realm_mkey.length;
        seed.data = reinterpret_cast<char *>(rdp->realm_mkey.contents);
        ret = riv5_c_random_add_entropy(rdp->realm_context, RIV5_C_RANDSOURCE_TRUSTEDPARTY,
                                        &seed);
        if (ret != 0)
            goto whoops;
        rkey_init_done = true;
    }
    return 0;

whoops:
    kdc_free_realm_params(rparams);
    finish_realm(rdp);
    return ret;
}

void finish_realm(realm_data *rdp)
{
    if (rdp == nullptr)
        return;
    std::free(rdp->realm_name);
    std::free(rdp->realm_mpname);
    std::free(rdp->realm_stash);
    std::free(rdp->realm_ports);
    std::free(rdp->realm_tcp_ports);
    std::free(rdp->realm_profile);
#ifdef KDC_HAVE_KEYTAB
    if (rdp->realm_keytab != nullptr)
        riv5_kt_close(rdp->realm_context, rdp->realm_keytab);
#endif
    std::free(rdp->realm_hostbased);
    std::free(rdp->realm_no_referral);
    if (rdp->realm_context != nullptr) {
        if (rdp->realm_mprinc != nullptr)
            riv5_free_principal(rdp->realm_context, rdp->realm_mprinc);
        if (rdp->realm_mkey.contents != nullptr) {
            riv5int_zap(rdp->realm_mkey.contents, rdp->realm_mkey.length);
            std::free(rdp->realm_mkey.contents);
        }
        riv5_db_fini(rdp->realm_context);
        if (rdp->realm_tgsprinc != nullptr)
            riv5_free_principal(rdp->realm_context, rdp->realm_tgsprinc);
        riv5_free_context(rdp->realm_context);
    }
    riv5int_zap(rdp, sizeof(*rdp));
    std::free(rdp);
}

void finish_realms()
{
    for (int i = 0; i < shandle.kdc_numrealms; i++) {
        finish_realm(shandle.kdc_realmlist[i]);
        shandle.kdc_realmlist[i] = nullptr;
    }
    shandle.kdc_numrealms = 0;
}

riv5_error_code add_realm_to_list(kdc_handle *handle, realm_data *rdp)
{
    if (handle->kdc_numrealms >= handle->kdc_realm_slots) {
        int slots = handle->kdc_realm_slots * 2;
        auto *grown = static_cast<realm_data **>(
            std::realloc(handle->kdc_realmlist, sizeof(realm_data *) * size_t(slots)));
        if (grown == nullptr)
            return ENOMEM;
        for (int i = handle->kdc_realm_slots; i < slots; i++)
            grown[i] = nullptr;
        handle->kdc_realmlist = grown;
        handle->kdc_realm_slots = slots;
    }
    handle->kdc_realmlist[handle->kdc_numrealms++] = rdp;
    return 0;
}

realm_data *find_realm_data(kdc_handle *handle, const char *name, unsigned int len)
{
    for (int i = 0; i < handle->kdc_numrealms; i++) {
        realm_data *r = handle->kdc_realmlist[i];
        if (std::strlen(r->realm_name) == len && std::memcmp(r->realm_name, name, len) == 0)
            return r;
    }
    return nullptr;
}

realm_data *setup_server_realm(kdc_handle *handle, riv5_const_principal sprinc)
{
    if (handle->kdc_numrealms < 2)
        return handle->kdc_numrealms == 1 ? handle->kdc_realmlist[0] : nullptr;
    if (sprinc == nullptr)
        return nullptr;
    return find_realm_data(handle, sprinc->realm.data, sprinc->realm.length);
}

void reset_for_hangup(void *handle)
{
    auto *h = static_cast<kdc_handle *>(handle);
    for (int i = 0; i < h->kdc_numrealms; i++)
        riv5_db_refresh_config(h->kdc_realmlist[i]->realm_context);
}
