// tktobtain: obtains initial tickets with a password or a keytab key, or renews or validates
// the ticket-granting ticket of a cache, and stores the result in a credential cache.
#include <errno.h>
#include <getopt.h>
#include <locale.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <riv5.h>
#include <riv5/client.h>
#include <riv5int/i18n.h>

#ifdef TKTOBTAIN_WITH_KDB
#include <riv5/kadm5_admin.h>
#include <riv5/kdb.h>
#endif

#include "extended_com_err.h"

namespace {

// Turns the command line into obtain_options, opens the needed handles into obtain_state and
// requests credentials by password, keytab, renewal or validation. main installs the error hook,
// then calls parse_options, k5_begin, k5_tktobtain and k5_end in that order; k5_begin has to
// settle the context, output cache and principal before k5_tktobtain can use them. For passwords
// and keytabs the library writes the output cache itself through the request options, whereas
// renewed or validated credentials are stored by k5_tktobtain. The global errctx follows the
// context in use, so that the hook finds its extended messages.
enum action_type { INIT_PW = 0, INIT_KT = 1, RENEW = 2, VALIDATE = 3 };

// What parse_options read. A pair such as forwardable and not_forwardable has two flags so that
// "neither given" remains a separate case, in which the library's default applies. The pointers
// refer to argument text and own nothing.
struct obtain_options {
    // Seconds from now until the ticket starts; zero asks for an immediate start.
    riv5_deltat starttime = 0;
    riv5_deltat lifetime = 0;
    riv5_deltat rlife = 0;
    int forwardable = 0;
    int proxiable = 0;
    int anonymous = 0;
    int addresses = 0;
    int not_forwardable = 0;
    int not_proxiable = 0;
    int no_addresses = 0;
    int verbose = 0;
    const char *principal_name = nullptr;
    const char *service_name = nullptr;
    const char *keytab_name = nullptr;
    const char *in_cache_name = nullptr;
    const char *out_cache_name = nullptr;
    const char *armor_ccache = nullptr;
    action_type action = INIT_PW;
    int use_client_keytab = 0;
    // Mirrors pa_opts.size(): add_preauth_opt updates it and k5_tktobtain resets it when it
    // empties the list.
    int num_pa_opts = 0;
    std::vector<std::pair<std::string, std::string>> pa_opts;
    int canonicalize = 0;
    int enterprise = 0;
};

// Handles opened by k5_begin and released by k5_end. Members that a failed k5_begin did not reach
// keep their null defaults, which is how k5_end knows what to close.
struct obtain_state {
    riv5_context ctx = nullptr;
    riv5_ccache in_cc = nullptr;
    // Receives the result. RENEW and VALIDATE also take the existing ticket from it.
    riv5_ccache out_cc = nullptr;
    riv5_principal me = nullptr;
    char *name = nullptr;
    // Set when k5_begin picked out_cc through the collection, by match or as a new cache. A cache
    // named with -c, or the plain default, leaves it false and the primary cache is not changed.
    bool switch_to_cache = false;
};

const char *progname;
// The hook is given the address of this variable once and reads it at each report. Code that frees
// or replaces the context must therefore update it too.
riv5_context errctx;
#ifdef TKTOBTAIN_WITH_KDB
void *server_handle;
#endif

[[noreturn]] void usage()
{
    fprintf(stderr,
            "Usage: %s [-V] [-l lifetime] [-s start_time] \n"
            "\t[-r renewable_life] [-f | -F] [-p | -P] -n [-a | -A] [-C] \n"
            "\t[-E] \n"
            "\t[-v] [-R] [-k [-i|-t keytab_file]] [-c cachename] \n"
            "\t[-S service_name] [-T ticket_armor_cache]\n"
            "\t[-X <attribute>[=<value>]] [principal]\n\n",
            progname);
    fprintf(stderr, "    options:");
    // N_ marks the strings for translation without a call, which lets the table be static; _ looks
    // up the translation when a line is printed.
    static const char *const lines[] = {
        N_("\t-V verbose\n"),
        N_("\t-l lifetime\n"),
        N_("\t-s start time\n"),
        N_("\t-r renewable lifetime\n"),
        N_("\t-f forwardable\n"),
        N_("\t-F not forwardable\n"),
        N_("\t-p proxiable\n"),
        N_("\t-P not proxiable\n"),
        N_("\t-n anonymous\n"),
        N_("\t-a include addresses\n"),
        N_("\t-A do not include addresses\n"),
        N_("\t-v validate\n"),
        N_("\t-R renew\n"),
        N_("\t-C canonicalize\n"),
        N_("\t-E client is enterprise principal name\n"),
        N_("\t-k use keytab\n"),
        N_("\t-i use default client keytab (with -k)\n"),
        N_("\t-t filename of keytab to use\n"),
        N_("\t-c Kerberos 5 cache name\n"),
        N_("\t-S service\n"),
        N_("\t-T armor credential cache\n"),
        N_("\t-X <attribute>[=<value>]\n"),
    };
    for (const char *line : lines)
        fprintf(stderr, "%s", _(line));
    exit(2);
}

// Adds one -X attribute; the text is split at its first "=", and without one the value is "yes".
bool add_preauth_opt(obtain_options *opts, const char *av)
{
    try {
        // "a=b=c" gives the name "a" and the value "b=c"; a bare "flag" gives "flag" and "yes";
        // "a=" gives an empty value.
        const char *eq = strchr(av, '=');
        if (eq == nullptr)
            opts->pa_opts.emplace_back(av, "yes");
        else
            opts->pa_opts.emplace_back(std::string(av, eq - av), eq + 1);
    } catch (...) {
        // Building the strings or growing the vector can throw when memory runs out. The caller
        // turns false into an ENOMEM report.
        return false;
    }
    opts->num_pa_opts = static_cast<int>(opts->pa_opts.size());
    return true;
}

// A duration that parses and is not zero.
bool parse_duration(const char *text, riv5_deltat *out)
{
    // Zero is refused because a zero in obtain_options means that the option was not given.
    return riv5_string_to_deltat(text, out) == 0 && *out != 0;
}

// Fills opts and returns the principal argument, or null when there is none. Mistakes are counted
// and not fatal at once, so one run can report several before usage exits with status 2; -4 leaves
// immediately with status 3.
const char *parse_options(int argc, char **argv, obtain_options *opts)
{
    int errflg = 0;
    int use_keytab = 0;
    int c;
    while ((c = getopt(argc, argv, "r:fpFPn54aAVl:s:c:kit:T:RS:vX:CEI:")) != -1) {
        switch (c) {
        case 'V':
            opts->verbose = 1;
            break;
        case 'l':
            if (!parse_duration(optarg, &opts->lifetime)) {
                fprintf(stderr, _("Bad lifetime value %s\n"), optarg);
                errflg++;
            }
            break;
        case 's':
            // A duration is tried first, and other text is read as an absolute time. The request
            // takes an offset, so the current time is subtracted: with the clock at 1000, an
            // absolute time of 1600 gives a starttime of 600.
            if (!parse_duration(optarg, &opts->starttime)) {
                riv5_timestamp abs_start = 0;
                if (riv5_string_to_timestamp(optarg, &abs_start) == 0 && abs_start != 0) {
                    opts->starttime = static_cast<riv5_deltat>(abs_start - time(nullptr));
                } else {
                    fprintf(stderr, _("Bad start time value %s\n"), optarg);
                    errflg++;
                }
            }
            break;
        case 'r':
            if (!parse_duration(optarg, &opts->rlife)) {
                fprintf(stderr, _("Bad lifetime value %s\n"), optarg);
                errflg++;
            }
            break;
        case 'f':
            opts->forwardable = 1;
            break;
        case 'F':
            opts->not_forwardable = 1;
            break;
        case 'p':
            opts->proxiable = 1;
            break;
        case 'P':
            opts->not_proxiable = 1;
            break;
        case 'n':
            opts->anonymous = 1;
            break;
        case 'a':
            opts->addresses = 1;
            break;
        case 'A':
            opts->no_addresses = 1;
            break;
        case 'C':
            opts->canonicalize = 1;
            break;
        case 'E':
            opts->enterprise = 1;
            break;
        case 'k':
            // The options -k, -R and -v write the same field, so the last one given wins: "-k -R"
            // renews, unless the keytab rule after the loop applies.
            opts->action = INIT_KT;
            break;
        case 'i':
            opts->use_client_keytab = 1;
            break;
        case 't':
            // The first value is kept and a repeat counts as an error; -T, -c and -I follow the
            // same pattern.
            if (opts->keytab_name != nullptr) {
                fprintf(stderr, "%s", _("Only one -t option allowed.\n"));
                errflg++;
            } else {
                opts->keytab_name = optarg;
            }
            use_keytab = 1;
            break;
        case 'T':
            if (opts->armor_ccache != nullptr) {
                fprintf(stderr, "%s", _("Only one armor_ccache\n"));
                errflg++;
            } else {
                opts->armor_ccache = optarg;
            }
            break;
        case 'S':
            opts->service_name = optarg;
            break;
        case 'R':
            opts->action = RENEW;
            break;
        case 'v':
            opts->action = VALIDATE;
            break;
        case 'c':
            if (opts->out_cache_name != nullptr) {
                fprintf(stderr, "%s", _("Only one -c option allowed\n"));
                errflg++;
            } else {
                opts->out_cache_name = optarg;
            }
            break;
        case 'I':
            if (opts->in_cache_name != nullptr) {
                fprintf(stderr, "%s", _("Only one -I option allowed\n"));
                errflg++;
            } else {
                opts->in_cache_name = optarg;
            }
            break;
        case 'X':
            if (!add_preauth_opt(opts, optarg)) {
                com_err(progname, ENOMEM, "%s", _("while adding preauth option"));
                errflg++;
            }
            break;
        case '4':
            fprintf(stderr, "%s", _("Kerberos 4 is no longer supported\n"));
            exit(3);
        // Accepted without effect, so command lines that carry -5 still run.
        case '5':
            break;
        default:
            errflg++;
            break;
        }
    }

    if (opts->forwardable && opts->not_forwardable) {
        fprintf(stderr, "%s", _("Only one of -f and -F allowed\n"));
        errflg++;
    }
    if (opts->proxiable && opts->not_proxiable) {
        fprintf(stderr, "%s", _("Only one of -p and -P allowed\n"));
        errflg++;
    }
    if (opts->addresses && opts->no_addresses) {
        fprintf(stderr, "%s", _("Only one of -a and -A allowed\n"));
        errflg++;
    }
    if (opts->keytab_name != nullptr && opts->use_client_keytab) {
        fprintf(stderr, "%s", _("Only one of -t and -i allowed\n"));
        errflg++;
    }
    // Naming a keytab implies using one, so it overrides even an explicit -R or -v. "-R -t file"
    // becomes INIT_KT with a notice, and this is not counted as an error. The test has to wait
    // until the loop ends because the options may come in either order.
    if ((use_keytab || opts->use_client_keytab) && opts->action != INIT_KT) {
        opts->action = INIT_KT;
        fprintf(stderr, "%s", _("keytab specified, forcing -k\n"));
    }
    // One argument, the principal, may follow the options. For "alice bob" the message names bob,
    // the first one too many.
    if (argc - optind > 1) {
        fprintf(stderr, _("Extra arguments (starting with \"%s\").\n"), argv[optind + 1]);
        errflg++;
    }
    if (errflg)
        usage();

    opts->principal_name = (optind == argc - 1) ? argv[optind] : nullptr;
    return opts->principal_name;
}

// The login name of the real user, or null.
const char *get_name_from_os()
{
    struct passwd *pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : nullptr;
}

// The full name of a cache for the progress lines.
std::string cache_text(riv5_context ctx, riv5_ccache cc)
{
    char *full = nullptr;
    // The fallback is the name without its type prefix, so a progress line still has something to
    // show when the full name cannot be built.
    if (riv5_cc_get_full_name(ctx, cc, &full) != 0)
        return riv5_cc_get_name(ctx, cc);
    std::string s(full);
    riv5_free_string(ctx, full);
    return s;
}

// Opens the context, then settles the output cache before a missing principal. That order matters
// both ways: a principal named on the command line steers the search for a cache, and without one
// the chosen cache may supply the principal. False means that the error has been reported; k5_end
// must still run to release what was opened.
bool k5_begin(obtain_options *opts, obtain_state *k5)
{
    int flags = opts->enterprise ? RIV5_PRINCIPAL_PARSE_ENTERPRISE : 0;
    riv5_ccache defcache = nullptr;
    riv5_principal defcache_princ = nullptr;

    riv5_error_code ret = riv5_init_context(&k5->ctx);
    if (ret) {
        com_err(progname, ret, "%s", _("while initializing Kerberos 5 library"));
        return false;
    }
    // Set as soon as the context exists, so that the reports below carry its extended messages. A
    // failure of riv5_init_context itself is reported without a context.
    errctx = k5->ctx;

    if (opts->principal_name != nullptr) {
        ret = riv5_parse_name_flags(k5->ctx, opts->principal_name, flags, &k5->me);
        if (ret) {
            com_err(progname, ret, _("when parsing name %s"), opts->principal_name);
            return false;
        }
    }

    // A cache named with -c is taken as it is: the collection is not searched and no switch
    // follows.
    if (opts->out_cache_name != nullptr) {
        ret = riv5_cc_resolve(k5->ctx, opts->out_cache_name, &k5->out_cc);
        if (ret) {
            com_err(progname, ret, _("resolving ccache %s"), opts->out_cache_name);
            return false;
        }
        if (opts->verbose)
            fprintf(stderr, _("Using specified cache: %s\n"), opts->out_cache_name);
    } else {
        ret = riv5_cc_default(k5->ctx, &defcache);
        if (ret) {
            com_err(progname, ret, "%s", _("while getting default ccache"));
            return false;
        }
        const char *deftype = riv5_cc_get_type(k5->ctx, defcache);
        // The search needs both a principal from the command line and a cache type that supports
        // switching. Without a named principal the default cache is kept, and its own principal
        // can then be read further down.
        if (k5->me != nullptr && riv5_cc_support_switch(k5->ctx, deftype)) {
            // Use the collection's cache of the named principal, or a new one of the same type.
            ret = riv5_cc_cache_match(k5->ctx, k5->me, &k5->out_cc);
            if (ret == 0) {
                if (opts->verbose)
                    fprintf(stderr, _("Using existing cache: %s\n"),
                            cache_text(k5->ctx, k5->out_cc).c_str());
                // The switch itself waits for k5_tktobtain, so a failed request leaves the primary
                // cache as it was.
                k5->switch_to_cache = true;
            } else if (ret == RIV5_CC_NOTFOUND) {
                ret = riv5_cc_new_unique(k5->ctx, deftype, nullptr, &k5->out_cc);
                if (ret) {
                    com_err(progname, ret, "%s", _("while generating new ccache"));
                    riv5_cc_close(k5->ctx, defcache);
                    return false;
                }
                if (opts->verbose)
                    fprintf(stderr, _("Using new cache: %s\n"),
                            cache_text(k5->ctx, k5->out_cc).c_str());
                k5->switch_to_cache = true;
            } else {
                com_err(progname, ret, _("while searching for ccache for %s"),
                        opts->principal_name);
                riv5_cc_close(k5->ctx, defcache);
                return false;
            }
            // The default cache served here to learn the type. out_cc is a separate handle, so
            // this one has to be closed now.
            riv5_cc_close(k5->ctx, defcache);
        } else {
            // The handle moves to k5->out_cc and is closed by k5_end, so it must not be closed
            // here.
            k5->out_cc = defcache;
            if (opts->verbose)
                fprintf(stderr, _("Using default cache: %s\n"),
                        cache_text(k5->ctx, k5->out_cc).c_str());
        }
    }

    if (opts->in_cache_name != nullptr) {
        ret = riv5_cc_resolve(k5->ctx, opts->in_cache_name, &k5->in_cc);
        if (ret) {
            com_err(progname, ret, _("resolving ccache %s"), opts->in_cache_name);
            return false;
        }
        if (opts->verbose)
            fprintf(stderr, _("Using specified input cache: %s\n"), opts->in_cache_name);
    }

    // Without a named principal the first case that applies is used: the anonymous principal, the
    // host principal for a keytab, the principal of the output cache, then the login name. Thus
    // "-n -k" takes the anonymous one.
    if (k5->me == nullptr) {
        if (opts->anonymous) {
            char *realm = nullptr;
            ret = riv5_get_default_realm(k5->ctx, &realm);
            if (ret) {
                com_err(progname, ret, "%s", _("while getting default realm"));
                return false;
            }
            // The variable arguments are pairs of length and text, closed by the zero length. The
            // realm string is freed before ret is tested, so both outcomes release it.
            ret = riv5_build_principal_ext(k5->ctx, &k5->me, static_cast<unsigned>(strlen(realm)),
                                           realm, static_cast<unsigned>(strlen(RIV5_WELLKNOWN_NAMESTR)),
                                           RIV5_WELLKNOWN_NAMESTR,
                                           static_cast<unsigned>(strlen(RIV5_ANONYMOUS_PRINCSTR)),
                                           RIV5_ANONYMOUS_PRINCSTR, 0u);
            riv5_free_default_realm(k5->ctx, realm);
            if (ret) {
                com_err(progname, ret, "%s", _("while building principal"));
                return false;
            }
        } else if (opts->action == INIT_KT) {
            // Null host and service names stand for the local machine and its host service, the
            // usual entry in a machine's keytab.
            ret = riv5_sname_to_principal(k5->ctx, nullptr, nullptr, RIV5_NT_SRV_HST, &k5->me);
            if (ret) {
                com_err(progname, ret, "%s", _("when creating default server principal name"));
                return false;
            }
            // The call can succeed without finding a realm for the host, which shows as an empty
            // realm. Initial credentials need a realm, so this is treated as a failure and names
            // the principal when it can be unparsed.
            if (k5->me->realm.length == 0) {
                char *text = nullptr;
                ret = riv5_unparse_name(k5->ctx, k5->me, &text);
                if (ret == 0) {
                    com_err(progname, RIV5_ERR_HOST_REALM_UNKNOWN, _("(principal %s)"), text);
                    riv5_free_unparsed_name(k5->ctx, text);
                } else {
                    com_err(progname, RIV5_ERR_HOST_REALM_UNKNOWN, "%s", _("for local services"));
                }
                return false;
            }
        } else if (k5->out_cc != nullptr &&
                   riv5_cc_get_principal(k5->ctx, k5->out_cc, &defcache_princ) == 0) {
            // Ownership passes to k5->me, which k5_end frees. With -R or -v and no name, this
            // makes the request act for the owner of the cache.
            k5->me = defcache_princ;
        } else {
            // A cache that does not exist yet, or has no principal, leads here without a report,
            // since that is normal before the first login.
            const char *name = get_name_from_os();
            if (name == nullptr) {
                fprintf(stderr, "%s", _("Unable to identify user\n"));
                return false;
            }
            ret = riv5_parse_name_flags(k5->ctx, name, flags, &k5->me);
            if (ret) {
                com_err(progname, ret, _("when parsing name %s"), name);
                return false;
            }
        }
    }

    // Runs for each source of the principal, so the progress line shows the full name with its
    // realm even when just "alice" was typed.
    ret = riv5_unparse_name(k5->ctx, k5->me, &k5->name);
    if (ret) {
        com_err(progname, ret, "%s", _("when unparsing name"));
        return false;
    }
    if (opts->verbose)
        fprintf(stderr, _("Using principal: %s\n"), k5->name);
    return true;
}

// Copes with the partly filled state of a failed k5_begin. The context goes last because the other
// releases take it as an argument. The state is then reset, so a second call would find a null
// context and release nothing.
void k5_end(obtain_state *k5)
{
    if (k5->ctx != nullptr) {
        riv5_free_unparsed_name(k5->ctx, k5->name);
        riv5_free_principal(k5->ctx, k5->me);
        if (k5->in_cc != nullptr)
            riv5_cc_close(k5->ctx, k5->in_cc);
        if (k5->out_cc != nullptr)
            riv5_cc_close(k5->ctx, k5->out_cc);
        riv5_free_context(k5->ctx);
    }
    // Cleared so that a later report does not look for its message in a freed context.
    errctx = nullptr;
    *k5 = obtain_state();
}

// Passes every prompt to the library's terminal prompter unchanged.
riv5_error_code tktobtain_prompter(riv5_context ctx, void *data, const char *name,
                                   const char *banner, int num_prompts, riv5_prompt prompts[])
{
    return riv5_prompter_posix(ctx, data, name, banner, num_prompts, prompts);
}

// Replaces the program's context with one of the administration library over the local realm
// database, and registers the database keytab type so that "KDB:" names resolve.
riv5_error_code tktobtain_kdb_init(riv5_context *ctxp, const char *realm)
{
#ifdef TKTOBTAIN_WITH_KDB
    riv5_free_context(*ctxp);
    *ctxp = nullptr;
    // While no context exists, the hook has to see null and not the freed one; a report in this
    // gap then uses messages without a context.
    errctx = nullptr;
    riv5_error_code ret = kadm5_init_riv5_context(ctxp);
    if (ret)
        return ret;
    errctx = *ctxp;

    kadm5_config_params config;
    memset(&config, 0, sizeof(config));
    // The mask tells kadm5_init which fields of config were filled in, here the realm alone.
    config.mask = KADM5_CONFIG_REALM;
    config.realm = const_cast<char *>(realm);
    ret = kadm5_init(*ctxp, const_cast<char *>("tktobtain"), nullptr,
                     const_cast<char *>("tktobtain"), &config, KADM5_STRUCT_VERSION_1,
                     KADM5_API_VERSION_4, nullptr, &server_handle);
    if (ret)
        return ret;
    return riv5_kt_register(*ctxp, &riv5_kt_kdb_ops);
#else
    (void)ctxp;
    (void)realm;
    // In a build without database support the context is left untouched, and a "KDB:" keytab ends
    // in the caller's error report.
    return EOPNOTSUPP;
#endif
}

// Builds the request options, runs the exchange chosen by opts->action and returns true once the
// credentials are obtained and stored. Failures jump to cleanup, which can run from any step
// because the handles start out null. The attribute list in opts is emptied at the end, so a
// second call with the same opts would send no attributes.
bool k5_tktobtain(obtain_options *opts, obtain_state *k5)
{
    riv5_get_init_creds_opt *options = nullptr;
    riv5_address **addresses = nullptr;
    // A list that holds just its terminator, meaning no addresses. Setting it for -A differs from
    // setting no list at all, where the library's default applies.
    riv5_address *no_addresses[1] = {nullptr};
    riv5_keytab keytab = nullptr;
    riv5_creds my_creds;
    // Zeroed before the first jump, because cleanup frees the contents even when no exchange took
    // place.
    memset(&my_creds, 0, sizeof(my_creds));
    // Stays true until the credentials are stored, so each earlier jump to cleanup returns false.
    bool notix = true;
    riv5_error_code ret = riv5_get_init_creds_opt_alloc(k5->ctx, &options);
    // Declared before the first goto because C++ does not allow a jump past an initialized
    // variable into its scope.
    const char *doing = nullptr;
    if (ret)
        goto cleanup;

    // An option that was not given makes no call, which leaves the library's default in force.
    // parse_options has refused contradictory pairs, so the calls for 1 and 0 below never both run
    // for one property.
    if (opts->lifetime)
        riv5_get_init_creds_opt_set_tkt_life(options, opts->lifetime);
    if (opts->rlife)
        riv5_get_init_creds_opt_set_renew_life(options, opts->rlife);
    if (opts->forwardable)
        riv5_get_init_creds_opt_set_forwardable(options, 1);
    if (opts->not_forwardable)
        riv5_get_init_creds_opt_set_forwardable(options, 0);
    if (opts->proxiable)
        riv5_get_init_creds_opt_set_proxiable(options, 1);
    if (opts->not_proxiable)
        riv5_get_init_creds_opt_set_proxiable(options, 0);
    if (opts->canonicalize)
        riv5_get_init_creds_opt_set_canonicalize(options, 1);
    if (opts->anonymous)
        riv5_get_init_creds_opt_set_anonymous(options, 1);
    if (opts->addresses) {
        ret = riv5_os_localaddr(k5->ctx, &addresses);
        if (ret) {
            com_err(progname, ret, "%s", _("getting local addresses"));
            goto cleanup;
        }
        riv5_get_init_creds_opt_set_address_list(options, addresses);
    }
    if (opts->no_addresses)
        riv5_get_init_creds_opt_set_address_list(options, no_addresses);
    if (opts->armor_ccache != nullptr) {
        ret = riv5_get_init_creds_opt_set_fast_ccache_name(k5->ctx, options, opts->armor_ccache);
        if (ret)
            goto cleanup;
    }

    if (opts->action == INIT_KT && opts->keytab_name != nullptr) {
        // The database keytab is recognised by its whole prefix, so that a file keytab whose
        // name merely begins with the same three letters is not mistaken for it.
        if (strncmp(opts->keytab_name, "KDB:", 4) == 0) {
            // The realm is counted data and may lack a terminator, so it is copied into a string
            // before being passed on as C text.
            std::string realm(k5->me->realm.data != nullptr ? k5->me->realm.data : "",
                              k5->me->realm.length);
            ret = tktobtain_kdb_init(&k5->ctx, realm.c_str());
            if (ret) {
                com_err(progname, ret, _("while setting up KDB keytab for realm %s"),
                        realm.c_str());
                goto cleanup;
            }
        }
        ret = riv5_kt_resolve(k5->ctx, opts->keytab_name, &keytab);
        if (ret) {
            com_err(progname, ret, _("resolving keytab %s"), opts->keytab_name);
            goto cleanup;
        }
        if (opts->verbose)
            fprintf(stderr, _("Using keytab: %s\n"), opts->keytab_name);
    } else if (opts->action == INIT_KT && opts->use_client_keytab) {
        ret = riv5_kt_client_default(k5->ctx, &keytab);
        if (ret) {
            com_err(progname, ret, "%s", _("resolving default client keytab"));
            goto cleanup;
        }
    }

    for (const auto &pa : opts->pa_opts) {
        ret = riv5_get_init_creds_opt_set_pa(k5->ctx, options, pa.first.c_str(), pa.second.c_str());
        if (ret) {
            com_err(progname, ret, _("while setting '%s'='%s'"), pa.first.c_str(),
                    pa.second.c_str());
            goto cleanup;
        }
        if (opts->verbose)
            fprintf(stderr, _("PA Option %s = %s\n"), pa.first.c_str(), pa.second.c_str());
    }

    if (k5->in_cc != nullptr) {
        ret = riv5_get_init_creds_opt_set_in_ccache(k5->ctx, options, k5->in_cc);
        if (ret)
            goto cleanup;
    }
    // Lets the library store what a password or keytab exchange obtains. Renewal and validation
    // are not given these options, so their result is stored further down.
    ret = riv5_get_init_creds_opt_set_out_ccache(k5->ctx, options, k5->out_cc);
    if (ret)
        goto cleanup;

    switch (opts->action) {
    case INIT_PW:
        // The null password makes the library ask through tktobtain_prompter. A null service_name
        // requests the ticket-granting ticket.
        ret = riv5_get_init_creds_password(k5->ctx, &my_creds, k5->me, nullptr,
                                           tktobtain_prompter, nullptr, opts->starttime,
                                           opts->service_name, options);
        break;
    case INIT_KT:
        // With -k but neither -t nor -i the keytab is still null, and the library uses its default
        // keytab.
        ret = riv5_get_init_creds_keytab(k5->ctx, &my_creds, k5->me, keytab, opts->starttime,
                                         opts->service_name, options);
        break;
    case RENEW:
        // The ticket already in out_cc stands in for a password or key. The options are not
        // passed, so settings such as -l and -r do not influence a renewal, nor the validation
        // below.
        ret = riv5_get_renewed_creds(k5->ctx, &my_creds, k5->me, k5->out_cc, opts->service_name);
        break;
    case VALIDATE:
        ret = riv5_get_validated_creds(k5->ctx, &my_creds, k5->me, k5->out_cc,
                                       opts->service_name);
        break;
    }

    if (ret) {
        switch (opts->action) {
        case INIT_PW:
        case INIT_KT:
            doing = _("getting initial credentials");
            break;
        case RENEW:
            doing = _("renewing credentials");
            break;
        case VALIDATE:
            doing = _("validating credentials");
            break;
        }
        // This code means that decryption failed, which for a typed password means a wrong one.
        // The line is written directly because the installed hook has no special case for code 0
        // and would add a library message to it.
        if (ret == RIV5KRB_AP_ERR_BAD_INTEGRITY)
            fprintf(stderr, _("%s: Password incorrect while %s\n"), progname, doing);
        else
            com_err(progname, ret, _("while %s"), doing);
        goto cleanup;
    }

    // Password and keytab results are already in out_cc. For the other two, initializing discards
    // the old contents and the new credential is stored in their place. This has to follow the
    // exchange, which needs the old ticket from the same cache.
    if (opts->action != INIT_PW && opts->action != INIT_KT) {
        // With -C the returned client name may differ from the one requested, and the cache has to
        // carry the name that is in the ticket.
        riv5_principal client = opts->canonicalize ? my_creds.client : k5->me;
        ret = riv5_cc_initialize(k5->ctx, k5->out_cc, client);
        if (ret) {
            com_err(progname, ret, _("when initializing cache %s"),
                    opts->out_cache_name != nullptr ? opts->out_cache_name : "");
            goto cleanup;
        }
        if (opts->verbose)
            fprintf(stderr, "%s", _("Initialized cache\n"));
        ret = riv5_cc_store_cred(k5->ctx, k5->out_cc, &my_creds);
        if (ret) {
            com_err(progname, ret, "%s", _("while storing credentials"));
            goto cleanup;
        }
        if (opts->verbose)
            fprintf(stderr, "%s", _("Stored credentials\n"));
    }
    // The credentials are in the cache by now, so a failed switch below is reported but the
    // function still returns true.
    notix = false;
    if (k5->switch_to_cache) {
        ret = riv5_cc_switch(k5->ctx, k5->out_cc);
        if (ret)
            com_err(progname, ret, "%s", _("while switching to new ccache"));
    }

// Success falls through to here as well. The context, caches and principal in k5 are left alone,
// since k5_end releases them.
cleanup:
    if (options != nullptr)
        riv5_get_init_creds_opt_free(k5->ctx, options);
    riv5_free_cred_contents(k5->ctx, &my_creds);
    if (keytab != nullptr)
        riv5_kt_close(k5->ctx, keytab);
    riv5_free_addresses(k5->ctx, addresses);
    opts->pa_opts.clear();
    opts->num_pa_opts = 0;
    return !notix;
}

}  // namespace

int main(int argc, char *argv[])
{
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    progname = strrchr(argv[0], '/') != nullptr ? strrchr(argv[0], '/') + 1 : argv[0];

    // Unbuffered when not talking to a terminal, so that prompts and messages keep their order.
    if (!isatty(fileno(stdin)))
        setvbuf(stdin, nullptr, _IONBF, 0);
    if (!isatty(fileno(stdout)))
        setvbuf(stdout, nullptr, _IONBF, 0);
    if (!isatty(fileno(stderr)))
        setvbuf(stderr, nullptr, _IONBF, 0);

    obtain_options opts;
    obtain_state k5;
    // Installed before parse_options, which can already report through com_err. errctx is null at
    // that point and gets its value in k5_begin.
    extended_com_err_set_context(&errctx);
    set_com_err_hook(extended_com_err_fn);

    // The returned name is not needed here because it is also kept in opts.principal_name.
    parse_options(argc, argv, &opts);

    bool authed = false;
    if (k5_begin(&opts, &k5))
        authed = k5_tktobtain(&opts, &k5);
    if (authed && opts.verbose)
        fprintf(stderr, "%s", _("Authenticated to Kerberos v5\n"));
    // Runs after a failed k5_begin too, and after the last report that could need the context.
    k5_end(&k5);
    // Status 1 covers failures in k5_begin and k5_tktobtain; wrong usage has already left with 2.
    return authed ? 0 : 1;
}
