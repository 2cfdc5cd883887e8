/*
 * storetool: the realm database utility. State shared by the command frame and the commands.
 */
#ifndef RIV5_STORETOOL_H
#define RIV5_STORETOOL_H

#include <riv5.h>
#include <riv5/kadm5_admin.h>
#include <riv5/kdb.h>

extern "C" {
#include <et/com_err.h>
}

#include "extended_com_err.h"

/* One row of the command table: the command word, its handler and whether the database and
 * master key must be opened before the handler runs. */
struct zov5_cmd {
    const char *name;
    void (*func)(int argc, char **argv);
    int opendb;
};

extern char *progname;
extern riv5_context util_context;
extern kadm5_config_params global_params;
extern char **db5util_db_args;
extern char *mkey_password;
extern int manual_mkey;
extern riv5_keyblock master_keyblock;
extern riv5_principal master_princ;
extern riv5_db_entry *master_entry;
extern riv5_kvno master_kvno;
extern int dbactive;
extern int valid_master_key;
extern int exit_status;

[[noreturn]] void usage(void);
const zov5_cmd *cmd_lookup(const char *name);
int add_db_arg(char *arg);
int open_db_and_mkey(void);

/* Commands. */
void zov5_create(int argc, char **argv);
void zov5_destroy(int argc, char **argv);
void zov5_stash(int argc, char **argv);
void add_random_key(int argc, char **argv);
void dump_db(int argc, char **argv);
void load_db(int argc, char **argv);
void zov5_add_mkey(int argc, char **argv);
void zov5_use_mkey(int argc, char **argv);
void zov5_list_mkeys(int argc, char **argv);
void zov5_update_princ_encryption(int argc, char **argv);
void zov5_purge_mkeys(int argc, char **argv);

/* The administration service principals (also run by a full load of the older dump versions). */
int kadm5_create(kadm5_config_params *params);
int kadm5_create_magic_princs(kadm5_config_params *params, riv5_context context);

#endif
