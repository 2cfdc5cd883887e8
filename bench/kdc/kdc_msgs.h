// Requests and reply checks of the load generator: AS-REQs (plain or with an encrypted
// timestamp), TGS-REQs from a ticket-granting ticket, and the checks every reply goes through
// (decryption with the expected key, nonce, client and server names).
#ifndef BENCH_KDC_KDC_MSGS_H
#define BENCH_KDC_KDC_MSGS_H

#include <memory>
#include <string>
#include <vector>

#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/crypto.h>

namespace bench {

// What a reply turned out to be. `what` is a short fixed tag for the error table.
struct Outcome {
    bool ok = false;
    int krb_error = -1;      // the KRB-ERROR's number when the reply is one
    const char *what = "";
};

// A ticket-granting ticket and its session key, got with an AS exchange.
struct Tgt {
    unsigned user = 0;
    riv5_ticket *ticket = nullptr;
    riv5_keyblock session{};
};

// One per thread: a library context and the principals and keys of the realm, made on first use.
class Client {
public:
    explicit Client(const std::string &realm);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    riv5_context context() const { return ctx_; }

    // An AS-REQ for krbtgt/REALM from user `user`, with PA-ENC-TIMESTAMP when `with_ts`.
    riv5_error_code make_as_req(unsigned user, bool with_ts, riv5_int32 nonce, std::string &out);
    // Checks an AS-REP to that request; with `tgt` set, keeps its ticket and session key.
    Outcome check_as_rep(unsigned user, riv5_int32 nonce, const std::string &reply,
                         Tgt *tgt = nullptr);

    // A TGS-REQ for service `service`, authenticated with `tgt`.
    riv5_error_code make_tgs_req(const Tgt &tgt, unsigned service, riv5_int32 nonce,
                                 std::string &out);
    // Reads a TGS-REQ of ours back the way a KDC does (authenticator decrypted with the
    // session key, its checksum verified over the body); returns null or what is wrong.
    const char *self_check_tgs_req(const Tgt &tgt, const std::string &req);
    Outcome check_tgs_rep(const Tgt &tgt, unsigned service, riv5_int32 nonce,
                          const std::string &reply);

    void free_tgt(Tgt &tgt);

private:
    riv5_principal user_principal(unsigned i);
    riv5_principal service_principal(unsigned i);
    const riv5_keyblock *user_key(unsigned i);
    Outcome error_outcome(const std::string &reply);
    // Decrypts and decodes the encrypted part of a KDC reply of message type `type` (11 or 13).
    Outcome open_reply(const std::string &reply, int type, const riv5_keyblock *key,
                       riv5_keyusage usage, riv5_int32 nonce, riv5_const_principal client,
                       riv5_const_principal server, riv5_kdc_rep **rep_out,
                       riv5_enc_kdc_rep_part **enc_out);

    riv5_context ctx_ = nullptr;
    std::string realm_;
    riv5_principal tgs_ = nullptr;
    std::vector<riv5_principal> users_;
    std::vector<riv5_principal> services_;
    std::vector<std::unique_ptr<riv5_keyblock>> keys_;
};

}  // namespace bench

#endif
