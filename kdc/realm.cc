// Realm records: the referral lists, finding the realm of a request, releasing records, and the
// refresh on SIGHUP. Building a record is in realm_init.cc.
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

#include "kdc_util.h"

namespace {

// One referral list: the daemon's and the realm's, each between blanks, or "*", or nothing.
riv5_error_code combine_lists(const char *daemon_list, const char *realm_list, char **out)
try {
    *out = nullptr;
    // With daemon list "a b" and realm list "c" the result is " a b c ": the added blanks give the
    // first and last names a blank on both sides, like those in between. A "*" in either list
    // replaces the whole result.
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

// The no_referral and hostbased arguments take the daemon's place in combine_lists, the params_
// ones the realm's. Both fields are overwritten without being freed, so they must not own a string
// on entry. If the second join fails, realm_no_referral stays set for finish_realm to release.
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

// Expects a record from the C heap. The keytab, key cache, principals and database are released
// while realm_context is still alive, because their calls need it; the context itself goes after
// them.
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
        kdc_drop_key_cache(rdp);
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

// The array and kdc_realm_slots stay, so add_realm_to_list can fill the emptied list again. With
// the count at zero, a second call does nothing.
void finish_realms()
{
    for (int i = 0; i < shandle.kdc_numrealms; i++) {
        finish_realm(shandle.kdc_realmlist[i]);
        shandle.kdc_realmlist[i] = nullptr;
    }
    shandle.kdc_numrealms = 0;
}

// The list stores the pointer itself, not a copy of the record. On ENOMEM nothing is stored and
// rdp remains the caller's to release. Growth doubles the slots, 4 to 8 for example, so
// kdc_realm_slots must start above zero.
riv5_error_code add_realm_to_list(kdc_handle *handle, realm_data *rdp)
{
    if (handle->kdc_numrealms >= handle->kdc_realm_slots) {
        int slots = handle->kdc_realm_slots * 2;
        auto *grown = static_cast<realm_data **>(
            std::realloc(handle->kdc_realmlist, sizeof(realm_data *) * size_t(slots)));
        // A failed realloc leaves the old block valid, so the handle keeps its list and slot count
        // unchanged.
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

// The name is counted and need not end in a null byte. Comparing lengths first keeps memcmp inside
// both strings and stops "A.B" from matching "A.B.C". Case matters.
realm_data *find_realm_data(kdc_handle *handle, const char *name, unsigned int len)
{
    for (int i = 0; i < handle->kdc_numrealms; i++) {
        realm_data *r = handle->kdc_realmlist[i];
        if (std::strlen(r->realm_name) == len && std::memcmp(r->realm_name, name, len) == 0)
            return r;
    }
    return nullptr;
}

// A lone realm answers whatever realm sprinc names, even when sprinc is null. From two realms on,
// the name must match exactly, and null means that no realm was found.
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
    for (int i = 0; i < h->kdc_numrealms; i++) {
        kdc_drop_key_cache(h->kdc_realmlist[i]);
        riv5_db_refresh_config(h->kdc_realmlist[i]->realm_context);
    }
}

// Pairs with end_request_batch on the same handle; the list of realms must stay the same between
// the two calls.
void begin_request_batch(void *handle)
{
    auto *h = static_cast<kdc_handle *>(handle);
    for (int i = 0; i < h->kdc_numrealms; i++)
        riv5_db_begin_audit_batch(h->kdc_realmlist[i]->realm_context);
}

void end_request_batch(void *handle)
{
    auto *h = static_cast<kdc_handle *>(handle);
    // As a single write's, a failure of the gathered writes is not reported.
    for (int i = 0; i < h->kdc_numrealms; i++)
        (void)riv5_db_end_audit_batch(h->kdc_realmlist[i]->realm_context);
}
