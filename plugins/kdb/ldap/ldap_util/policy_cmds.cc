// The ticket-policy commands: create_policy, modify_policy, view_policy, destroy_policy and
// list_policy.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <riv5int/i18n.h>

#include "dirstoretool.h"
#include "strdur.h"

namespace {

struct PolicyFree {
    void operator()(riv5_ldap_policy_params *p) const { riv5_ldap_free_policy(util_context, p); }
};
using PolicyPtr = std::unique_ptr<riv5_ldap_policy_params, PolicyFree>;

using NameCopy = std::unique_ptr<char, void (*)(void *)>;

// A copy of the policy name from the command line; null, reported as `what`, without memory.
NameCopy copy_name(const char *name, const char *what)
{
    NameCopy copy(strdup(name), free);
    if (copy == nullptr) {
        com_err(progname, ENOMEM, "%s", what);
        exit_status++;
    }
    return copy;
}

// The server context with its container and realm parameters read.
riv5_error_code init_ldap_realm(int, char **)
{
    riv5_ldap_context *lctx = ldap_context();
    if (lctx == nullptr)
        return EINVAL;
    riv5_error_code code;
    if (lctx->container_params == nullptr) {
        code = riv5_ldap_read_krbcontainer_params(util_context, &lctx->container_params);
        if (code != 0) {
            com_err(progname, code, _("while reading kerberos container information"));
            return code;
        }
    }
    if (lctx->lrparams == nullptr) {
        int mask = 0;
        code = riv5_ldap_read_realm_params(util_context, global_params.realm, &lctx->lrparams,
                                           &mask);
        if (code != 0)
            return code;
    }
    return 0;
}

bool is_value_option(const char *w)
{
    return strcmp(w, "-maxtktlife") == 0 || strcmp(w, "-maxrenewlife") == 0;
}

// A word whose rest (after its first character) names a flag.
bool names_flag(const char *w)
{
    riv5_flags bit;
    bool plus;
    return w[0] != '\0' && ticket_flag(w + 1, &bit, &plus);
}

enum class Parse { ok, usage, error };

// Applies the options of the words to p, collecting the mask; the name is the one word that is
// neither an option nor a flag word. name_out may be null (then a name is skipped).
Parse apply_options(int argc, char **argv, riv5_ldap_policy_params *p, int *mask,
                    const char **name_out, int64_t now)
{
    const char *name = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (is_value_option(w)) {
            if (i + 1 >= argc)
                return Parse::usage;
            int v;
            if (!duration_of(argv[++i], now, &v)) {
                com_err(progname, EINVAL, _("while providing time specification"));
                return Parse::error;
            }
            if (w[4] == 't') {
                p->maxtktlife = v;
                *mask |= RIV5_LDAP_POLICY_MAXTKTLIFE;
            } else {
                p->maxrenewlife = v;
                *mask |= RIV5_LDAP_POLICY_MAXRENEWLIFE;
            }
        } else if (names_flag(w)) {
            if (w[0] != '+' && w[0] != '-')
                return Parse::usage;
            riv5_flags bit;
            bool plus_sets;
            ticket_flag(w + 1, &bit, &plus_sets);
            if ((w[0] == '+') == plus_sets)
                p->tktflags |= static_cast<int>(bit);
            else
                p->tktflags &= ~static_cast<int>(bit);
            *mask |= RIV5_LDAP_POLICY_TKTFLAGS;
        } else {
            if (name != nullptr)
                return Parse::usage;
            name = w;
        }
    }
    if (name_out != nullptr)
        *name_out = name;
    return Parse::ok;
}

void print_policy_params(const riv5_ldap_policy_params *p, int mask)
{
    printf("%25s: %s\n", "Ticket policy", p->policy);
    if (mask & RIV5_LDAP_POLICY_MAXTKTLIFE)
        printf("%25s: %s\n", "Maximum ticket life", strdur(p->maxtktlife));
    if (mask & RIV5_LDAP_POLICY_MAXRENEWLIFE)
        printf("%25s: %s\n", "Maximum renewable life", strdur(p->maxrenewlife));
    printf("%25s: ", "Ticket flags");
    if (mask & RIV5_LDAP_POLICY_TKTFLAGS)
        print_flag_names(static_cast<riv5_flags>(p->tktflags));
    printf("\n");
}

}  // namespace

void zov5_ldap_create_policy(int argc, char **argv)
{
    if (argc < 2 || argc > 16) {
        db_usage(0);
        return;
    }
    PolicyPtr p(static_cast<riv5_ldap_policy_params *>(calloc(1, sizeof(riv5_ldap_policy_params))));
    if (p == nullptr) {
        com_err(progname, ENOMEM, _("while creating policy object"));
        exit_status++;
        return;
    }
    int64_t now = time(nullptr);
    int mask = 0;
    const char *name = nullptr;
    Parse r = apply_options(argc, argv, p.get(), &mask, &name, now);
    if (r == Parse::error) {
        exit_status++;
        return;
    }
    if (r == Parse::usage || name == nullptr) {
        db_usage(0);
        return;
    }
    if ((p->policy = strdup(name)) == nullptr) {
        com_err(progname, ENOMEM, _("while creating policy object"));
        exit_status++;
        return;
    }
    riv5_error_code code = init_ldap_realm(argc, argv);
    if (code != 0) {
        com_err(progname, code, _("while reading realm information"));
        exit_status++;
        return;
    }
    code = riv5_ldap_create_policy(util_context, p.get(), mask);
    if (code != 0) {
        com_err(progname, code, _("while creating policy object"));
        exit_status++;
    }
}

void zov5_ldap_modify_policy(int argc, char **argv)
{
    if (argc < 3 || argc > 16) {
        db_usage(0);
        return;
    }
    // First pass: the name.
    const char *name = nullptr;
    for (int i = 1; i < argc; i++) {
        if (is_value_option(argv[i])) {
            i++;
            continue;
        }
        if (names_flag(argv[i]))
            continue;
        if (name != nullptr) {
            db_usage(0);
            return;
        }
        name = argv[i];
    }
    if (name == nullptr) {
        db_usage(0);
        return;
    }
    NameCopy hold = copy_name(name, _("while modifying policy object"));
    if (hold == nullptr)
        return;
    char *copy = hold.get();
    riv5_error_code code = init_ldap_realm(argc, argv);
    if (code != 0) {
        com_err(progname, code, _("while modifying policy object"));
        exit_status++;
        return;
    }
    riv5_ldap_policy_params *raw = nullptr;
    int read_mask = 0;
    code = riv5_ldap_read_policy(util_context, copy, &raw, &read_mask);
    PolicyPtr p(raw);
    if (code != 0) {
        com_err(progname, code, _("while reading information of policy '%s'"), copy);
        exit_status++;
        return;
    }
    int64_t now = time(nullptr);
    int mask = 0;
    Parse r = apply_options(argc, argv, p.get(), &mask, nullptr, now);
    if (r == Parse::error) {
        exit_status++;
        return;
    }
    if (r == Parse::usage) {
        db_usage(0);
        return;
    }
    code = riv5_ldap_modify_policy(util_context, p.get(), mask);
    if (code != 0) {
        com_err(progname, code, _("while modifying policy object"));
        exit_status++;
    }
}

void zov5_ldap_view_policy(int argc, char **argv)
{
    if (argc != 2) {
        db_usage(0);
        return;
    }
    char *name = strdup(argv[1]);
    if (name == nullptr) {
        com_err(progname, ENOMEM, _("while viewing policy"));
        exit_status++;
        return;
    }
    std::unique_ptr<char, void (*)(void *)> hold(name, free);
    if (init_ldap_realm(argc, argv) != 0) {
        exit_status++;
        return;
    }
    riv5_ldap_policy_params *raw = nullptr;
    int mask = 0;
    riv5_error_code code = riv5_ldap_read_policy(util_context, name, &raw, &mask);
    PolicyPtr p(raw);
    if (code != 0) {
        com_err(progname, code, _("while viewing policy '%s'"), name);
        exit_status++;
        return;
    }
    print_policy_params(p.get(), mask);
}

void zov5_ldap_destroy_policy(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        db_usage(0);
        return;
    }
    bool force = false;
    const char *name = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-force") == 0) {
            force = true;
        } else if (name != nullptr) {
            db_usage(0);
            return;
        } else {
            name = argv[i];
        }
    }
    if (name == nullptr) {
        db_usage(0);
        return;
    }
    NameCopy hold = copy_name(name, _("while destroying policy object"));
    if (hold == nullptr)
        return;
    char *copy = hold.get();
    if (!force) {
        printf(_("This will delete the policy object '%s', are you sure?\n"), copy);
        printf(_("(type 'yes' to confirm)? "));
        fflush(stdout);
        bool eof = false;
        int yes = read_confirmation(&eof);
        if (eof) {
            com_err(progname, EINVAL, _("while destroying policy object"));
            exit_status++;
            return;
        }
        if (!yes) {
            exit_status++;
            return;
        }
    }
    if (init_ldap_realm(argc, argv) != 0) {
        exit_status++;
        return;
    }
    riv5_ldap_policy_params *raw = nullptr;
    int mask = 0;
    riv5_error_code code = riv5_ldap_read_policy(util_context, copy, &raw, &mask);
    PolicyPtr p(raw);
    if (code == 0)
        code = riv5_ldap_delete_policy(util_context, copy);
    if (code != 0) {
        com_err(progname, code, _("while destroying policy object"));
        exit_status++;
        return;
    }
    printf("** policy object '%s' deleted.\n", copy);
}

void zov5_ldap_list_policies(int argc, char **argv)
{
    if (argc != 1 && argc != 3) {
        db_usage(0);
        return;
    }
    char **list = nullptr;
    riv5_error_code code = init_ldap_realm(argc, argv);
    if (code == 0)
        code = riv5_ldap_list_policy(util_context, nullptr, &list);
    if (code != 0) {
        com_err(progname, code, _("while listing policy objects"));
        exit_status++;
        return;
    }
    for (char **p = list; p != nullptr && *p != nullptr; p++) {
        printf("%s\n", *p);
        free(*p);
    }
    free(list);
}
