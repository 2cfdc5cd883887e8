// keytabedit: an interactive editor of keytab entries held in memory.
#include "keytabedit.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <riv5int/i18n.h>

#include "ss.h"

namespace {

// Runs a prompt loop whose commands edit one list of keytab entries in memory. main creates the
// library context, hands the command table to the ss library and stays in ss_listen, which calls
// the handler for the typed word with that command's own arguments. The handlers check these
// arguments, pass kcontext and ktlist to the list operations and report errors with a message, so
// a failed command returns to the prompt. Both globals live from one command to the next, and
// nothing reaches a keytab file until write_kt runs.
riv5_context kcontext = nullptr;
// Head of the list that the commands share; null means an empty list.
kt_list ktlist = nullptr;

void keytabedit_clear_list(int32_t argc, char **argv, int32_t, void *) {
    if (argc != 1) {
        fprintf(stderr, _("%s: invalid arguments\n"), argv[0]);
        return;
    }
    riv5_error_code ret = keytabedit_free_kt_list(kcontext, ktlist);
    if (ret)
        com_err(argv[0], ret, "%s", _("while freeing ktlist"));
    ktlist = nullptr;
}

// The entries go after those already in the list, so reading several keytabs in turn merges them.
// Nothing looks for duplicates: reading one file twice lists its entries twice.
void keytabedit_read_v5(int32_t argc, char **argv, int32_t, void *) {
    if (argc != 2) {
        fprintf(stderr, _("%s: must specify keytab to read\n"), argv[0]);
        return;
    }
    riv5_error_code ret = keytabedit_read_keytab(kcontext, argv[1], &ktlist);
    if (ret)
        com_err(argv[0], ret, _("while reading keytab \"%s\""), argv[1]);
}

void keytabedit_read_v4(int32_t argc, char **argv, int32_t, void *) {
    if (argc != 2) {
        fprintf(stderr, _("%s: must specify the srvtab to read\n"), argv[0]);
        return;
    }
    riv5_error_code ret = keytabedit_read_srvtab(kcontext, argv[1], &ktlist);
    if (ret)
        com_err(argv[0], ret, _("while reading srvtab \"%s\""), argv[1]);
}

// The list is passed by value and stays as it is, so it can be edited further or written again
// under another name.
void keytabedit_write_v5(int32_t argc, char **argv, int32_t, void *) {
    if (argc != 2) {
        fprintf(stderr, _("%s: must specify keytab to write\n"), argv[0]);
        return;
    }
    riv5_error_code ret = keytabedit_write_keytab(kcontext, ktlist, argv[1]);
    if (ret)
        com_err(argv[0], ret, _("while writing keytab \"%s\""), argv[1]);
}

void keytabedit_write_v4(int32_t, char **argv, int32_t, void *) {
    fprintf(stderr, _("%s: writing srvtabs is no longer supported\n"), argv[0]);
}

// Collects the switches in whatever order they come and judges them together after the loop.
// Unknown words are not reported one by one; they show up as a wrong argument count or a missing
// value.
void keytabedit_add_entry(int32_t argc, char **argv, int32_t, void *) {
    char *princ = nullptr, *enctype = nullptr;
    riv5_kvno kvno = 0;
    int use_pass = 0, use_key = 0;
    for (int32_t i = 1; i < argc; i++) {
        // A switch that takes a value matches only when another word follows, so argv is not read
        // past its end.
        if (strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            princ = argv[++i];
        } else if (strcmp(argv[i], "-k") == 0 && i + 1 < argc) {
            // Text that does not start with a number gives 0, which the check below refuses along
            // with a missing -k.
            kvno = static_cast<riv5_kvno>(strtoul(argv[++i], nullptr, 10));
        } else if (strcmp(argv[i], "-e") == 0 && i + 1 < argc) {
            enctype = argv[++i];
        } else if (strcmp(argv[i], "-password") == 0) {
            use_pass++;
        } else if (strcmp(argv[i], "-key") == 0) {
            use_key++;
        }
    }
    // A full command has exactly eight words: the command itself, -key or -password, and three
    // switches with a value each. For example, "addent -key -p host -k 3 -e name" passes, while
    // giving both -key and -password makes the sum 2 and fails.
    if (argc != 8 || princ == nullptr || kvno == 0 || enctype == nullptr || use_pass + use_key != 1) {
        fprintf(stderr, _("usage: %s (-key | -password) -p principal -k kvno -e enctype\n"), argv[0]);
        return;
    }
    // use_pass alone carries the choice: nonzero asks for a password, and zero means that -key was
    // given.
    riv5_error_code ret = keytabedit_add(kcontext, &ktlist, princ, kvno, enctype, use_pass);
    if (ret)
        com_err(argv[0], ret, "%s", _("while adding new entry"));
}

void keytabedit_delete_entry(int32_t argc, char **argv, int32_t, void *) {
    if (argc != 2) {
        fprintf(stderr, _("%s: must specify entry to delete\n"), argv[0]);
        return;
    }
    // A word that is not a number becomes 0, which keytabedit_delete refuses with EINVAL because
    // slots start at 1.
    int slot = atoi(argv[1]);
    riv5_error_code ret = keytabedit_delete(kcontext, &ktlist, slot);
    if (ret)
        com_err(argv[0], ret, _("while deleting entry %d"), slot);
}

// Prints one row for each entry, with the optional columns chosen by the switches. An unknown
// switch stops the command before the heading is printed, and an empty list prints the heading
// alone.
void keytabedit_list(int32_t argc, char **argv, int32_t, void *) {
    bool show_time = false, show_keys = false, show_enctype = false;
    for (int32_t i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-t") == 0) {
            show_time = true;
        } else if (strcmp(argv[i], "-k") == 0) {
            show_keys = true;
        } else if (strcmp(argv[i], "-e") == 0) {
            show_enctype = true;
        } else {
            fprintf(stderr, _("%s: usage: %s [-t] [-k] [-e]\n"), argv[0], argv[0]);
            return;
        }
    }
    if (show_time) {
        printf("slot KVNO Timestamp         Principal\n");
        printf("---- ---- ----------------- ---------------------------------------------------\n");
    } else {
        printf("slot KVNO Principal\n");
        printf("---- ---- ---------------------------------------------------------------------\n");
    }
    // Slots are counted from 1 in list order, the same numbering that keytabedit_delete uses. They
    // are positions and not stored numbers, so after a deletion the later entries move down by
    // one.
    int slot = 1;
    for (kt_list p = ktlist; p != nullptr; p = p->next, slot++) {
        char *name = nullptr;
        riv5_error_code ret = riv5_unparse_name(kcontext, p->entry->principal, &name);
        if (ret) {
            com_err(argv[0], ret, "%s", _("while unparsing principal name"));
            return;
        }
        printf("%4d %4d ", slot, static_cast<int>(p->entry->vno));
        if (show_time) {
            // Room for 17 characters and the terminator, matching the 17 dashes under Timestamp in
            // the heading.
            char fmtbuf[18];
            char fill = ' ';
            if (riv5_timestamp_to_sfstring(p->entry->timestamp, fmtbuf, sizeof(fmtbuf), &fill) == 0)
                printf("%s ", fmtbuf);
        }
        printf("%40s", name);
        // The name was allocated by the library for this row and is released before the steps
        // below that can return early.
        riv5_free_unparsed_name(kcontext, name);
        if (show_enctype) {
            char buf[256];
            ret = riv5_enctype_to_name(p->entry->key.enctype, FALSE, buf, sizeof(buf));
            if (ret) {
                com_err(argv[0], ret, "%s", _("While converting enctype to string"));
                return;
            }
            printf(" (%s) ", buf);
        }
        if (show_keys) {
            printf(" (0x");
            // Each key byte is printed as two digits, so the bytes 0x0a and 0xff appear as 0aff
            // and leading zeros are kept.
            for (unsigned int i = 0; i < p->entry->key.length; i++)
                printf("%02x", p->entry->key.contents[i]);
            printf(")");
        }
        printf("\n");
    }
}

// Each array holds the words that start one command, with a null pointer marking its end.
const char *const n_clear[] = {"clear_list", "clear", nullptr};
const char *const n_rkt[] = {"read_kt", "rkt", nullptr};
const char *const n_rst[] = {"read_st", "rst", nullptr};
const char *const n_wkt[] = {"write_kt", "wkt", nullptr};
const char *const n_wst[] = {"write_st", "wst", nullptr};
const char *const n_add[] = {"add_entry", "addent", nullptr};
const char *const n_del[] = {"delete_entry", "delent", nullptr};
const char *const n_list[] = {"list", "l", nullptr};
const char *const n_lr[] = {"list_requests", "lr", "?", nullptr};
const char *const n_quit[] = {"quit", "exit", "q", nullptr};

// Ties each set of command words to its handler and help text. The row of null pointers ends the
// table and must stay last, since the table carries no count.
const request_entry keytabedit_entries[] = {
    {n_clear, keytabedit_clear_list, "Clear the current keylist.", 0},
    {n_rkt, keytabedit_read_v5, "Read a riv5 keytab into the current keylist.", 0},
    {n_rst, keytabedit_read_v4, "Read a krb4 srvtab into the current keylist.", 0},
    {n_wkt, keytabedit_write_v5, "Write the current keylist to a riv5 keytab.", 0},
    {n_wst, keytabedit_write_v4, "Write the current keylist to a krb4 srvtab.", 0},
    {n_add, keytabedit_add_entry, "Add an entry to the current keylist.", 0},
    {n_del, keytabedit_delete_entry, "Delete an entry from the current keylist.", 0},
    {n_list, keytabedit_list, "List the current keylist.", 0},
    {n_lr, ss_list_requests, "List available requests.", 0},
    {n_quit, ss_quit, "Exit program.", 0},
    {nullptr, nullptr, nullptr, 0},
};

const request_table keytabedit_cmds = {SS_RQT_TBL_V2, keytabedit_entries};

}  // namespace

int main(int argc, char **argv) {
    (void)argc;
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    // The context has to exist before the prompt starts, because the handlers pass kcontext to the
    // library.
    riv5_error_code ret = riv5_init_context(&kcontext);
    if (ret) {
        com_err(argv[0], ret, "%s", _("while initializing riv5"));
        exit(1);
    }
    int32_t code = 0;
    int32_t sci_idx = ss_create_invocation("keytabedit", "5.0", nullptr, &keytabedit_cmds, &code);
    if (code) {
        com_err(argv[0], code, "%s", _("creating invocation"));
        exit(1);
    }
    // Returns once the user leaves the prompt, for example through ss_quit; the handlers run
    // inside this call.
    ss_listen(sci_idx);
    // The list is freed before the context, since freeing its entries still needs kcontext.
    // Entries that were not written out are lost here.
    keytabedit_free_kt_list(kcontext, ktlist);
    ktlist = nullptr;
    riv5_free_context(kcontext);
    return 0;
}
