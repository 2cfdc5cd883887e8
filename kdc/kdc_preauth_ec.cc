// Encrypted challenge (RFC 6113): the client proves its long-term key inside a FAST tunnel by
// encrypting a timestamp under a key derived from the armor key and its own key.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>
#include <riv5int/support.h>

#include "kdc_preauth.h"

namespace {

// Runs the encrypted challenge exchange in both directions, and the mechanism works only when the
// request carries a FAST armor key. ec_verify decrypts the client's timestamp with a key derived
// from the armor key and each long-term key in turn. It then marks the ticket as pre-authenticated
// and derives a second key for the KDC's answer. That key travels as the request's module data to
// ec_return, which encrypts the KDC's own time under it, and ec_free_modreq releases it
// afterwards. The functions share no other state and are reached through the table that the init
// function fills.
riv5_preauthtype ec_types[] = {RIV5_PADATA_ENCRYPTED_CHALLENGE, 0};

void ec_edata(riv5_context ctx, riv5_kdc_req *, riv5_kdcpreauth_callbacks cb,
              riv5_kdcpreauth_rock rock, riv5_kdcpreauth_moddata, riv5_preauthtype,
              riv5_kdcpreauth_edata_respond_fn respond, void *arg)
{
    // The answer carries no data, just a code: 0 when there is an armor key and ENOENT when there
    // is none. The encrypted timestamp module answers the other way round, so for a given request
    // just one of the two reports 0.
    riv5_keyblock *armor_key = cb->fast_armor(ctx, rock);
    (*respond)(arg, armor_key != nullptr ? 0 : ENOENT, nullptr);
}

// Every path ends in exactly one call to respond. The key passed there is non-null only after a
// successful check, and from then on it belongs to the request as module data.
void ec_verify(riv5_context ctx, riv5_data *, riv5_kdc_req *, riv5_enc_tkt_part *enc_tkt_reply,
               riv5_pa_data *data, riv5_kdcpreauth_callbacks cb, riv5_kdcpreauth_rock rock,
               riv5_kdcpreauth_moddata, riv5_kdcpreauth_verify_respond_fn respond, void *arg)
{
    riv5_keyblock *armor_key = cb->fast_armor(ctx, rock);
    if (armor_key == nullptr) {
        riv5_set_error_message(ctx, ENOENT, "Encrypted Challenge used outside of FAST tunnel");
        (*respond)(arg, ENOENT, nullptr, nullptr, nullptr);
        return;
    }

    riv5_error_code retval;
    // Everything that cleanup releases is declared and cleared up here, because the gotos below
    // may reach cleanup before any of it is filled.
    riv5_enc_data *enc = nullptr;
    riv5_data plain{};
    riv5_keyblock *client_keys = nullptr;
    riv5_keyblock *challenge_key = nullptr;
    riv5_keyblock *kdc_challenge_key = nullptr;
    riv5_pa_enc_ts *ts = nullptr;
    riv5_keyblock *used = nullptr;
    riv5_data der{};
    der.length = data->length;
    der.data = reinterpret_cast<char *>(data->contents);

    retval = decode_riv5_enc_data(&der, &enc);
    if (retval != 0)
        goto cleanup;
    // The extra byte keeps the size above zero for an empty ciphertext, so a null result means
    // that memory ran out.
    plain.data = static_cast<char *>(std::malloc(enc->ciphertext.length + 1));
    if (plain.data == nullptr) {
        retval = ENOMEM;
        goto cleanup;
    }
    retval = cb->client_keys(ctx, rock, &client_keys);
    if (retval != 0)
        goto cleanup;

    // Failure is assumed until a key works. A key that cannot be combined or does not decrypt is
    // skipped, since the client may have used any of its long-term keys. The list ends at an entry
    // with enctype 0.
    retval = RIV5KDC_ERR_PREAUTH_FAILED;
    for (riv5_keyblock *k = client_keys; k->enctype != 0; k++) {
        if (riv5_c_fx_cf2_simple(ctx, armor_key, "clientchallengearmor", k,
                                 "challengelongterm", &challenge_key) != 0)
            continue;
        // Set again on each round, because an earlier decryption attempt may have changed the
        // length.
        plain.length = enc->ciphertext.length;
        riv5_error_code r = riv5_c_decrypt(ctx, challenge_key,
                                           RIV5_KEYUSAGE_ENC_CHALLENGE_CLIENT, nullptr, enc,
                                           &plain);
        riv5_free_keyblock(ctx, challenge_key);
        challenge_key = nullptr;
        if (r == 0) {
            // This points into client_keys, so the KDC's key must be derived from it before
            // cleanup frees that list.
            used = k;
            retval = 0;
            break;
        }
    }
    if (used == nullptr) {
        riv5_set_error_message(ctx, RIV5KDC_ERR_PREAUTH_FAILED,
                               "Incorrect password in encrypted challenge");
        goto cleanup;
    }

    {
        riv5_timestamp now;
        retval = decode_riv5_pa_enc_ts(&plain, &ts);
        if (retval == 0)
            retval = riv5_timeofday(ctx, &now);
        if (retval != 0)
            goto cleanup;
        // Widening to 64 bits first keeps the subtraction and the sign change from overflowing.
        // With an allowed skew of 300, a difference of 299 seconds either way passes and 300 gives
        // RIV5KRB_AP_ERR_SKEW.
        int64_t diff = int64_t(now) - int64_t(ts->patimestamp);
        if (diff < 0)
            diff = -diff;
        if (diff < int64_t(cb->max_time_skew(ctx, rock))) {
            enc_tkt_reply->flags |= TKT_FLG_PRE_AUTH;
            // A failure here does not undo the client's success: the key stays null and ec_return
            // then sends no KDC challenge.
            if (riv5_c_fx_cf2_simple(ctx, armor_key, "kdcchallengearmor", used,
                                     "challengelongterm", &kdc_challenge_key) != 0)
                kdc_challenge_key = nullptr;
        } else {
            retval = RIV5KRB_AP_ERR_SKEW;
        }
    }

cleanup:
    cb->free_keys(ctx, rock, client_keys);
    if (plain.data != nullptr) {
        // The wipe covers the full ciphertext length, as decryption may have shortened
        // plain.length. It reads enc, so it has to run before enc is freed.
        riv5int_zap(plain.data, enc != nullptr ? enc->ciphertext.length : 0);
        std::free(plain.data);
    }
    riv5_free_enc_data(ctx, enc);
    std::free(ts);
    (*respond)(arg, retval, kdc_challenge_key, nullptr, nullptr);
}

// Each step runs only while retval is still 0, so a failure falls through to the common release
// code at the end and *send_pa stays null.
riv5_error_code ec_return(riv5_context ctx, riv5_pa_data *, riv5_data *, riv5_kdc_req *,
                          riv5_kdc_rep *, riv5_keyblock *, riv5_pa_data **send_pa,
                          riv5_kdcpreauth_callbacks, riv5_kdcpreauth_rock,
                          riv5_kdcpreauth_moddata, riv5_kdcpreauth_modreq modreq)
{
    *send_pa = nullptr;
    auto *challenge_key = static_cast<riv5_keyblock *>(modreq);
    // No key means there is nothing to prove with, which counts as success without reply pa-data.
    if (challenge_key == nullptr)
        return 0;
    riv5_error_code retval;
    riv5_pa_enc_ts ts{};
    riv5_data *plain = nullptr;
    riv5_data *der = nullptr;
    riv5_enc_data enc{};
    size_t len = 0;

    retval = riv5_us_timeofday(ctx, &ts.patimestamp, &ts.pausec);
    if (retval == 0)
        retval = encode_riv5_pa_enc_ts(&ts, &plain);
    if (retval == 0)
        retval = riv5_c_encrypt_length(ctx, challenge_key->enctype, plain->length, &len);
    if (retval == 0) {
        enc.ciphertext.data = static_cast<char *>(std::malloc(len > 0 ? len : 1));
        enc.ciphertext.length = static_cast<unsigned int>(len);
        retval = enc.ciphertext.data == nullptr ? ENOMEM : 0;
    }
    if (retval == 0)
        retval = riv5_c_encrypt(ctx, challenge_key, RIV5_KEYUSAGE_ENC_CHALLENGE_KDC, nullptr,
                                plain, &enc);
    if (retval == 0) {
        enc.enctype = challenge_key->enctype;
        retval = encode_riv5_enc_data(&enc, &der);
    }
    if (retval == 0) {
        auto *pa = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
        if (pa == nullptr) {
            retval = ENOMEM;
        } else {
            pa->pa_type = RIV5_PADATA_ENCRYPTED_CHALLENGE;
            pa->length = der->length;
            pa->contents = reinterpret_cast<riv5_octet *>(der->data);
            // The encoded bytes now belong to pa. Detaching them keeps riv5_free_data from freeing
            // what the reply still uses.
            der->data = nullptr;
            der->length = 0;
            *send_pa = pa;
        }
    }
    riv5_free_data(ctx, der);
    riv5_free_data(ctx, plain);
    std::free(enc.ciphertext.data);
    // The challenge key is spent: its bytes are wiped now, and the keyblock itself goes with
    // the request's module data (ec_free_modreq).
    riv5int_zap(challenge_key->contents, challenge_key->length);
    challenge_key->length = 0;
    return retval;
}

void ec_free_modreq(riv5_context ctx, riv5_kdcpreauth_moddata, riv5_kdcpreauth_modreq modreq)
{
    riv5_free_keyblock(ctx, static_cast<riv5_keyblock *>(modreq));
}

}  // namespace

riv5_error_code kdcpreauth_encrypted_challenge_initvt(riv5_context, int maj_ver, int,
                                                      riv5_plugin_vtable vtable)
{
    if (maj_ver != 1)
        return RIV5_PLUGIN_VER_NOTSUPP;
    auto *vt = reinterpret_cast<riv5_kdcpreauth_vtable>(vtable);
    vt->name = "encrypted_challenge";
    // The table keeps a pointer to the static list, which ends with 0.
    vt->pa_type_list = ec_types;
    vt->edata = ec_edata;
    vt->verify = ec_verify;
    vt->return_padata = ec_return;
    vt->free_modreq = ec_free_modreq;
    return 0;
}
