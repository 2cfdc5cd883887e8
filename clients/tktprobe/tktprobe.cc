// tktprobe: obtains a service ticket for each named service and prints its key version number,
// optionally checking it against a keytab, through protocol transition or constrained delegation.
#include <errno.h>
#include <getopt.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <riv5.h>
#include <riv5/client.h>
#include <riv5/ap.h>
#include <riv5int/i18n.h>

#include "extended_com_err.h"

namespace {

// Set in main before options are parsed, because xusage and the com_err calls print it.
const char *prog;
// Lives at file scope because main registers its address with the com_err extension before
// do_v5_kvno initialises it.
riv5_context context;
int quiet;

// Being noreturn, it lets the 'h' case in main end without a break.
[[noreturn]] void xusage()
{
    fprintf(stderr, _("usage: %s [-C] [-u] [-c ccache] [-e etype]\n"), prog);
    fprintf(stderr, "%s", _("\t[-k keytab] [-S sname] [-U for_user [-P]]\n"));
    fprintf(stderr, "%s", _("\tservice1 service2 ...\n"));
    exit(1);
}

// The strings point into argv through optarg and are not owned here; null means that the option
// was not given.
struct probe_args {
    const char *ccachestr = nullptr;
    const char *etypestr = nullptr;
    const char *keytab_name = nullptr;
    const char *sname = nullptr;
    const char *for_user = nullptr;
    int canon = 0;
    int unknown = 0;
    int proxy = 0;
};

// Obtains and checks the ticket of one name; returns false when it failed (already reported).
bool probe_one(const probe_args &a, const char *name, riv5_ccache ccache, riv5_principal me,
               riv5_principal for_user_princ, riv5_keytab keytab, riv5_enctype etype,
               riv5_flags options)
{
    // The pointers freed at done start out null and are declared before the first goto, because an
    // early failure reaches those frees with some of them unset and C++ forbids jumping over an
    // initialisation.
    riv5_principal server = nullptr;
    char *princ = nullptr;
    riv5_creds in_creds;
    riv5_creds *out_creds = nullptr;
    riv5_ticket *ticket = nullptr;
    bool ok = false;
    riv5_error_code ret;
    memset(&in_creds, 0, sizeof(in_creds));

    if (a.sname != nullptr)
        ret = riv5_sname_to_principal(context, name, a.sname, RIV5_NT_SRV_HST, &server);
    else
        ret = riv5_parse_name(context, name, &server);
    if (ret) {
        if (!quiet)
            com_err(prog, ret, _("while parsing principal name %s"), name);
        goto done;
    }
    // Overrides the type chosen by riv5_parse_name. The -S branch cannot get here with -u set,
    // since main rejects that pair.
    if (a.unknown)
        server->type = RIV5_NT_UNKNOWN;

    ret = riv5_unparse_name(context, server, &princ);
    if (ret) {
        com_err(prog, ret, _("while formatting parsed principal name for '%s'"), name);
        goto done;
    }

    in_creds.keyblock.enctype = etype;
    // With -U the request is for a ticket to the cache's own principal (me) on behalf of the user,
    // so the named service is not the server of this first request. It only becomes the target in
    // the -P step further down.
    if (for_user_princ != nullptr) {
        // Without -P nothing would ever be requested for the named service, so the name has to be
        // that of me; otherwise the printed result would be about another principal.
        if (!a.proxy && !riv5_principal_compare(context, me, server)) {
            com_err(prog, EINVAL, "%s", _("client and server principal names must match"));
            goto done;
        }
        // in_creds only borrows the principals: me and for_user_princ belong to do_v5_kvno and
        // server is freed at done, so in_creds itself must not be freed.
        in_creds.client = for_user_princ;
        in_creds.server = me;
        ret = riv5_get_credentials_for_user(context, options, ccache, &in_creds, nullptr,
                                            &out_creds);
    } else {
        in_creds.client = me;
        in_creds.server = server;
        ret = riv5_get_credentials(context, options, ccache, &in_creds, &out_creds);
    }
    if (ret) {
        com_err(prog, ret, _("while getting credentials for %s"), princ);
        goto done;
    }

    ret = riv5_decode_ticket(&out_creds->ticket, &ticket);
    if (ret) {
        com_err(prog, ret, _("while decoding ticket for %s"), princ);
        goto done;
    }

    // Without a keytab the key version number is all that can be reported, so the ticket counts as
    // good once decoded. The -P step is not lost by leaving here, because main insists on a keytab
    // for -P.
    if (keytab == nullptr) {
        if (!quiet)
            printf(_("%s: kvno = %d\n"), princ, static_cast<int>(ticket->enc_part.kvno));
        ok = true;
        goto done;
    }

    // Must come before the -P step, which reads the client from the decrypted part, enc_part2, and
    // passes this ticket on as evidence.
    ret = riv5_server_decrypt_ticket_keytab(context, keytab, ticket);
    if (ret) {
        if (!quiet)
            fprintf(stderr, "%s: kvno = %d, keytab entry invalid\n", princ,
                    static_cast<int>(ticket->enc_part.kvno));
        com_err(prog, ret, _("while decrypting ticket for %s"), princ);
        goto done;
    }
    if (!quiet)
        printf(_("%s: kvno = %d, keytab entry valid\n"), princ,
               static_cast<int>(ticket->enc_part.kvno));

    if (a.proxy) {
        riv5_creds proxy_in;
        riv5_creds *proxy_out = nullptr;
        memset(&proxy_in, 0, sizeof(proxy_in));
        // Takes the client from the decrypted ticket rather than from the -U argument, so the
        // second request names the principal that the evidence ticket was issued for.
        proxy_in.client = ticket->enc_part2->client;
        proxy_in.server = server;
        proxy_in.keyblock.enctype = etype;
        ret = riv5_get_credentials_for_proxy(context, RIV5_GC_CANONICALIZE, ccache, &proxy_in,
                                             ticket, &proxy_out);
        // Freed before ret is tested so that success and failure share one release; only the
        // outcome of the request matters here, not the credentials.
        riv5_free_creds(context, proxy_out);
        if (ret) {
            com_err(prog, ret, _("%s: constrained delegation failed"), princ);
            goto done;
        }
    }
    ok = true;

done:
    riv5_free_ticket(context, ticket);
    riv5_free_creds(context, out_creds);
    riv5_free_unparsed_name(context, princ);
    riv5_free_principal(context, server);
    return ok;
}

// Setup failures exit at once, while a failed name is only counted, so the remaining names are
// still probed. The result is 0 only if all of them succeeded.
int do_v5_kvno(const probe_args &a, int count, char *names[])
{
    riv5_enctype etype = 0;
    riv5_ccache ccache = nullptr;
    riv5_keytab keytab = nullptr;
    riv5_principal me = nullptr, for_user_princ = nullptr;
    int errors = 0;

    riv5_error_code ret = riv5_init_context(&context);
    if (ret) {
        com_err(prog, ret, "%s", _("while initializing riv5 library"));
        exit(1);
    }
    // Without -e, etype stays 0 and is passed on unchanged in each request.
    if (a.etypestr != nullptr) {
        ret = riv5_string_to_enctype(a.etypestr, &etype);
        if (ret) {
            com_err(prog, ret, "%s", _("while converting etype"));
            exit(1);
        }
    }
    if (a.ccachestr != nullptr)
        ret = riv5_cc_resolve(context, a.ccachestr, &ccache);
    else
        ret = riv5_cc_default(context, &ccache);
    if (ret) {
        com_err(prog, ret, "%s", _("while opening ccache"));
        exit(1);
    }
    if (a.keytab_name != nullptr) {
        ret = riv5_kt_resolve(context, a.keytab_name, &keytab);
        if (ret) {
            com_err(prog, ret, _("resolving keytab %s"), a.keytab_name);
            exit(1);
        }
    }
    if (a.for_user != nullptr) {
        ret = riv5_parse_name_flags(context, a.for_user, RIV5_PRINCIPAL_PARSE_ENTERPRISE,
                                    &for_user_princ);
        if (ret) {
            com_err(prog, ret, _("while parsing principal name %s"), a.for_user);
            exit(1);
        }
    }
    // The client identity comes from the cache, not from an option; probe_one uses it as the
    // requester and, with -U, as the server.
    ret = riv5_cc_get_principal(context, ccache, &me);
    if (ret) {
        com_err(prog, ret, "%s", _("while getting client principal name"));
        exit(1);
    }
    riv5_flags options = a.canon ? RIV5_GC_CANONICALIZE : 0;

    for (int i = 0; i < count; i++) {
        if (!probe_one(a, names[i], ccache, me, for_user_princ, keytab, etype, options))
            errors++;
    }

    if (keytab != nullptr)
        riv5_kt_close(context, keytab);
    // me and for_user_princ are shared by all the probes, so they can be released only after the
    // loop.
    riv5_free_principal(context, me);
    riv5_free_principal(context, for_user_princ);
    riv5_cc_close(context, ccache);
    riv5_free_context(context);
    // The com_err extension still has the address of this variable, so it must not be left
    // pointing at the freed context.
    context = nullptr;
    return errors ? 1 : 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    // Done before the first library call so that errors from riv5_init_context already go through
    // the hook.
    extended_com_err_set_context(&context);
    set_com_err_hook(extended_com_err_fn);
    prog = strrchr(argv[0], '/') != nullptr ? strrchr(argv[0], '/') + 1 : argv[0];

    probe_args a;
    int c;
    while ((c = getopt(argc, argv, "uCc:e:hk:qPS:U:")) != -1) {
        switch (c) {
        case 'C':
            a.canon = 1;
            break;
        case 'c':
            a.ccachestr = optarg;
            break;
        case 'e':
            a.etypestr = optarg;
            break;
        case 'h':
            xusage();
        case 'k':
            a.keytab_name = optarg;
            break;
        case 'q':
            quiet = 1;
            break;
        case 'P':
            a.proxy = 1;
            break;
        case 'S':
            a.sname = optarg;
            // The same test stands under 'u', because each case sees only the options before it;
            // together they catch both -u -S and -S -u.
            if (a.unknown) {
                fprintf(stderr, "%s", _("Options -u and -S are mutually exclusive\n"));
                xusage();
            }
            break;
        case 'u':
            a.unknown = 1;
            if (a.sname != nullptr) {
                fprintf(stderr, "%s", _("Options -u and -S are mutually exclusive\n"));
                xusage();
            }
            break;
        case 'U':
            a.for_user = optarg;
            break;
        default:
            xusage();
        }
    }

    // Checked after the loop, so -P may come before or after the -k and -U it depends on.
    if (a.proxy) {
        if (a.keytab_name == nullptr) {
            fprintf(stderr, "%s",
                    _("Option -P (constrained delegation) requires keytab to be specified\n"));
            xusage();
        } else if (a.for_user == nullptr) {
            fprintf(stderr, "%s",
                    _("Option -P (constrained delegation) requires option -U (protocol "
                      "transition)\n"));
            xusage();
        }
    }
    if (argc - optind < 1)
        xusage();

    // getopt leaves optind at the first service name: for "tktprobe -q a b", argc is 4 and optind
    // is 2, so two names are passed.
    return do_v5_kvno(a, argc - optind, argv + optind);
}
