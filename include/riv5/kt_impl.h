/*
 * riv5/kt_impl.h: for libraries that implement a keytab type (struct _riv5_kt and riv5_kt_ops,
 * which riv5/keytab.h defines).
 */
#ifndef RIV5_KT_IMPL_H
#define RIV5_KT_IMPL_H

#include <riv5/keytab.h>

#endif /* RIV5_KT_IMPL_H */
