/*
 * dirstoretool: the directory realm utility. State shared by the command frame and the
 * commands.
 */
#ifndef RIV5_DIRSTORETOOL_H
#define RIV5_DIRSTORETOOL_H

#include <stdint.h>

#include <memory>
#include <string>

#include <riv5.h>
#include <riv5/kadm5_admin.h>
#include <riv5/kdb.h>
#include <riv5/kdb_err.h>
#include <riv5/kdb_ldap.h>

extern "C" {
#include <et/com_err.h>
}

#include "extended_com_err.h"

struct command_entry {
    const char *name;
    void (*func)(int argc, char **argv);
    int opendb;
};

extern char *progname;
extern riv5_context util_context;
extern kadm5_config_params global_params;
extern char *mkey_password;
extern int exit_status;

void usage(void);
void db_usage(int cmd);
const command_entry *cmd_lookup(const char *name);

// The server context held by the library handle of util_context, or null.
riv5_ldap_context *ldap_context(void);

// Ticket-policy option at argv[*i] (moves *i onto a value); the mask bits it set, or 0.
int get_ticket_policy(riv5_ldap_realm_params *rparams, int *i, char *argv[], int argc);
// The flag word's bit and whether "+" sets it; false when the rest is no flag name.
bool ticket_flag(const char *word_after_sign, riv5_flags *bit, bool *plus_sets);
// A duration given as a date text: get_date(text) - now; false for a bad or negative value.
bool duration_of(const char *text, int64_t now, int *out);
// A search scope word: "one", "sub" (any case) or the decimal 1 or 2; 0 when bad.
int parse_scope(const char *text);
riv5_error_code riv5_parse_list(char *buffer, const char *delimiter, char **list);
void riv5_free_list_entries(char **list);
// Reads at most 4 characters of a line; true when the answer is exactly "yes\n".
int read_confirmation(bool *eof);
// The flag names of attrs, each followed by a blank, in the printing order.
void print_flag_names(riv5_flags attrs);

void zov5_ldap_create(int argc, char **argv);
void zov5_ldap_modify(int argc, char **argv);
void zov5_ldap_view(int argc, char **argv);
void zov5_ldap_destroy(int argc, char **argv);
void zov5_ldap_list(int argc, char **argv);
void zov5_ldap_stash_service_password(int argc, char **argv);
void zov5_ldap_create_policy(int argc, char **argv);
void zov5_ldap_modify_policy(int argc, char **argv);
void zov5_ldap_view_policy(int argc, char **argv);
void zov5_ldap_destroy_policy(int argc, char **argv);
void zov5_ldap_list_policies(int argc, char **argv);

#endif
