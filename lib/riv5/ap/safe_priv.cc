// KRB-SAFE and KRB-PRIV: making and reading, with the time, sequence, address and replay rules
// of the authentication context.
#include <cstring>

#include "ap_int.h"

using namespace riv5::ap;

namespace {

// Makes and reads checksummed (SAFE) and encrypted (PRIV) messages through shared opening and
// closing steps. A maker runs start_make, fill_frame, its own checksum or encryption, then
// finish_make. A reader runs start_read, its own decoding and verification or decryption, then
// finish_read, which calls incoming. The order matters: addresses, time, replay and sequence are
// looked at after the cryptographic step has succeeded, so a message failing that step changes
// neither the replay cache nor the expected number. The authentication context holds the state the
// calls share: keys, addresses, cache, cipher state and the two counters.
constexpr int kSafeTag = 20, kPrivTag = 21;  // the messages' application tags

// Values for one outgoing message. They stay zero unless the flags ask for them, and a reader with
// DO_TIME treats a zero time as missing.
struct Header {
    riv5_timestamp timestamp = 0;
    riv5_int32 usec = 0;
    riv5_ui_4 seq = 0;
};

// Time and sequence number of an outgoing message, by the context's flags.
riv5_error_code outgoing(riv5_context ctx, riv5_auth_context ac, Header &h,
                         riv5_replay_data *outdata) {
    if ((ac->flags & (RIV5_AUTH_CONTEXT_RET_TIME | RIV5_AUTH_CONTEXT_RET_SEQUENCE)) && !outdata)
        return EINVAL;
    // A RET flag fetches the value for the caller alone; fill_frame puts it into the message only
    // under the matching DO flag.
    if (ac->flags & (RIV5_AUTH_CONTEXT_DO_TIME | RIV5_AUTH_CONTEXT_RET_TIME))
        RIV5_TRY(riv5_us_timeofday(ctx, &h.timestamp, &h.usec));
    if (ac->flags & (RIV5_AUTH_CONTEXT_DO_SEQUENCE | RIV5_AUTH_CONTEXT_RET_SEQUENCE))
        h.seq = ac->local_seq;
    // Filled before the cryptographic step, so outdata can hold values although the maker fails
    // later.
    if (outdata) {
        outdata->timestamp = h.timestamp;
        outdata->usec = h.usec;
        outdata->seq = h.seq;
    }
    return 0;
}

// Kept apart from outgoing, which only reads the counter, so that a failed maker does not use up a
// number.
void advance(riv5_auth_context ac) {
    if (ac->flags & RIV5_AUTH_CONTEXT_DO_SEQUENCE)
        ac->local_seq++;
}

// The checks of an incoming message other than its integrity; `bytes` are what a replay tag
// covers.
riv5_error_code incoming(riv5_context ctx, riv5_auth_context ac, const char *kind,
                         const riv5_address *s_addr, const riv5_address *r_addr,
                         riv5_timestamp timestamp, riv5_int32 usec, riv5_ui_4 seq,
                         const riv5_data *bytes, riv5_replay_data *data_out) {
    if ((ac->flags & (RIV5_AUTH_CONTEXT_RET_TIME | RIV5_AUTH_CONTEXT_RET_SEQUENCE)) && !data_out)
        return EINVAL;
    // Once the peer's address is known, a message without a sender address fails just like one
    // with the wrong address. The receiver address below is optional and is compared only when
    // both the message and the context have one.
    if (ac->remote_addr && (!s_addr || !riv5_address_compare(ctx, s_addr, ac->remote_addr)))
        return RIV5KRB_AP_ERR_BADADDR;
    if (r_addr && ac->local_addr && !riv5_address_compare(ctx, r_addr, ac->local_addr))
        return RIV5KRB_AP_ERR_BADADDR;
    if (ac->flags & RIV5_AUTH_CONTEXT_DO_TIME) {
        if (!timestamp || !within_skew(ctx, timestamp))
            return RIV5KRB_AP_ERR_SKEW;
        if (!ac->rcache)
            return RIV5_RC_REQUIRED;
        // This runs before the sequence check, so under both flags a repeated message ends here
        // and not in BADORDER. A fresh message with a wrong number has been recorded by the time
        // it is refused.
        RIV5_TRY(store_replay(ctx, ac->rcache, kind, &ac->server_text, &ac->client_text,
                                 bytes, timestamp));
    }
    if (ac->flags & RIV5_AUTH_CONTEXT_DO_SEQUENCE) {
        // The match is exact: if 7 is expected, 6 and 8 are both refused, and 7 moves the
        // expectation to 8.
        if (seq != ac->remote_seq)
            return RIV5KRB_AP_ERR_BADORDER;
        ac->remote_seq++;
    }
    if (data_out) {
        data_out->timestamp = timestamp;
        data_out->usec = usec;
        data_out->seq = seq;
    }
    return 0;
}

// The start of a maker: arguments, the sending key, the local address, the header.
riv5_error_code start_make(riv5_context ctx, riv5_auth_context ac, const riv5_data *userdata,
                           riv5_data *outbuf, riv5_replay_data *outdata,
                           const riv5_keyblock **key, Header &h) {
    if (!ac || !userdata || !outbuf)
        return EINVAL;
    // Cleared early so that the later failures leave an empty outbuf and not stale contents.
    outbuf->length = 0;
    outbuf->data = nullptr;
    *key = mk_key(ac);
    if (!*key)
        return RIV5_NOKEY;
    if (!ac->local_addr)
        return RIV5_LOCAL_ADDR_REQUIRED;
    return outgoing(ctx, ac, h, outdata);
}

// The frame both messages carry around the user data: time, sequence number, addresses.
template <typename M>
void fill_frame(M &m, riv5_auth_context ac, const Header &h, const riv5_data *userdata) {
    // A shallow copy: m borrows the user data and the context's addresses, so the makers encode it
    // and do not release it as an owned message.
    m.user_data = *userdata;
    m.timestamp = (ac->flags & RIV5_AUTH_CONTEXT_DO_TIME) ? h.timestamp : 0;
    m.usec = h.usec;
    m.seq_number = (ac->flags & RIV5_AUTH_CONTEXT_DO_SEQUENCE) ? h.seq : 0;
    m.s_address = ac->local_addr;
    m.r_address = ac->remote_addr;
}

// The end of a maker: the message's replay tag kept (a context with time and a replay cache),
// then the sequence number advanced and the encoding handed out; on failure it is dropped.
riv5_error_code finish_make(riv5_context ctx, riv5_auth_context ac, const char *kind,
                            const riv5_data *tagged, riv5_timestamp timestamp, riv5_error_code ret,
                            riv5_data *der, riv5_data *outbuf) {
    // The cache is optional for a maker, whereas incoming insists on one under DO_TIME.
    if (!ret && (ac->flags & RIV5_AUTH_CONTEXT_DO_TIME) && ac->rcache)
        ret = store_replay(ctx, ac->rcache, kind, &ac->server_text, &ac->client_text, tagged,
                           timestamp);
    if (ret) {
        drop(der);
        return ret;
    }
    // Reached only after the replay tag has been stored, so a refused store neither advances the
    // number nor hands out a message.
    advance(ac);
    hand_out(der, outbuf);
    return 0;
}

// The start of a reader: arguments, the receiving key, then the message's application tag.
riv5_error_code start_read(riv5_auth_context ac, const riv5_data *inbuf, int tag,
                           riv5_data *userdata_out, const riv5_keyblock **key) {
    if (!ac || !inbuf || !userdata_out)
        return EINVAL;
    userdata_out->length = 0;
    userdata_out->data = nullptr;
    *key = rd_key(ac);
    if (!*key)
        return RIV5_NOKEY;
    // Checking the tag before decoding means a PRIV message given to riv5_rd_safe is refused with
    // the context's counters and cache untouched.
    return RIV5INT_IS_APP_MSG(inbuf, tag) ? 0 : RIV5KRB_AP_ERR_MSG_TYPE;
}

// The end of a reader: the checks of the frame around the user data (`tagged` what a replay tag
// covers), then the user data moved out of the message.
template <typename M>
riv5_error_code finish_read(riv5_context ctx, riv5_auth_context ac, const char *kind, M &m,
                            const riv5_data *tagged, riv5_replay_data *data_out,
                            riv5_data *userdata_out) {
    RIV5_TRY(incoming(ctx, ac, kind, m.s_address, m.r_address, m.timestamp, m.usec, m.seq_number,
                      tagged, data_out));
    *userdata_out = m.user_data;
    // Emptied because the caller still frees m, and the bytes now belong to userdata_out.
    m.user_data = riv5_data{};
    return 0;
}

}  // namespace

extern "C" {

riv5_error_code riv5_mk_safe(riv5_context ctx, riv5_auth_context ac, const riv5_data *userdata,
                             riv5_data *outbuf, riv5_replay_data *outdata) {
    const riv5_keyblock *key = nullptr;
    Header h;
    RIV5_TRY(start_make(ctx, ac, userdata, outbuf, outdata, &key, h));
    riv5_safe safe{};
    fill_frame(safe, ac, h, userdata);
    // Encode once with an empty checksum to get the exact body bytes the checksum covers.
    riv5_checksum empty{};
    safe.checksum = &empty;
    riv5_data *draft = nullptr, *der = nullptr;
    RIV5_TRY(encode_riv5_safe(&safe, &draft));
    riv5_data body{};
    riv5_checksum cksum{};
    // Field 2 is the body without the checksum, so the final encoding carries the same body. It
    // points into draft, which must therefore live until the checksum is made.
    riv5_error_code ret = riv5int_asn1_find_field(draft, 1, 2, &body);
    if (!ret)
        ret = riv5_c_make_checksum(ctx, 0, key, RIV5_KEYUSAGE_KRB_SAFE_CKSUM, &body, &cksum);
    if (!ret) {
        safe.checksum = &cksum;
        ret = encode_riv5_safe(&safe, &der);
    }
    // Borrows the checksum's bytes, so those are freed after finish_make. When ret is already an
    // error, finish_make does not look at the tag.
    riv5_data tagged{0, cksum.length, reinterpret_cast<char *>(cksum.contents)};
    ret = finish_make(ctx, ac, "SAFE", &tagged, h.timestamp, ret, der, outbuf);
    drop(draft);
    riv5_free_checksum_contents(ctx, &cksum);
    return ret;
}

riv5_error_code riv5_rd_safe(riv5_context ctx, riv5_auth_context ac, const riv5_data *inbuf,
                             riv5_data *userdata_out, riv5_replay_data *data_out) {
    const riv5_keyblock *key = nullptr;
    RIV5_TRY(start_read(ac, inbuf, kSafeTag, userdata_out, &key));
    riv5_safe *safe = nullptr;
    RIV5_TRY(decode_riv5_safe(inbuf, &safe));
    riv5_error_code ret = 0;
    riv5_cksumtype type = safe->checksum->checksum_type;
    // An unkeyed checksum could be computed by anyone over changed data, so the type is judged
    // before the value.
    if (!riv5_c_is_keyed_cksum(type) || !riv5_c_is_coll_proof_cksum(type)) {
        ret = RIV5KRB_AP_ERR_INAPP_CKSUM;
    } else {
        // Verify over the body bytes as received; fall back to our own encoding of them.
        riv5_boolean valid = 0;
        riv5_data body{};
        // If the field is not found, ret stays 0 and valid stays 0, which leads to the second
        // attempt below and not straight to an error.
        if (!riv5int_asn1_find_field(inbuf, 1, 2, &body))
            ret = riv5_c_verify_checksum(ctx, key, RIV5_KEYUSAGE_KRB_SAFE_CKSUM, &body,
                                         safe->checksum, &valid);
        if (!ret && !valid) {
            riv5_checksum empty{};
            riv5_checksum *orig = safe->checksum;
            safe->checksum = &empty;
            riv5_data *again = nullptr;
            ret = encode_riv5_safe(safe, &again);
            // The original checksum has to be back before the second verification, and before
            // riv5_free_safe, which would otherwise be given the stack object empty.
            safe->checksum = orig;
            if (!ret && !riv5int_asn1_find_field(again, 1, 2, &body))
                ret = riv5_c_verify_checksum(ctx, key, RIV5_KEYUSAGE_KRB_SAFE_CKSUM, &body,
                                             safe->checksum, &valid);
            drop(again);
        }
        if (!ret && !valid)
            ret = RIV5KRB_AP_ERR_MODIFIED;
    }
    if (!ret) {
        // The maker uses the checksum as its replay tag too, so both ends record a message under
        // the same bytes.
        riv5_data tagged{0, safe->checksum->length,
                         reinterpret_cast<char *>(safe->checksum->contents)};
        ret = finish_read(ctx, ac, "SAFE", *safe, &tagged, data_out, userdata_out);
    }
    riv5_free_safe(ctx, safe);
    return ret;
}

riv5_error_code riv5_mk_priv(riv5_context ctx, riv5_auth_context ac, const riv5_data *userdata,
                             riv5_data *outbuf, riv5_replay_data *outdata) {
    const riv5_keyblock *key = nullptr;
    Header h;
    RIV5_TRY(start_make(ctx, ac, userdata, outbuf, outdata, &key, h));
    riv5_priv_enc_part part{};
    fill_frame(part, ac, h, userdata);
    riv5_data *plain = nullptr, *der = nullptr;
    riv5_priv priv{};
    RIV5_TRY(encode_riv5_enc_priv_part(&part, &plain));
    // A cipher state is passed only if the context has one. It then links each message to the one
    // before, so both ends must process the messages in the same order.
    riv5_error_code ret = riv5int_encrypt_data(ctx, key, RIV5_KEYUSAGE_KRB_PRIV_ENCPART,
                                               ac->cstate.data ? &ac->cstate : nullptr, plain,
                                               &priv.enc_part);
    riv5int_free_plaintext(plain);
    free(plain);
    if (!ret)
        ret = encode_riv5_priv(&priv, &der);
    // The ciphertext is the replay tag, so it is freed only after finish_make has used it.
    ret = finish_make(ctx, ac, "PRIV", &priv.enc_part.ciphertext, h.timestamp, ret, der, outbuf);
    free(priv.enc_part.ciphertext.data);
    return ret;
}

riv5_error_code riv5_rd_priv(riv5_context ctx, riv5_auth_context ac, const riv5_data *inbuf,
                             riv5_data *userdata_out, riv5_replay_data *data_out) {
    const riv5_keyblock *key = nullptr;
    RIV5_TRY(start_read(ac, inbuf, kPrivTag, userdata_out, &key));
    riv5_priv *priv = nullptr;
    RIV5_TRY(decode_riv5_priv(inbuf, &priv));
    riv5_data plain{};
    riv5_error_code ret = riv5int_decrypt_data(ctx, key, RIV5_KEYUSAGE_KRB_PRIV_ENCPART,
                                               ac->cstate.data ? &ac->cstate : nullptr,
                                               &priv->enc_part, &plain);
    riv5_priv_enc_part *part = nullptr;
    if (!ret) {
        ret = decode_riv5_enc_priv_part(&plain, &part);
        riv5int_free_plaintext(&plain);
    }
    if (!ret)
        ret = finish_read(ctx, ac, "PRIV", *part, &priv->enc_part.ciphertext, data_out,
                          userdata_out);
    // finish_read has emptied the part's user data on success, so releasing the part leaves the
    // caller's bytes alone.
    riv5_free_priv_enc_part(ctx, part);
    riv5_free_priv(ctx, priv);
    return ret;
}

}  // extern "C"
