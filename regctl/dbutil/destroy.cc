// "destroy": deletes the realm database after a confirmation.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <riv5int/i18n.h>

#include "storetool.h"

// Asks for confirmation unless -f is given, closes the database that the frame opened, destroys it
// through a second context of its own, then removes the update log when incremental propagation is
// on. Failing to set up that context ends the program; a refusal or a failed destroy raises
// exit_status and returns to main.
void zov5_destroy(int argc, char **argv)
{
    riv5_context context = nullptr;
    riv5_error_code retval = kadm5_init_riv5_context(&context);
    if (retval != 0) {
        com_err(progname, retval, _("while initializing riv5_context"));
        exit(1);
    }
    retval = riv5_set_default_realm(context, global_params.realm);
    if (retval != 0) {
        com_err(progname, retval, _("while setting default realm name"));
        exit(1);
    }
    // Frees the context on the early returns as well as at the end.
    struct Hold {
        riv5_context c;
        ~Hold() { riv5_free_context(c); }
    } hold{context};

    int force = 0;
    optind = 1;
    int optchar;
    while ((optchar = getopt(argc, argv, "f")) != -1) {
        switch (optchar) {
        case 'f':
            force++;
            break;
        default:
            usage();
        }
    }

    const char *dbname = global_params.dbname;
    if (!force) {
        printf(_("Deleting KDC database stored in '%s', are you sure?\n"), dbname);
        printf(_("(type 'yes' to confirm)? "));
        fflush(stdout);
        // Room for "yes", the newline and the terminator. A longer answer such as "yes please" is
        // cut to "yes " and so fails the comparison.
        char buf[5] = {};
        if (fgets(buf, sizeof(buf), stdin) == nullptr || strcmp(buf, "yes\n") != 0) {
            exit_status++;
            return;
        }
        printf(_("OK, deleting database '%s'...\n"), dbname);
        fflush(stdout);
    }

    // The frame opened the database; let go of it before the files are removed.
    if (dbactive) {
        riv5_db_fini(util_context);
        // Tells main that the database is closed, so it does not close it again.
        dbactive = 0;
    }

    retval = riv5_db_destroy(context, db5util_db_args);
    if (retval != 0) {
        com_err(progname, retval, _("deleting database '%s'"), dbname);
        exit_status++;
        return;
    }
    if (global_params.iprop_enabled && global_params.iprop_logfile != nullptr)
        unlink(global_params.iprop_logfile);
    dbactive = 0;
    printf(_("** Database '%s' destroyed.\n"), dbname);
}
