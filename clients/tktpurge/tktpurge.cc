// tktpurge: destroys a credential cache, or every cache of the collection.
#include <getopt.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <riv5.h>
#include <riv5int/i18n.h>

namespace {

// Set in main before option parsing, as usage prints it.
const char *progname;

// Exits with 2, which sets a bad command line apart from a failed operation (1) and from the
// rejected -4 option (3).
[[noreturn]] void usage() {
    fprintf(stderr, _("Usage: %s [-A] [-q] [-c cache_name]\n"), progname);
    fprintf(stderr, "%s", _("\t-A destroy all credential caches in collection\n"));
    fprintf(stderr, "%s", _("\t-q quiet mode\n"));
    fprintf(stderr, "%s", _("\t-c specify name of credentials cache\n"));
    exit(2);
}

// Destroys every cache of the collection; a cache that cannot be destroyed (other than one whose
// file is already gone) is reported and makes the exit status 1.
int destroy_all(riv5_context context) {
    // The cursor is freed on both ways out of the walk, the early return and the normal end.
    riv5_cccol_cursor cursor = nullptr;
    riv5_error_code ret = riv5_cccol_cursor_new(context, &cursor);
    if (ret) {
        com_err(progname, ret, "%s", _("while listing credential caches"));
        return 1;
    }
    int status = 0;
    riv5_ccache cache = nullptr;
    // The walk ends on an error or on a null cache, whichever comes first.
    while ((ret = riv5_cccol_cursor_next(context, cursor, &cache)) == 0 && cache != nullptr) {
        char *name = nullptr;
        // The name is fetched before the cache is destroyed, because the message below needs it
        // and the handle is not used after riv5_cc_destroy.
        ret = riv5_cc_get_full_name(context, cache, &name);
        // Unlike a failed destroy, this ends the whole walk. The cache was not destroyed, so its
        // handle is closed here.
        if (ret) {
            com_err(progname, ret, "%s", _("composing ccache name"));
            riv5_cc_close(context, cache);
            riv5_cccol_cursor_free(context, &cursor);
            return 1;
        }
        ret = riv5_cc_destroy(context, cache);
        // A failure only sets the status and the loop goes on, so one stubborn cache does not
        // protect the others: with three caches and a failure on the second, the third is still
        // tried and 1 is returned.
        if (ret && ret != RIV5_FCC_NOFILE) {
            com_err(progname, ret, _("while destroying cache %s"), name);
            status = 1;
        }
        riv5_free_string(context, name);
    }
    riv5_cccol_cursor_free(context, &cursor);
    return status;
}

}  // namespace

int main(int argc, char *argv[]) {
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    progname = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];

    bool all = false, quiet = false;
    const char *cache_name = nullptr;
    int c;
    while ((c = getopt(argc, argv, "54Aqc:")) != -1) {
        switch (c) {
        case 'A': all = true; break;
        case 'q': quiet = true; break;
        case 'c':
            // A non-null cache_name doubles as the record that -c was already seen.
            if (cache_name != nullptr) {
                fprintf(stderr, "%s", _("Only one -c option allowed\n"));
                usage();
            }
            cache_name = optarg;
            break;
        case '4':
            fprintf(stderr, "%s", _("Kerberos 4 is no longer supported\n"));
            exit(3);
        case '5': break;
        default: usage();
        }
    }
    // Caches are named only through -c, so leftover arguments are refused instead of being
    // ignored, before anything is destroyed.
    if (optind != argc)
        usage();

    riv5_context context = nullptr;
    riv5_error_code ret = riv5_init_context(&context);
    if (ret) {
        com_err(progname, ret, "%s", _("while initializing riv5"));
        exit(1);
    }
    // Tested before cache_name is looked at, so -A takes precedence over -c.
    if (all) {
        int status = destroy_all(context);
        riv5_free_context(context);
        return status;
    }
    riv5_ccache cache = nullptr;
    if (cache_name != nullptr) {
        ret = riv5_cc_resolve(context, cache_name, &cache);
        if (ret) {
            com_err(progname, ret, _("while resolving %s"), cache_name);
            exit(1);
        }
    } else {
        ret = riv5_cc_default(context, &cache);
        if (ret) {
            com_err(progname, ret, "%s", _("while getting default ccache"));
            exit(1);
        }
    }
    ret = riv5_cc_destroy(context, cache);
    if (ret) {
        com_err(progname, ret, "%s", _("while destroying cache"));
        // A missing cache file is reported by the com_err above but still ends with status 0,
        // since there is nothing left to destroy. The -A path passes over the same case without a
        // message.
        if (ret != RIV5_FCC_NOFILE) {
            // -q changes only the form of this warning: without it, the two %c conversions write
            // character 7, the ASCII bell, around NOT.
            if (quiet)
                fprintf(stderr, "%s", _("Ticket cache NOT destroyed!\n"));
            else
                fprintf(stderr, _("Ticket cache %cNOT%c destroyed!\n"), 7, 7);
            exit(1);
        }
    }
    riv5_free_context(context);
    return 0;
}
