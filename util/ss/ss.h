/*
 * ss.h: the command-line request library.
 *
 * An interactive program declares its commands (requests) in static request tables, creates one
 * invocation for them and then either runs a single line (ss_execute_line) or the prompt loop
 * (ss_listen). Request functions report failures with ss_perror/ss_error, which name the program
 * and the running request.
 */
#ifndef RIV5_SS_H
#define RIV5_SS_H

#include <stdint.h>

/* The error-table library's header has no C++ linkage block of its own. */
#ifdef __cplusplus
extern "C" {
#endif
#include <et/com_err.h>
#ifdef __cplusplus
}
#endif

#include <riv5/ss_err.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A request function: (word count, words, invocation index, info pointer). Word 0 is the name as
 * typed; the vector is null-terminated. The words live in the caller's line buffer and are valid
 * only while the function runs. */
typedef void ss_request_fn(int32_t argc, char **argv, int32_t sci_idx, void *info);

/* request_entry.flags: the request runs but the request listing does not show it. */
#define SS_OPT_DONT_LIST 0x1

/* One request. `names` is null-terminated; the first name is the primary one, the rest aliases. */
typedef struct request_entry {
    const char *const *names;
    ss_request_fn *handler;
    const char *help;
    int32_t flags;
} request_entry;

/* A request table: version 2, entries ended by an entry whose `names` is null. */
#define SS_RQT_TBL_V2 2
typedef struct request_table {
    int32_t version;
    const request_entry *entries;
} request_table;

/* invocation.flags */
#define SS_INV_NO_ESCAPES 0x80000000u /* shell escapes ("!") refused */
#define SS_INV_NO_ABBREVS 0x40000000u /* abbreviations disabled (they are never tried) */

/* One interactive use of a set of request tables, owned by the library. */
typedef struct invocation {
    const char *subsystem;            /* prefix of messages and of the prompt (not copied) */
    const char *version;              /* as given at creation (not copied) */
    int32_t argc;                     /* words of the request being run */
    char **argv;
    const char *request_name;         /* primary name of the running request, else null */
    char **info_dirs;                 /* help directories, null-terminated */
    void *info;                       /* handed to every request function */
    char *prompt;                     /* "<subsystem>:  " */
    const request_table **tables;     /* searched in order, null-terminated */
    void *abbrevs;                    /* always null */
    uint32_t flags;                   /* SS_INV_* */
    int32_t abort;                    /* nonzero ends the listen loop */
    int32_t exit_code;                /* the value given to ss_abort_subsystem */
} invocation;

/* Registry of invocations, indexed from 1; slot 0 and the slot after the last one are null. */
extern invocation **_ss_table;
/* The pager program; null until the first listing picks PAGER (or "more"). */
extern char *_ss_pager_name;

/* Invocations (the result is 1 or more; callers test *code_ptr, which is 0 on success). */
int32_t ss_create_invocation(const char *subsystem, const char *version, void *info,
                             const request_table *table, int32_t *code_ptr);
void ss_delete_invocation(int32_t sci_idx);
/* Adds a table at `position` of the search order (past the end: last); removes one again. */
void ss_add_request_table(int32_t sci_idx, const request_table *table, int32_t position,
                          int32_t *code_ptr);
void ss_delete_request_table(int32_t sci_idx, const request_table *table, int32_t *code_ptr);

/* "<subsystem>" or, while a request runs, "<subsystem> (<request>)"; the caller frees it. */
char *ss_name(int32_t sci_idx);
void ss_error(int32_t sci_idx, int32_t code, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void ss_perror(int32_t sci_idx, int32_t code, const char *text);

/* Lines. ss_parse rewrites `line` in place; the caller frees the vector (not the words). */
char **ss_parse(int32_t sci_idx, char *line, int32_t *argc_ptr);
int32_t ss_execute_line(int32_t sci_idx, char *line);
int32_t ss_execute_command(int32_t sci_idx, char **argv);
int32_t really_execute_command(int32_t sci_idx, int32_t argc, char **argv);
int32_t check_request_table(const request_table *table, int32_t argc, char **argv,
                            int32_t sci_idx);

/* The prompt loop: 0 after ss_abort_subsystem (or quit), SS_ERR_EOF at end of input. */
int32_t ss_listen(int32_t sci_idx);
void listen_int_handler(int sig);
void ss_abort_subsystem(int32_t sci_idx, int32_t code);
/* Nonzero when SIGINT arrived while the current request of a listen loop was running. SIGINT does
 * not abandon a running request: it interrupts blocking calls (EINTR) and sets this flag, and the
 * request is expected to finish through its normal clean-up. Cleared before every request. */
int ss_interrupted(void);

/* Request functions for the programs' tables. */
void ss_quit(int32_t argc, char **argv, int32_t sci_idx, void *info);
void ss_list_requests(int32_t argc, char **argv, int32_t sci_idx, void *info);
void ss_help(int32_t argc, char **argv, int32_t sci_idx, void *info);

/* The pager: a pipe into a pager process (or -1), and the pager child's body. */
int ss_pager_create(void);
void ss_page_stdin(void)
#ifdef __GNUC__
    __attribute__((noreturn))
#endif
    ;

/* Help directories of an invocation. */
void ss_add_info_dir(int32_t sci_idx, const char *info_dir, int32_t *code_ptr);
void ss_delete_info_dir(int32_t sci_idx, const char *info_dir, int32_t *code_ptr);

#ifdef __cplusplus
}
#endif

#endif
