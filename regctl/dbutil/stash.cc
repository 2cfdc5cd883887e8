// "stash": writes the master key list into a stash file.
#include <getopt.h>
#include <stdio.h>

#include <riv5int/i18n.h>

#include "storetool.h"

// Writes the master keys to the file named by -f, or else to the configured stash file. The
// database must be open already. When valid_master_key shows that the frame has loaded the key
// list, that list is stored as it is; otherwise the key and the list are fetched here first.
void zov5_stash(int argc, char **argv)
{
    char *keyfile = global_params.stash_file;

    optind = 1;
    int optchar;
    while ((optchar = getopt(argc, argv, "f:")) != -1) {
        switch (optchar) {
        case 'f':
            keyfile = optarg;
            break;
        default:
            usage();
        }
    }

    if (!riv5_c_valid_enctype(master_keyblock.enctype)) {
        char name[64];
        if (riv5_enctype_to_name(master_keyblock.enctype, FALSE, name, sizeof(name)) == 0)
            com_err(progname, RIV5_PROG_KEYTYPE_NOSUPP, "%s", name);
        else
            com_err(progname, RIV5_PROG_KEYTYPE_NOSUPP, _("while setting up enctype %d"),
                    master_keyblock.enctype);
        exit_status++;
        return;
    }

    riv5_error_code retval;
    if (valid_master_key) {
        printf(_("Using existing stashed keys to update stash file.\n"));
        fflush(stdout);
    } else {
        riv5_kvno kvno = (global_params.mask & KADM5_CONFIG_KVNO) ? global_params.kvno : 0;
        // Releases what an earlier attempt may have left in the shared key block before it is
        // filled again.
        riv5_free_keyblock_contents(util_context, &master_keyblock);
        master_keyblock.enctype = global_params.enctype;
        // TRUE stands where open_db_and_mkey passes manual_mkey, so the key is asked for at the
        // keyboard even without -m, and no stash file is given as a source.
        retval = riv5_db_fetch_mkey(util_context, master_princ, master_keyblock.enctype, TRUE,
                                    FALSE, nullptr, &kvno, nullptr, &master_keyblock);
        if (retval != 0) {
            com_err(progname, retval, _("while reading master key"));
            exit_status++;
            return;
        }
        retval = riv5_db_fetch_mkey_list(util_context, master_princ, &master_keyblock);
        if (retval != 0) {
            com_err(progname, retval, _("while getting master key list"));
            exit_status++;
            return;
        }
    }

    retval = riv5_db_store_master_key_list(util_context, keyfile, master_princ, nullptr);
    if (retval != 0) {
        com_err(progname, retval, _("while storing key"));
        exit_status++;
        return;
    }
    // Forgets errors counted earlier, such as the frame's failure to read the master key: once the
    // stash is written, the run exits with 0.
    exit_status = 0;
}
