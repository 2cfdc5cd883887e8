// The realm commands besides create: modify, view, destroy and list.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <riv5int/i18n.h>

#include "dirstoretool.h"
#include "strdur.h"

namespace {

// A leading part of "-containerref", from "-" up to the whole word.
bool is_containerref(const char *w)
{
    size_t n = strlen(w);
    return n >= 1 && n <= strlen("-containerref") && strncmp(w, "-containerref", n) == 0;
}

void print_list(const char *label, char **list)
{
    printf("%25s:", label);
    int count = 0;
    for (char **p = list; p != nullptr && *p != nullptr; p++, count++) {
        if (count == 0)
            printf(" %-50s\n", *p);
        else
            printf(" %25s %-50s\n", " ", *p);
    }
    if (count == 0)
        printf("\n");
}

void print_realm_params(riv5_ldap_realm_params *rparams, int mask)
{
    printf("%25s: %-50s\n", _("Realm Name"), global_params.realm);
    if (mask & RIV5_LDAP_REALM_SUBTREE)
        for (int i = 0; rparams->subtree != nullptr && i < rparams->subtreecount; i++)
            printf("%25s: %-50s\n", _("Subtree"), rparams->subtree[i]);
    if (mask & RIV5_LDAP_REALM_CONTREF)
        printf("%25s: %-50s\n", _("Principal Container Reference"), rparams->containerref);
    if (mask & RIV5_LDAP_REALM_SEARCHSCOPE)
        printf("%25s: %-50s\n", _("SearchScope"),
               rparams->search_scope == 1   ? "ONE"
               : rparams->search_scope == 2 ? "SUB"
                                            : _("Invalid !"));
    if (mask & RIV5_LDAP_REALM_KDCSERVERS)
        print_list(_("KDC Services"), rparams->kdcservers);
    if (mask & RIV5_LDAP_REALM_ADMINSERVERS)
        print_list(_("Admin Services"), rparams->adminservers);
    if (mask & RIV5_LDAP_REALM_PASSWDSERVERS)
        print_list(_("Passwd Services"), rparams->passwdservers);
    if (mask & RIV5_LDAP_REALM_MAXTICKETLIFE) {
        printf("%25s:", _("Maximum Ticket Life"));
        printf(" %s \n", strdur(rparams->max_life));
    }
    if (mask & RIV5_LDAP_REALM_MAXRENEWLIFE) {
        printf("%25s:", _("Maximum Renewable Life"));
        printf(" %s \n", strdur(rparams->max_renewable_life));
    }
    if (mask & RIV5_LDAP_REALM_TICKETFLAGS) {
        printf("%25s: ", _("Ticket flags"));
        print_flag_names(static_cast<riv5_flags>(rparams->tktflags));
        printf("\n");
    }
}

struct RealmFree {
    void operator()(riv5_ldap_realm_params *p) const { riv5_ldap_free_realm_params(p); }
};
using RealmPtr = std::unique_ptr<riv5_ldap_realm_params, RealmFree>;

// The server context, its container parameters and the realm's parameters; each failure is
// reported (with the realm text `realm_what`) and counted, and gives false.
bool read_realm(RealmPtr &out, int *mask, const char *realm_what)
{
    const char *realm = global_params.realm;
    riv5_ldap_context *lctx = ldap_context();
    if (lctx == nullptr) {
        com_err(progname, EINVAL, _("while initializing database"));
        exit_status++;
        return false;
    }
    riv5_error_code retval =
        riv5_ldap_read_krbcontainer_params(util_context, &lctx->container_params);
    if (retval != 0) {
        com_err(progname, retval, _("while reading kerberos container information"));
        exit_status++;
        return false;
    }
    riv5_ldap_realm_params *raw = nullptr;
    retval = riv5_ldap_read_realm_params(util_context, const_cast<char *>(realm), &raw, mask);
    out.reset(raw);
    if (retval != 0 || out == nullptr) {
        com_err(progname, retval, realm_what, realm);
        exit_status++;
        return false;
    }
    return true;
}

}  // namespace

void zov5_ldap_modify(int argc, char **argv)
{
    const char *realm = global_params.realm;
    riv5_ldap_context *lctx = ldap_context();
    riv5_error_code retval = 0;
    RealmPtr rparams;
    if (lctx == nullptr) {
        retval = EINVAL;
    } else {
        retval = riv5_ldap_read_krbcontainer_params(util_context, &lctx->container_params);
        if (retval != 0) {
            com_err(progname, retval, _("while reading Kerberos container information"));
            exit_status++;
            return;
        }
        riv5_ldap_realm_params *raw = nullptr;
        int rmask = 0;
        retval = riv5_ldap_read_realm_params(util_context, const_cast<char *>(realm), &raw, &rmask);
        rparams.reset(raw);
    }
    int mask = 0;
    if (retval == 0) {
        for (int i = 1; i < argc; i++) {
            const char *a = argv[i];
            bool value_opt = strcmp(a, "-subtrees") == 0 || is_containerref(a) ||
                             strcmp(a, "-sscope") == 0;
            if (value_opt && i + 1 >= argc) {
                db_usage(0);
                return;
            }
            if (strcmp(a, "-subtrees") == 0) {
                char *v = argv[++i];
                if (rparams->subtree != nullptr) {
                    riv5_free_list_entries(rparams->subtree);
                    rparams->subtreecount = 0;
                }
                if (*v == '\0') {
                    com_err(progname, EINVAL, _("for subtree while modifying realm '%s'"), realm);
                    exit_status++;
                    return;
                }
                if (rparams->subtree == nullptr)
                    rparams->subtree = static_cast<char **>(
                        calloc(RIV5_LDAP_MAX_SUBTREES + 1, sizeof(char *)));
                if (rparams->subtree == nullptr) {
                    retval = ENOMEM;
                    break;
                }
                if ((retval = riv5_parse_list(v, ":", rparams->subtree)) != 0)
                    break;
                while (rparams->subtree[rparams->subtreecount] != nullptr)
                    rparams->subtreecount++;
                mask |= RIV5_LDAP_REALM_SUBTREE;
            } else if (is_containerref(a)) {
                char *v = argv[++i];
                if (*v == '\0') {
                    com_err(progname, EINVAL,
                            _("for container reference while modifying realm '%s'"), realm);
                    exit_status++;
                    return;
                }
                free(rparams->containerref);
                if ((rparams->containerref = strdup(v)) == nullptr) {
                    retval = ENOMEM;
                    break;
                }
                mask |= RIV5_LDAP_REALM_CONTREF;
            } else if (strcmp(a, "-sscope") == 0) {
                rparams->search_scope = parse_scope(argv[++i]);
                if (rparams->search_scope == 0) {
                    com_err(progname, EINVAL,
                            _("specified for search scope while modifying information of "
                              "realm '%s'"),
                            realm);
                    exit_status++;
                    return;
                }
                mask |= RIV5_LDAP_REALM_SEARCHSCOPE;
            } else {
                int bits = get_ticket_policy(rparams.get(), &i, argv, argc);
                if (bits == 0) {
                    printf(_("'%s' is an invalid option\n"), argv[i]);
                    db_usage(0);
                    return;
                }
                mask |= bits;
            }
        }
    }
    if (retval == 0)
        retval = riv5_ldap_modify_realm(util_context, rparams.get(), mask);
    if (retval != 0) {
        com_err(progname, retval, _("while modifying information of realm '%s'"), realm);
        exit_status++;
    }
}

void zov5_ldap_view(int, char **)
{
    RealmPtr rparams;
    int mask = 0;
    if (read_realm(rparams, &mask, _("while reading information of realm '%s'")))
        print_realm_params(rparams.get(), mask);
}

void zov5_ldap_destroy(int argc, char **argv)
{
    const char *realm = global_params.realm;
    bool force = false;
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "f")) != -1) {
        if (c == 'f') {
            force = true;
        } else {
            db_usage(0);
            return;
        }
    }
    if (!force) {
        printf(_("Deleting KDC database of '%s', are you sure?\n"), realm);
        printf(_("(type 'yes' to confirm)? "));
        fflush(stdout);
        bool eof = false;
        if (!read_confirmation(&eof)) {
            exit_status++;
            return;
        }
        printf(_("OK, deleting database of '%s'...\n"), realm);
    }
    RealmPtr rparams;
    int mask = 0;
    if (!read_realm(rparams, &mask, _("while reading realm information")))
        return;
    riv5_error_code retval = riv5_ldap_delete_realm(util_context, const_cast<char *>(realm));
    if (retval != 0) {
        com_err(progname, retval, _("deleting database of '%s'"), realm);
        exit_status++;
        return;
    }
    printf(_("** Database of '%s' destroyed.\n"), realm);
}

void zov5_ldap_list(int, char **)
{
    riv5_ldap_context *lctx = ldap_context();
    if (lctx == nullptr) {
        exit_status++;
        return;
    }
    riv5_error_code retval =
        riv5_ldap_read_krbcontainer_params(util_context, &lctx->container_params);
    if (retval != 0) {
        com_err(progname, retval, _("while reading kerberos container information"));
        exit_status++;
        return;
    }
    char **list = nullptr;
    retval = riv5_ldap_list_realm(util_context, &list);
    if (retval != 0) {
        com_err(progname, retval, _("while listing realms"));
        exit_status++;
    } else {
        for (char **p = list; p != nullptr && *p != nullptr; p++)
            printf("%s\n", *p);
    }
    for (char **p = list; p != nullptr && *p != nullptr; p++)
        free(*p);
    free(list);
    riv5_ldap_free_krbcontainer_params(lctx->container_params);
    lctx->container_params = nullptr;
}
