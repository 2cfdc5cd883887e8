// The authentication context and the helpers the AP, SAFE, PRIV and CRED code share.
#ifndef RIV5_AP_AP_INT_H
#define RIV5_AP_AP_INT_H

#include <cerrno>
#include <cstdlib>
#include <string>

#include <riv5/ap.h>
#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/riv5_err.h>
#include <riv5int/asn1.h>
#include <riv5int/barrier.h>

struct _riv5_auth_context {
    riv5_int32 flags = RIV5_AUTH_CONTEXT_DO_TIME;
    riv5_address *local_addr = nullptr;
    riv5_address *remote_addr = nullptr;
    riv5_address *local_port = nullptr;
    riv5_address *remote_port = nullptr;
    riv5_keyblock *key = nullptr;          // the ticket session key
    riv5_keyblock *send_subkey = nullptr;
    riv5_keyblock *recv_subkey = nullptr;
    riv5_keyblock *user_user_key = nullptr;
    riv5_ui_4 local_seq = 0;
    riv5_ui_4 remote_seq = 0;
    riv5_authenticator *authentp = nullptr; // the authenticator rd_req read
    riv5_timestamp sent_ctime = 0;          // of the authenticator mk_req sent
    riv5_int32 sent_cusec = 0;
    riv5_rcache rcache = nullptr;
    bool rcache_owned = false;
    riv5_data cstate{};                     // cipher state chained by mk_priv/rd_priv
    riv5_keyblock *cstate_key = nullptr;    // the key the state belongs to
    riv5_mk_req_checksum_func cksum_func = nullptr;
    void *cksum_data = nullptr;
    riv5_data server_text{};                // texts of the AP exchange, for replay tags
    riv5_data client_text{};
};

namespace riv5::ap {

// The key mk_* use (send subkey, else receive subkey, else session key) and the one rd_* use.
inline const riv5_keyblock *mk_key(riv5_auth_context ac) {
    return ac->send_subkey ? ac->send_subkey : ac->recv_subkey ? ac->recv_subkey : ac->key;
}
inline const riv5_keyblock *rd_key(riv5_auth_context ac) {
    return ac->recv_subkey ? ac->recv_subkey : ac->send_subkey ? ac->send_subkey : ac->key;
}

// A made message's encoding: handed out as *outbuf's bytes, or dropped (der may be null).
inline void hand_out(riv5_data *der, riv5_data *outbuf) {
    *outbuf = *der;
    free(der);
}
inline void drop(riv5_data *der) {
    if (der) {
        free(der->data);
        free(der);
    }
}

// Replaces *slot by a copy of key (null clears it).
riv5_error_code replace_key(riv5_context ctx, riv5_keyblock **slot, const riv5_keyblock *key);
riv5_error_code replace_addr(riv5_context ctx, riv5_address **slot, const riv5_address *addr);
// A random sequence number in [1, 2^30).
riv5_error_code random_seq(riv5_context ctx, riv5_ui_4 *out);
// Records the message in the replay cache; a replay is RIV5KRB_AP_ERR_REPEAT.
riv5_error_code store_replay(riv5_context ctx, riv5_rcache rc, const char *kind,
                             const riv5_data *server, const riv5_data *client,
                             const riv5_data *bytes, riv5_timestamp when);
// |t - now| within the clock skew.
bool within_skew(riv5_context ctx, riv5_timestamp t);
void set_text(riv5_data *slot, const std::string &text);
riv5_error_code unparse(riv5_context ctx, riv5_const_principal p, std::string &out);
// Replaces the text in *slot by the text of p (empty when it cannot be made).
void set_unparsed(riv5_context ctx, riv5_data *slot, riv5_const_principal p);

}  // namespace riv5::ap

#endif
