// asn1_client_probe PRINCIPAL PASSWORD: one initial-credentials request with our client (the
// configuration comes from RIV5_CONFIG); prints the result code.
#include <cstdio>

#include <riv5/client.h>
#include <riv5/core.h>

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    riv5_context ctx = nullptr;
    if (riv5_init_context(&ctx))
        return 2;
    riv5_principal client = nullptr;
    if (riv5_parse_name(ctx, argv[1], &client))
        return 2;
    riv5_creds creds{};
    riv5_error_code ret = riv5_get_init_creds_password(ctx, &creds, client, argv[2], nullptr,
                                                       nullptr, 0, nullptr, nullptr);
    printf("%d\n", static_cast<int>(ret));
    if (!ret)
        riv5_free_cred_contents(ctx, &creds);
    riv5_free_principal(ctx, client);
    riv5_free_context(ctx);
    return 0;
}
