// Encrypted timestamp (RFC 4120 PA-ENC-TIMESTAMP): the client encrypts the current time in its
// long-term key.
#include <cerrno>
#include <cstdlib>

#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>
#include <riv5int/support.h>
#if __has_include(<riv5/kdb_err.h>)
#include <riv5/kdb_err.h>
#endif

#include "kdc_preauth.h"

namespace {

// Checks an encrypted timestamp sent without FAST armor against the client's long-term keys.
// enc_ts_get answers 0 only when the request has no armor key. enc_ts_verify decodes the pa-data,
// tries each stored key of the matching enctype, compares the time inside with the KDC's clock and
// sets the pre-authenticated flag. The key that worked is handed to the request for later use.
riv5_preauthtype enc_ts_types[] = {RIV5_PADATA_ENC_TIMESTAMP, 0};

void enc_ts_get(riv5_context ctx, riv5_kdc_req *, riv5_kdcpreauth_callbacks cb,
                riv5_kdcpreauth_rock rock, riv5_kdcpreauth_moddata, riv5_preauthtype,
                riv5_kdcpreauth_edata_respond_fn respond, void *arg)
{
    riv5_keyblock *armor_key = cb->fast_armor(ctx, rock);
    (*respond)(arg, armor_key != nullptr ? ENOENT : 0, nullptr);
}

void enc_ts_verify(riv5_context ctx, riv5_data *, riv5_kdc_req *,
                   riv5_enc_tkt_part *enc_tkt_reply, riv5_pa_data *pa,
                   riv5_kdcpreauth_callbacks cb, riv5_kdcpreauth_rock rock,
                   riv5_kdcpreauth_moddata, riv5_kdcpreauth_verify_respond_fn respond, void *arg)
{
    auto *client = static_cast<riv5_db_entry *>(cb->client_entry(ctx, rock));
    riv5_error_code retval;
    riv5_error_code decrypt_err = 0;
    riv5_enc_data *enc = nullptr;
    riv5_data plain{};
    riv5_pa_enc_ts *ts = nullptr;
    riv5_data der{};
    der.length = pa->length;
    der.data = reinterpret_cast<char *>(pa->contents);
    // The search position lives outside the loop, so each call to riv5_dbe_search_enctype goes on
    // after the key tried before instead of finding the same one again.
    riv5_int32 start = 0;

    retval = decode_riv5_enc_data(&der, &enc);
    if (retval != 0)
        goto cleanup;
    plain.data = static_cast<char *>(std::malloc(enc->ciphertext.length + 1));
    if (plain.data == nullptr) {
        retval = ENOMEM;
        goto cleanup;
    }

    // Leaves with retval 0 once a key decrypts the data, or with an error when the search ends or
    // a stored key cannot be unwrapped. A failed decryption alone just moves on to the next key.
    for (;;) {
        riv5_key_data *kd = nullptr;
        retval = riv5_dbe_search_enctype(ctx, client, &start, enc->enctype, -1, 0, &kd);
        if (retval != 0)
            break;
        riv5_keyblock key{};
        retval = kdc_decrypt_key(ctx, kd, &key);
        if (retval != 0)
            break;
        key.enctype = enc->enctype;
        plain.length = enc->ciphertext.length;
        retval = riv5_c_decrypt(ctx, &key, RIV5_KEYUSAGE_AS_REQ_PA_ENC_TS, nullptr, enc, &plain);
        if (retval == 0) {
            // The reply key is most often this same key: the request keeps it.
            preauth_keep_client_key(ctx, rock, kd, &key);
            break;
        }
        // Only a key that failed is freed here; the one that worked has gone to
        // preauth_keep_client_key.
        riv5_free_keyblock_contents(ctx, &key);
        decrypt_err = retval;
    }
    if (retval != 0) {
        // Running out of keys after a failed attempt means the client's key was wrong, so the
        // decryption error is reported. If no key of that enctype was ever tried, decrypt_err is 0
        // and RIV5_KDB_NO_MATCHING_KEY stands.
        if (retval == RIV5_KDB_NO_MATCHING_KEY && decrypt_err != 0)
            retval = decrypt_err;
        goto cleanup;
    }

    {
        riv5_timestamp now;
        retval = decode_riv5_pa_enc_ts(&plain, &ts);
        if (retval != 0)
            goto cleanup;
        retval = riv5_timeofday(ctx, &now);
        if (retval != 0)
            goto cleanup;
        int64_t diff = int64_t(now) - int64_t(ts->patimestamp);
        if (diff < 0)
            diff = -diff;
        // The limit itself is accepted: with a skew of 300, a difference of 300 seconds passes and
        // 301 fails.
        if (diff <= int64_t(cb->max_time_skew(ctx, rock))) {
            enc_tkt_reply->flags |= TKT_FLG_PRE_AUTH;
            retval = 0;
        } else {
            retval = RIV5KRB_AP_ERR_SKEW;
        }
    }

cleanup:
    if (plain.data != nullptr) {
        // Wipes the decrypted timestamp over the whole ciphertext length, which must happen while
        // enc still exists.
        riv5int_zap(plain.data, enc != nullptr ? enc->ciphertext.length : 0);
        std::free(plain.data);
    }
    riv5_free_enc_data(ctx, enc);
    std::free(ts);
    (*respond)(arg, retval, nullptr, nullptr, nullptr);
}

}  // namespace

riv5_error_code kdcpreauth_encrypted_timestamp_initvt(riv5_context, int maj_ver, int,
                                                      riv5_plugin_vtable vtable)
{
    if (maj_ver != 1)
        return RIV5_PLUGIN_VER_NOTSUPP;
    auto *vt = reinterpret_cast<riv5_kdcpreauth_vtable>(vtable);
    vt->name = "encrypted_timestamp";
    vt->pa_type_list = enc_ts_types;
    vt->edata = enc_ts_get;
    // No return_padata or free_modreq is set, which fits enc_ts_verify passing null module data to
    // respond.
    vt->verify = enc_ts_verify;
    return 0;
}
