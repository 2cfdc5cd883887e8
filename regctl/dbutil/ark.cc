// "ark": gives one principal new random keys.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <riv5int/i18n.h>

#include "storetool.h"

void add_random_key(int argc, char **argv)
{
    if (argc < 2)
        usage();

    const char *ks_str = nullptr;
    int i = 1;
    while (i < argc && strcmp(argv[i], "-e") == 0) {
        if (i + 1 >= argc)
            usage();
        ks_str = argv[i + 1];
        i += 2;
    }
    if (i >= argc)
        usage();
    const char *pr_str = argv[i];

    riv5_principal princ = nullptr;
    riv5_error_code ret = riv5_parse_name(util_context, pr_str, &princ);
    if (ret != 0) {
        com_err(progname, ret, _("while parsing principal name %s"), pr_str);
        exit_status++;
        return;
    }
    struct PrincHold {
        riv5_principal p;
        ~PrincHold() { riv5_free_principal(util_context, p); }
    } princ_hold{princ};
    // The master key principal's key is the master key itself: new random keys there would
    // leave every other key of the realm undecryptable.
    if (master_princ != nullptr && riv5_principal_compare(util_context, princ, master_princ)) {
        com_err(progname, 0,
                _("%s is the master key principal; change the master key with add_mkey, "
                  "use_mkey, update_princ_encryption and purge_mkeys"),
                pr_str);
        exit_status++;
        return;
    }

    riv5_db_entry *dbent = nullptr;
    ret = riv5_db_get_principal(util_context, princ, 0, &dbent);
    if (ret != 0) {
        com_err(progname, ret, _("while fetching principal %s"), pr_str);
        exit_status++;
        return;
    }
    struct EntryHold {
        riv5_db_entry *e;
        ~EntryHold() { riv5_db_free_principal(util_context, e); }
    } entry_hold{dbent};

    riv5_key_salt_tuple *keysalts = nullptr;
    riv5_int32 num_keysalts = 0;
    if (ks_str != nullptr) {
        ret = riv5_string_to_keysalts(ks_str, ", \t", ":.-", FALSE, &keysalts, &num_keysalts);
        if (ret != 0) {
            com_err(progname, ret, _("while parsing keysalts %s"), ks_str);
            exit_status++;
            return;
        }
    }
    struct KsHold {
        riv5_key_salt_tuple *k;
        ~KsHold() { free(k); }
    } ks_hold{keysalts};
    const riv5_key_salt_tuple *use_ks = keysalts;
    riv5_int32 use_n = num_keysalts;
    if (use_ks == nullptr || use_n == 0) {
        use_ks = global_params.keysalts;
        use_n = global_params.num_keysalts;
    }

    riv5_keyblock *tmp_mkey = nullptr;
    ret = riv5_dbe_find_mkey(util_context, dbent, &tmp_mkey);
    if (ret != 0) {
        com_err(progname, ret, _("while finding mkey"));
        exit_status++;
        return;
    }
    ret = riv5_dbe_ark(util_context, tmp_mkey, use_ks, use_n, dbent);
    if (ret != 0) {
        com_err(progname, ret, _("while randomizing principal %s"), pr_str);
        exit_status++;
        return;
    }
    dbent->attributes &= ~RIV5_KDB_REQUIRES_PWCHANGE;

    riv5_timestamp now = 0;
    ret = riv5_timeofday(util_context, &now);
    if (ret != 0) {
        com_err(progname, ret, _("while getting time"));
        exit_status++;
        return;
    }
    ret = riv5_dbe_update_last_pwd_change(util_context, dbent, now);
    if (ret != 0) {
        com_err(progname, ret, _("while setting changetime"));
        exit_status++;
        return;
    }
    ret = riv5_db_put_principal(util_context, dbent);
    if (ret != 0) {
        com_err(progname, ret, _("while saving principal %s"), pr_str);
        exit_status++;
        return;
    }
    printf(_("%s changed\n"), pr_str);
}
