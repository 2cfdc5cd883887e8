// Stand-alone codecs of the shared structures and the pre-authentication records:
// Checksum, EncryptionKey, EncryptedData, METHOD-DATA, TYPED-DATA, AuthorizationData,
// PA-ENC-TS-ENC, ETYPE-INFO, ETYPE-INFO2, PA-PAC-REQUEST.
#include "prim.h"

namespace riv5::asn1 {

static riv5_error_code dec_pa_enc_ts(const Element &e, riv5_pa_enc_ts *p) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    bool present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_time(el, &p->patimestamp));
    RIV5_TRY(f.opt(1, el, present));
    if (present)
        RIV5_TRY(dec_usec(el, &p->pausec));
    return f.finish();
}

static riv5_error_code enc_pa_enc_ts(Writer &w, const riv5_pa_enc_ts *p) {
    if (!p)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_time(w, p->patimestamp);
    w.end();
    w.begin_context(1);
    enc_int32(w, p->pausec);
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_pa_pac_req(const Element &e, riv5_pa_pac_req *p) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_bool(el, &p->include_pac));
    return f.finish();
}

static riv5_error_code enc_pa_pac_req(Writer &w, const riv5_pa_pac_req *p) {
    if (!p)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_bool(w, p->include_pac != 0);
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_checksum_rec(const Element &e, riv5_checksum *c) {
    return dec_checksum(e, c);
}

static riv5_error_code dec_keyblock_rec(const Element &e, riv5_keyblock *k) {
    riv5_keyblock *tmp = nullptr;
    RIV5_TRY(dec_keyblock(e, &tmp));
    *k = *tmp;
    free(tmp);
    return 0;
}

static void free_keyblock_rec(riv5_context, riv5_keyblock *k) { free_keyblock(k); }
static void free_checksum_rec(riv5_context, riv5_checksum *c) { free_checksum(c); }
static void free_plain(riv5_context, void *p) { free(p); }

// ---- ETYPE-INFO and ETYPE-INFO2 -----------------------------------------------------------

static riv5_error_code dec_etype_entry(const Element &e, bool v2, riv5_etype_info_entry **out) {
    *out = nullptr;
    Reader r;
    RIV5_TRY(open_seq(e, r));
    riv5_etype_info_entry *en = alloc_zeroed<riv5_etype_info_entry>();
    if (!en)
        return ENOMEM;
    en->length = RIV5_ETYPE_NO_SALT;
    Fields f(r);
    Element el;
    bool present = false;
    riv5_error_code ret = f.req(0, el);
    if (!ret)
        ret = dec_int32(el, &en->etype);
    if (!ret)
        ret = f.opt(1, el, present);
    if (!ret && present) {
        riv5_data s{};
        ret = v2 ? dec_gstring(el, &s) : dec_octets(el, &s);
        if (!ret) {
            en->salt = reinterpret_cast<riv5_octet *>(s.data);
            en->length = s.length;
        }
    }
    if (!ret && v2) {
        ret = f.opt(2, el, present);
        if (!ret && present)
            ret = dec_octets(el, &en->s2kparams);
    }
    if (!ret)
        ret = f.finish();
    if (ret) {
        free(en->salt);
        free_data_contents(&en->s2kparams);
        free(en);
        return ret;
    }
    *out = en;
    return 0;
}

static riv5_error_code enc_etype_info(Writer &w, riv5_etype_info_entry *const *list, bool v2) {
    w.begin_seq();
    for (size_t i = 0; list && list[i]; i++) {
        const riv5_etype_info_entry *en = list[i];
        w.begin_seq();
        w.begin_context(0);
        enc_int32(w, en->etype);
        w.end();
        bool has_salt = v2 ? (en->length != RIV5_ETYPE_NO_SALT && en->length != 0)
                           : en->length != RIV5_ETYPE_NO_SALT;
        if (has_salt) {
            w.begin_context(1);
            Bytes s = bytes_of(en->salt, en->length);
            if (v2)
                enc_gstring(w, s);
            else
                enc_octets(w, s);
            w.end();
        }
        if (v2 && en->s2kparams.length) {
            w.begin_context(2);
            enc_octets(w, bytes_of(en->s2kparams));
            w.end();
        }
        w.end();
    }
    w.end();
    return 0;
}

// ---- TYPED-DATA ---------------------------------------------------------------------------

static riv5_error_code dec_typed_item(const Element &e, riv5_pa_data **out) {
    *out = nullptr;
    Reader r;
    RIV5_TRY(open_seq(e, r));
    riv5_pa_data *p = alloc_zeroed<riv5_pa_data>();
    if (!p)
        return ENOMEM;
    Fields f(r);
    Element el;
    bool present = false;
    riv5_error_code ret = f.req(0, el);
    if (!ret)
        ret = dec_int32(el, &p->pa_type);
    if (!ret)
        ret = f.opt(1, el, present);
    if (!ret && present)
        ret = dec_octets(el, &p->length, &p->contents);
    if (!ret)
        ret = f.finish();
    if (ret) {
        free(p->contents);
        free(p);
        return ret;
    }
    *out = p;
    return 0;
}

static riv5_error_code enc_typed_data(Writer &w, riv5_pa_data *const *list) {
    w.begin_seq();
    for (size_t i = 0; list && list[i]; i++) {
        w.begin_seq();
        w.begin_context(0);
        enc_int32(w, list[i]->pa_type);
        w.end();
        if (list[i]->length) {
            w.begin_context(1);
            enc_octets(w, bytes_of(list[i]->contents, list[i]->length));
            w.end();
        }
        w.end();
    }
    w.end();
    return 0;
}

}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {

RIV5INT_DEFINE_PART_CODEC(pa_enc_ts, riv5_pa_enc_ts, enc_pa_enc_ts, dec_pa_enc_ts, free_plain)
RIV5INT_DEFINE_CODEC(pa_pac_req, riv5_pa_pac_req, enc_pa_pac_req, dec_pa_pac_req, free_plain)
RIV5INT_DEFINE_CODEC(checksum, riv5_checksum, enc_checksum, dec_checksum_rec, free_checksum_rec)
RIV5INT_DEFINE_CODEC(encryption_key, riv5_keyblock, enc_keyblock, dec_keyblock_rec,
                     free_keyblock_rec)
RIV5INT_DEFINE_CODEC(enc_data, riv5_enc_data, enc_enc_data, dec_enc_data, riv5_free_enc_data)

riv5_error_code encode_riv5_padata_sequence(riv5_pa_data *const *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_pa_data_list(w, rep); });
}

riv5_error_code decode_riv5_padata_sequence(const riv5_data *code, riv5_pa_data ***rep) {
    return decode_with(code, rep, [](const Element &e, riv5_pa_data ***out) {
        return dec_pa_data_list(e, out);
    });
}

riv5_error_code encode_riv5_typed_data(riv5_pa_data *const *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_typed_data(w, rep); });
}

riv5_error_code decode_riv5_typed_data(const riv5_data *code, riv5_pa_data ***rep) {
    return decode_with(code, rep, [](const Element &e, riv5_pa_data ***out) {
        return dec_list<riv5_pa_data>(e, out, dec_typed_item, free_pa_data);
    });
}

riv5_error_code encode_riv5_authdata(riv5_authdata *const *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_authdata_list(w, rep); });
}

riv5_error_code decode_riv5_authdata(const riv5_data *code, riv5_authdata ***rep) {
    return decode_with(code, rep, [](const Element &e, riv5_authdata ***out) {
        return dec_authdata_list(e, out);
    });
}

riv5_error_code encode_riv5_etype_info(riv5_etype_info_entry *const *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_etype_info(w, rep, false); });
}

riv5_error_code decode_riv5_etype_info(const riv5_data *code, riv5_etype_info_entry ***rep) {
    return decode_with(code, rep, [](const Element &e, riv5_etype_info_entry ***out) {
        return dec_list<riv5_etype_info_entry>(
            e, out,
            [](const Element &x, riv5_etype_info_entry **o) { return dec_etype_entry(x, false, o); },
            free_etype_info);
    });
}

riv5_error_code encode_riv5_etype_info2(riv5_etype_info_entry *const *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_etype_info(w, rep, true); });
}

riv5_error_code decode_riv5_etype_info2(const riv5_data *code, riv5_etype_info_entry ***rep) {
    return decode_with(code, rep, [](const Element &e, riv5_etype_info_entry ***out) {
        return dec_list<riv5_etype_info_entry>(
            e, out,
            [](const Element &x, riv5_etype_info_entry **o) { return dec_etype_entry(x, true, o); },
            free_etype_info);
    });
}

}  // extern "C"
