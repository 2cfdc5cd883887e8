// The AP exchange, KRB-SAFE/PRIV/CRED/ERROR and message framing, between two authentication
// contexts of one process (a service key in a FILE keytab or given as user-to-user key).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/ap.h>
#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/riv5_err.h>
#include <riv5int/asn1.h>

#include "../../asn1/tests/ber_rewrite.h"

namespace {

// Plays client and server inside one process to test requests, SAFE, PRIV, CRED and ERROR messages
// and the stream functions. The fixture writes its own configuration into a scratch directory,
// creates a random service key and encrypts a ticket under it, so no KDC is needed. Tests of
// protected messages call exchange to get two contexts with matching keys and mirrored addresses,
// then make with one and read with the other. Failure cases change one thing, such as a byte, a
// key version or a ticket time, and expect one exact error code. The stream tests use a socket
// pair as the connection.
riv5_principal parse(riv5_context ctx, const char *name) {
    riv5_principal p = nullptr;
    EXPECT_EQ(riv5_parse_name(ctx, name, &p), 0);
    return p;
}

// Setup order matters: the environment has to name the configuration before the context is
// created, and the principals and the service key must exist before make_creds builds a ticket
// from them.
class Ap : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/riv5-aptest-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string conf = dir_ + "/riv5.conf";
        std::ofstream(conf) << "[libdefaults]\n\tdefault_realm = EXAMPLE.TEST\n";
        setenv("RIV5_CONFIG", conf.c_str(), 1);
        // The scratch directory is new for each test, so replay records kept there cannot make
        // another test's messages look repeated.
        setenv("RIV5RCACHEDIR", dir_.c_str(), 1);
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
        client_ = parse(ctx_, "user@EXAMPLE.TEST");
        server_ = parse(ctx_, "svc/host.example.test@EXAMPLE.TEST");
        ASSERT_EQ(riv5_c_make_random_key(ctx_, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &srvkey_), 0);
        make_creds(0, 3600, 0);
    }
    void TearDown() override {
        riv5_free_cred_contents(ctx_, &creds_);
        riv5_free_keyblock_contents(ctx_, &srvkey_);
        riv5_free_principal(ctx_, client_);
        riv5_free_principal(ctx_, server_);
        // The context goes after the objects above, because the calls that free them take it as an
        // argument.
        riv5_free_context(ctx_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str())) {
        }
    }

    riv5_timestamp now() {
        riv5_timestamp t = 0;
        riv5_timeofday(ctx_, &t);
        return t;
    }

    // Credentials for server_ whose ticket is valid from now+start to now+end.
    void make_creds(riv5_deltat start, riv5_deltat end, riv5_flags flags) {
        // Releasing the old credentials first lets a test call this again halfway through; the
        // first call finds the zeroed member.
        riv5_free_cred_contents(ctx_, &creds_);
        memset(&creds_, 0, sizeof(creds_));
        riv5_keyblock session{};
        ASSERT_EQ(riv5_c_make_random_key(ctx_, ENCTYPE_AES128_CTS_HMAC_SHA1_96, &session), 0);
        riv5_enc_tkt_part part{};
        part.flags = flags;
        part.session = &session;
        part.client = client_;
        // Both offsets are in seconds from now: make_creds(-7200, -3600, 0) gives a ticket that
        // began two hours ago and ended one hour ago.
        part.times.authtime = now() + start;
        part.times.starttime = now() + start;
        part.times.endtime = now() + end;
        riv5_ticket t{};
        t.server = server_;
        // The same version as in the entry that keytab() writes. RequestChecks stores the key
        // under version 7 to provoke a mismatch.
        t.enc_part.kvno = 3;
        t.enc_part2 = &part;
        ASSERT_EQ(riv5_encrypt_tkt_part(ctx_, &srvkey_, &t), 0);
        riv5_data *der = nullptr;
        ASSERT_EQ(encode_riv5_ticket(&t, &der), 0);
        // The encoding in der is a separate buffer, so the ciphertext made for t is no longer
        // needed.
        free(t.enc_part.ciphertext.data);
        // The ticket bytes move into creds_, so only the outer riv5_data is freed.
        creds_.ticket = *der;
        free(der);
        ASSERT_EQ(riv5_copy_principal(ctx_, client_, &creds_.client), 0);
        ASSERT_EQ(riv5_copy_principal(ctx_, server_, &creds_.server), 0);
        // creds_ takes over the contents of the session key, which is why session is not freed
        // here.
        creds_.keyblock = session;
        creds_.times = part.times;
    }

    // Writes the service key into a keytab file in the scratch directory and returns it open; the
    // calling test closes it. The entry borrows the fixture's principal and key, so nothing in it
    // is freed here.
    riv5_keytab keytab() {
        std::string name = "FILE:" + dir_ + "/kt";
        riv5_keytab kt = nullptr;
        EXPECT_EQ(riv5_kt_resolve(ctx_, name.c_str(), &kt), 0);
        riv5_keytab_entry e{};
        e.principal = server_;
        e.vno = 3;
        e.key = srvkey_;
        EXPECT_EQ(riv5_kt_add_entry(ctx_, kt, &e), 0);
        return kt;
    }

    // Client and server contexts after one AP exchange (user-to-user key on the server side).
    void exchange(riv5_auth_context *cl, riv5_auth_context *sv, riv5_int32 flags,
                  riv5_flags options = 0) {
        ASSERT_EQ(riv5_auth_con_init(ctx_, cl), 0);
        // Both ends get the same flags, since a reader that checks the time or number needs a
        // maker that sends it.
        ASSERT_EQ(riv5_auth_con_setflags(ctx_, *cl, flags), 0);
        riv5_data req{};
        ASSERT_EQ(riv5_mk_req_extended(ctx_, cl, options, nullptr, &creds_, &req), 0);
        ASSERT_EQ(riv5_auth_con_init(ctx_, sv), 0);
        ASSERT_EQ(riv5_auth_con_setflags(ctx_, *sv, flags), 0);
        // The key set here decrypts the ticket, which is why riv5_rd_req below gets a null keytab.
        ASSERT_EQ(riv5_auth_con_setuseruserkey(ctx_, *sv, &srvkey_), 0);
        ASSERT_EQ(riv5_rd_req(ctx_, sv, &req, server_, nullptr, nullptr, nullptr), 0);
        free(req.data);
        // A client that asked for mutual authentication has a reply to read, so the exchange is
        // completed before the contexts are used.
        if (options & AP_OPTS_MUTUAL_REQUIRED) {
            riv5_data rep{};
            ASSERT_EQ(riv5_mk_rep(ctx_, *sv, &rep), 0);
            riv5_ap_rep_enc_part *part = nullptr;
            ASSERT_EQ(riv5_rd_rep(ctx_, *cl, &rep, &part), 0);
            riv5_free_ap_rep_enc_part(ctx_, part);
            free(rep.data);
        }
        static riv5_octet a1[4] = {10, 0, 0, 1}, a2[4] = {10, 0, 0, 2};
        riv5_address ca{0, ADDRTYPE_INET, 4, a1}, sa{0, ADDRTYPE_INET, 4, a2};
        // The pairs are crossed: the client's local address is the server's remote one. Without
        // them the SAFE and PRIV makers refuse to run, and the readers would have nothing to
        // compare.
        ASSERT_EQ(riv5_auth_con_setaddrs(ctx_, *cl, &ca, &sa), 0);
        ASSERT_EQ(riv5_auth_con_setaddrs(ctx_, *sv, &sa, &ca), 0);
    }

    std::string dir_;
    riv5_context ctx_ = nullptr;
    riv5_principal client_ = nullptr, server_ = nullptr;
    riv5_keyblock srvkey_{};
    riv5_creds creds_{};
};

}  // namespace

TEST_F(Ap, RequestReadWithKeytabAndUserToUserKey) {
    // The two rounds differ in how the server finds its key. With a keytab, riv5_rd_req starts
    // from a null context and makes one; a user-to-user key needs an existing context to hold it.
    for (bool use_keytab : {true, false}) {
        riv5_auth_context cl = nullptr, sv = nullptr;
        riv5_data in{0, 5, const_cast<char *>("hello")};
        riv5_data req{};
        ASSERT_EQ(riv5_mk_req_extended(ctx_, &cl, AP_OPTS_MUTUAL_REQUIRED, &in, &creds_, &req), 0);
        ASSERT_NE(cl, nullptr);
        riv5_keytab kt = use_keytab ? keytab() : nullptr;
        if (!use_keytab) {
            ASSERT_EQ(riv5_auth_con_init(ctx_, &sv), 0);
            ASSERT_EQ(riv5_auth_con_setuseruserkey(ctx_, sv, &srvkey_), 0);
        }
        riv5_flags opts = 0;
        riv5_ticket *tkt = nullptr;
        ASSERT_EQ(riv5_rd_req(ctx_, &sv, &req, server_, kt, &opts, &tkt), 0) << use_keytab;
        // The option set by the client has to come out on the server's side, as riv5_recvauth
        // decides by it whether to send a reply.
        EXPECT_EQ(opts, static_cast<riv5_flags>(AP_OPTS_MUTUAL_REQUIRED));
        ASSERT_NE(tkt, nullptr);
        EXPECT_TRUE(riv5_principal_compare(ctx_, tkt->enc_part2->client, client_));
        riv5_authenticator *auth = nullptr;
        ASSERT_EQ(riv5_auth_con_getauthenticator(ctx_, sv, &auth), 0);
        ASSERT_NE(auth->checksum, nullptr);  // made over in_data
        ASSERT_NE(auth->subkey, nullptr);    // always a fresh subkey
        riv5_keyblock *ck = nullptr, *sk = nullptr;
        // What the client sends with must be what the server receives with, so these two subkeys
        // are compared by length and content.
        ASSERT_EQ(riv5_auth_con_getsendsubkey(ctx_, cl, &ck), 0);
        ASSERT_EQ(riv5_auth_con_getrecvsubkey(ctx_, sv, &sk), 0);
        EXPECT_EQ(ck->length, sk->length);
        EXPECT_EQ(memcmp(ck->contents, sk->contents, ck->length), 0);
        // Mutual authentication.
        riv5_data rep{};
        ASSERT_EQ(riv5_mk_rep(ctx_, sv, &rep), 0);
        riv5_ap_rep_enc_part *part = nullptr;
        // The client can check the reply only with the context that made the request, so cl has to
        // live until here.
        ASSERT_EQ(riv5_rd_rep(ctx_, cl, &rep, &part), 0);
        riv5_free_ap_rep_enc_part(ctx_, part);
        riv5_free_keyblock(ctx_, ck);
        riv5_free_keyblock(ctx_, sk);
        riv5_free_authenticator(ctx_, auth);
        riv5_free_ticket(ctx_, tkt);
        free(rep.data);
        free(req.data);
        if (kt)
            riv5_kt_close(ctx_, kt);
        riv5_auth_con_free(ctx_, cl);
        riv5_auth_con_free(ctx_, sv);
    }
}

TEST_F(Ap, RequestChecks) {
    riv5_keytab kt = keytab();
    // Each read gets a new context, so just the replay cache can connect two reads of the same
    // request.
    auto read = [&](const riv5_data &req, riv5_const_principal server, riv5_int32 flags,
                    riv5_keytab k) {
        riv5_auth_context sv = nullptr;
        EXPECT_EQ(riv5_auth_con_init(ctx_, &sv), 0);
        riv5_auth_con_setflags(ctx_, sv, flags);
        riv5_error_code ret = riv5_rd_req(ctx_, &sv, &req, server, k, nullptr, nullptr);
        riv5_auth_con_free(ctx_, sv);
        return ret;
    };
    auto make = [&]() {
        riv5_auth_context cl = nullptr;
        riv5_data req{};
        EXPECT_EQ(riv5_mk_req_extended(ctx_, &cl, 0, nullptr, &creds_, &req), 0);
        riv5_auth_con_free(ctx_, cl);
        return req;
    };
    riv5_data req = make();
    riv5_principal other = parse(ctx_, "other@EXAMPLE.TEST");
    // The keytab could decrypt this ticket; the refusal comes from asking for another principal
    // than the one the request is for.
    EXPECT_EQ(read(req, other, 0, kt), RIV5KRB_AP_WRONG_PRINC);
    // Flags 0 and no attached cache: no replay detection.
    EXPECT_EQ(read(req, server_, 0, kt), 0);
    EXPECT_EQ(read(req, server_, 0, kt), 0);
    // Default flags: the service's replay cache records it, the second read is a replay.
    EXPECT_EQ(read(req, server_, RIV5_AUTH_CONTEXT_DO_TIME, kt), 0);
    EXPECT_EQ(read(req, server_, RIV5_AUTH_CONTEXT_DO_TIME, kt), RIV5KRB_AP_ERR_REPEAT);
    // A flipped authenticator byte.
    riv5_data bad = make();
    // The authenticator is the last field of a request, so this byte lies in its ciphertext. The
    // ticket still decrypts, and the error comes from the authenticator.
    bad.data[bad.length - 3] ^= 1;
    EXPECT_EQ(read(bad, server_, 0, kt), RIV5KRB_AP_ERR_BAD_INTEGRITY);
    free(bad.data);
    // A keytab without the key version: BADKEYVER; a key of another server: not found.
    riv5_keytab empty = nullptr;
    std::string ename = "FILE:" + dir_ + "/kt2";
    ASSERT_EQ(riv5_kt_resolve(ctx_, ename.c_str(), &empty), 0);
    riv5_keytab_entry e{};
    e.principal = server_;
    // Principal and key are right and only the version differs, 7 here against 3 in the ticket, so
    // the error singles out the version.
    e.vno = 7;
    e.key = srvkey_;
    ASSERT_EQ(riv5_kt_add_entry(ctx_, empty, &e), 0);
    EXPECT_EQ(read(req, server_, 0, empty), RIV5KRB_AP_ERR_BADKEYVER);
    riv5_kt_close(ctx_, empty);
    free(req.data);

    // Ticket times.
    make_creds(-7200, -3600, 0);
    req = make();
    EXPECT_EQ(read(req, server_, 0, kt), RIV5KRB_AP_ERR_TKT_EXPIRED);
    free(req.data);
    // The opposite case: a ticket that starts in an hour and so is not yet valid.
    make_creds(3600, 7200, 0);
    req = make();
    EXPECT_EQ(read(req, server_, 0, kt), RIV5KRB_AP_ERR_TKT_NYV);
    // The KDC's header reader leaves start time and INVALID to the KDC.
    riv5_ap_req *decoded = nullptr;
    ASSERT_EQ(decode_riv5_ap_req(&req, &decoded), 0);
    riv5_auth_context sv = nullptr;
    // An integrity error, where riv5_rd_req gave TKT_NYV for the same request, shows that this
    // reader did not stop at the start time.
    EXPECT_EQ(riv5_rd_req_decoded_anyflag(ctx_, &sv, decoded, server_, kt, nullptr, nullptr),
              RIV5KRB_AP_ERR_BAD_INTEGRITY);  // made with usage 11, read with usage 7
    riv5_free_ap_req(ctx_, decoded);
    free(req.data);
    // The times are current again, so the error below can come only from the flag.
    make_creds(0, 3600, RIV5_TKT_FLG_INVALID);
    req = make();
    EXPECT_EQ(read(req, server_, 0, kt), RIV5KRB_AP_ERR_TKT_INVALID);
    free(req.data);
    riv5_free_principal(ctx_, other);
    riv5_kt_close(ctx_, kt);
}

TEST_F(Ap, SafeAndPrivUnderEachFlagCombination) {
    // The four on and off pairings of time and sequence checks, each run for both message kinds.
    const riv5_int32 combos[] = {0, RIV5_AUTH_CONTEXT_DO_TIME, RIV5_AUTH_CONTEXT_DO_SEQUENCE,
                                 RIV5_AUTH_CONTEXT_DO_TIME | RIV5_AUTH_CONTEXT_DO_SEQUENCE};
    using Mk = riv5_error_code (*)(riv5_context, riv5_auth_context, const riv5_data *,
                                   riv5_data *, riv5_replay_data *);
    using Rd = riv5_error_code (*)(riv5_context, riv5_auth_context, const riv5_data *,
                                   riv5_data *, riv5_replay_data *);
    // One row per message kind, so the same steps run for both. A changed byte shows up as a
    // checksum mismatch in a SAFE message and as a failed decryption in a PRIV message, hence the
    // two expected codes.
    struct Kind {
        const char *name;
        Mk mk;
        Rd rd;
        riv5_error_code tampered;
    } kinds[] = {{"safe", riv5_mk_safe, riv5_rd_safe, RIV5KRB_AP_ERR_MODIFIED},
                 {"priv", riv5_mk_priv, riv5_rd_priv, RIV5KRB_AP_ERR_BAD_INTEGRITY}};
    for (const auto &k : kinds) {
        for (riv5_int32 flags : combos) {
            SCOPED_TRACE(std::string(k.name) + " flags " + std::to_string(flags));
            riv5_auth_context cl = nullptr, sv = nullptr;
            exchange(&cl, &sv, flags);
            riv5_rcache rc = nullptr;
            if (flags & RIV5_AUTH_CONTEXT_DO_TIME) {
                // Reading with DO_TIME needs a replay cache; attach one to the reader.
                riv5_data piece{0, 4, const_cast<char *>("test")};
                ASSERT_EQ(riv5_get_server_rcache(ctx_, &piece, &rc), 0);
                ASSERT_EQ(riv5_auth_con_setrcache(ctx_, sv, rc), 0);
            }
            riv5_data msg{0, 6, const_cast<char *>("secret")}, out{}, got{};
            ASSERT_EQ(k.mk(ctx_, cl, &msg, &out, nullptr), 0);
            // The other kind's reader refuses it before any check that changes the context.
            Rd other = k.rd == riv5_rd_safe ? riv5_rd_priv : riv5_rd_safe;
            // The genuine read that follows still succeeds, which shows that this refusal moved no
            // counter and stored no replay record.
            EXPECT_EQ(other(ctx_, sv, &out, &got, nullptr), RIV5KRB_AP_ERR_MSG_TYPE);
            ASSERT_EQ(k.rd(ctx_, sv, &out, &got, nullptr), 0);
            EXPECT_EQ(std::string(got.data, got.length), "secret");
            // The byte after the counted six must be NUL, so the text can also be used as a C
            // string.
            EXPECT_EQ(got.data[got.length], '\0');
            free(got.data);
            // The same message again: a replay under DO_TIME, out of order under DO_SEQUENCE.
            riv5_error_code again = k.rd(ctx_, sv, &out, &got, nullptr);
            // DO_TIME is tested first because incoming stores the replay tag before it compares
            // numbers; with both flags set the repeat is reported as a replay.
            if (flags & RIV5_AUTH_CONTEXT_DO_TIME)
                EXPECT_EQ(again, RIV5KRB_AP_ERR_REPEAT);
            else if (flags & RIV5_AUTH_CONTEXT_DO_SEQUENCE)
                EXPECT_EQ(again, RIV5KRB_AP_ERR_BADORDER);
            else
                EXPECT_EQ(again, 0);
            if (!again)
                free(got.data);
            free(out.data);
            // A flipped byte near the end (checksum or ciphertext).
            ASSERT_EQ(k.mk(ctx_, cl, &msg, &out, nullptr), 0);
            // Apart from this byte the message would be accepted. If the first one had number 100,
            // the reader expects 101, the refused repeat did not move that, and this message
            // carries 101. The expected code is therefore due to the changed byte.
            out.data[out.length - 2] ^= 1;
            EXPECT_EQ(k.rd(ctx_, sv, &out, &got, nullptr), k.tampered);
            free(out.data);
            riv5_auth_con_free(ctx_, cl);
            riv5_auth_con_free(ctx_, sv);
            if (rc)
                riv5_rc_close(ctx_, rc);
        }
    }
}

TEST_F(Ap, SafeNeedsLocalAddressAndReaderNeedsCacheForTime) {
    riv5_auth_context cl = nullptr, sv = nullptr;
    exchange(&cl, &sv, RIV5_AUTH_CONTEXT_DO_TIME);
    riv5_data msg{0, 1, const_cast<char *>("x")}, out{}, got{};
    ASSERT_EQ(riv5_mk_safe(ctx_, cl, &msg, &out, nullptr), 0);
    // A reader that only holds the key (no AP-REQ read, so no service cache attached).
    riv5_auth_context bare = nullptr;
    riv5_keyblock *key = nullptr;
    ASSERT_EQ(riv5_auth_con_getrecvsubkey(ctx_, sv, &key), 0);
    ASSERT_EQ(riv5_auth_con_init(ctx_, &bare), 0);
    ASSERT_EQ(riv5_auth_con_setrecvsubkey(ctx_, bare, key), 0);
    // Only the default flags are set on this context, and the error shows that DO_TIME is among
    // them. No addresses are set, so those comparisons are skipped. The refusal comes before
    // anything is stored, so the same message is not a replay for sv below.
    EXPECT_EQ(riv5_rd_safe(ctx_, bare, &out, &got, nullptr), RIV5_RC_REQUIRED);
    // The reader of the AP exchange has the service's cache and accepts it.
    EXPECT_EQ(riv5_rd_safe(ctx_, sv, &out, &got, nullptr), 0);
    free(got.data);
    riv5_free_keyblock(ctx_, key);
    riv5_auth_con_free(ctx_, bare);
    free(out.data);
    // Clears both addresses but leaves the keys, so the next two calls get past the key check and
    // stop at the missing local address.
    riv5_auth_con_setaddrs(ctx_, cl, nullptr, nullptr);
    EXPECT_EQ(riv5_mk_safe(ctx_, cl, &msg, &out, nullptr), RIV5_LOCAL_ADDR_REQUIRED);
    EXPECT_EQ(riv5_mk_priv(ctx_, cl, &msg, &out, nullptr), RIV5_LOCAL_ADDR_REQUIRED);
    riv5_auth_con_free(ctx_, cl);
    riv5_auth_con_free(ctx_, sv);
}

TEST_F(Ap, PrivCipherStateChainsOnBothEnds) {
    riv5_auth_context cl = nullptr, sv = nullptr;
    exchange(&cl, &sv, RIV5_AUTH_CONTEXT_DO_SEQUENCE, AP_OPTS_MUTUAL_REQUIRED);
    // Gives both contexts a cipher state. Without one, riv5_mk_priv and riv5_rd_priv pass null and
    // no message depends on the one before it.
    ASSERT_EQ(riv5_auth_con_initivector(ctx_, cl), 0);
    ASSERT_EQ(riv5_auth_con_initivector(ctx_, sv), 0);
    riv5_data msg{0, 40, const_cast<char *>("a message longer than one cipher block..")};
    // The first round starts from two equal initial states; it takes the later rounds to show that
    // both ends carry the state forward in step.
    for (int i = 0; i < 3; i++) {
        riv5_data out{}, got{};
        ASSERT_EQ(riv5_mk_priv(ctx_, cl, &msg, &out, nullptr), 0);
        ASSERT_EQ(riv5_rd_priv(ctx_, sv, &out, &got, nullptr), 0) << i;
        free(out.data);
        free(got.data);
    }
    // Resetting only one end breaks the chain.
    ASSERT_EQ(riv5_auth_con_initivector(ctx_, cl), 0);
    riv5_data out{}, got{};
    // The client encrypts from the initial state again while the server's state follows three
    // messages, so decryption fails although key and sequence number are right.
    ASSERT_EQ(riv5_mk_priv(ctx_, cl, &msg, &out, nullptr), 0);
    EXPECT_EQ(riv5_rd_priv(ctx_, sv, &out, &got, nullptr), RIV5KRB_AP_ERR_BAD_INTEGRITY);
    free(out.data);
    riv5_auth_con_free(ctx_, cl);
    riv5_auth_con_free(ctx_, sv);
}

TEST_F(Ap, CredRoundTripAndPlaintextVariant) {
    riv5_auth_context cl = nullptr, sv = nullptr;
    // With no flags, neither a time nor a sequence number is checked, so sv can read several
    // messages without those rules getting in the way. The address comparison still applies.
    exchange(&cl, &sv, 0);
    riv5_data *der = nullptr;
    ASSERT_EQ(riv5_mk_1cred(ctx_, cl, &creds_, &der, nullptr), 0);
    riv5_creds **out = nullptr;
    ASSERT_EQ(riv5_rd_cred(ctx_, sv, der, &out, nullptr), 0);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out[0], nullptr);
    // One credential gives an array of two slots, the second being the terminator.
    EXPECT_EQ(out[1], nullptr);
    EXPECT_TRUE(riv5_principal_compare(ctx_, out[0]->client, client_));
    EXPECT_TRUE(riv5_principal_compare(ctx_, out[0]->server, server_));
    EXPECT_EQ(out[0]->ticket.length, creds_.ticket.length);
    // Equal bytes show that the ticket came through the message unchanged.
    EXPECT_EQ(memcmp(out[0]->ticket.data, creds_.ticket.data, creds_.ticket.length), 0);
    EXPECT_EQ(out[0]->keyblock.length, creds_.keyblock.length);
    riv5_free_tgt_creds(ctx_, out);

    // The same credential part sent unencrypted (etype 0) is accepted.
    riv5_cred *cred = nullptr;
    ASSERT_EQ(decode_riv5_cred(der, &cred), 0);
    riv5_keyblock *key = nullptr;
    // riv5_mk_1cred used the client's sending key, so the test needs that subkey to open the
    // encrypted part itself.
    ASSERT_EQ(riv5_auth_con_getsendsubkey(ctx_, cl, &key), 0);
    riv5_data plain{};
    ASSERT_EQ(riv5int_decrypt_data(ctx_, key, RIV5_KEYUSAGE_KRB_CRED_ENCPART, nullptr,
                                   &cred->enc_part, &plain), 0);
    // The old ciphertext is freed before its pointer is overwritten. From then on cred owns the
    // plaintext buffer, and riv5_free_cred releases it, so plain is not freed separately.
    free(cred->enc_part.ciphertext.data);
    cred->enc_part.enctype = ENCTYPE_NULL;
    cred->enc_part.ciphertext = plain;
    riv5_data *der2 = nullptr;
    ASSERT_EQ(encode_riv5_cred(cred, &der2), 0);
    // out still holds the pointer freed above; riv5_rd_cred overwrites it without reading it.
    ASSERT_EQ(riv5_rd_cred(ctx_, sv, der2, &out, nullptr), 0);
    riv5_free_tgt_creds(ctx_, out);
    riv5_free_keyblock(ctx_, key);
    riv5_free_cred(ctx_, cred);
    riv5_free_data(ctx_, der);
    riv5_free_data(ctx_, der2);
    riv5_auth_con_free(ctx_, cl);
    riv5_auth_con_free(ctx_, sv);
}

TEST_F(Ap, CredInBerIsRead) {
    // A KRB-CRED with indefinite lengths everywhere: the message and the tickets field, walked
    // again for the ticket bytes as received, are both read in BER.
    riv5_auth_context cl = nullptr, sv = nullptr;
    exchange(&cl, &sv, 0);
    riv5_data *der = nullptr;
    ASSERT_EQ(riv5_mk_1cred(ctx_, cl, &creds_, &der, nullptr), 0);
    // The vector owns the converted bytes and in only points to them, so ber has to outlive the
    // call to riv5_rd_cred.
    std::vector<uint8_t> ber = riv5test::to_ber(
        std::vector<uint8_t>(der->data, der->data + der->length), riv5test::BerForm::indefinite);
    riv5_data in{};
    in.length = static_cast<unsigned int>(ber.size());
    in.data = reinterpret_cast<char *>(ber.data());
    riv5_creds **out = nullptr;
    ASSERT_EQ(riv5_rd_cred(ctx_, sv, &in, &out, nullptr), 0);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out[0], nullptr);
    EXPECT_TRUE(riv5_principal_compare(ctx_, out[0]->server, server_));
    riv5_ticket *t = nullptr;
    // Decoding the returned bytes by themselves shows that they were cut exactly at the ticket's
    // ends, even though indefinite lengths state no size up front.
    EXPECT_EQ(decode_riv5_ticket(&out[0]->ticket, &t), 0);
    riv5_free_ticket(ctx_, t);
    riv5_free_tgt_creds(ctx_, out);
    riv5_free_data(ctx_, der);
    riv5_auth_con_free(ctx_, cl);
    riv5_auth_con_free(ctx_, sv);
}

TEST_F(Ap, ErrorMessages) {
    riv5_error er{};
    er.error = 41;
    er.server = server_;
    // Four letters and an explicit NUL make the five bytes that are counted below.
    er.text.data = const_cast<char *>("text\0");
    er.text.length = 5;  // a trailing NUL stays counted
    riv5_data enc{};
    ASSERT_EQ(riv5_mk_error(ctx_, &er, &enc), 0);
    riv5_error *dec = nullptr;
    ASSERT_EQ(riv5_rd_error(ctx_, &enc, &dec), 0);
    EXPECT_EQ(dec->error, 41u);
    EXPECT_EQ(dec->text.length, 5u);
    EXPECT_TRUE(riv5_principal_compare(ctx_, dec->server, server_));
    riv5_free_error(ctx_, dec);
    // 0x6E is the constructed application tag 14, where a KRB-ERROR starts with tag 30, or 0x7E.
    // The type check runs before decoding, so the intact rest of the message does not matter.
    enc.data[0] = 0x6E;  // not an error
    EXPECT_EQ(riv5_rd_error(ctx_, &enc, &dec), RIV5KRB_AP_ERR_MSG_TYPE);
    // dec needs no second release: it was freed above, and riv5_rd_error set it to null before
    // refusing the message.
    free(enc.data);
}

TEST_F(Ap, MessageFramingAndRecvauthVersions) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    riv5_data msg{0, 3, const_cast<char *>("abc")}, empty{}, got{};
    // Both messages wait in the socket buffer before the first read. The stream then holds 4 + 3
    // bytes followed by 4 zero bytes, and the length prefix alone separates them.
    ASSERT_EQ(riv5_write_message(ctx_, &sv[0], &msg), 0);
    ASSERT_EQ(riv5_write_message(ctx_, &sv[0], &empty), 0);
    ASSERT_EQ(riv5_read_message(ctx_, &sv[1], &got), 0);
    EXPECT_EQ(std::string(got.data, got.length), "abc");
    free(got.data);
    ASSERT_EQ(riv5_read_message(ctx_, &sv[1], &got), 0);
    EXPECT_EQ(got.length, 0u);
    EXPECT_EQ(got.data, nullptr);
    // End of stream inside a message.
    ASSERT_EQ(write(sv[0], "\0\0\0\x05" "ab", 6), 6);
    // Closing the writing end turns the missing bytes into an end of stream; otherwise the reader
    // would wait. The prefix announces 5 bytes and 2 arrive, so the message is incomplete.
    close(sv[0]);
    EXPECT_EQ(riv5_read_message(ctx_, &sv[1], &got), ECONNABORTED);
    close(sv[1]);

    // Each row gets one string wrong and the other right, so the answer byte, 1 or 2, can be
    // traced to that string.
    struct Case {
        const char *lib, *app;
        char answer;
        riv5_error_code want;
    } cases[] = {{"RIV5_SENDAUTH_V1.1", "app1", 1, RIV5_SENDAUTH_BADAUTHVERS},
                 {RIV5_SENDAUTH_VERSION, "app2", 2, RIV5_SENDAUTH_BADAPPLVERS}};
    for (const auto &c : cases) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The added one counts the NUL, without which even a correct string would not match on the
        // server's side.
        riv5_data lib{0, static_cast<unsigned int>(strlen(c.lib) + 1), const_cast<char *>(c.lib)};
        riv5_data app{0, static_cast<unsigned int>(strlen(c.app) + 1), const_cast<char *>(c.app)};
        ASSERT_EQ(riv5_write_message(ctx_, &sv[0], &lib), 0);
        // The second string is needed even when the first is wrong, because riv5_recvauth reads
        // both before it answers.
        ASSERT_EQ(riv5_write_message(ctx_, &sv[0], &app), 0);
        riv5_auth_context ac = nullptr;
        // No request was written: after a mismatch the server returns without reading one, so this
        // call does not block.
        EXPECT_EQ(riv5_recvauth(ctx_, &ac, &sv[1], "app1", server_, 0, nullptr, nullptr), c.want);
        char answer = 0;
        ASSERT_EQ(read(sv[0], &answer, 1), 1);
        EXPECT_EQ(answer, c.answer);
        close(sv[0]);
        close(sv[1]);
    }
}

TEST_F(Ap, RecvauthAcceptsAndRejects) {
    riv5_keytab kt = keytab();
    for (bool good : {true, false}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // sizeof of the literal includes its NUL, as the length of 5 for the four letters below
        // does.
        riv5_data lib{0, sizeof(RIV5_SENDAUTH_VERSION), const_cast<char *>(RIV5_SENDAUTH_VERSION)};
        riv5_data app{0, 5, const_cast<char *>("app1")};
        riv5_auth_context cl = nullptr;
        riv5_data req{};
        ASSERT_EQ(riv5_mk_req_extended(ctx_, &cl, AP_OPTS_MUTUAL_REQUIRED, nullptr, &creds_, &req), 0);
        if (!good)
            req.data[req.length - 3] ^= 1;
        ASSERT_EQ(riv5_write_message(ctx_, &sv[0], &lib), 0);
        ASSERT_EQ(riv5_write_message(ctx_, &sv[0], &app), 0);
        // The client's three messages are queued before the server runs, so a single thread can
        // play both sides. The server finds its input waiting and leaves its replies in the socket
        // buffer.
        ASSERT_EQ(riv5_write_message(ctx_, &sv[0], &req), 0);
        riv5_auth_context ac = nullptr;
        riv5_ticket *tkt = nullptr;
        riv5_error_code ret = riv5_recvauth(ctx_, &ac, &sv[1], "app1", server_, 0, kt, &tkt);
        // Starts at a value the server does not send, so the zero expected below must have been
        // read.
        char answer = 9;
        ASSERT_EQ(read(sv[0], &answer, 1), 1);
        // Both rounds expect 0: the answer byte covers only the two version strings, not the
        // request.
        EXPECT_EQ(answer, 0);
        riv5_data reply{};
        // This message tells the outcome: empty for an accepted request, a KRB-ERROR for a refused
        // one.
        ASSERT_EQ(riv5_read_message(ctx_, &sv[0], &reply), 0);
        if (good) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(reply.length, 0u);
            riv5_data rep{};
            // The reply follows because the request asked for mutual authentication, and it is
            // checked with the context that made the request.
            ASSERT_EQ(riv5_read_message(ctx_, &sv[0], &rep), 0);
            riv5_ap_rep_enc_part *part = nullptr;
            EXPECT_EQ(riv5_rd_rep(ctx_, cl, &rep, &part), 0);
            riv5_free_ap_rep_enc_part(ctx_, part);
            free(rep.data);
        } else {
            EXPECT_EQ(ret, RIV5KRB_AP_ERR_BAD_INTEGRITY);
            riv5_error *er = nullptr;
            ASSERT_EQ(riv5_rd_error(ctx_, &reply, &er), 0);
            // 31 is the protocol's number for a failed integrity check, converted by riv5_recvauth
            // from the library's own error code.
            EXPECT_EQ(er->error, 31u);
            EXPECT_GT(er->text.length, 0u);
            riv5_free_error(ctx_, er);
        }
        free(reply.data);
        free(req.data);
        riv5_free_ticket(ctx_, tkt);
        riv5_auth_con_free(ctx_, ac);
        riv5_auth_con_free(ctx_, cl);
        close(sv[0]);
        close(sv[1]);
    }
    riv5_kt_close(ctx_, kt);
}

TEST_F(Ap, SendauthAndRecvauthOverASocketPair) {
    riv5_keytab kt = keytab();
    // Three outcomes: accepted with a reply, accepted without one, and refused. In the refused row
    // the client learns only of the rejection, while the server keeps the precise reason.
    struct Case {
        riv5_flags options;
        bool corrupt;
        riv5_error_code client_want, server_want;
    } cases[] = {{AP_OPTS_MUTUAL_REQUIRED, false, 0, 0},
                 {0, false, 0, 0},
                 {0, true, RIV5_SENDAUTH_REJECTED, RIV5KRB_AP_ERR_BAD_INTEGRITY}};
    for (const auto &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        riv5_creds use{};
        // Works on a copy because the corrupt case replaces the ticket, and the fixture's
        // credentials are needed again in other rounds.
        ASSERT_EQ(riv5int_copy_creds_contents(ctx_, &creds_, &use), 0);
        if (c.corrupt) {
            // Another service key: the server cannot decrypt the ticket.
            riv5_keyblock other{};
            ASSERT_EQ(riv5_c_make_random_key(ctx_, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &other), 0);
            riv5_ticket *t = nullptr;
            ASSERT_EQ(riv5_decode_ticket(&use.ticket, &t), 0);
            riv5_enc_tkt_part part{};
            // The new ticket keeps the session key, client and times of the old one, so the wrong
            // service key is what the server trips over.
            part.session = &use.keyblock;
            part.client = client_;
            part.times = use.times;
            t->enc_part2 = &part;
            ASSERT_EQ(riv5_encrypt_tkt_part(ctx_, &other, t), 0);
            // part lives on the stack, so it is detached before riv5_free_ticket could try to
            // release it.
            t->enc_part2 = nullptr;
            riv5_data *der = nullptr;
            ASSERT_EQ(encode_riv5_ticket(t, &der), 0);
            riv5_free_data_contents(ctx_, &use.ticket);
            // The copy takes over the new ticket's bytes, after the old ones were released.
            use.ticket = *der;
            free(der);
            riv5_free_ticket(ctx_, t);
            riv5_free_keyblock_contents(ctx_, &other);
        }
        riv5_error_code server_ret = -1;
        // The server needs a thread of its own because the two sides wait for each other's
        // messages in turn.
        std::thread server([&] {
            riv5_auth_context ac = nullptr;
            riv5_ticket *tkt = nullptr;
            server_ret = riv5_recvauth(ctx_, &ac, &sv[1], "app1", server_, 0, kt, &tkt);
            riv5_free_ticket(ctx_, tkt);
            riv5_auth_con_free(ctx_, ac);
        });
        riv5_auth_context ac = nullptr;
        riv5_error *err = nullptr;
        riv5_ap_rep_enc_part *rep = nullptr;
        riv5_error_code ret = riv5_sendauth(ctx_, &ac, &sv[0], "app1", nullptr, server_, c.options,
                                            nullptr, &use, nullptr, &err, &rep, nullptr);
        // server_ret is written in the thread, so it is read only after the join. The sockets and
        // the keytab must also stay open until then.
        server.join();
        EXPECT_EQ(ret, c.client_want);
        EXPECT_EQ(server_ret, c.server_want);
        // A reply part is expected only when mutual authentication was asked for.
        if (c.options & AP_OPTS_MUTUAL_REQUIRED) {
            EXPECT_NE(rep, nullptr);
        }
        if (c.corrupt) {
            // Stops the test at a missing error, since the next lines read through the pointer.
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->error, 31u);
            EXPECT_GT(err->text.length, 0u);
        }
        riv5_free_error(ctx_, err);
        riv5_free_ap_rep_enc_part(ctx_, rep);
        riv5_auth_con_free(ctx_, ac);
        riv5_free_cred_contents(ctx_, &use);
        close(sv[0]);
        close(sv[1]);
    }
    riv5_kt_close(ctx_, kt);
}
