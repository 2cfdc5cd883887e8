/*
 * riv5.h: the protocol library's umbrella header.
 */
#ifndef RIV5_H
#define RIV5_H

#include <riv5/types.h>
#include <riv5/riv5_err.h>
#include <riv5/rv5m_err.h>
#include <riv5/riv5pl_err.h>
#include <riv5/prof_err.h>
#include <riv5/profile.h>
#include <riv5/core.h>
#include <riv5/proto_errors.h>

#if defined(__has_include)
#if __has_include(<riv5/crypto.h>)
#include <riv5/crypto.h>
#endif
#if __has_include(<riv5/codec.h>)
#include <riv5/codec.h>
#endif
#if __has_include(<riv5/ccache.h>)
#include <riv5/ccache.h>
#include <riv5/keytab.h>
#include <riv5/rcache.h>
#include <riv5/ap.h>
#include <riv5/client.h>
#include <riv5/authdata.h>
#endif
#if __has_include(<riv5/rvas_err.h>)
#include <riv5/rvas_err.h>
#endif
#endif

#endif /* RIV5_H */
