// The storage-module seam: a module attached from outside (as the directory module is) gets
// the library's checks and arguments, and the operations it lacks answer "not supported".
#include "riv5int/kdb_module.h"

#include "fixture.h"

using namespace kdbtest;

namespace {

// State shared between the test and the callbacks below. The test passes its address as the module
// context, and every callback gets it back as modctx.
struct Fake {
    std::vector<std::string> store_args;
    int puts = 0;
    bool closed = false;
};

riv5_error_code fake_put(riv5_context, void *modctx, riv5_db_entry *entry, char **args)
{
    auto *f = static_cast<Fake *>(modctx);
    f->puts++;
    // The argument list ends with a null pointer, and a null list means no arguments.
    for (char **a = args; a && *a; a++)
        f->store_args.push_back(*a);
    // The entry must arrive with its database arguments already removed, leaving one tl_data.
    // Otherwise EINVAL comes back through riv5_db_put_principal and stops the test.
    return entry->n_tl_data == 1 ? 0 : EINVAL;
}

riv5_error_code fake_close(riv5_context, void *modctx)
{
    static_cast<Fake *>(modctx)->closed = true;
    return 0;
}

// The table starts zeroed, so an operation not set here stays null; that is how the test gets its
// missing operations.
const riv5_kdb_module_ops fake_ops = [] {
    riv5_kdb_module_ops o = {};
    o.version = RIV5_KDB_MODULE_VERSION;
    o.name = "fake";
    o.close = fake_close;
    o.put_principal = fake_put;
    o.check_allowed_to_delegate = riv5int_kdb_delegation_check;
    return o;
}();

TEST(ModuleSeam, AttachedModule)
{
    Realm realm;
    Ctx ctx;
    Fake fake;
    ASSERT_EQ(riv5int_kdb_attach_module(ctx, &fake_ops, &fake), 0);
    EXPECT_EQ(riv5int_kdb_attach_module(ctx, &fake_ops, &fake), RIV5_KDB_DBINITED);
    void *held = nullptr;
    ASSERT_EQ(riv5_db_get_context(ctx, &held), 0);
    EXPECT_EQ(held, &fake);

    // Database arguments travel to the module and leave the entry; no lock operation is fine.
    riv5_db_entry *e = make_entry(ctx, "x@TEST.REALM");
    // Both items have the same type, yet the second does not replace the first. The length counts
    // the terminating NUL.
    for (const char *arg : {"dn=cn=x,o=y", "containerdn=o=y"}) {
        riv5_tl_data t = {nullptr, RIV5_TL_DB_ARGS, static_cast<riv5_ui_2>(strlen(arg) + 1),
                          reinterpret_cast<riv5_octet *>(const_cast<char *>(arg))};
        ASSERT_EQ(riv5_dbe_update_tl_data(ctx, e, &t), 0);
    }
    ASSERT_EQ(riv5_db_put_principal(ctx, e), 0);
    EXPECT_EQ(fake.puts, 1);
    // The arguments arrive in reverse order of adding: containerdn was added last and comes first.
    EXPECT_EQ(fake.store_args, (std::vector<std::string>{"containerdn=o=y", "dn=cn=x,o=y"}));
    EXPECT_EQ(e->n_tl_data, 1);

    // Missing operations are reported as such, unchanged.
    riv5_db_entry *got = nullptr;
    EXPECT_EQ(get(ctx, "x@TEST.REALM", &got), RIV5_PLUGIN_OP_NOTSUPP);
    EXPECT_EQ(riv5_db_lock(ctx, RIV5_DB_LOCKMODE_SHARED), RIV5_PLUGIN_OP_NOTSUPP);
    EXPECT_EQ(riv5_db_promote(ctx, nullptr), RIV5_PLUGIN_OP_NOTSUPP);
    EXPECT_EQ(riv5_db_check_policy_as(ctx, nullptr, e, nullptr, 0, nullptr, nullptr),
              RIV5_PLUGIN_OP_NOTSUPP);
    riv5_principal proxy = parse(ctx, "p@TEST.REALM");
    // This operation is filled in with the library's own check, so the answer is a refusal instead
    // of "not supported".
    EXPECT_EQ(riv5_db_check_allowed_to_delegate(ctx, nullptr, e, proxy), RIV5KDC_ERR_BADOPTION);
    riv5_free_principal(ctx, proxy);
    riv5_db_free_principal(ctx, e);

    // Closing runs fake_close, which sets the flag, and detaches the module, so the context lookup
    // then fails.
    EXPECT_EQ(riv5_db_fini(ctx), 0);
    EXPECT_TRUE(fake.closed);
    EXPECT_EQ(riv5_db_get_context(ctx, &held), RIV5_KDB_DBNOTINITED);
}

}  // namespace
