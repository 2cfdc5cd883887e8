// Reading the daemon's own profile ([kdcdefaults]) and the parameters of one realm ([realms]).
#ifndef KDC_CONFIG_H
#define KDC_CONFIG_H

#include <riv5/core.h>
#include <riv5/profile.h>

// One realm's parameters; a string is null and a flag's _valid bit clear when absent.
struct kdc_realm_params {
    char *realm_profile;
    char *realm_mkey_name;
    char *realm_stash_file;
    char *realm_kdc_ports;
    char *realm_kdc_tcp_ports;
    char *realm_no_referral;
    char *realm_host_based_services;
    riv5_enctype realm_enctype;
    riv5_deltat realm_max_life;
    riv5_deltat realm_max_rlife;
    riv5_boolean realm_reject_bad_transit;
    riv5_boolean realm_restrict_anon;
    riv5_boolean realm_assume_des_crc_sess;
    unsigned int realm_enctype_valid : 1;
    unsigned int realm_max_life_valid : 1;
    unsigned int realm_max_rlife_valid : 1;
    unsigned int realm_reject_bad_transit_valid : 1;
    unsigned int realm_restrict_anon_valid : 1;
    unsigned int realm_assume_des_crc_sess_valid : 1;
};

riv5_error_code kdc_read_realm_params(riv5_context ctx, const char *realm,
                                      kdc_realm_params **out);
void kdc_free_realm_params(kdc_realm_params *params);

// Opens the profile named by the environment variable envname, else fname.
riv5_error_code kdc_aprof_init(const char *fname, const char *envname, profile_t *out);
// One value of [kdcdefaults] name; nonzero when absent.
riv5_error_code kdc_aprof_get_string(profile_t p, const char *name, char **out);
// Every value of [kdcdefaults] name joined by single blanks; nonzero when absent.
riv5_error_code kdc_aprof_get_string_all(profile_t p, const char *name, char **out);
riv5_error_code kdc_aprof_get_int32(profile_t p, const char *name, riv5_int32 *out);
riv5_error_code kdc_aprof_get_boolean(profile_t p, const char *name, riv5_boolean *out);

// The profile's boolean words.
bool kdc_parse_boolean(const char *s, riv5_boolean *out);

#endif
