// pwmend: changes a principal's password through the realm's password-change service.
#include <locale.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <riv5.h>
#include <riv5/client.h>
#include <riv5int/i18n.h>

namespace {

// Gets a short-lived ticket for regctl/changepw with the current password, then reads the new
// password and sends it with that ticket. The principal comes from the argument, else from the
// default cache, else from the password database. The default cache stays open until the ticket
// exchange ends because the options refer to it. Exit status 1 marks usage and library failures, 2
// a refusal by the service and 0 success.
constexpr unsigned int PWSIZE = 1024;

// The real user's principal from the password database; exits when there is none.
riv5_principal get_name_from_passwd_file(const char *me, riv5_context context)
{
    struct passwd *pw = getpwuid(getuid());
    if (pw == nullptr) {
        fprintf(stderr, "%s", _("Unable to identify user from password file\n"));
        exit(1);
    }
    riv5_principal princ = nullptr;
    riv5_error_code ret = riv5_parse_name(context, pw->pw_name, &princ);
    if (ret) {
        com_err(me, ret, _("when parsing name %s"), pw->pw_name);
        exit(1);
    }
    return princ;
}

}  // namespace

int main(int argc, char *argv[])
{
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    // Reports name the program exactly as it was invoked.
    const char *me = argv[0];

    if (argc > 2) {
        fprintf(stderr, _("usage: %s [principal]\n"), me);
        exit(1);
    }
    const char *pname = argc == 2 ? argv[1] : nullptr;

    riv5_context context = nullptr;
    riv5_error_code ret = riv5_init_context(&context);
    if (ret) {
        com_err(me, ret, "%s", _("initializing kerberos library"));
        exit(1);
    }
    riv5_get_init_creds_opt *opts = nullptr;
    ret = riv5_get_init_creds_opt_alloc(context, &opts);
    if (ret) {
        com_err(me, ret, "%s", _("allocating riv5_get_init_creds_opt"));
        exit(1);
    }

    riv5_ccache ccache = nullptr;
    ret = riv5_cc_default(context, &ccache);
    if (ret) {
        com_err(me, ret, "%s", _("opening default ccache"));
        exit(1);
    }
    riv5_principal princ = nullptr;
    ret = riv5_cc_get_principal(context, ccache, &princ);
    // These two codes are normal for a user without tickets: princ stays null and the choices
    // below supply a name. Other failures stop the program.
    if (ret && ret != RIV5_CC_NOTFOUND && ret != RIV5_FCC_NOFILE) {
        com_err(me, ret, "%s", _("getting principal from ccache"));
        exit(1);
    }
    if (princ != nullptr) {
        // The user's existing tickets armor the request when they can.
        ret = riv5_get_init_creds_opt_set_fast_ccache(context, opts, ccache);
        if (ret) {
            com_err(me, ret, "%s", _("while setting FAST ccache"));
            exit(1);
        }
    }

    if (pname != nullptr) {
        // The cached principal has already decided whether the cache can serve as armor. An
        // argument takes its place as the client, so the cached one is released before princ is
        // reused.
        riv5_free_principal(context, princ);
        princ = nullptr;
        ret = riv5_parse_name(context, pname, &princ);
        if (ret) {
            com_err(me, ret, "%s", _("parsing client name"));
            exit(1);
        }
    } else if (princ == nullptr) {
        princ = get_name_from_passwd_file(me, context);
    }

    // The ticket serves a single password change, so it is limited to 5 * 60 = 300 seconds and is
    // asked for without renewal, forwarding or proxying, instead of leaving these to defaults.
    riv5_get_init_creds_opt_set_tkt_life(opts, 5 * 60);
    riv5_get_init_creds_opt_set_renew_life(opts, 0);
    riv5_get_init_creds_opt_set_forwardable(opts, 0);
    riv5_get_init_creds_opt_set_proxiable(opts, 0);

    riv5_creds creds;
    memset(&creds, 0, sizeof(creds));
    // The null password makes the library ask for the current one through riv5_prompter_posix.
    ret = riv5_get_init_creds_password(context, &creds, princ, nullptr, riv5_prompter_posix,
                                       nullptr, 0, "regctl/changepw", opts);
    // The options hold the default cache as the armor cache until the exchange is over.
    riv5_error_code close_ret = riv5_cc_close(context, ccache);
    // The ticket error is tested before close_ret, so a failed exchange is reported in preference
    // to a failed close.
    if (ret) {
        // With code 0 com_err prints just the text, so a mistyped password gives a plain sentence
        // and not the library's integrity message.
        if (ret == RIV5KRB_AP_ERR_BAD_INTEGRITY)
            com_err(me, 0, "%s", _("Password incorrect while getting initial ticket"));
        else
            com_err(me, ret, "%s", _("getting initial ticket"));
        riv5_get_init_creds_opt_free(context, opts);
        exit(1);
    }
    if (close_ret) {
        com_err(me, close_ret, "%s", _("closing ccache"));
        exit(1);
    }
    riv5_get_init_creds_opt_free(context, opts);

    char pw[PWSIZE];
    // Goes in as the capacity of the buffer, 1024 bytes.
    unsigned int pwlen = sizeof(pw);
    ret = riv5_read_password(context, _("Enter new password"), _("Enter it again"), pw, &pwlen);
    if (ret) {
        // A failed read may have left part of the input behind, so the buffer is wiped on this
        // path as well.
        explicit_bzero(pw, sizeof(pw));
        com_err(me, ret, "%s", _("while reading password"));
        riv5_free_cred_contents(context, &creds);
        exit(1);
    }

    int result_code = 0;
    riv5_data result_code_string = {}, result_string = {};
    ret = riv5_change_password(context, &creds, pw, &result_code, &result_code_string,
                               &result_string);
    // Wiping and freeing come before ret is tested, so the password buffer and the ticket are
    // cleared on success and failure alike.
    explicit_bzero(pw, sizeof(pw));
    riv5_free_cred_contents(context, &creds);
    if (ret) {
        com_err(me, ret, "%s", _("changing password"));
        exit(1);
    }

    // The exchange worked, but a nonzero result code means that the service turned the change
    // down. The output is the code's text, then a colon and the message; both of the latter drop
    // out when no message could be made.
    if (result_code) {
        char *message = nullptr;
        if (riv5_chpw_message(context, &result_string, &message) != 0)
            message = nullptr;
        // The code's text is counted data without a promised terminator, so its length is passed
        // as the precision.
        printf("%.*s%s%s\n", static_cast<int>(result_code_string.length),
               result_code_string.data != nullptr ? result_code_string.data : "",
               message != nullptr ? ": " : "", message != nullptr ? message : "");
        free(message);
        riv5_free_data_contents(context, &result_code_string);
        riv5_free_data_contents(context, &result_string);
        exit(2);
    }

    riv5_free_data_contents(context, &result_code_string);
    riv5_free_data_contents(context, &result_string);
    printf("%s", _("Password changed.\n"));
    riv5_free_principal(context, princ);
    riv5_free_context(context);
    exit(0);
}
