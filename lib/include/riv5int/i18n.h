/*
 * riv5int/i18n.h: message catalogue marks. Every project text goes through the "vpo-riv5"
 * domain, whatever the program's own text domain is.
 */
#ifndef RIV5INT_I18N_H
#define RIV5INT_I18N_H

#include <libintl.h>

#ifndef RIV5_TEXT_DOMAIN
#define RIV5_TEXT_DOMAIN "vpo-riv5"
#endif

#ifndef _
#define _(s) dgettext(RIV5_TEXT_DOMAIN, s)
#endif
#ifndef N_
#define N_(s) s
#endif

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Binds the text domain to its catalogue directory, once per process. */
void riv5int_i18n_init(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_I18N_H */
