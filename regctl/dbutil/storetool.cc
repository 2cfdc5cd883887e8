// storetool: the command frame. Global options anywhere on the line, one command per run,
// the database and master key opened for the commands that need them, and the error count as
// the exit status.
#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include <riv5/kdb_log.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "dbutil_misc.h"
#include "import_err.h"
#include "storetool.h"

// One pass over the command line separates the global options from a single command and its
// arguments. The settings are then completed from the configuration, the database and master key
// are opened if the command's table entry asks for it, and the command runs. The variables below
// are the state shared with the commands, which report failure by raising exit_status. main
// releases that state at the end, so a command that closes the database itself has to clear
// dbactive.
char *progname = nullptr;
riv5_context util_context = nullptr;
kadm5_config_params global_params;
// Null until the first -d or -x, and closed by a null entry afterwards. The array is freed
// separately from the strings it points to.
char **db5util_db_args = nullptr;
// Heap copy of the -P value. It is set back to null once used, so that the cleanup in main does
// not free it twice.
char *mkey_password = nullptr;
int manual_mkey = 0;
// Carries the wanted enctype into open_db_and_mkey and the key itself out of it.
riv5_keyblock master_keyblock;
riv5_principal master_princ = nullptr;
riv5_db_entry *master_entry = nullptr;
riv5_kvno master_kvno = 0;
int dbactive = 0;
// Becomes 1 at the end of open_db_and_mkey, when the key, the key list and the random seed have
// all worked; stash relies on this.
int valid_master_key = 0;
int exit_status = 0;

namespace {

const zov5_cmd cmd_table[] = {
    {"create", zov5_create, 0},
    {"destroy", zov5_destroy, 1},
    {"stash", zov5_stash, 1},
    {"dump", dump_db, 1},
    {"load", load_db, 0},
    {"ark", add_random_key, 1},
    {"add_mkey", zov5_add_mkey, 1},
    {"use_mkey", zov5_use_mkey, 1},
    {"list_mkeys", zov5_list_mkeys, 1},
    {"update_princ_encryption", zov5_update_princ_encryption, 1},
    {"purge_mkeys", zov5_purge_mkeys, 1},
    {nullptr, nullptr, 0},
};

// Entries in db5util_db_args, without the closing null.
size_t db_args_count = 0;

// Wipes and frees a password it takes over. Null is accepted, so main can call it whether or not
// -P was given.
void zap_password(char *pw)
{
    if (pw == nullptr)
        return;
    riv5int_zap(pw, strlen(pw));
    free(pw);
}

}  // namespace

// Ends the process with status 1 and does not return. Callers depend on that: main goes on to use
// cmd right after its check for a missing command.
void usage(void)
{
    fprintf(stderr, "%s",
            _("Usage: storetool [-x db_args]* [-r realm] [-d dbname] [-k mkeytype] [-M mkeyname]\n"
              "\t        [-kv mkeyVNO] [-sf stashfilename] [-m] cmd [cmd_options]\n"
              "\tcreate  [-s]\n"
              "\tdestroy [-f]\n"
              "\tstash   [-f keyfile]\n"
              "\tdump    [-old|-mw|-b6|-b7|-r13|-r18] [-verbose]\n"
              "\t        [-mkey_convert] [-new_mkey_file mkey_file]\n"
              "\t        [-rev] [-recurse] [filename [princs...]]\n"
              "\tload    [-old|-mw|-b6|-b7|-r13|-r18] [-verbose] [-update] filename\n"
              "\tark     [-e etype_list] principal\n"
              "\tadd_mkey [-e etype] [-s]\n"
              "\tuse_mkey kvno [time]\n"
              "\tlist_mkeys\n"));
    fprintf(stderr, "%s",
            _("\tupdate_princ_encryption [-f] [-n] [-v] [princ-pattern]\n"
              "\tpurge_mkeys [-f] [-n] [-v]\n"
              "\nwhere,\n\t[-x db_args]* - any number of database specific arguments.\n"
              "\t\t\tLook at each database documentation for supported arguments\n"));
    exit(1);
}

// Exact match against the table, whose null name ends the search. A null result tells main that
// the word is an argument for the command.
const zov5_cmd *cmd_lookup(const char *name)
{
    for (const zov5_cmd *c = cmd_table; c->name != nullptr; c++) {
        if (strcmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

// Appends a pointer, not a copy, so the text must outlive the list. Returns 1, or 0 when memory
// runs out, in which case the old array is still valid.
int add_db_arg(char *arg)
{
    // Room for the new entry and the closing null: with 1 entry stored, 3 slots are requested and
    // slots 1 and 2 are written.
    auto *grown = static_cast<char **>(
        realloc(db5util_db_args, (db_args_count + 2) * sizeof(char *)));
    if (grown == nullptr)
        return 0;
    db5util_db_args = grown;
    db5util_db_args[db_args_count++] = arg;
    db5util_db_args[db_args_count] = nullptr;
    return 1;
}

// Opens the database, reads the master principal's entry, obtains the master key and its list, and
// seeds the random generator from the key. Returns 0 when the command may run and 1 when it must
// not. A 0 does not prove that there is a key: if the key or the list cannot be read, a warning is
// printed and valid_master_key stays 0.
int open_db_and_mkey(void)
{
    dbactive = 0;
    valid_master_key = 0;

    riv5_error_code retval = riv5_db_open(util_context, db5util_db_args,
                                          RIV5_KDB_OPEN_RW | RIV5_KDB_SRV_TYPE_ADMIN);
    if (retval != 0) {
        com_err(progname, retval, _("while initializing database"));
        exit_status++;
        return 1;
    }

    retval = riv5_db_setup_mkey_name(util_context, global_params.mkey_name, global_params.realm,
                                     nullptr, &master_princ);
    if (retval != 0) {
        com_err(progname, retval, _("while setting up master key name"));
        exit_status++;
        return 1;
    }

    retval = riv5_db_get_principal(util_context, master_princ, 0, &master_entry);
    if (retval != 0) {
        com_err(progname, retval, _("while retrieving master entry"));
        exit_status++;
        riv5_db_fini(util_context);
        return 1;
    }

    master_kvno = (global_params.mask & KADM5_CONFIG_KVNO) ? global_params.kvno : 0;
    // Set before the steps that can still fail, so that the returns below leave closing the
    // database to main.
    dbactive = 1;

    // The update log is mapped whenever the database is open, also when the master key turns
    // out unreadable below: the commands that run anyway (a propagation dump) read its header.
    if (global_params.iprop_enabled) {
        if (ulog_map(util_context, global_params.iprop_logfile, global_params.iprop_ulogsize,
                     FKCOMMAND, db5util_db_args) != 0) {
            fprintf(stderr, _("%s: Could not map log\n"), progname);
            exit_status++;
            return 1;
        }
    }

    if (mkey_password != nullptr) {
        riv5_data scratch = {};
        // The salt is derived from the master principal's name, so the same password gives a
        // different key under another realm or master key name.
        retval = riv5_principal2salt(util_context, master_princ, &scratch);
        if (retval != 0) {
            com_err(progname, retval, _("while calculated master key salt"));
            exit_status++;
            return 1;
        }
        if (master_keyblock.enctype == ENCTYPE_UNKNOWN)
            master_keyblock.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
        if (!riv5_c_valid_enctype(master_keyblock.enctype)) {
            com_err(progname, RIV5_PROG_KEYTYPE_NOSUPP, _("while setting up enctype %d"),
                    master_keyblock.enctype);
            exit_status++;
        }
        riv5_data pwd = {};
        pwd.data = mkey_password;
        pwd.length = static_cast<unsigned int>(strlen(mkey_password));
        retval = riv5_c_string_to_key(util_context, master_keyblock.enctype, &pwd, &scratch,
                                      &master_keyblock);
        // The salt and the password are released before retval is checked, so the error return
        // leaves neither behind.
        riv5_free_data_contents(util_context, &scratch);
        zap_password(mkey_password);
        mkey_password = nullptr;
        if (retval != 0) {
            com_err(progname, retval, _("while transforming master key from password"));
            exit_status++;
            return 1;
        }
    } else {
        // manual_mkey selects the keyboard; otherwise the stash file is read. master_kvno goes in
        // as the wanted version, 0 when none was configured.
        retval = riv5_db_fetch_mkey(util_context, master_princ, master_keyblock.enctype,
                                    manual_mkey, FALSE, global_params.stash_file, &master_kvno,
                                    nullptr, &master_keyblock);
        if (retval != 0) {
            com_err(progname, retval, _("while reading master key"));
            com_err(progname, 0, _("Warning: proceeding without master key"));
            exit_status++;
            // Lets the command run without a key. stash, for one, then fetches the key itself.
            return 0;
        }
    }

    // Needs the key just obtained, so it comes after both branches.
    retval = riv5_db_fetch_mkey_list(util_context, master_princ, &master_keyblock);
    if (retval != 0) {
        com_err(progname, retval, _("while getting master key list"));
        com_err(progname, 0, _("Warning: proceeding without master key list"));
        exit_status++;
        return 0;
    }

    // Borrows the bytes of the master key, so there is nothing of its own to free.
    riv5_data seed = {};
    seed.length = master_keyblock.length;
    seed.data = reinterpret_cast<char *>(master_keyblock.contents);
    retval = riv5_c_random_seed(util_context, &seed);
    if (retval != 0) {
        com_err(progname, retval, _("while seeding random number generator"));
        exit_status++;
        riv5_free_keyblock_contents(util_context, &master_keyblock);
        return 1;
    }

    valid_master_key = 1;
    dbactive = 1;
    return 0;
}

int main(int argc, char *argv[])
{
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    set_com_err_hook(extended_com_err_fn);
    initialize_imp_error_table();

    progname = argv[0] != nullptr ? strrchr(argv[0], '/') : nullptr;
    progname = progname != nullptr ? progname + 1 : (argv[0] != nullptr ? argv[0] : (char *)"storetool");

    riv5_error_code retval = kadm5_init_riv5_context(&util_context);
    if (retval != 0) {
        com_err(progname, retval, _("while initializing Kerberos code"));
        exit(1);
    }
    extended_com_err_set_context(util_context);

    auto **cmd_argv = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (cmd_argv == nullptr) {
        com_err(progname, ENOMEM, _("while creating sub-command arguments"));
        exit(1);
    }
    int cmd_argc = 1;
    const zov5_cmd *cmd = nullptr;
    char *dbname_arg = nullptr;
    std::vector<char *> dbname_args;

    for (int i = 1; i < argc; i++) {
        char *a = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(a, "-P") == 0 && has_value) {
            zap_password(mkey_password);
            mkey_password = zov5_take_arg_secret(argv[++i]);
            if (mkey_password == nullptr) {
                com_err(progname, ENOMEM, _("while parsing command arguments"));
                exit(1);
            }
            manual_mkey = 1;
        } else if (strcmp(a, "-d") == 0 && has_value) {
            global_params.dbname = argv[++i];
            global_params.mask |= KADM5_CONFIG_DBNAME;
            // Each "dbname=" text stays in the argument list until the end of the run.
            if (asprintf(&dbname_arg, "dbname=%s", global_params.dbname) < 0) {
                com_err(progname, ENOMEM, _("while parsing command arguments"));
                exit(1);
            }
            dbname_args.push_back(dbname_arg);
            if (!add_db_arg(dbname_arg)) {
                com_err(progname, ENOMEM, _("while parsing command arguments\n"));
                exit(1);
            }
        } else if (strcmp(a, "-x") == 0 && has_value) {
            if (!add_db_arg(argv[++i])) {
                com_err(progname, ENOMEM, _("while parsing command arguments\n"));
                exit(1);
            }
        } else if (strcmp(a, "-r") == 0 && has_value) {
            global_params.realm = argv[++i];
            global_params.mask |= KADM5_CONFIG_REALM;
            retval = riv5_set_default_realm(util_context, global_params.realm);
            if (retval != 0) {
                com_err(progname, retval, _("while setting default realm name"));
                exit(1);
            }
        } else if (strcmp(a, "-k") == 0 && has_value) {
            const char *name = argv[++i];
            if (riv5_string_to_enctype(name, &global_params.enctype) != 0) {
                com_err(progname, EINVAL, _(": %s is an invalid enctype"), name);
                exit(1);
            }
            global_params.mask |= KADM5_CONFIG_ENCTYPE;
        } else if (strcmp(a, "-kv") == 0 && has_value) {
            const char *text = argv[++i];
            unsigned long v = isdigit(static_cast<unsigned char>(text[0]))
                                  ? strtoul(text, nullptr, 10)
                                  : 0;
            if (v == 0 || v > 0xffffffffUL) {
                com_err(progname, EINVAL, _(": %s is an invalid mkeyVNO"), text);
                exit(1);
            }
            global_params.kvno = static_cast<riv5_kvno>(v);
            global_params.mask |= KADM5_CONFIG_KVNO;
        } else if (strcmp(a, "-M") == 0 && has_value) {
            global_params.mkey_name = argv[++i];
            global_params.mask |= KADM5_CONFIG_MKEY_NAME;
        } else if (strcmp(a, "-sf") == 0 && has_value) {
            global_params.stash_file = argv[++i];
            global_params.mask |= KADM5_CONFIG_STASH_FILE;
        } else if (strcmp(a, "-m") == 0) {
            manual_mkey = 1;
            global_params.mkey_from_kbd = 1;
            global_params.mask |= KADM5_CONFIG_MKEY_FROM_KBD;
        } else if (strcmp(a, "-P") == 0 || strcmp(a, "-d") == 0 || strcmp(a, "-x") == 0 ||
                   strcmp(a, "-r") == 0 || strcmp(a, "-k") == 0 || strcmp(a, "-kv") == 0 ||
                   strcmp(a, "-M") == 0 || strcmp(a, "-sf") == 0) {
            usage();  // an option without its value
        } else if (cmd_lookup(a) != nullptr) {
            if (cmd_argv[0] != nullptr)
                usage();
            cmd_argv[0] = a;
            cmd = cmd_lookup(a);
        } else {
            cmd_argv[cmd_argc++] = a;
        }
    }

    if (cmd_argv[0] == nullptr)
        usage();

    if (!(global_params.mask & KADM5_CONFIG_REALM)) {
        char *realm = nullptr;
        retval = riv5_get_default_realm(util_context, &realm);
        if (retval == 0) {
            retval = riv5_set_default_realm(util_context, realm);
            riv5_free_default_realm(util_context, realm);
        }
        if (retval != 0) {
            com_err(progname, retval, _("while getting default realm"));
            exit(1);
        }
    }

    retval = kadm5_get_config_params(util_context, 1, &global_params, &global_params);
    if (retval != 0) {
        com_err(progname, retval, _("while retreiving configuration parameters"));
        exit(1);
    }

    umask(077);

    master_keyblock.enctype = global_params.enctype;
    if (master_keyblock.enctype != ENCTYPE_UNKNOWN &&
        !riv5_c_valid_enctype(master_keyblock.enctype)) {
        com_err(progname, RIV5_PROG_KEYTYPE_NOSUPP, _("while setting up enctype %d"),
                master_keyblock.enctype);
        exit_status++;
    }

    if (!cmd->opendb || open_db_and_mkey() == 0) {
        ulog_set_role(util_context,
                      global_params.iprop_enabled ? IPROP_MASTER : IPROP_NULL_ROLE);
        cmd->func(cmd_argc, cmd_argv);
    }

    if (dbactive)
        riv5_db_fini(util_context);
    riv5_free_keyblock_contents(util_context, &master_keyblock);
    riv5_db_free_principal(util_context, master_entry);
    riv5_free_principal(util_context, master_princ);
    zap_password(mkey_password);
    for (char *a : dbname_args)
        free(a);
    free(db5util_db_args);
    free(cmd_argv);
    kadm5_free_config_params(util_context, &global_params);
    extended_com_err_set_context(nullptr);
    riv5_free_context(util_context);
    return exit_status;
}
