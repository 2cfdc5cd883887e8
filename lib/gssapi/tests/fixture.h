// An in-process realm for the context tests: a service ticket minted with a known service key
// and placed in a MEMORY cache, the service key in a MEMORY keytab registered as the acceptor
// identity, and a configuration with its own replay-cache directory. No KDC is involved.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../gss_int.h"

namespace gsstest {

inline constexpr const char *kRealm = "CTX.TEST";
inline constexpr const char *kClient = "alice@CTX.TEST";
inline constexpr const char *kService = "svc/host.ctx.test@CTX.TEST";

class Realm : public ::testing::Test {
protected:
    void SetUp() override;
    std::string mint_with(const riv5_keyblock &session, long life, bool forwardable);
    void TearDown() override;

    // Mints a ticket for the service with a session key of `enctype` and lifetime `life`
    // seconds (negative: already expired), into a new MEMORY cache; returns its full name.
    std::string mint(riv5_enctype enctype, long life = 3600, bool forwardable = false);
    // The same with a session key of an enctype the crypto library cannot make (random
    // octets of the given length).
    std::string mint_raw(riv5_enctype enctype, size_t length);
    // An initiator credential over the last minted cache and the acceptor credential.
    gss_cred_id_t initiator(const std::string &cache);
    gss_cred_id_t acceptor();
    gss_name_t service_name();

    // Runs the exchange to completion; returns the acceptor's major status.
    OM_uint32 establish(gss_cred_id_t icred, gss_cred_id_t acred, OM_uint32 flags,
                        gss_ctx_id_t *ictx, gss_ctx_id_t *actx, gss_OID mech = GSS_C_NO_OID,
                        gss_channel_bindings_t icb = GSS_C_NO_CHANNEL_BINDINGS,
                        gss_channel_bindings_t acb = GSS_C_NO_CHANNEL_BINDINGS);

    riv5_context ctx_ = nullptr;
    std::string dir_;
    riv5_keyblock service_key_{};
    std::string keytab_;
    riv5_keytab kt_ = nullptr;
    OM_uint32 last_minor_ = 0;  // the acceptor's minor status after a failed establish
};

std::string text(const gss_buffer_desc &b);
gss_buffer_desc buf(std::string_view s);

}  // namespace gsstest
