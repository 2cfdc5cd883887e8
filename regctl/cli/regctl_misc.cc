// get_privs, lock and unlock, purgekeys, and the string-attribute requests.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <riv5int/i18n.h>

#include "regctl.h"

namespace {

struct priv_name {
    long bit;
    const char *name;
};

// regctl_getprivs prints the names in the order of these rows. A bit without a row is left out of
// the output, so a new privilege needs one here to become visible.
const priv_name privs[] = {
    {KADM5_PRIV_GET, "INQUIRE"},
    {KADM5_PRIV_ADD, "ADD"},
    {KADM5_PRIV_MODIFY, "MODIFY"},
    {KADM5_PRIV_DELETE, "DELETE"},
};

// Parses and unparses the principal word of a string-attribute or key request.
bool principal_arg(const char *who, const char *word, riv5_principal *princ, char **canon) {
    // On true the caller owns both *princ and *canon and must free them. On false the error has
    // already been reported under the name in who and there is nothing to release, which is why a
    // failed unparse frees the principal made by the first step.
    riv5_error_code retval = regctl_parse_name(word, princ);
    if (retval) {
        com_err(who, retval, "%s", _("while parsing principal"));
        return false;
    }
    retval = riv5_unparse_name(context, *princ, canon);
    if (retval) {
        com_err(who, retval, "%s", _("while canonicalizing principal"));
        riv5_free_principal(context, *princ);
        *princ = nullptr;
        return false;
    }
    return true;
}

}  // namespace

void regctl_getprivs(int32_t argc, char **, int32_t, void *) {
    if (argc != 1) {
        fprintf(stderr, "%s", _("usage: get_privs\n"));
        return;
    }
    long plist = 0;
    kadm5_ret_t retval = kadm5_get_privs(handle, &plist);
    if (retval) {
        com_err("get_privs", retval, "%s", _("while retrieving privileges"));
        return;
    }
    printf("%s", _("current privileges:"));
    // With the bits for ADD and DELETE set, the line reads "current privileges: ADD DELETE". With
    // none of the listed bits set, the heading stands alone.
    for (const priv_name &p : privs) {
        if (plist & p.bit)
            printf(" %s", p.name);
    }
    printf("\n");
}

// A request made while locked is set returns at once, without a call or a message. The flag
// changes only after kadm5_lock succeeds, so a failed attempt can be repeated.
void regctl_lock(int32_t, char **, int32_t, void *) {
    if (locked)
        return;
    kadm5_ret_t retval = kadm5_lock(handle);
    if (retval) {
        com_err("lock", retval, "%s", "");
        return;
    }
    locked = 1;
}

// Does nothing unless locked is set. A failed kadm5_unlock leaves the flag as it was, so the lock
// still counts as held and the request can be tried again.
void regctl_unlock(int32_t, char **, int32_t, void *) {
    if (!locked)
        return;
    kadm5_ret_t retval = kadm5_unlock(handle);
    if (retval) {
        com_err("unlock", retval, "%s", "");
        return;
    }
    locked = 0;
}

void regctl_purgekeys(int32_t argc, char **argv, int32_t, void *) {
    // The value -1 is passed to kadm5_purgekeys as it stands when -keepkvno is absent.
    int keepkvno = -1;
    const char *pname = nullptr;
    // pname stays null unless the words fit one of the two accepted forms, and a null pname leads
    // to the usage text. "purgekeys -keepkvno 3" has three words, fits neither form and ends
    // there.
    if (argc == 4 && strcmp(argv[1], "-keepkvno") == 0) {
        keepkvno = atoi(argv[2]);
        pname = argv[3];
    }
    if (argc == 2)
        pname = argv[1];
    if (pname == nullptr) {
        fprintf(stderr, "%s", _("usage: purgekeys [-keepkvno oldest_kvno_to_keep] principal\n"));
        return;
    }
    riv5_principal princ = nullptr;
    char *canon = nullptr;
    if (!principal_arg("purgekeys", pname, &princ, &canon))
        return;
    kadm5_ret_t retval = kadm5_purgekeys(handle, princ, keepkvno);
    if (retval)
        com_err("purgekeys", retval, _("while purging keys for principal \"%s\""), canon);
    else
        printf(_("Old keys for principal \"%s\" purged.\n"), canon);
    riv5_free_principal(context, princ);
    riv5_free_unparsed_name(context, canon);
}

void regctl_getstrings(int32_t argc, char **argv, int32_t, void *) {
    if (argc != 2) {
        fprintf(stderr, "%s", _("usage: get_strings principal\n"));
        return;
    }
    riv5_principal princ = nullptr;
    char *canon = nullptr;
    if (!principal_arg("get_strings", argv[1], &princ, &canon))
        return;
    // The list is released only in the branch where the call succeeded, with the count that came
    // with it. princ and canon are released after both outcomes.
    riv5_string_attr *strings = nullptr;
    int count = 0;
    kadm5_ret_t retval = kadm5_get_strings(handle, princ, &strings, &count);
    if (retval) {
        com_err("get_strings", retval, _("while getting attributes for principal \"%s\""), canon);
    } else {
        if (count == 0)
            printf("%s", _("(No string attributes.)\n"));
        for (int i = 0; i < count; i++)
            printf("%s: %s\n", strings[i].key, strings[i].value);
        kadm5_free_strings(handle, strings, count);
    }
    riv5_free_principal(context, princ);
    riv5_free_unparsed_name(context, canon);
}

// The value is a single word of the request line, so the count must be exactly four with the
// request name; text containing spaces has to arrive here as one argument.
void regctl_setstring(int32_t argc, char **argv, int32_t, void *) {
    if (argc != 4) {
        fprintf(stderr, "%s", _("usage: set_string principal key value\n"));
        return;
    }
    riv5_principal princ = nullptr;
    char *canon = nullptr;
    if (!principal_arg("set_string", argv[1], &princ, &canon))
        return;
    kadm5_ret_t retval = kadm5_set_string(handle, princ, argv[2], argv[3]);
    if (retval)
        com_err("set_string", retval, _("while setting attribute on principal \"%s\""), canon);
    else
        printf(_("Attribute set for principal \"%s\".\n"), canon);
    riv5_free_principal(context, princ);
    riv5_free_unparsed_name(context, canon);
}

void regctl_delstring(int32_t argc, char **argv, int32_t, void *) {
    if (argc != 3) {
        fprintf(stderr, "%s", _("usage: del_string principal key\n"));
        return;
    }
    riv5_principal princ = nullptr;
    char *canon = nullptr;
    if (!principal_arg("del_string", argv[1], &princ, &canon))
        return;
    // Deleting goes through the same call as set_string: a null value in place of the text asks
    // for the key to be removed.
    kadm5_ret_t retval = kadm5_set_string(handle, princ, argv[2], nullptr);
    if (retval)
        com_err("del_string", retval, _("while deleting attribute from principal \"%s\""),
                canon);
    else
        printf(_("Attribute removed from principal \"%s\".\n"), canon);
    riv5_free_principal(context, princ);
    riv5_free_unparsed_name(context, canon);
}
