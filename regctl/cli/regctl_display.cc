// delete_principal, rename_principal, change_password, get_principal and list_principals.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "getdate.h"
#include "regctl.h"
#include "strdur.h"

namespace {

// Names of the attribute bits 0 to 22, as get_principal shows them.
const char *const prflags[] = {
    "DISALLOW_POSTDATED",     "DISALLOW_FORWARDABLE", "DISALLOW_TGT_BASED",
    "DISALLOW_RENEWABLE",     "DISALLOW_PROXIABLE",   "DISALLOW_DUP_SKEY",
    "DISALLOW_ALL_TIX",       "REQUIRES_PRE_AUTH",    "REQUIRES_HW_AUTH",
    "REQUIRES_PWCHANGE",      "UNKNOWN_0x00000400",   "UNKNOWN_0x00000800",
    "DISALLOW_SVR",           "PWCHANGE_SERVICE",     "SUPPORT_DESMD5",
    "NEW_PRINC",              "UNKNOWN_0x00010000",   "UNKNOWN_0x00020000",
    "UNKNOWN_0x00040000",     "UNKNOWN_0x00080000",   "OK_AS_DELEGATE",
    "OK_TO_AUTH_AS_DELEGATE", "NO_AUTH_DATA_REQUIRED",
};

// The new password of change_password, cleared after every use.
char cpw_password[1024];

void cpw_usage(const char *str) {
    if (str != nullptr)
        fprintf(stderr, "%s\n", str);
    fprintf(stderr, "%s",
            _("usage: change_password [-randkey] [-keepold] [-e keysaltlist] [-pw password] "
              "principal\n"));
}

// A principal word parsed and unparsed; reports under `who` with the two context texts.
bool parse_and_canon(const char *who, const char *word, riv5_principal *princ, char **canon,
                     const char *parse_text, const char *canon_text) {
    // The word goes through regctl_parse_name first, so a name typed without a realm is completed
    // with def_realm, and the parsed principal is then turned back into text. Callers print that
    // text rather than the typed word, which shows the operator the realm the request really acts
    // on.
    riv5_error_code retval = regctl_parse_name(word, princ);
    if (retval) {
        com_err(who, retval, "%s", parse_text);
        return false;
    }
    retval = riv5_unparse_name(context, *princ, canon);
    if (retval) {
        com_err(who, retval, "%s", canon_text);
        // Both callers return at once on false and skip their own cleanup, so the principal parsed
        // above has to be released here or it would leak. Resetting the pointer keeps the caller
        // from holding a freed address.
        riv5_free_principal(context, *princ);
        *princ = nullptr;
        return false;
    }
    // From here the caller owns both results and must release the principal with
    // riv5_free_principal and the text with riv5_free_unparsed_name.
    return true;
}

}  // namespace

// Accepts one principal, optionally preceded by -force. In both forms the principal is the last
// word, so argv[argc - 1] finds it, and after the usage check argc alone tells whether to ask: 2
// means confirm first, 3 means -force was given.
void regctl_delprinc(int32_t argc, char **argv, int32_t, void *) {
    if (!(argc == 2 || (argc == 3 && strcmp("-force", argv[1]) == 0))) {
        fprintf(stderr, "%s", _("usage: delete_principal [-force] principal\n"));
        return;
    }
    riv5_principal princ = nullptr;
    char *canon = nullptr;
    if (!parse_and_canon("delete_principal", argv[argc - 1], &princ, &canon,
                         _("while parsing principal name"), _("while canonicalizing principal")))
        return;
    if (argc == 2) {
        char *question = nullptr;
        if (asprintf(&question,
                     _("Are you sure you want to delete the principal \"%s\"? (yes/no): "),
                     canon) < 0)
            question = nullptr;
        // asprintf leaves its pointer undefined on failure, hence the reset to null above. A null
        // question counts as a "no", so running out of memory ends in "not deleted" and never in
        // an unconfirmed deletion.
        bool yes = question != nullptr && regctl_confirm(question);
        free(question);
        if (!yes) {
            fprintf(stderr, _("Principal \"%s\" not deleted\n"), canon);
            goto cleanup;
        }
    }
    {
        // The enclosing braces end the scope of this initialised local before the cleanup label.
        // Without them the earlier goto would jump over its initialisation, which C++ rejects.
        kadm5_ret_t retval = kadm5_delete_principal(handle, princ);
        if (retval) {
            com_err("delete_principal", retval, _("while deleting principal \"%s\""), canon);
            goto cleanup;
        }
    }
    printf(_("Principal \"%s\" deleted.\n"), canon);
    printf("%s", _("Make sure that you have removed this principal from all ACLs before reusing.\n"));

cleanup:
    riv5_free_principal(context, princ);
    riv5_free_unparsed_name(context, canon);
}

// Works like the delete request but with two names, counted from the end: argv[argc - 2] is the
// old one and argv[argc - 1] the new one, with or without -force. An argc of 3 means the operator
// is asked first.
void regctl_renameprinc(int32_t argc, char **argv, int32_t, void *) {
    if (!(argc == 3 || (argc == 4 && strcmp("-force", argv[1]) == 0))) {
        fprintf(stderr, "%s", _("usage: rename_principal [-force] old_principal new_principal\n"));
        return;
    }
    // All four pointers start as null and are declared before the first goto, because each failure
    // below jumps to the one cleanup block, which passes all of them to the free functions however
    // far the work got.
    riv5_principal oldprinc = nullptr, newprinc = nullptr;
    char *oldcanon = nullptr, *newcanon = nullptr;
    riv5_error_code retval = regctl_parse_name(argv[argc - 2], &oldprinc);
    if (retval) {
        com_err("rename_principal", retval, "%s", _("while parsing old principal name"));
        goto cleanup;
    }
    retval = regctl_parse_name(argv[argc - 1], &newprinc);
    if (retval) {
        com_err("rename_principal", retval, "%s", _("while parsing new principal name"));
        goto cleanup;
    }
    // Both names have been parsed by now, so a malformed new name is reported before any question
    // is asked or the server is called. The canonical texts serve the question and the messages;
    // the rename itself takes the parsed principals.
    retval = riv5_unparse_name(context, oldprinc, &oldcanon);
    if (retval) {
        com_err("rename_principal", retval, "%s", _("while canonicalizing old principal"));
        goto cleanup;
    }
    retval = riv5_unparse_name(context, newprinc, &newcanon);
    if (retval) {
        com_err("rename_principal", retval, "%s", _("while canonicalizing new principal"));
        goto cleanup;
    }
    if (argc == 3) {
        char *question = nullptr;
        if (asprintf(&question,
                     _("Are you sure you want to rename the principal \"%s\" to \"%s\"? "
                       "(yes/no): "),
                     oldcanon, newcanon) < 0)
            question = nullptr;
        bool yes = question != nullptr && regctl_confirm(question);
        free(question);
        if (!yes) {
            fprintf(stderr, _("Principal \"%s\" not renamed\n"), oldcanon);
            goto cleanup;
        }
    }
    retval = kadm5_rename_principal(handle, oldprinc, newprinc);
    if (retval) {
        com_err("rename_principal", retval, _("while renaming principal \"%s\" to \"%s\""),
                oldcanon, newcanon);
        goto cleanup;
    }
    printf(_("Principal \"%s\" renamed to \"%s\".\n"), oldcanon, newcanon);
    printf("%s", _("Make sure that you have removed the old principal from all ACLs before "
                   "reusing.\n"));

cleanup:
    riv5_free_principal(context, oldprinc);
    riv5_free_principal(context, newprinc);
    riv5_free_unparsed_name(context, oldcanon);
    riv5_free_unparsed_name(context, newcanon);
}

// Scans the options, resolves the principal, then either sets a password or randomises the key.
// Everything allocated on the way is released at cleanup, so an error after the argument count
// check must leave by goto and not by return.
void regctl_cpw(int32_t argc, char **argv, int32_t, void *) {
    char *pwarg = nullptr, *canon = nullptr;
    int randkey = 0;
    riv5_boolean keepold = FALSE;
    riv5_key_salt_tuple *ks_tuple = nullptr;
    riv5_int32 n_ks_tuple = 0;
    riv5_principal princ = nullptr;
    char **db_args = nullptr;
    int db_args_size = 0;
    riv5_error_code retval;
    int i = 1;

    if (argc < 2) {
        cpw_usage(nullptr);
        return;
    }
    // The bound holds the last word back for the principal, and it also guarantees that an option
    // taking a value finds a word at argv[i + 1]. That value may be the last word itself, a case
    // caught after the loop.
    while (i < argc - 1) {
        const char *opt = argv[i];
        if (strcmp("-x", opt) == 0) {
            i++;
            // Database arguments are accepted and collected, but this request has no use for
            // them.
            char **grown = static_cast<char **>(
                realloc(db_args, sizeof(char *) * static_cast<size_t>(db_args_size + 2)));
            if (grown == nullptr) {
                fprintf(stderr, "%s", _("change_password: Not enough memory\n"));
                exit(1);
            }
            // Each round asks for two slots more than the current count, one for the new entry and
            // one for the closing null: the first -x allocates two pointers and fills them with
            // the word and null. The entries point into argv, so cleanup frees just the array.
            db_args = grown;
            db_args[db_args_size++] = argv[i];
            db_args[db_args_size] = nullptr;
        } else if (strcmp("-pw", opt) == 0) {
            i++;
            pwarg = argv[i];
        } else if (strcmp("-randkey", opt) == 0) {
            randkey++;
        } else if (strcmp("-keepold", opt) == 0) {
            keepold = TRUE;
        } else if (strcmp("-e", opt) == 0) {
            i++;
            // A repeated -e replaces the earlier list, so the last one counts. The pointer is
            // cleared before parsing because a failed parse jumps to cleanup, which would
            // otherwise free the old list a second time.
            free(ks_tuple);
            ks_tuple = nullptr;
            retval = riv5_string_to_keysalts(argv[i], ", \t", ":.-", 0, &ks_tuple, &n_ks_tuple);
            if (retval) {
                com_err("change_password", retval, _("while parsing keysalts %s"), argv[i]);
                goto cleanup;
            }
        } else {
            cpw_usage(nullptr);
            goto cleanup;
        }
        i++;
    }
    // Reached when a value option swallowed the last word. With "change_password -pw alice", argc
    // is 3, -pw is at 1 and takes "alice" from 2, and i ends at 3, so no principal is left.
    if (i >= argc) {
        com_err("change_password", 0, "%s", _("missing principal name"));
        cpw_usage(nullptr);
        goto cleanup;
    }
    retval = regctl_parse_name(argv[i], &princ);
    if (retval) {
        com_err("change_password", retval, "%s", _("while parsing principal name"));
        goto cleanup;
    }
    retval = riv5_unparse_name(context, princ, &canon);
    if (retval) {
        com_err("change_password", retval, "%s", _("while canonicalizing principal"));
        goto cleanup;
    }

    // -pw takes precedence: with both -pw and -randkey the given password is set. The key is
    // randomised only for -randkey without -pw, and with neither option the password is prompted
    // for.
    if (pwarg != nullptr || !randkey) {
        char *newpw = pwarg;
        if (newpw == nullptr) {
            char prompt1[1024], prompt2[1024];
            unsigned int pwsize = sizeof(cpw_password);
            snprintf(prompt1, sizeof(prompt1), _("Enter password for principal \"%s\""), canon);
            snprintf(prompt2, sizeof(prompt2), _("Re-enter password for principal \"%s\""),
                     canon);
            retval = riv5_read_password(context, prompt1, prompt2, cpw_password, &pwsize);
            if (retval) {
                com_err("change_password", retval, _("while reading password for \"%s\"."),
                        canon);
                // A failed read may already have put part of a password in the static buffer,
                // which outlives this call, so it is wiped on this path too.
                riv5int_zap(cpw_password, sizeof(cpw_password));
                goto cleanup;
            }
            newpw = cpw_password;
        }
        // The plain call has no way to carry -keepold or a key/salt list, so either option selects
        // the longer variant. With -keepold alone the list passed is null with a count of 0.
        if (keepold || ks_tuple != nullptr)
            retval = kadm5_chpass_principal_3(handle, princ, keepold, n_ks_tuple, ks_tuple, newpw);
        else
            retval = kadm5_chpass_principal(handle, princ, newpw);
        // Wiping comes before the result is examined, so success and failure both clear the
        // buffer. It must stay after the change call, because newpw may point into this buffer.
        riv5int_zap(cpw_password, sizeof(cpw_password));
        if (retval) {
            com_err("change_password", retval, _("while changing password for \"%s\"."), canon);
            goto cleanup;
        }
        printf(_("Password for \"%s\" changed.\n"), canon);
    } else {
        retval = randkey_princ(princ, keepold, n_ks_tuple, ks_tuple);
        if (retval) {
            com_err("change_password", retval, _("while randomizing key for \"%s\"."), canon);
            goto cleanup;
        }
        printf(_("Key for \"%s\" randomized.\n"), canon);
    }

cleanup:
    riv5_free_unparsed_name(context, canon);
    riv5_free_principal(context, princ);
    free(ks_tuple);
    free(db_args);
}

// Fetches one record and prints it as labelled lines, or with -terse as a single tab-separated
// line. As in the delete request, argc tells the two forms apart after the usage check.
void regctl_getprinc(int32_t argc, char **argv, int32_t, void *) {
    if (!(argc == 2 || (argc == 3 && strcmp("-terse", argv[1]) == 0))) {
        fprintf(stderr, "%s", _("usage: get_principal [-terse] principal\n"));
        return;
    }
    kadm5_principal_ent_rec dprinc;
    memset(&dprinc, 0, sizeof(dprinc));
    riv5_principal princ = nullptr;
    char *canon = nullptr, *princstr = nullptr, *modcanon = nullptr;
    bool have_record = false;
    riv5_error_code retval;

    if (!parse_and_canon("get_principal", argv[argc - 1], &princ, &canon,
                         _("while parsing principal"), _("while canonicalizing principal")))
        return;
    // Key data is requested on top of the normal mask because both output forms list the keys one
    // by one.
    retval = kadm5_get_principal(handle, princ, &dprinc,
                                 KADM5_PRINCIPAL_NORMAL_MASK | KADM5_KEY_DATA);
    if (retval) {
        com_err("get_principal", retval, _("while retrieving \"%s\"."), canon);
        goto cleanup;
    }
    // Cleanup hands the record to kadm5_free_principal_ent only when this flag is set, so a failed
    // fetch skips that call.
    have_record = true;
    retval = riv5_unparse_name(context, dprinc.principal, &princstr);
    if (retval == 0)
        retval = riv5_unparse_name(context, dprinc.mod_name, &modcanon);
    if (retval) {
        com_err("get_principal", retval, "%s", _("while unparsing principal"));
        goto cleanup;
    }

    if (argc == 2) {
        printf(_("Principal: %s\n"), princstr);
        // A zero time stands for "not set" and is shown as a bracketed word instead of being
        // formatted as a date. The same rule covers the other dates here except the modification
        // date, which is always formatted.
        printf(_("Expiration date: %s\n"),
               dprinc.princ_expire_time ? strdate(dprinc.princ_expire_time) : _("[never]"));
        printf(_("Last password change: %s\n"),
               dprinc.last_pwd_change ? strdate(dprinc.last_pwd_change) : _("[never]"));
        printf(_("Password expiration date: %s\n"),
               dprinc.pw_expiration ? strdate(dprinc.pw_expiration) : _("[none]"));
        printf(_("Maximum ticket life: %s\n"), strdur(dprinc.max_life));
        printf(_("Maximum renewable life: %s\n"), strdur(dprinc.max_renewable_life));
        printf(_("Last modified: %s (%s)\n"), strdate(dprinc.mod_date), modcanon);
        printf(_("Last successful authentication: %s\n"),
               dprinc.last_success ? strdate(dprinc.last_success) : _("[never]"));
        printf("Last failed authentication: %s\n",
               dprinc.last_failed ? strdate(dprinc.last_failed) : "[never]");
        printf(_("Failed password attempts: %d\n"), static_cast<int>(dprinc.fail_auth_count));
        printf(_("Number of keys: %d\n"), static_cast<int>(dprinc.n_key_data));
        for (int i = 0; i < dprinc.n_key_data; i++) {
            const riv5_key_data *kd = &dprinc.key_data[i];
            char enctype[1024], salttype[1024];
            // A nonzero result means the library has no name for the type, and the number is shown
            // in hexadecimal instead: type 18 would appear as <Encryption type 0x12>. The salt
            // type below falls back the same way.
            if (riv5_enctype_to_name(kd->key_data_type[0], FALSE, enctype, sizeof(enctype)))
                snprintf(enctype, sizeof(enctype), _("<Encryption type 0x%x>"),
                         static_cast<unsigned int>(kd->key_data_type[0]));
            printf("Key: vno %d, %s, ", static_cast<int>(kd->key_data_kvno), enctype);
            // Only key data of version 2 or higher carries a salt type in the second slot; for
            // older entries that slot is not consulted and "no salt" is printed.
            if (kd->key_data_ver > 1) {
                if (riv5_salttype_to_string(kd->key_data_type[1], salttype, sizeof(salttype)))
                    snprintf(salttype, sizeof(salttype), _("<Salt type 0x%x>"),
                             static_cast<unsigned int>(kd->key_data_type[1]));
                printf("%s\n", salttype);
            } else {
                printf("%s", _("no salt\n"));
            }
        }
        printf(_("MKey: vno %d\n"), static_cast<int>(dprinc.mkvno));
        printf("%s", _("Attributes:"));
        // The index in prflags is the bit number, so the table order must not change. Attributes
        // of 0x90 have bits 4 and 7 set and print DISALLOW_PROXIABLE and REQUIRES_PRE_AUTH. The
        // loop ends with the table at bit 22.
        for (int i = 0; i < static_cast<int>(sizeof(prflags) / sizeof(prflags[0])); i++) {
            if (dprinc.attributes & (riv5_flags(1) << i))
                printf(" %s", prflags[i]);
        }
        printf("\n");
        printf(_("Policy: %s\n"), dprinc.policy ? dprinc.policy : _("[none]"));
    } else {
        // Sixteen fields in a fixed order, ending with the key count. Values are raw integers, so
        // an unset time is 0 and attributes are one decimal number, and "[none]" is left
        // untranslated. A program splitting on tabs depends on this order.
        printf("\"%s\"\t%d\t%d\t%d\t%d\t\"%s\"\t%d\t%d\t%d\t%d\t\"%s\""
               "\t%d\t%d\t%d\t%d\t%d",
               princstr, static_cast<int>(dprinc.princ_expire_time),
               static_cast<int>(dprinc.last_pwd_change), static_cast<int>(dprinc.pw_expiration),
               static_cast<int>(dprinc.max_life), modcanon, static_cast<int>(dprinc.mod_date),
               static_cast<int>(dprinc.attributes), static_cast<int>(dprinc.kvno),
               static_cast<int>(dprinc.mkvno), dprinc.policy ? dprinc.policy : "[none]",
               static_cast<int>(dprinc.max_renewable_life), static_cast<int>(dprinc.last_success),
               static_cast<int>(dprinc.last_failed), static_cast<int>(dprinc.fail_auth_count),
               static_cast<int>(dprinc.n_key_data));
        // Each key adds four fields to the same line, so a record with two keys has 16 + 8 = 24.
        // The newline is held back until all keys are out.
        for (int i = 0; i < dprinc.n_key_data; i++)
            printf("\t%d\t%d\t%d\t%d", static_cast<int>(dprinc.key_data[i].key_data_ver),
                   static_cast<int>(dprinc.key_data[i].key_data_kvno),
                   static_cast<int>(dprinc.key_data[i].key_data_type[0]),
                   static_cast<int>(dprinc.key_data[i].key_data_type[1]));
        printf("\n");
    }

cleanup:
    riv5_free_principal(context, princ);
    if (have_record)
        kadm5_free_principal_ent(handle, &dprinc);
    riv5_free_unparsed_name(context, canon);
    riv5_free_unparsed_name(context, princstr);
    riv5_free_unparsed_name(context, modcanon);
}

void regctl_getprincs(int32_t argc, char **argv, int32_t, void *) {
    if (argc > 2) {
        fprintf(stderr, "%s", _("usage: get_principals [expression]\n"));
        return;
    }
    // Without an argument the expression stays null, so no filter is sent.
    char *expr = argc == 2 ? argv[1] : nullptr;
    char **names = nullptr;
    int count = 0;
    kadm5_ret_t retval = kadm5_get_principals(handle, expr, &names, &count);
    if (retval) {
        com_err("get_principals", retval, "%s", _("while retrieving list."));
        return;
    }
    for (int i = 0; i < count; i++)
        printf("%s\n", names[i]);
    // The list is released with the count it came with, also when that count is 0 and nothing was
    // printed. The failure path above returns before reaching this.
    kadm5_free_name_list(handle, names, count);
}
