/*
 * regctl: the administration command-line client. One source serves both builds: regctl.local
 * (REGCTL_LOCAL_BUILD defined) works on the local realm database through the server-side
 * administration library; regctl reaches the administration server over the network through the
 * client library. Only the keytab requests differ between them.
 */
#ifndef RIV5_REGCTL_H
#define RIV5_REGCTL_H

#include <stdint.h>

#include <riv5.h>
#include <riv5/kadm5_admin.h>

#include "ss.h"

/* Program globals, one of each per process. */
extern char *whoami;            /* last component of the program path */
extern char *def_realm;         /* -r, else the library's default realm */
extern char *ccache_name;       /* -c, else null */
extern riv5_context context;    /* made by the administration library's context initialiser */
extern void *handle;            /* administration server handle */
extern int32_t locked;          /* 1 while this program holds the exclusive database lock */
extern int32_t exit_status;

/* Start-up: options, principal and credentials, the administration interface. Returns the -q
 * query (owned by the caller, who zeroes and frees it) or null; exits on every failure. */
char *regctl_startup(int argc, char *argv[]);
/* Releases the lock when still held, the handle, the logging facility and the context: 0, or 1
 * when the lock cannot be released. */
int quit(void);
/* Completes a name with def_realm when it has no unescaped realm separator, and parses it. */
riv5_error_code regctl_parse_name(const char *name, riv5_principal *principal);

/* Asks a yes/no question on standard output and reads the answer from standard input without
 * reading past its line; true only for exactly "yes". */
bool regctl_confirm(const char *question);

/* Principal requests and helpers shared between them. */
riv5_error_code randkey_princ(riv5_principal princ, riv5_boolean keepold, int n_ks,
                              riv5_key_salt_tuple *ks);

/* Request functions of regctl_cmds. */
void regctl_addprinc(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_delprinc(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_modprinc(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_renameprinc(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_cpw(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_getprinc(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_getprincs(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_addpol(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_modpol(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_delpol(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_getpol(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_getpols(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_getprivs(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_keytab_add(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_keytab_remove(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_lock(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_unlock(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_purgekeys(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_getstrings(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_setstring(int32_t argc, char **argv, int32_t sci_idx, void *info);
void regctl_delstring(int32_t argc, char **argv, int32_t sci_idx, void *info);

extern const request_table regctl_cmds;

#endif
