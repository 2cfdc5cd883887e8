// One password-change request as regsrvd's service reads it: the length and version fields,
// the AP-REQ and KRB-PRIV split, AP-REQ decoding against an empty keytab, and the reply (an
// error, since nothing authenticates) built for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <riv5.h>

#include "regsrvd.h"

void *global_server_handle = nullptr;
gss_name_t gss_changepw_name = GSS_C_NO_NAME;
int nofork = 0;
const char *storetool_path = "";
const char *mirrorsend_path = "";
const char *dump_file = "";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static riv5_context ctx = [] {
        riv5_context c = nullptr;
        riv5_init_context(&c);
        return c;
    }();
    static riv5_keytab kt = [] {
        riv5_keytab k = nullptr;
        riv5_kt_resolve(ctx, "MEMORY:fuzz_chpw", &k);
        return k;
    }();
    if (ctx == nullptr || kt == nullptr)
        return 0;
    char *copy = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (copy == nullptr)
        return 0;
    if (size > 0)
        memcpy(copy, data, size);
    riv5_data req{};
    req.length = static_cast<unsigned int>(size);
    req.data = copy;
    riv5_data rep{};
    char realm[] = "FUZZ.TEST";
    if (process_chpw_request(ctx, nullptr, realm, kt, nullptr, nullptr, &req, &rep) == 0)
        riv5_free_data_contents(ctx, &rep);
    free(copy);
    return 0;
}
