/*
 * Turns principal entries, policies and lockout counters into byte records and back. The principal
 * and policy encoders build the record in a Writer and hand it over only when it is complete, so a
 * refused entry leaves the output untouched. The decoders take the fields from a Reader in the
 * same order, check lengths before copying, and refuse bytes left over at the end. While a
 * principal or policy is half built a holder owns it, so an early return frees it. Encoder and
 * decoder share the field order by convention alone: a change to one needs the same change in the
 * other and a new record version.
 */
#include "lmdb/codec.h"

#include "bytes.h"
#include "riv5int/barrier.h"
#include "riv5int/tldata.h"
#include "kdb_int.h"

namespace kdb::lmdb {

namespace {

// The decoders accept exactly this value and test it before they read further.
constexpr uint16_t kRecordVersion = 1;

// Writes type, length, contents: an element of type 5 with three bytes becomes 05 00 03 00 and the
// three bytes, 7 in all.
void put_tl(Writer &w, const riv5_tl_data *t)
{
    w.le16(static_cast<uint16_t>(t->tl_data_type));
    w.le16(t->tl_data_length);
    w.bytes(t->tl_data_contents, t->tl_data_length);
}

// Reads n tagged-data elements into a new list.
riv5_error_code get_tl_list(Reader &r, uint16_t n, riv5_tl_data **head)
{
    riv5int::TlListBuilder list(head);
    for (uint16_t i = 0; i < n; i++) {
        uint16_t type, len;
        std::span<const uint8_t> b;
        // The length comes from the record, so r.bytes must confirm that many bytes are present
        // before append copies them.
        if (!r.le16(type) || !r.le16(len) || !r.bytes(len, b))
            return RIV5_KDB_TRUNCATED_RECORD;
        if (!list.append(static_cast<riv5_int16>(type), b.data(), len))
            return ENOMEM;
    }
    return 0;
}

// Store arguments (type 0x7fff) go with a request and are never stored: the encoder leaves
// them out, and one found in a record is dropped here, so a record reads back as it would be
// written. Returns the number of elements kept.
uint16_t drop_store_arguments(riv5_tl_data **head)
{
    uint16_t kept = 0;
    // head points at the link leading to the current element, so the first is unlinked like any
    // other. After a removal head stays put, since that link already leads to the next element. A
    // list of A, a store argument and B ends as A, B and returns 2.
    while (*head != nullptr) {
        riv5_tl_data *t = *head;
        if (t->tl_data_type == RIV5_TL_DB_ARGS) {
            *head = t->tl_data_next;
            free(t->tl_data_contents);
            free(t);
            continue;
        }
        kept++;
        head = &t->tl_data_next;
    }
    return kept;
}

riv5_error_code get_data(Reader &r, riv5_data &d)
{
    uint16_t len;
    std::span<const uint8_t> b;
    // d is not touched until its bytes are known to be present; it then owns a copy, independent
    // of the record's memory.
    if (!r.le16(len) || !r.bytes(len, b))
        return RIV5_KDB_TRUNCATED_RECORD;
    d.magic = RV5M_DATA;
    d.length = len;
    d.data = dup_bytes(b.data(), b.size());
    return d.data == nullptr ? ENOMEM : 0;
}

// Holds a partly decoded entry and frees it unless released.
struct EntryHolder {
    riv5_db_entry *e = nullptr;
    ~EntryHolder() { riv5_db_free_principal(nullptr, e); }
    riv5_db_entry *release()
    {
        riv5_db_entry *r = e;
        e = nullptr;
        return r;
    }
};

}  // namespace

// The counts of tagged data and keys go ahead of e_data and the elements themselves, so the
// decoder knows how many to expect.
riv5_error_code encode_principal(const riv5_db_entry *e, std::vector<uint8_t> &out)
{
    const riv5_principal_data *p = e->princ;
    // These sizes are stored in 16 bits: 65535 fits, but 65536 would be written as 0 and the
    // decoder would take the following bytes for other fields.
    if (p->realm.length > 0xffff || p->length < 0 || p->length > 0xffff)
        return EINVAL;
    Writer w;
    w.le16(kRecordVersion);
    w.le16(e->len);
    w.le32(static_cast<uint32_t>(e->attributes));
    w.le32(static_cast<uint32_t>(e->max_life));
    w.le32(static_cast<uint32_t>(e->max_renewable_life));
    w.le32(static_cast<uint32_t>(e->expiration));
    w.le32(static_cast<uint32_t>(e->pw_expiration));
    w.le32(static_cast<uint32_t>(p->type));
    w.le16(static_cast<uint16_t>(p->realm.length));
    w.bytes(p->realm.data, p->realm.length);
    w.le16(static_cast<uint16_t>(p->length));
    for (int i = 0; i < p->length; i++) {
        if (p->data[i].length > 0xffff)
            return EINVAL;
        w.le16(static_cast<uint16_t>(p->data[i].length));
        w.bytes(p->data[i].data, p->data[i].length);
    }
    // Counted from the list, not taken from n_tl_data, with the same filter as the writing loop
    // below. If the two differed, the decoder would read key bytes as tagged data or the reverse.
    uint16_t ntl = 0;
    for (const riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next)
        if (t->tl_data_type != RIV5_TL_DB_ARGS)
            ntl++;
    w.le16(ntl);
    w.le16(static_cast<uint16_t>(e->n_key_data));
    w.le16(e->e_length);
    w.bytes(e->e_data, e->e_length);
    for (const riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next)
        if (t->tl_data_type != RIV5_TL_DB_ARGS)
            put_tl(w, t);
    for (int i = 0; i < e->n_key_data; i++) {
        const riv5_key_data &k = e->key_data[i];
        w.le16(static_cast<uint16_t>(k.key_data_ver));
        w.le16(k.key_data_kvno);
        // key_data_ver is also the number of type, length and contents groups that follow: version
        // 1 writes one, version 2 writes two.
        for (int j = 0; j < k.key_data_ver; j++) {
            w.le16(static_cast<uint16_t>(k.key_data_type[j]));
            w.le16(k.key_data_length[j]);
            w.bytes(k.key_data_contents[j], k.key_data_length[j]);
        }
    }
    out = w.release();
    return 0;
}

riv5_error_code decode_principal(std::span<const uint8_t> in, riv5_db_entry **out)
{
    *out = nullptr;
    Reader r(in);
    EntryHolder h;
    // Zeroed memory leaves null pointers and zero counts for whatever has not been read yet, so
    // the holder can free the entry at any stage.
    h.e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    if (h.e == nullptr)
        return ENOMEM;
    riv5_db_entry *e = h.e;
    e->magic = RV5M_DB_ENTRY;
    uint16_t ver, len;
    uint32_t attr, ml, mrl, exp, pwexp, ntype;
    if (!r.le16(ver))
        return RIV5_KDB_TRUNCATED_RECORD;
    if (ver != kRecordVersion)
        return RIV5_KDB_BAD_VERSION;
    if (!r.le16(len) || !r.le32(attr) || !r.le32(ml) || !r.le32(mrl) || !r.le32(exp) ||
        !r.le32(pwexp) || !r.le32(ntype))
        return RIV5_KDB_TRUNCATED_RECORD;
    e->len = len;
    e->attributes = static_cast<riv5_flags>(attr);
    e->max_life = static_cast<riv5_deltat>(ml);
    e->max_renewable_life = static_cast<riv5_deltat>(mrl);
    e->expiration = static_cast<riv5_timestamp>(exp);
    e->pw_expiration = static_cast<riv5_timestamp>(pwexp);

    auto *p = static_cast<riv5_principal_data *>(calloc(1, sizeof(riv5_principal_data)));
    if (p == nullptr)
        return ENOMEM;
    // Attached to the entry before it is filled, so that the returns below free it too.
    e->princ = p;
    p->magic = RV5M_PRINCIPAL;
    // Signed values travel as their 32-bit pattern: a type of -1 is stored as 0xffffffff and comes
    // back as -1.
    p->type = static_cast<riv5_int32>(ntype);
    RIV5_TRY(get_data(r, p->realm));
    uint16_t ncomp;
    if (!r.le16(ncomp))
        return RIV5_KDB_TRUNCATED_RECORD;
    // With no components data stays null and length 0. A count of 10 with 19 bytes left is refused
    // before memory is taken for it.
    if (ncomp > 0) {
        // Each component needs at least its two length bytes.
        if (r.remaining() < 2u * ncomp)
            return RIV5_KDB_TRUNCATED_RECORD;
        p->data = static_cast<riv5_data *>(calloc(ncomp, sizeof(riv5_data)));
        if (p->data == nullptr)
            return ENOMEM;
        for (uint16_t i = 0; i < ncomp; i++) {
            RIV5_TRY(get_data(r, p->data[i]));
            // Raised only after a component is complete, so length never covers one that was not
            // read.
            p->length = i + 1;
        }
    }
    uint16_t ntl, nkey, elen;
    std::span<const uint8_t> eb;
    if (!r.le16(ntl) || !r.le16(nkey) || !r.le16(elen) || !r.bytes(elen, eb))
        return RIV5_KDB_TRUNCATED_RECORD;
    // The entry keeps both counts in signed 16-bit fields; 32768 would turn negative there.
    if (ntl > 32767 || nkey > 32767)
        return RIV5_KDB_TRUNCATED_RECORD;
    if (elen > 0) {
        e->e_data = static_cast<riv5_octet *>(malloc(elen));
        if (e->e_data == nullptr)
            return ENOMEM;
        memcpy(e->e_data, eb.data(), elen);
        e->e_length = elen;
    }
    RIV5_TRY(get_tl_list(r, ntl, &e->tl_data));
    // The count is what remains after the removal, not ntl: a record listing 3 elements, one a
    // store argument, gives 2.
    e->n_tl_data = static_cast<riv5_int16>(drop_store_arguments(&e->tl_data));
    if (nkey > 0) {
        // A key needs at least four bytes for its version and kvno, so 100 keys with fewer than
        // 400 bytes left are refused before the allocation.
        if (r.remaining() < 4u * nkey)
            return RIV5_KDB_TRUNCATED_RECORD;
        e->key_data = static_cast<riv5_key_data *>(calloc(nkey, sizeof(riv5_key_data)));
        if (e->key_data == nullptr)
            return ENOMEM;
        for (uint16_t i = 0; i < nkey; i++) {
            riv5_key_data &k = e->key_data[i];
            // Counted before its parts are read, unlike the name components: if the second part is
            // cut short, the first part's contents already belong to the entry and must be freed
            // with it. Pointers not reached are still null from calloc.
            e->n_key_data = static_cast<riv5_int16>(i + 1);
            uint16_t kver, kvno;
            // kver bounds the loop that indexes the key arrays, so it is limited to 1 or 2 before
            // use.
            if (!r.le16(kver) || !r.le16(kvno) || (kver != 1 && kver != 2))
                return RIV5_KDB_TRUNCATED_RECORD;
            k.key_data_ver = static_cast<riv5_int16>(kver);
            k.key_data_kvno = kvno;
            for (int j = 0; j < kver; j++) {
                uint16_t type, klen;
                std::span<const uint8_t> kb;
                if (!r.le16(type) || !r.le16(klen) || !r.bytes(klen, kb))
                    return RIV5_KDB_TRUNCATED_RECORD;
                k.key_data_type[j] = static_cast<riv5_int16>(type);
                k.key_data_length[j] = klen;
                if (klen > 0) {
                    k.key_data_contents[j] = static_cast<riv5_octet *>(malloc(klen));
                    if (k.key_data_contents[j] == nullptr)
                        return ENOMEM;
                    memcpy(k.key_data_contents[j], kb.data(), klen);
                }
            }
        }
    }
    // Leftover bytes mean that the counts and the data disagree, so the whole entry is refused.
    if (!r.empty())
        return RIV5_KDB_TRUNCATED_RECORD;
    *out = h.release();
    return 0;
}

// Shifts out the lowest byte first, so the result does not depend on the machine's byte order: a
// last_failed of 0x01020304 fills bytes 4 to 7 with 04 03 02 01.
std::array<uint8_t, 12> lockout_bytes(const Lockout &l)
{
    std::array<uint8_t, 12> b;
    const uint32_t v[3] = {l.last_success, l.last_failed, l.fail_auth_count};
    for (size_t i = 0; i < 3; i++)
        for (size_t j = 0; j < 4; j++)
            b[4 * i + j] = static_cast<uint8_t>(v[i] >> (8 * j));
    return b;
}

void encode_lockout(const Lockout &l, std::vector<uint8_t> &out)
{
    auto b = lockout_bytes(l);
    out.assign(b.begin(), b.end());
}

// The record has no version; its exact length of 12 bytes is the check. Fields are filled as they
// are read, so after a failure l may be partly changed: 8 bytes replace the first two fields
// before the third fails.
riv5_error_code decode_lockout(std::span<const uint8_t> in, Lockout &l)
{
    Reader r(in);
    if (!r.le32(l.last_success) || !r.le32(l.last_failed) || !r.le32(l.fail_auth_count) ||
        !r.empty())
        return RIV5_KDB_TRUNCATED_RECORD;
    return 0;
}

riv5_error_code encode_policy(const riv5_db_policy *p, std::vector<uint8_t> &out)
{
    Writer w;
    w.le16(kRecordVersion);
    // decode_policy assigns v[0] to v[11] by position, so this order is the format.
    const uint32_t vals[12] = {p->pw_min_life,
                               p->pw_max_life,
                               p->pw_min_length,
                               p->pw_min_classes,
                               p->pw_history_num,
                               p->policy_refcnt,
                               p->pw_max_fail,
                               static_cast<uint32_t>(p->pw_failcnt_interval),
                               static_cast<uint32_t>(p->pw_lockout_duration),
                               p->attributes,
                               static_cast<uint32_t>(p->max_life),
                               static_cast<uint32_t>(p->max_renewable_life)};
    for (uint32_t v : vals)
        w.le32(v);
    if (p->allowed_keysalts == nullptr) {
        // An all-ones length marks a null pointer, which differs from an empty string, stored as
        // length 0 with no bytes.
        w.le32(0xffffffffu);
    } else {
        size_t n = strlen(p->allowed_keysalts);
        // 0xffffffff is taken by the null mark, so the longest text allowed is one byte shorter.
        if (n > 0xfffffffe)
            return EINVAL;
        w.le32(static_cast<uint32_t>(n));
        w.bytes(p->allowed_keysalts, n);
    }
    uint16_t ntl = 0;
    // Tested at each step, so the 16-bit counter stops at 32768 and cannot wrap. No element type
    // is left out here, unlike in a principal.
    for (const riv5_tl_data *t = p->tl_data; t != nullptr; t = t->tl_data_next)
        if (++ntl > 32767)
            return EINVAL;
    w.le16(ntl);
    for (const riv5_tl_data *t = p->tl_data; t != nullptr; t = t->tl_data_next)
        put_tl(w, t);
    out = w.release();
    return 0;
}

riv5_error_code decode_policy(std::span<const uint8_t> in, std::string_view name,
                              riv5_db_policy **out)
{
    *out = nullptr;
    Reader r(in);
    auto *p = static_cast<riv5_db_policy *>(calloc(1, sizeof(riv5_db_policy)));
    if (p == nullptr)
        return ENOMEM;
    // Frees the policy on every early return; the success path sets holder.p to null once *out has
    // it.
    struct Free {
        riv5_db_policy *p;
        ~Free() { riv5_db_free_policy(nullptr, p); }
    } holder{p};
    uint16_t ver;
    if (!r.le16(ver))
        return RIV5_KDB_TRUNCATED_RECORD;
    if (ver != kRecordVersion)
        return RIV5_KDB_BAD_VERSION;
    uint32_t v[12];
    for (uint32_t &x : v)
        if (!r.le32(x))
            return RIV5_KDB_TRUNCATED_RECORD;
    p->pw_min_life = v[0];
    p->pw_max_life = v[1];
    p->pw_min_length = v[2];
    p->pw_min_classes = v[3];
    p->pw_history_num = v[4];
    p->policy_refcnt = v[5];
    p->pw_max_fail = v[6];
    p->pw_failcnt_interval = static_cast<riv5_deltat>(v[7]);
    p->pw_lockout_duration = static_cast<riv5_deltat>(v[8]);
    p->attributes = v[9];
    p->max_life = static_cast<riv5_deltat>(v[10]);
    p->max_renewable_life = static_cast<riv5_deltat>(v[11]);
    uint32_t klen;
    if (!r.le32(klen))
        return RIV5_KDB_TRUNCATED_RECORD;
    if (klen != 0xffffffffu) {
        std::span<const uint8_t> kb;
        // The encoder takes the length from strlen, so it cannot produce a NUL inside the text;
        // one accepted here would cut the string short for its readers.
        if (!r.bytes(klen, kb) || memchr(kb.data(), 0, kb.size()) != nullptr)
            return RIV5_KDB_TRUNCATED_RECORD;
        p->allowed_keysalts = dup_bytes(kb.data(), kb.size());
        if (p->allowed_keysalts == nullptr)
            return ENOMEM;
    }
    uint16_t ntl;
    if (!r.le16(ntl) || ntl > 32767)
        return RIV5_KDB_TRUNCATED_RECORD;
    RIV5_TRY(get_tl_list(r, ntl, &p->tl_data));
    p->n_tl_data = static_cast<riv5_int16>(ntl);
    if (!r.empty())
        return RIV5_KDB_TRUNCATED_RECORD;
    p->name = dup_bytes(name.data(), name.size());
    if (p->name == nullptr)
        return ENOMEM;
    *out = p;
    holder.p = nullptr;
    return 0;
}

}  // namespace kdb::lmdb
