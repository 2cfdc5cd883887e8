// Random numbers: OpenSSL's default generator, seeded by OpenSSL from the operating system and
// reseeded after fork. Bytes handed in are only mixed into it, never used as its whole seed.
#include "api.h"

#include <openssl/rand.h>
#include <sys/random.h>

using namespace riv5c;

extern "C" {

riv5_error_code riv5_c_random_make_octets(riv5_context, riv5_data *data) {
    if (data == nullptr || (data->length != 0 && data->data == nullptr))
        return EINVAL;
    St s = random_bytes(reinterpret_cast<uint8_t *>(data->data), data->length);
    return s == St::ok ? 0 : RIV5_CRYPTO_INTERNAL;
}

riv5_error_code riv5_c_random_add_entropy(riv5_context, unsigned int source, const riv5_data *data) {
    if (source >= RIV5_C_RANDSOURCE_MAX || data == nullptr || (data->length != 0 && data->data == nullptr))
        return EINVAL;
    if (data->length > unsigned(INT32_MAX))
        return EINVAL;
    if (data->length != 0)
        RAND_add(data->data, int(data->length), 0.0);
    return 0;
}

riv5_error_code riv5_c_random_seed(riv5_context ctx, riv5_data *data) {
    return riv5_c_random_add_entropy(ctx, RIV5_C_RANDSOURCE_OLDAPI, data);
}

riv5_error_code riv5_c_random_os_entropy(riv5_context, int strong, int *success) {
    bool ok = RAND_poll() == 1;
    if (strong) {
        unsigned char buf[32];
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            got += size_t(n);
        }
        if (got == sizeof buf)
            RAND_add(buf, int(sizeof buf), 0.0);
        else
            ok = false;
        riv5int_zap(buf, sizeof buf);
    }
    if (success != nullptr)
        *success = ok ? 1 : 0;
    return 0;
}

} // extern "C"
