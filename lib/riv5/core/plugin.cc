// The module plug-in framework: built-in and dynamic modules registered per interface, loaded
// in registration order. Module handles stay open until the context is freed.
#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "core_int.h"
#include "riv5int/plugin.h"

using namespace riv5core;

// Keeps a per-context list of plug-in modules and returns their init-vtable functions on request.
// Registration only records a module; a dynamic one is opened by open_module when k5_plugin_load
// or k5_plugin_load_all first reaches it, and the outcome is remembered in its entry. Function
// pointers handed out for dynamic modules point into the opened libraries, so they are valid only
// until riv5int_plugin_free_registry closes them.
struct riv5int_plugin_registry {
    struct Module {
        int interface_id;
        std::string name;
        riv5_plugin_initvt_fn fn = nullptr;  // built-in, or found at load
        std::string path;                    // dynamic modules
        bool dynamic = false;
        // Set at the first attempt, whether or not it succeeds, so a module that fails to load
        // isn't tried again for this context.
        bool tried = false;
        void *handle = nullptr;
    };
    std::vector<Module> modules;
};

namespace {

const char *interface_name(int id)
{
    switch (id) {
    case RIV5INT_PLUGIN_INTERFACE_KDCPREAUTH:
        return "kdcpreauth";
    // An interface without a name here can still take built-in modules, but its dynamic ones are
    // left without a function, because the symbol name can't be formed.
    default:
        return nullptr;
    }
}

// Created at the first registration. The load functions don't call this and treat a null registry
// as an empty one.
riv5int_plugin_registry *registry(riv5_context ctx)
{
    if (ctx->plugins == nullptr)
        ctx->plugins = new riv5int_plugin_registry();
    return ctx->plugins;
}

// The same name may appear under different interfaces; the pair of interface and name is what must
// be unique.
bool registered(riv5int_plugin_registry *r, int id, std::string_view name)
{
    for (const auto &m : r->modules)
        if (m.interface_id == id && m.name == name)
            return true;
    return false;
}

// Opens a dynamic module once and looks up its init-vtable function.
void open_module(riv5int_plugin_registry::Module &m)
{
    if (!m.dynamic || m.tried)
        return;
    m.tried = true;
    const char *iname = interface_name(m.interface_id);
    if (iname == nullptr)
        return;
    // RTLD_NOW makes unresolved functions fail at this point rather than in the middle of a later
    // call, and RTLD_LOCAL keeps the module's symbols from serving libraries loaded afterwards.
    void *h = dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr)
        return;
    // A module "foo" for the kdcpreauth interface must export "kdcpreauth_foo_initvt".
    std::string sym = std::string(iname) + "_" + m.name + "_initvt";
    void *f = dlsym(h, sym.c_str());
    if (f == nullptr) {
        dlclose(h);
        return;
    }
    m.handle = h;
    m.fn = reinterpret_cast<riv5_plugin_initvt_fn>(f);
}

// Registers a module of the interface once (a name already registered is left as it is); fill
// sets what the kind of registration adds.
template <typename Fill>
riv5_error_code add_module(riv5_context ctx, int interface_id, const char *modname, Fill &&fill)
{
    return guard([&]() -> riv5_error_code {
        riv5int_plugin_registry *r = registry(ctx);
        if (registered(r, interface_id, modname))
            return 0;
        riv5int_plugin_registry::Module m;
        m.interface_id = interface_id;
        m.name = modname;
        fill(m);
        r->modules.push_back(std::move(m));
        return 0;
    });
}

}  // namespace

extern "C" {

riv5_error_code k5_plugin_register(riv5_context ctx, int interface_id, const char *modname,
                                   riv5_plugin_initvt_fn fn)
{
    if (ctx == nullptr || modname == nullptr || fn == nullptr)
        return EINVAL;
    return add_module(ctx, interface_id, modname,
                      [&](riv5int_plugin_registry::Module &m) { m.fn = fn; });
}

riv5_error_code k5_plugin_register_dyn(riv5_context ctx, int interface_id, const char *modname,
                                       const char *modsubdir)
{
    if (ctx == nullptr || modname == nullptr || modsubdir == nullptr)
        return EINVAL;
    return add_module(ctx, interface_id, modname, [&](riv5int_plugin_registry::Module &m) {
        m.dynamic = true;
        const char *base = ctx->plugin_base_dir != nullptr ? ctx->plugin_base_dir : RIV5_PLUGIN_BASE_DIR;
        m.path = std::string(base) + "/" + modsubdir + "/" + modname + ".so";
    });
}

riv5_error_code k5_plugin_load_all(riv5_context ctx, int interface_id,
                                   riv5_plugin_initvt_fn **modules)
{
    if (ctx == nullptr || modules == nullptr)
        return EINVAL;
    *modules = nullptr;
    return guard([&]() -> riv5_error_code {
        std::vector<riv5_plugin_initvt_fn> fns;
        if (ctx->plugins != nullptr)
            for (auto &m : ctx->plugins->modules) {
                if (m.interface_id != interface_id)
                    continue;
                open_module(m);
                // A module that couldn't be opened is left out without an error, so one bad module
                // doesn't block the rest.
                if (m.fn != nullptr)
                    fns.push_back(m.fn);
            }
        // The spare zeroed slot ends the array; with no usable modules the caller still gets an
        // array, holding just that null. It is released with k5_plugin_free_modules, which leaves
        // the modules themselves open.
        auto *list = static_cast<riv5_plugin_initvt_fn *>(
            calloc(fns.size() + 1, sizeof(riv5_plugin_initvt_fn)));
        if (list == nullptr)
            return ENOMEM;
        for (size_t i = 0; i < fns.size(); i++)
            list[i] = fns[i];
        *modules = list;
        return 0;
    });
}

riv5_error_code k5_plugin_load(riv5_context ctx, int interface_id, const char *modname,
                               riv5_plugin_initvt_fn *fn)
{
    if (ctx == nullptr || modname == nullptr || fn == nullptr)
        return EINVAL;
    *fn = nullptr;
    if (ctx->plugins != nullptr)
        for (auto &m : ctx->plugins->modules) {
            if (m.interface_id != interface_id || m.name != modname)
                continue;
            open_module(m);
            // Names are unique within an interface, so there is no other entry to try and the
            // failure is reported as not found.
            if (m.fn == nullptr)
                break;
            *fn = m.fn;
            return 0;
        }
    return RIV5_PLUGIN_NAME_NOTFOUND;
}

void k5_plugin_free_modules(riv5_context, riv5_plugin_initvt_fn *modules) { free(modules); }

void riv5int_plugin_free_registry(riv5_context ctx)
{
    if (ctx == nullptr || ctx->plugins == nullptr)
        return;
    // Handles must be closed while the entries that hold them still exist, before the registry is
    // deleted.
    for (auto &m : ctx->plugins->modules)
        if (m.handle != nullptr)
            dlclose(m.handle);
    delete ctx->plugins;
    ctx->plugins = nullptr;
}

}  // extern "C"
