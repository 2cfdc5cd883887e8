#include "fixture.h"

#include <riv5int/gssapi.h>

#include <cstdlib>
#include <cstring>

namespace gsstest {

std::string text(const gss_buffer_desc &b) {
    return b.length ? std::string(static_cast<const char *>(b.value), b.length) : std::string();
}

gss_buffer_desc buf(std::string_view s) {
    return gss_buffer_desc{s.size(), const_cast<char *>(s.data())};
}

void Realm::SetUp() {
    char tmpl[] = "/tmp/gssctxXXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string conf = dir_ + "/riv5.conf";
    FILE *f = fopen(conf.c_str(), "w");
    fprintf(f, "[libdefaults]\n    default_realm = %s\n"
               "    permitted_enctypes = aes256-cts aes128-cts aes128-sha2 aes256-sha2 "
               "camellia128-cts camellia256-cts rc4-hmac des3-cbc-sha1\n"
               "    dns_canonicalize_hostname = false\n"
               "[domain_realm]\n    .ctx.test = %s\n",
            kRealm, kRealm);
    fclose(f);
    setenv("RIV5_CONFIG", conf.c_str(), 1);
    setenv("RIV5RCACHEDIR", dir_.c_str(), 1);
    setenv("RIV5CCNAME", ("FILE:" + dir_ + "/nocache").c_str(), 1);
    ASSERT_EQ(riv5_init_context(&ctx_), 0);
    ASSERT_EQ(riv5_c_make_random_key(ctx_, 18, &service_key_), 0);
    keytab_ = "MEMORY:gsstest" + std::to_string(reinterpret_cast<uintptr_t>(this));
    riv5_keytab kt = nullptr;
    ASSERT_EQ(riv5_kt_resolve(ctx_, keytab_.c_str(), &kt), 0);
    riv5_keytab_entry e{};
    ASSERT_EQ(riv5_parse_name(ctx_, kService, &e.principal), 0);
    e.vno = 3;
    e.key = service_key_;
    ASSERT_EQ(riv5_kt_add_entry(ctx_, kt, &e), 0);
    riv5_free_principal(ctx_, e.principal);
    kt_ = kt;  // a MEMORY keytab lives as long as a handle to it
    ASSERT_EQ(riv5_gss_register_acceptor_identity(keytab_.c_str()), GSS_S_COMPLETE);
}

void Realm::TearDown() {
    riv5_gss_register_acceptor_identity(nullptr);
    if (kt_)
        riv5_kt_close(ctx_, kt_);
    riv5_free_keyblock_contents(ctx_, &service_key_);
    riv5_free_context(ctx_);
    unsetenv("RIV5_CONFIG");
    unsetenv("RIV5RCACHEDIR");
    unsetenv("RIV5CCNAME");
    std::string cmd = "rm -rf " + dir_;
    (void)system(cmd.c_str());
}

std::string Realm::mint(riv5_enctype enctype, long life, bool forwardable) {
    riv5_keyblock session{};
    EXPECT_EQ(riv5_c_make_random_key(ctx_, enctype, &session), 0);
    std::string out = mint_with(session, life, forwardable);
    riv5_free_keyblock_contents(ctx_, &session);
    return out;
}

std::string Realm::mint_raw(riv5_enctype enctype, size_t length) {
    std::vector<riv5_octet> bytes(length, 0x5A);
    riv5_keyblock session{};
    session.enctype = enctype;
    session.length = static_cast<unsigned int>(length);
    session.contents = bytes.data();
    return mint_with(session, 3600, false);
}

std::string Realm::mint_with(const riv5_keyblock &given, long life, bool forwardable) {
    riv5_keyblock session = given;
    riv5_principal client = nullptr, server = nullptr;
    EXPECT_EQ(riv5_parse_name(ctx_, kClient, &client), 0);
    EXPECT_EQ(riv5_parse_name(ctx_, kService, &server), 0);
    riv5_timestamp now = 0;
    riv5_timeofday(ctx_, &now);
    riv5_enc_tkt_part part{};
    part.flags = forwardable ? RIV5_TKT_FLG_FORWARDABLE : 0;
    part.session = &session;
    part.client = client;
    part.times.authtime = now - (life < 0 ? 7200 : 0);
    part.times.starttime = part.times.authtime;
    part.times.endtime = now + static_cast<riv5_timestamp>(life);
    riv5_ticket tkt{};
    tkt.server = server;
    tkt.enc_part2 = &part;
    EXPECT_EQ(riv5_encrypt_tkt_part(ctx_, &service_key_, &tkt), 0);
    tkt.enc_part.kvno = 3;
    tkt.enc_part2 = nullptr;
    riv5_data *der = nullptr;
    EXPECT_EQ(encode_riv5_ticket(&tkt, &der), 0);
    riv5_creds creds{};
    creds.client = client;
    creds.server = server;
    creds.keyblock = session;
    creds.times = part.times;
    creds.ticket_flags = part.flags;
    creds.ticket = *der;
    riv5_ccache cc = nullptr;
    EXPECT_EQ(riv5_cc_new_unique(ctx_, "MEMORY", nullptr, &cc), 0);
    EXPECT_EQ(riv5_cc_initialize(ctx_, cc, client), 0);
    EXPECT_EQ(riv5_cc_store_cred(ctx_, cc, &creds), 0);
    char *name = nullptr;
    EXPECT_EQ(riv5_cc_get_full_name(ctx_, cc, &name), 0);
    std::string out(name);
    free(name);
    riv5_cc_close(ctx_, cc);
    riv5_free_data(ctx_, der);
    free(tkt.enc_part.ciphertext.data);
    riv5_free_principal(ctx_, client);
    riv5_free_principal(ctx_, server);
    return out;
}

gss_cred_id_t Realm::initiator(const std::string &cache) {
    OM_uint32 minor;
    gss_cred_id_t c = GSS_C_NO_CREDENTIAL;
    EXPECT_EQ(riv5int_gss_cred_from_ccache(&minor, cache.c_str(), &c), GSS_S_COMPLETE);
    return c;
}

gss_cred_id_t Realm::acceptor() {
    OM_uint32 minor;
    gss_cred_id_t c = GSS_C_NO_CREDENTIAL;
    EXPECT_EQ(gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &c,
                               nullptr, nullptr),
              GSS_S_COMPLETE);
    return c;
}

gss_name_t Realm::service_name() {
    OM_uint32 minor;
    gss_buffer_desc b = buf(kService);
    gss_name_t n = GSS_C_NO_NAME;
    EXPECT_EQ(gss_import_name(&minor, &b, gss_nt_riv5_name, &n), GSS_S_COMPLETE);
    return n;
}

OM_uint32 Realm::establish(gss_cred_id_t icred, gss_cred_id_t acred, OM_uint32 flags,
                           gss_ctx_id_t *ictx, gss_ctx_id_t *actx, gss_OID mech,
                           gss_channel_bindings_t icb, gss_channel_bindings_t acb) {
    OM_uint32 minor, imaj = GSS_S_CONTINUE_NEEDED, amaj = GSS_S_CONTINUE_NEEDED;
    gss_name_t target = service_name();
    gss_buffer_desc in = GSS_C_EMPTY_BUFFER, out = GSS_C_EMPTY_BUFFER;
    for (int round = 0; round < 4; round++) {
        imaj = gss_init_sec_context(&minor, icred, ictx, target, mech, flags, 0, icb, &in,
                                    nullptr, &out, nullptr, nullptr);
        gss_release_buffer(&minor, &in);
        if (GSS_ERROR(imaj)) {
            ADD_FAILURE() << "initiator " << std::hex << imaj << " minor " << std::dec
                          << static_cast<int32_t>(minor);
            break;
        }
        if (out.length == 0)
            break;
        amaj = gss_accept_sec_context(&minor, actx, acred, &out, acb, nullptr, nullptr, &in,
                                      nullptr, nullptr, nullptr);
        OM_uint32 amin = minor;
        gss_release_buffer(&minor, &out);
        minor = amin;
        if (getenv("GSSTEST_DEBUG"))
            fprintf(stderr, "accept %x minor %d\n", amaj, static_cast<int32_t>(minor));
        if (GSS_ERROR(amaj)) {
            last_minor_ = minor;
            break;
        }
        if (in.length == 0 && imaj == GSS_S_COMPLETE)
            break;
    }
    gss_release_buffer(&minor, &in);
    gss_release_name(&minor, &target);
    return amaj;
}

}  // namespace gsstest
