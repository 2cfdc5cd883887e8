// The receiving end's reading of full-propagation messages: the error test and KRB-ERROR
// decoding, the size message under KRB-SAFE and the data blocks under KRB-PRIV, with a fixed
// session key and sequence numbers, as mirrord reads them off the wire.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <riv5.h>
#include <riv5/ap.h>

#include "prop_common.h"

namespace {

riv5_context context()
{
    static riv5_context ctx = [] {
        riv5_context c = nullptr;
        riv5_init_context(&c);
        return c;
    }();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    riv5_context ctx = context();
    if (ctx == nullptr || size == 0)
        return 0;
    riv5_data msg{};
    msg.length = static_cast<unsigned int>(size - 1);
    msg.data = const_cast<char *>(reinterpret_cast<const char *>(data + 1));

    if (prop::is_krb_error(msg)) {
        riv5_error *err = nullptr;
        if (riv5_rd_error(ctx, &msg, &err) == 0)
            riv5_free_error(ctx, err);
        return 0;
    }

    static unsigned char keybytes[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    riv5_keyblock key{};
    key.enctype = data[0] & 1 ? ENCTYPE_AES256_CTS_HMAC_SHA1_96 : ENCTYPE_AES128_CTS_HMAC_SHA1_96;
    key.length = key.enctype == ENCTYPE_AES256_CTS_HMAC_SHA1_96 ? 32 : 16;
    key.contents = keybytes;

    riv5_auth_context ac = nullptr;
    if (riv5_auth_con_init(ctx, &ac) != 0)
        return 0;
    riv5_auth_con_setflags(ctx, ac, RIV5_AUTH_CONTEXT_DO_SEQUENCE);
    riv5_auth_con_setuseruserkey(ctx, ac, &key);
    riv5_data out{};
    if (data[0] & 2) {
        if (riv5_rd_safe(ctx, ac, &msg, &out, nullptr) == 0) {
            uint32_t n;
            (void)prop::get_size(out, &n);
            riv5_free_data_contents(ctx, &out);
        }
    } else {
        riv5_auth_con_initivector(ctx, ac);
        if (riv5_rd_priv(ctx, ac, &msg, &out, nullptr) == 0)
            riv5_free_data_contents(ctx, &out);
    }
    riv5_auth_con_free(ctx, ac);
    return 0;
}
