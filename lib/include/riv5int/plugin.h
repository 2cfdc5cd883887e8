/*
 * riv5int/plugin.h: the module plug-in framework (interface numbers, registration, loading).
 */
#ifndef RIV5INT_PLUGIN_H
#define RIV5INT_PLUGIN_H

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* An interface-specific table the module fills. */
struct riv5_plugin_vtable_st;
typedef struct riv5_plugin_vtable_st *riv5_plugin_vtable;

/* The init-vtable function of a module; an unknown major version gives
 * RIV5_PLUGIN_VER_NOTSUPP. */
typedef riv5_error_code (*riv5_plugin_initvt_fn)(riv5_context context, int maj_ver,
                                                 int min_ver, riv5_plugin_vtable vtable);

#define RIV5INT_PLUGIN_INTERFACE_KDCPREAUTH 3

riv5_error_code k5_plugin_register(riv5_context ctx, int interface_id, const char *modname,
                                   riv5_plugin_initvt_fn fn);
riv5_error_code k5_plugin_register_dyn(riv5_context ctx, int interface_id, const char *modname,
                                       const char *modsubdir);
riv5_error_code k5_plugin_load_all(riv5_context ctx, int interface_id,
                                   riv5_plugin_initvt_fn **modules);
riv5_error_code k5_plugin_load(riv5_context ctx, int interface_id, const char *modname,
                               riv5_plugin_initvt_fn *fn);
void k5_plugin_free_modules(riv5_context ctx, riv5_plugin_initvt_fn *modules);

/* Releases the registry and closes every module handle (called by riv5_free_context). */
void riv5int_plugin_free_registry(riv5_context ctx);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_PLUGIN_H */
