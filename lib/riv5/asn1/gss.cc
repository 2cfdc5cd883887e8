// The DER pieces of the GSS-API mechanisms: OBJECT IDENTIFIER contents, the generic initial
// context token, and the negotiation tokens (NegTokenInit, NegTokenResp) with their
// ENUMERATED state. Everything is read with the message codec's element reader in its default
// DER mode: the token framing has no length handling of its own, and BER's indefinite and
// non-minimal lengths are refused with ASN1_BAD_LENGTH.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <riv5int/asn1.h>

#include "prim.h"

using namespace riv5::asn1;

namespace {

inline Bytes view(const riv5_data *d) {
    return d && d->length ? Bytes(reinterpret_cast<const uint8_t *>(d->data), d->length)
                          : Bytes();
}

inline riv5_data data_of(Bytes b) {
    riv5_data d{};
    d.length = static_cast<unsigned int>(b.size());
    d.data = b.empty() ? nullptr : const_cast<char *>(reinterpret_cast<const char *>(b.data()));
    return d;
}

// Copies the writer's encoding into out (new memory).
riv5_error_code take(Writer &w, riv5_data *out) {
    riv5_data *d = nullptr;
    RIV5_TRY(finish_writer(w, &d));
    *out = *d;
    free(d);
    return 0;
}

riv5_error_code check_oid(Bytes c) {
    if (c.empty() || (c.back() & 0x80))
        return ASN1_BAD_FORMAT;
    uint64_t *arcs = nullptr;
    size_t n = 0;
    riv5_data d = data_of(c);
    riv5_error_code ret = riv5int_asn1_oid_decode(&d, &arcs, &n);
    free(arcs);
    return ret;
}

riv5_error_code read_mech_list(const Element &list, riv5int_negtoken *out) {
    if (!list.is(kUniversal, true, kTagSequence))
        return ASN1_BAD_ID;
    size_t count = 0;
    for (Reader r = contents_of(list); !r.empty(); count++) {
        Element e;
        RIV5_TRY(r.next(e));
        if (!e.is(kUniversal, false, kTagOid))
            return ASN1_BAD_ID;
        RIV5_TRY(check_oid(e.contents));
    }
    out->mech_types_der = data_of(list.whole);
    if (!count)
        return 0;
    out->mechs = static_cast<riv5_data *>(calloc(count, sizeof(riv5_data)));
    if (!out->mechs)
        return ENOMEM;
    Reader r = contents_of(list);
    for (size_t i = 0; i < count; i++) {
        Element e;
        RIV5_TRY(r.next(e));
        out->mechs[i] = data_of(e.contents);
    }
    out->nmechs = count;
    return 0;
}

riv5_error_code read_octets(const Element &field, int *has, riv5_data *out) {
    Reader r = contents_of(field);
    Element e;
    RIV5_TRY(r.next(e));
    if (!e.is(kUniversal, false, kTagOctetString) || !r.empty())
        return ASN1_BAD_ID;
    *has = 1;
    *out = data_of(e.contents);
    return 0;
}

riv5_error_code decode(Bytes in, riv5int_negtoken *out) {
    Reader top(in);
    Element choice;
    RIV5_TRY(top.next(choice));
    if (!top.empty())
        return ASN1_BAD_LENGTH;
    if (choice.cls != kContext || !choice.constructed || choice.number > 1)
        return ASN1_BAD_ID;
    out->is_init = choice.number == 0;
    Reader body = contents_of(choice);
    Element seq;
    RIV5_TRY(body.next(seq));
    if (!body.empty())
        return ASN1_BAD_LENGTH;
    if (!seq.is(kUniversal, true, kTagSequence))
        return ASN1_BAD_ID;
    int last = -1;
    for (Reader fields = contents_of(seq); !fields.empty();) {
        Element f;
        RIV5_TRY(fields.next(f));
        if (f.cls != kContext || !f.constructed || f.number > 3)
            return ASN1_BAD_ID;
        if (static_cast<int>(f.number) <= last)
            return ASN1_MISPLACED_FIELD;
        last = f.number;
        Reader inner = contents_of(f);
        Element v;
        switch (f.number) {
        case 0:
            RIV5_TRY(inner.next(v));
            if (!inner.empty())
                return ASN1_BAD_LENGTH;
            if (out->is_init) {
                RIV5_TRY(read_mech_list(v, out));
            } else {
                if (!v.is(kUniversal, false, kTagEnumerated) || v.contents.size() != 1 ||
                    v.contents[0] > 3)
                    return ASN1_BAD_FORMAT;
                out->neg_state = v.contents[0];
            }
            break;
        case 1:
            RIV5_TRY(inner.next(v));
            if (!inner.empty())
                return ASN1_BAD_LENGTH;
            if (out->is_init) {
                // reqFlags: a BIT STRING, ignored.
                if (!v.is(kUniversal, false, kTagBitString))
                    return ASN1_BAD_ID;
            } else {
                if (!v.is(kUniversal, false, kTagOid))
                    return ASN1_BAD_ID;
                RIV5_TRY(check_oid(v.contents));
                out->supported_mech = data_of(v.contents);
            }
            break;
        case 2:
            RIV5_TRY(read_octets(f, &out->has_mech_token, &out->mech_token));
            break;
        case 3:
            RIV5_TRY(read_octets(f, &out->has_mic, &out->mic));
            break;
        }
    }
    if (out->is_init && out->mech_types_der.length == 0)
        return ASN1_MISSING_FIELD;
    return 0;
}

void write_mech_list(Writer &w, const riv5_data *mechs, size_t n) {
    w.begin_seq();
    for (size_t i = 0; i < n; i++)
        w.primitive(kTagOid, view(&mechs[i]));
    w.end();
}

}  // namespace

extern "C" {

riv5_error_code riv5int_asn1_oid_encode(const uint64_t *arcs, size_t count, riv5_data *out) {
    if (!out)
        return EINVAL;
    out->length = 0;
    out->data = nullptr;
    if (!arcs || count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40))
        return EINVAL;
    // The first two arcs share one subidentifier, 40 * first + second, which must fit 64 bits.
    if (count > 64 || arcs[1] > UINT64_MAX - 80)
        return EINVAL;
    uint8_t buf[10 * 64];
    size_t len = 0;
    for (size_t i = 1; i < count; i++) {
        uint64_t v = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
        uint8_t tmp[10];
        size_t n = 0;
        do {
            tmp[n++] = v & 0x7F;
            v >>= 7;
        } while (v);
        for (size_t j = n; j > 0; j--)
            buf[len++] = static_cast<uint8_t>(tmp[j - 1] | (j > 1 ? 0x80 : 0));
    }
    out->data = static_cast<char *>(malloc(len));
    if (!out->data)
        return ENOMEM;
    memcpy(out->data, buf, len);
    out->length = static_cast<unsigned int>(len);
    return 0;
}

riv5_error_code riv5int_asn1_oid_decode(const riv5_data *contents, uint64_t **arcs,
                                        size_t *count) {
    if (!contents || !arcs || !count)
        return EINVAL;
    *arcs = nullptr;
    *count = 0;
    Bytes c = view(contents);
    if (c.empty() || (c.back() & 0x80))
        return ASN1_BAD_FORMAT;
    size_t subids = 0;
    for (uint8_t b : c)
        subids += (b & 0x80) == 0;
    uint64_t *out = static_cast<uint64_t *>(malloc((subids + 1) * sizeof(uint64_t)));
    if (!out)
        return ENOMEM;
    size_t n = 0;
    bool first = true;
    riv5int::ByteReader r(c);
    for (uint8_t b = 0; r.peek_u8(b);) {
        if (b == 0x80) {  // a non-minimal subidentifier
            free(out);
            return ASN1_BAD_FORMAT;
        }
        uint64_t v = 0;
        do {
            // v >> 57: another 7 bits would pass 2^64 - 1. The last octet ends an arc, so the
            // reader cannot run dry inside one.
            if (v >> 57 || !r.u8(b)) {
                free(out);
                return ASN1_BAD_FORMAT;
            }
            v = (v << 7) | (b & 0x7F);
        } while (b & 0x80);
        if (first) {
            uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
            out[n++] = a;
            out[n++] = v - 40 * a;
            first = false;
        } else {
            out[n++] = v;
        }
    }
    *arcs = out;
    *count = n;
    return 0;
}

riv5_error_code riv5int_asn1_gss_token_make(const riv5_data *mech_oid, const riv5_data *prefix,
                                            const riv5_data *body, riv5_data *out) {
    if (!out)
        return EINVAL;
    out->length = 0;
    out->data = nullptr;
    if (!mech_oid || !mech_oid->length)
        return EINVAL;
    try {
        Writer w;
        w.begin(kApplication | kConstructed | 0);
        w.primitive(kTagOid, view(mech_oid));
        w.raw(view(prefix));
        w.raw(view(body));
        w.end();
        return take(w, out);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

riv5_error_code riv5int_asn1_gss_token_read(const riv5_data *in, riv5_data *mech_oid,
                                            riv5_data *rest) {
    if (!in || !mech_oid || !rest)
        return EINVAL;
    *mech_oid = riv5_data{};
    *rest = riv5_data{};
    riv5int::ByteReader head(view(in));
    uint8_t id = 0;
    if (!head.peek_u8(id) || id != (kApplication | kConstructed | 0))
        return ASN1_BAD_ID;
    Reader top(view(in));
    Element outer;
    RIV5_TRY(top.next(outer));
    if (!top.empty())
        return ASN1_BAD_LENGTH;
    Reader inner = contents_of(outer);
    Element oid;
    RIV5_TRY(inner.next(oid));
    if (!oid.is(kUniversal, false, kTagOid) || oid.contents.empty())
        return ASN1_BAD_ID;
    *mech_oid = data_of(oid.contents);
    *rest = data_of(inner.rest());
    return 0;
}

riv5_error_code riv5int_asn1_decode_negtoken(const riv5_data *in, riv5int_negtoken *out) {
    if (!in || !out)
        return EINVAL;
    *out = riv5int_negtoken{};
    out->neg_state = -1;
    riv5_error_code ret;
    try {
        ret = decode(view(in), out);
    } catch (const std::bad_alloc &) {
        ret = ENOMEM;
    }
    if (ret) {
        riv5int_asn1_free_negtoken(out);
        *out = riv5int_negtoken{};
        out->neg_state = -1;
    }
    return ret;
}

void riv5int_asn1_free_negtoken(riv5int_negtoken *tok) {
    if (!tok)
        return;
    free(tok->mechs);
    tok->mechs = nullptr;
    tok->nmechs = 0;
}

riv5_error_code riv5int_asn1_encode_negtoken_init(const riv5_data *mechs, size_t nmechs,
                                                  const riv5_data *mech_token,
                                                  riv5_data *mech_types_der, riv5_data *out) {
    if (!out || (!mechs && nmechs))
        return EINVAL;
    *out = riv5_data{};
    if (mech_types_der)
        *mech_types_der = riv5_data{};
    try {
        if (mech_types_der) {
            Writer list;
            write_mech_list(list, mechs, nmechs);
            RIV5_TRY(take(list, mech_types_der));
        }
        Writer w;
        w.begin_context(0);
        w.begin_seq();
        w.begin_context(0);
        write_mech_list(w, mechs, nmechs);
        w.end();
        if (mech_token) {
            w.begin_context(2);
            w.primitive(kTagOctetString, view(mech_token));
            w.end();
        }
        w.end();
        w.end();
        riv5_error_code ret = take(w, out);
        if (ret && mech_types_der) {
            free(mech_types_der->data);
            *mech_types_der = riv5_data{};
        }
        return ret;
    } catch (const std::bad_alloc &) {
        if (mech_types_der) {
            free(mech_types_der->data);
            *mech_types_der = riv5_data{};
        }
        return ENOMEM;
    }
}

riv5_error_code riv5int_asn1_encode_negtoken_resp(int neg_state,
                                                  const riv5_data *supported_mech,
                                                  const riv5_data *token, const riv5_data *mic,
                                                  riv5_data *out) {
    if (!out || neg_state > 3)
        return EINVAL;
    *out = riv5_data{};
    try {
        Writer w;
        w.begin_context(1);
        w.begin_seq();
        if (neg_state >= 0) {
            uint8_t v = static_cast<uint8_t>(neg_state);
            w.begin_context(0);
            w.primitive(kTagEnumerated, Bytes(&v, 1));
            w.end();
        }
        if (supported_mech) {
            w.begin_context(1);
            w.primitive(kTagOid, view(supported_mech));
            w.end();
        }
        if (token) {
            w.begin_context(2);
            w.primitive(kTagOctetString, view(token));
            w.end();
        }
        if (mic) {
            w.begin_context(3);
            w.primitive(kTagOctetString, view(mic));
            w.end();
        }
        w.end();
        w.end();
        return take(w, out);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

}  // extern "C"
