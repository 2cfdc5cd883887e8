/*
 * Builds Kerberos structures in memory in a minimal and a full variant, encodes them with the
 * library and returns the bytes as named samples; it can also decode such bytes and encode them
 * again. all_samples fills a structure through the mk helpers, calls its encoder and passes the
 * result through take into the list. reencode looks the type name up in table, which pairs a
 * decoder, an encoder and a free function, so the type given to a sample must be a key there. The
 * structures come from malloc and calloc, since the library's free functions or plain free release
 * them. Hex conversion in both directions completes the set.
 */
#include "samples.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include <riv5int/asn1.h>
#include <riv5int/hex.h>

namespace riv5test {

namespace {

// Copies the string to the heap. The extra octet holds a zero for code that treats the data as a C
// string; length does not count it. It also means that an empty string gives a real pointer with
// length 0.
riv5_data mkdata(const std::string &s) {
    riv5_data d{};
    d.length = static_cast<unsigned int>(s.size());
    d.data = static_cast<char *>(malloc(s.size() + 1));
    memcpy(d.data, s.data(), s.size());
    d.data[s.size()] = 0;
    return d;
}

// Like mkdata for fields that keep pointer and length apart: the length goes out through len. The
// spare octet is left unset and is there so that malloc is never asked for zero bytes.
riv5_octet *mkoctets(const std::string &s, unsigned int *len) {
    *len = static_cast<unsigned int>(s.size());
    auto *p = static_cast<riv5_octet *>(malloc(s.size() + 1));
    memcpy(p, s.data(), s.size());
    return p;
}

// Makes a principal from a realm and any number of components, including none; the type defaults
// to an ordinary principal.
riv5_principal mkprinc(const std::string &realm, std::vector<std::string> comps,
                       riv5_int32 type = RIV5_NT_PRINCIPAL) {
    auto *p = static_cast<riv5_principal>(calloc(1, sizeof(riv5_principal_data)));
    p->realm = mkdata(realm);
    p->type = type;
    p->length = static_cast<riv5_int32>(comps.size());
    // One slot more than needed, so an empty component list still gives a real array. length
    // counts the components alone.
    p->data = static_cast<riv5_data *>(calloc(comps.size() + 1, sizeof(riv5_data)));
    for (size_t i = 0; i < comps.size(); i++)
        p->data[i] = mkdata(comps[i]);
    return p;
}

// The key bytes are whatever the caller passes, and their number is not checked against the
// enctype. The samples are encoded and decoded but not used as keys.
riv5_keyblock *mkkey(riv5_enctype et, const std::string &bytes) {
    auto *k = static_cast<riv5_keyblock *>(calloc(1, sizeof(riv5_keyblock)));
    k->enctype = et;
    k->contents = mkoctets(bytes, &k->length);
    return k;
}

// Returns the checksum by value, for structures that embed one; just the contents are on the heap.
riv5_checksum mkcksum(riv5_cksumtype t, const std::string &bytes) {
    riv5_checksum c{};
    c.checksum_type = t;
    c.contents = mkoctets(bytes, &c.length);
    return c;
}

// The same checksum in a heap struct, for structures that hold a pointer to one and free it.
riv5_checksum *mkcksump(riv5_cksumtype t, const std::string &bytes) {
    auto *c = static_cast<riv5_checksum *>(calloc(1, sizeof(riv5_checksum)));
    *c = mkcksum(t, bytes);
    return c;
}

// Wraps text as ciphertext without encrypting anything, which is enough for the codecs, as they
// carry these octets along unread.
riv5_enc_data mkenc(riv5_enctype et, riv5_kvno kvno, const std::string &ct) {
    riv5_enc_data e{};
    e.enctype = et;
    e.kvno = kvno;
    e.ciphertext = mkdata(ct);
    return e;
}

riv5_address *mkaddr(riv5_addrtype t, const std::string &bytes) {
    auto *a = static_cast<riv5_address *>(calloc(1, sizeof(riv5_address)));
    a->addrtype = t;
    a->contents = mkoctets(bytes, &a->length);
    return a;
}

// Turns the items into the null-terminated pointer array that the library uses for lists and takes
// over the pointers. No items give an array holding just the terminator, not a null pointer. T has
// to be named at the call, since it can't be deduced from a braced list.
template <typename T> T **mklist(std::vector<T *> items) {
    // calloc zeroes the extra slot, and that is the terminator.
    T **l = static_cast<T **>(calloc(items.size() + 1, sizeof(T *)));
    for (size_t i = 0; i < items.size(); i++)
        l[i] = items[i];
    return l;
}

// One IPv4 and one IPv6 loopback address. Each call builds a new list, because the structure it
// goes into frees it.
riv5_address **mkaddrs() {
    // The length is given because the address holds zero octets, where a literal alone would end.
    return mklist<riv5_address>({mkaddr(ADDRTYPE_INET, std::string("\x7f\x00\x00\x01", 4)),
                                 mkaddr(ADDRTYPE_INET6, std::string(15, '\0') + "\x01")});
}

// An empty string gives an entry with length 0 and contents that are not null.
riv5_pa_data *mkpa(riv5_preauthtype t, const std::string &bytes) {
    auto *p = static_cast<riv5_pa_data *>(calloc(1, sizeof(riv5_pa_data)));
    p->pa_type = t;
    p->contents = mkoctets(bytes, &p->length);
    return p;
}

// The authorization data counterpart of mkpa; as there, the struct and its contents are two
// allocations, and both are released with the list.
riv5_authdata *mkad(riv5_authdatatype t, const std::string &bytes) {
    auto *a = static_cast<riv5_authdata *>(calloc(1, sizeof(riv5_authdata)));
    a->ad_type = t;
    a->contents = mkoctets(bytes, &a->length);
    return a;
}

// A ticket as a client sees it: the server name and an opaque encrypted part, with enc_part2 left
// null. Callers get a new one each time and own it.
riv5_ticket *mkticket() {
    auto *t = static_cast<riv5_ticket *>(calloc(1, sizeof(riv5_ticket)));
    t->server = mkprinc("EXAMPLE.TEST", {"krbtgt", "EXAMPLE.TEST"}, RIV5_NT_SRV_INST);
    t->enc_part = mkenc(ENCTYPE_AES256_CTS_HMAC_SHA1_96, 2, "ticket-ciphertext");
    return t;
}

// Takes over what an encoder returned: copies the bytes out and frees the library's buffer. An
// encoder that fails raises an exception naming the message, so a broken sample can't slip into
// the list. In that case d is not looked at.
std::vector<uint8_t> take(riv5_error_code ret, riv5_data *d, const std::string &what) {
    if (ret)
        throw std::runtime_error("encoding " + what + " failed: " + std::to_string(ret));
    std::vector<uint8_t> v(reinterpret_cast<uint8_t *>(d->data),
                           reinterpret_cast<uint8_t *>(d->data) + d->length);
    // The octets and the riv5_data that points to them are separate allocations.
    free(d->data);
    free(d);
    return v;
}

// Times of the samples: 2026-05-01T12:00:00Z and neighbours.
constexpr riv5_timestamp kT = 1777636800;

// Makes an AS or TGS request. The minimal form leaves the optional fields zero or null; the full
// one sets a client, padata, the extra times, addresses, authorization data and a second ticket,
// whichever the type.
riv5_kdc_req *mkreq(bool full, riv5_msgtype type) {
    auto *r = static_cast<riv5_kdc_req *>(calloc(1, sizeof(riv5_kdc_req)));
    r->msg_type = type;
    r->kdc_options = RIV5_KDC_OPT_FORWARDABLE | RIV5_KDC_OPT_CANONICALIZE;
    r->server = mkprinc("EXAMPLE.TEST", {"krbtgt", "EXAMPLE.TEST"}, RIV5_NT_SRV_INST);
    r->till = kT + 86400;
    // The full value lies above INT32_MAX, so the signed field holds -1698898192. This takes a
    // nonce with its top bit set through the codec.
    r->nonce = full ? static_cast<riv5_int32>(0x9ABCDEF0u) : 12345;
    // Must equal the number of entries allocated and filled in below.
    r->nktypes = 2;
    r->ktype = static_cast<riv5_enctype *>(calloc(2, sizeof(riv5_enctype)));
    r->ktype[0] = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
    r->ktype[1] = ENCTYPE_AES128_CTS_HMAC_SHA1_96;
    // A minimal TGS request goes without a client name, so the samples hold a request body with
    // that field and one without.
    if (type == RIV5_AS_REQ || full)
        r->client = mkprinc("EXAMPLE.TEST", {"user"});
    if (full) {
        r->padata = mklist<riv5_pa_data>({mkpa(RIV5_PADATA_ENC_TIMESTAMP, "pa-enc-ts"),
                                          mkpa(RIV5_PADATA_REQ_ENC_PA_REP, "")});
        r->from = kT;
        r->rtime = kT + 7 * 86400;
        r->addresses = mkaddrs();
        r->authorization_data = mkenc(ENCTYPE_AES128_CTS_HMAC_SHA1_96, 0, "enc-authdata");
        r->second_ticket = mklist<riv5_ticket>({mkticket()});
    } else if (type == RIV5_TGS_REQ) {
        // Even the minimal TGS request has one padata entry, the place where the AP-REQ travels.
        r->padata = mklist<riv5_pa_data>({mkpa(RIV5_PADATA_TGS_REQ, "ap-req-bytes")});
    }
    return r;
}

// Makes the encrypted part of a reply. The type goes into msg_type and changes nothing else, so
// that field is all that tells the shared encoder which of the two replies it has.
riv5_enc_kdc_rep_part *mkencrep(bool full, riv5_msgtype type) {
    auto *p = static_cast<riv5_enc_kdc_rep_part *>(calloc(1, sizeof(riv5_enc_kdc_rep_part)));
    p->msg_type = type;
    p->session = mkkey(ENCTYPE_AES256_CTS_HMAC_SHA1_96, std::string(32, 'k'));
    // The lambda is called on the spot, so the entry is allocated just for the full form; the
    // minimal form has a null list.
    p->last_req = full ? mklist<riv5_last_req_entry>({[] {
        auto *lr = static_cast<riv5_last_req_entry *>(calloc(1, sizeof(riv5_last_req_entry)));
        lr->lr_type = RIV5_LRQ_ALL_PW_EXPTIME;
        lr->value = kT + 30 * 86400;
        return lr;
    }()})
                       : nullptr;
    // Again a value with the top bit set, which is -19088744 in the signed field.
    p->nonce = full ? static_cast<riv5_int32>(0xFEDCBA98u) : 7;
    p->flags = RIV5_TKT_FLG_INITIAL | RIV5_TKT_FLG_PRE_AUTH | RIV5_TKT_FLG_ENC_PA_REP;
    p->times.authtime = kT;
    p->times.endtime = kT + 36000;
    p->server = mkprinc("EXAMPLE.TEST", {"krbtgt", "EXAMPLE.TEST"}, RIV5_NT_SRV_INST);
    if (full) {
        p->key_exp = kT + 60 * 86400;
        p->times.starttime = kT + 1;
        p->times.renew_till = kT + 604800;
        p->caddrs = mkaddrs();
        p->enc_padata = mklist<riv5_pa_data>({mkpa(RIV5_PADATA_REQ_ENC_PA_REP, "cksum")});
    }
    return p;
}

// Makes the outer reply. The two types differ in msg_type alone, and the full form adds a key
// version and padata.
riv5_kdc_rep *mkrep(bool full, riv5_msgtype type) {
    auto *r = static_cast<riv5_kdc_rep *>(calloc(1, sizeof(riv5_kdc_rep)));
    r->msg_type = type;
    r->client = mkprinc("EXAMPLE.TEST", {"user"});
    r->ticket = mkticket();
    r->enc_part = mkenc(ENCTYPE_AES256_CTS_HMAC_SHA1_96, full ? 3 : 0, "reply-ciphertext");
    if (full)
        r->padata = mklist<riv5_pa_data>({mkpa(RIV5_PADATA_ETYPE_INFO2, "\x30\x00")});
    return r;
}

// type must be a key of table, while name is a label that tells the samples apart; several names
// may share one type.
void add(std::vector<Sample> &out, const std::string &name, const std::string &type,
         std::vector<uint8_t> der) {
    out.push_back(Sample{name + "", type, std::move(der)});
}

std::vector<uint8_t> sample_ticket(bool full) {
    riv5_ticket *t = mkticket();
    // mkticket sets a key version of 2; the minimal ticket has zero there instead.
    if (!full)
        t->enc_part.kvno = 0;
    riv5_data *d = nullptr;
    riv5_error_code ret = encode_riv5_ticket(t, &d);
    // Freed before take runs, so the ticket is released even if take throws. ret and d don't
    // depend on it any more.
    riv5_free_ticket(nullptr, t);
    return take(ret, d, "ticket");
}

}  // namespace

// Runs through all the structures twice, the minimal forms first. The blocks are independent of
// each other; each builds its own structure, encodes it, frees it and adds the bytes.
std::vector<Sample> all_samples() {
    std::vector<Sample> out;
    // Shared by all the blocks. An encoder stores its buffer here and the take that follows frees
    // it, so take has to run before the next encoder call, or that buffer is lost.
    riv5_data *d = nullptr;
    for (bool full : {false, true}) {
        const std::string suffix = full ? "/full" : "/min";
        add(out, "ticket" + suffix, "ticket", sample_ticket(full));

        {
            auto *p = static_cast<riv5_enc_tkt_part *>(calloc(1, sizeof(riv5_enc_tkt_part)));
            p->flags = RIV5_TKT_FLG_FORWARDABLE | RIV5_TKT_FLG_INITIAL;
            p->session = mkkey(ENCTYPE_AES128_CTS_HMAC_SHA1_96, std::string(16, 's'));
            p->client = mkprinc("EXAMPLE.TEST", {"user"});
            p->transited.tr_type = RIV5_DOMAIN_X500_COMPRESS;
            p->times.authtime = kT;
            p->times.endtime = kT + 3600;
            if (full) {
                // The minimal part has a transited type but no contents: null data and length 0.
                p->transited.tr_contents = mkdata("OTHER.TEST,");
                p->times.starttime = kT;
                p->times.renew_till = kT + 7200;
                p->caddrs = mkaddrs();
                p->authorization_data = mklist<riv5_authdata>(
                    {mkad(RIV5_AUTHDATA_IF_RELEVANT, "\x30\x00"), mkad(RIV5_AUTHDATA_PAC, "pac")});
            }
            riv5_error_code ret = encode_riv5_enc_tkt_part(p, &d);
            riv5_free_enc_tkt_part(nullptr, p);
            add(out, "enc_tkt_part" + suffix, "enc_tkt_part", take(ret, d, "enc_tkt_part"));
        }
        // The same request yields two samples for AS: the whole message and its body alone.
        for (riv5_msgtype type : {RIV5_AS_REQ, RIV5_TGS_REQ}) {
            riv5_kdc_req *r = mkreq(full, type);
            riv5_error_code ret = type == RIV5_AS_REQ ? encode_riv5_as_req(r, &d)
                                                      : encode_riv5_tgs_req(r, &d);
            std::string n = type == RIV5_AS_REQ ? "as_req" : "tgs_req";
            add(out, n + suffix, n, take(ret, d, n));
            // The body is encoded for both types. For TGS the bytes are dropped, but take still
            // frees the buffer and still throws if the encoder failed.
            ret = encode_riv5_kdc_req_body(r, &d);
            if (type == RIV5_AS_REQ)
                add(out, "kdc_req_body" + suffix, "kdc_req_body", take(ret, d, "body"));
            else
                take(ret, d, "body");
            riv5_free_kdc_req(nullptr, r);
        }
        // Each type gives a reply and, separately, the part that would be encrypted inside it.
        for (riv5_msgtype type : {RIV5_AS_REP, RIV5_TGS_REP}) {
            riv5_kdc_rep *r = mkrep(full, type);
            riv5_error_code ret = type == RIV5_AS_REP ? encode_riv5_as_rep(r, &d)
                                                      : encode_riv5_tgs_rep(r, &d);
            std::string n = type == RIV5_AS_REP ? "as_rep" : "tgs_rep";
            add(out, n + suffix, n, take(ret, d, n));
            riv5_free_kdc_rep(nullptr, r);
            riv5_enc_kdc_rep_part *p = mkencrep(full, type);
            ret = encode_riv5_enc_kdc_rep_part(p, &d);
            std::string en = type == RIV5_AS_REP ? "enc_as_rep_part" : "enc_tgs_rep_part";
            // The names keep AS and TGS apart, but the type is the same for both, because one
            // decoder and encoder pair handles the two.
            add(out, en + suffix, "enc_kdc_rep_part", take(ret, d, en));
            riv5_free_enc_kdc_rep_part(nullptr, p);
        }
        {
            auto *r = static_cast<riv5_ap_req *>(calloc(1, sizeof(riv5_ap_req)));
            // The option bits are the sole difference between the two AP-REQ samples.
            r->ap_options = full ? AP_OPTS_MUTUAL_REQUIRED : 0;
            r->ticket = mkticket();
            r->authenticator = mkenc(ENCTYPE_AES256_CTS_HMAC_SHA1_96, 0, "authenticator-ct");
            riv5_error_code ret = encode_riv5_ap_req(r, &d);
            riv5_free_ap_req(nullptr, r);
            add(out, "ap_req" + suffix, "ap_req", take(ret, d, "ap_req"));
        }
        {
            auto *a = static_cast<riv5_authenticator *>(calloc(1, sizeof(riv5_authenticator)));
            a->client = mkprinc("EXAMPLE.TEST", {"user"});
            // The highest microsecond value below a full second.
            a->cusec = 999999;
            a->ctime = kT;
            if (full) {
                a->checksum = mkcksump(CKSUMTYPE_HMAC_SHA1_96_AES256, "twelve-bytes");
                a->subkey = mkkey(ENCTYPE_AES256_CTS_HMAC_SHA1_96, std::string(32, 'u'));
                a->seq_number = 0x3FFFFFFF;
                a->authorization_data =
                    mklist<riv5_authdata>({mkad(RIV5_AUTHDATA_IF_RELEVANT, "\x30\x00")});
            }
            riv5_error_code ret = encode_riv5_authenticator(a, &d);
            riv5_free_authenticator(nullptr, a);
            add(out, "authenticator" + suffix, "authenticator", take(ret, d, "authenticator"));
        }
        {
            // Nothing here depends on full, so the two AP-REP samples hold the same bytes under
            // different names.
            auto *r = static_cast<riv5_ap_rep *>(calloc(1, sizeof(riv5_ap_rep)));
            r->enc_part = mkenc(ENCTYPE_AES128_CTS_HMAC_SHA1_96, 0, "ap-rep-ct");
            riv5_error_code ret = encode_riv5_ap_rep(r, &d);
            riv5_free_ap_rep(nullptr, r);
            add(out, "ap_rep" + suffix, "ap_rep", take(ret, d, "ap_rep"));
            // The clear form of what an AP-REP encrypts. The minimal one has just the two time
            // fields set; the full one adds a subkey and a sequence number.
            auto *p = static_cast<riv5_ap_rep_enc_part *>(calloc(1, sizeof(riv5_ap_rep_enc_part)));
            p->ctime = kT;
            p->cusec = 17;
            if (full) {
                p->subkey = mkkey(ENCTYPE_AES128_CTS_HMAC_SHA1_96, std::string(16, 'r'));
                p->seq_number = 42;
            }
            ret = encode_riv5_ap_rep_enc_part(p, &d);
            riv5_free_ap_rep_enc_part(nullptr, p);
            add(out, "ap_rep_enc_part" + suffix, "ap_rep_enc_part", take(ret, d, "aprep part"));
        }
        {
            auto *s = static_cast<riv5_safe *>(calloc(1, sizeof(riv5_safe)));
            s->user_data = mkdata("hello safe");
            s->s_address = mkaddr(ADDRTYPE_INET, std::string("\x0a\x00\x00\x01", 4));
            s->checksum = mkcksump(CKSUMTYPE_HMAC_SHA1_96_AES128, "safe-cksum12");
            // The minimal message has zero for the time and the sequence number and no receiver
            // address; the sender address and checksum are there in both.
            if (full) {
                s->timestamp = kT;
                s->usec = 5;
                s->seq_number = 1000;
                s->r_address = mkaddr(ADDRTYPE_INET, std::string("\x0a\x00\x00\x02", 4));
            }
            riv5_error_code ret = encode_riv5_safe(s, &d);
            riv5_free_safe(nullptr, s);
            add(out, "safe" + suffix, "safe", take(ret, d, "safe"));
        }
        {
            // As with AP-REP, both rounds give the same bytes for the outer message. The variation
            // is in the encrypted part below.
            auto *p = static_cast<riv5_priv *>(calloc(1, sizeof(riv5_priv)));
            p->enc_part = mkenc(ENCTYPE_AES128_CTS_HMAC_SHA1_96, 0, "priv-ct");
            riv5_error_code ret = encode_riv5_priv(p, &d);
            riv5_free_priv(nullptr, p);
            add(out, "priv" + suffix, "priv", take(ret, d, "priv"));
            auto *e = static_cast<riv5_priv_enc_part *>(calloc(1, sizeof(riv5_priv_enc_part)));
            // The minimal form carries a message of no octets, with a pointer that is not null.
            e->user_data = mkdata(full ? "secret" : "");
            e->s_address = mkaddr(ADDRTYPE_INET, std::string("\x0a\x00\x00\x01", 4));
            if (full) {
                e->timestamp = kT;
                e->usec = 77;
                // The largest 32-bit value, which needs five contents octets as an INTEGER because
                // of the zero octet for the sign.
                e->seq_number = 0xFFFFFFFF;
                e->r_address = mkaddr(ADDRTYPE_INET, std::string("\x0a\x00\x00\x02", 4));
            }
            ret = encode_riv5_enc_priv_part(e, &d);
            riv5_free_priv_enc_part(nullptr, e);
            add(out, "enc_priv_part" + suffix, "enc_priv_part", take(ret, d, "enc_priv"));
        }
        {
            auto *c = static_cast<riv5_cred *>(calloc(1, sizeof(riv5_cred)));
            // The vectors are spelled out because the two arms of a conditional must be
            // expressions, which bare braces are not.
            c->tickets = mklist<riv5_ticket>(full ? std::vector<riv5_ticket *>{mkticket(), mkticket()}
                                                  : std::vector<riv5_ticket *>{mkticket()});
            c->enc_part = mkenc(full ? ENCTYPE_AES256_CTS_HMAC_SHA1_96 : 0, 0, "cred-ct");
            riv5_error_code ret = encode_riv5_cred(c, &d);
            riv5_free_cred(nullptr, c);
            add(out, "cred" + suffix, "cred", take(ret, d, "cred"));
            auto *e = static_cast<riv5_cred_enc_part *>(calloc(1, sizeof(riv5_cred_enc_part)));
            // One entry describing a forwarded ticket. It passes to e through ticket_info below,
            // so freeing e releases it too.
            auto *ci = static_cast<riv5_cred_info *>(calloc(1, sizeof(riv5_cred_info)));
            ci->session = mkkey(ENCTYPE_AES256_CTS_HMAC_SHA1_96, std::string(32, 'c'));
            // The minimal entry has a session key and nothing else, and the enclosing part has
            // neither time, nonce nor addresses.
            if (full) {
                ci->client = mkprinc("EXAMPLE.TEST", {"user"});
                ci->server = mkprinc("EXAMPLE.TEST", {"krbtgt", "EXAMPLE.TEST"}, 2);
                ci->flags = RIV5_TKT_FLG_FORWARDED;
                ci->times = {kT, kT, kT + 100, kT + 200};
                ci->caddrs = mkaddrs();
                e->nonce = 99;
                e->timestamp = kT;
                e->usec = 123456;
                e->s_address = mkaddr(ADDRTYPE_INET, std::string("\x0a\x00\x00\x01", 4));
                e->r_address = mkaddr(ADDRTYPE_INET, std::string("\x0a\x00\x00\x02", 4));
            }
            e->ticket_info = mklist<riv5_cred_info>({ci});
            ret = encode_riv5_enc_cred_part(e, &d);
            riv5_free_cred_enc_part(nullptr, e);
            add(out, "enc_cred_part" + suffix, "enc_cred_part", take(ret, d, "enc_cred"));
        }
        {
            // The minimal error has the server's time and a code; the full one adds both
            // principals, a text and data.
            auto *e = static_cast<riv5_error *>(calloc(1, sizeof(riv5_error)));
            e->stime = kT;
            e->susec = 4;
            e->error = 25;
            if (full) {
                e->ctime = 0x12345678;  // a request nonce, as the KDC puts there
                e->cusec = 0;
                e->client = mkprinc("EXAMPLE.TEST", {"user"});
                e->server = mkprinc("EXAMPLE.TEST", {"krbtgt", "EXAMPLE.TEST"}, 2);
                e->text = mkdata("NEEDED_PREAUTH");
                e->e_data = mkdata("\x30\x00");
            }
            riv5_error_code ret = encode_riv5_error(e, &d);
            riv5_free_error(nullptr, e);
            add(out, "error" + suffix, "error", take(ret, d, "error"));
        }
        {
            // The minimal form is an empty list, not a null pointer, so it encodes as a sequence
            // with no entries. One list serves both encoders, which is why it is freed after the
            // second.
            riv5_pa_data **l = full ? mklist<riv5_pa_data>({mkpa(RIV5_PADATA_FX_COOKIE, "cookie"),
                                                            mkpa(RIV5_PADATA_FX_FAST, "")})
                                    : mklist<riv5_pa_data>({});
            riv5_error_code ret = encode_riv5_padata_sequence(l, &d);
            add(out, "padata_sequence" + suffix, "padata_sequence", take(ret, d, "padata"));
            ret = encode_riv5_typed_data(l, &d);
            add(out, "typed_data" + suffix, "typed_data", take(ret, d, "typed"));
            // Freed by hand up to the null that mklist leaves at the end: contents, then the
            // entry, then the array.
            for (size_t i = 0; l[i]; i++) {
                free(l[i]->contents);
                free(l[i]);
            }
            free(l);
        }
        {
            // Here even the minimal list has an entry, one with empty contents, so an empty octet
            // string is covered as well.
            riv5_authdata **l =
                full ? mklist<riv5_authdata>({mkad(RIV5_AUTHDATA_IF_RELEVANT, "\x30\x00"),
                                              mkad(RIV5_AUTHDATA_SIGNEDPATH, "sp")})
                     : mklist<riv5_authdata>({mkad(RIV5_AUTHDATA_PAC, "")});
            riv5_error_code ret = encode_riv5_authdata(l, &d);
            add(out, "authdata" + suffix, "authdata", take(ret, d, "authdata"));
            for (size_t i = 0; l[i]; i++) {
                free(l[i]->contents);
                free(l[i]);
            }
            free(l);
        }
        {
            // The struct is on the stack, so only its contents are freed. The minimal form is a
            // checksum of no octets.
            riv5_checksum c = mkcksum(full ? CKSUMTYPE_HMAC_MD5_ARCFOUR : CKSUMTYPE_RSA_MD5,
                                      full ? std::string(16, 'm') : "");
            riv5_error_code ret = encode_riv5_checksum(&c, &d);
            free(c.contents);
            add(out, "checksum" + suffix, "checksum", take(ret, d, "checksum"));
            // The minimal key has no octets although its enctype calls for 32, which shows that
            // the codec is used here without a check on key size.
            riv5_keyblock *k = mkkey(ENCTYPE_AES256_CTS_HMAC_SHA1_96, std::string(full ? 32 : 0, 'e'));
            ret = encode_riv5_encryption_key(k, &d);
            free(k->contents);
            free(k);
            add(out, "encryption_key" + suffix, "encryption_key", take(ret, d, "key"));
            // The fast reply encoder takes this same struct, so it is encoded twice, and its
            // ciphertext is freed after the second call.
            riv5_enc_data e = mkenc(ENCTYPE_AES256_CTS_HMAC_SHA1_96, full ? 5 : 0, "enc-ts-ct");
            ret = encode_riv5_enc_data(&e, &d);
            add(out, "enc_data" + suffix, "enc_data", take(ret, d, "enc_data"));
            ret = encode_riv5_pa_fx_fast_reply(&e, &d);
            add(out, "pa_fx_fast_reply" + suffix, "pa_fx_fast_reply", take(ret, d, "fast_reply"));
            free(e.ciphertext.data);
        }
        {
            // The minimal form is time zero with no microseconds. These two structs hold no
            // pointers and need no freeing.
            riv5_pa_enc_ts ts{full ? kT : 0, full ? 999999 : 0};
            riv5_error_code ret = encode_riv5_pa_enc_ts(&ts, &d);
            add(out, "pa_enc_ts" + suffix, "pa_enc_ts", take(ret, d, "pa_enc_ts"));
            riv5_pa_pac_req pac{full ? 1u : 0u};
            ret = encode_riv5_pa_pac_req(&pac, &d);
            add(out, "pa_pac_req" + suffix, "pa_pac_req", take(ret, d, "pac_req"));
        }
        // Both versions of the list are built from the same entries; the string-to-key parameters
        // are set for the second version alone.
        for (bool v2 : {false, true}) {
            riv5_etype_info_entry **l = nullptr;
            if (full) {
                auto *a = static_cast<riv5_etype_info_entry *>(calloc(1, sizeof(riv5_etype_info_entry)));
                a->etype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
                a->salt = mkoctets("EXAMPLE.TESTuser", &a->length);
                if (v2)
                    a->s2kparams = mkdata(std::string("\x00\x00\x10\x00", 4));
                auto *b = static_cast<riv5_etype_info_entry *>(calloc(1, sizeof(riv5_etype_info_entry)));
                b->etype = ENCTYPE_AES128_CTS_HMAC_SHA1_96;
                // This value in length says that there is no salt at all, which is different from
                // a salt of length 0. The salt pointer stays null.
                b->length = RIV5_ETYPE_NO_SALT;
                l = mklist<riv5_etype_info_entry>({a, b});
            } else {
                // An empty list, so the minimal samples are sequences without entries.
                l = mklist<riv5_etype_info_entry>({});
            }
            riv5_error_code ret = v2 ? encode_riv5_etype_info2(l, &d) : encode_riv5_etype_info(l, &d);
            std::string n = v2 ? "etype_info2" : "etype_info";
            add(out, n + suffix, n, take(ret, d, n));
            riv5_free_etype_info(nullptr, l);
        }
        {
            auto *p = static_cast<riv5_pa_for_user *>(calloc(1, sizeof(riv5_pa_for_user)));
            // The enterprise form keeps the name with its at sign in a single component, so the
            // codec must not split it.
            p->user = mkprinc("EXAMPLE.TEST", {full ? "user@example.test" : "user"},
                              full ? RIV5_NT_ENTERPRISE_PRINCIPAL : RIV5_NT_PRINCIPAL);
            p->cksum = mkcksum(CKSUMTYPE_HMAC_MD5_ARCFOUR, std::string(16, 'h'));
            p->auth_package = mkdata("Kerberos");
            riv5_error_code ret = encode_riv5_pa_for_user(p, &d);
            riv5_free_pa_for_user(nullptr, p);
            add(out, "pa_for_user" + suffix, "pa_for_user", take(ret, d, "pa_for_user"));
        }
        {
            auto *p = static_cast<riv5_pa_s4u_x509_user *>(calloc(1, sizeof(riv5_pa_s4u_x509_user)));
            // The full value has its top bit set and is -2147483647 in the signed field.
            p->user_id.nonce = full ? static_cast<riv5_int32>(0x80000001u) : 5;
            // The minimal user has a realm and no components, the case for which mkprinc allocates
            // its spare slot.
            p->user_id.user = full ? mkprinc("EXAMPLE.TEST", {"user"}) : mkprinc("EXAMPLE.TEST", {});
            if (full) {
                p->user_id.subject_cert = mkdata("cert");
                p->user_id.options = RIV5_S4U_OPTS_USE_REPLY_KEY_USAGE;
            }
            p->cksum = mkcksum(CKSUMTYPE_HMAC_SHA1_96_AES256, "s4u-checksum");
            riv5_error_code ret = encode_riv5_pa_s4u_x509_user(p, &d);
            add(out, "pa_s4u_x509_user" + suffix, "pa_s4u_x509_user", take(ret, d, "s4u"));
            riv5_free_pa_s4u_x509_user(nullptr, p);
        }
        {
            auto *a = static_cast<riv5_fast_armored_req *>(calloc(1, sizeof(riv5_fast_armored_req)));
            // The armor is optional, and the minimal request leaves the pointer null. The checksum
            // and the encrypted part are there in both forms.
            if (full) {
                a->armor = static_cast<riv5_fast_armor *>(calloc(1, sizeof(riv5_fast_armor)));
                a->armor->armor_type = RIV5_FAST_ARMOR_AP_REQUEST;
                a->armor->armor_value = mkdata("armor-ap-req");
            }
            a->req_checksum = mkcksum(CKSUMTYPE_HMAC_SHA1_96_AES256, "req-checksum");
            a->enc_part = mkenc(ENCTYPE_AES256_CTS_HMAC_SHA1_96, 0, "enc-fast-req");
            riv5_error_code ret = encode_riv5_pa_fx_fast_request(a, &d);
            riv5_free_fast_armored_req(nullptr, a);
            add(out, "pa_fx_fast_request" + suffix, "pa_fx_fast_request", take(ret, d, "fastreq"));
        }
        {
            auto *f = static_cast<riv5_fast_req *>(calloc(1, sizeof(riv5_fast_req)));
            f->fast_options = full ? RIV5_FAST_OPT_HIDE_CLIENT_NAMES : 0;
            f->req_body = mkreq(full, RIV5_AS_REQ);
            // A request body has no field for the message type, so the number mkreq put here is
            // cleared.
            f->req_body->msg_type = 0;
            if (!full)
                f->req_body->padata = nullptr;
            riv5_error_code ret = encode_riv5_fast_req(f, &d);
            riv5_free_fast_req(nullptr, f);
            add(out, "fast_req" + suffix, "fast_req", take(ret, d, "fast_req"));
        }
        {
            // The minimal response has a nonce alone. The full one sets the padata, the
            // strengthening key and the finished part, which has a principal and a checksum of its
            // own.
            auto *r = static_cast<riv5_fast_response *>(calloc(1, sizeof(riv5_fast_response)));
            r->nonce = 31337;
            if (full) {
                r->padata = mklist<riv5_pa_data>({mkpa(RIV5_PADATA_FX_COOKIE, "c")});
                r->strengthen_key = mkkey(ENCTYPE_AES256_CTS_HMAC_SHA1_96, std::string(32, 'z'));
                r->finished = static_cast<riv5_fast_finished *>(calloc(1, sizeof(riv5_fast_finished)));
                r->finished->timestamp = kT;
                r->finished->usec = 1;
                r->finished->client = mkprinc("EXAMPLE.TEST", {"user"});
                r->finished->ticket_checksum = mkcksum(CKSUMTYPE_HMAC_SHA1_96_AES256, "tkt-checksum");
            }
            riv5_error_code ret = encode_riv5_fast_response(r, &d);
            riv5_free_fast_response(nullptr, r);
            add(out, "fast_response" + suffix, "fast_response", take(ret, d, "fast_response"));
        }
        {
            auto *a = static_cast<riv5_ad_kdcissued *>(calloc(1, sizeof(riv5_ad_kdcissued)));
            a->ad_checksum = mkcksum(CKSUMTYPE_HMAC_SHA1_96_AES256, "kdcissued-ck");
            // The issuing principal is optional; the checksum and one element are in both forms.
            if (full)
                a->i_principal = mkprinc("EXAMPLE.TEST", {"krbtgt", "EXAMPLE.TEST"}, 2);
            a->elements = mklist<riv5_authdata>({mkad(RIV5_AUTHDATA_PAC, "pac")});
            riv5_error_code ret = encode_riv5_ad_kdcissued(a, &d);
            riv5_free_ad_kdcissued(nullptr, a);
            add(out, "ad_kdcissued" + suffix, "ad_kdcissued", take(ret, d, "kdcissued"));
        }
        {
            auto *s = static_cast<riv5_ad_signedpath *>(calloc(1, sizeof(riv5_ad_signedpath)));
            s->enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
            s->checksum = mkcksum(CKSUMTYPE_HMAC_SHA1_96_AES256, "signedpathck");
            if (full) {
                // riv5_principal is itself a pointer to riv5_principal_data, so the struct is the
                // item type here.
                s->delegated = mklist<riv5_principal_data>(
                    {mkprinc("EXAMPLE.TEST", {"svc", "host.example.test"}, RIV5_NT_SRV_HST),
                     mkprinc("OTHER.TEST", {"svc2"})});
                s->method_data = mklist<riv5_pa_data>({mkpa(RIV5_PADATA_PAC_REQUEST, "x")});
            }
            riv5_error_code ret = encode_riv5_ad_signedpath(s, &d);
            riv5_free_ad_signedpath(nullptr, s);
            add(out, "ad_signedpath" + suffix, "ad_signedpath", take(ret, d, "signedpath"));
        }
        {
            auto *c = static_cast<riv5_cammac *>(calloc(1, sizeof(riv5_cammac)));
            c->elements = mklist<riv5_authdata>({mkad(RIV5_AUTHDATA_PAC, "pac")});
            // Makes a verifier with or without its optional fields: principal, key version and
            // enctype. The checksum is set in both.
            auto mkmac = [](bool all) {
                auto *v = static_cast<riv5_verifier_mac *>(calloc(1, sizeof(riv5_verifier_mac)));
                if (all) {
                    // A verifier names its principal without a realm, so the realm here is empty.
                    v->princ = mkprinc("", {"krbtgt", "EXAMPLE.TEST"}, 2);
                    v->kvno = 3;
                    v->enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
                }
                v->checksum = mkcksum(CKSUMTYPE_HMAC_SHA1_96_AES256, "mac-checksum");
                return v;
            };
            // The full container uses both shapes of verifier: the KDC's and the one in the list
            // with the optional fields, the service's without. The minimal one has elements and no
            // verifier.
            if (full) {
                c->kdc_verifier = mkmac(true);
                c->svc_verifier = mkmac(false);
                c->other_verifiers = mklist<riv5_verifier_mac>({mkmac(true)});
            }
            riv5_error_code ret = encode_riv5_cammac(c, &d);
            riv5_free_cammac(nullptr, c);
            add(out, "cammac" + suffix, "cammac", take(ret, d, "cammac"));
        }
        {
            // The password has a zero octet in the middle, so six octets come back only if the
            // length is followed and not the terminator.
            riv5_data pw = mkdata(full ? std::string("new\0pw", 6) : "");
            // The target principal is optional, and the minimal request passes null for it.
            riv5_principal target = full ? mkprinc("EXAMPLE.TEST", {"user"}) : nullptr;
            riv5_error_code ret = encode_riv5_setpw_req(target, &pw, &d);
            free(pw.data);
            // Released piece by piece: the components, their array, the realm, then the struct.
            if (target) {
                for (int i = 0; i < target->length; i++)
                    free(target->data[i].data);
                free(target->data);
                free(target->realm.data);
                free(target);
            }
            add(out, "setpw_req" + suffix, "setpw_req", take(ret, d, "setpw"));
        }
    }
    return out;
}

namespace {

// The shapes of a decoder and an encoder for one structure. Both return an error code and hand
// back a new allocation through their last argument.
template <typename T>
using Dec = riv5_error_code (*)(const riv5_data *, T **);
template <typename T>
using Enc = riv5_error_code (*)(const T *, riv5_data **);

// Turns a decoder, an encoder and a free function into one call from bytes to bytes, so that table
// can hold all the types under one signature. T is named at each use, and fr is called with a null
// context first.
template <typename T, typename Free>
std::function<riv5_error_code(const riv5_data *, riv5_data **)> rec(Dec<T> dec, Enc<T> enc,
                                                                    Free fr) {
    // Captures by value, because the returned function outlives this call.
    return [=](const riv5_data *in, riv5_data **out) {
        T *r = nullptr;
        riv5_error_code ret = dec(in, &r);
        // Returns without calling fr, so it counts on a decoder that fails to leave nothing behind
        // to free.
        if (ret)
            return ret;
        ret = enc(r, out);
        // The structure is freed whether or not encoding worked; the encoder's result is kept in
        // ret and returned afterwards.
        fr(nullptr, r);
        return ret;
    };
}

// The counterpart of rec for null-terminated lists. The decoder returns an array of pointers, the
// encoder takes it with its entries const, and fr gets the array alone, with no context.
template <typename T, typename Free>
std::function<riv5_error_code(const riv5_data *, riv5_data **)>
list(riv5_error_code (*dec)(const riv5_data *, T ***), riv5_error_code (*enc)(T *const *, riv5_data **),
     Free fr) {
    return [=](const riv5_data *in, riv5_data **out) {
        T **r = nullptr;
        riv5_error_code ret = dec(in, &r);
        if (ret)
            return ret;
        ret = enc(r, out);
        fr(r);
        return ret;
    };
}

// Accepts null and stops at the terminator. The entries and their contents go first, since the
// array is what leads to them.
void free_pa_list(riv5_pa_data **l) {
    for (size_t i = 0; l && l[i]; i++) {
        free(l[i]->contents);
        free(l[i]);
    }
    free(l);
}

// The same for authorization data; the entry type differs, and with it the loop's element.
void free_ad_list(riv5_authdata **l) {
    for (size_t i = 0; l && l[i]; i++) {
        free(l[i]->contents);
        free(l[i]);
    }
    free(l);
}

// For decoded structures with no pointers inside, where freeing the struct frees all of it. The
// unused context gives it the shape rec expects.
void free_plain(riv5_context, void *p) { free(p); }

// Frees both the key octets and the struct, as the decoder allocates the two separately; null is
// accepted.
void free_key(riv5_context, riv5_keyblock *k) {
    if (k)
        free(k->contents);
    free(k);
}

// Does for a checksum what free_key does for a key, and likewise accepts null.
void free_ck(riv5_context, riv5_checksum *c) {
    if (c)
        free(c->contents);
    free(c);
}

// The codecs by type name. A new type needs an entry here before reencode will accept samples of
// it. The map is built on the first call and shared by later ones, and its keys are in sorted
// order.
const std::map<std::string, std::function<riv5_error_code(const riv5_data *, riv5_data **)>> &
table() {
    static const std::map<std::string, std::function<riv5_error_code(const riv5_data *, riv5_data **)>>
        t = {
            {"ticket", rec<riv5_ticket>(decode_riv5_ticket, encode_riv5_ticket, riv5_free_ticket)},
            {"enc_tkt_part", rec<riv5_enc_tkt_part>(decode_riv5_enc_tkt_part, encode_riv5_enc_tkt_part,
                                                    riv5_free_enc_tkt_part)},
            {"as_req", rec<riv5_kdc_req>(decode_riv5_as_req, encode_riv5_as_req, riv5_free_kdc_req)},
            {"tgs_req", rec<riv5_kdc_req>(decode_riv5_tgs_req, encode_riv5_tgs_req, riv5_free_kdc_req)},
            {"kdc_req_body", rec<riv5_kdc_req>(decode_riv5_kdc_req_body, encode_riv5_kdc_req_body,
                                               riv5_free_kdc_req)},
            {"as_rep", rec<riv5_kdc_rep>(decode_riv5_as_rep, encode_riv5_as_rep, riv5_free_kdc_rep)},
            {"tgs_rep", rec<riv5_kdc_rep>(decode_riv5_tgs_rep, encode_riv5_tgs_rep, riv5_free_kdc_rep)},
            {"enc_kdc_rep_part",
             rec<riv5_enc_kdc_rep_part>(decode_riv5_enc_kdc_rep_part, encode_riv5_enc_kdc_rep_part,
                                        riv5_free_enc_kdc_rep_part)},
            {"ap_req", rec<riv5_ap_req>(decode_riv5_ap_req, encode_riv5_ap_req, riv5_free_ap_req)},
            {"authenticator", rec<riv5_authenticator>(decode_riv5_authenticator,
                                                      encode_riv5_authenticator,
                                                      riv5_free_authenticator)},
            {"ap_rep", rec<riv5_ap_rep>(decode_riv5_ap_rep, encode_riv5_ap_rep, riv5_free_ap_rep)},
            {"ap_rep_enc_part",
             rec<riv5_ap_rep_enc_part>(decode_riv5_ap_rep_enc_part, encode_riv5_ap_rep_enc_part,
                                       riv5_free_ap_rep_enc_part)},
            {"safe", rec<riv5_safe>(decode_riv5_safe, encode_riv5_safe, riv5_free_safe)},
            {"priv", rec<riv5_priv>(decode_riv5_priv, encode_riv5_priv, riv5_free_priv)},
            {"enc_priv_part", rec<riv5_priv_enc_part>(decode_riv5_enc_priv_part,
                                                      encode_riv5_enc_priv_part,
                                                      riv5_free_priv_enc_part)},
            {"cred", rec<riv5_cred>(decode_riv5_cred, encode_riv5_cred, riv5_free_cred)},
            {"enc_cred_part", rec<riv5_cred_enc_part>(decode_riv5_enc_cred_part,
                                                      encode_riv5_enc_cred_part,
                                                      riv5_free_cred_enc_part)},
            {"error", rec<riv5_error>(decode_riv5_error, encode_riv5_error, riv5_free_error)},
            {"checksum", rec<riv5_checksum>(decode_riv5_checksum, encode_riv5_checksum, free_ck)},
            {"encryption_key",
             rec<riv5_keyblock>(decode_riv5_encryption_key, encode_riv5_encryption_key, free_key)},
            {"enc_data", rec<riv5_enc_data>(decode_riv5_enc_data, encode_riv5_enc_data,
                                            riv5_free_enc_data)},
            {"pa_enc_ts", rec<riv5_pa_enc_ts>(decode_riv5_pa_enc_ts, encode_riv5_pa_enc_ts, free_plain)},
            {"pa_pac_req",
             rec<riv5_pa_pac_req>(decode_riv5_pa_pac_req, encode_riv5_pa_pac_req, free_plain)},
            {"pa_for_user", rec<riv5_pa_for_user>(decode_riv5_pa_for_user, encode_riv5_pa_for_user,
                                                  riv5_free_pa_for_user)},
            {"pa_s4u_x509_user",
             rec<riv5_pa_s4u_x509_user>(decode_riv5_pa_s4u_x509_user, encode_riv5_pa_s4u_x509_user,
                                        riv5_free_pa_s4u_x509_user)},
            {"pa_fx_fast_request",
             rec<riv5_fast_armored_req>(decode_riv5_pa_fx_fast_request,
                                        encode_riv5_pa_fx_fast_request,
                                        riv5_free_fast_armored_req)},
            {"fast_req", rec<riv5_fast_req>(decode_riv5_fast_req, encode_riv5_fast_req,
                                            riv5_free_fast_req)},
            {"pa_fx_fast_reply", rec<riv5_enc_data>(decode_riv5_pa_fx_fast_reply,
                                                    encode_riv5_pa_fx_fast_reply,
                                                    riv5_free_enc_data)},
            {"fast_response", rec<riv5_fast_response>(decode_riv5_fast_response,
                                                      encode_riv5_fast_response,
                                                      riv5_free_fast_response)},
            {"ad_kdcissued", rec<riv5_ad_kdcissued>(decode_riv5_ad_kdcissued,
                                                    encode_riv5_ad_kdcissued,
                                                    riv5_free_ad_kdcissued)},
            {"ad_signedpath", rec<riv5_ad_signedpath>(decode_riv5_ad_signedpath,
                                                      encode_riv5_ad_signedpath,
                                                      riv5_free_ad_signedpath)},
            {"cammac", rec<riv5_cammac>(decode_riv5_cammac, encode_riv5_cammac, riv5_free_cammac)},
            {"padata_sequence", list<riv5_pa_data>(decode_riv5_padata_sequence,
                                                   encode_riv5_padata_sequence, free_pa_list)},
            {"typed_data",
             list<riv5_pa_data>(decode_riv5_typed_data, encode_riv5_typed_data, free_pa_list)},
            {"authdata",
             list<riv5_authdata>(decode_riv5_authdata, encode_riv5_authdata, free_ad_list)},
            {"etype_info", list<riv5_etype_info_entry>(decode_riv5_etype_info, encode_riv5_etype_info,
                                                       [](riv5_etype_info_entry **l) {
                                                           // The library function wants a context in front,
                                                           // while list passes the array alone, so a small
                                                           // lambda sits between them.
                                                           riv5_free_etype_info(nullptr, l);
                                                       })},
            {"etype_info2", list<riv5_etype_info_entry>(decode_riv5_etype_info2,
                                                        encode_riv5_etype_info2,
                                                        [](riv5_etype_info_entry **l) {
                                                            riv5_free_etype_info(nullptr, l);
                                                        })},
            {"setpw_req",
             [](const riv5_data *in, riv5_data **out) {
                 // Written out because this decoder returns two things, a password and a target,
                 // and so fits neither rec nor list.
                 riv5_data *pw = nullptr;
                 riv5_principal target = nullptr;
                 riv5_error_code ret = decode_riv5_setpw_req(in, &pw, &target);
                 if (ret)
                     return ret;
                 ret = encode_riv5_setpw_req(target, pw, out);
                 free(pw->data);
                 free(pw);
                 // The target is null when the message had none, and the encoder was given that
                 // same null, so the field stays absent in the output.
                 if (target) {
                     for (int i = 0; i < target->length; i++)
                         free(target->data[i].data);
                     free(target->data);
                     free(target->realm.data);
                     free(target);
                 }
                 return ret;
             }},
        };
    return t;
}

}  // namespace

// The names reencode accepts, in the sorted order of the map. The list is made on the first call
// and returned by reference after that.
const std::vector<std::string> &codec_types() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto &[k, _] : table())
            v.push_back(k);
        return v;
    }();
    return names;
}

// Decodes and encodes again through the table. On success out is replaced by the new bytes and 0
// is returned; on an unknown type or a codec error out is left as it was.
riv5_error_code reencode(const std::string &type, const std::vector<uint8_t> &in,
                         std::vector<uint8_t> &out) {
    auto it = table().find(type);
    if (it == table().end())
        return EINVAL;
    riv5_data d{};
    d.length = static_cast<unsigned int>(in.size());
    // The input is borrowed, not copied. The cast is needed because riv5_data has a plain char
    // pointer, while the decoders take the struct as const.
    d.data = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
    riv5_data *o = nullptr;
    riv5_error_code ret = it->second(&d, &o);
    if (ret)
        return ret;
    // Copies the bytes out so that both of the encoder's allocations can be freed here.
    out.assign(reinterpret_cast<uint8_t *>(o->data), reinterpret_cast<uint8_t *>(o->data) + o->length);
    free(o->data);
    free(o);
    return 0;
}

// Writes two lower-case digits for each octet, high half first, so 0x3A becomes 3a. Tests compare
// these strings so that a mismatch can be read.
std::string to_hex(const std::vector<uint8_t> &b) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Reads hex text and passes over anything that is not a digit, so spaces and line breaks may stand
// anywhere, even between the two halves of an octet.
std::vector<uint8_t> from_hex(const std::string &s) {
    std::vector<uint8_t> out;
    // Holds the first digit of a pair, or -1 when none is waiting. For 3a the 3 is kept, then 3 *
    // 16 + 10 gives 58. A digit left waiting at the end adds nothing to the result.
    int hi = -1;
    for (char c : s) {
        int v = riv5int::hex_digit(static_cast<unsigned char>(c));
        if (v < 0)
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace riv5test
