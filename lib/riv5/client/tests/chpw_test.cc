// The password-change client against a scripted password server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <riv5/ap.h>
#include <riv5/client.h>
#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/riv5_err.h>

#include "udp_server.hpp"

namespace {

// Result is the well-formed exchange. Short, BadLength and BadVersion spoil the framing, and the
// two Error modes put an encoded error where the AP-REP and private part would be.
enum class Mode { Result, Short, BadLength, BadVersion, ErrorWithData, ErrorWithoutData };

// The public fields carry no lock, so a test sets mode, code and text before it calls
// riv5_change_password and reads got_password after the call returns.
class PwServer {
public:
    // Only the keyblock struct is copied: key_ shares its contents with the caller's key and is
    // not freed here, so the caller must keep that key until the server is gone.
    PwServer(riv5_context ctx, const riv5_keyblock &key) : ctx_(ctx), key_(key) {
        udp_.start([this](const std::vector<uint8_t> &in) {
            std::string out = answer(std::string(in.begin(), in.end()));
            return std::vector<uint8_t>(out.begin(), out.end());
        });
    }
    ~PwServer() { udp_.stop(); }
    int port() const { return udp_.port(); }
    Mode mode = Mode::Result;
    int code = 0;
    std::string text = "done";
    // Written only when a request is decrypted. Short and the error modes leave the value of an
    // earlier call in place.
    std::string got_password;

private:
    // High byte first: 300 is 0x012C and is appended as 01 2C. Bits above the low 16 are dropped.
    static void put16(std::string &s, unsigned v) {
        s.push_back(static_cast<char>(v >> 8));
        s.push_back(static_cast<char>(v));
    }
    // A request is a six-byte header, an AP-REQ whose length stands in bytes 4 and 5, and a
    // private part filling the rest: 500 bytes with aplen 400 leave 94 for priv. Both views point
    // into req.
    std::string answer(const std::string &req) {
        // The explicit length keeps the embedded NULs; without it the string would end at the
        // first byte.
        if (mode == Mode::Short)
            return std::string("\0\5\0\1\0", 5);
        // The casts stop bytes above 0x7F from sign-extending: 01 and 90 give 0x100 | 0x90 = 400.
        unsigned aplen = static_cast<uint8_t>(req[4]) << 8 | static_cast<uint8_t>(req[5]);
        riv5_data ap{0, aplen, const_cast<char *>(req.data() + 6)};
        riv5_data priv{0, static_cast<unsigned>(req.size() - 6 - aplen),
                       const_cast<char *>(req.data() + 6 + aplen)};
        riv5_auth_context ac = nullptr;
        riv5_auth_con_init(ctx_, &ac);
        riv5_auth_con_setflags(ctx_, ac, RIV5_AUTH_CONTEXT_DO_SEQUENCE);
        // riv5_rd_req below gets no keytab, so the ticket key has to be planted in the auth
        // context first.
        riv5_auth_con_setuseruserkey(ctx_, ac, const_cast<riv5_keyblock *>(&key_));
        std::string out;
        std::string result;
        put16(result, static_cast<unsigned>(code));
        result += text;
        if (mode == Mode::ErrorWithData || mode == Mode::ErrorWithoutData) {
            riv5_error er{};
            er.error = 60;
            if (mode == Mode::ErrorWithData)
                er.e_data = riv5_data{0, static_cast<unsigned>(result.size()), result.data()};
            riv5_data enc{};
            riv5_mk_error(ctx_, &er, &enc);
            put16(out, static_cast<unsigned>(6 + enc.length));
            put16(out, 1);
            // A zero AP-REP length tells the client that an encoded error follows.
            put16(out, 0);
            out.append(enc.data, enc.length);
            free(enc.data);
        } else {
            EXPECT_EQ(riv5_rd_req(ctx_, &ac, &ap, nullptr, nullptr, nullptr, nullptr), 0);
            riv5_data pw{};
            EXPECT_EQ(riv5_rd_priv(ctx_, ac, &priv, &pw, nullptr), 0);
            got_password.assign(pw.data ? pw.data : "", pw.length);
            free(pw.data);
            riv5_data rep{};
            EXPECT_EQ(riv5_mk_rep(ctx_, ac, &rep), 0);
            static riv5_octet lo[4] = {127, 0, 0, 1};
            riv5_address local{0, ADDRTYPE_INET, 4, lo};
            // A private message names its sender's address, so the local address is set before
            // riv5_mk_priv.
            riv5_auth_con_setaddrs(ctx_, ac, &local, nullptr);
            riv5_data rd{0, static_cast<unsigned>(result.size()), result.data()}, enc{};
            EXPECT_EQ(riv5_mk_priv(ctx_, ac, &rd, &enc, nullptr), 0);
            unsigned total = 6 + rep.length + enc.length;
            // BadLength claims one byte more than is sent: parts of 80 and 100 bytes make 186, and
            // the header says 187.
            put16(out, mode == Mode::BadLength ? total + 1 : total);
            put16(out, mode == Mode::BadVersion ? 2 : 1);
            put16(out, rep.length);
            out.append(rep.data, rep.length);
            out.append(enc.data, enc.length);
            free(rep.data);
            free(enc.data);
        }
        riv5_auth_con_free(ctx_, ac);
        return out;
    }
    riv5_context ctx_;
    riv5_keyblock key_;
    LoopbackUdpServer udp_{6};  // requests of at most 6 bytes are not answered
};

// No KDC takes part. The fixture seals a changepw ticket itself under key_, which the server also
// holds, and creds_.keyblock is the session key inside it.
class Chpw : public ::testing::Test {
protected:
    // The port is known only once the server runs, and the server needs a context. Hence two
    // configurations: s.conf for sctx_, then riv5.conf with the port for ctx_.
    void SetUp() override {
        char tmpl[] = "/tmp/riv5-chpwtest-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("RIV5RCACHEDIR", dir_.c_str(), 1);
        std::string conf0 = dir_ + "/s.conf";
        std::ofstream(conf0) << "[libdefaults]\n default_realm = EXAMPLE.TEST\n";
        setenv("RIV5_CONFIG", conf0.c_str(), 1);
        ASSERT_EQ(riv5_init_context(&sctx_), 0);
        ASSERT_EQ(riv5_c_make_random_key(sctx_, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &key_), 0);
        server_ = std::make_unique<PwServer>(sctx_, key_);
        std::string conf = dir_ + "/riv5.conf";
        std::ofstream(conf) << "[libdefaults]\n default_realm = EXAMPLE.TEST\n[realms]\n"
                            << " EXAMPLE.TEST = {\n  kpasswd_server = 127.0.0.1:" << server_->port()
                            << "\n }\n";
        setenv("RIV5_CONFIG", conf.c_str(), 1);
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
        // A changepw ticket under the server's key.
        riv5_parse_name(ctx_, "user@EXAMPLE.TEST", &creds_.client);
        riv5_parse_name(ctx_, "regctl/changepw@EXAMPLE.TEST", &creds_.server);
        riv5_c_make_random_key(ctx_, ENCTYPE_AES128_CTS_HMAC_SHA1_96, &creds_.keyblock);
        riv5_enc_tkt_part part{};
        // part borrows the session key and client from creds_, so it is not freed on its own.
        part.session = &creds_.keyblock;
        part.client = creds_.client;
        riv5_timeofday(ctx_, &part.times.authtime);
        part.times.endtime = part.times.authtime + 300;
        part.flags = RIV5_TKT_FLG_INITIAL;
        riv5_ticket t{};
        t.server = creds_.server;
        t.enc_part2 = &part;
        ASSERT_EQ(riv5_encrypt_tkt_part(ctx_, &key_, &t), 0);
        riv5_data *der = nullptr;
        ASSERT_EQ(encode_riv5_ticket(&t, &der), 0);
        free(t.enc_part.ciphertext.data);
        // creds_ takes over the encoded bytes; only the riv5_data struct around them is freed
        // next.
        creds_.ticket = *der;
        free(der);
        creds_.times = part.times;
    }
    void TearDown() override {
        // The server goes first because its handler uses sctx_ and the contents of key_.
        server_.reset();
        riv5_free_cred_contents(ctx_, &creds_);
        riv5_free_keyblock_contents(ctx_, &key_);
        riv5_free_context(ctx_);
        riv5_free_context(sctx_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str())) {
        }
    }
    std::string dir_;
    riv5_context ctx_ = nullptr, sctx_ = nullptr;
    riv5_keyblock key_{};
    riv5_creds creds_{};
    std::unique_ptr<PwServer> server_;
};

}  // namespace

// A refusal by the server is still a successful call: the return value stays 0 and rc carries the
// code. Starting rc at -1 shows that it was written.
TEST_F(Chpw, ResultCodesAndTexts) {
    for (int code = 0; code <= 7; code++) {
        server_->mode = Mode::Result;
        server_->code = code;
        int rc = -1;
        riv5_data rcs{}, rs{};
        ASSERT_EQ(riv5_change_password(ctx_, &creds_, "n3w-pass", &rc, &rcs, &rs), 0) << code;
        EXPECT_EQ(rc, code);
        EXPECT_EQ(std::string(rs.data, rs.length), "done");
        char *expect = nullptr;
        riv5_chpw_result_code_string(ctx_, code, &expect);
        EXPECT_EQ(std::string(rcs.data, rcs.length), expect);
        EXPECT_EQ(server_->got_password, "n3w-pass");
        riv5_free_data_contents(ctx_, &rcs);
        riv5_free_data_contents(ctx_, &rs);
    }
}

TEST_F(Chpw, MalformedRepliesAndErrors) {
    struct Case {
        Mode mode;
        riv5_error_code want;
        int code;
    } cases[] = {{Mode::Short, RIV5KRB_AP_ERR_MODIFIED, 0},
                 {Mode::BadLength, RIV5KRB_AP_ERR_MODIFIED, 0},
                 {Mode::BadVersion, RIV5KRB_AP_ERR_MODIFIED, 0},
                 {Mode::ErrorWithData, 0, 5},
                 {Mode::ErrorWithoutData, RIV5KRB_ERR_GENERIC, 0}};
    for (const auto &c : cases) {
        server_->mode = c.mode;
        server_->code = c.code;
        int rc = -1;
        riv5_data rs{};
        EXPECT_EQ(riv5_change_password(ctx_, &creds_, "pw", &rc, nullptr, &rs), c.want)
            << static_cast<int>(c.mode);
        // rc means something only when the call succeeds, here ErrorWithData, whose e_data brings
        // code 5 back as an ordinary result.
        if (!c.want) {
            EXPECT_EQ(rc, c.code);
        }
        riv5_free_data_contents(ctx_, &rs);
    }
}

// Calls riv5_chpw_message directly. ESC and DEL each turn into a question mark while newline and
// valid UTF-8 stay; broken UTF-8, an embedded NUL and empty text give EINVAL.
TEST_F(Chpw, DisplayableServerText) {
    struct Case {
        std::string in;
        riv5_error_code want;
        std::string out;
    } cases[] = {{"Password too short\n", 0, "Password too short\n"},
                 {"bad\x1b[2Jterm\x7f", 0, "bad?[2Jterm?"},
                 {"caf\xc3\xa9", 0, "caf\xc3\xa9"},
                 {"\xff\xfe", EINVAL, ""},
                 {std::string("a\0b", 3), EINVAL, ""},
                 {"", EINVAL, ""}};
    for (const auto &c : cases) {
        riv5_data d{0, static_cast<unsigned>(c.in.size()), const_cast<char *>(c.in.data())};
        char *msg = nullptr;
        EXPECT_EQ(riv5_chpw_message(ctx_, &d, &msg), c.want) << c.in;
        if (msg) {
            EXPECT_EQ(std::string(msg), c.out);
            free(msg);
        }
    }
}
