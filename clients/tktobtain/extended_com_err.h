/*
 * extended_com_err.h: the error-reporting hook shared by tktobtain, tktprobe and dirstoretool.
 *
 * The hook prints "<program>: <message of the code> <formatted text>\n" on standard error. The
 * message is looked up with the library context held in the variable named by
 * extended_com_err_set_context, read at the time of each report, so that a program which swaps
 * its context keeps getting the extended messages of the current one. Code 0 has no special case.
 */
#ifndef CLIENTS_EXTENDED_COM_ERR_H
#define CLIENTS_EXTENDED_COM_ERR_H

#include <stdarg.h>

#include <riv5.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Names the variable that holds the context used for messages (null: no context). */
void extended_com_err_set_context(riv5_context *where);

/* The hook itself, in the form the error-table library's set_com_err_hook takes. */
void extended_com_err_fn(const char *myprog, long code, const char *fmt, va_list args);

#ifdef __cplusplus
}
#endif

#endif /* CLIENTS_EXTENDED_COM_ERR_H */
