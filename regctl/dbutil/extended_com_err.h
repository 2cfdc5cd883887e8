/*
 * The error-reporting hook of the database utility, shared with the administration
 * command-line client: "whoami: <message of code> <text>\n" on standard error, or
 * "whoami: <text>\n" when the code is 0.
 */
#ifndef RIV5_DBUTIL_EXTENDED_COM_ERR_H
#define RIV5_DBUTIL_EXTENDED_COM_ERR_H

#include <stdarg.h>

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The context whose error messages the hook prints (the program's own context); until one is
 * set, messages come from the error-table library alone. */
void extended_com_err_set_context(riv5_context ctx);

/* The hook itself, installed with set_com_err_hook. A null whoami leaves out the name and its
 * ": ". */
void extended_com_err_fn(const char *whoami, long code, const char *fmt, va_list args);

#ifdef __cplusplus
}
#endif

#endif
