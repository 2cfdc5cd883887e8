// Codec helpers that involve keys: encrypt and decrypt into EncryptedData, encode-and-encrypt
// of a KDC reply, encryption and decryption of a ticket's encrypted part.
#include <riv5/ap.h>
#include <riv5/crypto.h>
#include <riv5int/asn1.h>

#include "plaintext.h"
#include "prim.h"

using namespace riv5::asn1;

namespace {

// Encodes with enc(writer) and encrypts the encoding into `out` (as riv5int_encrypt_data). The
// plaintext stays in buffers of this frame, zeroed when they go.
template <typename Enc>
riv5_error_code encode_encrypt(riv5_context ctx, const riv5_keyblock *key, riv5_keyusage usage,
                               riv5_enc_data *out, Enc &&enc) {
    try {
        Writer w;
        RIV5_TRY(enc(w));
        size_t size = w.size();
        // riv5_data holds its length in an unsigned int, so a larger encoding is refused before
        // the cast below could cut it short.
        if (size > 0xFFFFFFFFu)
            return ASN1_OVERFLOW;
        SmallBuf<uint8_t, 2048> flat;
        flat.resize(size);
        w.write_to(flat.data());
        riv5_data plain{};
        plain.magic = kMagicData;
        plain.length = static_cast<unsigned int>(size);
        plain.data = reinterpret_cast<char *>(flat.data());
        return riv5int_encrypt_data(ctx, key, usage, nullptr, &plain, out);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return ASN1_PARSE_ERROR;
    }
}

}  // namespace

extern "C" {

// Encrypts into a fresh buffer and changes `out` only once riv5_c_encrypt has succeeded, so a
// failure leaves the old contents in place. `out` has to be initialised beforehand: its magic and
// kvno are carried over and its ciphertext.data is freed, so that pointer must be null or a malloc
// block.
riv5_error_code riv5int_encrypt_data(riv5_context ctx, const riv5_keyblock *key,
                                     riv5_keyusage usage, const riv5_data *state,
                                     const riv5_data *plain, riv5_enc_data *out) {
    if (!key || !plain || !out)
        return EINVAL;
    size_t len = 0;
    RIV5_TRY(riv5_c_encrypt_length(ctx, key->enctype, plain->length, &len));
    if (len > 0xFFFFFFFFu)
        return EMSGSIZE;
    riv5_enc_data enc{};
    enc.magic = out->magic;
    enc.kvno = out->kvno;
    enc.enctype = key->enctype;
    enc.ciphertext.magic = kMagicData;
    enc.ciphertext.length = static_cast<unsigned int>(len);
    // malloc(0) may return null, which would be taken for lack of memory, so a length of zero asks
    // for one byte.
    enc.ciphertext.data = static_cast<char *>(malloc(len ? len : 1));
    if (!enc.ciphertext.data)
        return ENOMEM;
    riv5_error_code ret = riv5_c_encrypt(ctx, key, usage, state, plain, &enc);
    if (ret) {
        free(enc.ciphertext.data);
        return ret;
    }
    free(out->ciphertext.data);
    *out = enc;
    return 0;
}

// On success the caller owns plain->data and releases it with riv5int_free_plaintext. What plain
// held on entry is overwritten without being freed. Once the arguments have passed the null check,
// a failure leaves it empty with a null pointer.
riv5_error_code riv5int_decrypt_data(riv5_context ctx, const riv5_keyblock *key,
                                     riv5_keyusage usage, const riv5_data *state,
                                     const riv5_enc_data *in, riv5_data *plain) {
    if (!key || !in || !plain)
        return EINVAL;
    plain->magic = kMagicData;
    plain->length = 0;
    plain->data = nullptr;
    riv5_data out{};
    out.magic = kMagicData;
    out.length = in->ciphertext.length;
    // One byte more than the ciphertext leaves room for the NUL stored below. The length is
    // widened before the addition, since 0xFFFFFFFF + 1 would wrap to 0 in 32 bits.
    out.data = static_cast<char *>(malloc(static_cast<size_t>(in->ciphertext.length) + 1));
    if (!out.data)
        return ENOMEM;
    riv5_error_code ret = riv5_c_decrypt(ctx, key, usage, state, in, &out);
    if (ret) {
        // A failed decryption may leave some plaintext behind and may have changed out.length, so
        // the wipe covers the length that was allocated for.
        zap(out.data, in->ciphertext.length);
        free(out.data);
        return ret;
    }
    out.data[out.length] = '\0';
    *plain = out;
    return 0;
}

// The wipe covers plain->length bytes, so the length must not have been shortened since
// decryption. Both fields are reset, and a second call then finds nothing to free.
void riv5int_free_plaintext(riv5_data *plain) {
    if (!plain)
        return;
    zap(plain->data, plain->length);
    free(plain->data);
    plain->data = nullptr;
    plain->length = 0;
}

// Encrypts encpart first and encodes the reply second, because the outer message contains the
// ciphertext. rep is changed on the way: its enc_part and msg_type keep their new values even when
// the final encoding fails.
riv5_error_code riv5_encode_kdc_rep(riv5_context ctx, riv5_msgtype type,
                                    const riv5_enc_kdc_rep_part *encpart, int using_subkey,
                                    const riv5_keyblock *reply_key, riv5_kdc_rep *rep,
                                    riv5_data **enc_rep) {
    if (!enc_rep)
        return EINVAL;
    *enc_rep = nullptr;
    if (!encpart || !reply_key || !rep)
        return EINVAL;
    riv5_keyusage usage;
    int app;
    if (type == RIV5_AS_REP) {
        usage = RIV5_KEYUSAGE_AS_REP_ENCPART;
        app = RIV5_APP_ENC_AS_REP_PART;
    } else if (type == RIV5_TGS_REP) {
        // using_subkey counts only for a TGS reply. It selects the key usage alone, so the caller
        // must pass the reply_key that goes with it.
        usage = using_subkey ? RIV5_KEYUSAGE_TGS_REP_ENCPART_SUBKEY
                             : RIV5_KEYUSAGE_TGS_REP_ENCPART_SESSKEY;
        app = RIV5_APP_ENC_TGS_REP_PART;
    } else {
        return EINVAL;
    }
    RIV5_TRY(encode_encrypt(ctx, reply_key, usage, &rep->enc_part, [&](Writer &w) {
        return enc_enc_kdc_rep_part_tagged(w, encpart, static_cast<uint8_t>(app));
    }));
    rep->msg_type = type;
    return type == RIV5_AS_REP ? encode_riv5_as_rep(rep, enc_rep) : encode_riv5_tgs_rep(rep, enc_rep);
}

// Reads enc_part2, which stays in place, and writes enc_part. The kvno in enc_part is kept by
// riv5int_encrypt_data, so the caller sets it there.
riv5_error_code riv5_encrypt_tkt_part(riv5_context ctx, const riv5_keyblock *srv_key,
                                      riv5_ticket *ticket) {
    if (!srv_key || !ticket || !ticket->enc_part2)
        return EINVAL;
    return encode_encrypt(ctx, srv_key, RIV5_KEYUSAGE_KDC_REP_TICKET, &ticket->enc_part,
                          [&](Writer &w) { return enc_enc_tkt_part(w, ticket->enc_part2); });
}

// Decodes into a local part and swaps it in at the very end, so after an error the ticket still
// has its earlier enc_part2.
riv5_error_code riv5_decrypt_tkt_part(riv5_context ctx, const riv5_keyblock *srv_key,
                                      riv5_ticket *ticket) {
    if (!srv_key || !ticket)
        return EINVAL;
    if (srv_key->enctype != ticket->enc_part.enctype)
        return RIV5_BAD_ENCTYPE;
    riv5_enc_tkt_part *part = nullptr;
    try {
        Plaintext plain;
        RIV5_TRY(plain.decrypt(ctx, srv_key, RIV5_KEYUSAGE_KDC_REP_TICKET, nullptr,
                               &ticket->enc_part));
        RIV5_TRY(decode_riv5_enc_tkt_part(plain.data(), &part));
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    // Pointers into the previously decoded part are dead after this.
    riv5_free_enc_tkt_part(ctx, ticket->enc_part2);
    ticket->enc_part2 = part;
    return 0;
}

}  // extern "C"

#include <riv5/keytab.h>

extern "C" riv5_error_code riv5_server_decrypt_ticket_keytab(riv5_context ctx, riv5_keytab kt,
                                                             riv5_ticket *ticket) {
    if (!kt || !ticket || !ticket->server)
        return EINVAL;
    riv5_keytab_entry entry{};
    RIV5_TRY(riv5_kt_get_entry(ctx, kt, ticket->server, ticket->enc_part.kvno,
                               ticket->enc_part.enctype, &entry));
    riv5_error_code ret = riv5_decrypt_tkt_part(ctx, &entry.key, ticket);
    // The key lives inside the entry, so the entry is released only after decryption, whether that
    // worked or not.
    riv5_kt_free_entry(ctx, &entry);
    return ret;
}
