// Building a realm record from the command-line values and the realm's parameters.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5/kadm5_srv.h>
#include <riv5int/support.h>

#include "kdc_util.h"

namespace {

// Shared by all realms of the process, so that the random generator is seeded from a master key
// once.
bool rkey_init_done = false;

// A null result means either a null source or no memory. Callers that report ENOMEM on null must
// therefore pass a source that is not null.
char *copy_string(const char *s)
{
    return s == nullptr ? nullptr : strdup(s);
}

}  // namespace

// Fills rdp from the realm's parameters first and the command-line values second, then opens the
// database and loads the master key. On any failure the record is released and rdp itself freed,
// so the caller must have allocated it with malloc or calloc and must drop its pointer when the
// result is nonzero.
riv5_error_code init_realm(realm_data *rdp, const realm_build_args &args)
{
    // finish_realm tells built fields from unset ones by their being nonzero, so the record has to
    // be cleared before the first jump to whoops.
    std::memset(rdp, 0, sizeof(*rdp));
    riv5_error_code ret;
    riv5_realm_params *rparams = nullptr;
    riv5_boolean from_keyboard = args.from_keyboard;
    // Declared up here because C++ forbids a goto that jumps past an initialized variable into its
    // scope.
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
        // Null makes finish_realm skip the steps that need a context.
        rdp->realm_context = nullptr;
        kdc_err(nullptr, ret, "while getting context for realm %s", args.name);
        goto whoops;
    }
    if (time_offset != 0)
        riv5_set_time_offsets(rdp->realm_context, time_offset, 0);

    ret = riv5_read_realm_params(rdp->realm_context, rdp->realm_name, &rparams);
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
    // The realm's own setting wins, then the command line, then "K/M".
    rdp->realm_mpname = copy_string(rparams->realm_mkey_name != nullptr ? rparams->realm_mkey_name
                                    : args.mkey_name != nullptr      ? args.mkey_name
                                                                     : "K/M");
    if (rdp->realm_mpname == nullptr) {
        ret = ENOMEM;
        goto whoops;
    }
    // There is no built-in fallback for the port lists: if both the realm and the command line
    // give null, the copy is null and the start fails with ENOMEM. An empty string is the way to
    // say no ports.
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
        // A stash file takes the place of typing the master key, even if the command line asked
        // for the keyboard. This also affects the choice of enctype further down.
        from_keyboard = FALSE;
    }

    // Defaults in seconds: 86400 is 24 * 3600, one day, and 604800 is 7 * 86400, one week.
    rdp->realm_maxlife = rparams->realm_max_life_valid ? rparams->realm_max_life : 86400;
    rdp->realm_maxrlife = rparams->realm_max_rlife_valid ? rparams->realm_max_rlife : 604800;
    rdp->realm_reject_bad_transit =
        rparams->realm_reject_bad_transit_valid ? rparams->realm_reject_bad_transit : TRUE;
    rdp->realm_restrict_anon =
        rparams->realm_restrict_anon_valid ? rparams->realm_restrict_anon
                                           : args.default_restrict_anon;
    rdp->realm_assume_des_crc_sess =
        rparams->realm_assume_des_crc_sess_valid ? rparams->realm_assume_des_crc_sess : TRUE;
    // The command line's key type counts only when the key is typed in. With a stash file and no
    // enctype in the realm's parameters, ENCTYPE_UNKNOWN is passed to the fetch below.
    rdp->realm_mkey.enctype = rparams->realm_enctype_valid ? rparams->realm_enctype
                              : from_keyboard              ? args.mkey_type
                                                           : ENCTYPE_UNKNOWN;

    ret = handle_referral_params(rparams->realm_no_referral, rparams->realm_host_based_services,
                                 args.no_referral, args.hostbased, rdp);
    // ENOMEM is the one failure handle_referral_params can return, so nothing else slips by here.
    if (ret == ENOMEM)
        goto whoops;
    riv5_free_realm_params(rdp->realm_context, rparams);
    // Nulled because the cleanup at whoops frees rparams again on any later failure.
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

    // Builds the master key's principal, which both key fetches below look up.
    ret = riv5_db_setup_mkey_name(rdp->realm_context, rdp->realm_mpname, rdp->realm_name,
                                  nullptr, &rdp->realm_mprinc);
    if (ret != 0) {
        kdc_err(rdp->realm_context, ret, "while setting up master key name %s for realm %s",
                rdp->realm_mpname, args.name);
        goto whoops;
    }

    {
        // The braces end the scope of mkvno before the whoops label, so the earlier gotos do not
        // jump over its initialization.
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

    // Needs the master key fetched just above.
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

    // The name parts are variadic, so the list has to end with a null of pointer type. For a realm
    // R the result is RIV5_TGS_NAME/R@R, which check_anon and the referral code compare against or
    // take their realm from.
    ret = riv5_build_principal(rdp->realm_context, &rdp->realm_tgsprinc,
                               static_cast<unsigned int>(std::strlen(args.name)), args.name,
                               RIV5_TGS_NAME, args.name, static_cast<char *>(nullptr));
    if (ret != 0) {
        kdc_err(rdp->realm_context, ret, "while building TGS name for realm %s", args.name);
        goto whoops;
    }

    if (!rkey_init_done) {
        // The seed borrows the master key's bytes without copying them; finish_realm remains the
        // one to wipe and free them.
        seed.length = rdp->realm_mkey.length;
        seed.data = reinterpret_cast<char *>(rdp->realm_mkey.contents);
        ret = riv5_c_random_add_entropy(rdp->realm_context, RIV5_C_RANDSOURCE_TRUSTEDPARTY,
                                        &seed);
        if (ret != 0)
            goto whoops;
        // Set after success only, so a failed attempt leaves the seeding to the next realm.
        rkey_init_done = true;
    }
    return 0;

// Reached from every failure after the record is cleared. The parameters go first, because
// finish_realm frees the context they are released with.
whoops:
    riv5_free_realm_params(rdp->realm_context, rparams);
    finish_realm(rdp);
    return ret;
}

