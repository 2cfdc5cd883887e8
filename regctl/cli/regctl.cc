// regctl: start-up, the request table, the single query or the prompt loop, and shutdown.
#include "regctl.h"

#include <errno.h>
#include <locale.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <readline/history.h>

#include <riv5/klog.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "extended_com_err.h"
#include "dbutil_misc.h"

// Runs administration requests, either one given with -q or those typed at a prompt. main sets
// whoami, then regctl_startup reads the options, settles realm and principal and opens the
// administration handle; only then is regctl_cmds given to the request library. Start-up errors
// end the process, so later code can count on context and handle being set. quit takes things down
// in a fixed order: history, database lock, handle, log, context. The copies of password and query
// made here are zeroed before they are freed.
char *whoami = nullptr;
// Comes from -r or from the library's default; regctl_parse_name appends it to names typed without
// a realm.
char *def_realm = nullptr;
char *ccache_name = nullptr;
riv5_context context = nullptr;
void *handle = nullptr;
// A nonzero value makes quit release the database lock before it closes the handle.
int32_t locked = 0;
// Becomes the exit code of the process when quit succeeds; a failed -q query raises it.
int32_t exit_status = 0;

namespace {

// Each of these lists holds the names that start one request and ends with a null pointer.
const char *const n_addprinc[] = {"add_principal", "addprinc", "ank", nullptr};
const char *const n_delprinc[] = {"delete_principal", "delprinc", nullptr};
const char *const n_modprinc[] = {"modify_principal", "modprinc", nullptr};
const char *const n_renprinc[] = {"rename_principal", "renprinc", nullptr};
const char *const n_cpw[] = {"change_password", "cpw", nullptr};
const char *const n_getprinc[] = {"get_principal", "getprinc", nullptr};
const char *const n_getprincs[] = {"list_principals", "listprincs", "get_principals", "getprincs",
                                   nullptr};
const char *const n_addpol[] = {"add_policy", "addpol", nullptr};
const char *const n_modpol[] = {"modify_policy", "modpol", nullptr};
const char *const n_delpol[] = {"delete_policy", "delpol", nullptr};
const char *const n_getpol[] = {"get_policy", "getpol", nullptr};
const char *const n_getpols[] = {"list_policies", "listpols", "get_policies", "getpols", nullptr};
const char *const n_getprivs[] = {"get_privs", "getprivs", nullptr};
const char *const n_ktadd[] = {"ktadd", "xst", nullptr};
const char *const n_ktrem[] = {"ktremove", "ktrem", nullptr};
const char *const n_lock[] = {"lock", nullptr};
const char *const n_unlock[] = {"unlock", nullptr};
const char *const n_purgekeys[] = {"purgekeys", nullptr};
const char *const n_getstrs[] = {"get_strings", "getstrs", nullptr};
const char *const n_setstr[] = {"set_string", "setstr", nullptr};
const char *const n_delstr[] = {"del_string", "delstr", nullptr};
const char *const n_lr[] = {"list_requests", "lr", "?", nullptr};
const char *const n_quit[] = {"quit", "exit", "q", nullptr};

// A row ties a name list to its handler and help text, and the row of nulls ends the table. The
// last two requests go to functions of the request library instead of regctl_ handlers.
const request_entry regctl_entries[] = {
    {n_addprinc, regctl_addprinc, N_("Add principal"), 0},
    {n_delprinc, regctl_delprinc, N_("Delete principal"), 0},
    {n_modprinc, regctl_modprinc, N_("Modify principal"), 0},
    {n_renprinc, regctl_renameprinc, N_("Rename principal"), 0},
    {n_cpw, regctl_cpw, N_("Change password"), 0},
    {n_getprinc, regctl_getprinc, N_("Get principal"), 0},
    {n_getprincs, regctl_getprincs, N_("List principals"), 0},
    {n_addpol, regctl_addpol, N_("Add policy"), 0},
    {n_modpol, regctl_modpol, N_("Modify policy"), 0},
    {n_delpol, regctl_delpol, N_("Delete policy"), 0},
    {n_getpol, regctl_getpol, N_("Get policy"), 0},
    {n_getpols, regctl_getpols, N_("List policies"), 0},
    {n_getprivs, regctl_getprivs, N_("Get privileges"), 0},
    {n_ktadd, regctl_keytab_add, N_("Add entry(s) to a keytab"), 0},
    {n_ktrem, regctl_keytab_remove, N_("Remove entry(s) from a keytab"), 0},
    {n_lock, regctl_lock, N_("Lock database exclusively (use with extreme caution!)"), 0},
    {n_unlock, regctl_unlock, N_("Release exclusive database lock"), 0},
    {n_purgekeys, regctl_purgekeys, N_("Purge previously retained old keys from a principal"), 0},
    {n_getstrs, regctl_getstrings, N_("Show string attributes on a principal"), 0},
    {n_setstr, regctl_setstring, N_("Set a string attribute on a principal"), 0},
    {n_delstr, regctl_delstring, N_("Delete a string attribute on a principal"), 0},
    {n_lr, ss_list_requests, N_("List available requests."), 0},
    {n_quit, ss_quit, N_("Exit program."), 0},
    {nullptr, nullptr, nullptr, 0},
};

[[noreturn]] void usage() {
    fprintf(stderr,
            _("Usage: %s [-r realm] [-p principal] [-q query] [clnt|local args]\n"
              "\tclnt args: [-s admin_server[:port]] [[-c ccache]|[-k [-t keytab]]]|[-n]\n"
              "\tlocal args: [-x db_args]* [-d dbname] [-e \"enc:salt ...\"] [-m]\n"
              "where,\n\t[-x db_args]* - any number of database specific arguments.\n"
              "\t\t\tLook at each database documentation for supported arguments\n"),
            whoami);
    exit(1);
}

// The database arguments of -x and -d, null-terminated. -x values point into the command line;
// -d values are made here and kept until the arguments have been passed on.
struct db_arg_list {
    // Stays null until the first append, so the init calls get a null pointer when neither -x nor
    // -d was given.
    char **args = nullptr;
    size_t count = 0;
    char **owned = nullptr;
    size_t n_owned = 0;

    // Room is made for the new pointer and the terminator, hence count + 2; count leaves the
    // terminator out. After a false result the argument may sit in args without being recorded as
    // owned, so the callers end the program then.
    bool append(char *arg, bool own) {
        char **grown = static_cast<char **>(realloc(args, (count + 2) * sizeof(char *)));
        if (grown == nullptr)
            return false;
        args = grown;
        args[count++] = arg;
        args[count] = nullptr;
        if (own) {
            char **o = static_cast<char **>(realloc(owned, (n_owned + 1) * sizeof(char *)));
            if (o == nullptr)
                return false;
            owned = o;
            owned[n_owned++] = arg;
        }
        return true;
    }

    // Frees the strings made for -d and both arrays, but not the -x strings, which belong to argv.
    // The fields are reset, so a second call does nothing.
    void release() {
        for (size_t i = 0; i < n_owned; i++)
            free(owned[i]);
        free(owned);
        free(args);
        owned = nullptr;
        args = nullptr;
        count = n_owned = 0;
    }
};

// Index of the first character `c` in `text` that is neither its first character nor preceded
// by a backslash, or -1.
ssize_t find_unescaped(const char *text, char c) {
    // The loop starts at index 1 so that text[i - 1] exists; on an empty string that would already
    // be beyond the terminator.
    if (text[0] == '\0')
        return -1;
    for (size_t i = 1; text[i] != '\0'; i++) {
        if (text[i] == c && text[i - 1] != '\\')
            return static_cast<ssize_t>(i);
    }
    return -1;
}

// The "<name>/admin[@realm]" principal derived from a cache principal's text.
char *admin_name_from(const char *canon) {
    // "user/root@REALM" becomes "user/admin@REALM", and "user" becomes "user/admin". The realm is
    // cut off first, so a slash inside it is not taken for the end of the name. The result must be
    // released with free; null means that memory ran out.
    std::string name(canon), realm;
    bool have_realm = false;
    ssize_t at = find_unescaped(canon, '@');
    if (at >= 0) {
        realm = name.substr(static_cast<size_t>(at) + 1);
        name.resize(static_cast<size_t>(at));
        have_realm = true;
    }
    ssize_t slash = find_unescaped(name.c_str(), '/');
    if (slash >= 0)
        name.resize(static_cast<size_t>(slash));
    char *out = nullptr;
    if (asprintf(&out, "%s/admin%s%s", name.c_str(), have_realm ? "@" : "",
                 have_realm ? realm.c_str() : "") < 0)
        return nullptr;
    return out;
}

[[noreturn]] void out_of_memory() {
    fprintf(stderr, _("%s: out of memory\n"), whoami);
    exit(1);
}

// Zeroes and forgets the prompt's history: its lines may hold passwords given with -pw.
void forget_history() {
    // The lines must be zeroed before clear_history, which frees them and would leave their text
    // in released memory. The list is null when there is no history.
    HIST_ENTRY **list = history_list();
    for (int i = 0; list != nullptr && list[i] != nullptr; i++) {
        if (list[i]->line != nullptr)
            riv5int_zap(list[i]->line, strlen(list[i]->line));
    }
    clear_history();
}

// Takes a null-terminated string from malloc and zeroes it up to its terminator. Null is accepted,
// so an option can release its earlier value without asking whether there was one.
void zap_free(char *s) {
    if (s == nullptr)
        return;
    riv5int_zap(s, strlen(s));
    free(s);
}

}  // namespace

const request_table regctl_cmds = {SS_RQT_TBL_V2, regctl_entries};

// Returns a copy of the -q text, which the caller must zero and free, or null when the prompt is
// wanted. There is no error return, as errors end the process here. whoami must be set before the
// call.
char *regctl_startup(int argc, char *argv[]) {
    char *princstr = nullptr, *keytab_name = nullptr, *query = nullptr, *password = nullptr;
    int use_keytab = 0, use_anonymous = 0, freeprinc = 0;
    db_arg_list db_args;
    kadm5_config_params params;
    memset(&params, 0, sizeof(params));

    if (strcmp(whoami, "regctl.local") == 0)
        set_com_err_hook(extended_com_err_fn);

    riv5_error_code retval = kadm5_init_riv5_context(&context);
    if (retval) {
        com_err(whoami, retval, "%s", _("while initializing riv5 library"));
        exit(1);
    }
    extended_com_err_set_context(context);

    int optchar;
    while ((optchar = getopt(argc, argv, "x:r:p:knq:w:d:s:mc:t:e:ON")) != EOF) {
        switch (optchar) {
        case 'x':
            // optarg points into argv, which lasts for the whole run, so -x values are stored
            // without a copy.
            if (!db_args.append(optarg, false)) {
                fprintf(stderr, _("%s: Cannot initialize. Not enough memory\n"), argv[0]);
                exit(1);
            }
            break;
        case 'd': {
            // Each -d adds its own argument; earlier ones stay valid until they are passed on.
            char *arg = nullptr;
            if (asprintf(&arg, "dbname=%s", optarg) < 0 || !db_args.append(arg, true)) {
                fprintf(stderr, _("%s: Cannot initialize. Not enough memory\n"), argv[0]);
                exit(1);
            }
            break;
        }
        case 'c':
            ccache_name = optarg;
            break;
        case 'k':
            use_keytab++;
            break;
        case 'n':
            use_anonymous++;
            break;
        case 't':
            keytab_name = optarg;
            break;
        // A repeated -w keeps only the last password; the earlier copy is zeroed and freed first.
        case 'w':
            // The password must not stay visible in the process list.
            zap_free(password);
            password = zov5_take_arg_secret(optarg);
            if (password == nullptr)
                out_of_memory();
            break;
        case 'q':
            // The query may hold a -pw password: keep a copy, scrub the argument.
            zap_free(query);
            query = zov5_take_arg_secret(optarg);
            if (query == nullptr)
                out_of_memory();
            break;
        case 'r':
            def_realm = optarg;
            break;
        case 'p':
            princstr = optarg;
            break;
        case 's':
            params.admin_server = optarg;
            params.mask |= KADM5_CONFIG_ADMIN_SERVER;
            break;
        case 'm':
            params.mkey_from_kbd = 1;
            params.mask |= KADM5_CONFIG_MKEY_FROM_KBD;
            break;
        case 'e':
            retval = riv5_string_to_keysalts(optarg, ", \t", ":.-", 0, &params.keysalts,
                                             &params.num_keysalts);
            if (retval) {
                com_err(whoami, retval, _("while parsing keysalts %s"), optarg);
                exit(1);
            }
            params.mask |= KADM5_CONFIG_ENCTYPES;
            break;
        case 'O':
            params.mask |= KADM5_CONFIG_OLD_AUTH_GSSAPI;
            break;
        case 'N':
            params.mask |= KADM5_CONFIG_AUTH_NOFALLBACK;
            break;
        default:
            usage();
        }
    }

    // -c, -k and -n are three ways to choose credentials and exclude each other, and -t names the
    // keytab for -k. With none of them the password path is taken.
    if ((ccache_name && use_keytab) || (keytab_name && !use_keytab) ||
        (ccache_name && use_anonymous) || (use_anonymous && use_keytab))
        usage();

    // The realm must be settled before a principal is guessed, since two of the fallbacks below
    // append it.
    if (def_realm == nullptr && riv5_get_default_realm(context, &def_realm)) {
        fprintf(stderr, _("%s: unable to get default realm\n"), whoami);
        exit(1);
    }
    params.mask |= KADM5_CONFIG_REALM;
    params.realm = def_realm;

    char *svcname = nullptr;
    if (params.mask & KADM5_CONFIG_OLD_AUTH_GSSAPI)
        svcname = const_cast<char *>("regctl/admin");

    // The cache is opened even when its credentials will not be used: the guess below may read its
    // principal, and one close further down then fits all paths.
    riv5_ccache cc = nullptr;
    if (ccache_name) {
        retval = riv5_cc_resolve(context, ccache_name, &cc);
        if (retval) {
            com_err(whoami, retval, _("while opening credentials cache %s"), ccache_name);
            exit(1);
        }
    } else {
        retval = riv5_cc_default(context, &cc);
        if (retval) {
            com_err(whoami, retval, "%s", _("while opening default credentials cache"));
            exit(1);
        }
    }

    // Without -p the first source that works wins: the -c cache, the host service for -k, the
    // opened cache in its admin form, USER, then the password database. Each of them allocates
    // princstr, which freeprinc records; a -p value belongs to argv and must not be freed.
    if (princstr == nullptr) {
        riv5_principal princ = nullptr;
        // The name is taken as it stands, because the credentials in the -c cache belong to this
        // principal. The default cache only tells who the user is, so there the name is changed to
        // its admin form.
        if (ccache_name != nullptr && riv5_cc_get_principal(context, cc, &princ) == 0) {
            retval = riv5_unparse_name(context, princ, &princstr);
            riv5_free_principal(context, princ);
            if (retval) {
                com_err(whoami, retval, "%s", _("while canonicalizing principal name"));
                exit(1);
            }
            freeprinc++;
        } else if (use_keytab != 0) {
            retval = riv5_sname_to_principal(context, nullptr, "host", RIV5_NT_SRV_HST, &princ);
            if (retval) {
                com_err(whoami, retval, "%s", _("creating host service principal"));
                exit(1);
            }
            retval = riv5_unparse_name(context, princ, &princstr);
            riv5_free_principal(context, princ);
            if (retval) {
                com_err(whoami, retval, "%s", _("while canonicalizing principal name"));
                exit(1);
            }
            freeprinc++;
        } else if (riv5_cc_get_principal(context, cc, &princ) == 0) {
            char *canon = nullptr;
            retval = riv5_unparse_name(context, princ, &canon);
            riv5_free_principal(context, princ);
            if (retval) {
                fprintf(stderr, _("%s: unable to canonicalize principal\n"), whoami);
                exit(1);
            }
            // admin_name_from builds a string of its own, so canon can be freed before the result
            // is tested.
            princstr = admin_name_from(canon);
            riv5_free_unparsed_name(context, canon);
            if (princstr == nullptr)
                out_of_memory();
            freeprinc++;
        } else if (const char *user = getenv("USER")) {
            if (asprintf(&princstr, "%s/admin@%s", user, def_realm) < 0)
                out_of_memory();
            freeprinc++;
        } else if (struct passwd *pw = getpwuid(getuid())) {
            if (asprintf(&princstr, "%s/admin@%s", pw->pw_name, def_realm) < 0)
                out_of_memory();
            freeprinc++;
        } else {
            fprintf(stderr, _("%s: unable to figure out a principal name\n"), whoami);
            exit(1);
        }
    }

    retval = riv5_klog_init(context, "admin_server", whoami, 0);
    if (retval) {
        com_err(whoami, retval, "%s", _("while setting up logging"));
        exit(1);
    }

    // Exactly one of the four init calls runs and fills handle. The order of the tests sets no
    // priority, because the option check above has already refused every combination of -c, -k and
    // -n.
    if (ccache_name) {
        printf(_("Authenticating as principal %s with existing credentials.\n"), princstr);
        fflush(stdout);
        retval = kadm5_init_with_creds(context, princstr, cc, svcname, &params,
                                       KADM5_STRUCT_VERSION, KADM5_API_VERSION_4, db_args.args,
                                       &handle);
    } else if (use_anonymous) {
        printf(_("Authenticating as principal %s with password; anonymous requested.\n"),
               princstr);
        fflush(stdout);
        retval = kadm5_init_anonymous(context, princstr, svcname, &params, KADM5_STRUCT_VERSION,
                                      KADM5_API_VERSION_4, db_args.args, &handle);
    } else if (use_keytab) {
        if (keytab_name)
            printf(_("Authenticating as principal %s with keytab %s.\n"), princstr, keytab_name);
        else
            printf(_("Authenticating as principal %s with default keytab.\n"), princstr);
        fflush(stdout);
        retval = kadm5_init_with_skey(context, princstr, keytab_name, svcname, &params,
                                      KADM5_STRUCT_VERSION, KADM5_API_VERSION_4, db_args.args,
                                      &handle);
    } else {
        printf(_("Authenticating as principal %s with password.\n"), princstr);
        fflush(stdout);
        retval = kadm5_init_with_password(context, princstr, password, svcname, &params,
                                          KADM5_STRUCT_VERSION, KADM5_API_VERSION_4,
                                          db_args.args, &handle);
    }
    // Zeroed before retval is looked at, so that the error exits below do not leave the password
    // in memory either.
    zap_free(password);
    password = nullptr;
    if (retval) {
        com_err(whoami, retval, _("while initializing %s interface"), whoami);
        if (retval == KADM5_BAD_CLIENT_PARAMS || retval == KADM5_BAD_SERVER_PARAMS)
            usage();
        exit(1);
    }
    // The name, the database arguments and the keysalts were lent to the init call, so they are
    // freed only after it has returned.
    if (freeprinc)
        free(princstr);
    db_args.release();
    free(params.keysalts);
    params.keysalts = nullptr;

    // The name is taken before closing, for the report: the default cache has no -c name.
    char *cc_full = nullptr;
    // With cc_full null, a failing close is reported under the -c name or, without one, under an
    // empty name.
    if (riv5_cc_get_full_name(context, cc, &cc_full) != 0)
        cc_full = nullptr;
    retval = riv5_cc_close(context, cc);
    if (retval) {
        com_err(whoami, retval, _("while closing ccache %s"),
                cc_full != nullptr ? cc_full : (ccache_name != nullptr ? ccache_name : ""));
        exit(1);
    }
    riv5_free_string(context, cc_full);

    // Needs the handle opened above and is the last step that can stop start-up.
    retval = kadm5_init_iprop(handle, nullptr);
    if (retval) {
        com_err(whoami, retval, "%s", _("while mapping update log"));
        exit(1);
    }
    return query;
}

// Returns 0, or 1 when the database lock could not be released; handle and context then stay open
// and locked stays set. The history goes first, so it is cleared in both cases.
int quit(void) {
    forget_history();
    if (locked) {
        // The lock is released through handle, so this must come before kadm5_destroy.
        kadm5_ret_t retval = kadm5_unlock(handle);
        if (retval) {
            com_err("quit", retval, "%s", _("while unlocking locked database"));
            return 1;
        }
        locked = 0;
    }
    kadm5_destroy(handle);
    handle = nullptr;
    // A cache named with -c is left in place, and the user is reminded that it still holds
    // credentials.
    if (ccache_name != nullptr)
        fprintf(stderr, "\n\a\a\a%s", _("Administration credentials NOT DESTROYED.\n"));
    riv5_klog_close(context);
    riv5_free_context(context);
    context = nullptr;
    return 0;
}

// Adds def_realm unless the name has an unescaped '@' after its first character: "user" gets the
// realm, and so does "a\@b", whose '@' is escaped. It uses context and def_realm, so
// regctl_startup must have run.
riv5_error_code regctl_parse_name(const char *name, riv5_principal *principal) {
    char *fullname = nullptr;
    int n;
    if (find_unescaped(name, '@') >= 0)
        n = asprintf(&fullname, "%s", name);
    else
        n = asprintf(&fullname, "%s@%s", name, def_realm);
    if (n < 0)
        return ENOMEM;
    riv5_error_code retval = riv5_parse_name(context, fullname, principal);
    free(fullname);
    return retval;
}

// True only for the exact line "yes" with its newline. Other answers, end of input and read errors
// count as no.
bool regctl_confirm(const char *question) {
    printf("%s", question);
    fflush(stdout);
    // One line of at most four characters, read byte by byte so that nothing beyond it is taken
    // from standard input (later requests may be waiting there).
    char answer[5] = {0};
    size_t len = 0;
    while (len < 4) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        // A signal during the wait ends the question; the answer then lacks its newline and counts
        // as no.
        if (n < 0 && errno == EINTR)
            break;
        if (n <= 0)
            break;
        answer[len++] = c;
        // "no" ends at its newline after three characters, while of "yesterday" only "yest" is
        // read and the rest stays in the input.
        if (c == '\n')
            break;
    }
    return strcmp(answer, "yes\n") == 0;
}

// The order is fixed: messages need the locale, regctl_startup needs whoami, and requests need the
// handle that regctl_startup opens.
int main(int argc, char *argv[]) {
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    // Only the part after the last slash is kept, so a start by full path still matches the name
    // test in regctl_startup.
    whoami = strrchr(argv[0], '/') != nullptr ? strrchr(argv[0], '/') + 1 : argv[0];

    char *query = regctl_startup(argc, argv);

    int32_t retval = 0;
    int32_t sci_idx = ss_create_invocation(whoami, "5.0", nullptr, &regctl_cmds, &retval);
    if (retval) {
        com_err(whoami, retval, "%s", _("creating invocation"));
        exit(1);
    }

    if (query != nullptr) {
        // The request library cuts the line it runs in place: run a copy, report the query.
        char *line = strdup(query);
        if (line == nullptr) {
            retval = ENOMEM;
        } else {
            retval = ss_execute_line(sci_idx, line);
            // The length comes from query, because the run may have put null bytes into line;
            // strlen(line) would then stop early and leave the rest unzeroed.
            riv5int_zap(line, strlen(query));
            free(line);
        }
        if (retval) {
            ss_perror(sci_idx, retval, query);
            exit_status++;
        }
        zap_free(query);
    } else {
        ss_listen(sci_idx);
    }
    // A failed unlock in quit forces exit code 1, whatever exit_status holds.
    return quit() ? 1 : exit_status;
}
