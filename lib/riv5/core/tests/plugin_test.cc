// Module framework (registration order, dynamic modules) and directory plug-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "riv5.h"
#include "riv5int/plugin.h"
#include "riv5int/support.h"
#include "test_util.h"

namespace {

// Runs both ways of finding plug-ins: modules registered by name for an interface, and shared
// objects looked up by symbol in a list of directories. Registered modules are loaded into a
// null-terminated array that keeps registration order, and the two builtins do the same nothing,
// so the test tells them apart by address. Files that are absent or are not shared objects are
// left out without failing the call. The arrays are released through their own free functions
// while the context or directory handle is still open.
riv5_error_code builtin_a(riv5_context, int, int, riv5_plugin_vtable) { return 0; }
riv5_error_code builtin_b(riv5_context, int, int, riv5_plugin_vtable) { return 0; }

TEST(Plugins, RegistrationOrderAndDynamicModules)
{
    TempDir d;
    std::filesystem::create_directories(d.path() + "/preauth");
    std::filesystem::copy_file(CORE_TEST_MODULE, d.path() + "/preauth/testmod.so");
    d.write("preauth/nosym.so", "not a shared object");
    riv5_context ctx = context_with_config(d, "[libdefaults]\n plugin_base_dir = " + d.path() + "\n");
    ASSERT_NE(ctx, nullptr);
    const int I = RIV5INT_PLUGIN_INTERFACE_KDCPREAUTH;
    ASSERT_EQ(k5_plugin_register(ctx, I, "encrypted_challenge", builtin_a), 0);
    ASSERT_EQ(k5_plugin_register_dyn(ctx, I, "pkinit", "preauth"), 0);  // no file: skipped
    ASSERT_EQ(k5_plugin_register_dyn(ctx, I, "testmod", "preauth"), 0);
    ASSERT_EQ(k5_plugin_register_dyn(ctx, I, "nosym", "preauth"), 0);   // cannot load: skipped
    ASSERT_EQ(k5_plugin_register(ctx, I, "encrypted_timestamp", builtin_b), 0);
    // Registering a name again succeeds but has no effect, which is why builtin_b is expected at
    // index 2 below.
    ASSERT_EQ(k5_plugin_register(ctx, I, "encrypted_timestamp", builtin_a), 0);  // first wins

    riv5_plugin_initvt_fn *mods = nullptr;
    ASSERT_EQ(k5_plugin_load_all(ctx, I, &mods), 0);
    // Five names were registered, and pkinit and nosym yield nothing, so the array closes up to
    // builtin_a, the dynamic module, builtin_b and the ending null.
    ASSERT_EQ(mods[0], &builtin_a);
    ASSERT_NE(mods[1], nullptr);
    EXPECT_EQ(mods[1](ctx, 1, 2, nullptr), 0);
    EXPECT_EQ(mods[1](ctx, 2, 0, nullptr), RIV5_PLUGIN_VER_NOTSUPP);
    EXPECT_EQ(mods[2], &builtin_b);
    EXPECT_EQ(mods[3], nullptr);
    k5_plugin_free_modules(ctx, mods);

    riv5_plugin_initvt_fn fn = nullptr;
    EXPECT_EQ(k5_plugin_load(ctx, I, "testmod", &fn), 0);
    // Asking for a single module by name reports the absent file that loading the whole interface
    // passes over.
    EXPECT_EQ(k5_plugin_load(ctx, I, "pkinit", &fn), RIV5_PLUGIN_NAME_NOTFOUND);
    // An unknown interface number gives an empty array rather than an error, and it still has to
    // be freed.
    ASSERT_EQ(k5_plugin_load_all(ctx, 99, &mods), 0);
    EXPECT_EQ(mods[0], nullptr);
    k5_plugin_free_modules(ctx, mods);
    riv5_free_context(ctx);
}

TEST(Plugins, DirectoryPlugins)
{
    TempDir d;
    std::filesystem::copy_file(CORE_TEST_MODULE, d.path() + "/b_mod.so");
    std::filesystem::copy_file(CORE_TEST_MODULE, d.path() + "/.hidden.so");
    d.write("a_junk.so", "junk");
    std::string dir = d.path();
    const char *dirs[] = {"/nonexistent/authdata", dir.c_str(), nullptr};
    struct plugin_dir_handle h;
    struct errinfo err = {0, nullptr};
    ASSERT_EQ(riv5int_open_plugin_dirs(dirs, nullptr, &h, &err), 0);
    void **ptrs = nullptr;
    ASSERT_EQ(riv5int_get_plugin_dir_data(&h, "authdata_server_test", &ptrs, &err), 0);
    ASSERT_NE(ptrs[0], nullptr);
    EXPECT_EQ(*static_cast<int *>(ptrs[0]), 42);
    EXPECT_EQ(ptrs[1], nullptr);  // the dot-file is skipped
    riv5int_free_plugin_dir_data(ptrs);
    // A symbol that no module exports is an empty result, not a failure.
    ASSERT_EQ(riv5int_get_plugin_dir_data(&h, "no_such_symbol", &ptrs, &err), 0);
    EXPECT_EQ(ptrs[0], nullptr);
    riv5int_free_plugin_dir_data(ptrs);
    riv5int_close_plugin_dirs(&h);

    const char *missing[] = {"/nonexistent/x", nullptr};
    // Opening succeeds even if no listed directory exists; the handle then yields no data and is
    // closed as usual.
    ASSERT_EQ(riv5int_open_plugin_dirs(missing, nullptr, &h, &err), 0);
    ASSERT_EQ(riv5int_get_plugin_dir_data(&h, "authdata_server_test", &ptrs, &err), 0);
    EXPECT_EQ(ptrs[0], nullptr);
    riv5int_free_plugin_dir_data(ptrs);
    riv5int_close_plugin_dirs(&h);
    riv5int_clear_error(&err);
}

}  // namespace
