// Authorization-data plug-ins for the suite: each ticket gets one element of a local type whose
// contents name the interface that added it. Built twice: as "testad" (a current-interface table
// and a legacy one) and, with AUTHDATA_TEST_FAILING, as "failing", whose init fails so that the
// key distribution centre leaves it out.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5/authdata_plugin.h>

namespace {

constexpr riv5_authdatatype TEST_AD_TYPE = -1001;

riv5_error_code add_element(riv5_enc_tkt_part *reply, const char *text)
{
    size_t n = 0;
    while (reply->authorization_data != nullptr && reply->authorization_data[n] != nullptr)
        n++;
    auto *ad = static_cast<riv5_authdata *>(std::calloc(1, sizeof(riv5_authdata)));
    if (ad == nullptr)
        return ENOMEM;
    ad->ad_type = TEST_AD_TYPE;
    ad->length = static_cast<unsigned int>(std::strlen(text));
    ad->contents = static_cast<riv5_octet *>(std::malloc(ad->length));
    auto **list = static_cast<riv5_authdata **>(
        std::realloc(reply->authorization_data, (n + 2) * sizeof(riv5_authdata *)));
    if (ad->contents == nullptr || list == nullptr) {
        std::free(ad->contents);
        std::free(ad);
        if (list != nullptr)
            reply->authorization_data = list;
        return ENOMEM;
    }
    std::memcpy(ad->contents, text, ad->length);
    list[n] = ad;
    list[n + 1] = nullptr;
    reply->authorization_data = list;
    return 0;
}

riv5_error_code init(riv5_context, void **plugin_context)
{
#ifdef AUTHDATA_TEST_FAILING
    (void)plugin_context;
    return EINVAL;
#else
    static int instance;
    *plugin_context = &instance;
    return 0;
#endif
}

void fini(riv5_context, void *) {}

riv5_error_code handle(riv5_context, unsigned int, riv5_db_entry *, riv5_db_entry *,
                       riv5_db_entry *, riv5_keyblock *, riv5_keyblock *, riv5_keyblock *,
                       riv5_data *, riv5_kdc_req *, riv5_const_principal, riv5_enc_tkt_part *,
                       riv5_enc_tkt_part *reply)
{
    return add_element(reply, "riv5 test plug-in: current");
}

[[maybe_unused]] riv5_error_code handle_v0(riv5_context, riv5_db_entry *, riv5_data *, riv5_kdc_req *,
                          riv5_enc_tkt_part *reply)
{
    return add_element(reply, "riv5 test plug-in: legacy");
}

}  // namespace

extern "C" {
#ifdef AUTHDATA_TEST_FAILING
__attribute__((visibility("default"))) riv5_authdata_server_ftable_v2 authdata_server_2 = {
    "failing-test", init, fini, handle};
#else
__attribute__((visibility("default"))) riv5_authdata_server_ftable_v2 authdata_server_2 = {
    "riv5-test", init, fini, handle};
__attribute__((visibility("default"))) riv5_authdata_server_ftable_v0 authdata_server_0 = {
    "riv5-test-legacy", nullptr, nullptr, handle_v0};
#endif
}
