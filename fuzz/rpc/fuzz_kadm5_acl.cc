// The access-control file parser, followed by checks against a few callers and targets.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "riv5/kadm5_srv.h"

namespace {

// Writes each input to a temporary access-control file, has the library load it, and asks for two
// decisions about a fixed caller. The context, file path and principals are created once and
// shared by all inputs, while the loaded list is torn down after each one.
riv5_context g_ctx = nullptr;
std::string g_file;
riv5_principal g_caller = nullptr, g_target = nullptr;

void setup() {
    char dir[] = "/tmp/fuzzaclXXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    std::string conf = std::string(dir) + "/riv5.conf";
    FILE *f = fopen(conf.c_str(), "w");
    fputs("[libdefaults]\n default_realm = EX.ORG\n", f);
    fclose(f);
    // The variable has to be set before the context is created, since that is when the
    // configuration is read.
    setenv("RIV5_CONFIG", conf.c_str(), 1);
    g_file = std::string(dir) + "/acl";
    if (riv5_init_context(&g_ctx) != 0) abort();
    riv5_parse_name(g_ctx, "joe/admin@EX.ORG", &g_caller);
    riv5_parse_name(g_ctx, "host/a.ex.org@EX.ORG", &g_target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_ctx == nullptr) setup();
    // Mode "w" truncates, so nothing of a longer earlier input remains in the file.
    FILE *f = fopen(g_file.c_str(), "w");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    if (kadm5int_acl_init(g_ctx, g_file.c_str()) == 0) {
        restriction_t *r = nullptr;
        if (kadm5int_acl_check_krb(g_ctx, g_caller, ACL_ADD, g_target, &r) && r != nullptr) {
            // Zeroed so that policy is null, and the free below is harmless, if the restrictions
            // set none.
            kadm5_principal_ent_rec rec{};
            long mask = 0;
            kadm5int_acl_impose_restrictions(g_ctx, &rec, &mask, r);
            free(rec.policy);
        }
        // Covers a check with no target and no place to return restrictions.
        kadm5int_acl_check_krb(g_ctx, g_caller, ACL_INQUIRE, nullptr, nullptr);
    }
    // Runs even when loading failed, so a partly loaded list does not reach the next input.
    kadm5int_acl_finish(g_ctx);
    return 0;
}
