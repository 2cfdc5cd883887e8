// ktadd and ktremove: service keys written to and removed from keytabs on this machine. The
// local build can also write a principal's current keys without changing them (-norandkey).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <riv5int/i18n.h>

#include "regctl.h"

namespace {

// Counted up by -q and read by add_principal and remove_principal, which then skip their success
// lines while errors still go out. As file-scope state it outlives a request, so both entry points
// set it to 0 before reading their options.
int quiet = 0;
#ifdef REGCTL_LOCAL_BUILD
// Set by -norandkey, and makes add_principal read the existing keys instead of asking for new
// ones. regctl_keytab_add clears it at the start, since a value left over from an earlier request
// would switch a later ktadd to reading.
int norandkey = 0;
#endif

// How remove_principal picks entries; highest applies when no kvno word is given. Both highest and
// old compare with the highest kvno in the keytab: the first takes the entries that carry it, the
// second those that do not.
enum class remove_mode { highest, specific, all, old };

void add_usage() {
#ifdef REGCTL_LOCAL_BUILD
    fprintf(stderr, "%s",
            _("Usage: ktadd [-k[eytab] keytab] [-q] [-e keysaltlist] [-norandkey] "
              "[principal | -glob princ-exp] [...]\n"));
#else
    fprintf(stderr, "%s",
            _("Usage: ktadd [-k[eytab] keytab] [-q] [-e keysaltlist] "
              "[principal | -glob princ-exp] [...]\n"));
#endif
}

void rem_usage() {
    fprintf(stderr, "%s",
            _("Usage: ktremove [-k[eytab] keytab] [-q] principal [kvno|\"all\"|\"old\"]\n"));
}

// The result points to a static buffer that the next call overwrites, so print or copy it before
// calling again. An enctype the library cannot name is shown by its number, which leaves the
// caller with printable text either way.
const char *etype_string(riv5_enctype enctype) {
    static char buf[100];
    if (riv5_enctype_to_name(enctype, FALSE, buf, sizeof(buf)) != 0)
        snprintf(buf, sizeof(buf), "etype %d", static_cast<int>(enctype));
    return buf;
}

// Opens the keytab the request names (a plain file name is a writable file keytab), or the
// default one; *keytab_str becomes the name in use, allocated here. 0, or 1 after a report.
int process_keytab(riv5_context my_context, char **keytab_str, riv5_keytab *keytab) {
    riv5_error_code code;
    // name starts as the caller's word and becomes an allocated string in both branches.
    // *keytab_str is written only on success, so after a failure it still holds an argv word or
    // null, which the caller must not free.
    char *name = *keytab_str;
    if (name == nullptr) {
        name = static_cast<char *>(malloc(1024));
        if (name == nullptr) {
            com_err(whoami, ENOMEM, "%s", _("while creating keytab name"));
            return 1;
        }
        code = riv5_kt_default(my_context, keytab);
        if (code != 0) {
            com_err(whoami, code, "%s", _("while opening default keytab"));
            free(name);
            return 1;
        }
        // The size passed here must match the 1024 bytes allocated above. A failure at this step
        // comes after the keytab was opened, so this branch closes it as well as freeing the name.
        code = riv5_kt_get_name(my_context, *keytab, name, 1024);
        if (code != 0) {
            com_err(whoami, code, "%s", _("while getting keytab name"));
            riv5_kt_close(my_context, *keytab);
            free(name);
            return 1;
        }
    } else {
        int n;
        // A colon anywhere in the word is taken as a type prefix: "FILE:/tmp/a" is used as it
        // stands, while "/tmp/a" becomes "WRFILE:/tmp/a". The text is read from *keytab_str
        // because asprintf overwrites name.
        if (strchr(name, ':') != nullptr)
            n = asprintf(&name, "%s", *keytab_str);
        else
            n = asprintf(&name, "WRFILE:%s", *keytab_str);
        if (n < 0) {
            com_err(whoami, ENOMEM, "%s", _("while creating keytab name"));
            return 1;
        }
        code = riv5_kt_resolve(my_context, name, keytab);
        if (code != 0) {
            com_err(whoami, code, _("while resolving keytab %s"), name);
            free(name);
            return 1;
        }
    }
    *keytab_str = name;
    return 0;
}

// A null array is accepted, so add_principal can call this on paths that obtained no keys. Each
// block's contents go before the array, since freeing the array first would lose the pointers to
// them.
void free_keys(riv5_keyblock *keys, int nkeys) {
    for (int i = 0; keys != nullptr && i < nkeys; i++)
        riv5_free_keyblock_contents(context, &keys[i]);
    free(keys);
}

// Sets (or, with -norandkey, reads) the keys of one principal and writes them to the keytab.
void add_principal(void *lhandle, const char *keytab_str, riv5_keytab keytab, riv5_boolean keepold,
                   int n_ks_tuple, riv5_key_salt_tuple *ks_tuple, const char *princ_str) {
    // princ, keys and nkeys start out empty because cleanup releases them even when parsing fails
    // before any of them has been filled.
    riv5_principal princ = nullptr;
    riv5_keyblock *keys = nullptr;
    int nkeys = 0;
    kadm5_principal_ent_rec princ_rec;
    memset(&princ_rec, 0, sizeof(princ_rec));

    // Completed with the -r realm, like the principal arguments of every other request.
    riv5_error_code code = regctl_parse_name(princ_str, &princ);
    if (code != 0) {
        com_err(whoami, code, _("while parsing -add principal name %s"), princ_str);
        goto cleanup;
    }
#ifdef REGCTL_LOCAL_BUILD
    // The branches differ in where the keys come from, but each fills keys and nkeys. The _3 call
    // is needed when old keys are to stay or a key/salt list was given, as the plain call has no
    // parameter for either. In the local build the second test hangs on the else; otherwise it
    // stands alone.
    if (norandkey)
        code = kadm5_get_principal_keys(lhandle, princ, &keys, &nkeys);
    else
#endif
        if (keepold || ks_tuple != nullptr)
        code = kadm5_randkey_principal_3(lhandle, princ, keepold, n_ks_tuple, ks_tuple, &keys,
                                         &nkeys);
    else
        code = kadm5_randkey_principal(lhandle, princ, &keys, &nkeys);
    if (code != 0) {
        if (code == KADM5_UNK_PRINC)
            fprintf(stderr, _("%s: Principal %s does not exist.\n"), whoami, princ_str);
        else
            com_err(whoami, code, _("while changing %s's key"), princ_str);
        goto cleanup;
    }

    // The kvno is read after the key change so that the entries carry the number belonging to the
    // new keys. Read earlier, it would label keys of kvno 4 as kvno 3, for example.
    code = kadm5_get_principal(lhandle, princ, &princ_rec, KADM5_PRINCIPAL_NORMAL_MASK);
    if (code != 0) {
        com_err(whoami, code, "%s", _("while retrieving principal"));
        goto cleanup;
    }
    // Each key gets its own entry, and they share the one kvno in princ_rec. new_entry merely
    // borrows princ and the key's contents, so it is not freed here; cleanup releases both.
    for (int i = 0; i < nkeys; i++) {
        riv5_keytab_entry new_entry;
        memset(&new_entry, 0, sizeof(new_entry));
        new_entry.principal = princ;
        new_entry.timestamp = 0;
        new_entry.key = keys[i];
        new_entry.vno = princ_rec.kvno;
        code = riv5_kt_add_entry(context, keytab, &new_entry);
        // A failed write ends the loop: entries written before it stay in the keytab and the
        // remaining keys are not tried. princ_rec is released in this branch because cleanup does
        // not do it.
        if (code != 0) {
            com_err(whoami, code, "%s", _("while adding key to keytab"));
            kadm5_free_principal_ent(lhandle, &princ_rec);
            goto cleanup;
        }
        if (!quiet)
            printf(_("Entry for principal %s with kvno %d, encryption type %s added to keytab "
                     "%s.\n"),
                   princ_str, static_cast<int>(princ_rec.kvno), etype_string(keys[i].enctype),
                   keytab_str);
    }
    code = kadm5_free_principal_ent(lhandle, &princ_rec);
    if (code != 0)
        com_err(whoami, code, "%s", _("while freeing principal entry"));

cleanup:
    free_keys(keys, nkeys);
    riv5_free_principal(context, princ);
}

// Works in two steps: a lookup that shows a suitable entry exists and yields the kvno to compare
// with, then a scan that deletes what matches the mode. Results are reported as text and nothing
// is returned, so the caller closes the keytab whatever happened here.
void remove_principal(const char *keytab_str, riv5_keytab keytab, const char *princ_str,
                      const char *kvno_str) {
    riv5_principal princ = nullptr;
    riv5_keytab_entry entry;
    riv5_kt_cursor cursor = nullptr;
    riv5_kvno kvno = 0;
    remove_mode mode = remove_mode::highest;
    int did_something = 0;

    riv5_error_code code = regctl_parse_name(princ_str, &princ);
    if (code != 0) {
        com_err(whoami, code, _("while parsing principal name %s"), princ_str);
        return;
    }
    if (kvno_str == nullptr) {
        mode = remove_mode::highest;
    } else if (strcmp(kvno_str, "all") == 0) {
        mode = remove_mode::all;
    } else if (strcmp(kvno_str, "old") == 0) {
        mode = remove_mode::old;
    } else {
        mode = remove_mode::specific;
        kvno = static_cast<riv5_kvno>(atoi(kvno_str));
    }

    memset(&entry, 0, sizeof(entry));
    // A kvno of 0 asks the lookup for the highest one present, and the 0 after it leaves the
    // encryption type open. The specific mode passes its own number, so a kvno that is absent is
    // reported before any scan begins.
    code = riv5_kt_get_entry(context, keytab, princ, mode == remove_mode::specific ? kvno : 0, 0,
                             &entry);
    if (code != 0) {
        if (code == ENOENT) {
            fprintf(stderr, _("%s: Keytab %s does not exist.\n"), whoami, keytab_str);
        } else if (code == RIV5_KT_NOTFOUND) {
            if (mode == remove_mode::specific)
                fprintf(stderr,
                        _("%s: No entry for principal %s with kvno %d exists in keytab %s\n"),
                        whoami, princ_str, static_cast<int>(kvno), keytab_str);
            else
                fprintf(stderr, _("%s: No entry for principal %s exists in keytab %s\n"), whoami,
                        princ_str, keytab_str);
        } else {
            com_err(whoami, code, "%s", _("while retrieving highest kvno from keytab"));
        }
        riv5_free_principal(context, princ);
        return;
    }
    // The number is taken before entry is freed and reused by the scan. With entries of kvno 2, 3
    // and 3 it becomes 3: highest then removes the two with 3, old removes the one with 2, and all
    // removes the three without looking at it.
    if (mode != remove_mode::specific)
        kvno = entry.vno;
    riv5_kt_free_entry(context, &entry);

    code = riv5_kt_start_seq_get(context, keytab, &cursor);
    if (code != 0) {
        com_err(whoami, code, "%s", _("while starting keytab scan"));
        riv5_free_principal(context, princ);
        return;
    }
    // Each successful step fills entry with storage that must be freed on every way out of the
    // loop body. The comparison uses the kvno fixed before the scan; working it out again after
    // each deletion would let the highest mode eat its way down through the older entries.
    while ((code = riv5_kt_next_entry(context, keytab, &entry, &cursor)) == 0) {
        bool match = false;
        if (riv5_principal_compare(context, princ, entry.principal)) {
            switch (mode) {
            case remove_mode::all:
                match = true;
                break;
            case remove_mode::specific:
            case remove_mode::highest:
                match = entry.vno == kvno;
                break;
            case remove_mode::old:
                match = entry.vno != kvno;
                break;
            }
        }
        // Starting over still comes to an end, because each restart follows a removal and leaves
        // one matching entry fewer. Entries that do not match are simply passed over again. entry
        // keeps its own contents after the removal, and the message below needs its kvno.
        if (match) {
            // The entry is removed with the scan closed, then the scan starts again from the
            // beginning.
            code = riv5_kt_end_seq_get(context, keytab, &cursor);
            if (code != 0) {
                com_err(whoami, code, "%s", _("while temporarily ending keytab scan"));
                riv5_kt_free_entry(context, &entry);
                riv5_free_principal(context, princ);
                return;
            }
            code = riv5_kt_remove_entry(context, keytab, &entry);
            // The scan is closed at this point, and it is not open either when the restart below
            // fails. These returns therefore free entry and princ without calling
            // riv5_kt_end_seq_get.
            if (code != 0) {
                com_err(whoami, code, "%s", _("while deleting entry from keytab"));
                riv5_kt_free_entry(context, &entry);
                riv5_free_principal(context, princ);
                return;
            }
            code = riv5_kt_start_seq_get(context, keytab, &cursor);
            if (code != 0) {
                com_err(whoami, code, "%s", _("while restarting keytab scan"));
                riv5_kt_free_entry(context, &entry);
                riv5_free_principal(context, princ);
                return;
            }
            did_something++;
            if (!quiet)
                printf(_("Entry for principal %s with kvno %d removed from keytab %s.\n"),
                       princ_str, static_cast<int>(entry.vno), keytab_str);
        }
        riv5_kt_free_entry(context, &entry);
    }
    // RIV5_KT_END is the normal way out of the loop. Any other code is reported, but control goes
    // on, because the scan is still open and has to be ended.
    if (code != 0 && code != RIV5_KT_END)
        com_err(whoami, code, "%s", _("while scanning keytab"));
    code = riv5_kt_end_seq_get(context, keytab, &cursor);
    if (code != 0) {
        com_err(whoami, code, "%s", _("while ending keytab scan"));
        riv5_free_principal(context, princ);
        return;
    }
    // After a full scan in old mode, no deletion means that the entries found for the principal
    // carry the highest kvno. The other modes have no such message, as the lookup has already
    // found an entry for them to match.
    if (mode == remove_mode::old && did_something == 0)
        fprintf(stderr, _("%s: There is only one entry for principal %s in keytab %s\n"), whoami,
                princ_str, keytab_str);
    riv5_free_principal(context, princ);
}

}  // namespace

// Reads the options, opens one keytab and runs add_principal on each remaining word or -glob
// match. add_principal reports its own errors and returns nothing, so a principal that fails does
// not stop those after it. argv must end with a null pointer, because the second loop tests *argv
// and not argc.
void regctl_keytab_add(int32_t argc, char **argv, int32_t, void *) {
    riv5_keytab keytab = nullptr;
    char *keytab_str = nullptr, *keytab_given = nullptr;
    riv5_key_salt_tuple *ks_tuple = nullptr;
    riv5_int32 n_ks_tuple = 0;
    riv5_error_code retval;

    quiet = 0;
#ifdef REGCTL_LOCAL_BUILD
    norandkey = 0;
#endif
    argc--;
    argv++;
    while (argc) {
        // Comparing two characters accepts -k, -keytab and any other word beginning with -k. A
        // second such option is a usage error, not a silent override of the first.
        if (strncmp(*argv, "-k", 2) == 0) {
            argc--;
            argv++;
            if (!argc || keytab_given != nullptr) {
                add_usage();
                goto cleanup;
            }
            keytab_given = *argv;
        } else if (strcmp(*argv, "-q") == 0) {
            quiet++;
#ifdef REGCTL_LOCAL_BUILD
        } else if (strcmp(*argv, "-norandkey") == 0) {
            norandkey++;
#endif
        } else if (strcmp(*argv, "-e") == 0) {
            argc--;
            if (argc < 1) {
                add_usage();
                goto cleanup;
            }
            argv++;
            // A repeated -e replaces the earlier list. The pointer is set to null before the new
            // text is parsed, so a failed parse does not leave cleanup with memory that is already
            // freed.
            free(ks_tuple);
            ks_tuple = nullptr;
            retval = riv5_string_to_keysalts(*argv, ", \t", ":.-", 0, &ks_tuple, &n_ks_tuple);
            if (retval) {
                com_err("ktadd", retval, _("while parsing keysalts %s"), *argv);
                goto cleanup;
            }
        } else {
            // The first word that is no option ends this loop. -glob lands here too, since it
            // belongs to the principal words and may appear among them more than once.
            break;
        }
        argc--;
        argv++;
    }
    if (argc == 0) {
        add_usage();
        goto cleanup;
    }
#ifdef REGCTL_LOCAL_BUILD
    if (norandkey && ks_tuple != nullptr) {
        fprintf(stderr, "%s", _("cannot specify keysaltlist when not changing key\n"));
        goto cleanup;
    }
#endif
    // process_keytab turns the argv word, or null, into an allocated name. Keeping the word in
    // keytab_given leaves keytab_str as the pointer to free, and it is set to null when the call
    // fails.
    keytab_str = keytab_given;
    if (process_keytab(context, &keytab_str, &keytab)) {
        keytab_str = nullptr;
        goto cleanup;
    }
    while (*argv) {
        if (strcmp(*argv, "-glob") == 0) {
            // A -glob without an expression leaves the loop with break rather than going to
            // cleanup, because the keytab is open by now and is closed after the loop.
            if (*++argv == nullptr) {
                add_usage();
                break;
            }
            char **princs = nullptr;
            int num = 0;
            retval = kadm5_get_principals(handle, *argv, &princs, &num);
            // argv is stepped here because continue skips the increment at the bottom of the loop.
            // Without it the next pass would take the expression itself for a principal name.
            if (retval) {
                com_err(whoami, retval, _("while expanding expression \"%s\"."), *argv);
                argv++;
                continue;
            }
            for (int i = 0; i < num; i++)
                add_principal(handle, keytab_str, keytab, FALSE, n_ks_tuple, ks_tuple, princs[i]);
            kadm5_free_name_list(handle, princs, num);
        } else {
            add_principal(handle, keytab_str, keytab, FALSE, n_ks_tuple, ks_tuple, *argv);
        }
        argv++;
    }
    retval = riv5_kt_close(context, keytab);
    if (retval)
        com_err(whoami, retval, "%s", _("while closing keytab"));
    free(keytab_str);

cleanup:
    free(ks_tuple);
}

// Expects one or two words after the options: the principal and, if given, the kvno word. Early
// errors can return directly because nothing has been allocated yet. The same holds when
// process_keytab fails, as keytab_str then is still an argv word or null; after success it is an
// allocated name, freed at the end.
void regctl_keytab_remove(int32_t argc, char **argv, int32_t, void *) {
    riv5_keytab keytab = nullptr;
    char *keytab_str = nullptr;
    riv5_error_code retval;

    quiet = 0;
    argc--;
    argv++;
    while (argc) {
        if (strncmp(*argv, "-k", 2) == 0) {
            argc--;
            argv++;
            if (!argc || keytab_str != nullptr) {
                rem_usage();
                return;
            }
            keytab_str = *argv;
        } else if (strcmp(*argv, "-q") == 0) {
            quiet++;
        } else {
            break;
        }
        argc--;
        argv++;
    }
    if (argc != 1 && argc != 2) {
        rem_usage();
        return;
    }
    if (process_keytab(context, &keytab_str, &keytab))
        return;
    remove_principal(keytab_str, keytab, argv[0], argc == 2 ? argv[1] : nullptr);
    retval = riv5_kt_close(context, keytab);
    if (retval)
        com_err(whoami, retval, "%s", _("while closing keytab"));
    free(keytab_str);
}
