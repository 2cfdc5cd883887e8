// KRB-CRED: forwarding credentials under an authentication context.
#include <cstring>

#include "../asn1/der.h"
#include "ap_int.h"

using namespace riv5::ap;

namespace {

// Builds and reads KRB-CRED messages, which carry tickets together with the session keys, names
// and times that belong to them. The writer decodes each caller's ticket, pairs it by index with
// an info record, encrypts the records under the context's sending key and encodes the whole. The
// reader recovers both lists, applies the context's address, time, replay and sequence rules, and
// then builds credentials by moving members out of the decoded structures. Both directions depend
// on ticket i and record i describing the same credential. Lists end in a null entry, and the
// cleanup loops walk to it.
void free_infos(riv5_cred_info **list) {
    for (size_t i = 0; list && list[i]; i++)
        free(list[i]);  // members are borrowed from the caller's credentials
    free(list);
}

}  // namespace

extern "C" {

// A null list is accepted and the walk stops at the first null entry, so riv5_rd_cred can pass an
// array it had filled only in part.
void riv5_free_tgt_creds(riv5_context ctx, riv5_creds **creds) {
    for (size_t i = 0; creds && creds[i]; i++)
        riv5_free_creds(ctx, creds[i]);
    free(creds);
}

riv5_error_code riv5_mk_ncred(riv5_context ctx, riv5_auth_context ac, riv5_creds **creds,
                              riv5_data **der_out, riv5_replay_data *rdata_out) {
    if (!der_out)
        return EINVAL;
    *der_out = nullptr;
    if (!ac || !creds || !creds[0])
        return EINVAL;
    const riv5_keyblock *key = mk_key(ac);
    if (!key)
        return RIV5_NOKEY;
    // Flags that ask for the time or number back need somewhere to put them, so this is refused
    // before anything is allocated.
    if ((ac->flags & (RIV5_AUTH_CONTEXT_RET_TIME | RIV5_AUTH_CONTEXT_RET_SEQUENCE)) && !rdata_out)
        return EINVAL;
    size_t n = 0;
    while (creds[n])
        n++;
    riv5_cred cred{};
    riv5_cred_enc_part part{};
    riv5_error_code ret = 0;
    // With 2 credentials each list gets 3 zeroed slots; the spare one is the terminator, also when
    // the loop below stops early.
    cred.tickets = static_cast<riv5_ticket **>(calloc(n + 1, sizeof(riv5_ticket *)));
    part.ticket_info = static_cast<riv5_cred_info **>(calloc(n + 1, sizeof(riv5_cred_info *)));
    if (!cred.tickets || !part.ticket_info)
        ret = ENOMEM;
    for (size_t i = 0; !ret && i < n; i++) {
        ret = decode_riv5_ticket(&creds[i]->ticket, &cred.tickets[i]);
        if (ret)
            break;
        auto *ci = static_cast<riv5_cred_info *>(calloc(1, sizeof(riv5_cred_info)));
        if (!ci) {
            ret = ENOMEM;
            break;
        }
        // These pointers alias the caller's credentials, which must stay unchanged until the part
        // has been encoded.
        ci->session = &creds[i]->keyblock;
        ci->client = creds[i]->client;
        ci->server = creds[i]->server;
        ci->flags = creds[i]->ticket_flags;
        ci->times = creds[i]->times;
        ci->caddrs = creds[i]->addresses;
        part.ticket_info[i] = ci;
    }
    riv5_timestamp now = 0;
    riv5_int32 usec = 0;
    // RET_TIME alone still reads the clock, because rdata_out reports the time even when the
    // message goes out with timestamp 0.
    if (!ret && (ac->flags & (RIV5_AUTH_CONTEXT_DO_TIME | RIV5_AUTH_CONTEXT_RET_TIME)))
        ret = riv5_us_timeofday(ctx, &now, &usec);
    riv5_ui_4 seq = 0;
    if (ac->flags & (RIV5_AUTH_CONTEXT_DO_SEQUENCE | RIV5_AUTH_CONTEXT_RET_SEQUENCE))
        seq = ac->local_seq;
    part.timestamp = (ac->flags & RIV5_AUTH_CONTEXT_DO_TIME) ? now : 0;
    part.usec = usec;
    // The nonce field carries the sequence number. It is signed there and the reader casts it
    // back, so 0xFFFFFFFF travels as -1 and compares as 0xFFFFFFFF again.
    part.nonce = (ac->flags & RIV5_AUTH_CONTEXT_DO_SEQUENCE) ? static_cast<riv5_int32>(seq) : 0;
    part.s_address = ac->local_addr;
    part.r_address = ac->remote_addr;
    riv5_data *plain = nullptr;
    if (!ret)
        ret = encode_riv5_enc_cred_part(&part, &plain);
    if (!ret)
        ret = riv5int_encrypt_data(ctx, key, RIV5_KEYUSAGE_KRB_CRED_ENCPART, nullptr, plain,
                                   &cred.enc_part);
    // The encoded part holds session keys, so it is given up right after encryption, on the
    // failure path too.
    riv5int_free_plaintext(plain);
    free(plain);
    if (!ret)
        ret = encode_riv5_cred(&cred, der_out);
    free(cred.enc_part.ciphertext.data);
    riv5_free_tickets(ctx, cred.tickets);
    free_infos(part.ticket_info);
    if (ret)
        return ret;
    // The number is used up only once a message exists; after a failure the next message takes the
    // same number and the peer sees no gap.
    if (ac->flags & RIV5_AUTH_CONTEXT_DO_SEQUENCE)
        ac->local_seq++;
    if (rdata_out) {
        rdata_out->timestamp = now;
        rdata_out->usec = usec;
        rdata_out->seq = seq;
    }
    return 0;
}

riv5_error_code riv5_mk_1cred(riv5_context ctx, riv5_auth_context ac, riv5_creds *creds,
                              riv5_data **der_out, riv5_replay_data *rdata_out) {
    // A null creds makes the first entry the terminator, which riv5_mk_ncred refuses with EINVAL.
    riv5_creds *list[2] = {creds, nullptr};
    return riv5_mk_ncred(ctx, ac, list, der_out, rdata_out);
}

riv5_error_code riv5_rd_cred(riv5_context ctx, riv5_auth_context ac, riv5_data *creddata,
                             riv5_creds ***creds_out, riv5_replay_data *rdata_out) {
    using namespace riv5::asn1;
    if (!creds_out)
        return EINVAL;
    *creds_out = nullptr;
    if (!ac || !creddata)
        return EINVAL;
    if ((ac->flags & (RIV5_AUTH_CONTEXT_RET_TIME | RIV5_AUTH_CONTEXT_RET_SEQUENCE)) && !rdata_out)
        return EINVAL;
    riv5_cred *cred = nullptr;
    // Returning directly is fine here as nothing is held yet; later failures have to go through
    // done.
    RIV5_TRY(decode_riv5_cred(creddata, &cred));
    riv5_error_code ret = 0;
    riv5_data plain{};
    riv5_cred_enc_part *part = nullptr;
    riv5_creds **out = nullptr;
    size_t n = 0;
    // An enc-part of etype 0 carries the plaintext (peers send it so).
    if (cred->enc_part.enctype == ENCTYPE_NULL) {
        plain.length = cred->enc_part.ciphertext.length;
        // The extra byte keeps an empty ciphertext from becoming malloc(0), whose null result
        // would be taken for ENOMEM.
        plain.data = static_cast<char *>(malloc(plain.length + 1));
        if (plain.data)
            memcpy(plain.data, cred->enc_part.ciphertext.data, plain.length);
        else
            ret = ENOMEM;
    } else {
        const riv5_keyblock *key = rd_key(ac);
        ret = key ? riv5int_decrypt_data(ctx, key, RIV5_KEYUSAGE_KRB_CRED_ENCPART, nullptr,
                                         &cred->enc_part, &plain)
                  : RIV5_NOKEY;
    }
    if (!ret) {
        ret = decode_riv5_enc_cred_part(&plain, &part);
        riv5int_free_plaintext(&plain);
    }
    if (ret)
        goto done;
    while (part->ticket_info && part->ticket_info[n])
        n++;
    {
        size_t nt = 0;
        while (cred->tickets && cred->tickets[nt])
            nt++;
        // Unequal counts would break the pairing by index: with 2 records and 1 ticket, the loop
        // below would reach the null terminator of cred->tickets.
        if (n != nt)
            ret = RIV5KRB_AP_ERR_MODIFIED;
    }
    if (ret) {
        goto done;
    }
    if (ac->remote_addr && part->s_address &&
        !riv5_address_compare(ctx, part->s_address, ac->remote_addr)) {
        ret = RIV5KRB_AP_ERR_BADADDR;
        goto done;
    }
    if (ac->flags & RIV5_AUTH_CONTEXT_DO_TIME) {
        // A zero timestamp counts as missing, and the writer sends zero without DO_TIME, so both
        // ends must agree on that flag.
        if (!part->timestamp || !within_skew(ctx, part->timestamp)) {
            ret = RIV5KRB_AP_ERR_SKEW;
            goto done;
        }
        if (!ac->rcache) {
            ret = RIV5_RC_REQUIRED;
            goto done;
        }
        ret = store_replay(ctx, ac->rcache, "CRED", &ac->server_text, &ac->client_text,
                           &cred->enc_part.ciphertext, part->timestamp);
        if (ret)
            goto done;
    }
    if (ac->flags & RIV5_AUTH_CONTEXT_DO_SEQUENCE) {
        if (static_cast<riv5_ui_4>(part->nonce) != ac->remote_seq) {
            ret = RIV5KRB_AP_ERR_BADORDER;
            goto done;
        }
        // The expected number moves only on a match, but before the credentials are built, so a
        // later ENOMEM has still consumed it.
        ac->remote_seq++;
    }
    out = static_cast<riv5_creds **>(calloc(n + 1, sizeof(riv5_creds *)));
    if (!out) {
        ret = ENOMEM;
        goto done;
    }
    {
        // The ticket bytes as received: walk the tickets field of the message.
        riv5_data field{};
        // Encoding cred->tickets again could give other bytes than the sender's if BER forms were
        // used, so the tickets are cut out of creddata itself.
        ret = riv5int_asn1_find_field(creddata, 1, 2, &field);
        Element seqel;
        Reader tickets;
        if (!ret) {
            // In BER, as the codec read the message itself.
            Reader top(Bytes(reinterpret_cast<const uint8_t *>(field.data), field.length), 0,
                       riv5::asn1::Mode::ber);
            ret = top.next(seqel);
        }
        if (!ret)
            tickets = contents_of(seqel);
        for (size_t i = 0; !ret && i < n; i++) {
            Element t;
            ret = tickets.next(t);
            if (ret)
                break;
            riv5_cred_info *ci = part->ticket_info[i];
            auto *c = static_cast<riv5_creds *>(calloc(1, sizeof(riv5_creds)));
            if (!c) {
                ret = ENOMEM;
                break;
            }
            // Stored before it is filled, so that a failure further down releases it with the rest
            // of out.
            out[i] = c;
            // The whole element includes its tag and length, so the copy can be decoded as a
            // ticket by itself.
            riv5_data tdata{0, static_cast<unsigned int>(t.whole.size()),
                            const_cast<char *>(reinterpret_cast<const char *>(t.whole.data()))};
            riv5_data *copy = nullptr;
            ret = riv5_copy_data(ctx, &tdata, &copy);
            if (ret)
                break;
            c->ticket = *copy;
            free(copy);
            c->client = ci->client;
            // Each moved pointer is cleared at its source; otherwise freeing part below would
            // release what the result now owns.
            ci->client = nullptr;
            c->server = ci->server;
            ci->server = nullptr;
            // A record may leave the server out, in which case the name inside the ticket is moved
            // instead.
            if (!c->server) {
                c->server = cred->tickets[i]->server;
                cred->tickets[i]->server = nullptr;
            }
            if (ci->session) {
                c->keyblock = *ci->session;
                free(ci->session);
                ci->session = nullptr;
            }
            c->ticket_flags = ci->flags;
            c->times = ci->times;
            c->addresses = ci->caddrs;
            ci->caddrs = nullptr;
        }
    }
    if (!ret && rdata_out) {
        rdata_out->timestamp = part->timestamp;
        rdata_out->usec = part->usec;
        rdata_out->seq = static_cast<riv5_ui_4>(part->nonce);
    }
done:
    if (ret) {
        riv5_free_tgt_creds(ctx, out);
        out = nullptr;
    }
    riv5_free_cred_enc_part(ctx, part);
    riv5_free_cred(ctx, cred);
    *creds_out = out;
    return ret;
}

}  // extern "C"
