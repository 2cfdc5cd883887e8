// ccpick: makes a credential cache the primary cache of its collection.
#include <getopt.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <riv5.h>
#include <riv5int/i18n.h>

namespace {

// Turns exactly one -c or -p option into an open cache handle and asks the library to switch to
// that cache. main checks the command line first, so wrong usage ends in usage with status 2
// before a library context exists, while later library failures go through com_err and end with
// status 1. A name given with -c is resolved directly; a principal is parsed and matched against
// the caches of the collection.
const char *progname;

[[noreturn]] void usage() {
    fprintf(stderr, _("Usage: %s {-c cache_name | -p principal}\n"), progname);
    fprintf(stderr, "%s", _("\t-c specify name of credentials cache\n"));
    fprintf(stderr, "%s", _("\t-p specify name of principal\n"));
    exit(2);
}

}  // namespace

int main(int argc, char *argv[]) {
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    // A path such as /usr/bin/ccpick is cut to ccpick; a name without a slash is used whole.
    progname = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];

    const char *cache_name = nullptr, *princ_name = nullptr;
    int c;
    while ((c = getopt(argc, argv, "c:p:")) != -1) {
        switch (c) {
        case 'c':
        case 'p':
            // Both options share this test, so "-c A -p B" and "-c A -c B" are refused alike at
            // the second option.
            if (cache_name != nullptr || princ_name != nullptr) {
                fprintf(stderr, "%s", _("Only one -c or -p option allowed\n"));
                usage();
            }
            (c == 'c' ? cache_name : princ_name) = optarg;
            break;
        default:
            usage();
        }
    }
    if (optind != argc)
        usage();
    if (cache_name == nullptr && princ_name == nullptr) {
        fprintf(stderr, "%s", _("One of -c or -p must be specified\n"));
        usage();
    }

    riv5_context context = nullptr;
    riv5_error_code ret = riv5_init_context(&context);
    if (ret) {
        com_err(progname, ret, "%s", _("while initializing riv5"));
        exit(1);
    }
    riv5_ccache cache = nullptr;
    if (cache_name != nullptr) {
        ret = riv5_cc_resolve(context, cache_name, &cache);
        if (ret) {
            com_err(progname, ret, _("while resolving %s"), cache_name);
            exit(1);
        }
    } else {
        riv5_principal princ = nullptr;
        ret = riv5_parse_name(context, princ_name, &princ);
        if (ret) {
            com_err(progname, ret, _("while parsing principal name %s"), princ_name);
            exit(1);
        }
        ret = riv5_cc_cache_match(context, princ, &cache);
        if (ret) {
            char *text = nullptr;
            // The report shows the principal as the library spells it when it can be unparsed, and
            // as the user typed it otherwise.
            if (riv5_unparse_name(context, princ, &text) != 0)
                text = nullptr;
            com_err(progname, ret, _("while searching for ccache for %s"), text ? text : princ_name);
            riv5_free_unparsed_name(context, text);
            exit(1);
        }
        riv5_free_principal(context, princ);
    }
    ret = riv5_cc_switch(context, cache);
    if (ret) {
        com_err(progname, ret, "%s", _("while switching to credential cache"));
        exit(1);
    }
    riv5_cc_close(context, cache);
    riv5_free_context(context);
    return 0;
}
